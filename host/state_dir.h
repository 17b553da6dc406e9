// The state folder: everything a board keeps across restarts.
#pragma once

#include <string>

namespace host
{

// Creates the folder when missing and checks that it can be written. Returns an empty string
// on success, else a message saying what is wrong.
std::string prepare_state_dir(const std::string& dir);

} // namespace host
