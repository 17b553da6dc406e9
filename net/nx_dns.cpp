// The DNS client, first form: the record, its creation and its server list. Look-ups find no
// answer yet (163 with servers, 161 without).
#include "nx_dns.h"

#include <cstring>

static UCHAR byDnsClear = 0;

UINT nx_dns_set_pool_area(NX_DNS* dns, VOID* area)
{
    if (dns == nullptr || area == nullptr)
        return NX_PTR_ERROR;
    memset(dns, 0, sizeof *dns);
    byDnsClear = 1;
    dns->nx_dns_pool_area = area;
    return NX_SUCCESS;
}

UINT nx_dns_create(NX_DNS* dns, NX_IP* ip, const CHAR* name)
{
    if (dns == nullptr || ip == nullptr || dns->nx_dns_id == NX_DNS_ID)
        return NX_PTR_ERROR;
    if (!byDnsClear)
    {
        memset(dns, 0, sizeof *dns);
    }
    if (tx_mutex_create(&dns->nx_dns_mutex, const_cast<CHAR*>("DNS Mutex"), TX_NO_INHERIT) != TX_SUCCESS)
        return NX_DNS_ERROR;
    dns->nx_dns_id = NX_DNS_ID;
    dns->nx_dns_ip_ptr = ip;
    dns->nx_dns_name = name;
    dns->nx_dns_server_ip_array[0] = ip->nx_ip_gateway_address;
    dns->nx_dns_server_ip_array[1] = 0;
    dns->nx_dns_retries = NX_DNS_RETRIES;
    return NX_SUCCESS;
}

UINT nx_dns_delete(NX_DNS* dns)
{
    if (dns == nullptr || dns->nx_dns_id != NX_DNS_ID)
        return NX_PTR_ERROR;
    tx_mutex_delete(&dns->nx_dns_mutex);
    dns->nx_dns_id = 0;
    dns->nx_dns_ip_ptr = nullptr;
    return NX_SUCCESS;
}

UINT nx_dns_server_add(NX_DNS* dns, ULONG server_address)
{
    if (dns == nullptr || dns->nx_dns_id != NX_DNS_ID)
        return NX_PTR_ERROR;
    if (server_address == 0)
        return NX_IP_ADDRESS_ERROR;
    for (int i = 0; i < NX_DNS_MAX_SERVERS; i++)
    {
        if (dns->nx_dns_server_ip_array[i] == 0)
        {
            dns->nx_dns_server_ip_array[i] = server_address;
            if (i + 1 < NX_DNS_MAX_SERVERS)
                dns->nx_dns_server_ip_array[i + 1] = 0;
            return NX_SUCCESS;
        }
    }
    return NX_NO_MORE_ENTRIES;
}

UINT nx_dns_server_remove(NX_DNS* dns, ULONG server_address)
{
    if (dns == nullptr || dns->nx_dns_id != NX_DNS_ID)
        return NX_PTR_ERROR;
    for (int i = 0; i < NX_DNS_MAX_SERVERS; i++)
    {
        if (dns->nx_dns_server_ip_array[i] == server_address)
        {
            memmove(&dns->nx_dns_server_ip_array[i], &dns->nx_dns_server_ip_array[i + 1],
                    (NX_DNS_MAX_SERVERS - i - 1) * sizeof(ULONG));
            dns->nx_dns_server_ip_array[NX_DNS_MAX_SERVERS - 1] = 0;
            break;
        }
    }
    return NX_SUCCESS;
}

UINT nx_dns_host_by_name_get(NX_DNS* dns, const CHAR* host_name, ULONG* host_address, ULONG)
{
    if (dns == nullptr || dns->nx_dns_id != NX_DNS_ID || host_name == nullptr || host_address == nullptr)
        return NX_PTR_ERROR;
    *host_address = 0;
    return dns->nx_dns_server_ip_array[0] == 0 ? NX_DNS_NO_SERVER : NX_DNS_QUERY_FAILED;
}

UINT nx_dns_host_by_address_get(NX_DNS* dns, ULONG, CHAR* host_name, UINT name_size, ULONG)
{
    if (dns == nullptr || dns->nx_dns_id != NX_DNS_ID || host_name == nullptr)
        return NX_PTR_ERROR;
    if (name_size == 0)
        return NX_DNS_BAD_NAME;
    host_name[0] = 0;
    return dns->nx_dns_server_ip_array[0] == 0 ? NX_SUCCESS : NX_DNS_QUERY_FAILED;
}
