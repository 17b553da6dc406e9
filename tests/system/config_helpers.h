// Helpers of the configuration system tests: running firmware code in a kernel thread of the
// booted firmware, flash files, the event log, and Python's ElementTree on a text.
#pragma once

#include "Managers.h"
#include "firmware_fixture.h"
#include "mon_services.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace config_test
{

inline TX_THREAD& WorkerThread()
{
    static TX_THREAD s_thread;
    return s_thread;
}

inline std::function<void()>& WorkerJob()
{
    static std::function<void()> s_job;
    return s_job;
}

inline bool& WorkerDone()
{
    static bool s_done = false;
    return s_done;
}

inline void WorkerEntry(ULONG_PTR)
{
    WorkerJob()();
    WorkerDone() = true;
}

// Runs the job in a kernel thread (priority 20, below the firmware's own) and advances virtual
// time until it has finished; false when it did not finish within max_ticks.
inline bool RunInThread(const std::function<void()>& job, uint64_t max_ticks = 2000)
{
    WorkerJob() = job;
    WorkerDone() = false;
    txhost::with_cpu(
        []
        {
            tx_thread_delete(&WorkerThread());
            tx_thread_create(&WorkerThread(), "config test", WorkerEntry, 0, nullptr, 0, 20, 20,
                             TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    return txhost::advance_until([] { return WorkerDone(); }, max_ticks);
}

inline std::string FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

inline uint32_t FlashFlags(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    return pHeader != nullptr ? tfshdr_flags(pHeader) : 0;
}

inline int PutFlashFile(const char* szName, const std::string& data, const char* szFlags = "")
{
    return mon_tfsadd(szName, nullptr, szFlags, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
}

inline std::string Env(const char* szName)
{
    const char* pValue = mon_getenv(szName);
    return pValue != nullptr ? pValue : "<unset>";
}

// How many of the newest event-log entries have this type and text.
inline int LogCount(int nType, const std::string& text)
{
    int n = 0;
    for (int i = 0; g_Log.GetRecent(i) != nullptr; i++)
        if (g_Log.GetRecent(i)->m_byType == nType && text == g_Log.GetRecent(i)->m_szText)
            n++;
    return n;
}

inline int LogSize()
{
    int n = 0;
    while (g_Log.GetRecent(n) != nullptr)
        n++;
    return n;
}

// "ok" when Python's ElementTree reads the text as XML, else its complaint.
inline std::string ElementTreeVerdict(const std::string& text)
{
    char path[] = "/tmp/config-xml-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "no temporary file";
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    ::close(fd);
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    const std::string command =
        std::string((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3") +
        " -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1]); print(\"ok\")' " + path + " 2>&1";
    std::string output;
    if (FILE* pPipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
            output.append(buffer, n);
        pclose(pPipe);
    }
    unlink(path);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

} // namespace config_test
