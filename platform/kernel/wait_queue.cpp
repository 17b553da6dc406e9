// Wait queues for the other platform layers: a kernel thread waits for something a layer
// provides (socket data, a connection), with time-outs in kernel ticks and wait-abort.
#include "kernel_internal.h"

using namespace txk;

namespace
{

WaitQueueImplData* queue_impl(txhost::WaitQueue& queue)
{
    Kernel& k = K();
    if (queue.impl == nullptr || k.live.count(static_cast<WaitQueueImplData*>(queue.impl)) == 0)
    {
        auto impl = std::make_unique<WaitQueueImpl>();
        queue.impl = impl.get();
        k.live.insert(static_cast<WaitQueueImplData*>(impl.get()));
        k.queues.push_back(std::move(impl));
    }
    return queue.impl;
}

void wake(txhost::WaitQueue& queue, UINT status, bool all)
{
    Lock lk(K().m);
    WaitQueueImplData* q = queue_impl(queue);
    bool woke = false;
    while (!q->waiters.empty())
    {
        ThreadImpl* w = q->waiters.front();
        q->waiters.pop_front();
        end_wait(w, status);
        woke = true;
        if (!all)
            break;
    }
    if (woke)
        preempt_check(lk);
}

} // namespace

namespace txhost
{

UINT wait_on(WaitQueue& queue, ULONG wait_option, UINT timeout_status, UINT state)
{
    Kernel& k = K();
    Lock lk(k.m);
    if (wait_option == TX_NO_WAIT || context_locked() != Context::Thread)
        return timeout_status;
    WaitQueueImplData* q = queue_impl(queue);
    q->waiters.push_back(k.current);
    return block_current(lk, state, WaitKind::Queue, q, wait_option, timeout_status);
}

void wake_one(WaitQueue& queue, UINT status) { wake(queue, status, false); }
void wake_all(WaitQueue& queue, UINT status) { wake(queue, status, true); }

} // namespace txhost
