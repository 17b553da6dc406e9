// Helpers of the storage tests: Python reference scripts beside the tests, fixture files, the
// boot monitor started on a scratch state folder (for the environment and the flash), and a
// parse of a configuration text by the global configuration file object.
#pragma once

#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage_test
{

// Output lines of `python3 tests/unit/storage/<script> <args...>`; fails the test when the
// script cannot run or exits non-zero.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/storage/" + script, args);
}
// Path of a file under tests/unit/storage.
inline std::string SourcePath(const std::string& relative)
{
    return testsupport::TestsPath("unit/storage/" + relative);
}
using testsupport::ReadFile;
using testsupport::ToHex;
inline std::string FromHex(const std::string& hex)
{
    return testsupport::FromHexString(hex);
}

// The monitor on a fresh state folder, with the firmware's binding connected to it; removed
// again at the end of the test.
class MonitorSandbox
{
  public:
    MonitorSandbox();
    ~MonitorSandbox() { m_monitor.Stop(); }
    // The data of a flash file, or "<missing>".
    std::string FlashFile(const char* szName) const { return testsupport::FlashFile(szName); }
    std::string Env(const char* szName) const { return testsupport::Env(szName); }

  private:
    testsupport::ScratchMonitor m_monitor;
};

// Parses the text with g_ConfigFile from the configuration start state; returns the parse
// result (1 accepted) and leaves the state reached in *pState when given.
int ParseConfigText(const std::string& text, int* pState = nullptr);

// Cases of the configuration reader. The reader keeps records of its own between parses and
// adds to the port and output tables, all of which live as long as the program: each case
// starts from them as the program starts.
class ConfigReaderTest : public ::testing::Test
{
  protected:
    void SetUp() override;
};

} // namespace storage_test
