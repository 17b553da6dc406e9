// The raw host figures the benchmarks print beside their own: two host threads handing a token
// back and forth through POSIX semaphores, and a bare loop that wakes on a 10 ms host timer the
// way the real-time kernel's idle loop does (what one tick costs the host before any work).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace bench
{

// Two host threads, both allowed on the two given processors (or on one, when they are the
// same): switches (hand-overs) per second.
inline double host_switches_per_second(int cpu_a, int cpu_b)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kHostRounds = 50000;
    sem_t to_a, to_b;
    sem_init(&to_a, 0, 0);
    sem_init(&to_b, 0, 0);
    auto pin = [cpu_a, cpu_b](std::thread& t)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_a, &set);
        CPU_SET(cpu_b, &set);
        pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
    };
    auto t0 = Clock::now();
    std::thread b(
        [&]
        {
            for (int i = 0; i < kHostRounds; ++i)
            {
                sem_wait(&to_b);
                sem_post(&to_a);
            }
        });
    std::thread a(
        [&]
        {
            for (int i = 0; i < kHostRounds; ++i)
            {
                sem_post(&to_b);
                sem_wait(&to_a);
            }
        });
    pin(a);
    pin(b);
    a.join();
    b.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sem_destroy(&to_a);
    sem_destroy(&to_b);
    return 2.0 * kHostRounds / seconds;
}

inline std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    if (cpus.empty())
        cpus.push_back(0);
    return cpus;
}

// A loop that only waits on a periodic 10 ms timer through epoll and reads it, for the given
// number of ticks: the processor time it took, as a share of one processor (0.01 = 1 %).
inline double timer_loop_share(int ticks)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ep < 0 || tfd < 0)
        return -1;
    itimerspec spec{};
    spec.it_value.tv_nsec = 10000000;
    spec.it_interval.tv_nsec = 10000000;
    ::timerfd_settime(tfd, 0, &spec, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    auto seconds = [](clockid_t clock)
    {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double wall0 = seconds(CLOCK_MONOTONIC), cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < ticks; ++i)
    {
        epoll_event got[4];
        if (::epoll_wait(ep, got, 4, -1) > 0)
        {
            uint64_t expiries = 0;
            [[maybe_unused]] const ssize_t n = ::read(tfd, &expiries, sizeof expiries);
        }
    }
    const double wall = seconds(CLOCK_MONOTONIC) - wall0, cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    ::close(tfd);
    ::close(ep);
    return wall > 0 ? cpu / wall : 0;
}

} // namespace bench
