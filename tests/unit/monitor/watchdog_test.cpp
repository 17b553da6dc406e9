// The watchdog and the restart requests, driven by the kernel in virtual time, and the safety
// of the services an interrupt handler calls while a thread is inside another service.
#include "monitor_fixture.h"

namespace
{

// The control blocks and stacks are static because ThreadX goes on using them after create()
// returns.
TX_THREAD g_thread;
TX_THREAD g_second;
char g_stack[4096];
char g_stack2[4096];
int g_served = 0;
bool g_before = false;
bool g_after = false;

// The stack size is fixed at 4096, so a caller's buffer must be at least that long. A failed
// ASSERT_EQ leaves only this helper, not the test that called it.
void create(TX_THREAD* t, void (*entry)(ULONG_PTR), char* stack, UINT priority = 5)
{
    ASSERT_EQ(tx_thread_create(t, "test", entry, 0, stack, 4096, priority, priority, TX_NO_TIME_SLICE,
                               TX_AUTO_START),
              TX_SUCCESS);
}

void serve_forever(ULONG_PTR)
{
    mon_enawatchdog(255);
    for (;;)
    {
        tx_thread_sleep(50);
        mon_watchdog();
    }
}

// Services fall at ticks 50, 100 and so on to 500, alternating between the two calls: even counts
// use mon_watchdog, odd ones mon_watchdog2. The last, at count 9, is therefore mon_watchdog2, and
// the suspend then leaves the watchdog unserved.
void serve_ten_times(ULONG_PTR)
{
    mon_enawatchdog(255);
    for (g_served = 0; g_served < 10; g_served++)
    {
        tx_thread_sleep(50);
        (g_served % 2 ? mon_watchdog2 : mon_watchdog)();
    }
    tx_thread_suspend(tx_thread_identify());
}

void enable_then_disable(ULONG_PTR)
{
    mon_enawatchdog(255);
    tx_thread_sleep(100);
    mon_enawatchdog(0);
    tx_thread_suspend(tx_thread_identify());
}

void restart_thread(ULONG_PTR)
{
    g_before = true;
    mon_restart(1);
    g_after = true;
}

// Shares g_after with restart_thread, so a return from either request shows up in the same flag.
void appexit_thread(ULONG_PTR)
{
    mon_appexit(0);
    g_after = true;
}

} // namespace

class MonitorWatchdog : public MonitorTest
{
  public:
    void SetUp() override
    {
        MonitorTest::SetUp();
        g_before = g_after = false;
        // The hook captures this fixture and is installed before the scheduler starts, so no
        // thread can make a request that hooked misses.
        monitor_set_restart_hook([this](const MonitorRestartRequest& r) { hooked.push_back(r); });
        txhost::start_scheduler();
    }
    std::vector<MonitorRestartRequest> hooked;
};

TEST_F(MonitorWatchdog, AServedWatchdogNeverRestarts)
{
    create(&g_thread, serve_forever, g_stack);
    txhost::advance(20000);
    EXPECT_TRUE(monitor_watchdog_enabled());
    EXPECT_FALSE(monitor_restart_request().has_value());
    EXPECT_TRUE(hooked.empty());
}

TEST_F(MonitorWatchdog, AMissedPeriodRestartsTenSecondsAfterTheLastService)
{
    create(&g_thread, serve_ten_times, g_stack);
    // Virtual time stops once the request appears, which lets the tick count below be compared
    // exactly; 5000 is only the upper limit.
    ASSERT_TRUE(txhost::advance_until([] { return monitor_restart_request().has_value(); }, 5000));
    EXPECT_EQ(g_served, 10);
    EXPECT_EQ(txhost::ticks(), 500u + kMonitorWatchdogTicks); // last service at tick 500
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0].kind, MonitorRestartKind::Watchdog);
    EXPECT_FALSE(monitor_watchdog_enabled());
    EXPECT_NE(take_output().find("Watchdog"), std::string::npos);
    // The next start knows why the last run ended.
    ASSERT_TRUE(restart_monitor());
    ASSERT_TRUE(monitor_previous_restart().has_value());
    EXPECT_EQ(monitor_previous_restart()->kind, MonitorRestartKind::Watchdog);
}

TEST_F(MonitorWatchdog, ASwitchedOffWatchdogNeverRestarts)
{
    create(&g_thread, enable_then_disable, g_stack);
    // The watchdog is switched off at tick 100, leaving 19900 unserved ticks in which it could
    // still fire.
    txhost::advance(20000);
    EXPECT_FALSE(monitor_watchdog_enabled());
    EXPECT_FALSE(monitor_restart_request().has_value());
}

