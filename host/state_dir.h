// The folders the program keeps its files in: the state folder (everything a board keeps across
// restarts) and the frames folder.
#pragma once

#include <string>

namespace host
{

// Creates the folder an option names when it is missing and checks that it can be written.
// Returns an empty string on success, else a message that names the option and the folder and
// says what is wrong ("--frames out: not a folder").
std::string prepare_folder(const std::string& option, const std::string& dir);

} // namespace host
