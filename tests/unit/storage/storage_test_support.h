// Helpers of the storage tests: Python reference scripts beside the tests, fixture files, the
// boot monitor started on a scratch state folder (for the environment and the flash), and a
// parse of a configuration text by the global configuration file object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage_test
{

// Output lines of `python3 tests/unit/storage/<script> <args...>`; fails the test when the
// script cannot run or exits non-zero.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args);
// Path of a file under tests/unit/storage.
std::string SourcePath(const std::string& relative);
std::string ReadFile(const std::string& path);
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

// The monitor on a fresh state folder, with the firmware's binding connected to it; removed
// again at the end of the test.
class MonitorSandbox
{
  public:
    MonitorSandbox();
    ~MonitorSandbox();
    // The data of a flash file, or "<missing>".
    std::string FlashFile(const char* szName) const;
    std::string Env(const char* szName) const;

  private:
    std::string m_dir;
};

// Parses the text with g_ConfigFile from the configuration start state; returns the parse
// result (1 accepted) and leaves the state reached in *pState when given.
int ParseConfigText(const std::string& text, int* pState = nullptr);

} // namespace storage_test
