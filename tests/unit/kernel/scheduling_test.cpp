// Scheduling: strict priority, first come first served among equals, preemption on resume, on
// time-out and at a preemption point, the preemption threshold, repeatable traces.
#include "kernel_fixture.h"

namespace
{

TX_THREAD g_threads[6];

void note_name(ULONG_PTR input) { note(reinterpret_cast<const char*>(input)); }

ULONG_PTR str(const char* s) { return reinterpret_cast<ULONG_PTR>(s); }

} // namespace

TEST_F(KernelTest, ReadyThreadsRunByPriorityThenInArrivalOrder)
{
    spawn(&g_threads[0], "p7", note_name, str("p7"), 7);
    spawn(&g_threads[1], "p3", note_name, str("p3"), 3);
    spawn(&g_threads[2], "p5a", note_name, str("p5a"), 5);
    spawn(&g_threads[3], "p5b", note_name, str("p5b"), 5);
    spawn(&g_threads[4], "p0", note_name, str("p0"), 0);
    EXPECT_TRUE(trace().empty()) << "nothing runs before the scheduler starts";
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"p0", "p3", "p5a", "p5b", "p7"}));
}

namespace
{
void high_entry(ULONG_PTR) { note("high"); }
void low_resumes_high(ULONG_PTR)
{
    note("low before");
    UINT status = tx_thread_resume(&g_threads[1]);
    note("low after resume " + std::to_string(status));
    note("second resume " + std::to_string(tx_thread_resume(&g_threads[1])));
}
} // namespace

TEST_F(KernelTest, ResumingAHigherPriorityThreadPreemptsTheCaller)
{
    spawn(&g_threads[0], "low", low_resumes_high, 0, 10);
    spawn(&g_threads[1], "high", high_entry, 0, 5, TX_DONT_START);
    start();
    txhost::run_until_idle();
    // The completed thread is no longer suspended: a second resume is refused with 18.
    EXPECT_EQ(trace(), (std::vector<std::string>{"low before", "high", "low after resume 0", "second resume 18"}));
}

namespace
{
void sleeper_high(ULONG_PTR)
{
    tx_thread_sleep(5);
    note(note_at("H"));
}
void sleeper_low(ULONG_PTR)
{
    for (int i = 1; i <= 6; ++i)
    {
        tx_thread_sleep(1);
        note(note_at("L"));
    }
}
} // namespace

TEST_F(KernelTest, ThreadsWokenAtTheSameTickRunByPriority)
{
    spawn(&g_threads[0], "low", sleeper_low, 0, 10);
    spawn(&g_threads[1], "high", sleeper_high, 0, 5);
    start();
    txhost::advance(10);
    EXPECT_EQ(trace(), (std::vector<std::string>{"L@1", "L@2", "L@3", "L@4", "H@5", "L@5", "L@6"}));
}

namespace
{
void isr_resumes_high() { tx_thread_resume(&g_threads[1]); }
void busy_low(ULONG_PTR)
{
    // A driver loop: every register access is a preemption point.
    for (int i = 0; i < 6; ++i)
    {
        if (i == 3)
            txhost::isr_raise(2);
        txhost::preemption_point();
        note("L" + std::to_string(i));
    }
}
} // namespace

TEST_F(KernelTest, InterruptAtAPreemptionPointLetsTheThreadItReadiedRunAtOnce)
{
    txhost::isr_register(2, isr_resumes_high);
    spawn(&g_threads[0], "low", busy_low, 0, 10);
    spawn(&g_threads[1], "high", high_entry, 0, 5, TX_DONT_START);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"L0", "L1", "L2", "high", "L3", "L4", "L5"}));
}

namespace
{
void thresholded(ULONG_PTR)
{
    note("A start");
    tx_thread_resume(&g_threads[1]); // priority 7: not below the threshold 5, no preemption
    note("A after B");
    tx_thread_resume(&g_threads[2]); // priority 3: preempts
    note("A after C");
    UINT old = 0;
    tx_thread_preemption_change(&g_threads[0], 10, &old); // lowering the bar lets B in at once
    note("A old threshold " + std::to_string(old));
}
} // namespace

