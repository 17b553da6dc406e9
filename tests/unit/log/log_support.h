// Shared set-up of the event-log tests: the boot monitor on a scratch state folder in virtual
// time (its flash holds LOG.XML while no card is ready), the event log back at its defaults,
// and Python's ElementTree as the outside reader of a LOG.XML.
#pragma once

#include "Managers.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace log_test
{

// 2026-03-01 12:00:00 UTC.
constexpr int64_t kEpoch = 1772366400;

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string SourceDir()
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    if (pSource != nullptr && *pSource != '\0')
        return std::string(pSource) + "/tests/unit/log";
    const std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/'));
}

// Output lines of a shell command; its exit status in *pStatus.
inline std::vector<std::string> Shell(const std::string& command, int* pStatus = nullptr)
{
    std::vector<std::string> lines;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr)
        return lines;
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    if (pStatus != nullptr)
        *pStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One entry as ElementTree reads it.
struct ParsedEntry
{
    int64_t sec = 0;
    int code = 0;
    std::string ds;  // decoded text, UTF-8
    std::string dur; // "-" when absent
};

struct ParsedLog
{
    std::string error; // empty when well-formed
    std::string root;
    std::vector<ParsedEntry> entries;
};

inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    if (hex == "-")
        return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The log text read by Python's ElementTree.
inline ParsedLog ParseWithElementTree(const std::string& text)
{
    char path[] = "/tmp/log-xml-XXXXXX";
    const int fd = mkstemp(path);
    ParsedLog log;
    if (fd < 0)
    {
        log.error = "no temporary file";
        return log;
    }
    ::close(fd);
    WriteFile(path, text);
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    const std::string command =
        Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3") + " " +
        Quote(SourceDir() + "/log_reference.py") + " entries " + Quote(path);
    int status = -1;
    const auto lines = Shell(command, &status);
    std::remove(path);
    if (status != 0 || lines.empty())
    {
        log.error = "reference script failed";
        return log;
    }
    for (const std::string& line : lines)
    {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "error")
            in >> log.error;
        else if (kind == "root")
            in >> log.root;
        else
        {
            ParsedEntry e;
            std::string hex;
            in >> e.sec >> e.code >> hex >> e.dur;
            e.ds = FromHex(hex);
            log.entries.push_back(e);
        }
    }
    return log;
}

// The boot monitor on a scratch folder; the event log at its defaults with no card ready.
class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        char pattern[] = "/tmp/log-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_monitor.state_dir = m_dir;
        m_monitor.virtual_epoch = kEpoch;
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(StartMonitor());
        g_Log.SetLogLevel(255);
        g_Log.SetMaxLogSize(100000);
        g_SystemManager.m_bCardMounted = 0;
        g_Peripheral.m_Clock.SetTimeZoneOffset(0);
        g_Peripheral.m_Clock.EnableDaylightSavings(false);
    }

    void TearDown() override
    {
        g_SystemManager.m_bCardMounted = 0;
        monitor_stop();
        txhost::reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    bool StartMonitor()
    {
        if (!monitor_start(m_monitor))
            return false;
        monConnect(monitor_entry_point(), nullptr, nullptr);
        return true;
    }

    // The real-time clock at the given local standard seconds.
    static void SetClock(uint32_t dwSeconds)
    {
        struct tm t;
        g_Peripheral.m_Clock.ConvertSecondsToStruct(dwSeconds, &t);
        mon_settime(&t);
    }

    // The whole flash copy of LOG.XML ("<missing>" when there is none).
    static std::string FlashLog()
    {
        tfshdr* pHeader = mon_tfsstat("LOG.XML");
        if (pHeader == nullptr)
            return "<missing>";
        return std::string(reinterpret_cast<const char*>(tfshdr_data(pHeader)),
                           static_cast<size_t>(tfshdr_size(pHeader)));
    }

    // Its written part: up to the last byte that is not 0xFF.
    static std::string FlashWritten()
    {
        std::string data = FlashLog();
        if (data == "<missing>")
            return std::string();
        while (!data.empty() && static_cast<unsigned char>(data.back()) == 0xFF)
            data.pop_back();
        return data;
    }

    std::string m_dir;
    std::string m_console;
    MonitorSettings m_monitor;
};

inline std::string Line(int64_t sec, int code, const std::string& ds)
{
    return "<ENT sec=\"" + std::to_string(sec) + "\" code=\"" + std::to_string(code) + "\" ds=\"" + ds +
           "\"/>\r\n";
}

inline int CountOf(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        n++;
    return n;
}

} // namespace log_test
