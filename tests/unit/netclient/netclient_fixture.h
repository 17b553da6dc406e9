// Shared set-up for the network clients' tests: the stack's test bed (a fresh kernel in virtual
// time, an IP instance on a loopback address of the test's own), the Python servers of
// tests/unit/netclient/peers.py, and a kernel thread that runs one client call at a time.
#pragma once

#include "../netstack/netstack_fixture.h"
#include "line_script.h"

#include <cstdint>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The loopback address of the test's k-th server (k below 6). Tests run side by side, so every
// process takes its own block of eight addresses from its process id (blocks repeat only 8,192
// ids apart); a test may use the block's further addresses as ServerAddress(k) + 1 to + 7.
inline uint32_t ServerAddress(int k = 0)
{
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    return (127u << 24) | ((250u + static_cast<uint32_t>(k)) << 16) | (((pid >> 5) & 0xFFu) << 8) | ((pid & 0x1Fu) << 3);
}

// Bytes as the peers exchange them: hexadecimal text on their lines.
using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string ToHex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b)
    {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A peers.py server: its output read line by line, lines written to its standard input.
class NetPeer : public testsupport::LineScript
{
  public:
    explicit NetPeer(const std::vector<std::string>& args) : LineScript("unit/netclient/peers.py", args) {}

    // The next output line ("" when none came in time).
    std::string line(int timeout_ms = 10000) { return Line(timeout_ms); }
    // The next line that starts with the prefix, without it.
    std::string expect(const std::string& prefix, int timeout_ms = 10000) { return Expect(prefix, timeout_ms); }
    void send(const std::string& text) { Write(text); }
    int port() { return Port(); }
};

class NetClientTest : public NetstackTest
{
  public:
    // Runs fn in a kernel thread of the given priority; done() tells when it has returned.
    void start(std::function<void()> fn, UINT priority = 10)
    {
        auto job = std::make_unique<Job>();
        job->fn = std::move(fn);
        Job* raw = job.get();
        jobs_.push_back(std::move(job));
        ASSERT_EQ(tx_thread_create(&raw->thread, "client test", &NetClientTest::entry,
                                   reinterpret_cast<ULONG_PTR>(raw), raw->stack, sizeof raw->stack, priority,
                                   priority, TX_NO_TIME_SLICE, TX_AUTO_START),
                  TX_SUCCESS);
    }
    bool done(size_t i = SIZE_MAX) const
    {
        if (i == SIZE_MAX)
            i = jobs_.size() - 1;
        return jobs_[i]->finished;
    }
    // Runs fn in a thread and lets it finish: host I/O settles in real time, and virtual time
    // moves on only when nothing has happened for a little while (a time-out is then due).
    bool run(std::function<void()> fn, uint64_t max_ticks = 100000)
    {
        start(std::move(fn));
        return finish(max_ticks);
    }
    bool finish(uint64_t max_ticks = 100000)
    {
        const uint64_t end = txhost::ticks() + max_ticks;
        while (!all_done() && txhost::ticks() < end)
        {
            settle([this] { return all_done(); }, 30);
            if (!all_done())
                txhost::advance(10);
        }
        return all_done();
    }
    bool all_done() const
    {
        for (const auto& j : jobs_)
            if (!j->finished)
                return false;
        return true;
    }

  private:
    struct Job
    {
        TX_THREAD thread{};
        std::function<void()> fn;
        volatile bool finished = false;
        uint8_t stack[8192];
    };
    static void entry(ULONG_PTR input)
    {
        Job* job = reinterpret_cast<Job*>(input);
        job->fn();
        job->finished = true;
    }
    std::vector<std::unique_ptr<Job>> jobs_;
};
