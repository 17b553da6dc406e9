// The flash file system over its image file: scanning and recovery at open, adds, deletes,
// in-place writes, reads, the space figures and defragmentation. Every change is written to the
// image file at once; nothing here calls out of the monitor, so a change is never interleaved
// with another flow of the simulated CPU.
#include "monitor_tfs.h"

#include "monitor_env.h"

#include "../../Common/General/byte_order.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct CrcTable
{
    uint32_t value[256];
    constexpr CrcTable() : value()
    {
        for (uint32_t i = 0; i < 256; i++)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            value[i] = c;
        }
    }
};
constexpr CrcTable kCrcTable;

} // namespace

// The end of the last byte in [start, end) that is not erased (start when all are).
uint32_t Tfs::programmed_end(uint32_t start, uint32_t end) const
{
    static const std::array<uint8_t, 4096> erased = []
    {
        std::array<uint8_t, 4096> a;
        a.fill(0xFF);
        return a;
    }();
    uint32_t pos = end;
    while (pos > start)
    {
        const uint32_t chunk = std::min<uint32_t>(pos - start, erased.size());
        if (std::memcmp(m_image.data() + pos - chunk, erased.data(), chunk) != 0)
        {
            for (uint32_t i = pos; i > pos - chunk; --i)
                if (m_image[i - 1] != 0xFF)
                    return i;
        }
        pos -= chunk;
    }
    return start;
}

