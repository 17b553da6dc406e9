// Idle benchmark: what the controller costs while nothing happens. The program itself runs a
// warm 600 s of the factory configuration in virtual time (`signfw --state S --time virtual
// --for 600` on a state folder that a first run has booted), several times; beside it the raw
// host figures: two host threads handing a token back and forth through POSIX semaphores, and a
// bare loop that wakes on a 10 ms host timer as the real-time idle loop does (what a controller
// in real time pays per tick before any work). Prints medians; not a test.
//
//   bench_idle [PATH_TO_SIGNFW]     (default: the program built beside it)
//   BENCH_IDLE_RUNS=N               timed runs of 600 s (default 5)
#include "bench_support.h"
#include "host_reference.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

constexpr int kWarmUpSeconds = 30;
constexpr int kIdleSeconds = 600;

struct Run
{
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
};

// One run of the program for that many seconds of controller time, its output dropped.
Run run_program(const std::string& program, const std::string& state, int seconds)
{
    // A loopback address of the benchmark's own keeps its ports from any other controller's.
    const int pid = static_cast<int>(::getpid());
    const std::string bind = "127.59." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
    const std::string for_seconds = std::to_string(seconds);
    std::vector<std::string> args = {program, "--state", state,           "--bind", bind,
                                     "--time", "virtual", "--for", for_seconds};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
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

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : SIGNFW_PROGRAM;
    const char* runs_text = std::getenv("BENCH_IDLE_RUNS");
    const int runs = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    bench::ScratchFolder scratch("bench-idle-XXXXXX");
    if (scratch.path().empty())
        return 1;
    const std::string state = scratch.path() + "/state";
    // The first run formats the card and writes the factory files: later runs find it warm.
    if (!run_program(program, state, kWarmUpSeconds).ok)
    {
        std::fprintf(stderr, "%s did not run on %s\n", program.c_str(), state.c_str());
        return 1;
    }
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i)
    {
        const Run r = run_program(program, state, kIdleSeconds);
        if (!r.ok)
        {
            std::fprintf(stderr, "a run of %d s did not end in order\n", kIdleSeconds);
            return 1;
        }
        wall.push_back(r.wall_s);
        cpu.push_back(r.cpu_s);
    }
    const double median_wall = bench::Median(wall);
    std::printf("warm %d s of the factory configuration in virtual time: %.3f s wall (%.0fx real time), "
                "%.3f s cpu; medians of %d\n",
                kIdleSeconds, median_wall, median_wall > 0 ? kIdleSeconds / median_wall : 0.0,
                bench::Median(cpu), runs);

    const std::vector<int> cpus = bench::allowed_cpus();
    const int second = cpus.size() > 1 ? cpus[1] : cpus[0];
    std::printf("raw host: two threads through POSIX semaphores: %.0f switches/s on two processors, %.0f on one\n",
                bench::host_switches_per_second(cpus[0], second),
                bench::host_switches_per_second(cpus[0], cpus[0]));
    std::printf("raw host: a loop woken by a 10 ms timer, nothing else: %.2f %% of a processor\n",
                100.0 * bench::timer_loop_share(500));
    return 0;
}
