// Mutexes, event flags and semaphores: ownership, priority inheritance, flag requests and
// time-outs.
#include "kernel_fixture.h"

namespace
{

// These blocks sit at file scope because the entry functions act on each other's threads:
// inversion_low resumes g_high and g_mid, and recursive_owner resumes g_high. The tests create the
// same blocks again, so each scenario has to start from a reset kernel.
TX_THREAD g_low, g_mid, g_high;
TX_MUTEX g_mutex;

void inversion_high(ULONG_PTR)
{
    note("high wants mutex");
    UINT s = tx_mutex_get(&g_mutex, TX_WAIT_FOREVER);
    note("high got mutex " + std::to_string(s));
    tx_mutex_put(&g_mutex);
    note("high done");
}
void inversion_mid(ULONG_PTR) { note("medium runs"); }
void inversion_low(ULONG_PTR)
{
    tx_mutex_get(&g_mutex, TX_WAIT_FOREVER);
    note("low holds mutex");
    // With priority 5 against this thread's 20, high runs inside this call and comes back only by
    // blocking on the mutex, so "high wants mutex" is noted before the priority is read below.
    tx_thread_resume(&g_high); // high blocks on the mutex
    UINT prio = 0;
    // This reports the priority in force now, not the one given at creation: 5 while high's is
    // inherited, 20 without inheritance.
    tx_thread_info_get(&g_low, nullptr, nullptr, nullptr, &prio, nullptr, nullptr, nullptr, nullptr);
    note("low priority " + std::to_string(prio));
    // Mid has priority 10. If low has inherited 5, mid only becomes ready and must wait; if low is
    // still at 20, mid preempts here and "medium runs" comes before "low releases".
    tx_thread_resume(&g_mid);
    note("low releases");
    // The put gives the mutex to high and ends any inheritance, so low is back at 20. High, and
    // mid if it has not run yet, finish before this call returns, which makes "low done" the last
    // line in both cases.
    tx_mutex_put(&g_mutex);
    note("low done");
}

struct InversionCase
{
    UINT inherit;
    std::vector<std::string> expected;
};

} // namespace

TEST_F(KernelTest, PriorityInheritanceEndsAClassicInversion)
{
    const InversionCase cases[] = {
        {TX_INHERIT,
         {"low holds mutex", "high wants mutex", "low priority 5", "low releases", "high got mutex 0", "high done",
          "medium runs", "low done"}},
        // Without inheritance the medium thread runs while the high one waits.
        {TX_NO_INHERIT,
         {"low holds mutex", "high wants mutex", "low priority 20", "medium runs", "low releases",
          "high got mutex 0", "high done", "low done"}},
    };
    for (const auto& c : cases)
    {
        // SetUp resets the kernel once per test, so the second case needs its own reset before the
        // same blocks can be created again.
        txhost::reset_for_tests();
        trace().clear();
        tx_mutex_create(&g_mutex, "m", c.inherit);
        // Only low starts by itself. It must own the mutex before the others exist as ready
        // threads, or high would take it without contention.
        spawn(&g_low, "low", inversion_low, 0, 20);
        spawn(&g_mid, "mid", inversion_mid, 0, 10, TX_DONT_START);
        spawn(&g_high, "high", inversion_high, 0, 5, TX_DONT_START);
        start();
        txhost::run_until_idle();
        EXPECT_EQ(trace(), c.expected) << "inherit " << c.inherit;
    }
}

namespace
{
void recursive_owner(ULONG_PTR)
{
    note("get " + std::to_string(tx_mutex_get(&g_mutex, TX_NO_WAIT)));
    // The owner may get its own mutex again even with TX_NO_WAIT; the call raises the count to 2
    // instead of failing.
    note("nested " + std::to_string(tx_mutex_get(&g_mutex, TX_NO_WAIT)));
    ULONG count = 0;
    tx_mutex_info_get(&g_mutex, nullptr, &count, nullptr, nullptr, nullptr, nullptr);
    note("count " + std::to_string(count));
    tx_mutex_put(&g_mutex);
    // The other thread has priority 5 against 10, so it runs to its end inside this call, while
    // the count is still 1. Its two lines therefore come before the final "count 0".
    tx_thread_resume(&g_high); // other thread: still not available after one put
    tx_mutex_put(&g_mutex);
    tx_mutex_info_get(&g_mutex, nullptr, &count, nullptr, nullptr, nullptr, nullptr);
    note("count " + std::to_string(count));
}
void non_owner(ULONG_PTR)
{
    note("no-wait get " + std::to_string(tx_mutex_get(&g_mutex, TX_NO_WAIT)));
    // The refused put must leave the count alone: the owner's second put is still the one that
    // brings it from 1 to 0.
    note("foreign put " + std::to_string(tx_mutex_put(&g_mutex)));
}
} // namespace

