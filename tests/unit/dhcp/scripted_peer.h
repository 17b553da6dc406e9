// The Python peers of the link tests, run in the peer namespace and read line by line while the
// kernel runs.
#pragma once

#include "../netstack/netstack_fixture.h"
#include "line_script.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// A Python peer of the link tests (a scripted DHCP server, an ARP peer) in the peer namespace:
// its lines read as they come, commands written to it. Its reports are lines of a tag word
// ("MSG", "ARP") and name=value fields.
class ScriptedPeer : public testsupport::LineScript
{
  public:
    ScriptedPeer(const char* script, const std::string& tag, const std::vector<std::string>& args)
        : LineScript(script, args), tag_(tag + " ")
    {
    }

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
    // The peers never report an empty line: one that comes is skipped, and "" to the caller
    // means none came.
    std::string read_line(int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::string l = Line(static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (!l.empty() || Ended() || std::chrono::steady_clock::now() >= end)
                return l;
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
        Write(text);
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
};
