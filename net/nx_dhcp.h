// The DHCP client: asks a server on the link for an address lease, binds it to the IP instance
// and keeps it (renewing, rebinding, starting over when it is refused). One client exists,
// owned by the network manager, which hands it fixed memory (the record with its thread's stack,
// and a one-packet pool area) and creates it on its IP instance.
//
// The client's thread runs one pass of the state machine at a time under the record's mutex,
// waits for replies on UDP port 68 with randomised, backed-off time-outs, and tells the
// state-change callback of every new state. A link-local address (169.254.0.0/16) on the
// instance is left alone: the client never clears it and hides it (source 0.0.0.0) while it
// sends.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#define NX_DHCP_ID 0x44484350UL // "DHCP"
#define NX_DHCP_POOL_AREA_SIZE 764u
#define NX_DHCP_PACKET_PAYLOAD 720u
#define NX_DHCP_MESSAGE_SIZE 576u
#define NX_DHCP_THREAD_STACK_SIZE 1024u
#define NX_DHCP_THREAD_PRIORITY 1u
#define NX_DHCP_CLIENT_PORT 68u
#define NX_DHCP_SERVER_PORT 67u

// Client states.
#define NX_DHCP_STATE_SELECTING_SLOW 0
#define NX_DHCP_STATE_INIT_REBOOT 1
#define NX_DHCP_STATE_INIT 2
#define NX_DHCP_STATE_SELECTING 3
#define NX_DHCP_STATE_REQUESTING 4
#define NX_DHCP_STATE_BOUND 5
#define NX_DHCP_STATE_RENEWING 6
#define NX_DHCP_STATE_REBINDING 7
#define NX_DHCP_STATE_FORCE_RENEW 8

// Message types (option 53).
#define NX_DHCP_TYPE_DISCOVER 1
#define NX_DHCP_TYPE_OFFER 2
#define NX_DHCP_TYPE_REQUEST 3
#define NX_DHCP_TYPE_ACK 5
#define NX_DHCP_TYPE_NAK 6
#define NX_DHCP_TYPE_RELEASE 7
#define NX_DHCP_TYPE_FORCERENEW 9

// Result codes of the client's operations.
#define NX_DHCP_ERROR 144
#define NX_DHCP_ALREADY_STARTED 147
#define NX_DHCP_NOT_BOUND 148
#define NX_DHCP_DEST_TO_SMALL 149
#define NX_DHCP_NOT_STARTED 150

struct NX_DHCP_STRUCT
{
    ULONG nx_dhcp_id;
    const CHAR* nx_dhcp_name; // the host name it announces (option 12); none when null
    UCHAR nx_dhcp_started;
    UCHAR nx_dhcp_state;
    volatile UCHAR nx_dhcp_waiting; // the thread is blocked in a reply wait or its pause
    ULONG nx_dhcp_xid;
    ULONG nx_dhcp_ip_address; // offered or leased address; 0 none
    NX_IP* nx_dhcp_ip_ptr;
    ULONG nx_dhcp_server_ip; // server identifier; 0xFFFFFFFF none
    ULONG nx_dhcp_remaining_delay;
    ULONG nx_dhcp_timeout; // current wait, seconds
    ULONG nx_dhcp_lease_time;
    ULONG nx_dhcp_renewal_time;
    ULONG nx_dhcp_rebind_time;
    NX_PACKET_POOL nx_dhcp_pool;
    VOID* nx_dhcp_pool_area;
    NX_UDP_SOCKET nx_dhcp_socket;
    TX_THREAD nx_dhcp_thread;
    TX_MUTEX nx_dhcp_mutex;
    UCHAR nx_dhcp_thread_stack[NX_DHCP_THREAD_STACK_SIZE];
    VOID (*nx_dhcp_state_change_callback)(NX_DHCP_STRUCT*, UCHAR);
    // The last accepted reply, kept for option queries while bound.
    UCHAR nx_dhcp_reply[NX_DHCP_PACKET_PAYLOAD];
    ULONG nx_dhcp_reply_length;
};
typedef NX_DHCP_STRUCT NX_DHCP;

// Every operation returns 7 for a null or never-created record (or a missing output), 17 when
// called outside a kernel thread, otherwise the result given.

// Clears the record and gives it its packet memory; comes before creation. 0.
UINT nx_dhcp_set_pool_area(NX_DHCP* dhcp, VOID* area);
// Creates the client on the instance with the host name: 0; 7 for a null or non-created
// instance or a record already created; 144 when a resource cannot be made.
UINT nx_dhcp_create(NX_DHCP* dhcp, NX_IP* ip, const CHAR* name);
// The callback told of every state change: 0.
UINT nx_dhcp_state_change_notify(NX_DHCP* dhcp, VOID (*callback)(NX_DHCP*, UCHAR));
// Starts asking for a lease (the instance's own address first, when it has a routable one):
// 0; 147 when already started; 144 when the port or the thread cannot be had.
UINT nx_dhcp_start(NX_DHCP* dhcp);
// Halts the client, keeping the instance's address for the next start: 0; 150 when not started.
UINT nx_dhcp_stop(NX_DHCP* dhcp);
// Renews the lease at once: 0; 148 unless bound.
UINT nx_dhcp_force_renew(NX_DHCP* dhcp);
// Copies option `code` of the last reply: 0 with *size the byte count; 148 unless bound; 144
// when the reply has no such option; 149 when it is longer than *size.
UINT nx_dhcp_user_option_retrieve(NX_DHCP* dhcp, UINT code, UCHAR* destination, UINT* size);
// Gives the lease back: 0; 150 when not started; 148 unless bound.
UINT nx_dhcp_release(NX_DHCP* dhcp);
// Deletes the client and everything it made: 0.
UINT nx_dhcp_delete(NX_DHCP* dhcp);

// Working functions (no checks), for the wrappers above and the client's tests.
UINT _nx_dhcp_send_request(NX_DHCP* dhcp, UINT type);
// Back-off steps: retransmissions while selecting or requesting, and retries while renewing
// or rebinding; 0 means give up.
ULONG _nx_dhcp_update_timeout(ULONG timeout);
ULONG _nx_dhcp_update_renewal_timeout(ULONG timeout);
// Reads a value of up to 4 bytes (the first address of option 3) from the options of a
// message of `length` bytes: 0, 10 when absent or cut off, 9 when longer than 4 bytes.
UINT _nx_dhcp_get_option_value(const UCHAR* message, ULONG length, UINT code, ULONG* value);