TEST_F(KernelTest, PreemptionThresholdKeepsOutThreadsNotAboveIt)
{
    spawn(&g_threads[0], "A", thresholded, 0, 10, TX_AUTO_START, 5);
    spawn(&g_threads[1], "B", note_name, str("B"), 7, TX_DONT_START);
    spawn(&g_threads[2], "C", note_name, str("C"), 3, TX_DONT_START);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"A start", "A after B", "C", "A after C", "B", "A old threshold 5"}));
}

namespace
{
TX_SEMAPHORE g_sem;
void ping(ULONG_PTR)
{
    for (int i = 0; i < 3; ++i)
    {
        tx_thread_sleep(2);
        note(note_at("put"));
        tx_semaphore_put(&g_sem);
    }
}
void pong(ULONG_PTR)
{
    for (int i = 0; i < 3; ++i)
    {
        UINT s = tx_semaphore_get(&g_sem, 3);
        note(note_at("got " + std::to_string(s)));
    }
    note(note_at("timeout " + std::to_string(tx_semaphore_get(&g_sem, 4))));
}

std::vector<std::string> run_ping_pong()
{
    txhost::reset_for_tests();
    trace().clear();
    tx_semaphore_create(&g_sem, "sem", 0);
    KernelTest::start();
    tx_thread_create(&g_threads[0], "ping", ping, 0, nullptr, 0, 8, 8, 0, TX_AUTO_START);
    tx_thread_create(&g_threads[1], "pong", pong, 0, nullptr, 0, 6, 6, 0, TX_AUTO_START);
    txhost::advance(20);
    return trace();
}
} // namespace

TEST_F(KernelTest, SameScenarioGivesTheSameTraceTwice)
{
    auto first = run_ping_pong();
    auto second = run_ping_pong();
    EXPECT_EQ(first, (std::vector<std::string>{"put@2", "got 0@2", "put@4", "got 0@4", "put@6", "got 0@6",
                                               "timeout 13@10"}));
    EXPECT_EQ(first, second);
}

namespace
{
void long_sleeper(ULONG_PTR)
{
    tx_thread_sleep(12000);
    note(note_at("woke"));
}
} // namespace

TEST_F(KernelTest, VirtualTimeJumpsOverIdleTicks)
{
    spawn(&g_threads[0], "sleeper", long_sleeper, 0, 4);
    start();
    txhost::advance(12000 + 100);
    EXPECT_EQ(trace(), (std::vector<std::string>{"woke@12000"}));
    EXPECT_EQ(txhost::ticks(), 12100u);
    // Nothing was due between the start and the wake-up: the clock jumped instead of ticking.
    EXPECT_LE(txhost::tick_events_processed(), 3u);
}

namespace
{
TX_EVENT_FLAGS_GROUP g_flags;
void waits_for_flag(ULONG_PTR)
{
    ULONG actual = 0;
    tx_event_flags_get(&g_flags, 1, TX_OR, &actual, TX_WAIT_FOREVER);
    note(note_at("flag"));
}
void sets_flag_later(ULONG_PTR)
{
    tx_thread_sleep(37);
    tx_event_flags_set(&g_flags, 1, TX_OR);
}
} // namespace

TEST_F(KernelTest, AdvanceUntilStopsWhenTheConditionHolds)
{
    tx_event_flags_create(&g_flags, "flags");
    spawn(&g_threads[0], "waiter", waits_for_flag, 0, 5);
    spawn(&g_threads[1], "setter", sets_flag_later, 0, 6);
    start();
    EXPECT_TRUE(txhost::advance_until([] { return !trace().empty(); }, 1000));
    EXPECT_EQ(txhost::ticks(), 37u);
    EXPECT_FALSE(txhost::advance_until([] { return false; }, 10));
    EXPECT_EQ(txhost::ticks(), 47u);
}

