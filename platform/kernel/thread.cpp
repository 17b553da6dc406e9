// Thread services: create, resume, suspend, sleep, terminate, delete, priority and threshold
// changes, wait-abort, identify and the info call that walks the created-thread ring.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

namespace
{

// Implements the thread life cycle on the shared kernel state, with the public calls working under
// the kernel lock. A thread is created suspended, becomes ready through make_ready, leaves the
// ready state by blocking, suspension or termination, and can be deleted only once it has
// completed or been terminated. Calls that change who may run finish with preempt_check, so a more
// urgent thread can take the CPU before the caller goes on. The helper here tells real waits from
// the other states, which decides whether a wait can be aborted.
bool is_waiting_state(UINT state)
{
    switch (state)
    {
    case TX_SLEEP:
    case TX_SEMAPHORE_SUSP:
    case TX_EVENT_FLAG:
    case TX_BYTE_MEMORY:
    case TX_IO_DRIVER:
    case TX_TCP_IP:
    case TX_MUTEX_SUSP:
        return true;
    // TX_SUSPENDED lands here too: a suspended thread waits for a resume, not for an object or a
    // tick, so tx_thread_wait_abort refuses it.
    default:
        return false;
    }
}

ThreadImpl* lookup_thread(TX_THREAD* cb) { return lookup<ThreadImpl>(cb); }

} // namespace

UINT tx_thread_create(TX_THREAD* thread, const CHAR* name, VOID (*entry)(ULONG_PTR), ULONG_PTR input,
                      VOID* stack_start, ULONG stack_size, UINT priority, UINT preempt_threshold,
                      ULONG time_slice, UINT auto_start)
{
    if (thread == nullptr || entry == nullptr)
        return TX_PTR_ERROR;
    if (priority >= TX_MAX_PRIORITIES)
        return TX_PRIORITY_ERROR;
    // Lower numbers are more urgent, so the threshold may equal the priority or be more urgent:
    // priority 10 accepts 0 to 10 and refuses 11.
    if (preempt_threshold > priority)
        return TX_THRESH_ERROR;
    if (auto_start > TX_AUTO_START)
        return TX_START_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    if (lookup_thread(thread) != nullptr)
        return TX_THREAD_ERROR;
    // Asked before anything is registered, so an injected failure leaves the control block and the
    // kernel lists untouched.
    if (const UINT fault = take_fault(txhost::Fault::ThreadCreate, name); fault != 0)
        return fault;
    auto impl = std::make_shared<TxThreadImpl>();
    impl->cb = thread;
    impl->name = name;
    log_creation("thread", name);
    impl->entry = entry;
    impl->input = input;
    impl->stack = stack_start;
    impl->stack_size = stack_size;
    // base_priority is what the caller asked for; priority is the effective value, which
    // recompute_priority can later set apart from it.
    impl->base_priority = impl->priority = priority;
    impl->threshold = preempt_threshold;
    impl->time_slice = impl->slice_left = time_slice;
    // Auto-started threads begin suspended as well; make_ready below moves them on once they are
    // fully registered, since preempt_check may let them run at once.
    impl->state = TX_SUSPENDED;
    k.threads.push_back(impl);
    k.live.insert(static_cast<ThreadImpl*>(impl.get()));
    thread->tx_thread_id = kThreadId;
    thread->tx_thread_name = name;
    thread->tx_impl = impl.get();
    if (auto_start == TX_AUTO_START)
    {
        make_ready(impl.get());
        preempt_check(lk);
    }
    return TX_SUCCESS;
}

