// SD-card images for the tests: made by mkfs.fat behind an MBR, checked by fsck.fat and read by
// mtools, and served from memory as a media of the FAT layer.
#pragma once

#include "fx_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

// The first partition's start sector of an image (0 when sector 0 holds no partition table).
uint32_t PartitionStart(const std::string& image);
// The volume at sector `start` of an image, for mtools' -i ("image@@offset", quoted).
std::string MtoolsImage(const std::string& image, uint32_t start);
// "-i image@@offset" of the image's first partition.
std::string Mtools(const std::string& image);

// An image of `sectors` sectors in all: when `start` is not 0, an MBR whose one FAT16 partition
// starts there and fills the rest; the volume formatted by mkfs.fat with the options.
void MakeImage(const std::string& image, uint32_t sectors, uint32_t start, const std::string& mkfs_options);

// fsck.fat -n (with -v when verbose) on the volume at sector `start`; returns its exit status and
// report.
int Fsck(const std::string& image, uint32_t start, std::string* report, bool verbose);
// fsck.fat -n -v on the image's first partition.
int Fsck(const std::string& image, std::string* report);
// The report holds nothing but what is allowed: the boot-sector label note and the summary,
// plus, when lost_clusters_ok, what a kill between writes may leave: clusters to reclaim (also
// past the end of a file whose entry was not yet updated), and a first table ahead of its copy
// (fsck.fat then takes the first). The report, when asked for.
::testing::AssertionResult FsckClean(const std::string& image, bool lost_clusters_ok = false,
                                     std::string* report_out = nullptr);
// A file of the image's first partition read with mtype.
std::string Mtype(const std::string& image, const std::string& path);

// Writes a whole file through the FAT layer in pieces of the given size (0: at once); with
// replace, a file of that name is deleted first. The first failing status, else the close's.
UINT PutMediaFile(FX_MEDIA* media, const char* szName, const std::string& data, size_t piece = 0,
                  bool replace = false);

// A file's time stamp on a media as UTC seconds (0 when it is missing).
uint32_t FileTime(FX_MEDIA* media, const char* szName);

// A media driver serving the sectors of an image in memory: its info pointer is the
// std::vector<uint8_t> that holds the image.
void RamDiskDriver(FX_MEDIA* media);

} // namespace testsupport
