// Runs clock_reference.py (beside this header) with the system's Python and hands back its
// output lines split into fields; shared by the clock's unit tests and its whole-firmware tests.
#pragma once

#include "process_tools.h"

#include <cstdint>
#include <string>
#include <vector>

namespace clock_reference
{

// The fields of every output line of `python3 clock_reference.py <args...>` (empty lines
// left out); fails the test (and gives nothing) when the script cannot run.
inline std::vector<std::vector<std::string>> Run(const std::vector<std::string>& args)
{
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : testsupport::RunPython("unit/clock/clock_reference.py", args))
    {
        std::vector<std::string> row = testsupport::Fields(line);
        if (!row.empty())
            lines.push_back(row);
    }
    return lines;
}

// A daylight-saving rule as the configuration gives it, and the real zone that keeps it.
struct Rule
{
    const char* szZone;
    int16_t nOffsetMinutes; // standard time minus UTC
    // SetDSTDates arguments: month, example day, wall-clock hour, weekday of begin and end.
    uint32_t start[4];
    uint32_t stop[4];
    int year; // a year to check it in (each rule another, leap years among them)
};

// North America, the European Union (on standard time +1 and +0), and a southern zone whose
// period spans the new year; "last Sunday" rules are given with an example day of 29-31.
inline const std::vector<Rule>& Rules()
{
    static const std::vector<Rule> rules = {
        {"America/New_York", -300, {3, 8, 2, 0}, {11, 1, 2, 0}, 2026},
        {"Europe/Berlin", 60, {3, 31, 2, 0}, {10, 31, 3, 0}, 2028},
        {"Europe/London", 0, {3, 31, 1, 0}, {10, 31, 2, 0}, 2027},
        {"Australia/Sydney", 600, {10, 1, 2, 0}, {4, 1, 3, 0}, 2032},
    };
    return rules;
}

} // namespace clock_reference
