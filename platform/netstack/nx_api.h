// TCP/IP stack API as the firmware calls it: IP instance, packet pools, UDP, TCP, ICMP, IGMP
// and ARP, carried on host sockets. Blocking calls wait as kernel waits (virtual time,
// wait-abort), and only kernel threads may wait.
#pragma once

#include "tx_api.h"

#include <cstdint>

// --- Status codes ------------------------------------------------------------------------------
// Values the firmware tests are fixed by it; the others are distinct and never change (console
// listings print them).
#define NX_SUCCESS 0x00u
#define NX_NO_PACKET 0x01u // nothing arrived within the wait; empty pool
#define NX_POOL_ERROR 0x02u
#define NX_PTR_ERROR 0x07u
#define NX_SIZE_ERROR 0x09u
#define NX_OPTION_ERROR 0x0Au
#define NX_DELETE_ERROR 0x10u
#define NX_CALLER_ERROR 0x11u // a wait asked for outside a kernel thread
#define NX_UNDERFLOW 0x12u    // too little header room in a packet
#define NX_OVERFLOW 0x13u
#define NX_NOT_ENABLED 0x14u
#define NX_ALREADY_ENABLED 0x15u
#define NX_ENTRY_NOT_FOUND 0x16u
#define NX_NO_MORE_ENTRIES 0x17u
#define NX_WAIT_ABORTED 0x1Au // tx_thread_wait_abort ended the wait
#define NX_IP_ADDRESS_ERROR 0x21u
#define NX_ALREADY_BOUND 0x22u
#define NX_PORT_UNAVAILABLE 0x23u
#define NX_NOT_BOUND 0x24u
#define NX_NOT_CREATED 0x27u
#define NX_NO_RESPONSE 0x29u // a ping got no answer
#define NX_INVALID_PACKET 0x2Au
#define NX_ALREADY_RELEASED 0x31u
#define NX_MAX_LISTEN 0x33u
#define NX_DUPLICATE_LISTEN 0x34u
#define NX_NOT_CLOSED 0x35u
#define NX_STILL_BOUND 0x42u
#define NX_NOT_LISTEN_STATE 0x36u
#define NX_IN_PROGRESS 0x37u
#define NX_NOT_CONNECTED 0x38u // no connection, or the peer closed with nothing left
#define NX_WINDOW_OVERFLOW 0x39u
#define NX_INVALID_PARAMETERS 0x3Du
#define NX_NOT_SUCCESSFUL 0x43u
#define NX_UNHANDLED_COMMAND 0x44u
#define NX_CONNECTION_PENDING 0x48u // relisten handed a queued connection request to the socket

// --- Options -------------------------------------------------------------------------------------
#define NX_NO_WAIT 0u
#define NX_WAIT_FOREVER 0xFFFFFFFFu
#define NX_NULL 0
#define NX_ANY_PORT 0u
#define NX_IP_NORMAL 0x00000000u // type of service
#define NX_FRAGMENT_OKAY 0x00000000u
#define NX_DONT_FRAGMENT 0x00004000u

// Header room in front of a packet's data, by what the packet is built for.
#define NX_PHYSICAL_PACKET 16u
#define NX_IP_PACKET 36u
#define NX_UDP_PACKET 44u
#define NX_ICMP_PACKET 44u
#define NX_TCP_PACKET 56u

// nx_ip_status_check requests (may be or-ed).
#define NX_IP_INITIALIZE_DONE 0x0001u
#define NX_IP_ADDRESS_RESOLVED 0x0002u
#define NX_IP_LINK_ENABLED 0x0004u
#define NX_IP_ARP_ENABLED 0x0008u
#define NX_IP_UDP_ENABLED 0x0010u
#define NX_IP_TCP_ENABLED 0x0020u
#define NX_IP_IGMP_ENABLED 0x0040u
#define NX_IP_ICMP_ENABLED 0x0080u

// TCP socket states, as the status printouts number them.
#define NX_TCP_CLOSED 1u
#define NX_TCP_LISTEN_STATE 2u
#define NX_TCP_SYN_SENT 3u
#define NX_TCP_SYN_RECEIVED 4u
#define NX_TCP_ESTABLISHED 5u
#define NX_TCP_CLOSE_WAIT 6u
#define NX_TCP_FIN_WAIT_1 7u
#define NX_TCP_FIN_WAIT_2 8u
#define NX_TCP_CLOSING 9u
#define NX_TCP_TIMED_WAIT 10u
#define NX_TCP_LAST_ACK 11u