TEST_F(MonitorWatchdog, RestartFromAThreadIsRecordedOnceAndTheThreadNeverReturns)
{
    monitor_set_scratch_register(0x01);
    create(&g_thread, restart_thread, g_stack);
    // A larger number is a lower priority in ThreadX, so this thread runs only once restart_thread
    // has stopped inside mon_restart. Its mon_appexit must not add a second hook call or replace
    // the first request.
    create(&g_second, appexit_thread, g_stack2, 6);
    txhost::advance(100);
    EXPECT_TRUE(g_before);
    EXPECT_FALSE(g_after);
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0].kind, MonitorRestartKind::Restart);
    EXPECT_EQ(hooked[0].reason, 1);
    EXPECT_EQ(hooked[0].scratch, 0x01);
    ASSERT_TRUE(monitor_restart_request().has_value());
    EXPECT_EQ(monitor_restart_request()->reason, 1);
}

namespace
{
bool g_isr_returned = false;
void appexit_isr()
{
    mon_pioclr(0, 18);
    mon_appexit(0);
    g_isr_returned = true;
}
} // namespace

TEST_F(MonitorWatchdog, AppExitFromAnInterruptHandlerReturnsToIt)
{
    g_isr_returned = false;
    // The pin starts high so that the low level checked below proves the handler's mon_pioclr took
    // effect.
    mon_pioset(0, 18);
    txhost::isr_register(2, appexit_isr);
    txhost::isr_raise(2);
    txhost::run_until_idle();
    txhost::advance(1);
    EXPECT_TRUE(g_isr_returned);
    EXPECT_FALSE(monitor_pio_level(0, 18));
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0].kind, MonitorRestartKind::AppExit);
}

TEST_F(MonitorWatchdog, TheResetCommandRequestsARestart)
{
    // The call comes from the test body, not a thread, and still returns 0 after the request is
    // made.
    EXPECT_EQ(mon_docommand("reset", 0), 0);
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0].kind, MonitorRestartKind::Command);
}

namespace
{

TX_MUTEX g_monitor_mutex;
std::vector<UINT> g_lock_results;
int lock_monitor()
{
    UINT r = tx_mutex_get(&g_monitor_mutex, TX_WAIT_FOREVER);
    // Failed attempts are recorded too, and unlock results are not, so the indexes checked in the
    // test count lock attempts only.
    g_lock_results.push_back(r);
    return static_cast<int>(r);
}
int unlock_monitor()
{
    return static_cast<int>(tx_mutex_put(&g_monitor_mutex));
}

std::string g_uart;

void isr_in_the_middle()
{
    mon_printf("[isr %u]", static_cast<unsigned>(mon_getdcr(0xC6)));
    mon_setdcr(0xC0, 1);
    // The inner call reads the register and the outer one writes it back with 0x100 added: 0
    // becomes 0x100.
    mon_readnwriteCS3(0, mon_readnwriteCS3(1, 0) | 0x100);
    mon_pioclr(0, 18);
}

void printing_thread(ULONG_PTR)
{
    mon_docommand("idev -d0 console", 0);
    mon_printf("abc!def\n");
    g_after = true;
}

} // namespace

TEST_F(MonitorWatchdog, InterruptServicesRunSafelyWhileAThreadIsInsideAService)
{
    ASSERT_EQ(tx_mutex_create(&g_monitor_mutex, "MicromonitorMutex", TX_NO_INHERIT), TX_SUCCESS);
    monConnect(monitor_entry_point(), lock_monitor, unlock_monitor);
    g_lock_results.clear();
    g_uart.clear();
    uint32_t cs3 = 0;
    MonitorBoardBackend b;
    b.uart_put = [](int, char c)
    {
        g_uart += c;
        // The handler runs before the thread's next character, which puts "[isr 7]" between '!'
        // and 'd'. Its own text has no '!', so it cannot raise the interrupt again.
        if (c == '!')
            txhost::isr_raise(1);
        txhost::preemption_point(); // a board access
    };
    b.get_dcr = [](uint32_t) { return 7u; };
    b.read_cs3 = [&cs3] { return cs3; };
    b.write_cs3 = [&cs3](uint32_t v) { cs3 = v; };
    monitor_set_board_backend(b);
    txhost::isr_register(1, isr_in_the_middle);
    create(&g_thread, printing_thread, g_stack);
    txhost::advance(10);
    EXPECT_TRUE(g_after);
    EXPECT_EQ(g_uart, "abc![isr 7]def\n");
    EXPECT_EQ(cs3, 0x100u);
    // The thread held the lock; the handler's lock attempts failed at once and it ran anyway.
    ASSERT_GE(g_lock_results.size(), 3u);
    // Entries 0 and 1 are the thread's mon_docommand and mon_printf; later ones come from the
    // handler, which interrupts that mon_printf while the mutex is held.
    EXPECT_EQ(g_lock_results[0], TX_SUCCESS);
    EXPECT_EQ(g_lock_results[1], TX_SUCCESS);
    for (size_t i = 2; i < g_lock_results.size(); i++)
        EXPECT_NE(g_lock_results[i], TX_SUCCESS);
}
