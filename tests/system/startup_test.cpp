// Start-up of the whole firmware in virtual time: the order of construction and set-up, the
// announcement, the heartbeat that serves the watchdog, and the restart when it stops.
#include "firmware_fixture.h"

#include "Managers.h"
#include "startup.h"

#include <algorithm>

namespace
{

size_t IndexOf(const std::vector<std::string>& list, const std::string& item)
{
    return static_cast<size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

} // namespace

TEST_F(FirmwareTest, ManagersAreBuiltBeforeTheSetUpInTheirFixedOrder)
{
    Boot();
    const auto objects = txhost::created_objects();
    // Three constructors create kernel objects: the clock of the sensor aggregate (fifth), the
    // playlist manager (sixth) and the display (seventh); then the application set-up.
    const std::vector<std::string> expected_order = {
        "mutex:gmtime Mutex", "timer:Message Timer", "mutex:LoadNextMutex", "pool:byte pool 0",
        "mutex:MicromonitorMutex", "mutex:PlaylistManagerMutex", "mutex:ScheduleManagerMutex", "mutex:DNS Mutex",
        "mutex:Buff1 Mutex", "mutex:Buff2 Mutex", "mutex:Buff3 Mutex", "thread:System Management Task",
    };
    size_t previous = 0;
    for (const auto& name : expected_order)
    {
        size_t at = IndexOf(objects, name);
        ASSERT_LT(at, objects.size()) << name << " was not created";
        EXPECT_GE(at, previous) << name << " out of order";
        previous = at;
    }
    EXPECT_EQ(objects.front(), "mutex:gmtime Mutex") << "nothing of the program's is created before the managers";
}

TEST_F(FirmwareTest, AnnouncesItselfAndRunsTheSystemTask)
{
    Boot();
    Advance(100);
    EXPECT_NE(ConsoleText().find("Executing RW7305916"), std::string::npos) << ConsoleText();
    EXPECT_STREQ(g_sBootString, "Executing RW7305916");
    TX_THREAD* next = nullptr;
    UINT state = 99;
    ASSERT_EQ(tx_thread_info_get(&g_SystemManager.m_Thread, nullptr, &state, nullptr, nullptr, nullptr,
                                 nullptr, &next, nullptr),
              TX_SUCCESS);
    EXPECT_EQ(state, TX_SLEEP) << "the system task sleeps between heartbeats";
    EXPECT_TRUE(monitor_watchdog_enabled());
    EXPECT_EQ(monitor_last_logic_image(), "KM4069185.RBF") << "the boot loads the configured logic image";
}

TEST_F(FirmwareTest, HeartbeatKeepsTheWatchdogQuietUntilItStops)
{
    Boot();
    Advance(60 * 100);
    EXPECT_FALSE(RestartRequest().has_value()) << "a minute of heartbeats serves the watchdog";
    tx_thread_suspend(&g_SystemManager.m_Thread);
    EXPECT_TRUE(AdvanceUntil([this] { return RestartRequest().has_value(); }, 30 * 100));
    ASSERT_TRUE(RestartRequest().has_value());
    EXPECT_EQ(RestartRequest()->kind, MonitorRestartKind::Watchdog);
}
