// Application timers, the byte pool, and the calls that may not wait outside thread context.
#include "kernel_fixture.h"

#include <cstring>

namespace
{

// g_periodic also serves the next test, there as a timer that expires once.
TX_TIMER g_periodic, g_one_shot, g_second;

// The input is a C string pointer packed by str(). The traced text carries the tick, so "P" run at
// tick 10 reads "P@10".
void timer_note(ULONG_PTR input)
{
    note(note_at(reinterpret_cast<const char*>(input)));
    // Timer callbacks run in their own context: not a thread, and nothing may wait.
    EXPECT_EQ(txhost::current_context(), txhost::Context::Timer);
    EXPECT_EQ(tx_thread_identify(), nullptr);
}

ULONG_PTR str(const char* s) { return reinterpret_cast<ULONG_PTR>(s); }

} // namespace

TEST_F(KernelTest, TimersFireAtTheirTicksInActivationOrder)
{
    tx_timer_create(&g_periodic, "periodic", timer_note, str("P"), 10, 10, TX_AUTO_ACTIVATE);
    tx_timer_create(&g_one_shot, "one shot", timer_note, str("O"), 20, 0, TX_AUTO_ACTIVATE);
    tx_timer_create(&g_second, "inactive", timer_note, str("S"), 5, 5, TX_NO_ACTIVATE);
    start();
    txhost::advance(35);
    // Both timers are due at tick 20, and P, created first, must come ahead of O. O has reschedule
    // 0 and runs once; S was never activated.
    EXPECT_EQ(trace(), (std::vector<std::string>{"P@10", "P@20", "O@20", "P@30"}));

    // The usual re-arm: deactivate, change, activate.
    trace().clear();
    tx_timer_deactivate(&g_periodic);
    // The clock stands at 35, so 3 more ticks give P@38, and reschedule 0 makes that the only run.
    tx_timer_change(&g_periodic, 3, 0);
    tx_timer_activate(&g_periodic);
    // Activating an active timer is refused and leaves its expiry at 38 untouched.
    EXPECT_EQ(tx_timer_activate(&g_periodic), TX_ACTIVATE_ERROR);
    tx_timer_activate(&g_second);
    txhost::advance(15);
    EXPECT_EQ(trace(), (std::vector<std::string>{"P@38", "S@40", "S@45", "S@50"}));
}

namespace
{
TX_THREAD g_prio0;
void hog_then_deactivate(ULONG_PTR)
{
    // A priority-0 thread keeps the timer context out until it blocks: the expiry due at tick
    // 1 is still pending when the thread deactivates the timer, so it never runs.
    tx_thread_sleep(1);
    // Each point is a chance for the timer context to cut in; if it did, "T@1" would be traced
    // before "deactivated@1".
    for (int i = 0; i < 3; ++i)
        txhost::preemption_point();
    tx_timer_deactivate(&g_periodic);
    note(note_at("deactivated"));
}
} // namespace

TEST_F(KernelTest, DeactivatedTimerDoesNotRunAnExpiryAlreadyDue)
{
    tx_timer_create(&g_periodic, "t", timer_note, str("T"), 1, 0, TX_AUTO_ACTIVATE);
    spawn(&g_prio0, "prio0", hog_then_deactivate, 0, 0);
    start();
    txhost::advance(5);
    EXPECT_EQ(trace(), (std::vector<std::string>{"deactivated@1"}));
}

TEST_F(KernelTest, BytePoolServesTheFirmwareSizesAndReportsExhaustion)
{
    static TX_BYTE_POOL pool;
    void* memory = txhost::first_free_memory();
    ASSERT_EQ(tx_byte_pool_create(&pool, "byte pool 0", memory, 1056840), TX_SUCCESS);
    const ULONG sizes[] = {2048, 2048, 2048, 0x40000, 224032};
    std::vector<void*> blocks;
    for (ULONG size : sizes)
    {
        void* p = nullptr;
        ASSERT_EQ(tx_byte_allocate(&pool, &p, size, TX_NO_WAIT), TX_SUCCESS) << size;
        std::memset(p, 0xA5, size); // the whole block is usable (checked by the sanitizer)
        blocks.push_back(p);
    }
    void* big = nullptr;
    // The five blocks take 492320 bytes, which leaves at most 564520 of the 1056840, so 600000
    // cannot fit.
    EXPECT_EQ(tx_byte_allocate(&pool, &big, 600000, TX_NO_WAIT), TX_NO_MEMORY);
    EXPECT_EQ(big, nullptr);
    // Giving the display's block back makes room again.
    EXPECT_EQ(tx_byte_release(blocks[3]), TX_SUCCESS);
    EXPECT_EQ(tx_byte_allocate(&pool, &big, 0x40000, TX_NO_WAIT), TX_SUCCESS);
    // big owns this block now. Releasing it through the old pointer works only if the allocation
    // returned the same address.
    EXPECT_EQ(tx_byte_release(blocks[3]), TX_SUCCESS) << "same address handed out again";
    EXPECT_EQ(tx_byte_release(static_cast<char*>(blocks[0]) + 8), TX_PTR_ERROR);
    // Everything released: one block as large as the pool's remainder fits again.
    for (void* p : {blocks[0], blocks[1], blocks[2], blocks[4]})
        EXPECT_EQ(tx_byte_release(p), TX_SUCCESS);
    // No single freed piece is this large, so the request succeeds only if neighbouring free
    // blocks are merged.
    EXPECT_EQ(tx_byte_allocate(&pool, &big, 1000000, TX_NO_WAIT), TX_SUCCESS);
}

