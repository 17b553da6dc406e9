// A mounted FAT volume: boot-record checks, the sector cache, the allocation table and the
// ordered write-back to the media driver.
#include "FatVolume.h"

#include "FatBytes.h"

#include <algorithm>
#include <cstring>

namespace fatfs
{

namespace
{

constexpr uint32_t kFat12Limit = 4085;  // fewer clusters: 12-bit table
constexpr uint32_t kFat16Limit = 65525; // fewer clusters: 16-bit table
// Numbering starts at 2, so this many clusters end at number 0x0FFFFFF6, just below the
// bad-cluster mark 0x0FFFFFF7 and the chain-end values from 0x0FFFFFF8 on.
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr uint32_t kReadChunk = 64; // sectors per request while scanning the table

// Clearing the lowest set bit leaves nothing when there was just one: 8 & 7 is 0, but 12 & 11 is
// 8. Zero has to be refused by itself, which also keeps a zero sectors-per-cluster value out of
// the later division.
bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

// The boot record arrives through the driver's boot request, because the sector size and the
// volume's length are not known yet. It is copied out first: the same memory is divided into cache
// slots once the geometry is accepted. scan_fat() needs the fields parse_boot() sets, so the order
// is fixed.
UINT Volume::mount()
{
    uint8_t* buffer = m_media.fx_media_memory_buffer;
    UINT status = driver_request(FX_DRIVER_BOOT_READ, 0, 1, buffer, FX_BOOT_SECTOR);
    if (status != FX_SUCCESS)
        return status;
    uint8_t boot[512];
    std::memcpy(boot, buffer, sizeof boot);
    status = parse_boot(boot);
    if (status != FX_SUCCESS)
        return status;
    return scan_fat();
}

// Checks the geometry before most of the members are set. The format is derived from the cluster
// count alone; a type text in the boot record is not consulted. The sums are done in 64 bits so
// that large field values cannot wrap round and pass the comparison with the total.
UINT Volume::parse_boot(const uint8_t* boot)
{
    if (boot[510] != 0x55 || boot[511] != 0xAA)
        return FX_MEDIA_INVALID;
    const uint32_t bps = get_le16(boot + 11);
    const uint32_t spc = boot[13];
    const uint32_t reserved = get_le16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t root_entries = get_le16(boot + 17);
    // Total sectors and table size each have a 16-bit field, with a 32-bit one that counts when
    // the short field is zero.
    const uint32_t total = get_le16(boot + 19) != 0 ? get_le16(boot + 19) : get_le32(boot + 32);
    const uint32_t spf16 = get_le16(boot + 22);
    const uint32_t spf = spf16 != 0 ? spf16 : get_le32(boot + 36);

    if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || reserved == 0 || fats == 0 ||
        fats > 4 || total == 0 || spf == 0)
        return FX_MEDIA_INVALID;
    // Root entries take 32 bytes each and are rounded up to whole sectors: 512 entries at 512
    // bytes per sector are 16384 bytes, so 32 sectors. On FAT32 the entry count has to be zero and
    // the root takes no sectors here.
    const uint64_t root_sectors = (static_cast<uint64_t>(root_entries) * 32 + bps - 1) / bps;
    const uint64_t root_start = reserved + static_cast<uint64_t>(fats) * spf;
    const uint64_t data_start = root_start + root_sectors;
    if (data_start >= total)
        return FX_MEDIA_INVALID;
    const uint32_t clusters = static_cast<uint32_t>((total - data_start) / spc);
    if (clusters == 0)
        return FX_MEDIA_INVALID;

    // Sectors left over after the last whole cluster are not counted. The limits are exclusive:
    // 4084 clusters make a FAT12 volume, 4085 a FAT16 one.
    FatType type = clusters < kFat12Limit   ? FatType::Fat12
                   : clusters < kFat16Limit ? FatType::Fat16
                                            : FatType::Fat32;
    // Two entries more than there are clusters, as entries 0 and 1 stand for no cluster. FAT12
    // packs two entries in three bytes: 2847 clusters need 2849 * 3 / 2 + 1 = 4274 bytes, which
    // nine sectors of 512 can hold. A table too small for its clusters would send lookups past its
    // end.
    uint64_t table_bytes = type == FatType::Fat12   ? (static_cast<uint64_t>(clusters) + 2) * 3 / 2 + 1
                           : type == FatType::Fat16 ? (static_cast<uint64_t>(clusters) + 2) * 2
                                                    : (static_cast<uint64_t>(clusters) + 2) * 4;
    if (table_bytes > static_cast<uint64_t>(spf) * bps)
        return FX_MEDIA_INVALID;

    uint32_t active = 0;
    bool mirrored = true;
    if (type == FatType::Fat32)
    {
        if (spf16 != 0 || root_entries != 0 || clusters > kFat32MaxClusters)
            return FX_MEDIA_INVALID;
        m_root_cluster = get_le32(boot + 44);
        const uint16_t ext_flags = get_le16(boot + 40);
        // With bit 7 set, changes go to one table, whose number is in the low four bits. Otherwise
        // table 0 is read and the others follow it.
        if ((ext_flags & 0x80) != 0)
        {
            mirrored = false;
            active = ext_flags & 0x0F;
            if (active >= fats)
                return FX_MEDIA_INVALID;
        }
        // Zero serves as "no information sector"; update_fsinfo() then does nothing. A number
        // outside the reserved area is treated the same way rather than failing the mount.
        const uint32_t fsinfo = get_le16(boot + 48);
        m_fsinfo_sector = (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < reserved) ? fsinfo : 0;
    }
    else if (root_entries == 0)
        return FX_MEDIA_INVALID;
    // At least one whole sector must fit, or the cache would have no slot to give out.
    if (m_media.fx_media_memory_size < bps)
        return FX_BUFFER_ERROR;

