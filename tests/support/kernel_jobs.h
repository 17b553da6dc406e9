// Firmware code run by a test in a kernel thread, with virtual time advanced until it is done.
#pragma once

#include "tx_api.h"

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport
{

// The kernel thread a job runs in.
struct JobThread
{
    std::string name;
    UINT priority = 20;
    // true: every job gets a thread of its own, named "<name> <count>" and kept (the kernel keeps
    // the record of a thread that ended); false: one worker thread of that name, deleted and
    // made anew for every job.
    bool own_thread = false;
};

// Runs the job in a kernel thread and advances virtual time until it has returned; false when
// it did not within max_ticks. Called from the test's host thread, not from a kernel thread.
bool RunInThread(const std::function<void()>& job, uint64_t max_ticks, const JobThread& thread);

} // namespace testsupport
