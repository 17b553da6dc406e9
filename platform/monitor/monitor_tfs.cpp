// The flash file system over its image file: scanning and recovery at open, adds, deletes,
// in-place writes, reads, the space figures, compaction and defragmentation. Every change is
// written to the image file at once; nothing here calls out of the monitor, so a change is never
// interleaved with another flow of the simulated CPU.
#include "monitor_tfs.h"

#include "large_block.h"
#include "write_beside.h"

#include "../../Common/General/byte_order.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace monhost
{

namespace
{

constexpr uint32_t kProtectedStart = TFS_PROTECTED_BASE - kFlashBase;
constexpr uint32_t kAlign = 16;
constexpr uint16_t kMagic = 0x7F46;
constexpr uint32_t kErased = 0xFFFFFFFFu;
constexpr uint32_t kComplete = 0x434F4D50u; // "COMP"
constexpr uint32_t kDeleted = 0x44454144u;  // "DEAD"

constexpr uint32_t kOffMagic = 2;
constexpr uint32_t kOffHeaderCrc = 12;
constexpr uint32_t kOffDataCrc = 16;
constexpr uint32_t kOffSequence = 24;
constexpr uint32_t kOffComplete = 208;
constexpr uint32_t kOffDeleted = 212;
constexpr uint32_t kOffImage = 216;

// The image's own header: a record at the start of the standard drive, complete and marked deleted,
// so that every build reads it as the space of a deleted file, with a flag of its own; its data
// are the image's identity (4 bytes, big-endian). Its own identity field (+216) holds 0, as the
// records of the builds before identities do: the build before this one replays a journal in
// that older form only into an image that holds such a record. The standard drive's records
// follow it.
constexpr uint32_t kImageHeaderFlag = 0x00000400u;
const char* const kImageHeaderName = "flash image";
constexpr uint32_t kImageHeaderData = 4;
constexpr uint32_t kImageHeaderEnd = (kTfsHeaderSize + kImageHeaderData + kAlign - 1) / kAlign * kAlign;

// Records of this size or more are mapped on their own, so that their pages go back to the host
// as soon as the record goes.
constexpr size_t kMappedRecord = 64 * 1024;

uint32_t drive_start(TfsDrive d)
{
    return d == TfsDrive::Standard ? 0 : kProtectedStart;
}
uint32_t drive_end(TfsDrive d)
{
    return d == TfsDrive::Standard ? kProtectedStart : kFlashSize;
}
int drive_index(TfsDrive d)
{
    return d == TfsDrive::Standard ? 0 : 1;
}
TfsDrive drive_of(uint32_t offset)
{
    return offset < kProtectedStart ? TfsDrive::Standard : TfsDrive::Protected;
}

uint64_t record_length(int64_t size)
{
    return (static_cast<uint64_t>(kTfsHeaderSize) + static_cast<uint64_t>(size) + kAlign - 1) / kAlign *
           kAlign;
}

int32_t stored_size(const uint8_t* h)
{
    return static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
}

// Sequence numbers go up by one at every add, take-name and delete, past the two values a
// deletion mark of its own has.
uint32_t following_sequence(uint32_t sequence)
{
    do
        sequence++;
    while (sequence == kErased || sequence == kDeleted);
    return sequence;
}

// The sequence number a deletion mark carries (that of the change that deleted the record), or 0:
// an earlier build marked every deletion alike.
uint32_t deletion_sequence(const uint8_t* h)
{
    const uint32_t mark = get_be32(h + kOffDeleted);
    return mark == kErased || mark == kDeleted ? 0 : mark;
}

uint32_t header_crc(const uint8_t* h)
{
    std::array<uint8_t, kTfsHeaderSize> copy;
    std::memcpy(copy.data(), h, kTfsHeaderSize);
    std::memset(copy.data() + kOffHeaderCrc, 0, 4);
    std::memset(copy.data() + TFSHDR_INFO_OFFSET, 0, 12); // info word, completion and deletion marks
    return tfs_crc32(copy.data(), copy.size());
}

bool parse_flags(const char* letters, uint32_t& flags)
{
    flags = 0;
    if (letters == nullptr)
        return true;
    for (const char* p = letters; *p != '\0'; ++p)
    {
        switch (*p)
        {
        case 'b':
            flags |= TFS_FLAG_BRUN;
            break;
        case 'E':
            flags |= TFS_FLAG_EXE;
            break;
        case 'p':
            flags |= TFS_FLAG_PROTECTED;
            break;
        case 'e':
            flags |= TFS_FLAG_EXEC;
            break;
        case 'i':
            flags |= TFS_FLAG_DATALEN | TFS_FLAG_IPMOD;
            break;
        case 'c':
            flags |= TFS_FLAG_DATALEN;
            break;
        case 'v':
            flags |= TFS_FLAG_VOLATILE;
            break;
        case 'w':
            flags |= TFS_FLAG_WORKING;
            break;
        case 'r':
            flags |= TFS_FLAG_REPLACE_IN_PLACE;
            break;
        default:
            return false;
        }
    }
    return true;
}

std::string header_name(const uint8_t* h)
{
    return reinterpret_cast<const char*>(h + TFSHDR_NAME_OFFSET);
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Erased flash is written a piece at a time.
constexpr size_t kPiece = 64 * 1024;

// A piece of erased flash.
const std::array<uint8_t, kPiece>& erased_bytes()
{
    static const std::array<uint8_t, kPiece> erased = []
    {
        std::array<uint8_t, kPiece> a;
        a.fill(0xFF);
        return a;
    }();
    return erased;
}

// The end of the last byte in [start, end) of the image that is not erased (start when all are).
uint32_t programmed_end(const uint8_t* image, uint32_t start, uint32_t end)
{
    const auto& erased = erased_bytes();
    uint32_t pos = end;
    while (pos > start)
    {
        const uint32_t chunk = std::min<uint32_t>(pos - start, erased.size());
        if (std::memcmp(image + pos - chunk, erased.data(), chunk) != 0)
        {
            for (uint32_t i = pos; i > pos - chunk; --i)
                if (image[i - 1] != 0xFF)
                    return i;
        }
        pos -= chunk;
    }
    return start;
}

bool header_valid(const uint8_t* image, uint32_t offset, uint32_t end)
{
    if (static_cast<uint64_t>(offset) + kTfsHeaderSize > end)
        return false;
    const uint8_t* h = image + offset;
    if (get_be16(h + TFSHDR_HDRSIZE_OFFSET) != kTfsHeaderSize || get_be16(h + kOffMagic) != kMagic)
        return false;
    const int32_t size = stored_size(h);
    if (size < 0 || offset + record_length(size) > end)
        return false;
    const uint8_t* name = h + TFSHDR_NAME_OFFSET;
    if (name[0] == 0 || std::memchr(name, 0, TFSHDR_NAME_SIZE) == nullptr)
        return false;
    return get_be32(h + kOffHeaderCrc) == header_crc(h);
}

} // namespace

// A record found in the image at open.
struct TfsFound
{
    uint32_t offset;
    bool live;
};

namespace
{

// What an open finds wrong with the image. Damage is said to every reader. The steps a write had
// not finished (a record without its completion mark, a replaced copy without its deletion mark)
// are what a power cut leaves, said and mended at the controller's start; a reader beside a
// running controller sees them between a write's steps, which are no fault.
struct TfsProblems
{
    std::vector<std::string> damage;
    std::vector<std::string> unfinished;
};

// The records of a drive of the image from the offset on, in order; the offset past the last one.
uint32_t scan_drive(const uint8_t* image, TfsDrive drive, uint32_t start, std::vector<TfsFound>& found,
                    uint32_t& sequence, TfsProblems& problems)
{
    const uint32_t end = drive_end(drive);
    // Everything past the last programmed byte is erased flash.
    const uint32_t last_used = programmed_end(image, start, end);

    uint32_t pos = start;
    uint32_t next = start;
    bool skipping = false;
    while (pos < last_used)
    {
        if (!header_valid(image, pos, end))
        {
            if (!skipping)
                problems.damage.push_back("damaged data at " + hex32(kFlashBase + pos) + " skipped");
            skipping = true;
            pos += kAlign;
            continue;
        }
        skipping = false;
        const uint8_t* h = image + pos;
        const int32_t size = stored_size(h);
        const uint32_t flags = get_be32(h + TFSHDR_FLAGS_OFFSET);
        const std::string name = header_name(h);
        if (get_be32(h + kOffComplete) != kComplete)
        {
            problems.unfinished.push_back("incomplete file " + name + " dropped");
        }
        else
        {
            bool live = get_be32(h + kOffDeleted) == kErased;
            if (live && (flags & TFS_FLAG_IPMOD) == 0 &&
                tfs_crc32(h + kTfsHeaderSize, static_cast<size_t>(size)) != get_be32(h + kOffDataCrc))
            {
                problems.damage.push_back("file " + name + " damaged, dropped");
                live = false;
            }
            found.push_back({pos, live});
            sequence = std::max({sequence, get_be32(h + kOffSequence), deletion_sequence(h)});
        }
        pos += static_cast<uint32_t>(record_length(size));
        next = pos;
    }
    return std::max(next, std::min(pos, end));
}

void keep_newest(const uint8_t* image, std::vector<TfsFound>& found, TfsProblems& problems)
{
    // A replace cut short between the new copy and the deletion of the old one leaves two live
    // copies: the newer one wins.
    std::map<std::string, size_t> newest;
    for (size_t i = 0; i < found.size(); ++i)
    {
        if (!found[i].live)
            continue;
        const uint8_t* h = image + found[i].offset;
        auto [it, inserted] = newest.emplace(header_name(h), i);
        if (inserted)
            continue;
        const size_t seen = it->second;
        const bool this_newer =
            get_be32(h + kOffSequence) > get_be32(image + found[seen].offset + kOffSequence);
        const size_t older = this_newer ? seen : i;
        it->second = this_newer ? i : seen;
        found[older].live = false;
        problems.unfinished.push_back("older copy of " + it->first + " dropped");
    }
}

// A new image's identity, which its records carry: never 0 (the records of an earlier build's
// image carry no identity) nor erased flash.
uint32_t fresh_identity()
{
    std::random_device random;
    uint32_t identity = 0;
    while (identity == 0 || identity == kErased)
        identity = random();
    return identity;
}

// Whether the image begins with its header.
bool has_image_header(const uint8_t* image)
{
    return header_valid(image, 0, kProtectedStart) && stored_size(image) == kImageHeaderData &&
           (get_be32(image + TFSHDR_FLAGS_OFFSET) & kImageHeaderFlag) != 0 &&
           get_be32(image + kOffComplete) == kComplete && get_be32(image + kOffDeleted) != kErased &&
           get_be32(image + kOffDataCrc) == tfs_crc32(image + kTfsHeaderSize, kImageHeaderData);
}

// The image's identity, held in its header; 0 for an image without one (an earlier build's).
uint32_t image_identity(const uint8_t* image)
{
    return has_image_header(image) ? get_be32(image + kTfsHeaderSize) : 0;
}

// The image header (kImageHeaderEnd bytes) of an image of the identity.
void make_image_header(uint8_t* h, uint32_t identity)
{
    std::memset(h, 0, kTfsHeaderSize);
    std::memset(h + kTfsHeaderSize, 0xFF, kImageHeaderEnd - kTfsHeaderSize);
    put_be32(h + kTfsHeaderSize, identity);
    put_be16(h + TFSHDR_HDRSIZE_OFFSET, kTfsHeaderSize);
    put_be16(h + kOffMagic, kMagic);
    put_be32(h + TFSHDR_SIZE_OFFSET, kImageHeaderData);
    put_be32(h + TFSHDR_FLAGS_OFFSET, kImageHeaderFlag);
    put_be32(h + kOffDataCrc, tfs_crc32(h + kTfsHeaderSize, kImageHeaderData));
    std::memcpy(h + TFSHDR_NAME_OFFSET, kImageHeaderName, std::strlen(kImageHeaderName));
    put_be32(h + kOffHeaderCrc, header_crc(h));
    put_be32(h + kOffComplete, kComplete);
    put_be32(h + kOffDeleted, kDeleted);
}

// The record's header carries the image's identity.
void stamp(uint8_t* h, uint32_t identity)
{
    if (get_be32(h + kOffImage) == identity)
        return;
    put_be32(h + kOffImage, identity);
    put_be32(h + kOffHeaderCrc, header_crc(h));
}

// Where the records of the drive of the image begin: behind the image's header, where it has one.
uint32_t first_record(const uint8_t* image, TfsDrive d)
{
    return d == TfsDrive::Standard && has_image_header(image) ? kImageHeaderEnd : drive_start(d);
}

// Whether a record the image holds (its header among them) carries the identity.
bool holds_image(const uint8_t* image, const std::vector<TfsFound>& found, uint32_t identity)
{
    if (identity != 0 && image_identity(image) == identity)
        return true;
    return std::any_of(found.begin(), found.end(),
                       [&](const TfsFound& f) { return get_be32(image + f.offset + kOffImage) == identity; });
}

// Erased bytes over [from, to) of the file.
bool erase_range(TfsFiles& files, int fd, uint64_t from, uint64_t to)
{
    const auto& erased = erased_bytes();
    for (uint64_t at = from; at < to;)
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, erased.size()));
        if (!hostdisk::write_all(files, fd, erased.data(), n, at))
            return false;
        at += n;
    }
    return true;
}

