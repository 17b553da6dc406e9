// Runs clock_reference.py (beside this header) with the system's Python and hands back its
// output lines split into fields; shared by the clock's unit tests and its whole-firmware tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace clock_reference
{

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The fields of every output line of `python3 clock_reference.py <args...>`; fails the test
// (and gives nothing) when the script cannot run.
inline std::vector<std::vector<std::string>> Run(const std::vector<std::string>& args)
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    std::string script;
    if (pSource != nullptr && *pSource != '\0')
        script = std::string(pSource) + "/tests/unit/clock/clock_reference.py";
    else
    {
        const std::string file = __FILE__;
        script = file.substr(0, file.find_last_of('/')) + "/clock_reference.py";
    }
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    std::string command =
        Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3") + " " + Quote(script);
    for (const std::string& arg : args)
        command += " " + Quote(arg);

    std::vector<std::vector<std::string>> lines;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << "reference script failed: " << command;
        return lines;
    }
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field)
            row.push_back(field);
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
