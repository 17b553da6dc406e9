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
#include <string>
#include <vector>

namespace
{

constexpr int kWarmUpSeconds = 30;
constexpr int kIdleSeconds = 600;

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : SIGNFW_PROGRAM;
    const int runs = bench::RunsFromEnvironment("BENCH_IDLE_RUNS", 5);
    bench::ScratchFolder scratch("bench-idle-XXXXXX");
    if (scratch.path().empty())
        return 1;
    const std::string state = scratch.path() + "/state";
    // The first run formats the card and writes the factory files: later runs find it warm.
    if (!bench::RunController(program, state, kWarmUpSeconds, 59).ok)
    {
        std::fprintf(stderr, "%s did not run on %s\n", program.c_str(), state.c_str());
        return 1;
    }
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i)
    {
        const bench::ProgramRun r = bench::RunController(program, state, kIdleSeconds, 59);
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
    std::printf(
        "raw host: two threads through POSIX semaphores: %.0f switches/s on two processors, %.0f on one\n",
        bench::host_switches_per_second(cpus[0], second), bench::host_switches_per_second(cpus[0], cpus[0]));
    std::printf("raw host: a loop woken by a 10 ms timer, nothing else: %.2f %% of a processor\n",
                100.0 * bench::timer_loop_share(500));
    return 0;
}