// Erased bytes from a writer's place up to the offset.
void erase_to(hostdisk::BesideWriter& writer, uint64_t offset)
{
    const auto& erased = erased_bytes();
    while (writer.pos() < offset)
        writer.put(erased.data(),
                   static_cast<size_t>(std::min<uint64_t>(offset - writer.pos(), erased.size())));
}

// The journal of a change made in place (a compaction, a rename): "TFSK", the start and end of
// the part of the image that changes, the length of the bytes it takes from its start on (erased
// bytes follow them up to the end), the newest sequence number the flash held (big-endian), those
// bytes, and a CRC-32 of all before it. The bytes begin with a record's header (the first record
// a compaction moves, a renamed file's new header), whose identity (+216) is that of the image the
// journal belongs to. Earlier builds read and replay this journal as they wrote it. One build
// wrote the identity into the head instead ("TFSL", 24 bytes), the first ones no sequence number
// ("TFSJ", 16 bytes).
constexpr uint32_t kJournalMagic = 0x5446534Bu;         // "TFSK"
constexpr uint32_t kIdentityJournalMagic = 0x5446534Cu; // "TFSL"
constexpr uint32_t kOldJournalMagic = 0x5446534Au;      // "TFSJ"
constexpr size_t kJournalHead = 20;
const char* const kJournalSuffix = ".journal";

} // namespace

struct TfsJournal
{
    uint32_t start = 0;
    uint32_t end = 0;
    bool has_sequence = false;
    uint32_t sequence = 0;      // the newest record's when the journal was written
    bool has_identity = false;  // none for a journal that only erases
    uint32_t image = 0;         // the identity of the image it was written for
    std::vector<uint8_t> bytes; // what the image takes from start on
};