// Link-driver requests.
#define NX_LINK_PACKET_SEND 0u
#define NX_LINK_INITIALIZE 1u
#define NX_LINK_ENABLE 2u
#define NX_LINK_DISABLE 3u
#define NX_LINK_PACKET_BROADCAST 4u
#define NX_LINK_ARP_SEND 5u
#define NX_LINK_ARP_RESPONSE_SEND 6u
#define NX_LINK_RARP_SEND 7u
#define NX_LINK_MULTICAST_JOIN 8u
#define NX_LINK_MULTICAST_LEAVE 9u
#define NX_LINK_GET_STATUS 10u

// Interface identifiers of the control blocks (a block with another value is not created).
#define NX_IP_ID 0x49502020UL
#define NX_PACKET_POOL_ID 0x5041434BUL
#define NX_UDP_ID 0x55445020UL
#define NX_TCP_ID 0x54435020UL

// The board's packet control block takes 44 bytes in front of each payload; pools are counted
// with it, so a pool area holds as many packets on the host as on the board.
#define NX_PACKET_BOARD_HEADER 44u

struct NX_IP_STRUCT;
struct NX_PACKET_POOL_STRUCT;

// --- Packets -------------------------------------------------------------------------------------
// The control block lies directly in front of the packet's data area.
struct NX_PACKET_STRUCT
{
    NX_PACKET_STRUCT* nx_packet_queue_next; // link for queues of whole packets (drivers)
    NX_PACKET_STRUCT* nx_packet_next;       // next packet of a chain
    NX_PACKET_STRUCT* nx_packet_last;       // last packet of the chain (head packet only)
    NX_PACKET_POOL_STRUCT* nx_packet_pool_owner;
    UCHAR* nx_packet_data_start;  // first byte of the data area
    UCHAR* nx_packet_data_end;    // one past the data area
    UCHAR* nx_packet_prepend_ptr; // first byte of the data
    UCHAR* nx_packet_append_ptr;  // one past the data
    ULONG nx_packet_length;       // bytes of the whole chain (head packet)
    ULONG nx_packet_ip_source;    // sender of a received datagram (first octet high)
    UINT nx_packet_port_source;   // its port
    ULONG nx_packet_arrival_tick; // the tick it reached the host's socket (tx_time_get's count)
    UINT nx_packet_allocated;     // 1 while handed out by the pool
};
typedef NX_PACKET_STRUCT NX_PACKET;

struct NX_PACKET_POOL_STRUCT
{
    ULONG nx_packet_pool_id;
    const CHAR* nx_packet_pool_name;
    ULONG nx_packet_pool_payload_size;
    VOID* nx_packet_pool_start; // the caller's area
    ULONG nx_packet_pool_size;
    ULONG nx_packet_pool_total;
    ULONG nx_packet_pool_available;
    ULONG nx_packet_pool_empty_requests;
    ULONG nx_packet_pool_empty_suspensions;
    ULONG nx_packet_pool_invalid_releases;
    NX_PACKET* nx_packet_pool_available_list;
    struct NxPoolImpl* nx_impl;
};
typedef NX_PACKET_POOL_STRUCT NX_PACKET_POOL;

// --- IP instance ---------------------------------------------------------------------------------

// One entry of the dynamic ARP list.
struct NX_ARP_STRUCT
{
    ULONG nx_arp_ip_address;
    ULONG nx_arp_physical_address_msw; // two low octets: the first two of the MAC
    ULONG nx_arp_physical_address_lsw; // the other four
    NX_ARP_STRUCT* nx_arp_pool_next;   // next entry of the list
};
typedef NX_ARP_STRUCT NX_ARP;

// A request to the link driver.
struct NX_IP_DRIVER_STRUCT
{
    UINT nx_ip_driver_command;
    UINT nx_ip_driver_status;
    ULONG nx_ip_driver_physical_address_msw;
    ULONG nx_ip_driver_physical_address_lsw;
    NX_PACKET* nx_ip_driver_packet;
    ULONG* nx_ip_driver_return_ptr;
    NX_IP_STRUCT* nx_ip_driver_ptr;
};
typedef NX_IP_DRIVER_STRUCT NX_IP_DRIVER;