    m_type = type;
    m_bps = bps;
    m_spc = spc;
    m_fat_sectors = spf;
    // The table that lookups and the first write of each change use. m_fat_copies also contains
    // it, so loops over the copies have to skip this start sector.
    m_fat_start = reserved + active * spf;
    m_fat_copies.clear();
    for (uint32_t f = 0; f < fats; ++f)
        if (mirrored || f == active)
            m_fat_copies.push_back(reserved + f * spf);
    m_root_start = static_cast<uint32_t>(root_start);
    m_root_entries = root_entries;
    m_data_start = static_cast<uint32_t>(data_start);
    m_total_sectors = total;
    m_clusters = clusters;
    if (type == FatType::Fat32 && !valid_cluster(m_root_cluster))
        return FX_MEDIA_INVALID;

    // The cache starts empty with as many slots as whole sectors fit in the media memory: 4096
    // bytes give eight slots of 512. m_slot_of maps a sector to its slot and must be cleared with
    // them.
    m_slots.assign(m_media.fx_media_memory_size / bps, Slot{});
    m_slot_of.clear();
    // One cluster of zeros kept ready, so zero_cluster() can clear a cluster in a single request.
    m_zero.assign(cluster_bytes(), 0);

    FX_MEDIA& m = m_media;
    m.fx_media_bytes_per_sector = bps;
    m.fx_media_sectors_per_cluster = spc;
    m.fx_media_reserved_sectors = reserved;
    m.fx_media_number_of_FATs = fats;
    m.fx_media_sectors_per_FAT = spf;
    m.fx_media_root_directory_entries = root_entries;
    m.fx_media_root_sector_start = m_root_start;
    m.fx_media_root_sectors = static_cast<ULONG>(root_sectors);
    m.fx_media_root_cluster_32 = type == FatType::Fat32 ? m_root_cluster : 0;
    m.fx_media_total_sectors = total;
    m.fx_media_total_clusters = clusters;
    m.fx_media_hidden_sectors = get_le32(boot + 28);
    m.fx_media_heads = get_le16(boot + 26);
    m.fx_media_sectors_per_track = get_le16(boot + 24);
    m.fx_media_12_bit_FAT = type == FatType::Fat12;
    m.fx_media_32_bit_FAT = type == FatType::Fat32;
    // The driver's read-ahead needs the data area as soon as the geometry is known.
    m.fx_media_data_sector_start = m_data_start;
    return FX_SUCCESS;
}

// Builds the in-memory picture of which clusters are taken. It reads the table from the card, past
// the cache, so the cache must hold no unwritten table sectors when this runs: a mount has just
// emptied it, and forget_unwritten() empties it first. Queued frees are dropped as well.
UINT Volume::scan_fat()
{
    const uint32_t entries = max_cluster() + 1;
    const uint64_t bytes = m_type == FatType::Fat12   ? static_cast<uint64_t>(entries) * 3 / 2 + 2
                           : m_type == FatType::Fat16 ? static_cast<uint64_t>(entries) * 2
                                                      : static_cast<uint64_t>(entries) * 4;
    const uint32_t sectors =
        static_cast<uint32_t>(std::min<uint64_t>((bytes + m_bps - 1) / m_bps, m_fat_sectors));
    // The two spare bytes let the 16-bit fetch of a last FAT12 entry stay within the buffer.
    std::vector<uint8_t> table(static_cast<size_t>(sectors) * m_bps + 2, 0);
    for (uint32_t done = 0; done < sectors;)
    {
        const uint32_t n = std::min(kReadChunk, sectors - done);
        const UINT status = driver_request(FX_DRIVER_READ, m_fat_start + done, n,
                                           table.data() + static_cast<size_t>(done) * m_bps, FX_FAT_SECTOR);
        if (status != FX_SUCCESS)
            return status;
        done += n;
    }
    // Everything starts as used, which keeps entries 0 and 1 from being given out; the loop begins
    // at 2.
    m_used.assign(entries, true);
    m_pending_mark.assign(entries, false);
    m_pending.clear();
    m_free = 0;
    for (uint32_t c = 2; c < entries; ++c)
    {
        uint32_t v;
        if (m_type == FatType::Fat12)
        {
            // An entry starts at one and a half times its number. Cluster 4 is the low 12 bits of
            // the word at byte 6, cluster 5 the high 12 bits of the word at byte 7; the two share
            // byte 7.
            const size_t off = c + c / 2;
            v = get_le16(table.data() + off);
            v = (c & 1) != 0 ? v >> 4 : v & 0x0FFF;
        }
        else if (m_type == FatType::Fat16)
            v = get_le16(table.data() + static_cast<size_t>(c) * 2);
        else
            v = get_le32(table.data() + static_cast<size_t>(c) * 4) & 0x0FFFFFFF;
        // Any value but zero counts as used, so reserved and bad-cluster marks also keep a cluster
        // from being allocated.
        m_used[c] = v != 0;
        if (v == 0)
            ++m_free;
    }
    m_next_free = 2;
    m_media.fx_media_available_clusters = m_free;
    return FX_SUCCESS;
}

// The single way to the media driver: it fills the request fields, calls the entry function and
// turns every failure into FX_IO_ERROR. It also keeps two flags: m_unsettled, for writes since the
// last successful driver flush, and m_write_failed, which a later success does not clear.
UINT Volume::driver_request(UINT request, uint32_t sector, uint32_t count, void* buffer, UINT kind)
{
    if (request == FX_DRIVER_READ || request == FX_DRIVER_WRITE)
    {
        // Comparing with the sectors remaining avoids the overflow that sector + count could have.
        // On 1000 sectors, a request for 8 at sector 992 passes and one at 993 does not.
        if (count == 0 || sector >= m_total_sectors || count > m_total_sectors - sector)
            return FX_SECTOR_INVALID;
    }
    FX_MEDIA& m = m_media;
    m.fx_media_driver_request = request;
    m.fx_media_driver_logical_sector = sector;
    m.fx_media_driver_sectors = count;
    m.fx_media_driver_buffer = static_cast<UCHAR*>(buffer);
    m.fx_media_driver_sector_type = kind;
    // Marks writes of anything other than file data, so the driver can tell the volume's own
    // structures apart.
    m.fx_media_driver_system_write =
        (request == FX_DRIVER_WRITE || request == FX_DRIVER_BOOT_WRITE) && kind != FX_DATA_SECTOR ? 1u : 0u;
    m.fx_media_driver_data_sector_read = request == FX_DRIVER_READ && kind == FX_DATA_SECTOR ? 1u : 0u;
    // Set to failure beforehand, so a driver that returns without reporting a status counts as
    // failed.
    m.fx_media_driver_status = FX_IO_ERROR;
    m.fx_media_driver_entry(&m);
    const bool writes = request == FX_DRIVER_WRITE || request == FX_DRIVER_BOOT_WRITE;
    // Set even when the write failed, as part of it may have reached the card.
    if (writes)
        m_unsettled = true;
    else if (request == FX_DRIVER_FLUSH && m.fx_media_driver_status == FX_SUCCESS)
        m_unsettled = false;
    if ((writes || request == FX_DRIVER_FLUSH) && m.fx_media_driver_status != FX_SUCCESS)
        m_write_failed = true;
    return m.fx_media_driver_status == FX_SUCCESS ? FX_SUCCESS : FX_IO_ERROR;
}

// --- Sector cache --------------------------------------------------------------------------------

UINT Volume::slot_for(uint32_t sector, UINT kind, bool load, uint32_t& slot)
{
    // Repeated access to one sector, as when walking a chain through the table, skips the map
    // lookup. The size test matters because the slot number may be left from a mount with more
    // slots.
    if (m_last_slot < m_slots.size() && m_slots[m_last_slot].valid && m_slots[m_last_slot].sector == sector)
    {
        slot = m_last_slot;
        m_slots[slot].used = ++m_use_counter;
        return FX_SUCCESS;
    }
    const auto found = m_slot_of.find(sector);
    if (found != m_slot_of.end())
    {
        slot = m_last_slot = found->second;
        m_slots[slot].used = ++m_use_counter;
        return FX_SUCCESS;
    }
    // Cached sectors have passed this test already, so it is needed just for a miss. It comes
    // before a victim is chosen, so that a bad number costs no cached sector.
    if (sector >= m_total_sectors)
        return FX_SECTOR_INVALID;
    UINT status = pick_victim(slot);
    if (status != FX_SUCCESS)
        return status;
    Slot& s = m_slots[slot];
    // The old sector is forgotten before the read overwrites its bytes. If the read fails, the
    // slot is simply empty and cannot pass off half-read data as either sector.
    if (s.valid)
    {
        m_slot_of.erase(s.sector);
        s.valid = false;
    }
    if (load)
    {
        status = driver_request(FX_DRIVER_READ, sector, 1, slot_data(slot), kind);
        if (status != FX_SUCCESS)
            return status;
    }
    else
        std::memset(slot_data(slot), 0, m_bps);
    // Entered as clean, whether loaded or zeroed; a caller that changes the bytes has to set the
    // dirty flag itself.
    s = Slot{sector, kind, true, false, ++m_use_counter};
    m_slot_of[sector] = slot;
    m_last_slot = slot;
    return FX_SUCCESS;
}

UINT Volume::pick_victim(uint32_t& slot)
{
    // A free slot, else the least recently used clean one, else write one back. A directory
    // sector may only go after the table changes it depends on, so those wait for a full
    // ordered write-back.
    int64_t clean = -1, dirty = -1;
    for (uint32_t i = 0; i < m_slots.size(); ++i)
    {
        const Slot& s = m_slots[i];
        if (!s.valid)
        {
            slot = i;
            return FX_SUCCESS;
        }
        if (!s.dirty)
        {
            if (clean < 0 || s.used < m_slots[clean].used)
                clean = i;
        }
        else if (s.kind != FX_DIRECTORY_SECTOR && (dirty < 0 || s.used < m_slots[dirty].used))
            dirty = i;
    }
    if (clean >= 0)
    {
        slot = static_cast<uint32_t>(clean);
        return FX_SUCCESS;
    }
    // Every slot holds a dirty directory sector. write_back() puts a driver flush before them
    // where one is due and leaves the slots clean, after which the least recently used one can go.
    if (dirty < 0)
    {
        const UINT status = write_back();
        if (status != FX_SUCCESS)
            return status;
        dirty = 0;
        for (uint32_t i = 1; i < m_slots.size(); ++i)
            if (m_slots[i].used < m_slots[dirty].used)
                dirty = i;
        slot = static_cast<uint32_t>(dirty);
        return FX_SUCCESS;
    }
    slot = static_cast<uint32_t>(dirty);
    return write_slot(slot);
}

UINT Volume::write_slot(uint32_t slot)
{
    return write_slots(&slot, 1);
}

// Writes slots that hold adjacent sectors of one kind, in ascending order; the caller guarantees
// that, as only the first slot's sector and kind go into the request. The dirty flags are cleared
// after success alone, so a failed run is tried again by the next write-back.
UINT Volume::write_slots(const uint32_t* slots, uint32_t count)
{
    const Slot& first = m_slots[slots[0]];
    const uint8_t* data = slot_data(slots[0]);
    // Slots of adjacent sectors may lie anywhere in the cache memory, so a longer run is gathered
    // into one block. A single slot is written from where it is.
    if (count > 1)
    {
        m_bounce.resize(static_cast<size_t>(count) * m_bps);
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(m_bounce.data() + static_cast<size_t>(i) * m_bps, slot_data(slots[i]), m_bps);
        data = m_bounce.data();
    }
    UINT status = FX_SUCCESS;
    if (first.kind == FX_FAT_SECTOR)
    {
        // The table that is read takes the change; its copies take it at the end of the flush.
        status =
            driver_request(FX_DRIVER_WRITE, first.sector, count, const_cast<uint8_t*>(data), FX_FAT_SECTOR);
        if (status == FX_SUCCESS && m_fat_copies.size() > 1)
            for (uint32_t i = 0; i < count; ++i)
            {
                const uint8_t* sector = data + static_cast<size_t>(i) * m_bps;
                // The key is the sector's position within a table, not on the card. With the table
                // at 32, sector 35 is kept under 3, and a copy starting at 132 later takes it at
                // 135. A newer change to the same sector replaces the waiting one.
                m_mirrors[first.sector - m_fat_start + i].assign(sector, sector + m_bps);
            }
    }
    else
        status = driver_request(FX_DRIVER_WRITE, first.sector, count, const_cast<uint8_t*>(data), first.kind);
    if (status == FX_SUCCESS)
        for (uint32_t i = 0; i < count; ++i)
            m_slots[slots[i]].dirty = false;
    return status;
}

UINT Volume::write_mirrors()
{
    while (!m_mirrors.empty())
    {
        // A run of adjacent table sectors, one request per copy; a run that fails stays for the
        // next flush.
        const uint32_t index = m_mirrors.begin()->first;
        uint32_t count = 0;
        auto end = m_mirrors.begin();
        m_bounce.clear();
        // The map is sorted, so a run ends at the first gap: positions 4, 5, 6 and 9 give a run of
        // three and a run of one. It is erased once every copy has it.
        for (; end != m_mirrors.end() && end->first == index + count; ++end, ++count)
            m_bounce.insert(m_bounce.end(), end->second.begin(), end->second.end());
        for (uint32_t copy : m_fat_copies)
        {
            if (copy == m_fat_start)
                continue;
            const UINT status =
                driver_request(FX_DRIVER_WRITE, copy + index, count, m_bounce.data(), FX_FAT_SECTOR);
            if (status != FX_SUCCESS)
                return status;
        }
        m_mirrors.erase(m_mirrors.begin(), end);
    }
    return FX_SUCCESS;
}

UINT Volume::read(uint32_t sector, uint32_t offset, void* dst, uint32_t size, UINT kind)
{
    if (offset > m_bps || size > m_bps - offset)
        return FX_SECTOR_INVALID;
    uint32_t slot;
    const UINT status = slot_for(sector, kind, true, slot);
    if (status != FX_SUCCESS)
        return status;
    std::memcpy(dst, slot_data(slot) + offset, size);
    return FX_SUCCESS;
}

// Changes the cached sector; the card gets it on eviction or write-back. With fresh set, a sector
// not yet cached is not read but starts as zeros, so the caller must not need its old content.
UINT Volume::write(uint32_t sector, uint32_t offset, const void* src, uint32_t size, UINT kind, bool fresh)
{
    if (offset > m_bps || size > m_bps - offset)
        return FX_SECTOR_INVALID;
    uint32_t slot;
    const UINT status = slot_for(sector, kind, !fresh, slot);
    if (status != FX_SUCCESS)
        return status;
    std::memcpy(slot_data(slot) + offset, src, size);
    m_slots[slot].dirty = true;
    // The kind decides in which pass of write_back() the sector goes out, so it must follow the
    // latest use: a sector may have been cached as another kind before.
    m_slots[slot].kind = kind;
    return FX_SUCCESS;
}

// Reads whole sectors straight into the caller's memory without filling the cache. Clean slots
// equal the card and need no attention; dirty ones are laid over the result.
UINT Volume::read_sectors(uint32_t sector, uint32_t count, void* dst)
{
    const UINT status = driver_request(FX_DRIVER_READ, sector, count, dst, FX_DATA_SECTOR);
    if (status != FX_SUCCESS)
        return status;
    // Sectors changed in the cache are newer than the card's.
    for (uint32_t i = 0; i < m_slots.size(); ++i)
    {
        const Slot& s = m_slots[i];
        if (s.valid && s.dirty && s.sector >= sector && s.sector - sector < count)
            std::memcpy(static_cast<uint8_t*>(dst) + static_cast<size_t>(s.sector - sector) * m_bps,
                        slot_data(i), m_bps);
    }
    return FX_SUCCESS;
}

UINT Volume::write_sectors(uint32_t sector, uint32_t count, const void* src, UINT kind)
{
    // Checked here as well as in driver_request(), because the cached sectors are dropped in
    // between and a refused request must not lose them.
    if (count == 0 || sector >= m_total_sectors || count > m_total_sectors - sector)
        return FX_SECTOR_INVALID;
    // Cached versions, dirty ones included, are replaced in full by this write. If they stayed, a
    // later read would return old bytes or a write-back would put them over the new ones.
    for (Slot& s : m_slots)
        if (s.valid && s.sector >= sector && s.sector - sector < count)
        {
            m_slot_of.erase(s.sector);
            s.valid = false;
            s.dirty = false;
        }
    // The driver only reads a write request's buffer.
    return driver_request(FX_DRIVER_WRITE, sector, count, const_cast<void*>(src), kind);
}

// Writes a byte count that need not fill its last sector; the rest of that sector becomes zeros.
// At 512 bytes per sector, 1300 bytes are two whole sectors and 276 bytes over: three sectors are
// written, the last with 236 zeros.
UINT Volume::write_run(uint32_t sector, uint32_t bytes, const void* src, UINT kind)
{
    const uint32_t whole = bytes / m_bps;
    const uint32_t tail = bytes % m_bps;
    if (tail == 0)
        return write_sectors(sector, whole, src, kind);
    m_bounce.resize(static_cast<size_t>(whole + 1) * m_bps);
    std::memcpy(m_bounce.data(), src, bytes);
    std::memset(m_bounce.data() + bytes, 0, m_bps - tail);
    UINT status = write_sectors(sector, whole + 1, m_bounce.data(), kind);
    // The last sector stays in the cache, as written: an append to it need not read it back.
    // (Making room in the cache may use the gathering buffer.)
    const std::vector<uint8_t> last(m_bounce.begin() + static_cast<std::ptrdiff_t>(whole) * m_bps,
                                    m_bounce.begin() + static_cast<std::ptrdiff_t>(whole + 1) * m_bps);
    uint32_t slot = 0;
    // No load is needed: write_sectors() has dropped any older version, and the copy below fills
    // the whole slot. The slot stays clean because the card already has these bytes.
    if (status == FX_SUCCESS)
        status = slot_for(sector + whole, kind, false, slot);
    if (status == FX_SUCCESS)
        std::memcpy(slot_data(slot), last.data(), m_bps);
    return status;
}

UINT Volume::zero_cluster(uint32_t cluster, UINT kind)
{
    return write_sectors(first_sector(cluster), m_spc, m_zero.data(), kind);
}

// --- Allocation table ----------------------------------------------------------------------------

uint32_t Volume::eoc() const
{
    return m_type == FatType::Fat12 ? 0x0FFF : m_type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
}

bool Volume::is_eoc(uint32_t value) const
{
    return m_type == FatType::Fat12   ? value >= 0x0FF8
           : m_type == FatType::Fat16 ? value >= 0xFFF8
                                      : value >= 0x0FFFFFF8;
}

// Reads the raw value for a cluster, through the cache. Entries 0 and 1 are allowed here, unlike
// in set_fat_entry(). For FAT32 the top four bits are masked off, as they are no part of the
// number.
UINT Volume::fat_entry(uint32_t cluster, uint32_t& value)
{
    if (cluster > max_cluster())
        return FX_FILE_CORRUPT;
    UINT status;
    if (m_type == FatType::Fat12)
    {
        // The two bytes are read separately because an entry can straddle sectors: cluster 341
        // starts at byte 511, so with 512-byte sectors its second byte is the first of the next
        // sector.
        const uint32_t off = cluster + cluster / 2;
        uint8_t b[2] = {};
        status = read(m_fat_start + off / m_bps, off % m_bps, &b[0], 1, FX_FAT_SECTOR);
        if (status == FX_SUCCESS)
            status = read(m_fat_start + (off + 1) / m_bps, (off + 1) % m_bps, &b[1], 1, FX_FAT_SECTOR);
        const uint32_t v = get_le16(b);
        value = (cluster & 1) != 0 ? v >> 4 : v & 0x0FFF;
    }
    else
    {
        // A FAT16 or FAT32 entry never crosses a sector: read it where the cache holds it.
        const uint8_t* b = nullptr;
        status = fat_bytes(m_type == FatType::Fat16 ? cluster * 2 : cluster * 4, b);
        if (status == FX_SUCCESS)
            value = m_type == FatType::Fat16 ? get_le16(b) : get_le32(b) & 0x0FFFFFFF;
    }
    return status;
}

// The pointer leads into a cache slot, so it is good only until the next cache access, which may
// reuse that slot.
UINT Volume::fat_bytes(uint32_t offset, const uint8_t*& bytes)
{
    uint32_t slot;
    const UINT status = slot_for(m_fat_start + offset / m_bps, FX_FAT_SECTOR, true, slot);
    if (status == FX_SUCCESS)
        bytes = slot_data(slot) + offset % m_bps;
    return status;
}

// Changes one entry in the cached table and nothing else: m_used, m_free and the pending queue are
// the caller's to update, after this has succeeded.
UINT Volume::set_fat_entry(uint32_t cluster, uint32_t value)
{
    if (cluster < 2 || cluster > max_cluster())
        return FX_FILE_CORRUPT;
    UINT status;
    if (m_type == FatType::Fat12)
    {
        const uint32_t off = cluster + cluster / 2;
        const uint32_t s0 = m_fat_start + off / m_bps, o0 = off % m_bps;
        const uint32_t s1 = m_fat_start + (off + 1) / m_bps, o1 = (off + 1) % m_bps;
        uint8_t b[2];
        status = read(s0, o0, &b[0], 1, FX_FAT_SECTOR);
        if (status == FX_SUCCESS)
            status = read(s1, o1, &b[1], 1, FX_FAT_SECTOR);
        if (status != FX_SUCCESS)
            return status;
        uint16_t v = get_le16(b);
        // The other four bits belong to the neighbouring entry and are kept. Setting cluster 5 to
        // 0xABC where the word was 0x1234 gives 0xABC4.
        if ((cluster & 1) != 0)
            v = static_cast<uint16_t>((v & 0x000F) | ((value & 0x0FFF) << 4));
        else
            v = static_cast<uint16_t>((v & 0xF000) | (value & 0x0FFF));
        put_le16(b, v);
        status = write(s0, o0, &b[0], 1, FX_FAT_SECTOR);
        if (status == FX_SUCCESS)
            status = write(s1, o1, &b[1], 1, FX_FAT_SECTOR);
    }
    else if (m_type == FatType::Fat16)
    {
        const uint32_t off = cluster * 2;
        uint8_t b[2];
        put_le16(b, static_cast<uint16_t>(value));
        status = write(m_fat_start + off / m_bps, off % m_bps, b, 2, FX_FAT_SECTOR);
    }
    else
    {
        const uint32_t off = cluster * 4;
        uint8_t b[4];
        status = read(m_fat_start + off / m_bps, off % m_bps, b, 4, FX_FAT_SECTOR);
        if (status != FX_SUCCESS)
            return status;
        // The top four bits of a FAT32 entry are reserved, so they are carried over from the old
        // value.
        put_le32(b, (get_le32(b) & 0xF0000000) | (value & 0x0FFFFFFF));
        status = write(m_fat_start + off / m_bps, off % m_bps, b, 4, FX_FAT_SECTOR);
    }
    return status;
}

// Steps along a chain, giving 0 at its end, which no real cluster can have as its number. A link
// to a free, reserved or bad entry is reported as corruption, not as an end.
UINT Volume::next_cluster(uint32_t cluster, uint32_t& next)
{
    uint32_t value = 0;
    const UINT status = fat_entry(cluster, value);
    if (status != FX_SUCCESS)
        return status;
    if (is_eoc(value))
    {
        next = 0;
        return FX_SUCCESS;
    }
    if (!valid_cluster(value))
        return FX_FILE_CORRUPT;
    next = value;
    return FX_SUCCESS;
}

// Counts the clusters of a chain and detects a loop without a map of visited clusters. The
// tortoise waits at the 1st, 2nd, 4th, 8th cluster and so on while the hare moves on; in a loop
// the hare meets it once the wait is long enough. In 5, 6, 7, 5 the tortoise moves to 6, then to
// 5, and three steps later the hare is at 5 again. A chain longer than limit is also corrupt.
UINT Volume::count_chain(uint32_t first, uint64_t limit, uint64_t& count)
{
    if (!valid_cluster(first))
        return FX_FILE_CORRUPT;
    // The tortoise jumps to the hare at every power of two.
    uint32_t tortoise = first, hare = first;
    uint64_t power = 1, lambda = 1;
    count = 1;
    for (;;)
    {
        uint32_t next = 0;
        const UINT status = next_cluster(hare, next);
        if (status != FX_SUCCESS)
            return status;
        if (next == 0)
            return FX_SUCCESS;
        hare = next;
        if (hare == tortoise || ++count > limit)
            return FX_FILE_CORRUPT;
        if (lambda == power)
        {
            tortoise = hare;
            power *= 2;
            lambda = 0;
        }
        ++lambda;
    }
}

// Gives out one cluster, preferring the one right after near so that files stay contiguous.
// Released clusters are not in m_free until a flush has freed them, so a full volume with frees
// waiting is flushed before giving up.
UINT Volume::allocate(uint32_t near, uint32_t& cluster)
{
    if (m_free == 0 && !m_pending.empty())
    {
        const UINT status = flush();
        if (status != FX_SUCCESS)
            return status;
    }
    if (m_free == 0)
        return FX_NO_MORE_SPACE;
    if (free_after(near))
        return take(near + 1, cluster);
    uint32_t c = 0;
    const uint32_t start = valid_cluster(m_next_free) ? m_next_free : 2;
    for (uint32_t i = 0; i < m_clusters && c == 0; ++i)
    {
        // Goes round all clusters once, from the hint. With clusters 2 to 21 and a start of 10,
        // step 11 tries 21 and step 12 wraps to 2.
        const uint32_t candidate = 2 + (start - 2 + i) % m_clusters;
        if (!m_used[candidate])
            c = candidate;
    }
    if (c == 0)
        return FX_NO_MORE_SPACE;
    return take(c, cluster);
}

// Extends a contiguous run or gives up: FX_NO_MORE_SPACE here says that the following cluster is
// not available, not that the volume is full.
UINT Volume::allocate_next(uint32_t previous, uint32_t& cluster)
{
    return free_after(previous) ? take(previous + 1, cluster) : FX_NO_MORE_SPACE;
}

// The new cluster is marked as a chain end at once, so it is a valid chain of one before link()
// attaches it. The counts change after the table entry has been set, so a failure leaves them as
// they were. A caller that does not link the cluster should hand it to cancel().
UINT Volume::take(uint32_t c, uint32_t& cluster)
{
    const UINT status = set_fat_entry(c, eoc());
    if (status != FX_SUCCESS)
        return status;
    m_used[c] = true;
    --m_free;
    m_next_free = c < max_cluster() ? c + 1 : 2;
    m_media.fx_media_available_clusters = static_cast<ULONG>(free_clusters());
    cluster = c;
    return FX_SUCCESS;
}

UINT Volume::link(uint32_t previous, uint32_t next)
{
    return set_fat_entry(previous, next);
}

void Volume::cancel(uint32_t cluster)
{
    // Nothing on the card points to it yet, so it is free again at once.
    if (valid_cluster(cluster) && m_used[cluster] && set_fat_entry(cluster, 0) == FX_SUCCESS)
    {
        m_used[cluster] = false;
        ++m_free;
        m_media.fx_media_available_clusters = static_cast<ULONG>(free_clusters());
    }
}

// Queues a chain for freeing without touching the table. The clusters stay marked as used, so they
// cannot be reallocated while a directory entry on the card may still name them; flush() frees
// them later. The links remain readable during the walk for the same reason.
UINT Volume::release_chain(uint32_t first)
{
    uint32_t c = first;
    for (uint32_t steps = 0; valid_cluster(c) && steps < chain_limit(); ++steps)
    {
        // A cluster already free or already queued ends the walk (also a looping chain).
        if (!m_used[c] || m_pending_mark[c])
            break;
        m_pending_mark[c] = true;
        m_pending.push_back(c);
        uint32_t value = 0;
        const UINT status = fat_entry(c, value);
        if (status != FX_SUCCESS)
            return status;
        if (is_eoc(value))
            break;
        c = value;
    }
    m_media.fx_media_available_clusters = static_cast<ULONG>(free_clusters());
    return FX_SUCCESS;
}

// Brings the other tables into line with the one in use, writing just the sectors that differ. It
// compares what is on the card, so changes still in the cache are not seen. With a single table
// nothing is read, and the driver is flushed only if something was written.
UINT Volume::mirror_tables()
{
    uint32_t sectors = 0;
    std::vector<uint8_t> first(static_cast<size_t>(kReadChunk) * m_bps);
    std::vector<uint8_t> other(first.size());
    for (uint32_t done = 0; done < m_fat_sectors && m_fat_copies.size() > 1;)
    {
        const uint32_t n = std::min(kReadChunk, m_fat_sectors - done);
        UINT status = driver_request(FX_DRIVER_READ, m_fat_start + done, n, first.data(), FX_FAT_SECTOR);
        if (status != FX_SUCCESS)
            return status;
        for (uint32_t copy : m_fat_copies)
        {
            if (copy == m_fat_start)
                continue;
            status = driver_request(FX_DRIVER_READ, copy + done, n, other.data(), FX_FAT_SECTOR);
            if (status != FX_SUCCESS)
                return status;
            for (uint32_t i = 0; i < n; ++i)
            {
                uint8_t* sector = first.data() + static_cast<size_t>(i) * m_bps;
                if (std::memcmp(sector, other.data() + static_cast<size_t>(i) * m_bps, m_bps) == 0)
                    continue;
                status = driver_request(FX_DRIVER_WRITE, copy + done + i, 1, sector, FX_FAT_SECTOR);
                if (status != FX_SUCCESS)
                    return status;
                ++sectors;
            }
        }
        done += n;
    }
    return sectors != 0 ? driver_request(FX_DRIVER_FLUSH, 0, 0, nullptr, FX_UNKNOWN_SECTOR) : FX_SUCCESS;
}

// Marks the clusters of a chain in held, which needs a bit for every cluster number. A cluster
// already marked means a loop or two chains that share it, both corrupt; marks made before an
// error stay. A keep of 0 takes the whole chain. For 5, 6, 7 and a keep of 2, it marks 5 and 6,
// sets last to 6 and longer to true; a keep of 3 leaves longer false.
UINT Volume::hold_chain(uint32_t first, uint64_t keep, std::vector<bool>& held, uint32_t& last, bool& longer)
{
    last = 0;
    longer = false;
    if (!valid_cluster(first))
        return FX_FILE_CORRUPT;
    uint64_t count = 0;
    for (uint32_t c = first; c != 0;)
    {
        if (keep != 0 && count == keep)
        {
            longer = true;
            break;
        }
        if (held[c])
            return FX_FILE_CORRUPT;
        held[c] = true;
        last = c;
        ++count;
        const UINT status = next_cluster(c, c);
        if (status != FX_SUCCESS)
            return status;
    }
    return FX_SUCCESS;
}

// Frees the used clusters that no chain has claimed. Every chain to survive must have been through
// hold_chain() with the same map before, or its clusters are lost. Clusters queued by
// release_chain() are left to the flush.
UINT Volume::free_unheld(const std::vector<bool>& held, uint32_t& freed)
{
    freed = 0;
    for (uint32_t c = 2; c <= max_cluster(); ++c)
    {
        if (!m_used[c] || held[c] || m_pending_mark[c])
            continue;
        uint32_t value = 0;
        UINT status = fat_entry(c, value);
        if (status != FX_SUCCESS)
            return status;
        // The marks just below the chain ends: reserved, and the bad-cluster mark.
        if (value >= eoc() - 0x0F && !is_eoc(value))
            continue;
        status = set_fat_entry(c, 0);
        if (status != FX_SUCCESS)
            return status;
        m_used[c] = false;
        ++m_free;
        ++freed;
        if (c < m_next_free)
            m_next_free = c;
    }
    m_media.fx_media_available_clusters = static_cast<ULONG>(free_clusters());
    return FX_SUCCESS;
}

UINT Volume::apply_pending_frees()
{
    while (!m_pending.empty())
    {
        // An entry leaves the queue after its table change has succeeded, so after an error the
        // rest is still there for the next flush.
        const uint32_t c = m_pending.back();
        const UINT status = set_fat_entry(c, 0);
        if (status != FX_SUCCESS)
            return status;
        m_pending.pop_back();
        m_pending_mark[c] = false;
        if (m_used[c])
        {
            m_used[c] = false;
            ++m_free;
        }
        if (c < m_next_free)
            m_next_free = c;
        // Tells a driver that asked for it that the sectors hold nothing of use any more. The
        // result is not looked at: the cluster is free either way.
        if (m_media.fx_media_driver_free_sector_update != 0)
            driver_request(FX_DRIVER_RELEASE_SECTORS, first_sector(c), m_spc, nullptr, FX_DATA_SECTOR);
    }
    return FX_SUCCESS;
}

// Stores the free count and the next-free hint, through the cache, so a write-back must follow. A
// sector without both signatures is left alone, and unchanged values do not make it dirty.
UINT Volume::update_fsinfo()
{
    if (m_type != FatType::Fat32 || m_fsinfo_sector == 0)
        return FX_SUCCESS;
    uint8_t info[512];
    UINT status = read(m_fsinfo_sector, 0, info, 512, FX_BOOT_SECTOR);
    if (status != FX_SUCCESS)
        return status;
    if (get_le32(info) != 0x41615252 || get_le32(info + 484) != 0x61417272)
        return FX_SUCCESS;
    if (get_le32(info + 488) == m_free && get_le32(info + 492) == m_next_free)
        return FX_SUCCESS;
    uint8_t fields[8];
    put_le32(fields, m_free);
    put_le32(fields + 4, m_next_free);
    return write(m_fsinfo_sector, 488, fields, 8, FX_BOOT_SECTOR);
}

// --- Write-back ----------------------------------------------------------------------------------

UINT Volume::write_back()
{
    UINT result = FX_SUCCESS;
    // Dirty slots of the kinds wanted, by sector, in runs of adjacent sectors of one kind (a run of
    // directory sectors stays within the fixed root or within the data area); each run in one
    // request.
    const auto pass = [this, &result](auto wanted)
    {
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i].valid && m_slots[i].dirty && wanted(m_slots[i].kind))
                order.push_back(i);
        std::sort(order.begin(), order.end(),
                  [this](uint32_t a, uint32_t b) { return m_slots[a].sector < m_slots[b].sector; });
        for (size_t at = 0; at < order.size();)
        {
            const Slot& first = m_slots[order[at]];
            const bool in_data = first.sector >= m_data_start;
            uint32_t count = 1;
            // Sectors 40, 41, 42 and 50 of one kind become two requests, one for three sectors and
            // one for a single sector.
            while (at + count < order.size() && m_slots[order[at + count]].sector == first.sector + count &&
                   m_slots[order[at + count]].kind == first.kind &&
                   (m_slots[order[at + count]].sector >= m_data_start) == in_data)
                ++count;
            const UINT status = write_slots(order.data() + at, count);
            if (result == FX_SUCCESS)
                result = status;
            at += count;
        }
    };
    pass([](UINT kind) { return kind == FX_DATA_SECTOR || kind == FX_UNKNOWN_SECTOR; });
    pass([](UINT kind) { return kind == FX_FAT_SECTOR || kind == FX_BOOT_SECTOR; });
    if (result != FX_SUCCESS)
        return result;
    const bool entries =
        std::any_of(m_slots.begin(), m_slots.end(),
                    [](const Slot& s) { return s.valid && s.dirty && s.kind == FX_DIRECTORY_SECTOR; });
    // What the entries are about to name (data, chains, and anything else written before) is on
    // the card first: the driver's flush is the barrier, on a card that keeps writes in a cache
    // of its own in any order until then.
    if (entries && m_unsettled)
        result = driver_request(FX_DRIVER_FLUSH, 0, 0, nullptr, FX_UNKNOWN_SECTOR);
    if (entries && result == FX_SUCCESS)
        pass([](UINT kind) { return kind == FX_DIRECTORY_SECTOR; });
    return result;
}

