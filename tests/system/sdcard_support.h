// Helpers of the SD-card tests: work in a kernel thread of the booted firmware, card images
// made by mkfs.fat, and the outside tools that check them (fsck.fat, mtools).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sdtest
{

// Runs a shell command; returns its exit status, its output (stdout and stderr) in *output.
int Shell(const std::string& command, std::string* output = nullptr);
std::string Quote(const std::string& text);
std::string TempDir(); // a new folder under /tmp, removed by the caller's fixture
void RemoveTree(const std::string& path);

// Runs fn in a kernel thread of the booted firmware and advances virtual time until it has
// returned; false when it did not end within max_ticks.
bool InThread(const std::function<void()>& fn, uint64_t max_ticks = 2000000, unsigned priority = 10);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
std::string Pattern(size_t size, uint32_t seed);
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// The first partition's start sector of an image (0 when sector 0 holds no partition table).
uint32_t PartitionStart(const std::string& image);
// "-i image@@offset" for mtools.
std::string Mtools(const std::string& image);
// An image of the given size with an MBR whose first partition starts at `start`, formatted by
// mkfs.fat with the options.
void MakeImage(const std::string& image, uint32_t sectors, uint32_t start, const std::string& mkfs_options);
// fsck.fat -n -v on the image's partition; returns its exit status and report.
int Fsck(const std::string& image, std::string* report);
// The report holds nothing but what is allowed: the boot-sector label note and the summary,
// plus, when lost_clusters_ok, what a kill between writes may leave: clusters to reclaim (also
// past the end of a file whose entry was not yet updated), and a first table ahead of its copy
// (fsck.fat then takes the first).
::testing::AssertionResult FsckClean(const std::string& image, bool lost_clusters_ok = false);
// A file of the card read with mtype.
std::string Mtype(const std::string& image, const std::string& path);

} // namespace sdtest