// A ping waiting for its answer (the wait list is circular).
struct NX_ICMP_PING_WAIT_STRUCT
{
    TX_THREAD* nx_icmp_ping_thread;
    ULONG nx_icmp_ping_sequence;
    NX_PACKET* nx_icmp_ping_answer;
    UINT nx_icmp_ping_result;
    VOID (*nx_icmp_ping_cleanup)(NX_ICMP_PING_WAIT_STRUCT*);
    NX_ICMP_PING_WAIT_STRUCT* nx_icmp_ping_next;
    NX_ICMP_PING_WAIT_STRUCT* nx_icmp_ping_previous;
};
typedef NX_ICMP_PING_WAIT_STRUCT NX_ICMP_PING_WAIT;

struct NX_IP_STRUCT
{
    ULONG nx_ip_id;
    const CHAR* nx_ip_name;
    ULONG nx_ip_address; // may be written directly (no notification)
    ULONG nx_ip_network_mask;
    ULONG nx_ip_gateway_address;
    NX_PACKET_POOL* nx_ip_default_packet_pool;
    VOID (*nx_ip_link_driver_entry)(NX_IP_DRIVER*);
    ULONG nx_ip_driver_link_up; // set by the link driver
    ULONG nx_ip_driver_mtu;
    ULONG nx_ip_driver_physical_address_msw;
    ULONG nx_ip_driver_physical_address_lsw;
    VOID* nx_ip_driver_interface; // the driver's own record
    UINT nx_ip_enabled;           // NX_IP_*_ENABLED bits
    TX_THREAD nx_ip_thread;       // "NetX IP Instance 0" context for callbacks
    TX_MUTEX nx_ip_protection;
    VOID (*nx_ip_address_change_notify)(NX_IP_STRUCT*, VOID*);
    VOID* nx_ip_address_change_notify_context;

    // Statistics, sampled by the network self-test.
    ULONG nx_ip_pings_received;
    ULONG nx_ip_pings_responded_to;
    ULONG nx_ip_pings_sent;
    ULONG nx_ip_ping_timeouts;
    ULONG nx_ip_ping_threads_suspended;
    ULONG nx_ip_ping_responses_received;
    ULONG nx_ip_packets_forwarded;
    ULONG nx_ip_packets_reassembled;
    ULONG nx_ip_reassembly_failures;
    ULONG nx_ip_invalid_packets;
    ULONG nx_ip_invalid_transmit_packets;
    ULONG nx_ip_invalid_receive_address;
    ULONG nx_ip_unknown_protocols_received;
    ULONG nx_ip_transmit_resource_errors_1; // packet allocation for IP output
    ULONG nx_ip_transmit_resource_errors_2; // packet allocation for UDP output
    ULONG nx_ip_transmit_resource_errors_3; // packet allocation for TCP output
    ULONG nx_ip_transmit_resource_errors_4; // packet allocation for ICMP output
    ULONG nx_ip_transmit_resource_errors_5; // host send buffer full
    ULONG nx_ip_transmit_resource_errors_6; // packet allocation for received data
    ULONG nx_ip_transmit_resource_errors_7; // host descriptor exhaustion
    ULONG nx_ip_transmit_no_route_errors;
    ULONG nx_ip_receive_packets_dropped;
    ULONG nx_ip_receive_checksum_errors;
    ULONG nx_ip_send_packets_dropped;
    ULONG nx_ip_total_fragment_requests;
    ULONG nx_ip_successful_fragment_requests;
    ULONG nx_ip_fragment_failures;
    ULONG nx_ip_total_fragments_sent;
    ULONG nx_ip_total_fragments_received;
    ULONG nx_ip_arp_requests_sent;
    ULONG nx_ip_arp_requests_received;
    ULONG nx_ip_arp_responses_sent;
    ULONG nx_ip_arp_responses_received;
    ULONG nx_ip_arp_aged_entries;
    ULONG nx_ip_arp_invalid_messages;
    ULONG nx_ip_arp_static_entries;
    ULONG nx_ip_udp_packets_sent;
    ULONG nx_ip_udp_packets_received;
    ULONG nx_ip_udp_invalid_packets;
    ULONG nx_ip_udp_no_port_for_delivery;
    ULONG nx_ip_udp_receive_packets_dropped;
    ULONG nx_ip_udp_checksum_errors;
    ULONG nx_ip_tcp_packets_sent;
    ULONG nx_ip_tcp_packets_received;
    ULONG nx_ip_tcp_invalid_packets;
    ULONG nx_ip_tcp_receive_packets_dropped;
    ULONG nx_ip_tcp_checksum_errors;
    ULONG nx_ip_tcp_connections;
    ULONG nx_ip_tcp_passive_connections;
    ULONG nx_ip_tcp_active_connections;
    ULONG nx_ip_tcp_disconnections;
    ULONG nx_ip_tcp_connections_dropped;
    ULONG nx_ip_tcp_retransmit_packets;
    ULONG nx_ip_tcp_resets_received;
    ULONG nx_ip_tcp_resets_sent;
    ULONG nx_ip_icmp_total_messages_received;
    ULONG nx_ip_icmp_checksum_errors;
    ULONG nx_ip_icmp_invalid_packets;
    ULONG nx_ip_icmp_unhandled_messages;
    ULONG nx_ip_igmp_invalid_packets;
    ULONG nx_ip_igmp_reports_sent;
    ULONG nx_ip_igmp_queries_received;
    ULONG nx_ip_igmp_checksum_errors;
    ULONG nx_ip_igmp_groups_joined;
    ULONG nx_ip_rarp_requests_sent;
    ULONG nx_ip_rarp_responses_received;
    ULONG nx_ip_rarp_invalid_messages;

