// The flash file system's file calls on the host: each one the POSIX call itself.
#include "tfs_files.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace monhost
{

namespace
{

class HostFiles final : public TfsFiles
{
  public:
    // O_CLOEXEC keeps the descriptor from leaking into programs the process executes; 0644, less
    // the umask, counts only when flags create the file.
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC, 0644); }
    int close(int fd) override { return ::close(fd); }
    ssize_t pread(int fd, void* buffer, size_t length, uint64_t offset) override
    {
        return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    }
    // May write fewer bytes than asked; the count is passed on, with no retry here.
    ssize_t pwrite(int fd, const void* bytes, size_t length, uint64_t offset) override
    {
        return ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    }
    int fdatasync(int fd) override { return ::fdatasync(fd); }
    int fsync(int fd) override { return ::fsync(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
    int unlink(const char* path) override { return ::unlink(path); }
    // -1 on failure, so that 0 can only mean an empty file.
    int64_t size(int fd) override
    {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    uint64_t free_bytes(const char* path) override
    {
        struct statvfs vfs;
        // A failed query reads as a full disk.
        if (::statvfs(path, &vfs) != 0)
            return 0;
        // Blocks open to unprivileged users, in f_frsize units: 1,000 of 4,096 bytes give
        // 4,096,000.
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
};

} // namespace

TfsFiles& host_tfs_files()
{
    // Built at the first call, then shared by every caller.
    static HostFiles files;
    return files;
}

} // namespace monhost
