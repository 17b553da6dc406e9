// Helpers of the report files' tests: the boot monitor on a scratch state folder with the
// kernel objects the writers use, running firmware code in a kernel thread, flash files, and
// the Python references beside the tests (ElementTree, hashlib).
#pragma once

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
};

// Flash files.
std::string FlashFile(const char* szName);
int PutFlashFile(const char* szName, const std::string& data, const char* szFlags = "");

// One element of a report as ElementTree reads it: the tag and the attributes in document order.
struct Element
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;

    // The attribute's value, or "<none>".
    std::string Get(const std::string& name) const;
    std::vector<std::string> Names() const;
};

// The elements of an XML text in document order (the root first); a malformed text fails the
// test and gives none.
std::vector<Element> Elements(const std::string& text);

// Output lines of `python3 tests/unit/reports/<script> <args...>`.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args);
std::string SourcePath(const std::string& relative);
// A scratch file with the data; removed by the caller.
std::string WriteTemp(const std::string& data);

} // namespace reports_test
