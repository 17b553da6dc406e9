// A kernel thread of the booted firmware that runs a test's steps one at a time: each step is
// started by the test and marks its end, so the test can see which steps still wait (for a lock).
#pragma once

#include "Managers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <functional>

namespace system_test
{

struct Actor
{
    TX_THREAD thread{};
    std::function<void()> steps[4];
    volatile int started = 0;
    volatile int finished = 0;

    static void Entry(ULONG_PTR input)
    {
        Actor* a = reinterpret_cast<Actor*>(input);
        for (int i = 0; i < 4 && a->steps[i]; i++)
        {
            while (a->started <= i)
                tx_thread_sleep(1);
            a->steps[i]();
            a->finished = i + 1;
        }
        for (;;)
            tx_thread_sleep(100);
    }

    // Starts the thread, at priority 20 unless another is given (0 highest).
    void Start(const char* szName, UINT priority = 20)
    {
        txhost::with_cpu(
            [&]
            {
                tx_thread_create(&thread, szName, Entry, reinterpret_cast<ULONG_PTR>(this), nullptr, 0,
                                 priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
            });
    }

    // Starts the next step and advances time until it has ended; false when it has not within
    // the ticks given (it is then waiting for a lock).
    bool Step(uint64_t max_ticks = 500)
    {
        const int n = started + 1;
        started = n;
        return txhost::advance_until([this, n] { return finished >= n; }, max_ticks);
    }
};

// Keeps the display from loading messages (it would play the test's entries and drop those it
// cannot show): a thread takes its load lock for good.
inline void HoldTheDisplay()
{
    static Actor display;
    display.steps[0] = [] { tx_mutex_get(&g_Display.m_LoadNextMutex, TX_WAIT_FOREVER); };
    display.Start("display stopper");
    ASSERT_TRUE(display.Step(1000));
}

} // namespace system_test
