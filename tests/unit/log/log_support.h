// Shared set-up of the event-log tests: the boot monitor on a scratch state folder in virtual
// time (its flash holds LOG.XML while no card is ready), the event log back at its defaults,
// and Python's ElementTree as the outside reader of a LOG.XML.
#pragma once

#include "Managers.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace log_test
{

// 2026-03-01 12:00:00 UTC.
constexpr int64_t kEpoch = 1772366400;

using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Output lines of a shell command (its standard output); its exit status in *pStatus.
inline std::vector<std::string> Shell(const std::string& command, int* pStatus = nullptr)
{
    std::string output;
    const int status = testsupport::Shell(command, &output, false);
    if (pStatus != nullptr)
        *pStatus = status;
    return testsupport::Lines(output);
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

// The log text read by Python's ElementTree.
inline ParsedLog ParseWithElementTree(const std::string& text)
{
    std::string path = testsupport::ScratchRoot() + "/log-xml-XXXXXX";
    const int fd = mkstemp(path.data());
    ParsedLog log;
    if (fd < 0)
    {
        log.error = "no temporary file";
        return log;
    }
    ::close(fd);
    WriteFile(path, text);
    const std::string command = Quote(testsupport::PythonPath()) + " " +
                                Quote(testsupport::TestsPath("unit/log/log_reference.py")) + " entries " +
                                Quote(path);
    int status = -1;
    const auto lines = Shell(command, &status);
    std::remove(path.c_str());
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
            e.ds = testsupport::FromHexString(hex);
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
        m_monitor.virtual_epoch = kEpoch;
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "log-test"));
        m_dir = m_scratch.Dir();
        g_Log.SetLogLevel(255);
        g_Log.SetMaxLogSize(100000);
        g_SystemManager.m_bCardMounted = 0;
        g_Peripheral.m_Clock.SetTimeZoneOffset(0);
        g_Peripheral.m_Clock.EnableDaylightSavings(false);
    }

    void TearDown() override
    {
        g_SystemManager.m_bCardMounted = 0;
        m_scratch.Stop();
        txhost::reset_for_tests();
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
    testsupport::ScratchMonitor m_scratch;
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
