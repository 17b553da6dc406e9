// The UDP client: a small wrapper of one UDP socket that sends to one remote address and port
// and picks up datagrams without blocking longer than asked. The SNTP client talks through it.
#pragma once

#include "nx_api.h"

struct UDP_CLIENT_STRUCT
{
    NX_UDP_SOCKET socket; // "udp client socket"
    NX_IP* ip_ptr;
    ULONG remote_ip;
    UINT remote_port;
    NX_PACKET* packet_ptr; // the packet being sent
    NX_PACKET_POOL* pool_ptr;
    ULONG source_ip; // sender of the last datagram received
    UINT source_port;
};

// Stores the IP instance and the pool and creates the socket; the create status.
UINT udp_client_initialize(UDP_CLIENT_STRUCT* client, NX_IP* ip, ULONG unused, NX_PACKET_POOL* pool);
// Stores the remote end and binds the socket afresh to the local port; the bind status.
UINT udp_client_configure(UDP_CLIENT_STRUCT* client, UINT local_port, ULONG remote_ip, UINT remote_port);
// Sends the bytes as one datagram to the remote end; the send status.
UINT udp_client_send_data(UDP_CLIENT_STRUCT* client, const UCHAR* data, ULONG length);
// Receives one datagram within `wait` ticks and copies at most max_length of its bytes; the
// count copied, 0 when nothing came.
ULONG udp_client_receive_data(UDP_CLIENT_STRUCT* client, UCHAR* buffer, ULONG max_length, ULONG wait);