// Gives up all changes that have not reached the card and rebuilds the cluster map from its table.
// The cache and waiting mirror sectors must go before the scan, or they would later be written
// over a state they do not belong to. Chains queued for release count as used again if their
// entries are still set.
UINT Volume::forget_unwritten()
{
    driver_request(FX_DRIVER_ABORT, 0, 0, nullptr, FX_UNKNOWN_SECTOR);
    for (Slot& s : m_slots)
        s = Slot{};
    m_slot_of.clear();
    m_last_slot = 0;
    m_mirrors.clear();
    m_write_failed = false;
    return scan_fat();
}

// Puts the cached changes on the card and has the driver settle them, without freeing queued
// clusters or updating the other tables; those wait for flush(). The driver is flushed even after
// a failed write-back, and the earlier error is the one returned.
UINT Volume::flush_for_entry()
{
    const UINT result = write_back();
    const UINT status = driver_request(FX_DRIVER_FLUSH, 0, 0, nullptr, FX_UNKNOWN_SECTOR);
    return result != FX_SUCCESS ? result : status;
}

// The full ordered flush: cached changes first, then the queued frees, the information sector, the
// table copies and a last driver flush. Later steps still run after a failure so that as much as
// possible gets written, and the first error is returned.
UINT Volume::flush()
{
    UINT result = write_back();
    if (result == FX_SUCCESS && !m_pending.empty())
    {
        // The directory changes that dropped these chains must be on the card before the
        // clusters can be given out again.
        result = driver_request(FX_DRIVER_FLUSH, 0, 0, nullptr, FX_UNKNOWN_SECTOR);
        if (result == FX_SUCCESS)
            result = apply_pending_frees();
        m_media.fx_media_available_clusters = static_cast<ULONG>(free_clusters());
    }
    UINT status = update_fsinfo();
    if (result == FX_SUCCESS)
        result = status;
    // The frees and the information sector have changed sectors in the cache again, so a second
    // pass is needed to write them.
    status = write_back();
    if (result == FX_SUCCESS)
        result = status;
    // After both write-backs, because each of them may add table sectors to the waiting mirrors.
    status = write_mirrors();
    if (result == FX_SUCCESS)
        result = status;
    status = driver_request(FX_DRIVER_FLUSH, 0, 0, nullptr, FX_UNKNOWN_SECTOR);
    if (result == FX_SUCCESS)
        result = status;
    return result;
}

} // namespace fatfs