TEST_F(KernelTest, MutexCountsNestedGetsAndRefusesForeignPuts)
{
    tx_mutex_create(&g_mutex, "m", TX_INHERIT);
    spawn(&g_low, "owner", recursive_owner, 0, 10);
    spawn(&g_high, "other", non_owner, 0, 5, TX_DONT_START);
    start();
    txhost::run_until_idle();
    // 29 is TX_NOT_AVAILABLE, from a get that would not wait, and 30 is TX_NOT_OWNED.
    EXPECT_EQ(trace(), (std::vector<std::string>{"get 0", "nested 0", "count 2", "no-wait get 29", "foreign put 30",
                                                 "count 0"}));
}

namespace
{
TX_MUTEX g_timed;
void timed_waiter(ULONG_PTR)
{
    UINT s = tx_mutex_get(&g_timed, 50);
    note(note_at("timed get " + std::to_string(s)));
}
void holder(ULONG_PTR)
{
    tx_mutex_get(&g_timed, TX_WAIT_FOREVER);
    // The sleep outlasts the waiter's 50 ticks, so the mutex stays held through the whole wait.
    tx_thread_sleep(100);
    tx_mutex_put(&g_timed);
}
} // namespace

TEST_F(KernelTest, MutexWaitTimesOutAndRestoresTheOwnersPriority)
{
    tx_mutex_create(&g_timed, "timed", TX_INHERIT);
    spawn(&g_low, "holder", holder, 0, 20);
    spawn(&g_high, "waiter", timed_waiter, 0, 5, TX_DONT_START);
    start();
    // The holder must take the mutex and fall asleep before the waiter is resumed, or the waiter
    // would get it at once.
    txhost::run_until_idle();
    tx_thread_resume(&g_high);
    txhost::advance(10);
    UINT prio = 0;
    tx_thread_info_get(&g_low, nullptr, nullptr, nullptr, &prio, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(prio, 5u) << "inherited while the waiter waits";
    // This brings the clock to tick 70, after the time-out at 50 but before the holder's put at
    // 100. The drop back to 20 can thus come only from the waiter giving up, not from the release.
    txhost::advance(60);
    tx_thread_info_get(&g_low, nullptr, nullptr, nullptr, &prio, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(prio, 20u) << "back to its own once the waiter gave up";
    EXPECT_EQ(trace(), (std::vector<std::string>{"timed get 29@50"}));
}

namespace
{
TX_EVENT_FLAGS_GROUP g_group;
// One row describes one request: the flags set beforehand, the get's arguments, an optional later
// set, then the expected status, reported flags, flags left in the group and wake-up tick.
struct FlagCase
{
    const char* name;
    ULONG initial;
    ULONG requested;
    UINT option;
    ULONG wait;
    ULONG set_later; // set by another thread at tick 5 (0: none)
    UINT status;
    ULONG actual;
    ULONG left;
    uint64_t woke_at;
};
// The thread entries read the current row through this pointer when they run, so it must be set
// before the scheduler starts and stay valid until the advance is over.
const FlagCase* g_case;
void flag_waiter(ULONG_PTR)
{
    ULONG actual = 0;
    UINT s = tx_event_flags_get(&g_group, g_case->requested, g_case->option, &actual, g_case->wait);
    note(std::to_string(s) + " " + std::to_string(actual) + "@" + std::to_string(tx_time_get()));
}
void flag_setter(ULONG_PTR)
{
    tx_thread_sleep(5);
    tx_event_flags_set(&g_group, g_case->set_later, TX_OR);
}
} // namespace

TEST_F(KernelTest, EventFlagRequests)
{
    // The reported flags are the whole group before any clearing: 0x7 with 0x6 requested by
    // OR_CLEAR reports 0x7 and leaves 0x1. In the last row the set at tick 5 adds 0x4, which does
    // not match 0x8, so the wait still runs out at tick 20 and 0x4 stays.
    const FlagCase cases[] = {
        {"or satisfied at once", 0x5, 0x4, TX_OR, TX_NO_WAIT, 0, TX_SUCCESS, 0x5, 0x5, 0},
        {"or clear consumes only the requested bits", 0x7, 0x6, TX_OR_CLEAR, TX_NO_WAIT, 0, TX_SUCCESS, 0x7, 0x1, 0},
        {"and needs every bit", 0x5, 0x7, TX_AND, TX_NO_WAIT, 0, TX_NO_EVENTS, 0, 0x5, 0},
        {"and clear with no wait clears the bits it finds", 0x6, 0x4, TX_AND_CLEAR, TX_NO_WAIT, 0, TX_SUCCESS, 0x6,
         0x2, 0},
        {"and completed later by a set", 0x1, 0x3, TX_AND_CLEAR, TX_WAIT_FOREVER, 0x2, TX_SUCCESS, 0x3, 0x0, 5},
        {"or times out", 0x0, 0x8, TX_OR, 20, 0x4, TX_NO_EVENTS, 0, 0x4, 20},
    };
    for (const auto& c : cases)
    {
        txhost::reset_for_tests();
        trace().clear();
        g_case = &c;
        tx_event_flags_create(&g_group, "flags");
        tx_event_flags_set(&g_group, c.initial, TX_OR);
        spawn(&g_high, "waiter", flag_waiter, 0, 5);
        if (c.set_later != 0)
            spawn(&g_low, "setter", flag_setter, 0, 9);
        start();
        // 30 ticks cover the latest wake-up in the table, the time-out at tick 20, as well as the
        // set at tick 5.
        txhost::advance(30);
        ASSERT_EQ(trace().size(), 1u) << c.name;
        EXPECT_EQ(trace()[0], std::to_string(c.status) + " " + std::to_string(c.actual) + "@" +
                                  std::to_string(c.woke_at))
            << c.name;
        ULONG left = 0;
        // Asking for any of the 32 bits without clearing reads what is left. The variable starts
        // at 0, the value expected when the group is empty and the get finds nothing.
        tx_event_flags_get(&g_group, 0xFFFFFFFF, TX_OR, &left, TX_NO_WAIT);
        EXPECT_EQ(left, c.left) << c.name;
    }
}

namespace
{
// The input serves both as the requested bits and as the label in the trace.
void or_clear_waiter(ULONG_PTR input)
{
    ULONG actual = 0;
    UINT s = tx_event_flags_get(&g_group, static_cast<ULONG>(input), TX_OR_CLEAR, &actual, TX_WAIT_FOREVER);
    note(std::to_string(input) + ":" + std::to_string(s) + "/" + std::to_string(actual));
}
} // namespace

TEST_F(KernelTest, OneSetWakesEveryWaiterItSatisfies)
{
    tx_event_flags_create(&g_group, "flags");
    spawn(&g_low, "w1", or_clear_waiter, 1, 6);
    spawn(&g_mid, "w2", or_clear_waiter, 2, 6);
    spawn(&g_high, "w8", or_clear_waiter, 8, 6);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(tx_event_flags_create(&g_group, "again"), TX_GROUP_ERROR) << "a second create is refused";
    txhost::with_cpu([] { tx_event_flags_set(&g_group, 0x3, TX_OR); });
    txhost::run_until_idle();
    // Both waiters report 0x3, although each clears only its own bit: the set is matched against
    // all waiters before the consumed bits go. The one waiting for 8 is not satisfied and adds no
    // line.
    EXPECT_EQ(trace(), (std::vector<std::string>{"1:0/3", "2:0/3"}));
    ULONG left = 0;
    EXPECT_EQ(tx_event_flags_get(&g_group, 0xFFFFFFFF, TX_OR, &left, TX_NO_WAIT), TX_NO_EVENTS)
        << "both consumed bits are gone";
}
