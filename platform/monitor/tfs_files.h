// The host file calls the flash file system makes on its image, its compaction journal and their
// folder: the host's own, or a test's model of a disk that a power cut can take back.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace monhost
{

class TfsFiles
{
  public:
    virtual ~TfsFiles() = default;

    // As the POSIX calls of the same names: -1 (or a negative count) with errno set on failure.
    // open takes O_RDONLY, O_RDWR or O_WRONLY, with O_CREAT | O_TRUNC, or O_DIRECTORY for a
    // folder to sync; files are made with mode 0644.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t pread(int fd, void* buffer, size_t length, uint64_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* bytes, size_t length, uint64_t offset) = 0;
    virtual int fdatasync(int fd) = 0;
    virtual int fsync(int fd) = 0; // a folder's: its renames and unlinks last
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    // The file's size in bytes, -1 on failure.
    virtual int64_t size(int fd) = 0;
    // The bytes the disk that holds the path has free for the program (statvfs), 0 when unknown.
    virtual uint64_t free_bytes(const char* path) = 0;
};

// The host's own calls.
TfsFiles& host_tfs_files();

} // namespace monhost
