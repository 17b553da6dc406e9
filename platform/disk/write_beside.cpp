// A file replaced whole, written beside its place (see write_beside.h).
#include "write_beside.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace hostdisk
{

namespace
{

// Notes errno as the first failure's (false, for the caller's condition).
bool failed(int& error)
{
    if (error == 0)
        error = errno;
    return false;
}

// The protocol's last steps on the file written beside (fd, already failed when error is set),
// with every name as plain text: nothing here allocates. The data last before the rename, so that
// the name never comes to stand for a file a cut left short; the folder's sync makes the rename
// last. The descriptor is closed on every path, and a file that does not take the name goes.
Beside finish_beside(DiskFiles& files, int fd, const char* beside, const char* path, const char* folder,
                     int& error)
{
    bool taken = error == 0 && (files.fdatasync(fd) == 0 || failed(error));
    taken = (files.close(fd) == 0 || failed(error)) && taken;
    taken = taken && (files.rename(beside, path) == 0 || failed(error));
    if (!taken)
    {
        files.unlink(beside);
        return Beside::Failed;
    }
    return sync_folder_named(files, folder) || failed(error) ? Beside::Lasting : Beside::Renamed;
}

} // namespace

BesideWriter::BesideWriter(DiskFiles& files, const std::string& path, std::vector<uint8_t>* buffer)
    : m_files(files), m_path(path), m_beside(path + ".new"), m_folder(folder_of(path)), m_buffer(buffer)
{
    m_fd = m_files.open(m_beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (m_fd < 0)
        failed(m_error);
    if (m_buffer != nullptr)
    {
        m_buffer->clear();
        m_buffer->reserve(kBuffer);
    }
}

BesideWriter::~BesideWriter()
{
    if (m_fd >= 0)
    {
        m_files.close(m_fd);
        m_files.unlink(m_beside.c_str());
    }
}

void BesideWriter::put(const void* bytes, size_t length)
{
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    if (m_buffer == nullptr || length >= kBuffer)
    {
        flush();
        write(at, length);
    }
    else
    {
        if (m_buffer->size() + length > kBuffer)
            flush();
        m_buffer->insert(m_buffer->end(), at, at + length);
    }
    m_pos += length;
}

Beside BesideWriter::finish()
{
    flush();
    if (m_fd < 0)
        return Beside::Failed;
    const int fd = m_fd;
    m_fd = -1;
    return finish_beside(m_files, fd, m_beside.c_str(), m_path.c_str(), m_folder.c_str(), m_error);
}

void BesideWriter::flush()
{
    if (m_buffer == nullptr)
        return;
    write(m_buffer->data(), m_buffer->size());
    m_buffer->clear();
}

void BesideWriter::write(const uint8_t* bytes, size_t length)
{
    if (m_error == 0 && m_fd >= 0 && !write_all(m_files, m_fd, bytes, length, m_written))
        failed(m_error);
    m_written += length;
}

Beside write_beside(DiskFiles& files, const std::string& path, const void* data, size_t size)
{
    BesideWriter writer(files, path);
    writer.put(data, size);
    return writer.finish();
}

bool write_beside_lasting(DiskFiles& files, const std::string& path, const std::string& content)
{
    return write_beside(files, path, content.data(), content.size()) == Beside::Lasting;
}

bool BesideNames::set(const std::string& file, const char* suffix)
{
    *this = BesideNames{};
    const std::string folder = folder_of(file);
    const size_t extra = std::strlen(suffix);
    if (file.size() + extra >= sizeof beside || folder.size() >= sizeof this->folder)
        return false;
    std::memcpy(path, file.c_str(), file.size() + 1);
    std::memcpy(beside, file.c_str(), file.size());
    std::memcpy(beside + file.size(), suffix, extra + 1);
    std::memcpy(this->folder, folder.c_str(), folder.size() + 1);
    return true;
}

Beside write_beside_from_signal(DiskFiles& files, const BesideNames& names, const void* data, size_t size)
{
    if (names.empty())
        return Beside::Failed;
    int error = 0;
    const int fd = files.open(names.beside, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return Beside::Failed;
    if (!write_all(files, fd, data, size, 0))
        failed(error);
    return finish_beside(files, fd, names.beside, names.path, names.folder, error);
}

} // namespace hostdisk