namespace
{
void isr_notes() { note("isr"); }
void masks_interrupts(ULONG_PTR)
{
    UINT old = tx_interrupt_control(TX_INT_DISABLE);
    txhost::isr_raise(3);
    txhost::preemption_point();
    note("masked section");
    tx_interrupt_control(old); // the pending interrupt runs here, not lost
    note("after restore");
}
} // namespace

TEST_F(KernelTest, InterruptRaisedWhileDisabledRunsWhenRestored)
{
    txhost::isr_register(3, isr_notes);
    spawn(&g_threads[0], "masker", masks_interrupts, 0, 5);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"masked section", "isr", "after restore"}));
}

namespace
{
void sliced(ULONG_PTR input)
{
    for (int i = 0; i < 3; ++i)
    {
        // Busy for two ticks: a real tick arrives at each preemption point while the thread runs.
        const uint64_t until = txhost::ticks() + 2;
        while (txhost::ticks() < until)
            txhost::preemption_point();
        note(std::string(1, static_cast<char>(input)) + std::to_string(i));
    }
}
} // namespace

TEST_F(KernelTest, RealTimeTicksReachABusyThreadAndTimeSlicesRotateEqualPriorities)
{
    txhost::set_time_mode(txhost::TimeMode::Real);
    tx_thread_create(&g_threads[0], "NetX AutoIP", sliced, 'A', nullptr, 0, 1, 1, 1, TX_AUTO_START);
    tx_thread_create(&g_threads[1], "NetX DHCP Client", sliced, 'B', nullptr, 0, 1, 1, 1, TX_AUTO_START);
    start();
    txhost::run_real_time_for(30);
    // With a one-tick slice the two threads take turns rather than one running to its end.
    ASSERT_EQ(trace().size(), 6u);
    EXPECT_NE(trace()[1][0], trace()[0][0]);
}

namespace
{
void polls_for_time_to_pass(ULONG_PTR)
{
    // A thread that waits for the clock by polling, never sleeping: its own work moves time.
    const ULONG start = tx_time_get();
    while (tx_time_get() < start + 3)
        tx_thread_identify();
    note(note_at("time passed"));
}
} // namespace

TEST_F(KernelTest, BusyThreadThatPollsTheClockSeesVirtualTimePass)
{
    spawn(&g_threads[0], "poller", polls_for_time_to_pass, 0, 5);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"time passed@3"}));
}

namespace
{
struct AccessRuns
{
    uint32_t length; // accesses a run stands for
    uint32_t count;  // runs
};
AccessRuns g_access_runs;

void makes_access_runs(ULONG_PTR)
{
    const ULONG start = tx_time_get();
    for (uint32_t i = 0; i < g_access_runs.count; ++i)
        txhost::preemption_point(g_access_runs.length);
    note(std::to_string(tx_time_get() - start));
}

// The ticks a busy thread's runs of accesses make, on a fresh kernel.
std::string ticks_of(AccessRuns runs)
{
    txhost::reset_for_tests();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    trace().clear();
    g_access_runs = runs;
    KernelTest::spawn(&g_threads[0], "busy", makes_access_runs, 0, 5);
    KernelTest::start();
    txhost::run_until_idle();
    return trace().empty() ? "none" : trace().back();
}
} // namespace

// A run of register accesses made at one preemption point (a sector's words into a port) moves a
// busy processor's time as the same accesses one by one, whatever the runs' lengths: a run longer
// than a tick's worth makes several ticks, and what it leaves over counts towards the next.
TEST_F(KernelTest, RunsOfAccessesMoveVirtualTimeAsTheAccessesOneByOne)
{
    const AccessRuns cases[] = {{128, 625}, {1999, 10}, {2000, 7}, {5000, 3}, {7, 2857}, {4001, 1}};
    for (const AccessRuns& c : cases)
    {
        const std::string one_by_one = ticks_of({1, c.length * c.count});
        EXPECT_EQ(ticks_of(c), one_by_one) << c.count << " runs of " << c.length;
        EXPECT_EQ(one_by_one, std::to_string((c.length * c.count + 1) / txhost::kBusyCallsPerTick))
            << c.count << " runs of " << c.length;
    }
}
