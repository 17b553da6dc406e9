// A file replaced whole: written beside its place, its data synced, renamed over the old file and
// the folder synced, so that a cut (a kill, a full disk, a power cut) at any step leaves the old
// file or the new one, never a mix nor an empty file. The one way the state folder's files are
// replaced: the flash image and its compaction journal, the monitor's environment, clock and
// restart record, the link nodes' boot state.
#pragma once

#include "disk_files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostdisk
{

// How far a file written beside its place got.
enum class Beside
{
    Failed,  // the old file untouched, nothing left beside it
    Renamed, // in the old one's place, but the folder's sync failed: the rename may not last
    Lasting, // in the old one's place, for good
};

// Writes a file beside its place (its path with ".new" added), piece by piece, and finish() puts
// it in the old one's place. A writer dropped unfinished removes what it wrote.
class BesideWriter
{
  public:
    // buffer: where the pieces put are gathered into writes of up to 1 MB (reused from writer to
    // writer by a caller that writes large files often); none: each piece is written at once.
    BesideWriter(DiskFiles& files, const std::string& path, std::vector<uint8_t>* buffer = nullptr);
    ~BesideWriter();
    BesideWriter(const BesideWriter&) = delete;
    BesideWriter& operator=(const BesideWriter&) = delete;

    // The bytes at the writer's place, which moves on behind them.
    void put(const void* bytes, size_t length);
    uint64_t pos() const { return m_pos; }
    // Syncs the new file, renames it over the old one and syncs the folder.
    Beside finish();
    // The first failure's errno, 0 for none.
    int error() const { return m_error; }

  private:
    static constexpr size_t kBuffer = 1 << 20;

    void flush();
    void write(const uint8_t* bytes, size_t length);

    DiskFiles& m_files;
    std::string m_path;
    std::string m_beside;
    std::string m_folder;
    std::vector<uint8_t>* m_buffer;
    int m_fd = -1;
    int m_error = 0;
    uint64_t m_pos = 0;     // bytes put
    uint64_t m_written = 0; // bytes handed to the file
};

// A file's new content in one call.
Beside write_beside(DiskFiles& files, const std::string& path, const void* data, size_t size);
// True once the new content lasts.
bool write_beside_lasting(DiskFiles& files, const std::string& path, const std::string& content);

// The names a signal handler replaces a file under, made ready before: the file, the file written
// beside it and their folder, as plain text.
struct BesideNames
{
    char path[4096] = {};
    char beside[4096] = {};
    char folder[4096] = {};

    // False (and the names left empty) for a path too long to hold.
    bool set(const std::string& file, const char* suffix);
    bool empty() const { return path[0] == '\0'; }
};

// The same protocol for a signal handler (the program stopped by a signal, its clock stored as
// the board's battery keeps it): the handler may have interrupted a thread in the middle of an
// allocation or while it held a lock, so nothing here allocates, formats or locks. Its own suffix
// on the file beside keeps it clear of a store of the same file the signal interrupted.
Beside write_beside_from_signal(DiskFiles& files, const BesideNames& names, const void* data, size_t size);

} // namespace hostdisk
