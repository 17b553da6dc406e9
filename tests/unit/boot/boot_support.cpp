// Shared set-up of the system manager's unit tests.
#include "boot_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace boot_test
{

namespace
{

// Sectors of a FAT image in memory, served as the card's media.
void RamDriver(FX_MEDIA* media)
{
    std::vector<uint8_t>& image = *static_cast<std::vector<uint8_t>*>(media->fx_media_driver_info);
    const size_t sectors = image.size() / 512;
    media->fx_media_driver_status = FX_IO_ERROR;
    switch (media->fx_media_driver_request)
    {
    case FX_DRIVER_INIT:
    case FX_DRIVER_UNINIT:
    case FX_DRIVER_FLUSH:
    case FX_DRIVER_ABORT:
    case FX_DRIVER_RELEASE_SECTORS:
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_BOOT_READ:
        memcpy(media->fx_media_driver_buffer, image.data(), 512);
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_READ:
    case FX_DRIVER_WRITE:
    case FX_DRIVER_BOOT_WRITE:
    {
        const size_t first = media->fx_media_driver_logical_sector, count = media->fx_media_driver_sectors;
        if (first + count > sectors)
            return;
        uint8_t* at = image.data() + first * 512;
        if (media->fx_media_driver_request == FX_DRIVER_READ)
            memcpy(media->fx_media_driver_buffer, at, count * 512);
        else
            memcpy(at, media->fx_media_driver_buffer, count * 512);
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    }
    default:
        return;
    }
}

struct Job
{
    std::function<void()> fn;
    bool done = false;
    TX_THREAD thread{};
};

void JobEntry(ULONG_PTR input)
{
    Job* job = reinterpret_cast<Job*>(input);
    job->fn();
    job->done = true;
}

} // namespace

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Shell(const std::string& command, int* pStatus)
{
    std::string output;
    FILE* pPipe = popen((command + " 2>&1").c_str(), "r");
    if (pPipe == nullptr)
    {
        if (pStatus != nullptr)
            *pStatus = -1;
        return output;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    if (pStatus != nullptr)
        *pStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string SourcePath(const std::string& relative)
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    std::string dir;
    if (pSource != nullptr && *pSource != '\0')
        dir = std::string(pSource) + "/tests/unit/boot";
    else
    {
        const std::string file = __FILE__;
        dir = file.substr(0, file.find_last_of('/'));
    }
    return dir + "/" + relative;
}

std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args)
{
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3") +
                          " " + Quote(SourcePath(script));
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    int status = -1;
    const std::string output = Shell(command, &status);
    EXPECT_EQ(status, 0) << command << ": " << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void BootUnitTest::SetUp()
{
    txhost::reset_for_tests();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    char pattern[] = "/tmp/boot-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_monitor.state_dir = m_dir + "/state";
    m_monitor.virtual_epoch = kEpoch;
    m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
    ASSERT_TRUE(monitor_start(m_monitor));
    monConnect(monitor_entry_point(), nullptr, nullptr);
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
    if (m_bMounted)
        txhost::with_cpu([] { fx_media_close(&g_FileSystem_SD.m_Media); });
    if (m_bBoard)
        board::stop();
    g_SystemManager.m_bCardMounted = 0;
    monitor_stop();
    txhost::reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void BootUnitTest::Run(const std::function<void()>& fn, uint64_t max_ticks)
{
    // The kernel keeps the record of a thread that ended: each job has one of its own.
    static std::vector<std::unique_ptr<Job>> jobs;
    jobs.push_back(std::make_unique<Job>());
    Job* job = jobs.back().get();
    job->fn = fn;
    static char names[64][16];
    char* name = names[(jobs.size() - 1) % 64];
    snprintf(name, 16, "job %zu", jobs.size());
    txhost::with_cpu(
        [job, name]
        {
            tx_thread_create(&job->thread, name, JobEntry, reinterpret_cast<ULONG_PTR>(job), nullptr, 0, 10,
                             10, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    ASSERT_TRUE(txhost::advance_until([job] { return job->done; }, max_ticks)) << "the job did not end";
}

void BootUnitTest::MountCard(int kib, const std::vector<std::pair<std::string, std::string>>& files,
                             const std::function<void(std::vector<uint8_t>&)>& edit)
{
    const std::string path = m_dir + "/made.img";
    int status = -1;
    const std::string made = Shell("mkfs.fat -C " + Quote(path) + " " + std::to_string(kib), &status);
    ASSERT_EQ(status, 0) << made;
    for (const auto& [name, data] : files)
    {
        const std::string local = m_dir + "/put";
        WriteFile(local, data);
        const std::string out =
            Shell("mcopy -o -i " + Quote(path) + " " + Quote(local) + " ::" + Quote(name), &status);
        ASSERT_EQ(status, 0) << out;
    }
    const std::string bytes = ReadFile(path);
    m_image.assign(bytes.begin(), bytes.end());
    if (edit)
        edit(m_image);
    // The board's SD logic reports a card present; the media is served from memory.
    board::Settings board;
    board.serial.ptys = false;
    board.state_dir = m_dir;
    board.card_image = m_dir + "/present.img";
    board.card_mb = 1;
    board::start(board);
    m_bBoard = true;
    UINT opened = 99;
    txhost::with_cpu(
        [&]
        {
            fx_system_initialize();
            opened = fx_media_open(&g_FileSystem_SD.m_Media, "SD CARD", RamDriver, &m_image, m_memory.data(),
                                   static_cast<ULONG>(m_memory.size()));
        });
    ASSERT_EQ(opened, FX_SUCCESS);
    m_bMounted = true;
    g_SystemManager.m_bCardMounted = 1;
}

std::string BootUnitTest::SaveImage()
{
    txhost::with_cpu([] { fx_media_flush(&g_FileSystem_SD.m_Media); });
    const std::string path = m_dir + "/saved.img";
    WriteFile(path, std::string(m_image.begin(), m_image.end()));
    return path;
}

std::string BootUnitTest::FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    return std::string(reinterpret_cast<const char*>(tfshdr_data(pHeader)),
                       static_cast<size_t>(tfshdr_datalen(pHeader)));
}

uint32_t BootUnitTest::FlashFlags(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    return pHeader != nullptr ? tfshdr_flags(pHeader) : 0;
}

uint32_t BootUnitTest::FlashTime(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    return pHeader != nullptr ? tfshdr_mtime(pHeader) : 0;
}

int BootUnitTest::PutFlash(const char* szName, const std::string& data, const char* szFlags, uint32_t dwTime)
{
    int result = -99;
    txhost::with_cpu(
        [&]
        {
            g_ExternalTimeStamp = dwTime;
            result = mon_tfsadd(szName, nullptr, szFlags, reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
            g_ExternalTimeStamp = 0;
        });
    return result;
}

std::string BootUnitTest::CardFile(const char* szName)
{
    std::string data = "<missing>";
    txhost::with_cpu(
        [&]
        {
            static FX_FILE file;
            if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
                return;
            data.clear();
            char buffer[4096];
            for (;;)
            {
                ULONG got = 0;
                const UINT status = fx_file_read(&file, buffer, sizeof buffer, &got);
                data.append(buffer, got);
                if (status != FX_SUCCESS || got == 0)
                    break;
            }
            fx_file_close(&file);
        });
    return data;
}

void BootUnitTest::PutCard(const char* szName, const std::string& data, uint32_t dwTime)
{
    UINT status = 99;
    txhost::with_cpu(
        [&]
        {
            struct tm t;
            g_Peripheral.m_Clock.ConvertSecondsToStruct(dwTime, &t);
            fx_system_date_set(static_cast<UINT>(t.tm_year + 1900), static_cast<UINT>(t.tm_mon + 1),
                               static_cast<UINT>(t.tm_mday));
            fx_system_time_set(static_cast<UINT>(t.tm_hour), static_cast<UINT>(t.tm_min),
                               static_cast<UINT>(t.tm_sec));
            static FX_FILE file;
            FX_MEDIA* media = &g_FileSystem_SD.m_Media;
            fx_file_delete(media, szName);
            status = fx_file_create(media, szName);
            if (status == FX_SUCCESS)
                status = fx_file_open(media, &file, szName, FX_OPEN_FOR_WRITE);
            if (status == FX_SUCCESS)
            {
                if (!data.empty())
                    status = fx_file_write(&file, data.data(), static_cast<ULONG>(data.size()));
                fx_file_close(&file);
            }
        });
    ASSERT_EQ(status, FX_SUCCESS);
}

uint32_t BootUnitTest::CardTime(const char* szName)
{
    uint32_t dwTime = 0;
    txhost::with_cpu(
        [&]
        {
            UINT attributes = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            ULONG size = 0;
            if (fx_directory_information_get(&g_FileSystem_SD.m_Media, szName, &attributes, &size, &year,
                                             &month, &day, &hour, &minute, &second) != FX_SUCCESS)
                return;
            struct tm t = {};
            t.tm_year = static_cast<int>(year) - 1900;
            t.tm_mon = static_cast<int>(month) - 1;
            t.tm_mday = static_cast<int>(day);
            t.tm_hour = static_cast<int>(hour);
            t.tm_min = static_cast<int>(minute);
            t.tm_sec = static_cast<int>(second);
            dwTime = static_cast<uint32_t>(timegm(&t));
        });
    return dwTime;
}

std::vector<std::string> BootUnitTest::RecentLog()
{
    std::vector<std::string> lines;
    for (int i = 0; g_Log.GetRecent(i) != nullptr; i++)
        lines.push_back(std::to_string(g_Log.GetRecent(i)->m_byType) + " " + g_Log.GetRecent(i)->m_szText);
    return lines;
}

} // namespace boot_test
