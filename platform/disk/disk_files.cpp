// The stores' file calls on the host, each one the POSIX call itself, and the steps every store
// makes with them (a folder's sync, a write in pieces, a whole file read).
#include "disk_files.h"

#include <algorithm>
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

std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool sync_folder(DiskFiles& files, const std::string& path)
{
    return sync_folder_named(files, folder_of(path).c_str());
}

bool sync_folder_named(DiskFiles& files, const char* folder)
{
    const int dir = files.open(folder, O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return false;
    const bool synced = files.fsync(dir) == 0;
    const int error = errno;
    files.close(dir);
    errno = error;
    return synced;
}

bool write_all(DiskFiles& files, int fd, const void* bytes, size_t length, uint64_t offset)
{
    // Pieces of one 4 KB page, on the other hand, took the 13.6 MB flash image 2.5 times as long
    // to write and sync as 64 KB ones (40 ms against 16 ms on a Linux 6.18 ext4, where a 2 KB
    // save then synced 4 KB either way).
    constexpr uint64_t kPiece = 64 * 1024;
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < length)
    {
        const uint64_t to = offset + done;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kPiece - to % kPiece));
        const ssize_t n = files.pwrite(fd, at + done, piece, to);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_file(DiskFiles& files, const std::string& path, std::string& content)
{
    content.clear();
    const int fd = files.open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = files.pread(fd, chunk, sizeof chunk, content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int error = errno;
            files.close(fd);
            errno = error;
            return false;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<size_t>(n));
    }
    files.close(fd);
    return true;
}

} // namespace hostdisk
