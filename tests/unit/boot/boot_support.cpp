// Shared set-up of the system manager's unit tests.
#include "boot_support.h"

#include "card_images.h"
#include "kernel_jobs.h"

namespace boot_test
{

// The settings are filled in before Start takes them, and the buffers and time hooks are in place
// before the scheduler runs. A failed Start returns here, skipping the later steps.
void BootUnitTest::SetUp()
{
    txhost::reset_for_tests();
    m_monitor.virtual_epoch = kEpoch;
    // Captures this, so the fixture must outlive the monitor's output; tests search and clear
    // m_console.
    m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
    ASSERT_TRUE(m_scratch.Start(m_monitor, "boot-test", "state"));
    m_dir = m_scratch.Dir();
    txhost::with_cpu(
        []
        {
            InitBuffers();
            mon_tfsctrl(TFS_CTRL_TIMEHOOKS, (long)tfs_time_getter, (long)tfs_time_formatter);
        });
    txhost::start_scheduler();
    g_SystemManager.m_bCardMounted = 0;
    g_SystemManager.m_dwSyncMode = 0;
    g_Log.SetLogLevel(255);
    g_Peripheral.m_Clock.SetTimeZoneOffset(0);
    g_Peripheral.m_Clock.EnableDaylightSavings(false);
}

void BootUnitTest::TearDown()
{
    m_card.Unmount();
    g_SystemManager.m_bCardMounted = 0;
    m_scratch.Stop();
    txhost::reset_for_tests();
}

void BootUnitTest::Run(const std::function<void()>& fn, uint64_t max_ticks)
{
    // ASSERT returns from Run alone, so the test goes on after a timeout; callers preset their
    // results to a failing value such as -1.
    ASSERT_TRUE(testsupport::RunInThread(fn, max_ticks, {"job", 10, true})) << "the job did not end";
}

int BootUnitTest::PutFlash(const char* szName, const std::string& data, const char* szFlags, uint32_t dwTime)
{
    int result = -99;
    txhost::with_cpu(
        [&]
        {
            // The stamp is global: it is set for this one write and zeroed before the CPU is
            // released, so later files don't inherit it.
            g_ExternalTimeStamp = dwTime;
            result = testsupport::PutFlashFile(szName, data, szFlags);
            g_ExternalTimeStamp = 0;
        });
    return result;
}

void BootUnitTest::PutCard(const char* szName, const std::string& data, uint32_t dwTime)
{
    UINT status = 99;
    txhost::with_cpu(
        [&]
        {
            struct tm t;
            g_Peripheral.m_Clock.ConvertSecondsToStruct(dwTime, &t);
            // FileX stamps files from its own clock, so this precedes the write. For 2026-03-01,
            // tm_year 126 and tm_mon 2 become 2026 and 3.
            fx_system_date_set(static_cast<UINT>(t.tm_year + 1900), static_cast<UINT>(t.tm_mon + 1),
                               static_cast<UINT>(t.tm_mday));
            fx_system_time_set(static_cast<UINT>(t.tm_hour), static_cast<UINT>(t.tm_min),
                               static_cast<UINT>(t.tm_sec));
            status = testsupport::PutMediaFile(testsupport::RamCard::Media(), szName, data, 0, true);
        });
    // Checked out here because ASSERT inside the lambda would leave only the lambda.
    ASSERT_EQ(status, FX_SUCCESS);
}

uint32_t BootUnitTest::CardTime(const char* szName)
{
    uint32_t dwTime = 0;
    txhost::with_cpu([&] { dwTime = testsupport::FileTime(testsupport::RamCard::Media(), szName); });
    return dwTime;
}

} // namespace boot_test