namespace
{

enum class JournalFound
{
    None,
    Whole,
    Damaged,
};

size_t journal_head(uint32_t magic)
{
    switch (magic)
    {
    case kJournalMagic:
        return kJournalHead;
    case kIdentityJournalMagic:
        return 24;
    case kOldJournalMagic:
        return 16;
    default:
        return 0;
    }
}

// The journal beside the image, if there is a whole one.
JournalFound read_journal(TfsFiles& files, const std::string& path, TfsJournal& journal)
{
    std::string text;
    if (!hostdisk::read_file(files, path, text))
        return JournalFound::None;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint32_t magic = text.size() >= 4 ? get_be32(bytes) : 0;
    const size_t head = journal_head(magic);
    if (head == 0 || text.size() < head + 4)
        return JournalFound::Damaged;
    journal.start = get_be32(bytes + 4);
    journal.end = get_be32(bytes + 8);
    const uint32_t length = get_be32(bytes + 12);
    journal.has_sequence = magic != kOldJournalMagic;
    journal.sequence = journal.has_sequence ? get_be32(bytes + 16) : 0;
    if (text.size() != head + length + 4 || journal.start > journal.end || journal.end > kFlashSize ||
        length > journal.end - journal.start ||
        get_be32(bytes + head + length) != tfs_crc32(bytes, head + length))
        return JournalFound::Damaged;
    journal.bytes.assign(bytes + head, bytes + head + length);
    journal.has_identity = magic == kIdentityJournalMagic || length >= kTfsHeaderSize;
    journal.image = magic == kIdentityJournalMagic ? get_be32(bytes + 20)
                    : journal.has_identity         ? get_be32(journal.bytes.data() + kOffImage)
                                                   : 0;
    return JournalFound::Whole;
}

// What a journal was written for: a rename puts a new header in place and erases nothing.
std::string journal_kind(const TfsJournal& journal)
{
    const bool header_only =
        journal.bytes.size() == kTfsHeaderSize && journal.end - journal.start == kTfsHeaderSize;
    return header_only ? "rename" : "compaction";
}

// Whether the journal's writes would erase a live record found in the image.
bool erases_live(const std::vector<TfsFound>& found, const TfsJournal& journal)
{
    return std::any_of(found.begin(), found.end(),
                       [&](const TfsFound& f)
                       { return f.live && f.offset >= journal.start && f.offset < journal.end; });
}

} // namespace

// A record's memory: its header, data and padding, where they stay for the record's life.
struct Tfs::Record
{
    explicit Record(uint32_t record_length) : length(record_length)
    {
        if (length >= kMappedRecord)
        {
            mapped = (static_cast<size_t>(length) + 4095) & ~size_t{4095};
            // Filled whole at once: its pages are mapped in one go.
            void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (m == MAP_FAILED)
                throw std::bad_alloc();
            bytes = static_cast<uint8_t*>(m);
        }
        else
        {
            heap = std::make_unique_for_overwrite<uint8_t[]>(length);
            bytes = heap.get();
        }
    }
    ~Record()
    {
        if (mapped != 0)
            ::munmap(bytes, mapped);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    uint8_t* header() const { return bytes; }
    TfsDrive drive() const { return drive_of(offset); }

    uint8_t* bytes = nullptr;
    uint32_t length;     // header, data and padding
    uint32_t offset = 0; // of the header in the image (the last one it had, once dropped)
    bool live = true;
    bool dropped = false;             // dropped by the last compaction, held on for those who still read it
    const Record* follower = nullptr; // a dropped record: the first record live after it then
    size_t mapped = 0;
    std::unique_ptr<uint8_t[]> heap;
};

uint32_t tfs_crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    // The CRC-32 of zip and PNG, zlib's: a record's data are checked at every add and open.
    return static_cast<uint32_t>(crc32_z(crc, data, length));
}

Tfs::Tfs(TfsFiles& files) : m_files(&files) {}

Tfs::~Tfs()
{
    close();
}

// --- Opening and recovery --------------------------------------------------------------------------

bool Tfs::open(const std::string& path, const Report& report, bool read_only)
{
    close();
    m_path = path;
    m_read_only = read_only;
    m_report = report;
    m_fresh = false;
    m_changed = true;
    m_next[drive_index(TfsDrive::Standard)] = drive_start(TfsDrive::Standard);
    m_next[drive_index(TfsDrive::Protected)] = drive_start(TfsDrive::Protected);

    // A new image or journal that a cut left unfinished beside the image holds nothing of use.
    if (!read_only)
    {
        m_files->unlink((path + ".new").c_str());
        m_files->unlink((path + kJournalSuffix + ".new").c_str());
    }
    m_fd = m_files->open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (m_fd < 0 && errno == ENOENT && !read_only)
        return create_image();
    if (m_fd < 0)
    {
        report(errno == ENOENT ? "TFS: no flash image " + path
                               : "TFS: cannot open the flash image " + path + ": " + std::strerror(errno));
        return false;
    }

    // The recovery: the image as the last compaction left it, its records, the newest copy of
    // each file, and the records taken into memory of their own.
    LargeBlock image(kFlashSize, 0xFF);
    if (!read_image(image))
        return false;
    TfsProblems problems;
    const int64_t image_size = m_files->size(m_fd);
    if (image_size < kFlashSize)
        problems.damage.push_back("flash image truncated (" + std::to_string(image_size) + " of " +
                                  std::to_string(kFlashSize) + " bytes)");
    else if (image_size > kFlashSize)
        problems.damage.push_back("flash image longer than the flash (" + std::to_string(image_size) +
                                  " bytes)");
    std::vector<TfsFound> found;
    for (TfsDrive d : {TfsDrive::Standard, TfsDrive::Protected})
        m_next[drive_index(d)] =
            scan_drive(image.data(), d, first_record(image.data(), d), found, m_sequence, problems);
    keep_newest(image.data(), found, problems);
    // The image's identity is its header's; an image without one (an earlier build's) has none
    // until it is laid out anew.
    m_image = image_identity(image.data());
    const bool stamped =
        m_image != 0 &&
        std::all_of(found.begin(), found.end(),
                    [&](const TfsFound& f)
                    { return !f.live || get_be32(image.data() + f.offset + kOffImage) == m_image; });
    take_records(image.data(), found);
    image.clear();
    m_open = true;

    for (const auto& p : problems.damage)
        report("TFS: " + p);
    if (read_only)
        return true;
    for (const auto& p : problems.unfinished)
        report("TFS: " + p);
    if (!problems.damage.empty() || !problems.unfinished.empty())
    {
        if (rebuild())
            report("TFS: flash image recovered, " + std::to_string(count(nullptr)) + " files kept");
        else
            report(std::string("TFS: cannot rewrite the flash image: ") + std::strerror(errno));
    }
    else if (!stamped && !rebuild())
        report(std::string("TFS: cannot rewrite the flash image: ") + std::strerror(errno));
    return true;
}

bool Tfs::create_image()
{
    // A journal without its image belongs to no flash; the new image has an identity of its own,
    // so that a journal that cannot be removed is never replayed into it.
    remove_stale_journal();
    m_fresh = true;
    Records none;
    if (!relayout(none))
    {
        say("TFS: cannot create the flash image " + m_path + ": " + std::strerror(errno));
        return false;
    }
    m_open = true;
    return true;
}

