// What the benchmarks share: the median of their runs, and the host they run the firmware's code
// on: a scratch folder that is removed when the benchmark ends, the boot monitor started silently
// in virtual time (the benchmark itself drives the clock), the board models, and files the
// tests' Python writers make, put into the monitor's flash.
#pragma once

#include "board.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench
{

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A fresh folder under /tmp named after the pattern ("bench-NAME-XXXXXX"); empty path when it
// could not be made.
class ScratchFolder
{
  public:
    explicit ScratchFolder(const char* szPattern)
    {
        std::string pattern = std::string("/tmp/") + szPattern;
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~ScratchFolder() { Remove(); }
    // Removes the folder now (a benchmark that leaves with std::_Exit runs no destructor).
    void Remove()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
        m_path.clear();
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// A count of runs from the environment variable, or the fallback when it is unset or not a
// positive number.
inline int RunsFromEnvironment(const char* szVariable, int fallback)
{
    const char* text = std::getenv(szVariable);
    const int runs = text != nullptr ? std::atoi(text) : 0;
    return runs > 0 ? runs : fallback;
}

// One run of a program to its end, its output dropped: whether it ended with status 0, its wall
// clock and its processor time (user and system).
struct ProgramRun
{
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
};

inline ProgramRun RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child)
        return run;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpu_s = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The firmware program (signfw) for that many seconds of controller time in virtual time on a
// state folder, on a loopback address of the benchmark's own (127.N.x.y from the process id), so
// that its ports never meet another controller's.
inline ProgramRun RunController(const std::string& program, const std::string& state, int seconds,
                                int network)
{
    const int pid = static_cast<int>(::getpid());
    const std::string bind = "127." + std::to_string(network) + "." + std::to_string((pid >> 8) & 0xFF) +
                             "." + std::to_string(pid & 0xFF);
    return RunProgram(
        {program, "--state", state, "--bind", bind, "--time", "virtual", "--for", std::to_string(seconds)});
}

// The boot monitor on a state folder, in virtual time that only the benchmark moves, its
// console output dropped: false when it could not start.
inline bool StartMonitor(const std::string& stateDir)
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = stateDir;
    monitor.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(monitor))
        return false;
    monConnect(monitor_entry_point(), nullptr, nullptr);
    return true;
}

// A scratch folder with the boot monitor running on its "state" folder.
class Host
{
  public:
    explicit Host(const char* szPattern) : m_scratch(szPattern)
    {
        m_bOk = !m_scratch.path().empty() && StartMonitor(State());
    }

    // False when the folder or the monitor could not be made.
    bool Ok() const { return m_bOk; }
    std::string State() const { return m_scratch.path() + "/state"; }
    void Remove() { m_scratch.Remove(); }

    // The board models, without pseudo-terminals; their state files in the state folder when asked.
    void StartBoard(bool bStateFiles = false) const
    {
        board::Settings settings;
        if (bStateFiles)
            settings.state_dir = State();
        settings.serial.ptys = false;
        board::start(settings);
    }

    // Runs one of the tests' Python file writers (script below the source folder, then its
    // arguments, where "{}" stands for the file it writes) and puts the file into the monitor's
    // flash under the name: the file's size, or -1 (with the reason on stderr) when either failed.
    long AddWrittenFile(const std::string& script, const std::string& args, const char* szFlashName) const
    {
        const std::string path = m_scratch.path() + "/written";
        std::string line = args;
        for (size_t at = line.find("{}"); at != std::string::npos; at = line.find("{}", at))
            line.replace(at, 2, "'" + path + "'");
        const std::string command = "/usr/bin/python3 '" + std::string(SIGNFW_SOURCE_DIR) + "/" + script +
                                    "' " + line + " > /dev/null";
        if (std::system(command.c_str()) != 0)
        {
            std::fprintf(stderr, "%s: the writer failed\n", script.c_str());
            return -1;
        }
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (mon_tfsadd(szFlashName, nullptr, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size())) != 0)
        {
            std::fprintf(stderr, "%s does not fit in flash\n", szFlashName);
            return -1;
        }
        return static_cast<long>(bytes.size());
    }

  private:
    ScratchFolder m_scratch;
    bool m_bOk = false;
};

} // namespace bench