namespace
{
TX_MUTEX g_mutex;
TX_SEMAPHORE g_sem;
TX_EVENT_FLAGS_GROUP g_flags;
TX_BYTE_POOL g_pool;
std::vector<UINT> g_refusals;
txhost::WaitQueue g_queue;

// Run unchanged from all three contexts. The semaphore is empty, no flag is set and 1 GiB exceeds
// the pool, so these calls could not succeed at once even in a thread. The mutex is free, yet even
// TX_NO_WAIT must be refused, as there is no thread to own it.
void try_every_wait()
{
    ULONG actual = 0;
    void* block = nullptr;
    g_refusals = {
        tx_mutex_get(&g_mutex, TX_WAIT_FOREVER),
        tx_mutex_get(&g_mutex, TX_NO_WAIT),
        tx_semaphore_get(&g_sem, 100),
        tx_event_flags_get(&g_flags, 1, TX_OR, &actual, TX_WAIT_FOREVER),
        tx_thread_sleep(10),
        tx_byte_allocate(&g_pool, &block, 1u << 30, 10),
        txhost::wait_on(g_queue, 10, 0x55),
    };
    note(txhost::current_context() == txhost::Context::Isr     ? "isr"
         : txhost::current_context() == txhost::Context::Timer ? "timer"
                                                               : "init");
}
void isr_tries() { try_every_wait(); }
void timer_tries(ULONG_PTR) { try_every_wait(); }
} // namespace

TEST_F(KernelTest, WaitsOutsideThreadContextFailAtOnceAndChangeNothing)
{
    static uint8_t pool_memory[4096];
    tx_mutex_create(&g_mutex, "MicromonitorMutex", TX_NO_INHERIT);
    tx_semaphore_create(&g_sem, "sem", 0);
    tx_event_flags_create(&g_flags, "flags");
    tx_byte_pool_create(&g_pool, "pool", pool_memory, sizeof pool_memory);
    txhost::isr_register(1, isr_tries);
    static TX_TIMER timer;
    // Expires once, at tick 3. The init and isr rounds use up ticks 1 and 2, so the loop's order
    // keeps this expiry out of their traces.
    tx_timer_create(&timer, "timer", timer_tries, 0, 3, 0, TX_AUTO_ACTIVATE);
    start();

    for (const char* where : {"init", "isr", "timer"})
    {
        trace().clear();
        g_refusals.clear();
        if (std::string(where) == "init")
            try_every_wait();
        else if (std::string(where) == "isr")
            txhost::isr_raise(1);
        txhost::advance(std::string(where) == "timer" ? 5 : 1);
        ASSERT_EQ(trace(), std::vector<std::string>{where});
        ASSERT_EQ(g_refusals.size(), 7u);
        for (size_t i = 0; i < g_refusals.size(); ++i)
            EXPECT_NE(g_refusals[i], TX_SUCCESS) << where << " call " << i;
        // Both start with values the checks below reject, so the call has to overwrite them with
        // "unowned".
        ULONG count = 1;
        static TX_THREAD dummy;
        TX_THREAD* owner = &dummy;
        tx_mutex_info_get(&g_mutex, nullptr, &count, &owner, nullptr, nullptr, nullptr);
        EXPECT_EQ(count, 0u) << where;
        EXPECT_EQ(owner, nullptr) << where;
    }
    // The rounds advance 1 + 1 + 5 = 7 ticks; a call that let time pass would push the clock
    // beyond that.
    EXPECT_LE(txhost::ticks(), 7u) << "nothing waited";
}
