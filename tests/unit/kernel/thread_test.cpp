// Thread life: suspension of a waiting thread, wait-abort, terminate and re-create, the
// created-thread ring, identify.
#include "kernel_fixture.h"

namespace
{

TX_THREAD g_a, g_b, g_c;
TX_SEMAPHORE g_sem;

void waits_on_semaphore(ULONG_PTR)
{
    UINT s = tx_semaphore_get(&g_sem, TX_WAIT_FOREVER);
    note(note_at("a got " + std::to_string(s)));
}

void sleeps_long(ULONG_PTR)
{
    UINT s = tx_thread_sleep(1000);
    note(note_at("b slept " + std::to_string(s)));
}

// The start value 99 is a marker that would show up in a failed comparison if the call stored no
// state.
UINT state_of(TX_THREAD* t)
{
    UINT state = 99;
    tx_thread_info_get(t, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return state;
}

} // namespace

TEST_F(KernelTest, SuspendingAWaitingThreadTakesEffectWhenItsWaitEnds)
{
    tx_semaphore_create(&g_sem, "sem", 0);
    spawn(&g_a, "a", waits_on_semaphore, 0, 5);
    start();
    // The thread has to run and block on the empty semaphore first, so that the suspension below
    // meets a wait in progress.
    txhost::advance(1);
    EXPECT_EQ(state_of(&g_a), TX_SEMAPHORE_SUSP);
    // The suspension is accepted but held back: the thread goes on waiting, and only when the put
    // ends the wait does its state change to TX_SUSPENDED instead of ready.
    EXPECT_EQ(tx_thread_suspend(&g_a), TX_SUCCESS);
    txhost::with_cpu([] { tx_semaphore_put(&g_sem); });
    txhost::advance(5);
    EXPECT_TRUE(trace().empty()) << "the wait ended, but the thread stays suspended";
    EXPECT_EQ(state_of(&g_a), TX_SUSPENDED);
    EXPECT_EQ(tx_thread_resume(&g_a), TX_SUCCESS);
    txhost::advance(1);
    // The clock stands at 1 + 5 = 6 when the thread is resumed. Status 0 shows that it kept the
    // semaphore it was given while suspended.
    EXPECT_EQ(trace(), (std::vector<std::string>{"a got 0@6"}));
}

namespace
{
std::vector<UINT> g_abort_results;
void aborter(ULONG_PTR)
{
    tx_thread_sleep(10);
    // With priority 8 against the aborter's 9, b runs inside this call and notes its status before
    // the first result is stored.
    g_abort_results.push_back(tx_thread_wait_abort(&g_b)); // b sleeps: ends at once
    g_abort_results.push_back(tx_thread_wait_abort(&g_b)); // b is ready now: nothing to abort
    g_abort_results.push_back(tx_thread_wait_abort(&g_c)); // c is suspended, not waiting
}
} // namespace

TEST_F(KernelTest, WaitAbortEndsAWaitAndReportsWhenThereWasNone)
{
    g_abort_results.clear();
    spawn(&g_b, "b", sleeps_long, 0, 8);
    spawn(&g_a, "aborter", aborter, 0, 9);
    // Never started, c has no wait that could be aborted, which gives the third result.
    spawn(&g_c, "c", sleeps_long, 0, 8, TX_DONT_START);
    start();
    // 20 ticks include the abort at tick 10 but end far short of b's 1000-tick sleep, so b can
    // wake only through the abort. Its status 26 is TX_WAIT_ABORTED.
    txhost::advance(20);
    EXPECT_EQ(g_abort_results, (std::vector<UINT>{TX_SUCCESS, TX_WAIT_ABORT_ERROR, TX_WAIT_ABORT_ERROR}));
    // b has the higher priority: it runs as soon as its sleep is aborted, with a non-zero status.
    EXPECT_EQ(trace(), (std::vector<std::string>{"b slept 26@10"}));
}

namespace
{
int g_runs = 0;
// The counter outlives the thread, so "run 2" proves that the re-created thread entered from the
// top. "never" would appear if a terminated wait returned.
void counts_and_waits(ULONG_PTR)
{
    g_runs++;
    note(note_at("run " + std::to_string(g_runs)));
    tx_semaphore_get(&g_sem, TX_WAIT_FOREVER);
    note("never");
}
void terminates_itself(ULONG_PTR)
{
    note("self");
    // A thread that terminates itself does not come back from this call, so the note after it must
    // stay out of the trace.
    tx_thread_terminate(tx_thread_identify());
    note("never after self-terminate");
}
} // namespace

TEST_F(KernelTest, TerminatedThreadIsDeletedAndCreatedAgainWithTheSameBlock)
{
    static char stack[512];
    g_runs = 0;
    tx_semaphore_create(&g_sem, "sem", 0);
    tx_thread_create(&g_a, "Render Task", counts_and_waits, 0, stack, sizeof stack, 11, 11, 0, TX_AUTO_START);
    start();
    txhost::advance(2);
    EXPECT_EQ(tx_thread_delete(&g_a), TX_DELETE_ERROR) << "a waiting thread cannot be deleted";
    EXPECT_EQ(tx_thread_terminate(&g_a), TX_SUCCESS);
    EXPECT_EQ(state_of(&g_a), TX_TERMINATED);
    // Deletion is accepted only now that the thread is terminated, and it has to come before the
    // block and stack are used for the next create.
    EXPECT_EQ(tx_thread_delete(&g_a), TX_SUCCESS);
    EXPECT_EQ(tx_thread_create(&g_a, "Display Task", counts_and_waits, 0, stack, sizeof stack, 11, 11, 0,
                               TX_AUTO_START),
              TX_SUCCESS);
    txhost::advance(2);
    // The terminated wait never completes, even when the semaphore is put later.
    tx_thread_terminate(&g_a);
    txhost::with_cpu([] { tx_semaphore_put(&g_sem); });
    spawn(&g_b, "self", terminates_itself, 0, 3);
    txhost::advance(2);
    EXPECT_EQ(state_of(&g_b), TX_TERMINATED);
    EXPECT_EQ(trace(), (std::vector<std::string>{"run 1@0", "run 2@2", "self"}));
    ULONG count = 0;
    tx_semaphore_info_get(&g_sem, nullptr, &count, nullptr, nullptr, nullptr);
    // Termination took the thread off the semaphore's waiting list, so the put found no one to
    // wake and raised the count from 0 to 1.
    EXPECT_EQ(count, 1u) << "nobody took the put";
}

namespace
{
std::vector<std::string> g_walk;
TX_THREAD* g_identified = nullptr;
// Follows the next-created links from the calling thread until they lead back to it; a failed
// query or a null link also ends the walk.
void walker(ULONG_PTR)
{
    g_identified = tx_thread_identify();
    TX_THREAD* t = g_identified;
    do
    {
        CHAR* name = nullptr;
        TX_THREAD* next = nullptr;
        if (tx_thread_info_get(t, &name, nullptr, nullptr, nullptr, nullptr, nullptr, &next, nullptr) != TX_SUCCESS)
            break;
        g_walk.push_back(name);
        t = next;
    } while (t != nullptr && t != g_identified);
}
} // namespace

TEST_F(KernelTest, ThreadRingWalkFromTheCallerVisitsEveryThreadOnce)
{
    g_walk.clear();
    spawn(&g_a, "first", sleeps_long, 0, 10, TX_DONT_START);
    spawn(&g_b, "System Management Task", walker, 0, 2);
    spawn(&g_c, "third", sleeps_long, 0, 10, TX_DONT_START);
    EXPECT_EQ(tx_thread_identify(), nullptr) << "no thread outside thread context";
    start();
    txhost::run_until_idle();
    EXPECT_EQ(g_identified, &g_b);
    // The ring keeps creation order and includes threads that were never started. Starting at the
    // second of three, the walk goes on to the third and wraps round to the first.
    EXPECT_EQ(g_walk, (std::vector<std::string>{"System Management Task", "third", "first"}));
}
