// Test helpers: images and the Python listing.
#include "FatTools.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace fattest
{

// Makes test images and lists what is on them, leaving both jobs to helpers and outside programs.
// The image maker passes the partition start to mkfs.fat as hidden sectors.
void make_image(const std::string& path, const ImageSpec& spec)
{
    std::string options = spec.mkfs_options;
    if (spec.partition_start != 0)
        options += " -h " + std::to_string(spec.partition_start);
    // The image also holds the sectors before the volume: a start of 2048 with 32768 sectors asks
    // for 34816.
    testsupport::MakeImage(path, spec.partition_start + spec.sectors, spec.partition_start, options);
}

std::vector<std::string> listing(const std::string& path, uint32_t partition_start)
{
    std::string out;
    const int status =
        Shell(Quote(PythonPath()) + " " + Quote(testsupport::TestsPath("unit/fatfs/fat_listing.py")) + " " +
                  Quote(path) + " " + std::to_string(partition_start),
              &out);
    if (status != 0)
        throw std::runtime_error("fat_listing.py: " + out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    // Sorted, so that comparisons don't depend on directory order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace fattest