bool Tfs::read_image(LargeBlock& image)
{
    // The journal first: a reader beside a running controller that finds the journal gone may
    // find the image the compaction wrote.
    TfsJournal journal;
    const JournalFound journal_found = read_journal(*m_files, m_path + kJournalSuffix, journal);

    auto read_whole = [this](LargeBlock& into)
    {
        size_t have = 0;
        while (have < kFlashSize)
        {
            ssize_t n = m_files->pread(m_fd, into.data() + have, kFlashSize - have, have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
    };
    read_whole(image);
    if (m_read_only)
    {
        // A reader beside a running controller: take the image once two reads in a row agree, so
        // that a write in progress is not seen half done.
        LargeBlock again(kFlashSize, 0xFF);
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            read_whole(again);
            if (again == image)
                break;
            image.swap(again);
            again.assign(kFlashSize, 0xFF);
        }
    }

    switch (journal_found)
    {
    case JournalFound::None:
        return true;
    case JournalFound::Damaged:
        say("TFS: a damaged compaction journal ignored");
        drop_journal();
        return true;
    case JournalFound::Whole:
        return replay_journal(journal, image);
    }
    return true;
}

bool Tfs::replay_journal(const TfsJournal& journal, LargeBlock& image)
{
    uint32_t newest = 0;
    std::vector<TfsFound> found;
    {
        TfsProblems problems;
        for (TfsDrive d : {TfsDrive::Standard, TfsDrive::Protected})
            scan_drive(image.data(), d, first_record(image.data(), d), found, newest, problems);
    }
    const std::string kind = journal_kind(journal);
    // A journal is replayed only into the image it was written for: one that outlived its image
    // (a new image made where a journal could not be removed) would write another flash's files
    // over this one's. One that only erases the space of deleted files (a compaction that moved
    // none) names no image, and never erases a live file.
    const bool belongs =
        journal.has_identity ? holds_image(image.data(), found, journal.image) : !erases_live(found, journal);
    if (!belongs)
    {
        say("TFS: a " + kind + " journal of another flash image ignored");
        remove_stale_journal();
        return true;
    }
    // A journal never undoes what was written after it: a record, or a deletion, newer than the
    // compaction means that its writes were all made and its removal was lost (in a power cut,
    // say). Replayed then, it would take the drive back to the compaction and lose what came
    // after.
    if (journal.has_sequence && newest > journal.sequence)
    {
        say("TFS: a " + kind + " journal older than the flash's files ignored");
        drop_journal();
        return true;
    }

    // A change cut short after its journal was whole: its writes are made again (a reader beside a
    // running controller takes them into its copy only).
    if (!journal.bytes.empty())
        std::memcpy(image.data() + journal.start, journal.bytes.data(), journal.bytes.size());
    const uint32_t moved_end = journal.start + static_cast<uint32_t>(journal.bytes.size());
    std::memset(image.data() + moved_end, 0xFF, journal.end - moved_end);
    // The records the compaction dropped may have carried the newest sequence numbers (a
    // deletion's, say): the changes after it still take newer ones than the journal names.
    m_sequence = std::max(m_sequence, journal.sequence);
    if (m_read_only)
        return true;
    if (!hostdisk::write_all(*m_files, m_fd, journal.bytes.data(), journal.bytes.size(), journal.start) ||
        !erase_range(*m_files, m_fd, moved_end, journal.end) || m_files->fdatasync(m_fd) != 0)
    {
        say("TFS: cannot finish a " + kind + " cut short: " + std::string(std::strerror(errno)));
        return false;
    }
    say("TFS: a " + kind + " cut short finished");
    drop_journal();
    return true;
}

void Tfs::take_records(const uint8_t* image, const std::vector<TfsFound>& found)
{
    for (const TfsFound& f : found)
    {
        const uint8_t* h = image + f.offset;
        auto r = std::make_unique<Record>(static_cast<uint32_t>(record_length(stored_size(h))));
        std::memcpy(r->bytes, h, r->length);
        r->offset = f.offset;
        r->live = f.live;
        if (!f.live)
            m_dead[drive_index(r->drive())] += r->length;
        insert(std::move(r));
    }
}

void Tfs::close()
{
    if (m_fd >= 0)
        m_files->close(m_fd);
    m_fd = -1;
    m_open = false;
    m_live.clear();
    m_by_memory.clear();
    m_records.clear();
    m_dropped.clear();
    m_next[0] = m_next[1] = 0;
    m_dead[0] = m_dead[1] = 0;
    m_sequence = 0;
    m_image = 0;
    m_journal = {};
    m_folder_pending = false;
    m_refusing = false;
    m_sync_failing = false;
    m_no_room = {};
}

void Tfs::say(const std::string& line) const
{
    const int error = errno;
    if (m_report)
        m_report(line);
    errno = error;
}

// --- Records in memory ------------------------------------------------------------------------------

Tfs::Record* Tfs::find_live(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    auto it = m_live.find(std::string_view(name));
    return it != m_live.end() ? it->second : nullptr;
}

Tfs::Record* Tfs::find_held(const char* name, uint32_t sequence) const
{
    Record* r = find_live(name);
    return r != nullptr && get_be32(r->header() + kOffSequence) == sequence ? r : nullptr;
}

Tfs::Record* Tfs::holding(const void* p) const
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    auto it = m_by_memory.upper_bound(b);
    if (it == m_by_memory.begin())
        return nullptr;
    --it;
    return b < it->first + it->second->length ? it->second : nullptr;
}

size_t Tfs::index_of(const Record* r) const
{
    auto it = std::lower_bound(m_records.begin(), m_records.end(), r->offset,
                               [](const std::unique_ptr<Record>& e, uint32_t o) { return e->offset < o; });
    return static_cast<size_t>(it - m_records.begin());
}

void Tfs::insert(std::unique_ptr<Record> r)
{
    Record* raw = r.get();
    m_by_memory.emplace(raw->bytes, raw);
    if (raw->live)
        m_live[header_name(raw->header())] = raw;
    m_records.insert(m_records.begin() + static_cast<std::ptrdiff_t>(index_of(raw)), std::move(r));
}

void Tfs::forget(Record* r)
{
    m_by_memory.erase(r->bytes);
}

// --- Writing the image ------------------------------------------------------------------------------

std::vector<uint32_t> Tfs::plan(const bool chosen[2], const uint32_t from[2], uint32_t next[2]) const
{
    std::vector<uint32_t> to(m_records.size());
    for (size_t i = 0; i < m_records.size(); ++i)
    {
        const Record& r = *m_records[i];
        const int d = drive_index(r.drive());
        to[i] = r.offset;
        if (chosen[d] && r.live && r.offset >= from[d])
        {
            to[i] = next[d];
            next[d] += r.length;
        }
    }
    return to;
}

void Tfs::take_layout(const bool chosen[2], const std::vector<uint32_t>& to, const uint32_t next[2],
                      Records& dropped)
{
    // A dropped record's walk goes on with the record that was the next live one after it.
    const Record* following = nullptr;
    for (size_t i = m_records.size(); i-- > 0;)
    {
        Record& r = *m_records[i];
        if (r.live)
            following = &r;
        else if (chosen[drive_index(r.drive())])
            r.follower = following;
    }
    Records kept;
    kept.reserve(m_records.size());
    for (size_t i = 0; i < m_records.size(); ++i)
    {
        std::unique_ptr<Record>& r = m_records[i];
        r->offset = to[i];
        if (chosen[drive_index(r->drive())] && !r->live)
        {
            r->dropped = true;
            dropped.push_back(std::move(r));
        }
        else
            kept.push_back(std::move(r));
    }
    m_records.swap(kept);
    for (int d = 0; d < 2; ++d)
        if (chosen[d])
        {
            m_dead[d] = 0;
            m_next[d] = next[d];
        }
    m_changed = true;
}

bool Tfs::relayout(Records& dropped)
{
    if (m_read_only || !settle())
        return false;
    const bool chosen[2] = {true, true};
    const uint32_t from[2] = {drive_start(TfsDrive::Standard), drive_start(TfsDrive::Protected)};
    uint32_t next[2] = {kImageHeaderEnd, drive_start(TfsDrive::Protected)};
    const std::vector<uint32_t> to = plan(chosen, from, next);
    // The image takes the identity it has, or a new one; every record carries it.
    const uint32_t identity = m_image != 0 ? m_image : fresh_identity();
    {
        hostdisk::BesideWriter writer(*m_files, m_path, &m_write_buffer);
        std::array<uint8_t, kImageHeaderEnd> image_header;
        make_image_header(image_header.data(), identity);
        writer.put(image_header.data(), image_header.size());
        std::array<uint8_t, kTfsHeaderSize> header;
        for (size_t i = 0; i < m_records.size(); ++i)
        {
            const Record& r = *m_records[i];
            if (!r.live)
                continue;
            erase_to(writer, to[i]);
            if (writer.pos() != to[i])
                return false; // records that overlap: never written so
            std::memcpy(header.data(), r.header(), header.size());
            stamp(header.data(), identity);
            writer.put(header.data(), header.size());
            writer.put(r.bytes + kTfsHeaderSize, r.length - kTfsHeaderSize);
        }
        erase_to(writer, kFlashSize);
        const hostdisk::Beside written = writer.finish();
        if (written == hostdisk::Beside::Failed)
        {
            errno = writer.error();
            return false;
        }
        // The new image is in place, but may not stay there: nothing is written into it until the
        // folder's sync goes through (the old image at a power cut holds every file as it was).
        m_folder_pending = written == hostdisk::Beside::Renamed;
    }
    if (m_fd >= 0)
        m_files->close(m_fd);
    m_fd = m_files->open(m_path.c_str(), O_RDWR);
    m_image = identity;
    for (const std::unique_ptr<Record>& r : m_records)
        if (r->live)
            stamp(r->header(), identity);
    take_layout(chosen, to, next, dropped);
    return true;
}