    // Totals of nx_ip_info_get and nx_tcp_info_get.
    ULONG nx_ip_total_packets_sent;
    ULONG nx_ip_total_bytes_sent;
    ULONG nx_ip_total_packets_received;
    ULONG nx_ip_total_bytes_received;
    ULONG nx_ip_tcp_bytes_sent;
    ULONG nx_ip_tcp_bytes_received;

    // ARP cache: the dynamic list (a snapshot of the host's neighbour table of the link).
    NX_ARP* nx_ip_arp_dynamic_list;
    ULONG nx_ip_arp_dynamic_active_count;
    NX_ARP* nx_ip_arp_cache_memory;
    ULONG nx_ip_arp_cache_entries;
    // ARP conflict watch: the handler is called when another host claims the watched address.
    VOID (*nx_ip_arp_collision_notify)(VOID* record);
    VOID* nx_ip_arp_collision_record;
    ULONG nx_ip_arp_collision_address;

    // ICMP: the waiting pings, their sequence counter, and the routine every received ICMP
    // message is handed to (a packet whose data starts at the ICMP header).
    NX_ICMP_PING_WAIT* nx_ip_icmp_ping_suspension_list;
    ULONG nx_ip_icmp_ping_suspended_count;
    ULONG nx_ip_icmp_sequence;
    VOID (*nx_ip_icmp_packet_receive)(NX_IP_STRUCT*, NX_PACKET*);
    UINT nx_ip_icmp_answers_echo; // 1: the host answers echo requests

    struct NxIpImpl* nx_impl;
};
typedef NX_IP_STRUCT NX_IP;

// --- Sockets -------------------------------------------------------------------------------------

struct NX_UDP_SOCKET_STRUCT
{
    ULONG nx_udp_socket_id;
    const CHAR* nx_udp_socket_name;
    NX_IP* nx_udp_socket_ip_ptr;
    UINT nx_udp_socket_port; // 0 while unbound
    ULONG nx_udp_socket_type_of_service;
    ULONG nx_udp_socket_fragment_enable;
    UINT nx_udp_socket_time_to_live;
    ULONG nx_udp_socket_queue_maximum;
    ULONG nx_udp_socket_packets_sent;
    ULONG nx_udp_socket_bytes_sent;
    ULONG nx_udp_socket_packets_received;
    ULONG nx_udp_socket_bytes_received;
    struct NxUdpImpl* nx_impl;
};
typedef NX_UDP_SOCKET_STRUCT NX_UDP_SOCKET;

