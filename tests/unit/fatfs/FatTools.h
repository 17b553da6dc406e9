// Helpers of the FAT layer's tests: a temporary folder, card images made by mkfs.fat, and the
// outside tools that check them (fsck.fat, mtools, a Python listing of the entries).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fattest
{

struct TempDir
{
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// Runs a shell command; returns its exit status and, when asked, its output (stdout and
// stderr together).
int run(const std::string& command, std::string* output = nullptr);
std::string quote(const std::string& text);
std::string python();

struct ImageSpec
{
    uint32_t sectors = 32768;           // size of the volume
    uint32_t partition_start = 0;       // 0: no MBR, the volume starts at sector 0
    std::string mkfs_options = "-F 16"; // further mkfs.fat options
};

// Makes an image file: an MBR with one partition when partition_start is set, and a volume
// made by mkfs.fat.
void make_image(const std::string& path, const ImageSpec& spec);

// The volume of an image for mtools ("-i image@@offset").
std::string mtools_image(const std::string& path, uint32_t partition_start);

// fsck.fat -n on the volume of an image; returns the exit status and its report.
int fsck(const std::string& path, uint32_t partition_start, std::string* report);

// The Python listing of every entry below the root: "path|size|YYYY-MM-DD HH:MM:SS|attr" lines,
// folders first as they come, sorted.
std::vector<std::string> listing(const std::string& path, uint32_t partition_start);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// Equality of two byte strings, reported by size and first difference.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
// Deterministic test content.
std::string pattern(size_t size, uint32_t seed);

} // namespace fattest
