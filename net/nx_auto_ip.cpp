// The link-local address add-on: the record, its thread's claim (probe, announce, bind,
// defend), the ARP messages, and the checking wrappers.
#include "nx_auto_ip.h"

#include <cstdlib>
#include <cstring>

namespace
{

// A record counts as created while it holds the ID that create writes last and delete clears
// first.
bool Created(const NX_AUTO_IP* auto_ip)
{
    return auto_ip != nullptr && auto_ip->nx_auto_ip_id == NX_AUTO_IP_ID;
}

bool InThread()
{
    return tx_thread_identify() != nullptr;
}

// A wait of rand() mod 200 ticks, at least 100.
ULONG RandomWait()
{
    // Draws of 0 to 99 are raised to 100, so about half of the waits are exactly 100 ticks and the
    // rest spread up to 199: a draw of 37 waits 100, a draw of 150 waits 150.
    const ULONG ticks = static_cast<ULONG>(rand()) % 200;
    return ticks < 100 ? 100 : ticks;
}

// Takes the event flag (a conflict, or a start): true when it came within the wait.
bool TakeEvent(NX_AUTO_IP* auto_ip, ULONG wait)
{
    // TX_OR_CLEAR removes the flag as it is read, so one event ends one wait. A timeout and a
    // kernel error both count as no event.
    ULONG actual = 0;
    return tx_event_flags_get(&auto_ip->nx_auto_ip_conflict_event, NX_AUTO_IP_CONFLICT_EVENT, TX_OR_CLEAR,
                              &actual, wait) == TX_SUCCESS;
}

// Points the instance's conflict hooks at the record and the address (handler none: unhooked),
// under the instance's protection and with interrupts off, as the stack's ARP input reads them.
void SetHooks(NX_AUTO_IP* auto_ip, VOID (*handler)(VOID*), ULONG address)
{
    NX_IP* ip = auto_ip->nx_auto_ip_ip_ptr;
    // The mutex is taken before interrupts go off, because a thread must not block with them
    // disabled. Together they make the three hook fields change as one set.
    tx_mutex_get(&ip->nx_ip_protection, TX_WAIT_FOREVER);
    const UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    ip->nx_ip_arp_collision_notify = handler;
    ip->nx_ip_arp_collision_record = handler != nullptr ? auto_ip : nullptr;
    ip->nx_ip_arp_collision_address = handler != nullptr ? address : 0;
    // The earlier posture is put back instead of simply enabling interrupts, so a caller that had
    // them off keeps them off.
    tx_interrupt_control(posture);
    // A conflict of an earlier round, or the start that began this one, is no news.
    if (handler != nullptr)
        TakeEvent(auto_ip, TX_NO_WAIT);
    tx_mutex_put(&ip->nx_ip_protection);
}

// Stores the low 16 bits in network order, byte by byte, so the destination needs no alignment.
void Put16(UCHAR* at, ULONG value)
{
    at[0] = static_cast<UCHAR>(value >> 8);
    at[1] = static_cast<UCHAR>(value);
}

// The same for 32 bits: 0xA9FE0100 is stored as A9 FE 01 00, which is 169.254.1.0.
void Put32(UCHAR* at, ULONG value)
{
    at[0] = static_cast<UCHAR>(value >> 24);
    at[1] = static_cast<UCHAR>(value >> 16);
    at[2] = static_cast<UCHAR>(value >> 8);
    at[3] = static_cast<UCHAR>(value);
}

} // namespace

VOID _nx_auto_ip_arp_packet_send(NX_AUTO_IP* auto_ip, ULONG sender_address, ULONG mac_msw, ULONG mac_lsw,
                                 ULONG target_address)
{
    NX_IP* ip = auto_ip->nx_auto_ip_ip_ptr;
    NX_PACKET* packet = nullptr;
    // Does not wait for a packet. A failure is only counted, and the claim goes on as if the
    // message had been sent.
    if (nx_packet_allocate(ip->nx_ip_default_packet_pool, &packet, NX_PHYSICAL_PACKET, NX_NO_WAIT) != NX_SUCCESS)
    {
        auto_ip->nx_auto_ip_allocation_failures++;
        return;
    }
    UCHAR* m = packet->nx_packet_prepend_ptr;
    Put16(m + 0, 1);      // Ethernet
    Put16(m + 2, 0x0800); // IPv4
    // The lengths of the two address kinds that follow: 6 bytes of hardware address, 4 bytes of
    // IPv4 address.
    m[4] = 6;
    m[5] = 4;
    Put16(m + 6, 1); // request
    Put16(m + 8, mac_msw);
    Put32(m + 10, mac_lsw);
    Put32(m + 14, sender_address);
    // The target's hardware address is what the request asks for, so it stays zero.
    memset(m + 18, 0, 6);
    Put32(m + 24, target_address);
    // 8 fixed bytes plus two pairs of hardware and IPv4 address: 8 + 2 × (6 + 4) = 28.
    packet->nx_packet_append_ptr = m + NX_AUTO_IP_ARP_SIZE;
    packet->nx_packet_length = NX_AUTO_IP_ARP_SIZE;

    // The request goes straight to the link driver, so the sender address can be 0 or one the
    // instance does not hold yet. The packet passes to the driver and is not released here.
    NX_IP_DRIVER request{};
    request.nx_ip_driver_ptr = ip;
    request.nx_ip_driver_command = NX_LINK_ARP_SEND;
    request.nx_ip_driver_packet = packet;
    request.nx_ip_driver_physical_address_msw = 0xFFFF;
    request.nx_ip_driver_physical_address_lsw = 0xFFFFFFFF;
    ip->nx_ip_link_driver_entry(&request);
}

