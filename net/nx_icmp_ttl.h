// The ICMP additions of the controller: an echo request with a chosen time to live, and the
// receive path that answers echo requests and hands echo replies and time-exceeded messages to
// the pings waiting for them.
#pragma once

#include "nx_api.h"

// Echo request to address with the caller's data and time to live (128 when 0). With a wait,
// blocks until the answer: 0 with the echo reply, 41 with a time-exceeded message, 41 without a
// packet on time-out. Without a wait: 41 at once. 3 when the data do not fit, or the allocation
// status.
UINT _nx_icmp_ping_ttl(NX_IP* ip_ptr, ULONG ip_address, CHAR* data_ptr, ULONG data_size,
                       NX_PACKET** response_ptr, ULONG wait_option, UINT ttl);
// Checked form: 7 for a null or foreign instance or a null answer pointer, 33 for address 0, 20
// when ICMP is not enabled, 17 outside a thread; otherwise the working function's status.
UINT _nxe_icmp_ping_ttl(NX_IP* ip_ptr, ULONG ip_address, CHAR* data_ptr, ULONG data_size,
                        NX_PACKET** response_ptr, ULONG wait_option, UINT ttl);
// Every ICMP message the instance receives (the packet's data start at the ICMP header).
VOID _nx_icmp_packet_process(NX_IP* ip_ptr, NX_PACKET* packet_ptr);

#define NX_ICMP_ECHO_REPLY_TYPE 0
#define NX_ICMP_ECHO_REQUEST_TYPE 8
#define NX_ICMP_TIME_EXCEEDED_TYPE 11
#define NX_ICMP_HEADER_SIZE 8
