// The HTTP client record the network manager keeps for its dynamic-DNS updates. This first form
// holds the record alone; the client's operations come with the dynamic-DNS work.
#pragma once

#include "nx_api.h"

#define NX_HTTP_CLIENT_ID 0x48545450UL // "HTTP"

struct NX_HTTP_CLIENT_STRUCT
{
    ULONG nx_http_client_id;
    const CHAR* nx_http_client_name;
    NX_IP* nx_http_client_ip_ptr;
    NX_PACKET_POOL* nx_http_client_packet_pool_ptr;
};
typedef NX_HTTP_CLIENT_STRUCT NX_HTTP_CLIENT;
