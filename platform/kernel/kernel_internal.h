// Kernel internals shared by the kernel's source files: control-block state, the scheduler
// state and the helpers every service uses. Everything here is guarded by Kernel::m.
#pragma once

#include "fiber.h"
#include "tx_api.h"
#include "tx_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace txk
{

using Lock = std::unique_lock<std::mutex>;

enum class WaitKind
{
    None,
    Sleep,
    Suspend,
    Mutex,
    Semaphore,
    Flags,
    Pool,
    Queue,
};

struct ThreadImpl
{
    TX_THREAD* cb = nullptr;
    const char* name = nullptr;
    void (*entry)(ULONG_PTR) = nullptr;
    ULONG_PTR input = 0;
    void* stack = nullptr;
    ULONG stack_size = 0;

    UINT base_priority = 0;  // as created or changed
    UINT priority = 0;       // effective, raised by inheritance
    UINT threshold = 0;      // preemption threshold as set
    ULONG time_slice = 0;
    ULONG slice_left = 0;
    bool slice_used_up = false; // yields to an equal-priority thread at the next decision
    UINT state = TX_SUSPENDED;
    bool delayed_suspend = false;
    ULONG run_count = 0;
    int preempt_hold = 0;
    UINT int_posture = TX_INT_ENABLE;

    // The current wait.
    WaitKind wait_kind = WaitKind::None;
    void* wait_obj = nullptr;
    uint64_t timeout_at = 0; // 0: no time-out
    uint64_t timeout_seq = 0;
    UINT wait_status = TX_SUCCESS;
    UINT timeout_status = TX_SUCCESS;
    ULONG flags_requested = 0;
    UINT flags_option = 0;
    ULONG flags_actual = 0;
    ULONG pool_size = 0;
    void* pool_result = nullptr;

    std::vector<struct MutexImpl*> owned;

    // Host side: the thread's own stack, made at its first run; once the thread has completed
    // or been terminated it is never resumed again.
    std::unique_ptr<Fiber> fiber;
    bool is_timer_thread = false;
};

struct MutexImpl
{
    TX_MUTEX* cb = nullptr;
    const char* name = nullptr;
    bool inherit = false;
    ThreadImpl* owner = nullptr;
    ULONG count = 0;
    std::deque<ThreadImpl*> waiters; // by priority, first come first served among equals
    ULONG puts = 0, gets = 0, suspensions = 0, timeouts = 0, inversions = 0, inheritances = 0;
};

struct SemaphoreImpl
{
    TX_SEMAPHORE* cb = nullptr;
    const char* name = nullptr;
    ULONG count = 0;
    std::deque<ThreadImpl*> waiters;
};

struct EventFlagsImpl
{
    TX_EVENT_FLAGS_GROUP* cb = nullptr;
    const char* name = nullptr;
    ULONG flags = 0;
    std::deque<ThreadImpl*> waiters;
};

struct TimerImpl
{
    TX_TIMER* cb = nullptr;
    const char* name = nullptr;
    void (*fn)(ULONG_PTR) = nullptr;
    ULONG_PTR input = 0;
    ULONG initial = 0;
    ULONG reschedule = 0;
    bool active = false;
    uint64_t expire_at = 0;
    uint64_t activation_seq = 0;
    bool fire_pending = false; // expired, callback not yet run
};

struct BytePoolImpl
{
    TX_BYTE_POOL* cb = nullptr;
    const char* name = nullptr;
    uint8_t* start = nullptr;
    ULONG size = 0;
    // Free and used blocks as (offset, length) of the pool's memory, each with its header.
    std::vector<std::pair<ULONG, ULONG>> free_blocks; // sorted by offset
    std::vector<std::pair<ULONG, ULONG>> used_blocks; // sorted by offset
    std::deque<ThreadImpl*> waiters;
};

struct WaitQueueImplData
{
    std::deque<ThreadImpl*> waiters;
};

// A host file descriptor the idle loop watches.
struct IoWatch
{
    int fd = -1;
    uint32_t events = 0;
    std::function<void(uint32_t)> on_ready;
    bool always_ready = false; // a file epoll cannot watch (a regular file): always readable
    bool removed = false;
};

struct Kernel
{
    Kernel()
    {
        timer_thread.is_timer_thread = true;
        timer_thread.name = "System Timer Thread";
    }

    std::mutex m;
    std::condition_variable idle_cv;

    txhost::TimeMode mode = txhost::TimeMode::Virtual;
    bool started = false;
    bool external_driver = false;

    // The CPU: a kernel thread in thread context, or a host thread (the driver) holding it.
    ThreadImpl* current = nullptr;
    bool system_holding = false;
    int isr_nesting = 0;
    bool in_timer = false;
    UINT init_posture = TX_INT_ENABLE;

    uint64_t ticks = 0;
    uint64_t tick_events = 0;
    uint64_t pending_ticks = 0; // real time: ticks due but not yet processed
    uint32_t pending_irq = 0;
    std::atomic<bool> attention{false};
    // Virtual time: work the CPU does without going idle (kernel calls, register accesses)
    // costs time too, so that a thread that polls for a change of time sees time pass.
    std::atomic<uint32_t> busy_calls{0};
    std::array<txhost::IsrHandler, txhost::kMaxVectors> handlers{};

    std::array<std::deque<ThreadImpl*>, TX_MAX_PRIORITIES> ready;
    // Threads preempted while running with a raised preemption threshold, latest last.
    std::vector<ThreadImpl*> preempted;
    ThreadImpl timer_thread;

    // Created objects in creation order (the rings the info calls walk).
    std::vector<std::shared_ptr<ThreadImpl>> threads;
    std::vector<std::unique_ptr<MutexImpl>> mutexes;
    std::vector<std::unique_ptr<SemaphoreImpl>> semaphores;
    std::vector<std::unique_ptr<EventFlagsImpl>> flag_groups;
    std::vector<std::unique_ptr<TimerImpl>> timers;
    std::vector<std::unique_ptr<BytePoolImpl>> pools;
    std::vector<std::unique_ptr<WaitQueueImplData>> queues;
    std::unordered_set<const void*> live; // every live impl, for validating control blocks
    std::vector<std::string> creation_log;
    // Failures a test asked for, by kind and object name: status and calls left.
    std::map<std::pair<txhost::Fault, std::string>, std::pair<UINT, int>> faults;

    std::vector<TimerImpl*> active_timers; // by activation order
    std::deque<TimerImpl*> expired_timers;
    // The tick's working lists: threads whose wait times out, timers to look at.
    std::vector<ThreadImpl*> tick_due;
    std::vector<TimerImpl*> tick_timers;
    uint64_t activation_seq = 0;
    uint64_t timeout_seq = 0;

    // Hooks are added a few times and run all the time: a list is replaced whole when a hook
    // is added, so that a run holds the list it started with without copying it.
    std::shared_ptr<const std::vector<txhost::TickHook>> tick_hooks;
    std::shared_ptr<const std::vector<std::function<bool()>>> poll_hooks;

    uint64_t stop_tick = 0;
    std::function<void()> on_stop;

    // The host stack of the driver that runs the CPU at the moment (kernel threads hand the
    // CPU back to it when it goes idle).
    Fiber* driver = nullptr;
    // Stacks of the threads a test reset dropped: kept, since their frames may still hold the
    // only pointers to blocks the leak checker would otherwise report.
    std::vector<std::unique_ptr<Fiber>> dropped_stacks;

    // The idle loop: one epoll set with the tick timer, a wake-up for other host threads and
    // the watched descriptors.
    int epoll_fd = -1;
    int timer_fd = -1;
    int wake_fd = -1;
    bool driver_sleeping = false;
    std::map<int, std::shared_ptr<IoWatch>> io_watches;
    int always_ready_watches = 0; // watches of files epoll cannot watch
    int next_io_id = 0;
    // Real time: ticks follow the host clock from rt_start_ns on; rt_next_ns is when the next
    // one is due. A busy thread meets a due tick at its next preemption point.
    std::atomic<bool> rt_active{false};
    std::atomic<int64_t> rt_next_ns{0};
    int64_t rt_start_ns = 0;
    uint64_t rt_counted = 0;
    bool host_poll_due = false; // real time: poll hooks and watched descriptors want a look

    // Virtual time beside host peers: for peer_grace_ns of host time after the last traffic
    // with a peer (peer_traffic_ns), the clock keeps the host's pace, counted from pace_tick at
    // host time pace_ns; otherwise it runs as fast as the work allows.
    static constexpr int64_t kNoTraffic = INT64_MIN / 2;
    int64_t peer_grace_ns = 0;
    std::atomic<int64_t> peer_traffic_ns{kNoTraffic};
    bool pacing = false;
    uint64_t pace_tick = 0;
    int64_t pace_ns = 0;
    uint64_t paced_waits = 0; // times the driver waited for the host's clock
};

Kernel& K();
extern thread_local ThreadImpl* t_self;

// Context of the flow that calls (the CPU holder).
txhost::Context context_locked();
inline void log_creation(const char* kind, const char* name)
{
    K().creation_log.push_back(std::string(kind) + ":" + (name != nullptr ? name : ""));
}
// A failure a test asked for the call of this kind on the named object: its status, else 0.
inline UINT take_fault(txhost::Fault kind, const char* name)
{
    auto& faults = K().faults;
    const auto it = faults.find({kind, name != nullptr ? name : ""});
    if (it == faults.end())
        return 0;
    const UINT status = it->second.first;
    if (--it->second.second <= 0)
        faults.erase(it);
    return status;
}
inline bool in_thread_context() { return context_locked() == txhost::Context::Thread; }

// Ready lists.
void make_ready(ThreadImpl* t, bool at_head = false);
void remove_ready(ThreadImpl* t);
ThreadImpl* highest_ready();
void set_effective_priority(ThreadImpl* t, UINT priority);
UINT effective_threshold(const ThreadImpl* t);

// Waits: put the calling thread to sleep on an object; end a wait.
UINT block_current(Lock& lk, UINT state, WaitKind kind, void* obj, ULONG wait_option, UINT timeout_status);
void end_wait(ThreadImpl* t, UINT status);
void remove_from_wait_object(ThreadImpl* t);

// Runs what is pending on the CPU (ticks, interrupt handlers, timer callbacks) on the calling
// host thread, which holds the CPU, and returns the thread that should run next.
ThreadImpl* resolve_as_holder(Lock& lk);
// Gives the CPU to next (null: the CPU goes idle): the bookkeeping of the hand-over.
void give_cpu_to(Lock& lk, ThreadImpl* next);
// The calling kernel thread gives the CPU to next and switches away; returns once it runs again.
void switch_away(Lock& lk, ThreadImpl* self, ThreadImpl* next);
// The calling kernel thread has ended (completed or terminated): hands the CPU on for good.
[[noreturn]] void end_current_thread(Lock& lk, ThreadImpl* self);

// At the end of a service in thread context (a kernel call, or register accesses counted as
// `calls`): give the CPU to a better thread if there is one.
void preempt_check(Lock& lk, uint32_t calls = 1);
// Virtual time: counts pieces of the CPU's work; each kBusyCallsPerTick of them make a tick due.
void count_busy(uint32_t calls = 1);
// Services called from outside the CPU (host threads) mark that the CPU must look again.
void note_async_change();
// Real time: counts the ticks the host clock has made due.
void collect_real_ticks();
int64_t monotonic_ns();
// Virtual time: the latest tick the clock may reach at host time now_ns (UINT64_MAX while no
// exchange with a host peer holds it to the host's pace).
uint64_t paced_limit(int64_t now_ns);

// The idle loop's epoll set: waits up to timeout_ms (0: a look, -1: until input or the tick)
// and runs the callbacks of the ready descriptors outside the CPU. Returns how many ran.
int run_io(Lock& lk, int timeout_ms);
void ensure_epoll();

// Priority inheritance.
void recompute_priority(ThreadImpl* t, int depth = 0);
void release_owned_mutexes(ThreadImpl* t);
void mutex_wait_order_changed(MutexImpl* m, int depth);

template <class Impl, class Cb> Impl* lookup(Cb* cb)
{
    if (cb == nullptr || cb->tx_impl == nullptr)
        return nullptr;
    Impl* impl = cb->tx_impl;
    if (K().live.count(impl) == 0 || impl->cb != cb)
        return nullptr;
    return impl;
}

// The entry of a list of created objects (Kernel::threads, mutexes, ...) that owns the object,
// or the list's end.
template <class List, class Impl> auto find_owned(List& list, const Impl* impl)
{
    return std::find_if(list.begin(), list.end(), [impl](auto& p) { return p.get() == impl; });
}

// The control block of the object created after this one (after the last: the first), as the
// info calls report the next object.
template <class List, class Impl> auto next_created(List& list, const Impl* impl)
{
    auto it = find_owned(list, impl);
    ++it;
    if (it == list.end())
        it = list.begin();
    return (*it)->cb;
}

constexpr ULONG kThreadId = 0x54485244;
constexpr ULONG kMutexId = 0x4D555445;
constexpr ULONG kSemaphoreId = 0x53454D41;
constexpr ULONG kFlagsId = 0x4456454E;
constexpr ULONG kTimerId = 0x4154494D;
constexpr ULONG kPoolId = 0x42595445;

} // namespace txk

struct TxThreadImpl : txk::ThreadImpl
{
};
struct TxMutexImpl : txk::MutexImpl
{
};
struct TxSemaphoreImpl : txk::SemaphoreImpl
{
};
struct TxEventFlagsImpl : txk::EventFlagsImpl
{
};
struct TxTimerImpl : txk::TimerImpl
{
};
struct TxBytePoolImpl : txk::BytePoolImpl
{
};
struct WaitQueueImpl : txk::WaitQueueImplData
{
};
