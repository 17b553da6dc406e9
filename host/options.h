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
    double peer_grace_seconds = 1.0;       // virtual time: the host's pace after a peer's traffic
    std::string frames_dir;                // every new display frame goes here as a PNG
    int address = 1;                       // the board's address switch, 0-255
    int temperature = 25;                  // board temperature in degrees Celsius
    int card_mb = 512;                     // size of a new SD-card image in MB (2^20 bytes)
    bool card_mb_given = false;            // --card-mb was on the command line
    std::string monitor_version;           // the boot monitor's version text (begins "Mmm dd yyyy")
    std::string bind_address = "127.0.0.1"; // host address of every firmware port
    std::vector<std::string> net_allow;    // networks (a.b.c.d/n) outgoing traffic may reach
    bool module_link = true;               // the board carries the fourth-generation module-link logic
    std::string link_nodes;                // a script of module-link node answers and faults (JSON)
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
