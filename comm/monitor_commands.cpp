// The console command table registered with the boot monitor: "playlist", "DD", "quit",
// "nx_arp" and "xum". Each command answers that its service is not running yet until the
// service console is built.
#include "monitor_commands.h"

#include "mon_services.h"

namespace
{

int NotRunning(int argc, char** argv)
{
    mon_printf("%s: not available yet\n", argc > 0 ? argv[0] : "command");
    return 0;
}

const char* const PlaylistHelp[] = {"Show and change the playlist", "", nullptr};
const char* const DDHelp[] = {"Display driver link", "", nullptr};
const char* const QuitHelp[] = {"Leave the service console", "", nullptr};
const char* const ArpHelp[] = {"Show the ARP cache", "", nullptr};
const char* const XumHelp[] = {"Service console", "", nullptr};

} // namespace

monCommand FynMonitorCommands[] = {
    {"playlist", NotRunning, PlaylistHelp, 0},
    {"DD", NotRunning, DDHelp, 0},
    {"quit", NotRunning, QuitHelp, 0},
    {"nx_arp", NotRunning, ArpHelp, 0},
    {"xum", NotRunning, XumHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};