struct NX_TCP_SOCKET_STRUCT
{
    ULONG nx_tcp_socket_id;
    const CHAR* nx_tcp_socket_name;
    NX_IP* nx_tcp_socket_ip_ptr;
    UINT nx_tcp_socket_state;        // NX_TCP_*; writable by the firmware
    UINT nx_tcp_socket_port;         // local port once a connection is bound to it
    ULONG nx_tcp_socket_connect_ip;  // peer address
    UINT nx_tcp_socket_connect_port; // peer port
    ULONG nx_tcp_socket_local_ip;    // own address of the connection, as the peer sees it; 0 unknown
    UINT nx_tcp_socket_client_type;  // 1: client socket
    ULONG nx_tcp_socket_type_of_service;
    ULONG nx_tcp_socket_fragment_enable;
    UINT nx_tcp_socket_time_to_live;
    ULONG nx_tcp_socket_rx_window_default;
    ULONG nx_tcp_socket_transmit_queue_maximum;
    ULONG nx_tcp_socket_timeout_rate;
    ULONG nx_tcp_socket_timeout_retries;
    ULONG nx_tcp_socket_timeout_shift;
    ULONG nx_tcp_socket_packets_sent;
    ULONG nx_tcp_socket_bytes_sent;
    ULONG nx_tcp_socket_packets_received;
    ULONG nx_tcp_socket_bytes_received;
    ULONG nx_tcp_socket_retransmit_packets;
    ULONG nx_tcp_socket_checksum_errors;
    VOID (*nx_tcp_urgent_data_callback)(NX_TCP_SOCKET_STRUCT*);
    VOID (*nx_tcp_disconnect_callback)(NX_TCP_SOCKET_STRUCT*);
    struct NxTcpImpl* nx_impl;
};
typedef NX_TCP_SOCKET_STRUCT NX_TCP_SOCKET;

// --- Calls ---------------------------------------------------------------------------------------

VOID nx_system_initialize(VOID);

UINT nx_packet_pool_create(NX_PACKET_POOL* pool, const CHAR* name, ULONG payload_size, VOID* memory,
                           ULONG memory_size);
UINT nx_packet_pool_delete(NX_PACKET_POOL* pool);
UINT nx_packet_pool_info_get(NX_PACKET_POOL* pool, ULONG* total_packets, ULONG* free_packets,
                             ULONG* empty_requests, ULONG* empty_suspensions, ULONG* invalid_releases);
UINT nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** packet, ULONG packet_type, ULONG wait_option);
UINT nx_packet_release(NX_PACKET* packet);
UINT nx_packet_transmit_release(NX_PACKET* packet);
UINT nx_packet_copy(NX_PACKET* packet, NX_PACKET** new_packet, NX_PACKET_POOL* pool, ULONG wait_option);
UINT nx_packet_data_append(NX_PACKET* packet, VOID* data, ULONG size, NX_PACKET_POOL* pool,
                           ULONG wait_option);

// Entries of a link driver's receive path (interrupt context): a received IP, ARP or RARP
// frame, the packet's data starting after the Ethernet header. The host's own sockets carry the
// traffic, so the stack takes note of such a frame and gives the packet back to its pool.
VOID _nx_ip_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet);
VOID _nx_arp_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet);
VOID _nx_rarp_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet);

UINT nx_ip_create(NX_IP* ip, const CHAR* name, ULONG address, ULONG mask, NX_PACKET_POOL* pool,
                  VOID (*driver)(NX_IP_DRIVER*), VOID* stack, ULONG stack_size, UINT priority);
UINT nx_ip_address_set(NX_IP* ip, ULONG address, ULONG mask);
UINT nx_ip_address_get(NX_IP* ip, ULONG* address, ULONG* mask);
UINT nx_ip_address_change_notify(NX_IP* ip, VOID (*callback)(NX_IP*, VOID*), VOID* context);
UINT nx_ip_gateway_address_set(NX_IP* ip, ULONG address);
UINT nx_ip_status_check(NX_IP* ip, ULONG needed_status, ULONG* actual_status, ULONG wait_option);
UINT nx_ip_info_get(NX_IP* ip, ULONG* total_packets_sent, ULONG* total_bytes_sent,
                    ULONG* total_packets_received, ULONG* total_bytes_received, ULONG* invalid_packets,
                    ULONG* receive_packets_dropped, ULONG* receive_checksum_errors,
                    ULONG* send_packets_dropped, ULONG* total_fragments_sent,
                    ULONG* total_fragments_received);
// Sends an IP datagram whose data (from the protocol header on) is the packet, with the given
// type of service, time to live and protocol. Consumes the packet on success.
UINT nx_ip_packet_send(NX_IP* ip, NX_PACKET* packet, ULONG destination, ULONG type_of_service,
                       ULONG time_to_live, ULONG protocol);

