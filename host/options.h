// Command-line options of the signfw program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host
{

struct Options
{
    std::string state_dir = "var";
    bool virtual_time = false;
    std::optional<double> run_for_seconds; // run that much controller time, then exit 0
    std::vector<std::string> command;      // an offline command (e.g. "flash ls") instead of booting
};

struct ParseResult
{
    Options options;
    bool show_help = false;
    std::string error; // non-empty: the options are bad
};

ParseResult parse_options(const std::vector<std::string>& args);
std::string usage_text();

} // namespace host
