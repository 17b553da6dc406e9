// Helpers of the report files' tests.
#include "reports_test_support.h"

#include "Managers.h"
#include "file_tools.h"
#include "kernel_jobs.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <unistd.h>

namespace reports_test
{

// The order matters: the byte pool and the buffers are made before the scheduler starts, so a job
// run by a test finds them in place. If the monitor does not start, the assertion leaves here and
// the test body is skipped.
void ReportsTest::SetUp()
{
    txhost::reset_for_tests();
    MonitorSettings settings;
    settings.stdout_writer = [](const char*, size_t) {};
    ASSERT_TRUE(m_monitor.Start(settings, "reports-test"));
    m_dir = m_monitor.Dir();
    tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
    InitBuffers();
    txhost::start_scheduler();
}

void ReportsTest::TearDown()
{
    txhost::reset_for_tests();
    m_monitor.Stop();
}

bool ReportsTest::RunInThread(const std::function<void()>& job, uint64_t max_ticks)
{
    return testsupport::RunInThread(job, max_ticks, {"reports test", 20, false});
}

std::string WriteTemp(const std::string& data)
{
    // The process id keeps test programs running side by side apart, and the count keeps the calls
    // within one apart, as in reports-412-1.tmp and reports-412-2.tmp.
    static int count = 0;
    const std::string path = testsupport::ScratchRoot() + "/reports-" + std::to_string(getpid()) + "-" +
                             std::to_string(++count) + ".tmp";
    testsupport::WriteFile(path, data);
    return path;
}

} // namespace reports_test
