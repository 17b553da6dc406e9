// The HTTP client: a small HTTP/1.0 client on one TCP socket. It connects to port 80 of a
// server given by address, sends one request in one packet, and reads the reply's content
// packet by packet; the connection is closed after each exchange. The network manager uses one
// for the dynamic-DNS service through the GET start's DNS variant.
#pragma once

#include "nx_api.h"
#include "nx_http_common.h"
#include "tx_api.h"

// States.
#define NX_HTTP_CLIENT_STATE_READY 1
#define NX_HTTP_CLIENT_STATE_GET 2
#define NX_HTTP_CLIENT_STATE_PUT 3

// Result codes.
#define NX_HTTP_NOT_READY 234      // the client is not in the needed state
#define NX_HTTP_AUTHENTICATION 235 // the server answered 401 during a PUT
#define NX_HTTP_GET_DONE 236       // all content delivered

// The content the DNS variant expects when the reply does not say its length.
#define NX_HTTP_DNS_CONTENT_LENGTH 158
// Letters of the reply body handed to the DNS variant's caller.
#define NX_HTTP_REPLY_WORD 5
// Pool packets must hold at least this much.
#define NX_HTTP_MIN_PACKET 300

// The dynamic-DNS provider's update server, written in the DNS variant's Host line.
#ifndef DYN_DNS_UPDATE_HOST
#define DYN_DNS_UPDATE_HOST "members.dyndns.example"
#endif
// The provider's page that shows a caller its public address ("...Address: a.b.c.d<...").
#ifndef DYN_DNS_CHECK_HOST
#define DYN_DNS_CHECK_HOST "checkip.dyndns.example"
#endif
#define NX_HTTP_USER_AGENT "Fyn Firmware/3.11 Morvane INC"

struct NX_HTTP_CLIENT_STRUCT
{
    ULONG nx_http_client_id;
    const CHAR* nx_http_client_name;
    UINT nx_http_client_state;
    NX_IP* nx_http_client_ip_ptr;
    NX_PACKET_POOL* nx_http_client_packet_pool_ptr;
    ULONG nx_http_client_total_transfer_bytes;
    ULONG nx_http_client_actual_bytes_transferred;
    NX_PACKET* nx_http_client_first_packet; // content that came with the reply's header
    NX_TCP_SOCKET nx_http_client_socket;
};
typedef NX_HTTP_CLIENT_STRUCT NX_HTTP_CLIENT;

// The working functions.
UINT _nx_http_client_create(NX_HTTP_CLIENT* client, const CHAR* name, NX_IP* ip, NX_PACKET_POOL* pool,
                            ULONG window_size);
UINT _nx_http_client_delete(NX_HTTP_CLIENT* client);
// GET (or POST when a body is given) with the Host and User-Agent lines; the first five
// characters of the reply body go to reply_word whatever the status. 0 for a 2xx reply whose
// content may then be read with get-packet.
UINT _nx_http_client_get_start_DNS(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                   const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                   const CHAR* password, ULONG wait_option, CHAR* reply_word);
// The DNS variant with the Host line naming the given server instead of the update server.
UINT _nx_http_client_get_start_host(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* host,
                                    const CHAR* resource, const CHAR* input_ptr, UINT input_size,
                                    const CHAR* username, const CHAR* password, ULONG wait_option,
                                    CHAR* reply_word);
UINT _nx_http_client_get_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                               const CHAR* input_ptr, UINT input_size, const CHAR* username,
                               const CHAR* password, ULONG wait_option);
UINT _nx_http_client_get_packet(NX_HTTP_CLIENT* client, NX_PACKET** packet_ptr, ULONG wait_option);
UINT _nx_http_client_put_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                               const CHAR* username, const CHAR* password, ULONG total_bytes,
                               ULONG wait_option);
// Sends one packet of a PUT's content. The packet stays the caller's on 7, 18, 224 and 234; on
// 0, 226 and 235 the client has sent it or released it.
UINT _nx_http_client_put_packet(NX_HTTP_CLIENT* client, NX_PACKET* packet_ptr, ULONG wait_option);

// The checking wrappers: 7 for a null or not-created client, a null resource or output, 17
// outside a thread; otherwise the working function's result.
UINT _nxe_http_client_create(NX_HTTP_CLIENT* client, const CHAR* name, NX_IP* ip, NX_PACKET_POOL* pool,
                             ULONG window_size);
UINT _nxe_http_client_delete(NX_HTTP_CLIENT* client);
UINT _nxe_http_client_get_start_DNS(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                    const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                    const CHAR* password, ULONG wait_option, CHAR* reply_word);
UINT _nxe_http_client_get_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                const CHAR* password, ULONG wait_option);
UINT _nxe_http_client_get_packet(NX_HTTP_CLIENT* client, NX_PACKET** packet_ptr, ULONG wait_option);
UINT _nxe_http_client_put_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                const CHAR* username, const CHAR* password, ULONG total_bytes,
                                ULONG wait_option);
UINT _nxe_http_client_put_packet(NX_HTTP_CLIENT* client, NX_PACKET* packet_ptr, ULONG wait_option);

#define nx_http_client_create _nxe_http_client_create
#define nx_http_client_delete _nxe_http_client_delete
#define nx_http_client_get_start _nxe_http_client_get_start
#define nx_http_client_get_packet _nxe_http_client_get_packet
#define nx_http_client_put_start _nxe_http_client_put_start
#define nx_http_client_put_packet _nxe_http_client_put_packet
