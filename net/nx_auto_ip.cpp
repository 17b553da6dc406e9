// The link-local address add-on, first form: the record, its event group and its thread. The
// claim is not made yet: a start fails.
#include "nx_auto_ip.h"

#include <cstring>

namespace
{

bool Created(const NX_AUTO_IP* auto_ip)
{
    return auto_ip != nullptr && auto_ip->nx_auto_ip_id == NX_AUTO_IP_ID;
}

// The claim's thread; with no claim to make it waits for ever.
VOID AutoIpThreadEntry(ULONG_PTR)
{
    for (;;)
        tx_thread_suspend(tx_thread_identify());
}

} // namespace

UINT nx_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                       UINT priority)
{
    if (auto_ip == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || Created(auto_ip))
        return NX_PTR_ERROR;
    memset(auto_ip, 0, sizeof *auto_ip);
    if (tx_event_flags_create(&auto_ip->nx_auto_ip_conflict_event, name) != TX_SUCCESS)
        return NX_AUTO_IP_ERROR;
    if (tx_thread_create(&auto_ip->nx_auto_ip_thread, "NetX AutoIP", AutoIpThreadEntry,
                         reinterpret_cast<ULONG_PTR>(auto_ip), stack, stack_size, priority, priority, 1,
                         TX_DONT_START) != TX_SUCCESS)
    {
        tx_event_flags_delete(&auto_ip->nx_auto_ip_conflict_event);
        return NX_AUTO_IP_ERROR;
    }
    auto_ip->nx_auto_ip_ip_ptr = ip;
    auto_ip->nx_auto_ip_name = name;
    auto_ip->nx_auto_ip_id = NX_AUTO_IP_ID;
    return NX_SUCCESS;
}

UINT nx_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address)
{
    if (!Created(auto_ip))
        return NX_PTR_ERROR;
    auto_ip->nx_auto_ip_current_local_address = starting_address;
    auto_ip->nx_auto_ip_restart_flag = 1;
    return NX_AUTO_IP_ERROR;
}

UINT nx_auto_ip_stop(NX_AUTO_IP* auto_ip)
{
    if (!Created(auto_ip))
        return NX_PTR_ERROR;
    return tx_thread_suspend(&auto_ip->nx_auto_ip_thread);
}

UINT nx_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address)
{
    if (!Created(auto_ip) || address == nullptr)
        return NX_PTR_ERROR;
    const ULONG current = auto_ip->nx_auto_ip_current_local_address;
    if (current != 0 && current == auto_ip->nx_auto_ip_ip_ptr->nx_ip_address)
    {
        *address = current;
        return NX_SUCCESS;
    }
    *address = 0;
    return NX_AUTO_IP_NO_LOCAL;
}
