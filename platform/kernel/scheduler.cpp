// The simulated CPU: which flow runs, kernel threads handing the CPU to each other as fibers on
// one host thread, interrupt handlers and timer callbacks run inline, the tick, and the driver
// that moves time on and waits for the host when the CPU is idle.
#include "kernel_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace txk
{

using txhost::kBusyCallsPerTick;
using txhost::kTickMs;

Kernel& K()
{
    // Built on first use (static constructors create kernel objects) and never destroyed,
    // so suspended threads and host code never see it go away at process exit.
    static Kernel* kernel = new Kernel;
    return *kernel;
}

thread_local ThreadImpl* t_self = nullptr;

txhost::Context context_locked()
{
    Kernel& k = K();
    if (k.isr_nesting > 0)
        return txhost::Context::Isr;
    if (k.in_timer)
        return txhost::Context::Timer;
    if (t_self != nullptr && t_self == k.current)
        return txhost::Context::Thread;
    return txhost::Context::Init;
}

// --- Ready lists -------------------------------------------------------------------------------

void make_ready(ThreadImpl* t, bool at_head)
{
    auto& list = K().ready[t->priority];
    if (std::find(list.begin(), list.end(), t) != list.end())
        return;
    t->state = TX_READY;
    if (at_head)
        list.push_front(t);
    else
        list.push_back(t);
}

void remove_ready(ThreadImpl* t)
{
    auto& list = K().ready[t->priority];
    auto it = std::find(list.begin(), list.end(), t);
    if (it != list.end())
        list.erase(it);
}

ThreadImpl* highest_ready()
{
    for (auto& list : K().ready)
        if (!list.empty())
            return list.front();
    return nullptr;
}

UINT effective_threshold(const ThreadImpl* t)
{
    if (t->preempt_hold > 0)
        return 0;
    return std::min(t->threshold, t->priority);
}

void set_effective_priority(ThreadImpl* t, UINT priority)
{
    if (t->priority == priority)
        return;
    Kernel& k = K();
    bool was_ready = false;
    bool at_head = false;
    if (t->state == TX_READY)
    {
        auto& list = k.ready[t->priority];
        auto it = std::find(list.begin(), list.end(), t);
        if (it != list.end())
        {
            was_ready = true;
            list.erase(it);
        }
        // The running thread keeps the CPU when its priority moves.
        at_head = (t == k.current);
    }
    t->priority = priority;
    if (was_ready)
        make_ready(t, at_head);
}

// --- Fibers and the hand-over of the CPU ------------------------------------------------------------
//
// Every kernel thread runs on a stack of its own on the host thread that drives the CPU. The
// kernel's mutex passes with the CPU: whoever switches holds it, and the flow switched to
// resumes holding it.

namespace
{

// Host stack for a thread: what it asked for, scaled for 64-bit host code and the sanitizers'
// larger frames, plus room for the interrupt handlers and timer callbacks that run on it.
size_t host_stack_size(ULONG requested)
{
    return static_cast<size_t>(requested) * 8 + (512u << 10);
}

void thread_main(void* arg)
{
    fiber_started();
    auto* self = static_cast<ThreadImpl*>(arg);
    Kernel& k = K();
    // The flow that switched here holds the kernel's mutex for this thread.
    Lock lk(k.m, std::adopt_lock);
    if (self->time_slice != 0 && self->slice_left == 0)
        self->slice_left = self->time_slice;
    lk.unlock();
    self->entry(self->input);
    // The entry returned: the thread has completed.
    lk.lock();
    remove_ready(self);
    self->state = TX_COMPLETED;
    give_cpu_to(lk, resolve_as_holder(lk));
    end_current_thread(lk, self);
}

Fiber& fiber_for(ThreadImpl* t)
{
    Kernel& k = K();
    if (t == nullptr)
        return *k.driver;
    if (!t->fiber)
    {
        t->fiber = std::make_unique<Fiber>();
        if (!fiber_create(*t->fiber, host_stack_size(t->stack_size), thread_main, t))
        {
            std::fprintf(stderr, "kernel: no memory for the stack of thread %s\n", t->name ? t->name : "");
            std::abort();
        }
    }
    return *t->fiber;
}

// The calling flow (a kernel thread, or null: the driver) passes the CPU to K().current (or,
// when that is null, to the driver). Returns once something switches back to the caller.
void pass_cpu(ThreadImpl* self)
{
    Kernel& k = K();
    ThreadImpl* next = k.current;
    if (next == self)
        return;
    Fiber& from = fiber_for(self);
    Fiber& to = fiber_for(next);
    t_self = next;
    fiber_switch(from, to);
}

void resumed(ThreadImpl* self)
{
    if (self->time_slice != 0 && self->slice_left == 0)
        self->slice_left = self->time_slice;
}

// The running thread lets the driver run host work while it stays the CPU's current thread
// (interrupted); the driver decides who runs on.
void pass_to_driver_interrupted(ThreadImpl* self)
{
    Kernel& k = K();
    t_self = nullptr;
    fiber_switch(*self->fiber, *k.driver);
    resumed(self);
}

} // namespace

void give_cpu_to(Lock&, ThreadImpl* next)
{
    Kernel& k = K();
    if (k.current != nullptr)
        k.current->slice_used_up = false;
    k.current = next;
    if (next == nullptr)
    {
        k.busy_calls.store(0, std::memory_order_relaxed);
        return;
    }
    next->run_count++;
    if (!k.preempted.empty())
        k.preempted.erase(std::remove(k.preempted.begin(), k.preempted.end(), next), k.preempted.end());
}

void switch_away(Lock&, ThreadImpl* self, ThreadImpl* next)
{
    (void)next;
    pass_cpu(self);
    resumed(self);
}

void end_current_thread(Lock&, ThreadImpl* self)
{
    Kernel& k = K();
    ThreadImpl* next = k.current;
    Fiber& to = fiber_for(next);
    t_self = next;
    fiber_exit_to(*self->fiber, to);
}

namespace
{

void run_tick(Lock& lk);

void run_pending_irqs(Lock& lk)
{
    Kernel& k = K();
    while (k.pending_irq != 0)
    {
        unsigned vector = static_cast<unsigned>(__builtin_ctz(k.pending_irq));
        k.pending_irq &= ~(1u << vector);
        txhost::IsrHandler handler = k.handlers[vector];
        if (handler == nullptr)
            continue;
        k.isr_nesting++;
        lk.unlock();
        handler();
        lk.lock();
        k.isr_nesting--;
    }
}

void run_timers(Lock& lk)
{
    Kernel& k = K();
    remove_ready(&k.timer_thread);
    k.timer_thread.state = TX_SUSPENDED;
    k.timer_thread.run_count++;
    k.in_timer = true;
    while (!k.expired_timers.empty())
    {
        TimerImpl* t = k.expired_timers.front();
        k.expired_timers.pop_front();
        if (!t->fire_pending)
            continue;
        t->fire_pending = false;
        auto fn = t->fn;
        ULONG_PTR input = t->input;
        lk.unlock();
        fn(input);
        lk.lock();
    }
    k.in_timer = false;
}

bool interrupts_enabled_for_holder()
{
    Kernel& k = K();
    if (k.isr_nesting > 0 || k.in_timer)
        return false;
    ThreadImpl* cur = k.current;
    if (cur != nullptr && cur->state == TX_READY)
        return cur->int_posture != TX_INT_DISABLE;
    if (cur == nullptr)
        return k.init_posture != TX_INT_DISABLE;
    return true;
}

} // namespace

ThreadImpl* resolve_as_holder(Lock& lk)
{
    Kernel& k = K();
    if (k.rt_active.load(std::memory_order_relaxed))
        collect_real_ticks();
    for (;;)
    {
        if (interrupts_enabled_for_holder())
        {
            if (k.pending_ticks > 0)
            {
                k.pending_ticks--;
                run_tick(lk);
                continue;
            }
            if (k.pending_irq != 0)
            {
                run_pending_irqs(lk);
                continue;
            }
        }
        ThreadImpl* best = highest_ready();
        ThreadImpl* cur = k.current;
        if (cur != nullptr && cur->state == TX_READY && best != cur)
        {
            const bool preempts =
                best != nullptr && (best->priority < effective_threshold(cur) ||
                                    (cur->slice_used_up && best->priority == cur->priority));
            if (!preempts)
                best = cur;
        }
        // A thread preempted while its threshold was raised gets the CPU back before any
        // thread that could not have preempted it.
        auto& pre = k.preempted;
        pre.erase(std::remove_if(pre.begin(), pre.end(), [](ThreadImpl* t) { return t->state != TX_READY; }),
                  pre.end());
        if (!pre.empty() && pre.back() != cur)
        {
            ThreadImpl* p = pre.back();
            if (best == nullptr || best->priority >= effective_threshold(p))
                best = p;
        }
        if (best != nullptr && best->is_timer_thread)
        {
            run_timers(lk);
            continue;
        }
        k.attention.store(k.pending_irq != 0 || k.pending_ticks != 0, std::memory_order_relaxed);
        return best;
    }
}

void preempt_check(Lock& lk, uint32_t calls)
{
    switch (context_locked())
    {
    case txhost::Context::Thread:
        break;
    case txhost::Context::Init:
        // Host code (a poller, a test) changed what is ready: the CPU must look again.
        note_async_change();
        return;
    default:
        // Interrupt handlers and timer callbacks end before anything is rescheduled.
        return;
    }
    Kernel& k = K();
    count_busy(calls);
    ThreadImpl* self = k.current;
    ThreadImpl* next = resolve_as_holder(lk);
    if (next == self)
    {
        if (k.host_poll_due)
        {
            // Real time: the driver looks at the host's input now and then even while the CPU
            // is busy, as an interrupt would.
            pass_to_driver_interrupted(self);
        }
        return;
    }
    if (self->state == TX_READY && effective_threshold(self) < self->priority)
        k.preempted.push_back(self);
    give_cpu_to(lk, next);
    switch_away(lk, self, next);
}

void count_busy(uint32_t calls)
{
    Kernel& k = K();
    if (k.mode != txhost::TimeMode::Virtual)
        return;
    const uint32_t busy = k.busy_calls.load(std::memory_order_relaxed) + calls;
    k.busy_calls.store(busy % kBusyCallsPerTick, std::memory_order_relaxed);
    uint64_t due = busy / kBusyCallsPerTick;
    // Beside a host peer a busy processor's time keeps the host's pace too.
    if (due > 0 && k.peer_grace_ns > 0)
    {
        const uint64_t limit = paced_limit(monotonic_ns());
        const uint64_t have = k.ticks + k.pending_ticks;
        due = have >= limit ? 0 : std::min(due, limit - have);
    }
    k.pending_ticks += due;
}

namespace
{
constexpr int64_t kTickNs = int64_t{kTickMs} * 1000000;
} // namespace

uint64_t paced_limit(int64_t now_ns)
{
    Kernel& k = K();
    if (k.mode != txhost::TimeMode::Virtual || k.peer_grace_ns <= 0)
        return UINT64_MAX;
    if (now_ns - k.peer_traffic_ns.load(std::memory_order_relaxed) >= k.peer_grace_ns)
    {
        k.pacing = false;
        return UINT64_MAX;
    }
    if (!k.pacing)
    {
        // The host's clock is followed from where the exchange found the virtual one.
        k.pacing = true;
        k.pace_tick = k.ticks;
        k.pace_ns = now_ns;
    }
    return k.pace_tick + static_cast<uint64_t>((now_ns - k.pace_ns) / kTickNs);
}

void note_async_change()
{
    Kernel& k = K();
    k.attention.store(true, std::memory_order_relaxed);
    if (k.driver_sleeping && k.wake_fd >= 0)
    {
        const uint64_t one = 1;
        if (::write(k.wake_fd, &one, sizeof one) < 0)
        {
            // The counter is already set: the driver wakes anyway.
        }
    }
}

int64_t monotonic_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void collect_real_ticks()
{
    Kernel& k = K();
    const int64_t now = monotonic_ns();
    if (now < k.rt_next_ns.load(std::memory_order_relaxed))
        return;
    const uint64_t due = static_cast<uint64_t>((now - k.rt_start_ns) / kTickNs);
    if (due > k.rt_counted)
    {
        uint64_t n = due - k.rt_counted;
        // After a long stall of the host, catch up at most one second of ticks.
        if (n > 100)
            n = 100;
        k.pending_ticks += n;
        k.host_poll_due = true;
    }
    k.rt_counted = due;
    k.rt_next_ns.store(k.rt_start_ns + static_cast<int64_t>(due + 1) * kTickNs, std::memory_order_relaxed);
    k.attention.store(true, std::memory_order_relaxed);
}

// --- Waits -------------------------------------------------------------------------------------

UINT block_current(Lock& lk, UINT state, WaitKind kind, void* obj, ULONG wait_option, UINT timeout_status)
{
    Kernel& k = K();
    ThreadImpl* self = k.current;
    remove_ready(self);
    self->state = state;
    self->wait_kind = kind;
    self->wait_obj = obj;
    self->wait_status = timeout_status;
    self->timeout_status = timeout_status;
    self->timeout_at = (wait_option == TX_WAIT_FOREVER) ? 0 : k.ticks + wait_option;
    self->timeout_seq = ++k.timeout_seq;
    ThreadImpl* next = resolve_as_holder(lk);
    give_cpu_to(lk, next);
    switch_away(lk, self, next);
    return self->wait_status;
}

void end_wait(ThreadImpl* t, UINT status)
{
    t->wait_status = status;
    t->wait_kind = WaitKind::None;
    t->wait_obj = nullptr;
    t->timeout_at = 0;
    if (t->delayed_suspend)
    {
        t->delayed_suspend = false;
        t->state = TX_SUSPENDED;
        return;
    }
    make_ready(t);
}

void remove_from_wait_object(ThreadImpl* t)
{
    auto erase = [t](std::deque<ThreadImpl*>& q) {
        auto it = std::find(q.begin(), q.end(), t);
        if (it != q.end())
            q.erase(it);
    };
    switch (t->wait_kind)
    {
    case WaitKind::Mutex: {
        auto* m = static_cast<MutexImpl*>(t->wait_obj);
        erase(m->waiters);
        if (m->owner != nullptr)
            recompute_priority(m->owner);
        break;
    }
    case WaitKind::Semaphore:
        erase(static_cast<SemaphoreImpl*>(t->wait_obj)->waiters);
        break;
    case WaitKind::Flags:
        erase(static_cast<EventFlagsImpl*>(t->wait_obj)->waiters);
        break;
    case WaitKind::Pool:
        erase(static_cast<BytePoolImpl*>(t->wait_obj)->waiters);
        break;
    case WaitKind::Queue:
        erase(static_cast<WaitQueueImplData*>(t->wait_obj)->waiters);
        break;
    default:
        break;
    }
}

// --- The tick ----------------------------------------------------------------------------------

namespace
{

void run_tick(Lock& lk)
{
    Kernel& k = K();
    k.isr_nesting++;
    k.ticks++;
    k.tick_events++;

    // Time-outs, in the order the waits began. (The lists are the kernel's own, kept from tick to
    // tick: a tick allocates nothing.)
    std::vector<ThreadImpl*>& due = k.tick_due;
    due.clear();
    for (auto& p : k.threads)
        if (p->timeout_at != 0 && p->timeout_at <= k.ticks && p->wait_kind != WaitKind::None)
            due.push_back(p.get());
    std::sort(due.begin(), due.end(),
              [](ThreadImpl* a, ThreadImpl* b) { return a->timeout_seq < b->timeout_seq; });
    for (ThreadImpl* t : due)
    {
        if (t->wait_kind == WaitKind::Mutex)
            static_cast<MutexImpl*>(t->wait_obj)->timeouts++;
        remove_from_wait_object(t);
        end_wait(t, t->timeout_status);
    }

    // Application timers, in activation order (from a copy: an expiry may end a timer).
    k.tick_timers.assign(k.active_timers.begin(), k.active_timers.end());
    for (TimerImpl* t : k.tick_timers)
    {
        if (t->expire_at > k.ticks)
            continue;
        if (!t->fire_pending)
        {
            t->fire_pending = true;
            k.expired_timers.push_back(t);
        }
        if (t->reschedule > 0)
        {
            t->expire_at += t->reschedule;
        }
        else
        {
            t->active = false;
            k.active_timers.erase(std::find(k.active_timers.begin(), k.active_timers.end(), t));
        }
    }
    if (!k.expired_timers.empty())
        make_ready(&k.timer_thread);

    // Time slice of the interrupted thread.
    ThreadImpl* cur = k.current;
    if (cur != nullptr && cur->state == TX_READY && cur->time_slice != 0)
    {
        if (cur->slice_left > 0)
            cur->slice_left--;
        if (cur->slice_left == 0)
        {
            cur->slice_left = cur->time_slice;
            auto& list = k.ready[cur->priority];
            if (list.size() > 1 && effective_threshold(cur) == cur->priority)
            {
                remove_ready(cur);
                list.push_back(cur);
                cur->slice_used_up = true;
            }
        }
    }

    // Board devices that work on the tick (the fixed-interval timer's batch, pollers).
    if (k.tick_hooks)
    {
        const auto hooks = k.tick_hooks;
        lk.unlock();
        for (auto& h : *hooks)
            if (h.on_tick)
                h.on_tick();
        lk.lock();
    }
    k.isr_nesting--;
}

uint64_t next_event_tick()
{
    Kernel& k = K();
    if (k.tick_hooks)
        for (auto& h : *k.tick_hooks)
            if (h.needs_every_tick && h.needs_every_tick())
                return k.ticks + 1;
    uint64_t next = UINT64_MAX;
    for (auto& p : k.threads)
        if (p->timeout_at != 0 && p->wait_kind != WaitKind::None)
            next = std::min(next, p->timeout_at);
    for (TimerImpl* t : k.active_timers)
        next = std::min(next, t->expire_at);
    if (next <= k.ticks)
        next = k.ticks + 1;
    return next;
}

bool idle()
{
    Kernel& k = K();
    return k.current == nullptr && !k.system_holding;
}

bool work_pending()
{
    Kernel& k = K();
    return k.pending_irq != 0 || k.pending_ticks != 0 || highest_ready() != nullptr;
}

bool run_poll_hooks(Lock& lk);

// Host work the driver does while the CPU is interrupted in real time: the pollers and the
// watched descriptors, once a tick.
void interrupted_host_work(Lock& lk)
{
    Kernel& k = K();
    k.host_poll_due = false;
    run_poll_hooks(lk);
    run_io(lk, 0);
}

// The driver runs the CPU on its own host thread: interrupt and tick work on its stack, then
// the best thread on the thread's stack, until the CPU goes idle. A thread hands the CPU
// straight on to the next; only an idle CPU (or a thread letting the driver look at the host
// in real time) comes back here.
void run_cpu(Lock& lk)
{
    Kernel& k = K();
    Fiber* outer = k.driver;
    k.driver = &fiber_of_host_thread();
    for (;;)
    {
        ThreadImpl* cur = k.current;
        ThreadImpl* next = resolve_as_holder(lk);
        if (next != cur)
        {
            if (cur != nullptr && cur->state == TX_READY && effective_threshold(cur) < cur->priority)
                k.preempted.push_back(cur);
            give_cpu_to(lk, next);
        }
        if (next == nullptr)
            break;
        pass_cpu(nullptr);
        if (k.current == nullptr)
            break;
        // Interrupted in real time: look at the host, then decide again.
        interrupted_host_work(lk);
    }
    k.driver = outer;
}

// The calling host thread (not a kernel thread) takes the idle CPU, runs what is pending and
// hands the CPU to the best thread; returns once the CPU is idle with nothing pending.
void drive_until_idle(Lock& lk)
{
    Kernel& k = K();
    if (!k.started)
        return;
    for (;;)
    {
        k.idle_cv.wait(lk, [] { return idle(); });
        if (!work_pending())
            return;
        k.system_holding = true;
        run_cpu(lk);
        k.system_holding = false;
        k.idle_cv.notify_all();
    }
}

bool run_poll_hooks(Lock& lk)
{
    Kernel& k = K();
    if (!k.poll_hooks)
        return false;
    const auto hooks = k.poll_hooks;
    lk.unlock();
    bool any = false;
    for (auto& h : *hooks)
        any = h() || any;
    lk.lock();
    return any;
}

void tick_as_holder(Lock& lk, uint64_t tick)
{
    Kernel& k = K();
    k.ticks = tick - 1;
    k.system_holding = true;
    run_tick(lk);
    k.system_holding = false;
}

} // namespace

} // namespace txk