uint32_t tfs_crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < length; i++)
        crc = kCrcTable.value[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// --- Opening and recovery --------------------------------------------------------------------------

bool Tfs::open(const std::string& path, const Report& report, bool read_only)
{
    close();
    m_path = path;
    m_read_only = read_only;
    m_fresh = false;
    m_changed = true;
    m_image.assign(kFlashSize, 0xFF);

    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
    {
        if (read_only)
        {
            report("TFS: no flash image " + path);
            m_image.clear();
            return false;
        }
        m_fresh = true;
        m_next[drive_index(TfsDrive::Standard)] = drive_start(TfsDrive::Standard);
        m_next[drive_index(TfsDrive::Protected)] = drive_start(TfsDrive::Protected);
        if (!write_whole())
        {
            report("TFS: cannot create the flash image " + path + ": " + std::strerror(errno));
            m_image.clear();
            return false;
        }
        return true;
    }

    m_fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (m_fd < 0)
    {
        report("TFS: cannot open the flash image " + path + ": " + std::strerror(errno));
        m_image.clear();
        return false;
    }
    auto read_image = [this](FlashBytes& into)
    {
        size_t have = 0;
        while (have < kFlashSize)
        {
            ssize_t n = ::pread(m_fd, into.data() + have, kFlashSize - have, static_cast<off_t>(have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
    };
    read_image(m_image);
    if (read_only)
    {
        // A reader beside a running controller: take the image once two reads in a row agree, so
        // that a write in progress is not seen half done.
        FlashBytes again(kFlashSize, 0xFF);
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            read_image(again);
            if (again == m_image)
                break;
            m_image.swap(again);
            again.assign(kFlashSize, 0xFF);
        }
    }

    std::vector<std::string> problems;
    if (static_cast<uint64_t>(st.st_size) < kFlashSize)
        problems.push_back("flash image truncated (" + std::to_string(st.st_size) + " of " +
                           std::to_string(kFlashSize) + " bytes)");
    else if (static_cast<uint64_t>(st.st_size) > kFlashSize)
        problems.push_back("flash image longer than the flash (" + std::to_string(st.st_size) + " bytes)");
    scan(problems);
    for (const auto& p : problems)
        report("TFS: " + p);
    if (!problems.empty() && !read_only)
    {
        if (rebuild())
            report("TFS: flash image recovered, " + std::to_string(count(nullptr)) + " files kept");
        else
            report(std::string("TFS: cannot rewrite the flash image: ") + std::strerror(errno));
    }
    return true;
}

void Tfs::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_image.clear();
    m_entries.clear();
    m_retired.clear();
    m_relocated.clear();
    m_next[0] = m_next[1] = 0;
    m_sequence = 0;
}

bool Tfs::header_valid(uint32_t offset, uint32_t end) const
{
    if (static_cast<uint64_t>(offset) + kTfsHeaderSize > end)
        return false;
    const uint8_t* h = header_at(offset);
    if (get_be16(h + TFSHDR_HDRSIZE_OFFSET) != kTfsHeaderSize || get_be16(h + kOffMagic) != kMagic)
        return false;
    const int32_t size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
    if (size < 0 || offset + record_length(size) > end)
        return false;
    const uint8_t* name = h + TFSHDR_NAME_OFFSET;
    if (name[0] == 0 || std::memchr(name, 0, TFSHDR_NAME_SIZE) == nullptr)
        return false;
    return get_be32(h + kOffHeaderCrc) == header_crc(h);
}

void Tfs::scan_drive(TfsDrive drive, std::vector<std::string>& problems)
{
    const uint32_t start = drive_start(drive);
    const uint32_t end = drive_end(drive);
    // Everything past the last programmed byte is erased flash.
    const uint32_t last_used = programmed_end(start, end);

    uint32_t pos = start;
    uint32_t next = start;
    bool skipping = false;
    while (pos < last_used)
    {
        if (!header_valid(pos, end))
        {
            if (!skipping)
                problems.push_back("damaged data at " + hex32(kFlashBase + pos) + " skipped");
            skipping = true;
            pos += kAlign;
            continue;
        }
        skipping = false;
        const uint8_t* h = header_at(pos);
        const int32_t size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
        const uint32_t flags = get_be32(h + TFSHDR_FLAGS_OFFSET);
        const std::string name = header_name(h);
        if (get_be32(h + kOffComplete) != kComplete)
        {
            problems.push_back("incomplete file " + name + " dropped");
        }
        else
        {
            bool live = get_be32(h + kOffDeleted) == kErased;
            if (live && (flags & TFS_FLAG_IPMOD) == 0 &&
                tfs_crc32(h + kTfsHeaderSize, static_cast<size_t>(size)) != get_be32(h + kOffDataCrc))
            {
                problems.push_back("file " + name + " damaged, dropped");
                live = false;
            }
            m_entries.push_back({pos, live});
            m_sequence = std::max(m_sequence, get_be32(h + kOffSequence));
        }
        pos += static_cast<uint32_t>(record_length(size));
        next = pos;
    }
    m_next[drive_index(drive)] = std::max(next, std::min(pos, end));
}

void Tfs::scan(std::vector<std::string>& problems)
{
    m_entries.clear();
    m_sequence = 0;
    scan_drive(TfsDrive::Standard, problems);
    scan_drive(TfsDrive::Protected, problems);

    // A replace interrupted between the new copy and the deletion of the old one leaves two
    // live copies: the newer one wins.
    std::map<std::string, size_t> newest;
    for (size_t i = 0; i < m_entries.size(); ++i)
    {
        if (!m_entries[i].live)
            continue;
        const uint8_t* h = header_at(m_entries[i].offset);
        auto [it, inserted] = newest.emplace(header_name(h), i);
        if (inserted)
            continue;
        const size_t seen = it->second;
        const bool this_newer =
            get_be32(h + kOffSequence) > get_be32(header_at(m_entries[seen].offset) + kOffSequence);
        const size_t older = this_newer ? seen : i;
        it->second = this_newer ? i : seen;
        m_entries[older].live = false;
        problems.push_back("older copy of " + it->first + " dropped");
    }
}

uint32_t Tfs::copy_record(uint32_t offset, FlashBytes& image, uint32_t pos, std::vector<Entry>& entries) const
{
    const uint8_t* h = header_at(offset);
    const int32_t size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
    std::memcpy(image.data() + pos, h, kTfsHeaderSize + static_cast<size_t>(size));
    entries.push_back({pos, true});
    return pos + static_cast<uint32_t>(record_length(size));
}

bool Tfs::rebuild()
{
    FlashBytes image(kFlashSize, 0xFF);
    std::vector<Entry> entries;
    uint32_t next[2];
    for (TfsDrive d : {TfsDrive::Standard, TfsDrive::Protected})
    {
        uint32_t pos = drive_start(d);
        for (const Entry& e : m_entries)
        {
            if (!e.live || drive_of(e.offset) != d)
                continue;
            pos = copy_record(e.offset, image, pos, entries);
        }
        next[drive_index(d)] = pos;
    }
    m_image.swap(image);
    m_entries.swap(entries);
    m_relocated.clear();
    m_next[0] = next[0];
    m_next[1] = next[1];
    return write_whole();
}

bool Tfs::compact(TfsDrive d, uint64_t record)
{
    if (m_read_only || m_fd < 0 || m_image.empty())
        return false;
    const uint32_t start = drive_start(d);
    const uint32_t end = drive_end(d);
    uint64_t dead = 0;
    for (const Entry& e : m_entries)
        if (!e.live && drive_of(e.offset) == d)
            dead += record_length(static_cast<int32_t>(get_be32(header_at(e.offset) + TFSHDR_SIZE_OFFSET)));
    if (dead == 0 || m_next[drive_index(d)] - dead + record > end)
        return false;

    // The new image is made in the memory retired by the compaction before.
    if (m_retired.size() != kFlashSize)
        m_retired.assign(kFlashSize, 0xFF);
    FlashBytes& image = m_retired;
    std::memcpy(image.data(), m_image.data(), start);
    std::memset(image.data() + start, 0xFF, end - start);
    std::memcpy(image.data() + end, m_image.data() + end, kFlashSize - end);
    std::vector<Entry> entries;
    std::vector<Relocation> relocated;
    uint32_t pos = start;
    for (const Entry& e : m_entries)
    {
        if (drive_of(e.offset) != d)
        {
            entries.push_back(e);
            relocated.push_back({e.offset, e.offset, e.live});
            continue;
        }
        // A deleted record leads on to the live one moved next.
        relocated.push_back({e.offset, e.live ? pos : kGone, e.live});
        if (!e.live)
            continue;
        pos = copy_record(e.offset, image, pos, entries);
    }
    // A deleted record's walk goes on with the next live record of the drive, or with the
    // record after the drive.
    uint32_t following = kGone;
    for (auto it = relocated.rbegin(); it != relocated.rend(); ++it)
    {
        if (it->live)
            following = it->to;
        else if (drive_of(it->from) == d)
            it->to = following;
    }

    ::close(m_fd);
    const bool written = write_file_atomic(m_path, image.data(), image.size(), true);
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (!written)
        return false;
    m_image.swap(m_retired);
    m_entries.swap(entries);
    m_relocated.swap(relocated);
    m_next[drive_index(d)] = pos;
    m_changed = true;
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

// --- Writing the image ------------------------------------------------------------------------------

bool Tfs::write_whole()
{
    if (m_read_only)
        return false;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Written beside the image and renamed over it, so the old image stays whole until the new
    // one is complete.
    if (!write_file_atomic(m_path, m_image.data(), m_image.size(), true))
        return false;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    return m_fd >= 0;
}

bool Tfs::write_range(uint32_t offset, uint32_t length)
{
    if (m_fd < 0 || m_read_only)
        return false;
    size_t done = 0;
    while (done < length)
    {
        ssize_t n =
            ::pwrite(m_fd, m_image.data() + offset + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// --- Operations -------------------------------------------------------------------------------------

const Tfs::Entry* Tfs::find_live(const char* name) const
{
    if (name == nullptr || m_image.empty())
        return nullptr;
    for (const Entry& e : m_entries)
        if (e.live && std::strncmp(reinterpret_cast<const char*>(header_at(e.offset) + TFSHDR_NAME_OFFSET),
                                   name, TFSHDR_NAME_SIZE) == 0)
            return &e;
    return nullptr;
}

int Tfs::check_add(const char* name, const char* flags, int size) const
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= TFSHDR_NAME_SIZE)
        return TFS_ERR_BADNAME;
    uint32_t f;
    if (!parse_flags(flags, f))
        return TFS_ERR_BADFLAG;
    if (size < 0)
        return TFS_ERR_BADARG;
    if (m_image.empty() || m_read_only || m_fd < 0)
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
    const TfsDrive d = (f & TFS_FLAG_PROTECTED) ? TfsDrive::Protected : TfsDrive::Standard;
    // Deleted files' space never keeps a file out: files rewritten again and again (settings,
    // reports, a host's uploads) would otherwise fill the drive until the next defragmentation.
    // Data in the image stays where it is through a compaction (a file copied onto another
    // name); data in the retired image would be overwritten by it, so such an add finds no room.
    const bool data_retired = data != nullptr && !m_retired.empty() && data >= m_retired.data() &&
                              data < m_retired.data() + m_retired.size();
    if (rc == TFS_ERR_FLASHFULL && !data_retired && compact(d, record_length(size)))
        rc = check_add(name, flags, size);
    if (rc != TFS_OKAY)
        return rc;
    const uint32_t offset = m_next[drive_index(d)];
    const uint32_t rec = static_cast<uint32_t>(record_length(size));
    const Entry* old = find_live(name);
    const int64_t old_offset = old != nullptr ? static_cast<int64_t>(old->offset) : -1;

    uint8_t* h = header_at(offset);
    std::memset(h, 0, kTfsHeaderSize);
    put_be16(h + TFSHDR_HDRSIZE_OFFSET, kTfsHeaderSize);
    put_be16(h + kOffMagic, kMagic);
    put_be32(h + TFSHDR_SIZE_OFFSET, static_cast<uint32_t>(size));
    put_be32(h + TFSHDR_FLAGS_OFFSET, f);
    put_be32(h + TFSHDR_MTIME_OFFSET, mtime);
    put_be32(h + kOffSequence, m_sequence + 1);
    std::memcpy(h + TFSHDR_NAME_OFFSET, name, std::strlen(name));
    // "c" files carry their data length in the info word; in-place files start empty.
    const bool keeps_info = (f & TFS_FLAG_DATALEN) != 0 && (f & TFS_FLAG_IPMOD) == 0;
    put_be32(h + TFSHDR_INFO_OFFSET, keeps_info ? static_cast<uint32_t>(info) : 0u);
    put_be32(h + kOffComplete, kErased);
    put_be32(h + kOffDeleted, kErased);
    if (data != nullptr)
        std::memmove(h + kTfsHeaderSize, data, static_cast<size_t>(size));
    else
        std::memset(h + kTfsHeaderSize, 0xFF, static_cast<size_t>(size));
    put_be32(h + kOffDataCrc,
             (f & TFS_FLAG_IPMOD) ? kErased : tfs_crc32(h + kTfsHeaderSize, static_cast<size_t>(size)));
    put_be32(h + kOffHeaderCrc, header_crc(h));

    bool ok = write_range(offset, kTfsHeaderSize + static_cast<uint32_t>(size));
    if (ok)
    {
        put_be32(h + kOffComplete, kComplete);
        ok = write_range(offset + kOffComplete, 4);
    }
    if (!ok)
    {
        std::memset(h, 0xFF, rec);
        write_range(offset, rec);
        return TFS_ERR_IO;
    }
    m_sequence++;
    m_next[drive_index(d)] = offset + rec;
    auto pos = std::lower_bound(m_entries.begin(), m_entries.end(), offset,
                                [](const Entry& e, uint32_t off) { return e.offset < off; });
    m_entries.insert(pos, Entry{offset, true});
    m_changed = true;

    // Only now that the new copy is complete does the old one go.
    if (old_offset >= 0)
    {
        for (Entry& e : m_entries)
            if (e.offset == static_cast<uint32_t>(old_offset))
            {
                put_be32(header_at(e.offset) + kOffDeleted, kDeleted);
                write_range(e.offset + kOffDeleted, 4);
                e.live = false;
            }
    }
    return TFS_OKAY;
}

int Tfs::unlink(const char* name)
{
    const Entry* found = find_live(name);
    if (found == nullptr)
        return TFS_ERR_NOFILE;
    if (m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    Entry& e = const_cast<Entry&>(*found);
    uint8_t* h = header_at(e.offset);
    put_be32(h + kOffDeleted, kDeleted);
    if (!write_range(e.offset + kOffDeleted, 4))
    {
        put_be32(h + kOffDeleted, kErased);
        return TFS_ERR_IO;
    }
    e.live = false;
    m_changed = true;
    return TFS_OKAY;
}

uint8_t* Tfs::stat(const char* name)
{
    const Entry* e = find_live(name);
    return e != nullptr ? header_at(e->offset) : nullptr;
}

uint8_t* Tfs::next(const void* previous)
{
    if (m_image.empty())
        return nullptr;
    size_t i = 0;
    if (previous != nullptr)
    {
        const uint8_t* p = static_cast<const uint8_t*>(previous);
        if (!m_retired.empty() && p >= m_retired.data() && p < m_retired.data() + m_retired.size())
        {
            // A header from before the last compaction: the walk goes on after where that
            // record went.
            const uint32_t old_offset = static_cast<uint32_t>(p - m_retired.data());
            auto moved = std::lower_bound(m_relocated.begin(), m_relocated.end(), old_offset,
                                          [](const Relocation& r, uint32_t o) { return r.from < o; });
            if (moved == m_relocated.end() || moved->from != old_offset)
                return nullptr;
            auto it = std::lower_bound(m_entries.begin(), m_entries.end(), moved->to,
                                       [](const Entry& e, uint32_t o) { return e.offset < o; });
            i = static_cast<size_t>(it - m_entries.begin()) + (moved->live && it != m_entries.end() ? 1 : 0);
        }
        else
        {
            if (p < m_image.data() || p >= m_image.data() + m_image.size())
                return nullptr;
            const uint32_t off = static_cast<uint32_t>(p - m_image.data());
            auto it = std::lower_bound(m_entries.begin(), m_entries.end(), off,
                                       [](const Entry& e, uint32_t o) { return e.offset < o; });
            if (it == m_entries.end() || it->offset != off)
                return nullptr;
            i = static_cast<size_t>(it - m_entries.begin()) + 1;
        }
    }
    for (; i < m_entries.size(); ++i)
        if (m_entries[i].live)
            return header_at(m_entries[i].offset);
    return nullptr;
}

int32_t Tfs::data_length(const uint8_t* h)
{
    const int32_t size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
    if ((get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_DATALEN) == 0)
        return size;
    const int32_t info = static_cast<int32_t>(get_be32(h + TFSHDR_INFO_OFFSET));
    return std::clamp(info, 0, size);
}

int Tfs::read(const char* name, long mode, void* buffer) const
{
    const Entry* e = find_live(name);
    if (e == nullptr)
        return TFS_ERR_NOFILE;
    if (buffer == nullptr)
        return TFS_ERR_BADARG;
    const uint8_t* h = header_at(e->offset);
    int32_t n;
    if (mode == TFS_OPEN_COPY)
        n = data_length(h);
    else if (mode == TFS_OPEN_RAW)
        n = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
    else
        return TFS_ERR_BADARG;
    std::memcpy(buffer, h + kTfsHeaderSize, static_cast<size_t>(n));
    return n;
}

int Tfs::ipmod(const char* name, const void* data, int offset, int size)
{
    const Entry* e = find_live(name);
    if (e == nullptr)
        return TFS_ERR_NOFILE;
    uint8_t* h = header_at(e->offset);
    if ((get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_IPMOD) == 0)
        return TFS_ERR_NOTIPMOD;
    if (size < 0 || offset < -1 || (size > 0 && data == nullptr))
        return TFS_ERR_BADARG;
    const int32_t written = std::max<int32_t>(0, static_cast<int32_t>(get_be32(h + TFSHDR_INFO_OFFSET)));
    if (offset == -1)
        offset = written;
    const int64_t file_size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
    if (static_cast<int64_t>(offset) + size > file_size)
        return TFS_ERR_FILEFULL;
    if (size == 0)
        return TFS_OKAY;
    if (m_read_only || m_fd < 0)
        return TFS_ERR_IO;
    uint8_t* at = h + kTfsHeaderSize + offset;
    std::vector<uint8_t> before(at, at + size);
    std::memmove(at, data, static_cast<size_t>(size));
    const uint32_t data_offset = e->offset + kTfsHeaderSize + static_cast<uint32_t>(offset);
    if (!write_range(data_offset, static_cast<uint32_t>(size)))
    {
        std::memcpy(at, before.data(), before.size());
        write_range(data_offset, static_cast<uint32_t>(size));
        return TFS_ERR_IO;
    }
    const int32_t end = offset + size;
    if (end > written)
    {
        put_be32(h + TFSHDR_INFO_OFFSET, static_cast<uint32_t>(end));
        write_range(e->offset + TFSHDR_INFO_OFFSET, 4);
    }
    m_changed = true;
    return TFS_OKAY;
}

// --- Figures ----------------------------------------------------------------------------------------

uint32_t Tfs::free_bytes(TfsDrive drive) const
{
    if (m_image.empty())
        return 0;
    // A file needs its header and its data padded to 16 bytes; both drive ends are aligned.
    const uint32_t room = drive_end(drive) - m_next[drive_index(drive)];
    return room > kTfsHeaderSize ? room - kTfsHeaderSize : 0;
}

uint32_t Tfs::used_bytes(TfsDrive drive) const
{
    if (m_image.empty())
        return 0;
    return m_next[drive_index(drive)] - drive_start(drive);
}

uint32_t Tfs::dead_bytes() const
{
    uint64_t dead = 0;
    for (const Entry& e : m_entries)
        if (!e.live)
            dead += record_length(static_cast<int32_t>(get_be32(header_at(e.offset) + TFSHDR_SIZE_OFFSET)));
    return static_cast<uint32_t>(dead);
}

int Tfs::count(const char* prefix) const
{
    const size_t n = prefix != nullptr ? std::strlen(prefix) : 0;
    int c = 0;
    for (const Entry& e : m_entries)
        if (e.live && std::strncmp(reinterpret_cast<const char*>(header_at(e.offset) + TFSHDR_NAME_OFFSET),
                                   prefix != nullptr ? prefix : "", n) == 0)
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
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // A header from before the last compaction keeps the address it had.
    if (!m_retired.empty() && b >= m_retired.data() && b < m_retired.data() + m_retired.size())
        return kFlashBase + static_cast<uint32_t>(b - m_retired.data());
    if (m_image.empty() || b < m_image.data() || b >= m_image.data() + m_image.size())
        return 0;
    return kFlashBase + static_cast<uint32_t>(b - m_image.data());
}

std::vector<TfsFileInfo> Tfs::files() const
{
    std::vector<TfsFileInfo> out;
    for (const Entry& e : m_entries)
    {
        if (!e.live)
            continue;
        const uint8_t* h = header_at(e.offset);
        TfsFileInfo f;
        f.name = header_name(h);
        f.address = kFlashBase + e.offset;
        f.size = static_cast<int32_t>(get_be32(h + TFSHDR_SIZE_OFFSET));
        f.data_length = data_length(h);
        f.flags = get_be32(h + TFSHDR_FLAGS_OFFSET);
        f.mtime = get_be32(h + TFSHDR_MTIME_OFFSET);
        out.push_back(std::move(f));
    }
    return out;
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
    return s;
}

} // namespace monhost
