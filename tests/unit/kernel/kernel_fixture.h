// Shared set-up for the kernel's tests: a fresh kernel in virtual time, and a trace that the
// test's threads append to (only one flow runs at a time, so no locking is needed).
#pragma once

#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<std::string>& trace()
{
    static std::vector<std::string> t;
    return t;
}

inline void note(const std::string& s) { trace().push_back(s); }

inline std::string note_at(const std::string& s) { return s + "@" + std::to_string(tx_time_get()); }

class KernelTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        trace().clear();
    }
    void TearDown() override { txhost::reset_for_tests(); }

    static void start() { txhost::start_scheduler(); }

    static UINT spawn(TX_THREAD* t, const char* name, void (*entry)(ULONG_PTR), ULONG_PTR input, UINT prio,
                      UINT auto_start = TX_AUTO_START, UINT threshold = 99)
    {
        static char stack[1024];
        return tx_thread_create(t, name, entry, input, stack, sizeof stack, prio,
                                threshold == 99 ? prio : threshold, TX_NO_TIME_SLICE, auto_start);
    }
};
