// The stores' file calls on the host: each one the POSIX call itself.
#include "disk_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace hostdisk
{

namespace
{

class HostFiles final : public DiskFiles
{
  public:
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC, 0644); }
    int close(int fd) override { return ::close(fd); }
    ssize_t pread(int fd, void* buffer, size_t length, uint64_t offset) override
    {
        return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    }
    ssize_t pwrite(int fd, const void* bytes, size_t length, uint64_t offset) override
    {
        return ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    }
    int truncate(int fd, uint64_t size) override { return ::ftruncate(fd, static_cast<off_t>(size)); }
    int fdatasync(int fd) override { return ::fdatasync(fd); }
    int fsync(int fd) override { return ::fsync(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
    int unlink(const char* path) override { return ::unlink(path); }
    int64_t size(int fd) override
    {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    uint64_t free_bytes(const char* path) override
    {
        struct statvfs vfs;
        if (::statvfs(path, &vfs) != 0)
            return 0;
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
};

} // namespace

DiskFiles& host_disk_files()
{
    static HostFiles files;
    return files;
}

bool sync_folder(DiskFiles& files, const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dir = files.open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return false;
    const bool synced = files.fsync(dir) == 0;
    const int error = errno;
    files.close(dir);
    errno = error;
    return synced;
}

} // namespace hostdisk
