// The flash file system's names for the host file calls it makes on its image, its compaction
// journal and their folder (the seam it shares with the SD card model).
#pragma once

#include "disk_files.h"

namespace monhost
{

using TfsFiles = hostdisk::DiskFiles;
using hostdisk::sync_folder;

inline TfsFiles& host_tfs_files()
{
    return hostdisk::host_disk_files();
}

} // namespace monhost
