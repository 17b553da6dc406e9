// The Python peers of the link tests, run in the peer namespace and read line by line while the
// kernel runs.
#pragma once

#include "../netstack/netstack_fixture.h"

#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// A Python peer of the link tests (a scripted DHCP server, an ARP peer) in the peer namespace:
// its lines read as they come, commands written to it. Its reports are lines of a tag word
// ("MSG", "ARP") and name=value fields.
class ScriptedPeer
{
  public:
    ScriptedPeer(const char* script, const std::string& tag, const std::vector<std::string>& args)
        : tag_(tag + " ")
    {
        pid_ = testsupport::SpawnPython(script, args, &in_, &fd_);
    }
    ~ScriptedPeer()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
        if (in_ >= 0)
            ::close(in_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The next line ("" when none came in time); the kernel runs meanwhile without moving
    // virtual time, so the firmware can answer.
    std::string line(int timeout_ms = 10000)
    {
        if (!held_.empty())
        {
            std::string l = held_.front();
            held_.pop_front();
            return l;
        }
        return read_line(timeout_ms);
    }
    std::string read_line(int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos)
            {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // The peers never report an empty line; "" to the caller means none came.
                if (l.empty())
                    continue;
                return l;
            }
            if (std::chrono::steady_clock::now() > end || fd_ < 0)
                return "";
            txhost::advance(0);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The next report as its fields ("type", "flags", "op", "sip", ...); empty when none came.
    std::map<std::string, std::string> message()
    {
        std::map<std::string, std::string> fields;
        for (;;)
        {
            std::string l = line();
            if (l.empty())
                return fields;
            if (l.rfind(tag_, 0) != 0)
                continue;
            std::istringstream words(l.substr(tag_.size()));
            std::string word;
            while (words >> word)
            {
                auto eq = word.find('=');
                if (eq != std::string::npos)
                    fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
            return fields;
        }
    }
    // Sends a command and waits until the peer has it in force (its "OK" line), so that what
    // the firmware sends next meets the new behaviour; lines that come meanwhile are kept.
    bool send(const std::string& text)
    {
        std::string l = text + "\n";
        ssize_t n = ::write(in_, l.data(), l.size());
        (void)n;
        const std::string ok = "OK " + text.substr(0, text.find(' '));
        for (;;)
        {
            std::string got = read_line(20000);
            if (got.empty())
                return false;
            if (got == ok)
                return true;
            held_.push_back(got);
        }
    }
    // The next message of the given type (skipping others, such as retransmissions); with
    // unicast_to, only one sent to that address.
    std::map<std::string, std::string> next(const std::string& type, const std::string& unicast_to = "")
    {
        for (;;)
        {
            auto m = message();
            if (m.empty() || (m["type"] == type && (unicast_to.empty() || m["dst"] == unicast_to)))
                return m;
        }
    }

  private:
    std::string tag_;
    std::deque<std::string> held_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int in_ = -1;
    std::string buffer_;
};
