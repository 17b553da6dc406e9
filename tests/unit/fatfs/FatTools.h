// Helpers of the FAT layer's tests: a temporary folder, card images made by mkfs.fat, and the
// outside tools that check them (fsck.fat, mtools, a Python listing of the entries).
#pragma once

#include "card_images.h"
#include "file_tools.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fattest
{

using testsupport::Fsck;
using testsupport::MtoolsImage;
using testsupport::PythonPath;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::SameBytes;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WriteFile;

struct ImageSpec
{
    uint32_t sectors = 32768;           // size of the volume
    uint32_t partition_start = 0;       // 0: no MBR, the volume starts at sector 0
    std::string mkfs_options = "-F 16"; // further mkfs.fat options
};

// Makes an image file: an MBR with one partition when partition_start is set (the volume then
// counts the sectors before it as hidden), and a volume made by mkfs.fat.
void make_image(const std::string& path, const ImageSpec& spec);

// The Python listing of every entry below the root: "path|size|YYYY-MM-DD HH:MM:SS|attr" lines,
// folders first as they come, sorted.
std::vector<std::string> listing(const std::string& path, uint32_t partition_start);

// Deterministic test content.
inline std::string pattern(size_t size, uint32_t seed)
{
    return testsupport::Pattern(size, seed, 12345);
}

} // namespace fattest
