// The DNS client: turns host names into IPv4 addresses by asking up to five servers over UDP.
// One client exists, owned by the network manager, which hands it fixed memory, creates it on its
// IP instance, fills its server list and resolves every name through it. A look-up runs in the
// caller's thread.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#define NX_DNS_ID 0x444E5320UL  // "DNS "
#define NX_DNS_MAX_SERVERS 5
#define NX_DNS_PACKET_PAYLOAD 556u
#define NX_DNS_POOL_SIZE 600u
#define NX_DNS_RETRIES 2

// Result codes of the client's operations.
#define NX_DNS_ERROR 160
#define NX_DNS_NO_SERVER 161
#define NX_DNS_MUTEX_TIMEOUT 162
#define NX_DNS_QUERY_FAILED 163
#define NX_DNS_BAD_NAME 164

struct NX_DNS_STRUCT
{
    ULONG nx_dns_id;
    const CHAR* nx_dns_name;
    NX_IP* nx_dns_ip_ptr;
    ULONG nx_dns_server_ip_array[NX_DNS_MAX_SERVERS];
    ULONG nx_dns_server_list_end;  // always 0: ends a full list
    ULONG nx_dns_retries;
    NX_PACKET_POOL nx_dns_pool;
    VOID* nx_dns_pool_area;
    NX_UDP_SOCKET nx_dns_socket;
    TX_MUTEX nx_dns_mutex;
};
typedef NX_DNS_STRUCT NX_DNS;

// The name the reverse look-up appends to the reversed address.
#define NX_DNS_LOOKUP_END "IN-ADDR.ARPA"
// Query types.
#define NX_DNS_RR_TYPE_A 1
#define NX_DNS_RR_TYPE_PTR 12
#define NX_DNS_PORT 53

// The checking wrappers (what the system calls): 7 for a null or not-created record or a null
// required pointer, 17 outside a thread, 33 for a server address of 0; otherwise the working
// function's result.
UINT nx_dns_set_pool_area(NX_DNS* dns, VOID* area);
UINT nx_dns_create(NX_DNS* dns, NX_IP* ip, const CHAR* name);
UINT nx_dns_delete(NX_DNS* dns);
UINT nx_dns_server_add(NX_DNS* dns, ULONG server_address);
UINT nx_dns_server_remove(NX_DNS* dns, ULONG server_address);
UINT nx_dns_host_by_name_get(NX_DNS* dns, const CHAR* host_name, ULONG* host_address, ULONG wait_option);
UINT nx_dns_host_by_address_get(NX_DNS* dns, ULONG host_address, CHAR* host_name, UINT name_size,
                                ULONG wait_option);

// The working functions.
UINT _nx_dns_create(NX_DNS* dns, NX_IP* ip, const CHAR* name);
UINT _nx_dns_delete(NX_DNS* dns);
UINT _nx_dns_server_add(NX_DNS* dns, ULONG server_address);
UINT _nx_dns_server_remove(NX_DNS* dns, ULONG server_address);
UINT _nx_dns_host_by_name_get(NX_DNS* dns, const CHAR* host_name, ULONG* host_address, ULONG wait_option);
UINT _nx_dns_host_by_address_get(NX_DNS* dns, ULONG host_address, CHAR* host_name, UINT name_size,
                                 ULONG wait_option);
