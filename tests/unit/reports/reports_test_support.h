// Helpers of the report files' tests: the boot monitor on a scratch state folder with the
// kernel objects the writers use, running firmware code in a kernel thread, flash files, and
// the Python references beside the tests (ElementTree, hashlib).
#pragma once

#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "process_tools.h"
#include "xml_elements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace reports_test
{

class ReportsTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the job in a kernel thread and advances virtual time until it has finished.
    static bool RunInThread(const std::function<void()>& job, uint64_t max_ticks = 100000);

    std::string m_dir;
    testsupport::ScratchMonitor m_monitor;
};

// Flash files.
using testsupport::FlashFile;
using testsupport::PutFlashFile;

// A report's elements as ElementTree reads them.
using testsupport::Element;
using testsupport::Elements;

// Output lines of `python3 tests/unit/reports/<script> <args...>` (standard error joined).
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/reports/" + script, args, true);
}
// A scratch file with the data; removed by the caller.
std::string WriteTemp(const std::string& data);

} // namespace reports_test
