// The main of every test program: GoogleTest's, with three additions.
// - The CI switch. With SIGNFW_CI=1 in the environment (.ci/run sets it) a case that skips
//   fails instead, with its reason. On a developer's machine a case may skip for want of a tool
//   or of root; in CI that is a broken set-up, and a green run must mean that every case ran.
// - One process per case, for the programs built with SIGNFW_CASE_PER_PROCESS (the system
//   tests: the firmware's managers are built once per process, so one process boots one
//   controller). A run that selects more than one case runs each in a child process of its own,
//   one after another, and sums up; a run of one named case (as CTest starts them) runs here.
// - Python's own buffering for the scripts the tests start. With PYTHONUNBUFFERED set (some
//   shells and containers set it) a reference script writes each output line with a system call
//   of its own, and the test reads it with another: the date references' million lines then cost
//   five times the processor time of the test itself. The scripts that talk line by line flush
//   each line themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef SIGNFW_CASE_PER_PROCESS
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace
{

bool InCi()
{
    const char* value = std::getenv("SIGNFW_CI");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Turns a skipped case into a failed one. It comes before the result printer, so that the
// case is reported as failed with the skip's reason beside it.
class SkipFailsInCi : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!info.result()->Skipped())
            return;
        // Reported where the case skipped, with the skip's own message: what was missing.
        for (int i = 0; i < info.result()->total_part_count(); i++)
        {
            const ::testing::TestPartResult& part = info.result()->GetTestPartResult(i);
            if (part.skipped())
                ADD_FAILURE_AT(part.file_name() != nullptr ? part.file_name() : "unknown", part.line_number())
                    << "skipped, and in CI (SIGNFW_CI=1) every case must run: " << part.message();
        }
    }
};

#ifdef SIGNFW_CASE_PER_PROCESS

// This program's path, as the children start it.
std::string Program()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The case names the filter selects, as "Suite.Name", read from this program's own listing;
// false when the listing could not be made.
bool SelectedCases(std::vector<std::string>& cases)
{
    const std::string command =
        "'" + Program() + "' --gtest_list_tests '--gtest_filter=" + GTEST_FLAG_GET(filter) + "'";
    FILE* listing = ::popen(command.c_str(), "r");
    if (listing == nullptr)
        return false;
    std::string suite;
    char line[4096];
    while (std::fgets(line, sizeof line, listing) != nullptr)
    {
        std::string text(line);
        const size_t end = text.find_first_of(" #\r\n");
        if (text[0] != ' ')
            suite = text.substr(0, end);
        else if (const size_t begin = text.find_first_not_of(' '); begin != std::string::npos)
            cases.push_back(suite + text.substr(begin, text.find_first_of(" #\r\n", begin) - begin));
    }
    return ::pclose(listing) == 0;
}

// Runs one case in a child process of this program; whether it passed.
bool RunCaseInChild(const std::string& name)
{
    const std::string program = Program();
    const std::string filter = "--gtest_filter=" + name;
    const std::string color = std::string("--gtest_color=") + GTEST_FLAG_GET(color);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()),
                               const_cast<char*>(color.c_str()), nullptr};
    std::fflush(stdout);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the filter names exactly one case (no patterns, no list, no exclusions).
bool NamesOneCase(const std::string& filter)
{
    return filter.find_first_of("*?:-") == std::string::npos;
}

int RunEachCaseInItsOwnProcess()
{
    std::vector<std::string> cases;
    if (!SelectedCases(cases))
    {
        std::printf("[  FAILED  ] the cases could not be listed\n");
        return 1;
    }
    std::vector<std::string> failed;
    for (const std::string& name : cases)
        if (!RunCaseInChild(name))
            failed.push_back(name);
    std::printf("[==========] %zu cases, each in a process of its own (one process boots one controller)\n",
                cases.size());
    std::printf("[  PASSED  ] %zu cases.\n", cases.size() - failed.size());
    if (failed.empty())
        return 0;
    std::printf("[  FAILED  ] %zu cases, listed below:\n", failed.size());
    for (const std::string& name : failed)
        std::printf("[  FAILED  ] %s\n", name.c_str());
    return 1;
}

#endif

} // namespace

int main(int argc, char** argv)
{
    ::unsetenv("PYTHONUNBUFFERED");
    ::testing::InitGoogleTest(&argc, argv);
#ifdef SIGNFW_CASE_PER_PROCESS
    if (!GTEST_FLAG_GET(list_tests) && !NamesOneCase(GTEST_FLAG_GET(filter)))
        return RunEachCaseInItsOwnProcess();
#endif
    if (InCi())
    {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
        listeners.Append(new SkipFailsInCi);
        if (printer != nullptr)
            listeners.Append(printer);
    }
    return RUN_ALL_TESTS();
}