// --- Host API ------------------------------------------------------------------------------------

namespace txhost
{
using namespace txk;

void set_external_driver(bool external)
{
    Lock lk(K().m);
    K().external_driver = external;
}

void set_time_mode(TimeMode mode)
{
    Lock lk(K().m);
    K().mode = mode;
}

TimeMode time_mode()
{
    Lock lk(K().m);
    return K().mode;
}

namespace
{
constexpr size_t kFirstFreeSize = 4u << 20;
alignas(64) uint8_t g_first_free[kFirstFreeSize];
} // namespace

// The firmware's memory is offered huge pages where whole ones fit: touching it the first time
// then costs a few page faults instead of one per 4 KB.
void* first_free_memory()
{
    static const bool advised = []
    {
        constexpr uintptr_t kHuge = uintptr_t{2} << 20;
        const uintptr_t start = reinterpret_cast<uintptr_t>(g_first_free);
        const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (start + kFirstFreeSize) & ~(kHuge - 1);
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        return true;
    }();
    (void)advised;
    return g_first_free;
}
size_t first_free_memory_size() { return kFirstFreeSize; }

void start_scheduler()
{
    Lock lk(K().m);
    K().started = true;
    K().idle_cv.notify_all();
}

bool scheduler_started()
{
    Lock lk(K().m);
    return K().started;
}

void stop_after(uint64_t ticks, std::function<void()> on_stop)
{
    Lock lk(K().m);
    K().stop_tick = ticks;
    K().on_stop = std::move(on_stop);
}

namespace
{

[[noreturn]] void stop_now()
{
    std::function<void()> on_stop;
    {
        Lock lk(K().m);
        on_stop = K().on_stop;
    }
    if (on_stop)
        on_stop();
    std::fflush(nullptr);
    std::_Exit(0);
}

// The real-time loop: a tick every 10 ms of host time, counted from the host clock so that
// ticks never drift; a timer descriptor in the idle loop's epoll set wakes the idle CPU for
// each. Returns once the given tick has passed (0: never).
void run_real_time(uint64_t until)
{
    Kernel& k = K();
    Lock lk(k.m);
    ensure_epoll();
    k.rt_start_ns = monotonic_ns();
    k.rt_counted = 0;
    k.rt_next_ns.store(k.rt_start_ns + kTickNs, std::memory_order_relaxed);
    const int64_t first = k.rt_start_ns + kTickNs;
    itimerspec spec{};
    spec.it_value.tv_sec = first / 1000000000;
    spec.it_value.tv_nsec = first % 1000000000;
    spec.it_interval.tv_nsec = kTickNs;
    ::timerfd_settime(k.timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    k.rt_active.store(true, std::memory_order_relaxed);
    for (;;)
    {
        collect_real_ticks();
        if (k.host_poll_due)
        {
            // Input that came while the host held this process off came before the ticks it
            // missed meanwhile: it reaches the firmware first, as a board's interrupt would have,
            // so a wait for a peer's answer does not time out on ticks caught up after it.
            k.host_poll_due = false;
            run_poll_hooks(lk);
            run_io(lk, 0);
        }
        drive_until_idle(lk);
        if (until != 0 && k.ticks >= until)
            break;
        if (work_pending() || k.host_poll_due)
            continue;
        // Idle: wait for the next tick or for input.
        run_io(lk, -1);
    }
    k.rt_active.store(false, std::memory_order_relaxed);
    spec = {};
    ::timerfd_settime(k.timer_fd, 0, &spec, nullptr);
}

} // namespace

void run_forever()
{
    if (time_mode() == TimeMode::Real)
    {
        uint64_t stop;
        {
            Lock lk(K().m);
            stop = K().stop_tick;
        }
        for (;;)
        {
            run_real_time(stop);
            if (stop != 0)
                stop_now();
        }
    }
    for (;;)
    {
        uint64_t stop;
        {
            Lock lk(K().m);
            stop = K().stop_tick;
        }
        if (stop != 0)
        {
            uint64_t now = ticks();
            if (now < stop)
                advance(stop - now);
            stop_now();
        }
        advance(100);
    }
}

void run_real_time_for(uint64_t n)
{
    run_real_time(ticks() + n);
}

void run_until_idle()
{
    Lock lk(K().m);
    drive_until_idle(lk);
}

void advance(uint64_t n)
{
    advance_until([] { return false; }, n);
}

namespace
{
constexpr int64_t kBusyIoIntervalNs = 100000;
} // namespace

bool advance_until(const std::function<bool()>& predicate, uint64_t max_ticks)
{
    Kernel& k = K();
    Lock lk(k.m);
    const uint64_t target = k.ticks + max_ticks;
    int64_t io_looked_at = monotonic_ns() - kBusyIoIntervalNs;
    for (;;)
    {
        drive_until_idle(lk);
        if (run_poll_hooks(lk))
            continue;
        // Input that keeps coming is taken before time moves on (within reason: a descriptor
        // that is always ready must not stop the clock). The host is asked before every jump
        // over idle ticks; while the CPU has work on every tick, at most every 100 us of host
        // time (each look is a system call, and such runs make many ticks in that time).
        bool io_ran = false;
        const int64_t now = monotonic_ns();
        if (now - io_looked_at >= kBusyIoIntervalNs || next_event_tick() != k.ticks + 1)
        {
            io_looked_at = now;
            for (int round = 0; round < 16 && run_io(lk, 0) > 0; ++round)
                io_ran = true;
        }
        if (io_ran && work_pending())
            continue;
        lk.unlock();
        bool done = predicate();
        lk.lock();
        if (done)
            return true;
        if (k.ticks >= target)
            return false;
        uint64_t next = std::min(next_event_tick(), target);
        if (next == UINT64_MAX)
            next = target;
        if (k.peer_grace_ns > 0)
        {
            const int64_t now = monotonic_ns();
            const uint64_t limit = paced_limit(now);
            if (next > limit)
            {
                // An exchange with a host peer is under way: the clock follows the host's, a
                // tick at a time, up to the next event; what the peer sends meanwhile arrives
                // at the tick the host's clock has reached.
                if (limit > k.ticks)
                {
                    tick_as_holder(lk, limit);
                    continue;
                }
                const int64_t due =
                    std::min(k.pace_ns + static_cast<int64_t>(k.ticks + 1 - k.pace_tick) * kTickNs,
                             k.peer_traffic_ns.load(std::memory_order_relaxed) + k.peer_grace_ns);
                const int64_t wait_ms = std::clamp<int64_t>((due - now + 999999) / 1000000, 1, kTickMs);
                k.paced_waits++;
                run_io(lk, static_cast<int>(wait_ms));
                continue;
            }
        }
        tick_as_holder(lk, next);
    }
}

void set_peer_grace_ms(uint32_t ms)
{
    Lock lk(K().m);
    K().peer_grace_ns = int64_t{ms} * 1000000;
    K().pacing = false;
}

uint32_t peer_grace_ms()
{
    Lock lk(K().m);
    return static_cast<uint32_t>(K().peer_grace_ns / 1000000);
}

int64_t peer_traffic()
{
    const int64_t now = monotonic_ns();
    K().peer_traffic_ns.store(now, std::memory_order_relaxed);
    return now;
}

void peer_done(int64_t stamp)
{
    K().peer_traffic_ns.compare_exchange_strong(stamp, Kernel::kNoTraffic, std::memory_order_relaxed);
}

uint64_t paced_waits()
{
    Lock lk(K().m);
    return K().paced_waits;
}

uint64_t ticks()
{
    Lock lk(K().m);
    return K().ticks;
}

void inject_fault(Fault fault, const std::string& name, UINT status, int count)
{
    Lock lk(K().m);
    if (count > 0)
        K().faults[{fault, name}] = {status, count};
    else
        K().faults.erase({fault, name});
}

std::vector<std::string> created_objects()
{
    Lock lk(K().m);
    return K().creation_log;
}

uint64_t tick_events_processed()
{
    Lock lk(K().m);
    return K().tick_events;
}

void with_cpu(const std::function<void()>& fn)
{
    Kernel& k = K();
    Lock lk(k.m);
    if (k.driver != nullptr && k.driver == &fiber_of_host_thread() && t_self == nullptr)
    {
        // The driver itself, looking at the host while a thread is interrupted: no thread
        // runs until it goes on.
        lk.unlock();
        fn();
        return;
    }
    k.idle_cv.wait(lk, [] { return idle(); });
    k.system_holding = true;
    lk.unlock();
    fn();
    lk.lock();
    k.system_holding = false;
    k.idle_cv.notify_all();
    if (work_pending())
        note_async_change();
}

Context current_context()
{
    Lock lk(K().m);
    return context_locked();
}

const void* current_flow()
{
    static thread_local char host_flow;
    Lock lk(K().m);
    if (context_locked() == Context::Thread)
        return K().current;
    return &host_flow;
}

void preemption_hold()
{
    Lock lk(K().m);
    if (context_locked() == Context::Thread)
        K().current->preempt_hold++;
}

void preemption_restore()
{
    Lock lk(K().m);
    if (context_locked() != Context::Thread)
        return;
    ThreadImpl* self = K().current;
    if (self->preempt_hold > 0)
        self->preempt_hold--;
    preempt_check(lk);
}

void isr_register(unsigned vector, IsrHandler handler)
{
    if (vector >= kMaxVectors)
        return;
    Lock lk(K().m);
    K().handlers[vector] = handler;
}

void isr_raise(unsigned vector)
{
    if (vector >= kMaxVectors)
        return;
    Lock lk(K().m);
    K().pending_irq |= 1u << vector;
    note_async_change();
}

void preemption_point(uint32_t accesses)
{
    Kernel& k = K();
    if (!k.attention.load(std::memory_order_relaxed))
    {
        // Nothing waits for the CPU: only the busy processor's time (virtual) or the host's
        // clock (real) can make a tick due here.
        if (k.mode == txhost::TimeMode::Virtual)
        {
            const uint32_t busy = k.busy_calls.load(std::memory_order_relaxed) + accesses;
            if (busy < kBusyCallsPerTick)
            {
                k.busy_calls.store(busy, std::memory_order_relaxed);
                return;
            }
        }
        else if (!k.rt_active.load(std::memory_order_relaxed) ||
                 monotonic_ns() < k.rt_next_ns.load(std::memory_order_relaxed))
            return;
    }
    Lock lk(k.m);
    preempt_check(lk, accesses);
}

namespace
{
// A new list with the hook added; its index.
template <class Hook> int add_hook(std::shared_ptr<const std::vector<Hook>>& list, Hook hook)
{
    auto grown = list ? std::make_shared<std::vector<Hook>>(*list) : std::make_shared<std::vector<Hook>>();
    grown->push_back(std::move(hook));
    list = std::move(grown);
    return static_cast<int>(list->size()) - 1;
}
} // namespace

int tick_hook_add(TickHook hook)
{
    Lock lk(K().m);
    return add_hook(K().tick_hooks, std::move(hook));
}

int poll_hook_add(std::function<bool()> poll)
{
    Lock lk(K().m);
    return add_hook(K().poll_hooks, std::move(poll));
}

void reset_for_tests()
{
    Kernel& k = K();
    Lock lk(k.m);
    k.idle_cv.wait(lk, [] { return idle(); });
    // The threads' stacks are dropped as they are, without unwinding.
    for (auto& t : k.threads)
        if (t->fiber)
            k.dropped_stacks.push_back(std::move(t->fiber));
    for (auto& [id, w] : k.io_watches)
    {
        w->removed = true;
        if (!w->always_ready && k.epoll_fd >= 0)
            ::epoll_ctl(k.epoll_fd, EPOLL_CTL_DEL, w->fd, nullptr);
    }
    k.io_watches.clear();
    k.always_ready_watches = 0;
    for (auto& list : k.ready)
        list.clear();
    k.preempted.clear();
    k.threads.clear();
    k.mutexes.clear();
    k.semaphores.clear();
    k.flag_groups.clear();
    k.timers.clear();
    k.pools.clear();
    k.queues.clear();
    k.live.clear();
    k.creation_log.clear();
    k.faults.clear();
    k.active_timers.clear();
    k.expired_timers.clear();
    k.tick_due.clear();
    k.tick_timers.clear();
    k.tick_hooks.reset();
    k.poll_hooks.reset();
    k.handlers = {};
    k.current = nullptr;
    k.system_holding = false;
    k.isr_nesting = 0;
    k.in_timer = false;
    k.init_posture = TX_INT_ENABLE;
    k.ticks = 0;
    k.tick_events = 0;
    k.pending_ticks = 0;
    k.pending_irq = 0;
    k.started = false;
    k.stop_tick = 0;
    k.on_stop = nullptr;
    k.timer_thread.state = TX_SUSPENDED;
    k.attention.store(false);
    k.busy_calls.store(0);
    k.peer_traffic_ns.store(Kernel::kNoTraffic);
    k.pacing = false;
    k.paced_waits = 0;
}

} // namespace txhost

// --- Kernel entry ---------------------------------------------------------------------------------

// The processor port's low-level set-up and the application's set-up; the firmware supplies
// them (programs without firmware, such as the kernel's own tests, have neither).
extern "C" VOID _tx_initialize_low_level(VOID) __attribute__((weak));
extern "C" VOID tx_application_define(VOID* first_unused_memory) __attribute__((weak));

VOID _tx_initialize_kernel_enter(VOID)
{
    using namespace txk;
    if (_tx_initialize_low_level != nullptr)
        _tx_initialize_low_level();
    // The kernel's timer thread takes a 2,048-byte stack at the start of the free memory; the
    // application's first free memory lies right behind it.
    if (&tx_application_define != nullptr)
        tx_application_define(static_cast<uint8_t*>(txhost::first_free_memory()) + 2048);
    txhost::start_scheduler();
    bool external;
    {
        Lock lk(K().m);
        external = K().external_driver;
    }
    if (!external)
        txhost::run_forever();
}

ULONG tx_time_get(VOID)
{
    using namespace txk;
    Lock lk(K().m);
    // Reading the time is work too: a thread that polls it sees time pass.
    if (context_locked() == txhost::Context::Thread && K().mode == txhost::TimeMode::Virtual)
        preempt_check(lk);
    return static_cast<ULONG>(K().ticks);
}

UINT tx_interrupt_control(UINT new_posture)
{
    using namespace txk;
    Kernel& k = K();
    Lock lk(k.m);
    switch (context_locked())
    {
    case txhost::Context::Thread: {
        UINT old = k.current->int_posture;
        k.current->int_posture = new_posture;
        if (new_posture != TX_INT_DISABLE)
            preempt_check(lk);
        return old;
    }
    case txhost::Context::Init: {
        UINT old = k.init_posture;
        k.init_posture = new_posture;
        return old;
    }
    default:
        // Interrupt handlers and timer callbacks already run with interrupts held off.
        return TX_INT_DISABLE;
    }
}
