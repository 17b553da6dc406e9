// The pool of ten TCP server threads that serves every TCP port: each record holds one server
// socket and one thread, is given a port by a stack's ConfigureDriver, and serves that port's
// connections one at a time through the stack's CServer.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#include <cstdint>

class CServer;

#define SERVER_THREAD_COUNT 10
#define SERVER_THREAD_STACK_SIZE 20048u
#define SERVER_THREAD_PRIORITY 7
#define SERVER_IDLE_THRESHOLD 1
#define SERVER_SOCKET_TTL 128
#define SERVER_SOCKET_WINDOW 8191
#define SERVER_TX_QUEUE 20
#define SERVER_TX_TIMEOUT 300
#define SERVER_TX_RETRIES 10
#define SERVER_TX_SHIFT 0
#define SERVER_ACCEPT_WAIT 500
#define SERVER_DISCONNECT_WAIT 100
#define SERVER_DHCP_WAITS 31
#define SERVER_LINE_SIZE 128  // one log line
#define SERVER_BLOCK_SIZE 512 // one log block

// One record per server thread. The socket comes first: the socket pointer the stack hands to
// the callbacks is the record's address.
struct SERVER_THREAD_STRUCT
{
    NX_TCP_SOCKET socket;      // "server thread socket"
    TX_THREAD thread;          // "server thread"; its input is the record's address
    NX_IP* ip_ptr;             // the network manager's IP instance
    uint32_t available;        // 1: free to be given a port
    uint32_t port;             // the port listened on or served
    uint32_t connected;        // 1 from a successful accept until the serve ends
    uint32_t relisten_pending; // 1: this record's port still needs a socket listening
    CServer* owner;            // the TCP link of the stack that owns the port
    uint8_t syn_received;      // a connection request reached the socket
};

extern SERVER_THREAD_STRUCT server_thread_array[SERVER_THREAD_COUNT];
extern TX_MUTEX server_mutex; // "server mutex", without priority inheritance
extern NX_PACKET_POOL* pool_ptr;

// Creates the ten threads (not started), their sockets and "server mutex"; stacks must hold
// ten stacks of SERVER_THREAD_STACK_SIZE bytes. Returns the status of the mutex creation.
UINT server_thread_initialize(NX_IP* ip, uint8_t* stacks, NX_PACKET_POOL* pool);
// Gives the port to the first free record: 0 when its socket listens, 1 when none could.
UINT server_thread_listen_setup(UINT port, CServer* owner, bool start);
// Puts a socket back to listen on a port after a connection: 0 or 1 as above.
UINT server_thread_relisten_setup(UINT port, CServer* owner);
// Runs the relisten set-up for the first record that still needs it; 0 when none does.
UINT server_thread_relisten_retry(void);
VOID server_thread_listen_callback(NX_TCP_SOCKET* socket, UINT port);
VOID server_thread_disconnect_callback(NX_TCP_SOCKET* socket);
VOID server_thread_entry(ULONG_PTR input);

// A line or block for the debug log, time-stamped.
void ServerLog(const char* szText, bool bTimestamp = true);
