// Restart of the controller: the program executes itself again with the same options and
// state folder, as the board restarts through its boot monitor.
#pragma once

#include <cstdint>

namespace host
{

// Installs the monitor's restart hook. argv is the program's own command line.
void install_restart(char** argv, uint64_t elapsed_before);
// Gives the process the name it had before a restart (call first, before threads are made).
void keep_process_name();
// Controller time that passed in earlier runs before restarts (a --for limit counts it).
uint64_t elapsed_ticks_before_restart();

} // namespace host
