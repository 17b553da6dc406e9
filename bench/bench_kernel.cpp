// Kernel benchmark: context switches per second (two threads ping-ponging through semaphores)
// beside the same ping-pong between two plain host threads through POSIX semaphores (on two
// processors, and both pinned to one), and the host time that one second of virtual time
// costs with 20 idle threads and a 10 ms periodic timer. Prints figures; it is not a test.
#include "host_reference.h"
#include "tx_api.h"
#include "tx_host.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

TX_SEMAPHORE g_to_a, g_to_b;
TX_THREAD g_a, g_b;
constexpr int kRounds = 500000;

// Both semaphores start at 0 and the threads share priority 10, so the put readies pong without
// preempting ping; the switch comes when ping blocks in its get. If both threads began with a get,
// neither would ever wake.
void ping(ULONG_PTR)
{
    for (int i = 0; i < kRounds; ++i)
    {
        tx_semaphore_put(&g_to_b);
        tx_semaphore_get(&g_to_a, TX_WAIT_FOREVER);
    }
}

void pong(ULONG_PTR)
{
    for (int i = 0; i < kRounds; ++i)
    {
        tx_semaphore_get(&g_to_b, TX_WAIT_FOREVER);
        tx_semaphore_put(&g_to_a);
    }
}

// Divides the kernel's own run counts of both threads by the host time. Each thread is resumed
// about once a round, so 500,000 rounds give a sum near 1,000,000; over 0.5 s that would be about
// 2,000,000 switches per second.
double switches_per_second()
{
    txhost::reset_for_tests();
    tx_semaphore_create(&g_to_a, "to a", 0);
    tx_semaphore_create(&g_to_b, "to b", 0);
    tx_thread_create(&g_a, "ping", ping, 0, nullptr, 0, 10, 10, 0, TX_AUTO_START);
    tx_thread_create(&g_b, "pong", pong, 0, nullptr, 0, 10, 10, 0, TX_AUTO_START);
    txhost::start_scheduler();
    auto t0 = Clock::now();
    txhost::run_until_idle();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ULONG runs_a = 0, runs_b = 0;
    tx_thread_info_get(&g_a, nullptr, nullptr, &runs_a, nullptr, nullptr, nullptr, nullptr, nullptr);
    tx_thread_info_get(&g_b, nullptr, nullptr, &runs_b, nullptr, nullptr, nullptr, nullptr, nullptr);
    return static_cast<double>(runs_a + runs_b) / seconds;
}

TX_THREAD g_idle[20];
TX_EVENT_FLAGS_GROUP g_never;
TX_TIMER g_timer;
ULONG g_expiries = 0;

// Waits for a flag that nothing here sets, so the thread stays suspended for the whole
// measurement.
void idle_entry(ULONG_PTR)
{
    ULONG actual = 0;
    tx_event_flags_get(&g_never, 1, TX_OR, &actual, TX_WAIT_FOREVER);
}

void count_expiry(ULONG_PTR) { g_expiries++; }

// A tick is 10 ms, so 200 virtual seconds are 20,000 ticks; if they take 0.1 s of host time, the
// result is 0.1 * 1e6 / 200 = 500 us.
double virtual_second_cost_us()
{
    txhost::reset_for_tests();
    tx_event_flags_create(&g_never, "never");
    for (auto& t : g_idle)
        tx_thread_create(&t, "idle", idle_entry, 0, nullptr, 0, 12, 12, 0, TX_AUTO_START);
    tx_timer_create(&g_timer, "10 ms", count_expiry, 0, 1, 1, TX_AUTO_ACTIVATE);
    txhost::start_scheduler();
    // Lets the 20 threads reach their wait before the clock starts, so their first run is not
    // charged to the idle figure.
    txhost::run_until_idle();
    constexpr int kSeconds = 200;
    auto t0 = Clock::now();
    txhost::advance(kSeconds * 100);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The timer is due once per tick, counted from the initial zero of g_expiries. A mismatch is
    // only reported; the figure is still returned.
    if (g_expiries != kSeconds * 100)
        std::printf("unexpected expiry count %lu\n", static_cast<unsigned long>(g_expiries));
    return seconds * 1e6 / kSeconds;
}

} // namespace

int main()
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    const double kernel = switches_per_second();
    const std::vector<int> cpus = bench::allowed_cpus();
    // With a single allowed processor this falls back to the first, and both host figures then
    // measure the same arrangement.
    const int second = cpus.size() > 1 ? cpus[1] : cpus[0];
    const double host_two = bench::host_switches_per_second(cpus[0], second);
    const double host_one = bench::host_switches_per_second(cpus[0], cpus[0]);
    std::printf("context switches per second (semaphore ping-pong): %.0f\n", kernel);
    std::printf("  host threads through POSIX semaphores, two processors: %.0f (kernel %.1fx)\n", host_two,
                kernel / host_two);
    std::printf("  host threads through POSIX semaphores, one processor:  %.0f (kernel %.1fx)\n", host_one,
                kernel / host_one);
    std::printf("wall time per virtual second (20 idle threads, 10 ms periodic timer): %.1f us\n",
                virtual_second_cost_us());
    txhost::reset_for_tests();
    return 0;
}
