// Prepares the folders the controller keeps its files in before it boots.
#include "state_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace host
{

std::string prepare_folder(const std::string& option, const std::string& dir)
{
    namespace fs = std::filesystem;
    const std::string named = option + " " + dir + ": ";
    std::error_code ec;
    fs::path path(dir);
    if (fs::exists(path, ec) && !fs::is_directory(path, ec))
        return named + "not a folder";
    // An existing folder sets no error, so ec and not the return value decides; missing parent
    // folders are made too.
    fs::create_directories(path, ec);
    if (ec)
        return named + "cannot be created: " + ec.message();
    // An existing folder may still refuse writes, so a real file is opened in it to find out.
    fs::path probe = path / ".signfw-write-probe";
    {
        std::ofstream out(probe);
        out << "probe\n";
        if (!out)
            return named + "cannot be written";
    }
    // The block's end has already closed the stream; a failed removal is ignored and still returns
    // success.
    fs::remove(probe, ec);
    return {};
}

} // namespace host