UINT tx_thread_resume(TX_THREAD* thread)
{
    Lock lk(K().m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    if (t->state == TX_SUSPENDED)
    {
        make_ready(t);
        preempt_check(lk);
        return TX_SUCCESS;
    }
    // The thread is still in a wait with a suspension pending. Dropping the flag cancels that
    // suspension while the wait itself goes on, and the caller learns this from TX_SUSPEND_LIFTED.
    if (t->delayed_suspend)
    {
        t->delayed_suspend = false;
        return TX_SUSPEND_LIFTED;
    }
    return TX_RESUME_ERROR;
}

UINT tx_thread_suspend(TX_THREAD* thread)
{
    Kernel& k = K();
    Lock lk(k.m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    switch (t->state)
    {
    case TX_READY:
        // A thread suspending itself has to block here, and the call returns only after it runs
        // again. An interrupt handler or timer callback that suspends the current thread must not
        // block, so it takes the path below.
        if (t == k.current && context_locked() == txhost::Context::Thread)
        {
            block_current(lk, TX_SUSPENDED, WaitKind::Suspend, nullptr, TX_WAIT_FOREVER, TX_SUCCESS);
            return TX_SUCCESS;
        }
        remove_ready(t);
        t->state = TX_SUSPENDED;
        preempt_check(lk);
        return TX_SUCCESS;
    case TX_SUSPENDED:
        return TX_SUCCESS;
    case TX_COMPLETED:
    case TX_TERMINATED:
        return TX_SUSPEND_ERROR;
    default:
        // Waiting: the suspension takes effect when the wait ends.
        t->delayed_suspend = true;
        return TX_SUCCESS;
    }
}

UINT tx_thread_sleep(ULONG timer_ticks)
{
    Lock lk(K().m);
    // Comes before the zero check, so even a sleep of 0 ticks outside a thread gives
    // TX_CALLER_ERROR.
    if (context_locked() != txhost::Context::Thread)
        return TX_CALLER_ERROR;
    if (timer_ticks == 0)
        return TX_SUCCESS;
    // Running out of time is the normal end of a sleep, hence TX_SUCCESS as the timeout status; an
    // aborted sleep ends with TX_WAIT_ABORTED. At 10 ms a tick, 50 ticks are 500 ms.
    return block_current(lk, TX_SLEEP, WaitKind::Sleep, nullptr, timer_ticks, TX_SUCCESS);
}

UINT tx_thread_wait_abort(TX_THREAD* thread)
{
    Lock lk(K().m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    if (!is_waiting_state(t->state))
        return TX_WAIT_ABORT_ERROR;
    // Must precede end_wait: a thread left in a semaphore's queue would be picked by a later put,
    // and that unit would be lost on a thread no longer waiting.
    remove_from_wait_object(t);
    end_wait(t, TX_WAIT_ABORTED);
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_thread_terminate(TX_THREAD* thread)
{
    Kernel& k = K();
    Lock lk(k.m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    if (t->state == TX_COMPLETED || t->state == TX_TERMINATED)
        return TX_SUCCESS;
    // Taken before the state changes below. It is false when an interrupt handler or timer
    // callback terminates the interrupted thread, because the caller is then not running as that
    // thread.
    const bool self = (t == k.current && context_locked() == txhost::Context::Thread);
    // The thread may be blocked or ready, so it is taken out of both places before its wait fields
    // are cleared.
    remove_from_wait_object(t);
    remove_ready(t);
    t->wait_kind = WaitKind::None;
    t->wait_obj = nullptr;
    t->timeout_at = 0;
    t->delayed_suspend = false;
    t->state = TX_TERMINATED;
    // Done once the thread is marked terminated and off the queues.
    release_owned_mutexes(t);
    if (self)
    {
        // Hand the CPU on exactly as a blocking thread does; the stack is left as it is.
        give_cpu_to(lk, resolve_as_holder(lk));
        end_current_thread(lk, t);
    }
    // A thread stopped elsewhere is simply never resumed.
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_thread_delete(TX_THREAD* thread)
{
    Kernel& k = K();
    Lock lk(k.m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    // Deletion never stops a thread; the caller has to terminate it or let it complete first.
    if (t->state != TX_COMPLETED && t->state != TX_TERMINATED)
        return TX_DELETE_ERROR;
    k.live.erase(t);
    auto it = find_owned(k.threads, t);
    if (it != k.threads.end())
        k.threads.erase(it); // its stack goes with it
    thread->tx_thread_id = 0;
    thread->tx_impl = nullptr;
    return TX_SUCCESS;
}

TX_THREAD* tx_thread_identify(VOID)
{
    Lock lk(K().m);
    if (context_locked() != txhost::Context::Thread)
        return nullptr;
    // Read before preempt_check, while the lock still guarantees that current is the caller.
    TX_THREAD* self = K().current->cb;
    preempt_check(lk);
    return self;
}

UINT tx_thread_priority_change(TX_THREAD* thread, UINT new_priority, UINT* old_priority)
{
    if (new_priority >= TX_MAX_PRIORITIES)
        return TX_PRIORITY_ERROR;
    Lock lk(K().m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    // Reports the base priority, whereas tx_thread_info_get reports the effective one.
    if (old_priority != nullptr)
        *old_priority = t->base_priority;
    t->base_priority = new_priority;
    // A threshold set earlier is dropped: base 10 with threshold 5, changed to priority 8, ends
    // with both at 8. The effective priority is then worked out again from the new base.
    t->threshold = new_priority;
    recompute_priority(t);
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_thread_preemption_change(TX_THREAD* thread, UINT new_threshold, UINT* old_threshold)
{
    Lock lk(K().m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    // Measured against the base priority, so a temporarily raised effective priority does not
    // narrow the allowed range.
    if (new_threshold > t->base_priority)
        return TX_THRESH_ERROR;
    if (old_threshold != nullptr)
        *old_threshold = t->threshold;
    t->threshold = new_threshold;
    preempt_check(lk);
    return TX_SUCCESS;
}

UINT tx_thread_info_get(TX_THREAD* thread, CHAR** name, UINT* state, ULONG* run_count, UINT* priority,
                        UINT* preemption_threshold, ULONG* time_slice, TX_THREAD** next_thread,
                        TX_THREAD** next_suspended_thread)
{
    Kernel& k = K();
    Lock lk(k.m);
    ThreadImpl* t = lookup_thread(thread);
    if (t == nullptr)
        return TX_THREAD_ERROR;
    if (name != nullptr)
        *name = const_cast<CHAR*>(t->name);
    if (state != nullptr)
        *state = t->state;
    if (run_count != nullptr)
        *run_count = t->run_count;
    if (priority != nullptr)
        *priority = t->priority;
    if (preemption_threshold != nullptr)
        *preemption_threshold = t->threshold;
    // The configured slice, not what is left of the current one.
    if (time_slice != nullptr)
        *time_slice = t->time_slice;
    if (next_thread != nullptr)
        *next_thread = next_created(k.threads, t);
    // Always null: the suspension list is not exposed through this call.
    if (next_suspended_thread != nullptr)
        *next_suspended_thread = nullptr;
    return TX_SUCCESS;
}
