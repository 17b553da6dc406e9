// The TCP client module: the controller's outgoing HTTP users (the update client, the remote
// diagnostics client and the discovery responder) each own a TCP_CLIENT_STRUCT and run their
// exchanges through it. One exchange of all records runs at a time under "tcp send Mutex", and
// "TCP SEND Timer" bounds the one that runs. Every operation runs in, and blocks, the caller's
// thread, and reports through the record's `status`.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

// Segments of a request are at most this long.
#define TCP_CLIENT_SEGMENT 1000u
// The record's receive window.
#define TCP_CLIENT_WINDOW 10000u

// `status` values besides 0 and the stack's own receive statuses.
#define TCP_CLIENT_NOT_CLOSED (-1)
#define TCP_CLIENT_BIND_FAILED (-2)
#define TCP_CLIENT_CONNECT_FAILED (-3)
#define TCP_CLIENT_TIMED_OUT (-4)
#define TCP_CLIENT_DISCONNECTED (-5)
#define TCP_CLIENT_SEND_FAILED (-6)
#define TCP_CLIENT_NO_MUTEX (-13)

// Called with each received segment (data in place, its length, the done word: 1 when the
// reply is complete, 0 to go on receiving).
typedef VOID (*TCP_CLIENT_RECEIVE)(UCHAR* data, ULONG length, ULONG* done);

struct TCP_CLIENT_STRUCT
{
    NX_TCP_SOCKET socket; // must stay first: the stack's callbacks hand the record back
    NX_IP* ip_ptr;
    ULONG server_ip;
    ULONG server_port;
    NX_PACKET* packet_ptr;
    NX_PACKET_POOL* pool_ptr;
    TX_SEMAPHORE transmit_semaphore;
    ULONG disconnected;
    UCHAR* header_ptr;
    ULONG header_length;
    UCHAR* body_ptr;
    ULONG body_length;
    TCP_CLIENT_RECEIVE receive_callback;
    ULONG timed_out;
    LONG status;
    ULONG receive_wait;
    // The longest any wait of this record's exchanges may take, in ticks (mutex, connect, send,
    // receive, close and the exchange timer); 0: the module's time-out alone. Cleared by
    // tcp_client_initialize.
    ULONG wait_limit;
};

// Set-up.
VOID tcp_client_initialize(TCP_CLIENT_STRUCT* client, NX_IP* ip, ULONG unused, NX_PACKET_POOL* pool,
                           TCP_CLIENT_RECEIVE callback);
VOID tcp_client_configure(TCP_CLIENT_STRUCT* client, ULONG unused, ULONG server_ip, ULONG server_port);

// Settings shared by all records: the local port range (inclusive) and the time-out in seconds.
VOID tcp_client_set_port_low(ULONG port);
VOID tcp_client_set_port_high(ULONG port);
VOID tcp_client_set_timeout(ULONG seconds);
ULONG tcp_client_get_port_low(VOID);
ULONG tcp_client_get_port_high(VOID);
ULONG tcp_client_get_timeout(VOID);

// One-shot exchanges: connect, send, receive until the callback reports done, close.
VOID tcp_client_send_data(TCP_CLIENT_STRUCT* client, UCHAR* data, ULONG length);
VOID tcp_client_uses_http(TCP_CLIENT_STRUCT* client);

// Step by step: open holds the exchange mutex until close (or a failed send).
VOID tcpclient_open(TCP_CLIENT_STRUCT* client);
VOID tcpclient_senddata(TCP_CLIENT_STRUCT* client, UCHAR* data, ULONG length);
VOID tcpclient_read(TCP_CLIENT_STRUCT* client);
VOID tcpclient_close(TCP_CLIENT_STRUCT* client);

// Statistics of a record on the boot monitor's console.
VOID print_client_info(TCP_CLIENT_STRUCT* client);

// The kernel's timer and the stack call these.
VOID tcp_client_timer_expired(ULONG_PTR input);
VOID tcp_client_thread_disconnect_callback(NX_TCP_SOCKET* socket);

// Local standard seconds of the controller's clock (seeds the first local port).
ULONG cpe_fw_get_local_time(VOID);

// The next local port an open tries (0 until the first open draws it); tests read and set it.
ULONG tcp_client_next_port(VOID);
VOID tcp_client_set_next_port(ULONG port);
// The module's send lock and timer forgotten, to be made again by the next initialisation: for
// tests that run several kernels in one process.
VOID tcp_client_reset_module_state(VOID);
