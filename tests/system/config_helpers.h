// Helpers of the configuration system tests: running firmware code in a kernel thread of the
// booted firmware, flash files, the event log, and Python's ElementTree on a text.
#pragma once

#include "Managers.h"
#include "PlaylistManager.h"
#include "file_tools.h"
#include "firmware_fixture.h"
#include "firmware_state.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "process_tools.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace config_test
{

// Runs the job in a kernel thread (priority 20, below the firmware's own) and advances virtual
// time until it has finished; false when it did not finish within max_ticks.
inline bool RunInThread(const std::function<void()>& job, uint64_t max_ticks = 2000)
{
    return testsupport::RunInThread(job, max_ticks, {"config test", 20, false});
}

using testsupport::Env;
using testsupport::FlashFile;
using testsupport::FlashFlags;
using testsupport::LogCount;
using testsupport::LogSize;
using testsupport::PutFlashFile;

// The names of the playlist's entries in order.
inline std::string PlaylistNames()
{
    std::string s;
    for (int i = 0; g_PlaylistManager.GetEntry(i) != nullptr; i++)
        s += std::string(i ? " " : "") +
             reinterpret_cast<CPlaylistEntry*>(g_PlaylistManager.GetEntry(i))->m_szName;
    return s;
}

// "ok" when Python's ElementTree reads the text as XML, else its complaint.
inline std::string ElementTreeVerdict(const std::string& text)
{
    std::string path = testsupport::ScratchRoot() + "/config-xml-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return "no temporary file";
    ::close(fd);
    testsupport::WriteFile(path, text);
    std::string output;
    testsupport::Shell(
        testsupport::PythonPath() +
            " -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1]); print(\"ok\")' " + path,
        &output);
    unlink(path.c_str());
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

} // namespace config_test
