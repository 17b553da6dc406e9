// Helpers of the playlist and schedule tests.
#include "content_test_support.h"

#include "Managers.h"
#include "mon_services.h"
#include "monitor.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>

namespace content_test
{

namespace
{

TX_THREAD s_worker;
std::function<void()> s_job;
bool s_done = false;

void WorkerEntry(ULONG_PTR)
{
    s_job();
    s_done = true;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

void ContentTest::SetUp()
{
    txhost::reset_for_tests();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    char pattern[] = "/tmp/content-test-XXXXXX";
    char* pDir = mkdtemp(pattern);
    ASSERT_NE(pDir, nullptr);
    m_dir = pDir;
    MonitorSettings settings;
    settings.state_dir = m_dir;
    settings.virtual_epoch = kEpoch;
    settings.stdout_writer = [](const char*, size_t) {};
    ASSERT_TRUE(monitor_start(settings));
    monConnect(monitor_entry_point(), nullptr, nullptr);

    // The kernel objects the start-up would have made for the managers.
    tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
    InitBuffers();
    tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, "PlaylistManagerMutex", TX_INHERIT);
    tx_mutex_create(&g_ScheduleManager.m_ScheduleMutex, "ScheduleManagerMutex", TX_INHERIT);
    tx_timer_create(&g_PlaylistManager.m_MessageTimer, "Message Timer", CPlaylistManager::MessageTimerProc,
                    (ULONG_PTR)&g_PlaylistManager, 10, 10, TX_NO_ACTIVATE);
    txhost::start_scheduler();
}

void ContentTest::TearDown()
{
    txhost::reset_for_tests();
    monitor_stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

bool ContentTest::RunInThread(const std::function<void()>& job, uint64_t max_ticks)
{
    s_job = job;
    s_done = false;
    txhost::with_cpu(
        []
        {
            tx_thread_delete(&s_worker);
            tx_thread_create(&s_worker, "content test", WorkerEntry, 0, nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    return txhost::advance_until([] { return s_done; }, max_ticks);
}

void ContentTest::Advance(uint64_t ticks)
{
    txhost::advance(ticks);
}

void ContentTest::SetClock(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    mon_settime(&t);
}

std::string FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

int PutFlashFile(const char* szName, const std::string& data, const char* szFlags)
{
    return mon_tfsadd(szName, nullptr, szFlags, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
}

bool FlashHas(const char* szName)
{
    return mon_tfsstat(szName) != nullptr;
}

int LogCount(int nType, const std::string& text)
{
    int n = 0;
    for (int i = 0; g_Log.GetRecent(i) != nullptr; i++)
        if (g_Log.GetRecent(i)->m_byType == nType && text == g_Log.GetRecent(i)->m_szText)
            n++;
    return n;
}

int LogSize()
{
    int n = 0;
    while (g_Log.GetRecent(n) != nullptr)
        n++;
    return n;
}

std::string SourcePath(const std::string& relative)
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    std::string dir;
    if (pSource != nullptr && *pSource != '\0')
        dir = std::string(pSource) + "/tests/unit/content";
    else
    {
        std::string file = __FILE__;
        dir = file.substr(0, file.find_last_of('/'));
    }
    return dir + "/" + relative;
}

std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3");
    command += " " + Quote(SourcePath(script));
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    std::vector<std::string> lines;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << command << " failed: " << output;
        return lines;
    }
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string ToHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
    {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// ---- Recording services ---------------------------------------------------------------------

int RecordingServices::GetLocalTime(struct tm* pTime)
{
    *pTime = now;
    return 1;
}

void RecordingServices::Poll(uint8_t byDevice, uint32_t dwAddress, uint8_t byKind, uint8_t byData)
{
    char text[64];
    snprintf(text, sizeof text, "Poll %u 0x%X %u %u", byDevice, dwAddress, byKind, byData);
    Note(text);
}

int RecordingServices::SetLightMode(bool bAutomatic, uint8_t byLevel, bool bPercent)
{
    Note("SetLightMode " + std::to_string(bAutomatic) + " " + std::to_string(byLevel) + " " +
         std::to_string(bPercent));
    return 1;
}

CCounter* RecordingServices::GetCounter(uint8_t byNumber)
{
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
    const bool b = dataReceived;
    dataReceived = false;
    return b;
}

void RecordingServices::CheckAutoReboot(struct tm* pNow)
{
    Note("CheckAutoReboot " + std::to_string(pNow->tm_hour) + ":" + std::to_string(pNow->tm_min));
}

long RecordingServices::FlashControl(int nRequest, long lArg1, long lArg2)
{
    (void)lArg2;
    if (nRequest == 20)
        Note(std::string("FlashControl 20 ") + reinterpret_cast<const char*>(lArg1));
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