UINT nx_arp_enable(NX_IP* ip, VOID* cache_memory, ULONG cache_size);
UINT nx_tcp_enable(NX_IP* ip);
UINT nx_udp_enable(NX_IP* ip);
UINT nx_icmp_enable(NX_IP* ip);
UINT nx_igmp_enable(NX_IP* ip);
UINT nx_icmp_ping(NX_IP* ip, ULONG address, CHAR* data, ULONG data_size, NX_PACKET** response,
                  ULONG wait_option);
UINT nx_igmp_multicast_join(NX_IP* ip, ULONG group);
UINT nx_igmp_multicast_leave(NX_IP* ip, ULONG group);

UINT nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* socket, const CHAR* name, ULONG type_of_service,
                          ULONG fragment, UINT time_to_live, ULONG queue_maximum);
UINT nx_udp_socket_bind(NX_UDP_SOCKET* socket, UINT port, ULONG wait_option);
UINT nx_udp_socket_unbind(NX_UDP_SOCKET* socket);
// Deletes an unbound socket: 0x42 while it is still bound.
UINT nx_udp_socket_delete(NX_UDP_SOCKET* socket);
UINT nx_udp_socket_send(NX_UDP_SOCKET* socket, NX_PACKET* packet, ULONG address, UINT port);
UINT nx_udp_socket_receive(NX_UDP_SOCKET* socket, NX_PACKET** packet, ULONG wait_option);
UINT nx_udp_source_extract(NX_PACKET* packet, ULONG* address, UINT* port);

UINT nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* socket, const CHAR* name, ULONG type_of_service,
                          ULONG fragment, UINT time_to_live, ULONG window_size,
                          VOID (*urgent_callback)(NX_TCP_SOCKET*),
                          VOID (*disconnect_callback)(NX_TCP_SOCKET*));
UINT nx_tcp_socket_delete(NX_TCP_SOCKET* socket);
UINT nx_tcp_socket_transmit_configure(NX_TCP_SOCKET* socket, ULONG max_queue_depth, ULONG timeout,
                                      ULONG max_retries, ULONG timeout_shift);
UINT nx_tcp_server_socket_listen(NX_IP* ip, UINT port, NX_TCP_SOCKET* socket, UINT listen_queue_size,
                                 VOID (*listen_callback)(NX_TCP_SOCKET*, UINT));
UINT nx_tcp_server_socket_accept(NX_TCP_SOCKET* socket, ULONG wait_option);
UINT nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* socket);
UINT nx_tcp_server_socket_relisten(NX_IP* ip, UINT port, NX_TCP_SOCKET* socket);
UINT nx_tcp_server_socket_unlisten(NX_IP* ip, UINT port);
UINT nx_tcp_client_socket_bind(NX_TCP_SOCKET* socket, UINT port, ULONG wait_option);
UINT nx_tcp_client_socket_connect(NX_TCP_SOCKET* socket, ULONG address, UINT port, ULONG wait_option);
UINT nx_tcp_client_socket_unbind(NX_TCP_SOCKET* socket);
UINT nx_tcp_socket_send(NX_TCP_SOCKET* socket, NX_PACKET* packet, ULONG wait_option);
UINT nx_tcp_socket_receive(NX_TCP_SOCKET* socket, NX_PACKET** packet, ULONG wait_option);
UINT nx_tcp_socket_disconnect(NX_TCP_SOCKET* socket, ULONG wait_option);
UINT nx_tcp_socket_state_wait(NX_TCP_SOCKET* socket, UINT desired_state, ULONG wait_option);
UINT nx_tcp_socket_mss_peer_get(NX_TCP_SOCKET* socket, ULONG* mss);
UINT nx_tcp_socket_info_get(NX_TCP_SOCKET* socket, ULONG* packets_sent, ULONG* bytes_sent,
                            ULONG* packets_received, ULONG* bytes_received, ULONG* retransmit_packets,
                            ULONG* packets_queued, ULONG* checksum_errors, ULONG* socket_state,
                            ULONG* transmit_queue_depth, ULONG* transmit_window, ULONG* receive_window);
UINT nx_tcp_socket_peer_info_get(NX_TCP_SOCKET* socket, ULONG* address, ULONG* port);
UINT nx_tcp_info_get(NX_IP* ip, ULONG* packets_sent, ULONG* bytes_sent, ULONG* packets_received,
                     ULONG* bytes_received, ULONG* invalid_packets, ULONG* receive_packets_dropped,
                     ULONG* checksum_errors, ULONG* connections, ULONG* disconnections,
                     ULONG* connections_dropped, ULONG* retransmit_packets);
