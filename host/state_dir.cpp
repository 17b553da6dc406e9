// Prepares the state folder before the controller boots from it.
#include "state_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace host
{

std::string prepare_state_dir(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path(dir);
    if (fs::exists(path, ec) && !fs::is_directory(path, ec))
        return "state folder " + dir + " is not a folder";
    fs::create_directories(path, ec);
    if (ec)
        return "cannot create state folder " + dir + ": " + ec.message();
    fs::path probe = path / ".signfw-write-probe";
    {
        std::ofstream out(probe);
        out << "probe\n";
        if (!out)
            return "state folder " + dir + " cannot be written";
    }
    fs::remove(probe, ec);
    return {};
}

} // namespace host
