// The monitor's flash file system (TFS): a flash image file in the state folder, with big-endian
// file headers at simulated 32-bit flash addresses in two drives; each file's record held in
// memory of its own.
//
// Image layout: the file holds the flash from kFlashBase to kFlashEnd byte for byte. The
// standard drive runs up to TFS_PROTECTED_BASE, the protected drive ("p" files) from there.
// Each drive is a sequence of records, every record a 256-byte header followed by the data,
// padded to 16 bytes; erased flash (0xFF) follows the last record. The standard drive begins with
// the image's own header, a record marked deleted (so earlier builds read it as a deleted file)
// of the flag 0x400, whose 4 bytes of data are the image's identity. Header fields (big-endian):
//   +0 u16 header size (256)     +2 u16 magic 0x7F46           +4 i32 stored size
//   +8 u32 flags                 +12 u32 header CRC            +16 u32 data CRC
//   +20 u32 modification time    +24 u32 sequence number       +28 name (176 bytes)
//   +204 i32 info word           +208 u32 completion mark      +212 u32 deletion mark
//   +216 u32 the image's identity
// The header CRC (CRC-32) covers the header with +12, +204..+215 taken as zero; the data CRC
// covers the data of every file not written in place ("i"). Every add, take-name and delete takes
// the next sequence number: a deletion mark is the deleting change's sequence number (an
// earlier build's is "DEAD"). Each image has an identity of its own, drawn when it is made,
// which its header holds and its records carry (an earlier build's image, without a header, is
// laid out anew with one at its first open); a journal of a change in place (a compaction, a
// rename), written in the form earlier builds replay, names its image by its first record's
// identity, and is replayed only into that image. A record is written data first,
// then marked complete; a replaced file is marked deleted only after its successor is
// complete, so a process killed at any point leaves every file that was good before. What an
// add, a delete or an in-place write answers 0 for lasts on the host's disk (fdatasync) before
// the answer, so that a power cut keeps it too: a new record lasts before its old copy is marked
// deleted (that mark lasts with the next sync; a cut before it leaves both copies, and the open
// keeps the newer one), in-place data before the append point that counts it.
//
// Memory: every record (header, data and padding) lives in memory of its own, which never moves
// while the record exists, whatever flash offset the record has. The headers handed to the
// firmware point there, so a file read in place keeps its bytes however often its drive is
// compacted. A compaction gives the live records of a drive new offsets and drops the deleted
// ones; those stay allocated until the next compaction (a holder of a file deleted just before
// is not cut off at once, and a walk goes on from it). So the memory held is at most the flash
// (live and deleted records) plus one drive (the records the last compaction dropped), plus the
// bookkeeping of each record and a 1 MB buffer for the compactions' writes; opening the image
// reads it whole once beside the records.
#pragma once

