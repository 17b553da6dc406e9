// The UDP client: one socket, one remote end.
#include "udp_client.h"

#include <algorithm>
#include <cstring>

UINT udp_client_initialize(UDP_CLIENT_STRUCT* client, NX_IP* ip, ULONG, NX_PACKET_POOL* pool)
{
    if (client == nullptr)
        return NX_PTR_ERROR;
    client->ip_ptr = ip;
    client->pool_ptr = pool;
    return nx_udp_socket_create(ip, &client->socket, "udp client socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128,
                                1000);
}

UINT udp_client_configure(UDP_CLIENT_STRUCT* client, UINT local_port, ULONG remote_ip, UINT remote_port)
{
    if (client == nullptr)
        return NX_PTR_ERROR;
    client->remote_ip = remote_ip;
    client->remote_port = remote_port;
    // Unbinding first lets the client be configured again; on a socket without a port the call
    // just returns an error, which is ignored.
    nx_udp_socket_unbind(&client->socket);
    return nx_udp_socket_bind(&client->socket, local_port, NX_NO_WAIT);
}

// Blocks without limit while the pool has no free packet, since both waits are NX_WAIT_FOREVER.
// Calls on one client must not overlap, because packet_ptr holds the packet in progress.
UINT udp_client_send_data(UDP_CLIENT_STRUCT* client, const UCHAR* data, ULONG length)
{
    if (client == nullptr)
        return NX_PTR_ERROR;
    UINT status = nx_packet_allocate(client->pool_ptr, &client->packet_ptr, NX_UDP_PACKET, NX_WAIT_FOREVER);
    if (status != NX_SUCCESS)
        return status;
    status = nx_packet_data_append(client->packet_ptr, const_cast<UCHAR*>(data), length, client->pool_ptr,
                                   NX_WAIT_FOREVER);
    if (status == NX_SUCCESS)
        status = nx_udp_socket_send(&client->socket, client->packet_ptr, client->remote_ip, client->remote_port);
    // NetX owns the packet after a successful send; in the failure cases it is still ours and
    // would be lost to the pool.
    if (status != NX_SUCCESS)
        nx_packet_release(client->packet_ptr);
    client->packet_ptr = nullptr;
    return status;
}

ULONG udp_client_receive_data(UDP_CLIENT_STRUCT* client, UCHAR* buffer, ULONG max_length, ULONG wait)
{
    if (client == nullptr || buffer == nullptr)
        return 0;
    NX_PACKET* packet = nullptr;
    if (nx_udp_socket_receive(&client->socket, &packet, wait) != NX_SUCCESS)
        return 0;
    // Taken before the release, since the sender is read from the packet itself.
    nx_udp_source_extract(packet, &client->source_ip, &client->source_port);
    const ULONG first = static_cast<ULONG>(packet->nx_packet_append_ptr - packet->nx_packet_prepend_ptr);
    // A datagram of 60 bytes with a max_length of 48 gives 48; the rest goes with the packet.
    const ULONG n = std::min(first, max_length);
    memcpy(buffer, packet->nx_packet_prepend_ptr, n);
    nx_packet_release(packet);
    return n;
}
