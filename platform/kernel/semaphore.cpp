// Counting semaphores; waiters are served first come first served.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

UINT tx_semaphore_create(TX_SEMAPHORE* semaphore, const CHAR* name, ULONG initial_count)
{
    if (semaphore == nullptr)
        return TX_PTR_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    if (lookup<SemaphoreImpl>(semaphore) != nullptr)
        return TX_SEMAPHORE_ERROR;
    auto impl = std::make_unique<TxSemaphoreImpl>();
    impl->cb = semaphore;
    impl->name = name;
    log_creation("semaphore", name);
    impl->count = initial_count;
    semaphore->tx_semaphore_id = kSemaphoreId;
    semaphore->tx_semaphore_name = name;
    semaphore->tx_impl = impl.get();
    k.live.insert(static_cast<SemaphoreImpl*>(impl.get()));
    k.semaphores.push_back(std::move(impl));
    return TX_SUCCESS;
}

UINT tx_semaphore_delete(TX_SEMAPHORE* semaphore)
{
    Kernel& k = K();
    Lock lk(k.m);
    SemaphoreImpl* s = lookup<SemaphoreImpl>(semaphore);
    if (s == nullptr)
        return TX_SEMAPHORE_ERROR;
    while (!s->waiters.empty())
    {
        ThreadImpl* w = s->waiters.front();
        s->waiters.pop_front();
        end_wait(w, TX_DELETED);
    }
    k.live.erase(s);
    semaphore->tx_semaphore_id = 0;
    semaphore->tx_impl = nullptr;
    // Destroys the object s points to, so this comes after the waiters are released and the live
    // entry is gone; s is dangling from here on.
    k.semaphores.erase(find_owned(k.semaphores, s));
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_semaphore_get(TX_SEMAPHORE* semaphore, ULONG wait_option)
{
    Kernel& k = K();
    Lock lk(k.m);
    SemaphoreImpl* s = lookup<SemaphoreImpl>(semaphore);
    if (s == nullptr)
        return TX_SEMAPHORE_ERROR;
    if (s->count > 0)
    {
        s->count--;
        return TX_SUCCESS;
    }
    if (wait_option == TX_NO_WAIT)
        return TX_NO_INSTANCE;
    // Checked only after the count, so a timer callback or interrupt handler can still take a free
    // unit; it just cannot block for one.
    if (context_locked() != txhost::Context::Thread)
        return TX_WAIT_ERROR;
    s->waiters.push_back(k.current);
    return block_current(lk, TX_SEMAPHORE_SUSP, WaitKind::Semaphore, s, wait_option, TX_NO_INSTANCE);
}

UINT tx_semaphore_put(TX_SEMAPHORE* semaphore)
{
    Lock lk(K().m);
    SemaphoreImpl* s = lookup<SemaphoreImpl>(semaphore);
    if (s == nullptr)
        return TX_SEMAPHORE_ERROR;
    if (s->waiters.empty())
    {
        s->count++;
        return TX_SUCCESS;
    }
    // The unit passes straight to the waiter and count stays as it is: with count 0 and A, B
    // queued, a put wakes A and leaves count 0.
    ThreadImpl* w = s->waiters.front();
    s->waiters.pop_front();
    end_wait(w, TX_SUCCESS);
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_semaphore_info_get(TX_SEMAPHORE* semaphore, CHAR** name, ULONG* current_value,
                           TX_THREAD** first_suspended, ULONG* suspended_count,
                           TX_SEMAPHORE** next_semaphore)
{
    Kernel& k = K();
    Lock lk(k.m);
    SemaphoreImpl* s = lookup<SemaphoreImpl>(semaphore);
    if (s == nullptr)
        return TX_SEMAPHORE_ERROR;
    if (name != nullptr)
        *name = const_cast<CHAR*>(s->name);
    if (current_value != nullptr)
        *current_value = s->count;
    // The front of the queue is the thread the next put will serve.
    if (first_suspended != nullptr)
        *first_suspended = s->waiters.empty() ? nullptr : s->waiters.front()->cb;
    if (suspended_count != nullptr)
        *suspended_count = static_cast<ULONG>(s->waiters.size());
    if (next_semaphore != nullptr)
        *next_semaphore = next_created(k.semaphores, s);
    return TX_SUCCESS;
}