bool Tfs::compact(TfsDrive d, uint64_t record, Records& released, const Record* pending)
{
    if (!m_open || m_read_only || m_fd < 0 || !settle())
        return false;
    // Any dead space that makes the room is won back: the controller keeps a reserve in the
    // standard drive that no host's upload takes, so saves find that much between compactions.
    const int di = drive_index(d);
    if (m_dead[di] == 0 || m_next[di] - m_dead[di] + record > drive_end(d) || !room_for_journal())
        return false;
    return compact_from(d, first_gap(d), m_sequence, released, pending);
}

bool Tfs::compact_replacing(TfsDrive d, std::unique_ptr<Record>& fresh, Record& old, Records& released)
{
    if (!m_open || m_read_only || m_fd < 0 || !settle())
        return false;
    const int di = drive_index(d);
    if (old.drive() != d || m_next[di] - m_dead[di] - old.length + fresh->length > drive_end(d) ||
        !room_for_journal())
        return false;
    // The old copy is planned as deleted and the new record, complete, as the drive's last: the
    // journal holds the new file in place of the old one, so that a cut leaves the one or the
    // other. The new record lies behind every record of the drive until its place is planned.
    const uint32_t from = std::min(first_gap(d), old.offset);
    Record* added = fresh.get();
    added->offset = m_next[di] - 1;
    put_be32(added->header() + kOffComplete, kComplete);
    const uint32_t sequence = get_be32(added->header() + kOffSequence);
    old.live = false;
    insert(std::move(fresh));
    if (!compact_from(d, from, sequence, released, nullptr))
    {
        // Nothing was written into the image: the old copy stays the file.
        auto at = m_records.begin() + static_cast<std::ptrdiff_t>(index_of(added));
        fresh = std::move(*at);
        m_records.erase(at);
        forget(added);
        put_be32(added->header() + kOffComplete, kErased);
        old.live = true;
        m_live[header_name(old.header())] = &old;
        return false;
    }
    put_be32(old.header() + kOffDeleted, sequence);
    m_sequence = sequence;
    m_changed = true;
    return true;
}

uint32_t Tfs::first_gap(TfsDrive d) const
{
    for (const std::unique_ptr<Record>& r : m_records)
        if (!r->live && r->drive() == d)
            return r->offset;
    return m_next[drive_index(d)];
}

bool Tfs::compact_from(TfsDrive d, uint32_t start, uint32_t sequence, Records& released,
                       const Record* pending)
{
    // The drive changes from start on: the live records behind it move down together, erased
    // bytes follow them up to where the drive's records ended.
    const int di = drive_index(d);
    uint32_t from[2] = {drive_end(TfsDrive::Standard), drive_end(TfsDrive::Protected)};
    from[di] = start;
    const bool chosen[2] = {d == TfsDrive::Standard, d == TfsDrive::Protected};
    uint32_t next[2] = {m_next[0], m_next[1]};
    next[di] = from[di];
    const std::vector<uint32_t> to = plan(chosen, from, next);
    // Where the changed part ends: the drive's old end, or the new one where a new record that
    // replaces a smaller one takes erased room beyond it.
    const uint32_t end = std::max(m_next[di], next[di]);

    // The journal first: once it lasts in its place, the compaction is done, whatever cuts the
    // writes into the image (the next open writes them again).
    JournalPieces moved;
    for (const std::unique_ptr<Record>& r : m_records)
        if (r->drive() == d && r->live && r->offset >= from[di])
            moved.emplace_back(r->bytes, r->length);
    if (!write_journal(from[di], end, moved, sequence))
        return false;
    m_journal = {from[di], next[di] - from[di], end, true, nullptr, false};
    Records dropped;
    take_layout(chosen, to, next, dropped);
    // The records the compaction before dropped go once the caller is done; this one's stay.
    for (std::unique_ptr<Record>& r : m_dropped)
    {
        forget(r.get());
        released.push_back(std::move(r));
    }
    m_dropped.swap(dropped);
    // Writes that fail here are made again before anything else is written, or at the next open
    // (then without the pending record, which the add writes itself).
    m_journal.lead = pending;
    settle();
    m_journal.lead = nullptr;
    return true;
}

bool Tfs::write_journal(uint32_t start, uint32_t end, const JournalPieces& pieces, uint32_t sequence)
{
    uint32_t length = 0;
    for (const auto& [bytes, size] : pieces)
        length += size;
    hostdisk::Beside written;
    int error;
    {
        hostdisk::BesideWriter writer(*m_files, m_path + kJournalSuffix, &m_write_buffer);
        uint8_t head[kJournalHead] = {};
        put_be32(head, kJournalMagic);
        put_be32(head + 4, start);
        put_be32(head + 8, end);
        put_be32(head + 12, length);
        put_be32(head + 16, sequence);
        uint32_t crc = tfs_crc32(head, sizeof head);
        writer.put(head, sizeof head);
        for (const auto& [bytes, size] : pieces)
        {
            crc = tfs_crc32(bytes, size, crc);
            writer.put(bytes, size);
        }
        uint8_t tail[4];
        put_be32(tail, crc);
        writer.put(tail, sizeof tail);
        written = writer.finish();
        error = writer.error();
    }
    if (written == hostdisk::Beside::Lasting)
    {
        m_no_room.refused = false;
        return true;
    }
    // A journal that may not last must not stay either: the image was not touched.
    if (written == hostdisk::Beside::Renamed)
        drop_journal();
    else
        no_room_for_journal(error);
    errno = error;
    return false;
}

bool Tfs::room_for_journal() const
{
    return !m_no_room.refused || m_files->free_bytes(m_path.c_str()) > m_no_room.free;
}

bool Tfs::host_disk_full() const
{
    return !room_for_journal();
}

void Tfs::no_room_for_journal(int error)
{
    if (error != ENOSPC && error != EDQUOT)
        return;
    // What the disk has free with the journal's beginning removed again.
    m_no_room.free = m_files->free_bytes(m_path.c_str());
    if (!m_no_room.refused)
        say("TFS: no room on the host disk for a compaction of the flash (" +
            std::string(std::strerror(error)) + "); adds that need one fail until the disk has more room");
    m_no_room.refused = true;
}

bool Tfs::settle()
{
    if (m_journal.pending)
    {
        if (!write_moved_records())
            return refuse("a compaction's writes into the flash image failed");
        m_journal.pending = false;
        m_folder_pending = true;
    }
    if (m_folder_pending)
    {
        if (!remove_journal())
            return refuse("the compaction journal cannot be removed, or the state folder synced");
        m_folder_pending = false;
    }
    if (m_refusing)
        say("TFS: flash writes taken again");
    m_refusing = false;
    return true;
}

void Tfs::drop_journal()
{
    m_folder_pending = !m_read_only;
    settle();
}

bool Tfs::refuse(const char* what)
{
    if (!m_refusing)
        say(std::string("TFS: flash writes refused: ") + what + ": " + std::strerror(errno));
    m_refusing = true;
    return false;
}