VOID _nx_auto_ip_conflict(VOID* auto_ip)
{
    // The ID check drops a call that comes once delete has begun. The handler just sets the flag;
    // the claim thread does the work.
    auto* record = static_cast<NX_AUTO_IP*>(auto_ip);
    if (Created(record))
        tx_event_flags_set(&record->nx_auto_ip_conflict_event, NX_AUTO_IP_CONFLICT_EVENT, TX_OR);
}

VOID _nx_auto_ip_thread_entry(ULONG_PTR input)
{
    auto* auto_ip = reinterpret_cast<NX_AUTO_IP*>(input);
    NX_IP* ip = auto_ip->nx_auto_ip_ip_ptr;
    ULONG actual = 0;
    // The candidate and the ARP messages use the hardware address, so the claim waits until the
    // instance is initialised.
    while (nx_ip_status_check(ip, NX_IP_INITIALIZE_DONE, &actual, 1000) != NX_SUCCESS)
    {
    }
    // Carries the result of one round into the next: true means that the address must be given up
    // and another one drawn.
    bool conflict = false;
    for (;;)
    {
        // A round: nothing to claim while the instance has an address.
        auto_ip->nx_auto_ip_bound = 0;
        // While this loop sleeps, a restart flag stays set and is taken up once the address is
        // gone.
        while (ip->nx_ip_address != 0)
            tx_thread_sleep(200);

        // Tested before the conflict, because a start sets the same event flag and may have been
        // taken for a conflict in the last round.
        if (auto_ip->nx_auto_ip_restart_flag)
        {
            // A start keeps the address it gave.
            auto_ip->nx_auto_ip_restart_flag = 0;
            auto_ip->nx_auto_ip_conflicts = 0;
            conflict = false;
        }
        else if (conflict)
        {
            // From the eleventh conflict since the last start, each new choice first waits 6000
            // ticks, which limits the ARP traffic on a crowded link. The zero address makes the
            // code below draw again.
            auto_ip->nx_auto_ip_conflicts++;
            if (auto_ip->nx_auto_ip_conflicts > 10)
                tx_thread_sleep(6000);
            auto_ip->nx_auto_ip_current_local_address = 0;
            conflict = false;
        }
        if (auto_ip->nx_auto_ip_current_local_address == 0)
            auto_ip->nx_auto_ip_current_local_address =
                NX_AUTO_IP_FIRST_ADDRESS +
                (static_cast<ULONG>(rand()) + ip->nx_ip_driver_physical_address_lsw) % NX_AUTO_IP_ADDRESS_COUNT;
        // A start may overwrite the record's address during the round; the local copy keeps
        // probes, announcements and binding on one address.
        const ULONG candidate = auto_ip->nx_auto_ip_current_local_address;
        // The hooks are set before the first probe goes out, so that an early answer is not
        // missed.
        SetHooks(auto_ip, _nx_auto_ip_conflict, candidate);

        // Three probes.
        tx_thread_sleep(RandomWait());
        bool again = false;
        for (int i = 0; i < 3 && !again; i++)
        {
            auto_ip->nx_auto_ip_probes++;
            _nx_auto_ip_arp_packet_send(auto_ip, 0, ip->nx_ip_driver_physical_address_msw,
                                        ip->nx_ip_driver_physical_address_lsw, candidate);
            // The wait after a probe is also the time in which another host can object. The
            // candidate passes when three such waits end quietly.
            if (TakeEvent(auto_ip, RandomWait()))
            {
                conflict = true;
                again = true;
            }
            else if (ip->nx_ip_address != 0 || auto_ip->nx_auto_ip_restart_flag)
                again = true;
        }
        if (again)
            continue;

        // Two announcements.
        for (int i = 0; i < 2 && !again; i++)
        {
            auto_ip->nx_auto_ip_announcements++;
            _nx_auto_ip_arp_packet_send(auto_ip, candidate, ip->nx_ip_driver_physical_address_msw,
                                        ip->nx_ip_driver_physical_address_lsw, candidate);
            // An address that appeared on the instance meanwhile is handled like a conflict: the
            // candidate is dropped, and the next round waits until that address is gone.
            if (TakeEvent(auto_ip, 200) || ip->nx_ip_address != 0)
            {
                conflict = true;
                again = true;
            }
            else if (auto_ip->nx_auto_ip_restart_flag)
                again = true;
        }
        // The flag is read once more, as a start sets it before it sets the event and may fall
        // just after the last wait.
        if (again || auto_ip->nx_auto_ip_restart_flag)
            continue;

        // Bound: the address goes on the instance and is defended until a conflict (or a start,
        // which sets the same flag).
        auto_ip->nx_auto_ip_bound = 1;
        nx_ip_address_set(ip, candidate, NX_AUTO_IP_NETWORK_MASK);
        TakeEvent(auto_ip, TX_WAIT_FOREVER);
        SetHooks(auto_ip, nullptr, 0);
        // The two differ when a start gave another address or something else set the instance's
        // address. The instance is then left alone and no loss is counted.
        if (auto_ip->nx_auto_ip_current_local_address == ip->nx_ip_address)
        {
            auto_ip->nx_auto_ip_losses++;
            nx_ip_address_set(ip, 0, 0);
            conflict = true;
        }
    }
}

