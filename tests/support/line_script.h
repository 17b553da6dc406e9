// A Python client script (under tests/) run as a child process and driven one command line at a
// time: the test writes a line, the script answers with one. While the test waits for an answer
// the booted firmware runs without moving virtual time.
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

namespace testsupport
{

class LineScript
{
  public:
    explicit LineScript(const std::string& script_relative)
    {
        pid_ = SpawnPython(script_relative, {}, &to_, &from_);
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
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

} // namespace testsupport