bool Tfs::write_moved_records()
{
    // The records the journal moved, or the header it rewrote (a rename's journal holds a
    // record's header only).
    const uint32_t moved_end = m_journal.start + m_journal.length;
    for (const std::unique_ptr<Record>& r : m_records)
        if (r->offset >= m_journal.start && r->offset < moved_end &&
            !hostdisk::write_all(*m_files, m_fd, r->bytes, std::min(r->length, moved_end - r->offset),
                                 r->offset))
            return false;
    // The room won is erased; the record it was won for, incomplete until its add marks it so,
    // may take its place at once: a cut before that mark lasts leaves it dropped at the next
    // open (or erased again by the journal's replay), as one cut short in its own writes.
    const Record* lead = m_journal.lead;
    const bool with_lead = lead != nullptr && lead->length <= m_journal.end - moved_end &&
                           get_be32(lead->header() + kOffComplete) == kErased;
    const uint32_t erased_from = with_lead ? moved_end + lead->length : moved_end;
    if (with_lead && !hostdisk::write_all(*m_files, m_fd, lead->bytes, lead->length, moved_end))
        return false;
    if (!erase_range(*m_files, m_fd, erased_from, m_journal.end) || m_files->fdatasync(m_fd) != 0)
        return false;
    m_journal.lead_written = with_lead;
    return true;
}

void Tfs::remove_stale_journal()
{
    if (!m_read_only && !remove_journal())
        say(std::string("TFS: the compaction journal of another flash image cannot be removed: ") +
            std::strerror(errno));
}

bool Tfs::remove_journal()
{
    if (m_read_only)
        return true;
    const std::string journal = m_path + kJournalSuffix;
    if (m_files->unlink(journal.c_str()) != 0 && errno != ENOENT)
        return false;
    return sync_folder(*m_files, m_path);
}

bool Tfs::rebuild()
{
    // Nobody holds a record at the start, where this runs: what it drops goes at once.
    Records dropped;
    if (!relayout(dropped))
        return false;
    for (Records* list : {&dropped, &m_dropped})
    {
        for (std::unique_ptr<Record>& r : *list)
            forget(r.get());
        list->clear();
    }
    return true;
}

bool Tfs::defragment(const Report& report)
{
    const uint32_t dead = dead_bytes();
    if (!rebuild())
    {
        report(std::string("TFS: defragmentation failed: ") + std::strerror(errno));
        return false;
    }
    report("TFS: defragmented, " + std::to_string(dead) + " bytes reclaimed");
    return true;
}

bool Tfs::write_range(const Record& r, uint32_t from, uint32_t length)
{
    if (m_fd < 0 || m_read_only || !settle())
        return false;
    return hostdisk::write_all(*m_files, m_fd, r.bytes + from, length,
                               static_cast<uint64_t>(r.offset) + from);
}

bool Tfs::sync_image()
{
    if (m_files->fdatasync(m_fd) == 0)
    {
        m_sync_failing = false;
        return true;
    }
    if (!m_sync_failing)
        say(std::string("TFS: the flash image cannot be synced: ") + std::strerror(errno));
    m_sync_failing = true;
    return false;
}

// --- Operations -------------------------------------------------------------------------------------

int Tfs::check_add(const char* name, const char* flags, int size) const
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= TFSHDR_NAME_SIZE)
        return TFS_ERR_BADNAME;
    uint32_t f;
    if (!parse_flags(flags, f))
        return TFS_ERR_BADFLAG;
    if (size < 0)
        return TFS_ERR_BADARG;
    if (!m_open || m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    const TfsDrive d = (f & TFS_FLAG_PROTECTED) ? TfsDrive::Protected : TfsDrive::Standard;
    if (m_next[drive_index(d)] + record_length(size) > drive_end(d))
        return TFS_ERR_FLASHFULL;
    return TFS_OKAY;
}

int Tfs::add(const char* name, long info, const char* flags, const uint8_t* data, int size, uint32_t mtime)
{
    int rc = check_add(name, flags, size);
    uint32_t f;
    parse_flags(flags, f);
    // "r" asks for the add, no file carries it.
    const bool in_old_place = (f & TFS_FLAG_REPLACE_IN_PLACE) != 0;
    f &= ~TFS_FLAG_REPLACE_IN_PLACE;
    const TfsDrive d = (f & TFS_FLAG_PROTECTED) ? TfsDrive::Protected : TfsDrive::Standard;
    // Deleted files' space keeps no file out: an add that finds no erased room compacts the drive
    // when that wins the room (files rewritten again and again, settings and a host's uploads,
    // would otherwise fill the drive until the next defragmentation). The new record is made
    // first, so that the compaction writes it into the room it wins; its data may lie in a record
    // (a file copied onto another name), which stays where it is until the record is made.
    if (rc != TFS_OKAY && rc != TFS_ERR_FLASHFULL)
        return rc;
    const uint32_t rec = static_cast<uint32_t>(record_length(size));
    auto r = std::make_unique<Record>(rec);

    uint8_t* h = r->header();
    std::memset(h, 0, kTfsHeaderSize);
    put_be16(h + TFSHDR_HDRSIZE_OFFSET, kTfsHeaderSize);
    put_be16(h + kOffMagic, kMagic);
    put_be32(h + TFSHDR_SIZE_OFFSET, static_cast<uint32_t>(size));
    put_be32(h + TFSHDR_FLAGS_OFFSET, f);
    put_be32(h + TFSHDR_MTIME_OFFSET, mtime);
    const uint32_t sequence = following_sequence(m_sequence);
    put_be32(h + kOffSequence, sequence);
    std::memcpy(h + TFSHDR_NAME_OFFSET, name, std::strlen(name));
    put_be32(h + kOffImage, m_image);
    // "c" files carry their data length in the info word; in-place files start empty.
    const bool keeps_info = (f & TFS_FLAG_DATALEN) != 0 && (f & TFS_FLAG_IPMOD) == 0;
    put_be32(h + TFSHDR_INFO_OFFSET, keeps_info ? static_cast<uint32_t>(info) : 0u);
    put_be32(h + kOffComplete, kErased);
    put_be32(h + kOffDeleted, kErased);
    if (data != nullptr)
        std::memcpy(h + kTfsHeaderSize, data, static_cast<size_t>(size));
    else
        std::memset(h + kTfsHeaderSize, 0xFF, static_cast<size_t>(size));
    std::memset(h + kTfsHeaderSize + size, 0xFF, rec - kTfsHeaderSize - static_cast<uint32_t>(size));
    put_be32(h + kOffDataCrc,
             (f & TFS_FLAG_IPMOD) ? kErased : tfs_crc32(h + kTfsHeaderSize, static_cast<size_t>(size)));
    put_be32(h + kOffHeaderCrc, header_crc(h));

    Records released;
    bool placed = false; // the record's header and data written by the compaction, and synced
    if (rc == TFS_ERR_FLASHFULL && compact(d, rec, released, r.get()))
    {
        rc = check_add(name, flags, size);
        placed = m_journal.lead_written;
    }
    else if (rc == TFS_ERR_FLASHFULL && in_old_place)
    {
        // The new record, complete, is written by the compaction in the old copy's place.
        Record* old = find_live(name);
        if (old != nullptr && compact_replacing(d, r, *old, released))
            return TFS_OKAY;
    }
    if (rc != TFS_OKAY)
        return rc;
    r->offset = m_next[drive_index(d)];

    // The record is answered for once it lasts: its data and header, then its completion mark.
    bool ok = placed || write_range(*r, 0, kTfsHeaderSize + static_cast<uint32_t>(size));
    if (ok)
    {
        put_be32(h + kOffComplete, kComplete);
        ok = write_range(*r, kOffComplete, 4) && sync_image();
    }
    if (!ok)
    {
        std::memset(h, 0xFF, rec);
        write_range(*r, 0, rec);
        return TFS_ERR_IO;
    }
    m_sequence = sequence;
    m_next[drive_index(d)] = r->offset + rec;
    Record* old = find_live(name);
    insert(std::move(r));
    m_changed = true;

    // Only now that the new copy lasts does the old one go. Its deletion mark lasts with the next
    // sync; a power cut before that leaves both copies, and the open keeps the newer one.
    if (old != nullptr)
        retire(*old, sequence);
    return TFS_OKAY;
}

void Tfs::retire(Record& old, uint32_t sequence)
{
    put_be32(old.header() + kOffDeleted, sequence);
    write_range(old, kOffDeleted, 4);
    old.live = false;
    m_dead[drive_index(old.drive())] += old.length;
}

