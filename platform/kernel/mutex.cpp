// Mutexes: recursive ownership, owner checks, waiters served by priority, and priority
// inheritance that raises an owner to its highest waiter until it releases.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

namespace txk
{

// Works out the effective priority afresh from the base and the front waiter of each owned
// inheriting mutex; a lower number is the higher priority. With base 10 and front waiters at 7 and
// 4 the result is 4, and once the waiter at 4 is gone it falls back to 7. Only the front counts,
// so the waiter queues must be kept sorted.
void recompute_priority(ThreadImpl* t, int depth)
{
    UINT p = t->base_priority;
    for (MutexImpl* m : t->owned)
        if (m->inherit && !m->waiters.empty())
            p = std::min(p, m->waiters.front()->priority);
    // No change here ends the walk along the chain of owners.
    if (p == t->priority)
        return;
    set_effective_priority(t, p);
    // A raised owner that itself waits for a mutex moves up in that queue and passes the
    // priority on to that mutex's owner.
    if (t->wait_kind == WaitKind::Mutex && depth < 16)
        mutex_wait_order_changed(static_cast<MutexImpl*>(t->wait_obj), depth + 1);
}

void mutex_wait_order_changed(MutexImpl* m, int depth)
{
    // The sort is stable, so waiters of equal priority keep their order of arrival. It must come
    // before the owner is looked at, since recompute_priority reads only the front.
    std::stable_sort(m->waiters.begin(), m->waiters.end(),
                     [](ThreadImpl* a, ThreadImpl* b) { return a->priority < b->priority; });
    if (m->owner != nullptr)
        recompute_priority(m->owner, depth);
}

namespace
{

// Hands a released mutex to its best waiter, or leaves it free.
void hand_over(MutexImpl* m)
{
    if (m->waiters.empty())
    {
        m->owner = nullptr;
        m->count = 0;
        return;
    }
    // The mutex goes straight from owner to owner and is never free in between, so no other thread
    // can take it before w runs. The caller has already taken m off the old owner's list.
    ThreadImpl* w = m->waiters.front();
    m->waiters.pop_front();
    m->owner = w;
    m->count = 1;
    m->gets++;
    w->owned.push_back(m);
    end_wait(w, TX_SUCCESS);
    recompute_priority(w);
}

} // namespace

void release_owned_mutexes(ThreadImpl* t)
{
    std::vector<MutexImpl*> owned;
    // Emptying the list first lets the last call drop t to its base priority. Each mutex is given
    // up whole, however often t had got it.
    owned.swap(t->owned);
    for (MutexImpl* m : owned)
        hand_over(m);
    recompute_priority(t);
}

} // namespace txk

UINT tx_mutex_create(TX_MUTEX* mutex, const CHAR* name, UINT inherit)
{
    if (mutex == nullptr)
        return TX_PTR_ERROR;
    if (inherit > TX_INHERIT)
        return TX_INHERIT_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    if (lookup<MutexImpl>(mutex) != nullptr)
        return TX_MUTEX_ERROR;
    auto impl = std::make_unique<TxMutexImpl>();
    impl->cb = mutex;
    // Only the pointer is kept, so the string must outlive the mutex.
    impl->name = name;
    log_creation("mutex", name);
    impl->inherit = (inherit == TX_INHERIT);
    mutex->tx_mutex_id = kMutexId;
    mutex->tx_mutex_name = name;
    mutex->tx_impl = impl.get();
    // lookup searches for the address as a MutexImpl, so that is the pointer to enter.
    k.live.insert(static_cast<MutexImpl*>(impl.get()));
    k.mutexes.push_back(std::move(impl));
    return TX_SUCCESS;
}

