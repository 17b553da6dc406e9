// Host side of the kernel: time modes, the driver that advances virtual time, interrupt lines
// for the board layer, and wait queues for the other platform layers. Firmware code never
// includes this header.
#pragma once

#include "tx_api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct WaitQueueImpl;

namespace txhost
{

enum class TimeMode
{
    Real,    // a tick every 10 ms of host time
    Virtual, // time stands still until the driver advances it
};

enum class Context
{
    Init,   // before the scheduler, static constructors, host code holding the CPU
    Thread, // a kernel thread
    Isr,    // an interrupt handler (including the tick's own work)
    Timer,  // an application-timer callback
};

constexpr uint32_t kTickMs = 10;
// Virtual time: kernel calls and register accesses a busy processor makes without going idle,
// counted as one tick of its time.
constexpr uint32_t kBusyCallsPerTick = 2000;

// --- Set-up -----------------------------------------------------------------------------------

void set_time_mode(TimeMode mode);
TimeMode time_mode();

// In-process tests drive time themselves: the kernel entry then returns once the scheduler is
// started instead of running it for ever.
void set_external_driver(bool external);

// Memory handed to tx_application_define as "first free memory" (several MB, stays valid).
void* first_free_memory();
size_t first_free_memory_size();

// Marks the scheduler as started. Threads created and resumed before this only run once it is.
void start_scheduler();
bool scheduler_started();

// Runs the scheduler on the calling host thread for ever (real time: the tick source; virtual
// time: advances as fast as possible). Stops when stop_after() ticks have passed, calling the
// stop hook (default: the process exits 0).
[[noreturn]] void run_forever();
void stop_after(uint64_t ticks, std::function<void()> on_stop);

// Runs the scheduler in real time on the calling host thread for the given number of ticks.
void run_real_time_for(uint64_t ticks);

// --- Driving virtual time (tests, virtual mode) -------------------------------------------------

// Runs every ready flow until all threads are blocked and nothing is pending.
void run_until_idle();
// Advances virtual time by the given number of ticks, running everything due on the way.
void advance(uint64_t ticks);
// Advances until the predicate holds (checked whenever the CPU is idle) or max_ticks have
// passed; returns whether it held. The predicate may read firmware state freely.
bool advance_until(const std::function<bool()>& predicate, uint64_t max_ticks);
// Ticks since start (64-bit; tx_time_get gives the low 32 bits).
uint64_t ticks();
// How many ticks the kernel has actually worked through (virtual time skips idle ones).
uint64_t tick_events_processed();

// --- Virtual time beside host peers ------------------------------------------------------------
//
// A peer on the host (a client on a serial line or a connection, a server the firmware asked)
// answers in host time, while virtual time runs as fast as the work allows. After traffic with
// a peer, virtual time keeps the host's pace for the grace (host time): a peer that answers
// within it is never late for the firmware's deadlines. Once no traffic has passed for that
// long the clock runs free again. 0 (the default) turns this off; real time is not affected.
void set_peer_grace_ms(uint32_t ms);
uint32_t peer_grace_ms();
// Platform layers report every exchange with a host peer: bytes received from or sent to one,
// a connection accepted or begun, a datagram sent or received. Callable from any host thread;
// returns the traffic's stamp.
int64_t peer_traffic();
// A peer that has said its last (its input ended) needs no grace: the grace its traffic at
// stamp began ends now, unless other traffic has passed since.
void peer_done(int64_t stamp);
// How often the driver waited for the host's clock (tests and benchmarks).
uint64_t paced_waits();

// Runs fn on the calling host thread while it holds the idle CPU, in init context (no kernel
// thread runs meanwhile). Virtual mode between advances is already such a moment.
void with_cpu(const std::function<void()>& fn);

// Every kernel object created since start, in creation order, as "kind:name" (kinds: thread,
// mutex, semaphore, flags, timer, pool). For tests of the start-up order.
std::vector<std::string> created_objects();

// --- Contexts --------------------------------------------------------------------------------

Context current_context();
// Who runs this code: the kernel thread, else the host thread (the processor outside threads, or
// a host thread beside it). An identity to compare with another, nothing more; it never
// preempts the caller.
const void* current_flow();
// Holds off preemption of the running thread until restored (nesting allowed).
void preemption_hold();
void preemption_restore();

// --- Interrupts for the board layer ------------------------------------------------------------

constexpr unsigned kMaxVectors = 8;
using IsrHandler = void (*)();
void isr_register(unsigned vector, IsrHandler handler);
// Marks the vector pending; its handler runs in interrupt context on the simulated CPU at the
// running thread's next preemption point (or at once when the CPU is idle). Callable from any
// host thread.
void isr_raise(unsigned vector);
// A preemption point: board register accesses call this so that a pending interrupt or a
// higher-priority thread can take the CPU in the middle of a driver loop. A run of accesses that
// stands for a driver's loop (a sector's words into a port) calls it once, with their number:
// the busy processor's time counts each of them.
void preemption_point(uint32_t accesses = 1);

// Called in interrupt context at every tick (after the kernel's own tick work). A hook that
// reports needs_every_tick() keeps virtual time from jumping over ticks.
struct TickHook
{
    std::function<void()> on_tick;
    std::function<bool()> needs_every_tick;
};
int tick_hook_add(TickHook hook);

// Called on the driver's host thread, outside the CPU, whenever the CPU is idle in virtual
// time (before time moves on) and once per tick in real time. Pollers look at host file
// descriptors and raise interrupts or wake wait queues for what arrived. Returns whether
// anything arrived.
int poll_hook_add(std::function<bool()> poll);

// Watches a host file descriptor from the idle loop's epoll set: on_ready(events) runs on the
// driver's host thread, outside the CPU (like a poller), when the descriptor is ready for the
// given epoll events (EPOLLIN, EPOLLOUT, EPOLLET, ...). In real time the idle CPU waits for
// watched input as well as for the next tick; in virtual time the descriptors are looked at
// whenever the CPU is idle. A file epoll cannot watch (a regular file) counts as always ready.
// Returns an id for io_watch_remove, or -1 when the descriptor cannot be watched.
int io_watch_add(int fd, uint32_t events, std::function<void(uint32_t)> on_ready);
// Stops watching; callable from the watch's own callback.
void io_watch_remove(int id);

// --- Wait queues for platform layers (socket receive, accept, ...) ------------------------------

// A queue of kernel threads waiting for something a platform layer provides. Waits honour
// virtual time, wait-abort and terminate like any kernel wait.
struct WaitQueue
{
    ::WaitQueueImpl* impl = nullptr;
};
// Blocks the calling kernel thread (thread context only) until woken, the timeout passes
// (returns timeout_status) or the wait is aborted (TX_WAIT_ABORTED). Not in thread context or
// with TX_NO_WAIT: returns timeout_status at once.
UINT wait_on(WaitQueue& queue, ULONG wait_option, UINT timeout_status, UINT state = TX_TCP_IP);
// Wakes waiters with the given status. Callable from any flow on the CPU, or from a poll hook.
void wake_one(WaitQueue& queue, UINT status = TX_SUCCESS);
void wake_all(WaitQueue& queue, UINT status = TX_SUCCESS);

// --- Tests ------------------------------------------------------------------------------------

// Failures a test asks for: the next `count` calls of the kind on the object of that name (the
// thread's name, the byte pool's name) fail with the status before doing anything.
enum class Fault
{
    ThreadCreate, // tx_thread_create
    ByteAllocate, // tx_byte_allocate
};
void inject_fault(Fault fault, const std::string& name, UINT status, int count = 1);

// Ends every kernel thread and forgets every kernel object, for tests that run several cases
// in one process. Must be called from host code while the CPU is idle.
void reset_for_tests();

} // namespace txhost