#include "monitor_abi.h"
#include "tfs_files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monhost
{

constexpr uint32_t kFlashBase = 0xFF2C0000u;
constexpr uint32_t kFlashEnd = 0xFFFC0000u;
constexpr uint32_t kFlashSize = kFlashEnd - kFlashBase; // 13,631,488 bytes
constexpr uint32_t kTfsHeaderSize = 256;

enum class TfsDrive
{
    Standard,
    Protected,
};

struct TfsFound;   // a record found in the image at open
struct TfsJournal; // a compaction's journal as read back
class LargeBlock;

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

    explicit Tfs(TfsFiles& files = host_tfs_files());
    ~Tfs();
    Tfs(const Tfs&) = delete;
    Tfs& operator=(const Tfs&) = delete;

    // Opens the image, creating an erased one when it is missing (unless read-only). Damage is
    // reported line by line; writable images are then rebuilt with the good files. False when
    // the image cannot be read or created.
    bool open(const std::string& path, const Report& report, bool read_only = false);
    void close();
    bool is_open() const { return m_open; }
    bool created_fresh() const { return m_fresh; }

    // Checks an add without changing anything (name, flags, size, erased room): 0 or the error.
    int check_add(const char* name, const char* flags, int size) const;
    // Stores a file (replacing one of the same name). info is the info word ("c" files keep it
    // at +204); null data gives erased bytes. A drive whose erased end has no room for the file
    // is compacted first when its deleted files' space makes the room (compact), or, for a file
    // replaced with the letter "r", when that space and the old copy's make it
    // (compact_replacing).
    int add(const char* name, long info, const char* flags, const uint8_t* data, int size, uint32_t mtime);
    int unlink(const char* name);
    uint8_t* stat(const char* name);
    // The live file after the header in flash order (the first with null); null after the last,
    // and for a pointer that is no header this file system holds.
    uint8_t* next(const void* previous);
    // Copies a file's data (TFS_OPEN_COPY) or stored bytes (TFS_OPEN_RAW); the count or an error.
    int read(const char* name, long mode, void* buffer) const;
    // A piece of the data of the name's live file while it carries the sequence number: the count
    // copied (0 at the end of the data), TFS_ERR_NOFILE when it no longer is that file.
    long read_held(const char* name, uint32_t sequence, uint32_t offset, void* buffer, uint32_t size) const;
    // Deletes the name's live file while it carries the sequence number: 0, or TFS_ERR_NOFILE when
    // it no longer is that file (the check and the deletion one step).
    int unlink_held(const char* name, uint32_t sequence);
    // The file `from` takes the name `to` and the flag letters (among b, e, E and v: what the file
    // is for; it keeps its drive and its data length, and is written in place no more), with the
    // next sequence number: its header is rewritten, no data moved and no room taken, lasting
    // before the answer. 0; TFS_ERR_NAMETAKEN when a file has the name `to`, which stays.
    int rename(const char* from, const char* to, const char* letters);
    int ipmod(const char* name, const void* data, int offset, int size);
    // The whole in-place file `working` becomes the file `name` (replacing one of that name): a
    // plain file of its data, no longer written in place, with no second copy. Its header is
    // written once with the new name and the next sequence number, so a cut before the old file
    // is marked deleted leaves the new one the newer of two copies. With in_place the file, whole
    // or in part, keeps the letters it was made with but "w", and stays writable in place.
    int take_name(const char* working, const char* name, bool in_place = false);

    uint32_t free_bytes(TfsDrive drive = TfsDrive::Standard) const;
    uint32_t used_bytes(TfsDrive drive) const;
    uint32_t dead_bytes() const;
    uint32_t dead_bytes(TfsDrive drive) const;
    // The largest data a new file in the drive can have now: the erased room and the deleted
    // files' space, which an add that needs it compacts the drive for (while a compaction can
    // run: not while the host's disk has no room for its journal).
    uint32_t room_for_new_file(TfsDrive drive) const;
    // Whether compactions wait for the host's disk to have more room (said once on the console).
    bool host_disk_full() const;
    // The flash bytes a file of size data bytes takes (header and padded data).
    static uint32_t record_size(int64_t size);
    // The drive's erased room and dead space, and how much of the dead space a compaction can win
    // back now: none while the host's disk has no room for the journal the compaction would write.
    TfsDriveRoom drive_room(TfsDrive drive) const;
    int count(const char* prefix) const;
    // Whether the file system changed since the last call that cleared the mark (true at open).
    bool changed(bool clear);

    // Moves the live files together in each drive, dropping the space of deleted ones.
    bool defragment(const Report& report);

    // Flash address of a byte of a record (its last one for a record a compaction dropped; 0
    // outside every record).
    uint32_t address_of(const void* p) const;
    std::vector<TfsFileInfo> files() const;
    const uint8_t* data_of(const uint8_t* header) const { return header + kTfsHeaderSize; }
    static int32_t data_length(const uint8_t* header);
    static std::string flag_letters(uint32_t flags);
    // Bytes of memory the records take: live, deleted, and those the last compaction dropped.
    size_t held_bytes() const;

  private:
    struct Record;
    using Records = std::vector<std::unique_ptr<Record>>;

    Record* find_live(const char* name) const;
    // The name's live record while it carries the sequence number.
    Record* find_held(const char* name, uint32_t sequence) const;
    Record* holding(const void* p) const; // the record whose memory holds the byte
    size_t index_of(const Record* r) const;
    void forget(Record* r);
    void insert(std::unique_ptr<Record> r);
    // Where each record goes when the live records of each chosen drive (by drive index) from the
    // offset given on move down together, to where next says for that drive; every other record
    // stays. next takes each chosen drive's new end.
    std::vector<uint32_t> plan(const bool chosen[2], const uint32_t from[2], uint32_t next[2]) const;
    // The records take the offsets planned; the deleted ones of the chosen drives move to
    // dropped, each noting the record that was live after it (where a walk from it goes on).
    void take_layout(const bool chosen[2], const std::vector<uint32_t>& to, const uint32_t next[2],
                     Records& dropped);
    // Lays the live records of both drives out together from each drive's start, behind the
    // image's header in the standard drive, each record carrying the image's identity (a new one
    // for an image that had none), and writes the image whole beside the file, renamed over it, so
    // that a cut leaves the old image or the new one (a new image, a recovery, a defragmentation).
    // False when the image could not be written (then nothing changed).
    bool relayout(Records& dropped);
    // Compacts the drive in place when its deleted files' space makes room for a record of the
    // length: the live records from its first deleted one on move down
    // together. Their new bytes go first into a journal beside the image, whole and lasting before
    // the image is written, so that a cut at any write leaves the old layout (no journal yet) or
    // the new one (the next open writes the journal's records again). The records the compaction
    // before dropped move to released (the caller frees them once it no longer reads from them).
    // A journal that the host's disk has no room for is said once, and not tried again until the
    // disk has more room.
    // A new record whose room the compaction makes (its completion mark erased) is written there
    // with the compaction's writes, in place of erased bytes: its data go to the image once.
    bool compact(TfsDrive drive, uint64_t record, Records& released, const Record* pending = nullptr);
    // Writes the journal of a change in place: the image is to take the pieces' bytes from start
    // on, and erased bytes after them up to end; sequence is the newest sequence number the flash
    // holds once the change is made. True once it lasts in its place beside the image; otherwise
    // it is gone again (said once where the host's disk has no room for it).
    using JournalPieces = std::vector<std::pair<const uint8_t*, uint32_t>>;
    bool write_journal(uint32_t start, uint32_t end, const JournalPieces& pieces, uint32_t sequence);
    // A replace that the drive has no room for beside the old copy, but in its place: the
    // compaction counts the old copy as deleted and writes the new record, complete, as the
    // drive's last, in the same journal, so that a cut leaves the old file or the new one, never
    // both and never neither. False (fresh given back, nothing changed) when even that does not
    // make the room, or the journal could not be written.
    bool compact_replacing(TfsDrive drive, std::unique_ptr<Record>& fresh, Record& old, Records& released);
    // The offset of the drive's first deleted record (its erased end when it has none).
    uint32_t first_gap(TfsDrive drive) const;
    // The compaction from the offset start on, its journal naming the sequence number given.
    bool compact_from(TfsDrive drive, uint32_t start, uint32_t sequence, Records& released,
                      const Record* pending);
    bool room_for_journal() const;
    void no_room_for_journal(int error);
    // Brings the image and its folder to where the layer stands before anything else is written:
    // a compaction's writes into the image made and synced, then its journal removed with the
    // folder synced (a journal that outlived later writes would take them back at the next open).
    // Until that succeeds, every write is refused (said once).
    bool settle();
    bool refuse(const char* what);
    bool write_moved_records();
    // The journal's removal and the folder's sync, the one place where a journal goes.
    bool remove_journal();
    // A journal that is no journal of this image goes; one that cannot is said, and writes go on
    // (it is never replayed into this image).
    void remove_stale_journal();
    // The journal must go before anything else is written (settle).
    void drop_journal();
    bool rebuild(); // both drives compacted, the dropped records freed
    bool write_range(const Record& r, uint32_t from, uint32_t length);
    // The old copy of a file whose successor (of the sequence number) is complete is marked
    // deleted: its space is dead.
    void retire(Record& old, uint32_t sequence);
    // fdatasync of the image: what was written before lasts. A failure is said once.
    bool sync_image();
    void say(const std::string& line) const;

    // The steps of open: a fresh image; the image read whole (the journal of a compaction cut
    // short replayed into it unless it is older than a record of the image); the newest copy of
    // each file kept; the records taken into memory of their own.
    bool create_image();
    bool read_image(LargeBlock& image);
    bool replay_journal(const TfsJournal& journal, LargeBlock& image);
    void take_records(const uint8_t* image, const std::vector<TfsFound>& found);

    TfsFiles* m_files;
    Report m_report;
    std::string m_path;
    int m_fd = -1;
    bool m_open = false;
    bool m_read_only = false;
    bool m_fresh = false;
    bool m_changed = true;
    Records m_records;                                  // every record, live or deleted, in flash order
    Records m_dropped;                                  // the deleted records the last compaction dropped
    std::map<const uint8_t*, Record*> m_by_memory;      // both kinds, by the start of their memory
    std::map<std::string, Record*, std::less<>> m_live; // live records by name
    uint32_t m_next[2] = {0, 0};                        // image offset of the first erased byte of each drive
    uint32_t m_dead[2] = {0, 0};                        // bytes of the deleted records of each drive
    uint32_t m_sequence = 0;
    uint32_t m_image = 0;                // the image's identity, which its records and journals carry
    std::vector<uint8_t> m_write_buffer; // the compactions' writes gathered, had once
    // The last compaction in place: the part of its drive that changed, the moved records' bytes
    // at its start, and whether the image has yet to be written; while the compaction writes it,
    // the record that an add makes the room for, and whether it was written.
    struct
    {
        uint32_t start = 0;
        uint32_t length = 0;
        uint32_t end = 0;
        bool pending = false;
        const Record* lead = nullptr;
        bool lead_written = false;
    } m_journal;
    bool m_folder_pending = false; // a journal to remove, or a rename to make last, before any write
    bool m_refusing = false;       // writes refused, and said so
    bool m_sync_failing = false;   // the image's sync failed, and said so
    // A compaction whose journal the host's disk had no room for: what the disk had free then.
    struct
    {
        bool refused = false;
        uint64_t free = 0;
    } m_no_room;
};

// CRC-32 (the common reflected polynomial 0xEDB88320).
uint32_t tfs_crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

} // namespace monhost
