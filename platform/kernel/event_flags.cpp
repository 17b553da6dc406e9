// Event-flag groups: 32 flags, gets that want any (OR) or all (AND) of the requested flags,
// optionally consuming them; a set wakes every waiter whose request it satisfies.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

namespace
{

// Needed because satisfied treats every option that is not an AND form as OR.
bool valid_get_option(UINT option)
{
    return option == TX_OR || option == TX_OR_CLEAR || option == TX_AND || option == TX_AND_CLEAR;
}

// With flags 0x5 and a request for 0x6, OR succeeds on the shared 0x4 but AND fails because 0x2 is
// missing. An empty request always passes AND and never passes OR.
bool satisfied(ULONG flags, ULONG requested, UINT option)
{
    if (option == TX_AND || option == TX_AND_CLEAR)
        return (flags & requested) == requested;
    return (flags & requested) != 0;
}

bool clears(UINT option) { return option == TX_OR_CLEAR || option == TX_AND_CLEAR; }

} // namespace

UINT tx_event_flags_create(TX_EVENT_FLAGS_GROUP* group, const CHAR* name)
{
    if (group == nullptr)
        return TX_PTR_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    // A group that exists already is refused and stays as it is.
    if (lookup<EventFlagsImpl>(group) != nullptr)
        return TX_GROUP_ERROR;
    auto impl = std::make_unique<TxEventFlagsImpl>();
    impl->cb = group;
    impl->name = name;
    log_creation("flags", name);
    group->tx_event_flags_group_id = kFlagsId;
    group->tx_event_flags_group_name = name;
    group->tx_impl = impl.get();
    k.live.insert(static_cast<EventFlagsImpl*>(impl.get()));
    k.flag_groups.push_back(std::move(impl));
    return TX_SUCCESS;
}

UINT tx_event_flags_delete(TX_EVENT_FLAGS_GROUP* group)
{
    Kernel& k = K();
    Lock lk(k.m);
    EventFlagsImpl* g = lookup<EventFlagsImpl>(group);
    if (g == nullptr)
        return TX_GROUP_ERROR;
    // Waiters are released with TX_DELETED before the group object is destroyed, and their gets
    // return that status without writing actual_flags.
    while (!g->waiters.empty())
    {
        ThreadImpl* w = g->waiters.front();
        g->waiters.pop_front();
        end_wait(w, TX_DELETED);
    }
    k.live.erase(g);
    group->tx_event_flags_group_id = 0;
    group->tx_impl = nullptr;
    k.flag_groups.erase(find_owned(k.flag_groups, g));
    preempt_check(lk);
    return TX_SUCCESS;
}

// Answers from the current flags if they suffice, and otherwise parks the request on the thread
// for tx_event_flags_set to judge. Either way the caller receives the whole group's flags as they
// were before any clearing, not just the requested ones.
UINT tx_event_flags_get(TX_EVENT_FLAGS_GROUP* group, ULONG requested_flags, UINT get_option,
                        ULONG* actual_flags, ULONG wait_option)
{
    Kernel& k = K();
    Lock lk(k.m);
    EventFlagsImpl* g = lookup<EventFlagsImpl>(group);
    if (g == nullptr)
        return TX_GROUP_ERROR;
    if (actual_flags == nullptr)
        return TX_PTR_ERROR;
    if (!valid_get_option(get_option))
        return TX_OPTION_ERROR;
    if (satisfied(g->flags, requested_flags, get_option))
    {
        *actual_flags = g->flags;
        // All requested flags are cleared, even if OR was met by only one of them; flags outside
        // the request stay.
        if (clears(get_option))
            g->flags &= ~requested_flags;
        return TX_SUCCESS;
    }
    if (wait_option == TX_NO_WAIT)
        return TX_NO_EVENTS;
    // Tested after the no-wait return, so polling works from any context and only blocking needs a
    // thread.
    if (context_locked() != txhost::Context::Thread)
        return TX_WAIT_ERROR;
    ThreadImpl* self = k.current;
    self->flags_requested = requested_flags;
    self->flags_option = get_option;
    self->flags_actual = 0;
    g->waiters.push_back(self);
    UINT status = block_current(lk, TX_EVENT_FLAG, WaitKind::Flags, g, wait_option, TX_NO_EVENTS);
    if (status == TX_SUCCESS)
        *actual_flags = self->flags_actual;
    return status;
}

UINT tx_event_flags_set(TX_EVENT_FLAGS_GROUP* group, ULONG flags_to_set, UINT set_option)
{
    Lock lk(K().m);
    EventFlagsImpl* g = lookup<EventFlagsImpl>(group);
    if (g == nullptr)
        return TX_GROUP_ERROR;
    // Masking can only turn flags off, which cannot satisfy a waiter, so the queue is not scanned.
    if (set_option == TX_AND)
    {
        g->flags &= flags_to_set;
        return TX_SUCCESS;
    }
    if (set_option != TX_OR)
        return TX_OPTION_ERROR;
    g->flags |= flags_to_set;
    // Every waiter satisfied by the flags as they now stand is woken; the flags that those
    // waiters consume are cleared afterwards.
    ULONG consumed = 0;
    bool woke = false;
    // The flags stay unchanged during the scan, so queue order does not decide who wakes. With
    // flags 0x3, one waiter consuming 0x1 and another wanting both 0x1 and 0x2 are both woken and
    // both see 0x3; afterwards 0x2 remains.
    for (auto it = g->waiters.begin(); it != g->waiters.end();)
    {
        ThreadImpl* w = *it;
        if (!satisfied(g->flags, w->flags_requested, w->flags_option))
        {
            ++it;
            continue;
        }
        w->flags_actual = g->flags;
        if (clears(w->flags_option))
            consumed |= w->flags_requested;
        // The waiter leaves the queue before its wait ends, and erase supplies the next position
        // to examine.
        it = g->waiters.erase(it);
        end_wait(w, TX_SUCCESS);
        woke = true;
    }
    // Clearing waits until the scan is over; doing it inside the loop would hide a flag from later
    // waiters that this set also satisfies.
    g->flags &= ~consumed;
    if (woke)
        preempt_check(lk);
    return TX_SUCCESS;
}
