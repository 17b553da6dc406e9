// A Python script (under tests/) run as a child process and driven by lines: the test writes
// command lines to it and reads its output line by line (a client answering each command, or a
// peer server reporting what it saw). While the test waits for a line the booted firmware runs
// without moving virtual time. The script is ended by its pid with the test.
#pragma once

#include "process_tools.h"
#include "tx_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace testsupport
{

class LineScript
{
  public:
    explicit LineScript(const std::string& script_relative, const std::vector<std::string>& args = {})
    {
        pid_ = SpawnPython(script_relative, args, &to_, &from_);
    }
    ~LineScript()
    {
        if (to_ >= 0)
            ::close(to_);
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0)
            ::close(from_);
    }
    LineScript(const LineScript&) = delete;
    LineScript& operator=(const LineScript&) = delete;

    // Writes one command line; false when the script cannot take it.
    bool Write(const std::string& command)
    {
        const std::string line = command + "\n";
        return ::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The script's next answer line ("" when none came in time or the script ended).
    std::string Line(int limit_ms = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;)
        {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos)
            {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            if (std::chrono::steady_clock::now() > end)
                return "";
            txhost::advance(0);
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0)
            {
                ended_ = true;
                return "";
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The next line that starts with the prefix, without it ("" when none came in time).
    std::string Expect(const std::string& prefix, int limit_ms = 10000)
    {
        for (;;)
        {
            const std::string l = Line(limit_ms);
            if (l.empty())
                return "";
            if (l.rfind(prefix, 0) == 0)
                return l.substr(prefix.size());
        }
    }
    // The port a peer server reports on its "PORT n" line once it listens (0 when none came: the
    // peer said it failed and ended). A peer reports once it is ready however long its start
    // takes on a busy host, so the wait is long: it ends at the peer's line, not at a budget.
    int Port()
    {
        const std::string p = Expect("PORT ", 300000);
        return p.empty() ? 0 : std::stoi(p);
    }
    // Whether the script's output has ended (it exited or closed it).
    bool Ended() const { return ended_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

} // namespace testsupport
