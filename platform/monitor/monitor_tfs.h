// The monitor's flash file system (TFS): a flash image file in the state folder, mirrored in
// memory, with big-endian file headers at simulated 32-bit flash addresses in two drives.
//
// Image layout: the file holds the flash from kFlashBase to kFlashEnd byte for byte. The
// standard drive runs up to TFS_PROTECTED_BASE, the protected drive ("p" files) from there.
// Each drive is a sequence of records, every record a 256-byte header followed by the data,
// padded to 16 bytes; erased flash (0xFF) follows the last record. Header fields (big-endian):
//   +0 u16 header size (256)     +2 u16 magic 0x7F46           +4 i32 stored size
//   +8 u32 flags                 +12 u32 header CRC            +16 u32 data CRC
//   +20 u32 modification time    +24 u32 sequence number       +28 name (176 bytes)
//   +204 i32 info word           +208 u32 completion mark      +212 u32 deletion mark
// The header CRC (CRC-32) covers the header with +12, +204..+215 taken as zero; the data CRC
// covers the data of every file not written in place ("i"). A record is written data first,
// then marked complete; a replaced file is marked deleted only after its successor is
// complete, so a process killed at any point leaves every file that was good before.
#pragma once

#include "large_block.h"
#include "monitor_abi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace monhost
{

constexpr uint32_t kFlashBase = 0xFF2C0000u;
constexpr uint32_t kFlashEnd = 0xFFFC0000u;
constexpr uint32_t kFlashSize = kFlashEnd - kFlashBase; // 13,631,488 bytes

// The flash image in memory.
using FlashBytes = LargeBlock;
constexpr uint32_t kTfsHeaderSize = 256;

enum class TfsDrive
{
    Standard,
    Protected,
};

struct TfsFileInfo
{
    std::string name;
    uint32_t address = 0; // flash address of the header
    int32_t size = 0;     // stored size
    int32_t data_length = 0;
    uint32_t flags = 0;
    uint32_t mtime = 0;
};

class Tfs
{
  public:
    using Report = std::function<void(const std::string& line)>;

    // Opens the image, creating an erased one when it is missing (unless read-only). Damage is
    // reported line by line; writable images are then rebuilt with the good files. False when
    // the image cannot be read or created.
    bool open(const std::string& path, const Report& report, bool read_only = false);
    void close();
    bool is_open() const { return !m_image.empty(); }
    bool created_fresh() const { return m_fresh; }

    // Checks an add without changing anything (name, flags, size, room): 0 or the error.
    int check_add(const char* name, const char* flags, int size) const;
    // Stores a file (replacing one of the same name). info is the info word ("c" files keep it
    // at +204); null data gives erased bytes. A drive whose erased end has no room for the file
    // while its deleted files' space would make room is compacted first (compact).
    int add(const char* name, long info, const char* flags, const uint8_t* data, int size, uint32_t mtime);
    int unlink(const char* name);
    uint8_t* stat(const char* name);
    uint8_t* next(const void* previous);
    // Copies a file's data (TFS_OPEN_COPY) or stored bytes (TFS_OPEN_RAW); the count or an error.
    int read(const char* name, long mode, void* buffer) const;
    int ipmod(const char* name, const void* data, int offset, int size);

    uint32_t free_bytes(TfsDrive drive = TfsDrive::Standard) const;
    uint32_t used_bytes(TfsDrive drive) const;
    uint32_t dead_bytes() const;
    int count(const char* prefix) const;
    // Whether the file system changed since the last call that cleared the mark (true at open).
    bool changed(bool clear);

    // Moves the live files together in each drive, dropping the space of deleted ones.
    bool defragment(const Report& report);

    // Flash address of a byte of the image (0 outside it).
    uint32_t address_of(const void* p) const;
    std::vector<TfsFileInfo> files() const;
    const uint8_t* data_of(const uint8_t* header) const { return header + kTfsHeaderSize; }
    static int32_t data_length(const uint8_t* header);
    static std::string flag_letters(uint32_t flags);

  private:
    struct Entry
    {
        uint32_t offset; // of the header in the image
        bool live;
    };

    const Entry* find_live(const char* name) const;
    uint8_t* header_at(uint32_t offset) { return m_image.data() + offset; }
    const uint8_t* header_at(uint32_t offset) const { return m_image.data() + offset; }
    uint32_t programmed_end(uint32_t start, uint32_t end) const;
    void scan(std::vector<std::string>& problems);
    void scan_drive(TfsDrive drive, std::vector<std::string>& problems);
    bool header_valid(uint32_t offset, uint32_t drive_end) const;
    // Copies the live record at offset to pos of image, noting it in entries; the offset after it.
    uint32_t copy_record(uint32_t offset, FlashBytes& image, uint32_t pos, std::vector<Entry>& entries) const;
    bool rebuild(); // compact into a fresh image and write it whole
    // Moves the live files of the drive together at its start, dropping the space of deleted
    // ones, when that makes room for a record of the length: the compacted image is written
    // whole (beside the file and renamed over it, so a cut leaves the old image or the new one)
    // and then becomes the image in memory, while the one before stays mapped as it was
    // (m_retired): a header or data the firmware was handed before, and still reads in place (a
    // node's image sent over the module link, a message parsed), keeps its bytes, and a walk
    // goes on from it. A pointer held across two compactions finds the image memory reused.
    // False when it would not make room or the file could not be written (then nothing
    // changed).
    bool compact(TfsDrive drive, uint64_t record);
    bool write_range(uint32_t offset, uint32_t length);
    bool write_whole();

    std::string m_path;
    int m_fd = -1;
    bool m_read_only = false;
    bool m_fresh = false;
    bool m_changed = true;
    FlashBytes m_image;
    std::vector<Entry> m_entries; // every header, live or deleted, in flash order
    // The image before the last compaction, and where each of its records went: a live one's
    // new offset, or for a deleted one the new offset of the first live record after it (kGone
    // when none follows).
    struct Relocation
    {
        uint32_t from;
        uint32_t to;
        bool live;
    };
    FlashBytes m_retired;
    std::vector<Relocation> m_relocated;
    static constexpr uint32_t kGone = 0xFFFFFFFFu;
    uint32_t m_next[2] = {0, 0}; // image offset of the first erased byte of each drive
    uint32_t m_sequence = 0;
};

// CRC-32 (the common reflected polynomial 0xEDB88320).
uint32_t tfs_crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

} // namespace monhost
