// Helpers of the playlist and schedule tests.
#include "content_test_support.h"

#include "Managers.h"
#include "kernel_jobs.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <cstdio>
#include <cstring>

namespace content_test
{

void ContentTest::SetUp()
{
    txhost::reset_for_tests();
    MonitorSettings settings;
    settings.virtual_epoch = kEpoch;
    settings.stdout_writer = [](const char*, size_t) {};
    ASSERT_TRUE(m_monitor.Start(settings, "content-test"));
    m_dir = m_monitor.Dir();

    // The kernel objects the start-up would have made for the managers.
    tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
    InitBuffers();
    tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, "PlaylistManagerMutex", TX_INHERIT);
    tx_mutex_create(&g_ScheduleManager.m_ScheduleMutex, "ScheduleManagerMutex", TX_INHERIT);
    // Created dormant, so it does not tick until something activates it; then it fires after 10
    // ticks and every 10 after that, with the manager's address as its argument.
    tx_timer_create(&g_PlaylistManager.m_MessageTimer, "Message Timer", CPlaylistManager::MessageTimerProc,
                    (ULONG_PTR)&g_PlaylistManager, 10, 10, TX_NO_ACTIVATE);
    txhost::start_scheduler();
}

void ContentTest::TearDown()
{
    // Undone in the reverse order of SetUp: the kernel that was started last goes first, while the
    // monitor is still up.
    txhost::reset_for_tests();
    m_monitor.Stop();
}

bool ContentTest::RunInThread(const std::function<void()>& job, uint64_t max_ticks)
{
    return testsupport::RunInThread(job, max_ticks, {"content test", 20, false});
}

void ContentTest::Advance(uint64_t ticks)
{
    txhost::advance(ticks);
}

void ContentTest::SetClock(int year, int month, int day, int hour, int minute, int second)
{
    testsupport::SetMonitorClock(year, month, day, hour, minute, second);
}

// ---- Recording services ---------------------------------------------------------------------

int RecordingServices::GetLocalTime(struct tm* pTime)
{
    *pTime = now;
    return 1;
}

void RecordingServices::Poll(uint8_t byDevice, uint32_t dwAddress, uint8_t byKind, uint8_t byData)
{
    // The longest text, "Poll 255 0xFFFFFFFF 255 255", has 27 characters, well within the buffer.
    char text[64];
    snprintf(text, sizeof text, "Poll %u 0x%X %u %u", byDevice, dwAddress, byKind, byData);
    Note(text);
}

int RecordingServices::SetLightMode(bool bAutomatic, uint8_t byLevel, bool bPercent)
{
    // Flags print as 1 or 0, so (true, 50, false) is noted as "SetLightMode 1 50 0".
    Note("SetLightMode " + std::to_string(bAutomatic) + " " + std::to_string(byLevel) + " " +
         std::to_string(bPercent));
    return 1;
}

CCounter* RecordingServices::GetCounter(uint8_t byNumber)
{
    // Counter numbers start at 1: number 3 is counters[2], while 0 and 4 give null.
    return (byNumber >= 1 && byNumber <= 3) ? &counters[byNumber - 1] : nullptr;
}

void RecordingServices::SetDisplayMode(uint8_t byMode, uint8_t bySub, uint8_t bySource)
{
    Note("SetDisplayMode " + std::to_string(byMode) + " " + std::to_string(bySub) + " " +
         std::to_string(bySource));
    mode = byMode;
    pattern = bySub;
}

int RecordingServices::PingRouter()
{
    Note("PingRouter");
    return pingResult;
}

int RecordingServices::GetRouterAddress()
{
    Note("GetRouterAddress");
    return 1;
}

int RecordingServices::IsDynDnsUpdateNeeded()
{
    Note("IsDynDnsUpdateNeeded");
    return updateNeeded;
}

int RecordingServices::DynDnsUpdate()
{
    Note("DynDnsUpdate");
    return 1;
}

int RecordingServices::DHCPRefresh()
{
    Note("DHCPRefresh");
    return 1;
}

bool RecordingServices::TakeDataReceived()
{
    // Reading clears the flag, so one arrival is reported once.
    const bool b = dataReceived;
    dataReceived = false;
    return b;
}

void RecordingServices::CheckAutoReboot(struct tm* pNow)
{
    // Nothing is padded: 09:05 is noted as "9:5".
    Note("CheckAutoReboot " + std::to_string(pNow->tm_hour) + ":" + std::to_string(pNow->tm_min));
}

long RecordingServices::FlashControl(int nRequest, long lArg1, long lArg2)
{
    (void)lArg2;
    // For this request lArg1 carries the address of a zero-terminated text; the other requests
    // leave no note.
    if (nRequest == 20)
        Note(std::string("FlashControl 20 ") + reinterpret_cast<const char*>(lArg1));
    // A lookup with find leaves the map unchanged; a request without an answer returns 0.
    auto it = flash.find(nRequest);
    return it != flash.end() ? it->second : 0;
}

int RecordingServices::Count(const std::string& s) const
{
    int n = 0;
    for (const std::string& c : calls)
        if (c == s)
            n++;
    return n;
}

} // namespace content_test