int Tfs::unlink(const char* name)
{
    Record* r = find_live(name);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    if (m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    // The deletion mark carries a sequence number of its own, so that the flash shows it came
    // after every record written before it (a compaction's journal judges by that).
    uint8_t* h = r->header();
    const uint32_t sequence = following_sequence(m_sequence);
    put_be32(h + kOffDeleted, sequence);
    if (!write_range(*r, kOffDeleted, 4) || !sync_image())
    {
        put_be32(h + kOffDeleted, kErased);
        write_range(*r, kOffDeleted, 4);
        return TFS_ERR_IO;
    }
    m_sequence = sequence;
    r->live = false;
    m_live.erase(header_name(h));
    m_dead[drive_index(r->drive())] += r->length;
    m_changed = true;
    return TFS_OKAY;
}

uint8_t* Tfs::stat(const char* name)
{
    Record* r = find_live(name);
    return r != nullptr ? r->header() : nullptr;
}

uint8_t* Tfs::next(const void* previous)
{
    if (!m_open)
        return nullptr;
    size_t i = 0;
    if (previous != nullptr)
    {
        // Only a header this file system holds is followed: a live or deleted record, or one the
        // last compaction dropped, whose walk goes on with the record that was live after it.
        auto it = m_by_memory.find(static_cast<const uint8_t*>(previous));
        if (it == m_by_memory.end())
            return nullptr;
        const Record* r = it->second;
        if (!r->dropped)
            i = index_of(r) + 1;
        else if (r->follower != nullptr)
            i = index_of(r->follower);
        else
            return nullptr;
    }
    for (; i < m_records.size(); ++i)
        if (m_records[i]->live)
            return m_records[i]->header();
    return nullptr;
}

int32_t Tfs::data_length(const uint8_t* h)
{
    const int32_t size = stored_size(h);
    if ((get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_DATALEN) == 0)
        return size;
    const int32_t info = static_cast<int32_t>(get_be32(h + TFSHDR_INFO_OFFSET));
    return std::clamp(info, 0, size);
}

int Tfs::read(const char* name, long mode, void* buffer) const
{
    const Record* r = find_live(name);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    if (buffer == nullptr)
        return TFS_ERR_BADARG;
    const uint8_t* h = r->header();
    int32_t n;
    if (mode == TFS_OPEN_COPY)
        n = data_length(h);
    else if (mode == TFS_OPEN_RAW)
        n = stored_size(h);
    else
        return TFS_ERR_BADARG;
    std::memcpy(buffer, h + kTfsHeaderSize, static_cast<size_t>(n));
    return n;
}

long Tfs::read_held(const char* name, uint32_t sequence, uint32_t offset, void* buffer, uint32_t size) const
{
    const Record* r = find_held(name, sequence);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    const uint32_t length = static_cast<uint32_t>(data_length(r->header()));
    const uint32_t piece = offset < length ? std::min(length - offset, size) : 0;
    if (piece > 0 && buffer == nullptr)
        return TFS_ERR_BADARG;
    if (piece > 0)
        std::memcpy(buffer, r->header() + kTfsHeaderSize + offset, piece);
    return static_cast<long>(piece);
}

int Tfs::unlink_held(const char* name, uint32_t sequence)
{
    return find_held(name, sequence) != nullptr ? unlink(name) : TFS_ERR_NOFILE;
}

int Tfs::rename(const char* from, const char* to, const char* letters)
{
    Record* r = find_live(from);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    if (to == nullptr || to[0] == '\0' || std::strlen(to) >= TFSHDR_NAME_SIZE)
        return TFS_ERR_BADNAME;
    // The letters name what the file is for; its drive and its data length stay with its record.
    uint32_t kind;
    constexpr uint32_t kKept = TFS_FLAG_PROTECTED | TFS_FLAG_DATALEN;
    if (!parse_flags(letters, kind) || (kind & (kKept | TFS_FLAG_IPMOD | TFS_FLAG_WORKING)) != 0)
        return TFS_ERR_BADFLAG;
    // An upload's working file is its writer's until it takes its name.
    if ((get_be32(r->header() + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_WORKING) != 0)
        return TFS_ERR_BADARG;
    if (std::strcmp(from, to) == 0)
        return TFS_OKAY;
    // A rename never takes the place of another file.
    if (find_live(to) != nullptr)
        return TFS_ERR_NAMETAKEN;
    if (m_read_only || m_fd < 0 || !settle())
        return TFS_ERR_IO;

    // The new header: the name, the letters' flags, the next sequence number and the image's
    // identity; a file written in place is one no more, and its data CRC is taken.
    std::array<uint8_t, kTfsHeaderSize> h;
    std::memcpy(h.data(), r->header(), h.size());
    const uint32_t flags = get_be32(h.data() + TFSHDR_FLAGS_OFFSET);
    std::memset(h.data() + TFSHDR_NAME_OFFSET, 0, TFSHDR_NAME_SIZE);
    std::memcpy(h.data() + TFSHDR_NAME_OFFSET, to, std::strlen(to));
    put_be32(h.data() + TFSHDR_FLAGS_OFFSET, kind | (flags & kKept));
    const uint32_t sequence = following_sequence(m_sequence);
    put_be32(h.data() + kOffSequence, sequence);
    put_be32(h.data() + kOffImage, m_image);
    if ((flags & TFS_FLAG_IPMOD) != 0)
        put_be32(h.data() + kOffDataCrc,
                 tfs_crc32(r->header() + kTfsHeaderSize, static_cast<size_t>(stored_size(h.data()))));
    put_be32(h.data() + kOffHeaderCrc, header_crc(h.data()));

    // The header goes first into a journal beside the image: a header written over in place may
    // be cut anywhere (a disk keeps a page's or a sector's write whole, not one that spans two),
    // and a cut that kept part of it would lose the file under both names. Once the journal
    // lasts, the rename is made: the next open writes the header again if the image did not take
    // it whole. No flash room is taken.
    if (!write_journal(r->offset, r->offset + kTfsHeaderSize, {{h.data(), kTfsHeaderSize}}, m_sequence))
        return TFS_ERR_IO;
    std::memcpy(r->header(), h.data(), h.size());
    m_sequence = sequence;
    m_live.erase(std::string(from));
    m_live[to] = r;
    m_changed = true;
    m_journal = {r->offset, kTfsHeaderSize, r->offset + kTfsHeaderSize, true, nullptr, false};
    settle();
    return TFS_OKAY;
}

int Tfs::ipmod(const char* name, const void* data, int offset, int size)
{
    Record* r = find_live(name);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    uint8_t* h = r->header();
    if ((get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_IPMOD) == 0)
        return TFS_ERR_NOTIPMOD;
    if (size < 0 || offset < -1 || (size > 0 && data == nullptr))
        return TFS_ERR_BADARG;
    const int32_t written = std::max<int32_t>(0, static_cast<int32_t>(get_be32(h + TFSHDR_INFO_OFFSET)));
    if (offset == -1)
        offset = written;
    const int64_t file_size = stored_size(h);
    if (static_cast<int64_t>(offset) + size > file_size)
        return TFS_ERR_FILEFULL;
    if (size == 0)
        return TFS_OKAY;
    if (m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    uint8_t* at = h + kTfsHeaderSize + offset;
    std::vector<uint8_t> before(at, at + size);
    std::memmove(at, data, static_cast<size_t>(size));
    // The data lasts before the append point that counts it moves, so that a power cut leaves
    // the file as it was before the write or after it. An upload's working file waits for the
    // one sync of its take-name instead: the start after a cut deletes every working file, and
    // the take-name's header carries a data CRC, which drops a copy a cut left short.
    const bool lasting = (get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_WORKING) == 0;
    const uint32_t from = kTfsHeaderSize + static_cast<uint32_t>(offset);
    if (!write_range(*r, from, static_cast<uint32_t>(size)) || (lasting && !sync_image()))
    {
        std::memcpy(at, before.data(), before.size());
        write_range(*r, from, static_cast<uint32_t>(size));
        return TFS_ERR_IO;
    }
    const int32_t end = offset + size;
    if (end > written)
    {
        put_be32(h + TFSHDR_INFO_OFFSET, static_cast<uint32_t>(end));
        if (!write_range(*r, TFSHDR_INFO_OFFSET, 4) || (lasting && !sync_image()))
        {
            put_be32(h + TFSHDR_INFO_OFFSET, static_cast<uint32_t>(written));
            write_range(*r, TFSHDR_INFO_OFFSET, 4);
            return TFS_ERR_IO;
        }
    }
    m_changed = true;
    return TFS_OKAY;
}

int Tfs::take_name(const char* working, const char* name, bool in_place)
{
    Record* r = find_live(working);
    if (r == nullptr)
        return TFS_ERR_NOFILE;
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= TFSHDR_NAME_SIZE)
        return TFS_ERR_BADNAME;
    uint8_t* h = r->header();
    const uint32_t flags = get_be32(h + TFSHDR_FLAGS_OFFSET);
    const int32_t size = stored_size(h);
    // Only an in-place file of the same drive as the old one, whole unless it stays in place.
    Record* old = find_live(name);
    if ((flags & TFS_FLAG_IPMOD) == 0 || (!in_place && data_length(h) != size) || old == r ||
        (old != nullptr && old->drive() != r->drive()))
        return TFS_ERR_BADARG;
    if (m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    // A file that stays written in place has no data CRC for the open to drop a copy a cut left
    // short with: its data last before the header that names it.
    if (in_place && !sync_image())
        return TFS_ERR_IO;
    std::array<uint8_t, kTfsHeaderSize> before;
    std::memcpy(before.data(), h, before.size());
    std::memset(h + TFSHDR_NAME_OFFSET, 0, TFSHDR_NAME_SIZE);
    std::memcpy(h + TFSHDR_NAME_OFFSET, name, std::strlen(name));
    put_be32(h + TFSHDR_FLAGS_OFFSET, in_place ? flags & ~TFS_FLAG_WORKING : flags & TFS_FLAG_PROTECTED);
    const uint32_t sequence = following_sequence(m_sequence);
    put_be32(h + kOffSequence, sequence);
    if (!in_place)
        put_be32(h + TFSHDR_INFO_OFFSET, 0);
    put_be32(h + kOffDataCrc, in_place ? kErased : tfs_crc32(h + kTfsHeaderSize, static_cast<size_t>(size)));
    put_be32(h + kOffHeaderCrc, header_crc(h));
    // The header with its new name lasts before the old copy is marked deleted, as an add's
    // record does: a power cut between leaves two copies, and the open keeps the newer one. For a
    // plain file the same sync makes the data written in place last; a cut that keeps the header
    // without all of them leaves a copy whose data CRC fails, which the open drops for the old one.
    if (!write_range(*r, 0, kTfsHeaderSize) || !sync_image())
    {
        std::memcpy(h, before.data(), before.size());
        write_range(*r, 0, kTfsHeaderSize);
        return TFS_ERR_IO;
    }
    m_sequence = sequence;
    m_live.erase(std::string(working));
    m_live[name] = r;
    m_changed = true;
    if (old != nullptr)
        retire(*old, sequence);
    return TFS_OKAY;
}

// --- Figures ----------------------------------------------------------------------------------------

uint32_t Tfs::free_bytes(TfsDrive drive) const
{
    if (!m_open)
        return 0;
    // A file needs its header and its data padded to 16 bytes; both drive ends are aligned.
    const uint32_t room = drive_end(drive) - m_next[drive_index(drive)];
    return room > kTfsHeaderSize ? room - kTfsHeaderSize : 0;
}

uint32_t Tfs::room_for_new_file(TfsDrive drive) const
{
    if (!m_open || m_read_only)
        return 0;
    // Deleted files' space is room only while a compaction can win it back: not while the host's
    // disk has no room for a compaction's journal.
    const int i = drive_index(drive);
    const uint32_t dead = host_disk_full() ? 0 : m_dead[i];
    const uint32_t room = drive_end(drive) - m_next[i] + dead;
    return room > kTfsHeaderSize ? room - kTfsHeaderSize : 0;
}

uint32_t Tfs::used_bytes(TfsDrive drive) const
{
    if (!m_open)
        return 0;
    return m_next[drive_index(drive)] - drive_start(drive);
}

uint32_t Tfs::dead_bytes() const
{
    return m_dead[0] + m_dead[1];
}

uint32_t Tfs::dead_bytes(TfsDrive drive) const
{
    return m_dead[drive_index(drive)];
}

int Tfs::count(const char* prefix) const
{
    const std::string_view p = prefix != nullptr ? prefix : "";
    int c = 0;
    for (auto it = m_live.lower_bound(p); it != m_live.end() && it->first.compare(0, p.size(), p) == 0; ++it)
        c++;
    return c;
}

bool Tfs::changed(bool clear)
{
    const bool was = m_changed;
    if (clear)
        m_changed = false;
    return was;
}

uint32_t Tfs::address_of(const void* p) const
{
    const Record* r = holding(p);
    if (r == nullptr)
        return 0;
    return kFlashBase + r->offset + static_cast<uint32_t>(static_cast<const uint8_t*>(p) - r->bytes);
}

std::vector<TfsFileInfo> Tfs::files() const
{
    std::vector<TfsFileInfo> out;
    for (const std::unique_ptr<Record>& r : m_records)
    {
        if (!r->live)
            continue;
        const uint8_t* h = r->header();
        TfsFileInfo f;
        f.name = header_name(h);
        f.address = kFlashBase + r->offset;
        f.size = stored_size(h);
        f.data_length = data_length(h);
        f.flags = get_be32(h + TFSHDR_FLAGS_OFFSET);
        f.mtime = get_be32(h + TFSHDR_MTIME_OFFSET);
        out.push_back(std::move(f));
    }
    return out;
}

size_t Tfs::held_bytes() const
{
    size_t held = 0;
    for (const Records* list : {&m_records, &m_dropped})
        for (const std::unique_ptr<Record>& r : *list)
            held += r->length;
    return held;
}

std::string Tfs::flag_letters(uint32_t flags)
{
    std::string s;
    if (flags & TFS_FLAG_BRUN)
        s += 'b';
    if (flags & TFS_FLAG_EXE)
        s += 'E';
    if (flags & TFS_FLAG_PROTECTED)
        s += 'p';
    if (flags & TFS_FLAG_EXEC)
        s += 'e';
    if (flags & TFS_FLAG_IPMOD)
        s += 'i';
    else if (flags & TFS_FLAG_DATALEN)
        s += 'c';
    if (flags & TFS_FLAG_VOLATILE)
        s += 'v';
    if (flags & TFS_FLAG_WORKING)
        s += 'w';
    return s;
}

// --- Room, as the firmware's room rule reads it -------------------------------------------------

uint32_t Tfs::record_size(int64_t size)
{
    return static_cast<uint32_t>(std::min<uint64_t>(record_length(std::max<int64_t>(size, 0)), UINT32_MAX));
}

TfsDriveRoom Tfs::drive_room(TfsDrive drive) const
{
    TfsDriveRoom room = {0, 0, 0};
    if (!m_open || m_read_only)
        return room;
    const int d = drive_index(drive);
    room.erased = drive_end(drive) - m_next[d];
    room.dead = m_dead[d];
    if (room.dead == 0 || host_disk_full())
        return room;
    // A compaction first writes the live records from the drive's first deleted one on into its
    // journal beside the image: the dead space is room only while the host's disk holds that.
    uint64_t journal = kJournalHead + 4;
    bool behind_gap = false;
    for (const std::unique_ptr<Record>& r : m_records)
    {
        if (r->drive() != drive)
            continue;
        behind_gap = behind_gap || !r->live;
        if (behind_gap && r->live)
            journal += r->length;
    }
    if (m_files->free_bytes(m_path.c_str()) >= journal)
        room.winnable = room.dead;
    return room;
}

} // namespace monhost