UINT tx_mutex_delete(TX_MUTEX* mutex)
{
    Kernel& k = K();
    Lock lk(k.m);
    MutexImpl* m = lookup<MutexImpl>(mutex);
    if (m == nullptr)
        return TX_MUTEX_ERROR;
    if (m->owner != nullptr)
    {
        auto& owned = m->owner->owned;
        owned.erase(std::remove(owned.begin(), owned.end(), m), owned.end());
        ThreadImpl* owner = m->owner;
        m->owner = nullptr;
        // With m off its list, the owner loses the priority it inherited through m.
        recompute_priority(owner);
    }
    while (!m->waiters.empty())
    {
        ThreadImpl* w = m->waiters.front();
        m->waiters.pop_front();
        // The waiter's tx_mutex_get returns TX_DELETED once it runs. By then m is freed, so
        // nothing after its wait may touch m.
        end_wait(w, TX_DELETED);
    }
    k.live.erase(m);
    mutex->tx_mutex_id = 0;
    mutex->tx_impl = nullptr;
    k.mutexes.erase(find_owned(k.mutexes, m));
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_mutex_get(TX_MUTEX* mutex, ULONG wait_option)
{
    Kernel& k = K();
    Lock lk(k.m);
    MutexImpl* m = lookup<MutexImpl>(mutex);
    if (m == nullptr)
        return TX_MUTEX_ERROR;
    // Only threads own mutexes: elsewhere the get is refused at once.
    if (context_locked() != txhost::Context::Thread)
        return TX_CALLER_ERROR;
    ThreadImpl* self = k.current;
    if (m->owner == nullptr)
    {
        m->owner = self;
        m->count = 1;
        m->gets++;
        self->owned.push_back(m);
        return TX_SUCCESS;
    }
    if (m->owner == self)
    {
        // Three gets by the owner need three puts before the mutex is handed on.
        m->count++;
        m->gets++;
        return TX_SUCCESS;
    }
    if (wait_option == TX_NO_WAIT)
        return TX_NOT_AVAILABLE;
    // Queue by priority, behind the waiters of the same priority.
    auto pos = std::find_if(m->waiters.begin(), m->waiters.end(),
                            [self](ThreadImpl* w) { return w->priority > self->priority; });
    m->waiters.insert(pos, self);
    m->suspensions++;
    // Counted before the owner is raised: an owner at 10 blocking a thread at 5 is an inversion,
    // but after inheritance both stand at 5.
    if (m->owner->priority > self->priority)
    {
        m->inversions++;
        if (m->inherit)
            m->inheritances++;
    }
    if (m->inherit)
        recompute_priority(m->owner);
    // When this returns TX_SUCCESS, hand_over has already made the thread the owner; a time-out
    // gives TX_NOT_AVAILABLE.
    return block_current(lk, TX_MUTEX_SUSP, WaitKind::Mutex, m, wait_option, TX_NOT_AVAILABLE);
}

UINT tx_mutex_put(TX_MUTEX* mutex)
{
    Kernel& k = K();
    Lock lk(k.m);
    MutexImpl* m = lookup<MutexImpl>(mutex);
    if (m == nullptr)
        return TX_MUTEX_ERROR;
    if (context_locked() != txhost::Context::Thread)
        return TX_CALLER_ERROR;
    ThreadImpl* self = k.current;
    if (m->owner != self)
        return TX_NOT_OWNED;
    m->puts++;
    if (--m->count > 0)
        return TX_SUCCESS;
    auto& owned = self->owned;
    owned.erase(std::remove(owned.begin(), owned.end(), m), owned.end());
    // The new owner is made ready and the caller's inherited priority dropped before
    // preempt_check, which can then give the CPU to the thread just served.
    hand_over(m);
    recompute_priority(self);
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_mutex_info_get(TX_MUTEX* mutex, CHAR** name, ULONG* count, TX_THREAD** owner,
                       TX_THREAD** first_suspended, ULONG* suspended_count, TX_MUTEX** next_mutex)
{
    Kernel& k = K();
    Lock lk(k.m);
    MutexImpl* m = lookup<MutexImpl>(mutex);
    if (m == nullptr)
        return TX_MUTEX_ERROR;
    if (name != nullptr)
        *name = const_cast<CHAR*>(m->name);
    if (count != nullptr)
        *count = m->count;
    if (owner != nullptr)
        *owner = m->owner != nullptr ? m->owner->cb : nullptr;
    if (first_suspended != nullptr)
        *first_suspended = m->waiters.empty() ? nullptr : m->waiters.front()->cb;
    if (suspended_count != nullptr)
        *suspended_count = static_cast<ULONG>(m->waiters.size());
    // A lone mutex is reported as its own successor.
    if (next_mutex != nullptr)
        *next_mutex = next_created(k.mutexes, m);
    return TX_SUCCESS;
}

UINT tx_mutex_performance_info_get(TX_MUTEX* mutex, ULONG* puts, ULONG* gets, ULONG* suspensions,
                                   ULONG* timeouts, ULONG* inversions, ULONG* inheritances)
{
    Lock lk(K().m);
    MutexImpl* m = lookup<MutexImpl>(mutex);
    if (m == nullptr)
        return TX_MUTEX_ERROR;
    if (puts != nullptr)
        *puts = m->puts;
    if (gets != nullptr)
        *gets = m->gets;
    if (suspensions != nullptr)
        *suspensions = m->suspensions;
    // run_tick counts these when a wait for the mutex runs out of time.
    if (timeouts != nullptr)
        *timeouts = m->timeouts;
    if (inversions != nullptr)
        *inversions = m->inversions;
    if (inheritances != nullptr)
        *inheritances = m->inheritances;
    return TX_SUCCESS;
}
