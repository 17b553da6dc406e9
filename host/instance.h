// One controller per state folder, and what the program leaves behind when it ends.
#pragma once

#include <string>

namespace host
{

// Takes the state folder's lock ("signfw.lock"), held until the process ends however it ends
// (the kernel drops it, also after a kill -9) and kept across a restart. Returns an empty string,
// or a message naming the process that already runs on the folder.
std::string lock_state_dir(const std::string& dir);

// Removes the links to the serial ports' terminals that an earlier run left in the folder.
void remove_stale_links(const std::string& dir);

// Says so when --card-mb asks for another size than the card already in the folder has.
void note_card_size(const std::string& dir, int card_mb);

// From now on the links made for this run's terminals are removed when the program ends: at the
// end of a --for run (call remove_links), and on SIGINT or SIGTERM, which switch the controller
// off as a power cut does, say so in one line and exit with kExitSignalBase + the signal number.
// Job control never stops the program for its terminal: started in the background of an
// interactive shell it neither reads the terminal (the console waits until it is in the
// foreground) nor stops for its output or for a read that raced a change of foreground.
void install_exit_handling(const std::string& dir);
void remove_links();

constexpr int kExitSignalBase = 128;

} // namespace host
