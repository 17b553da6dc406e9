// The host file calls the stores make on their images: the flash file system on its image, its
// compaction journal and their folder, the SD card model on the card image, the monitor and the
// board models on their state files. The host's own, or a test's model of a disk that a power cut
// can take back (tests/support/cut_disk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace hostdisk
{

class DiskFiles
{
  public:
    virtual ~DiskFiles() = default;

    // As the POSIX calls of the same names: -1 (or a negative count) with errno set on failure.
    // open takes O_RDONLY, O_RDWR or O_WRONLY, with O_CREAT and O_TRUNC, or O_DIRECTORY for a
    // folder to sync; files are made with mode 0644.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t pread(int fd, void* buffer, size_t length, uint64_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* bytes, size_t length, uint64_t offset) = 0;
    // Sets the file's size: bytes past the old end read as zero.
    virtual int truncate(int fd, uint64_t size) = 0;
    virtual int fdatasync(int fd) = 0;
    // A file's: its data and size last; a folder's: its new names, renames and unlinks last.
    virtual int fsync(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    // The file's size in bytes, -1 on failure.
    virtual int64_t size(int fd) = 0;
    // The bytes the disk that holds the path has free for the program (statvfs), 0 when unknown.
    virtual uint64_t free_bytes(const char* path) = 0;
};

// The host's own calls.
DiskFiles& host_disk_files();

// The folder that holds the path ("." for a bare name).
std::string folder_of(const std::string& path);
// Makes the new names, renames and unlinks in the folder of the path last (fsync of the folder);
// false with errno set when they may not.
bool sync_folder(DiskFiles& files, const std::string& path);
// The same for the folder itself, named as plain text: nothing is allocated, so that a signal
// handler may call it.
bool sync_folder_named(DiskFiles& files, const char* folder);

// Writes the bytes at the offset, in pieces of 64 KB at most that end on a multiple of 64 KB:
// the host's page cache holds a file in blocks no larger than the writes that put them there, so
// a later sync of a small change sends the disk little more than the change (one large write of
// the flash image once made each 2 KB save sync 2 MB). False with errno set on a failure.
// Allocates nothing (a signal handler's write uses it).
bool write_all(DiskFiles& files, int fd, const void* bytes, size_t length, uint64_t offset);

// The whole file; false with errno set when it cannot be read (ENOENT: there is none).
bool read_file(DiskFiles& files, const std::string& path, std::string& content);

} // namespace hostdisk
