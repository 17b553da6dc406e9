// Jobs in kernel threads for the tests.
#include "kernel_jobs.h"

#include "tx_host.h"

#include <deque>
#include <memory>
#include <vector>

namespace testsupport
{

namespace
{

struct Job
{
    std::function<void()> fn;
    bool done = false;
    TX_THREAD thread{};
};

void JobEntry(ULONG_PTR input)
{
    Job* job = reinterpret_cast<Job*>(input);
    job->fn();
    job->done = true;
}

// The kernel keeps a thread's name pointer: the names stay.
const char* KeptName(const std::string& name)
{
    static std::deque<std::string> names;
    names.push_back(name);
    return names.back().c_str();
}

} // namespace

bool RunInThread(const std::function<void()>& job, uint64_t max_ticks, const JobThread& thread)
{
    // Jobs stay allocated: a worker's record is deleted only before the next job, a thread of
    // its own never.
    static std::vector<std::unique_ptr<Job>> jobs;
    static Job worker;
    Job* current = &worker;
    if (thread.own_thread)
    {
        jobs.push_back(std::make_unique<Job>());
        current = jobs.back().get();
    }
    current->fn = job;
    current->done = false;
    const char* name =
        KeptName(thread.own_thread ? thread.name + " " + std::to_string(jobs.size()) : thread.name);
    const UINT priority = thread.priority;
    const bool reuse = !thread.own_thread;
    txhost::with_cpu(
        [current, name, priority, reuse]
        {
            if (reuse)
                tx_thread_delete(&current->thread);
            tx_thread_create(&current->thread, name, JobEntry, reinterpret_cast<ULONG_PTR>(current), nullptr,
                             0, priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    return txhost::advance_until([current] { return current->done; }, max_ticks);
}

} // namespace testsupport
