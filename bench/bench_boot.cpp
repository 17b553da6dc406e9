// Boot benchmark: the wall-clock time of one boot from the kernel's start to the steady
// heartbeat (the identity handed to the web services), in virtual time, against the controller
// time that boot covers. On a fresh state folder (flash written, card partitioned and formatted)
// and on a warm one (booted before). Each boot runs in a child process of its own, since the
// firmware's managers are built once per process. Prints medians of several runs; not a test.
#include "Managers.h"
#include "board.h"
#include "monitor.h"
#include "startup.h"
#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const int kRuns = std::getenv("BOOT_BENCH_RUNS") ? std::atoi(std::getenv("BOOT_BENCH_RUNS")) : 7;
constexpr uint64_t kMaxTicks = 200 * 100;

struct Figures
{
    double wall_s = 0;       // host time from the kernel's start to the steady state
    double controller_s = 0; // controller time the boot covered
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One boot in this (child) process; writes its figures to fd.
[[noreturn]] void boot_child(const std::string& state, int fd)
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = state;
    monitor.stdout_writer = [](const char*, size_t) {};
    const auto start = std::chrono::steady_clock::now();
    if (!monitor_start(monitor))
        _exit(2);
    board::Settings settings;
    settings.serial.ptys = false;
    settings.state_dir = state;
    settings.card_mb = 512;
    board::start(settings);
    firmware_main();
    const bool steady =
        txhost::advance_until([] { return g_WebClientManager.m_szGuid[0] != '\0'; }, kMaxTicks);
    Figures f;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.controller_s = static_cast<double>(txhost::ticks()) * txhost::kTickMs / 1000.0;
    if (write(fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        _exit(3);
    std::fflush(nullptr);
    _exit(steady ? 0 : 1);
}

bool boot_once(const std::string& state, Figures* pFigures)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        close(fds[0]);
        boot_child(state, fds[1]);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    *pFigures = f;
    return true;
}

std::string new_dir()
{
    char pattern[] = "/tmp/bench-boot-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? std::string(dir) : std::string();
}

void report(const char* what, const std::vector<Figures>& runs)
{
    std::vector<double> wall, controller, ratio;
    for (const Figures& f : runs)
    {
        wall.push_back(f.wall_s);
        controller.push_back(f.controller_s);
        ratio.push_back(f.controller_s > 0 ? f.wall_s / f.controller_s : 0);
    }
    std::printf(
        "%-6s boot to steady state: %7.1f ms wall for %5.2f s of controller time; wall/controller %.4f "
        "(%.0fx faster than real time); medians of %zu\n",
        what, median(wall) * 1000, median(controller), median(ratio),
        median(ratio) > 0 ? 1 / median(ratio) : 0.0, runs.size());
}

} // namespace

int main()
{
    std::vector<Figures> fresh, warm;
    std::vector<std::string> dirs;
    for (int i = 0; i < kRuns; i++)
    {
        dirs.push_back(new_dir());
        Figures f;
        if (!boot_once(dirs.back() + "/state", &f))
        {
            std::fprintf(stderr, "a fresh boot did not reach its steady state\n");
            return 1;
        }
        fresh.push_back(f);
    }
    // Warm: the first fresh folder again, now with its flash files, card and logs.
    for (int i = 0; i < kRuns; i++)
    {
        Figures f;
        if (!boot_once(dirs.front() + "/state", &f))
        {
            std::fprintf(stderr, "a warm boot did not reach its steady state\n");
            return 1;
        }
        warm.push_back(f);
    }
    report("fresh", fresh);
    report("warm", warm);
    for (const std::string& dir : dirs)
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