UINT _nx_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                        UINT priority)
{
    memset(auto_ip, 0, sizeof *auto_ip);
    if (tx_event_flags_create(&auto_ip->nx_auto_ip_conflict_event, "NetX AutoIP Collision Event") != TX_SUCCESS)
        return NX_AUTO_IP_ERROR;
    // The thread is created without starting, so the record can still be filled in below before
    // the thread reads it.
    if (tx_thread_create(&auto_ip->nx_auto_ip_thread, "NetX AutoIP", _nx_auto_ip_thread_entry,
                         reinterpret_cast<ULONG_PTR>(auto_ip), stack, stack_size, priority, priority, 1,
                         TX_DONT_START) != TX_SUCCESS)
    {
        tx_event_flags_delete(&auto_ip->nx_auto_ip_conflict_event);
        return NX_AUTO_IP_ERROR;
    }
    auto_ip->nx_auto_ip_ip_ptr = ip;
    auto_ip->nx_auto_ip_name = name;
    // Written last, so a failed create leaves a record that the wrappers refuse.
    auto_ip->nx_auto_ip_id = NX_AUTO_IP_ID;
    return NX_SUCCESS;
}

UINT _nx_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address)
{
    // The address and the flag are stored before the event, because the thread may run as soon as
    // the event is set.
    auto_ip->nx_auto_ip_current_local_address = starting_address;
    auto_ip->nx_auto_ip_restart_flag = 1;
    tx_event_flags_set(&auto_ip->nx_auto_ip_conflict_event, NX_AUTO_IP_CONFLICT_EVENT, TX_OR);
    // Runs the thread for the first time or after a stop. The result is ignored, since a thread
    // that is not suspended gives an error here.
    tx_thread_resume(&auto_ip->nx_auto_ip_thread);
    return NX_SUCCESS;
}

UINT _nx_auto_ip_stop(NX_AUTO_IP* auto_ip)
{
    // The thread halts wherever it is; an address already set stays on the instance, and so do the
    // hooks.
    return tx_thread_suspend(&auto_ip->nx_auto_ip_thread);
}

UINT _nx_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address)
{
    // Comparing with the instance keeps back a candidate still being probed, and a claimed address
    // that another one has replaced.
    const ULONG current = auto_ip->nx_auto_ip_current_local_address;
    if (current != 0 && current == auto_ip->nx_auto_ip_ip_ptr->nx_ip_address)
    {
        *address = current;
        return NX_SUCCESS;
    }
    *address = 0;
    return NX_AUTO_IP_NO_LOCAL;
}

UINT _nx_auto_ip_delete(NX_AUTO_IP* auto_ip)
{
    // Cleared first, so that the conflict handler ignores calls from here on, before the event
    // group goes away.
    auto_ip->nx_auto_ip_id = 0;
    SetHooks(auto_ip, nullptr, 0);
    // ThreadX deletes only threads that have completed or been terminated, hence this order.
    tx_thread_terminate(&auto_ip->nx_auto_ip_thread);
    tx_thread_delete(&auto_ip->nx_auto_ip_thread);
    tx_event_flags_delete(&auto_ip->nx_auto_ip_conflict_event);
    return NX_SUCCESS;
}

UINT _nxe_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                         UINT priority)
{
    // Refusing a created record matters because create clears the whole record, including the
    // control block of a live thread.
    if (auto_ip == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || Created(auto_ip))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_auto_ip_create(auto_ip, name, ip, stack, stack_size, priority);
}

UINT _nxe_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address)
{
    if (!Created(auto_ip))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_auto_ip_start(auto_ip, starting_address);
}

UINT _nxe_auto_ip_stop(NX_AUTO_IP* auto_ip)
{
    if (!Created(auto_ip))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_auto_ip_stop(auto_ip);
}

UINT _nxe_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address)
{
    // Needs no thread check, as it only reads two fields and does not block.
    if (!Created(auto_ip) || address == nullptr)
        return NX_PTR_ERROR;
    return _nx_auto_ip_get_address(auto_ip, address);
}

UINT _nxe_auto_ip_delete(NX_AUTO_IP* auto_ip)
{
    if (!Created(auto_ip))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_auto_ip_delete(auto_ip);
}
