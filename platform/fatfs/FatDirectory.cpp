// Directory entry sets on a FAT volume: long-name parts (VFAT) with their 8.3 short entry.
#include "FatDirectory.h"

#include "FatBytes.h"

#include <cstring>
#include <set>
#include <vector>

namespace fatfs
{

namespace
{

constexpr uint32_t kMaxSlots = 65536; // a directory holds at most this many entries
constexpr uint32_t kMaxLongSlots = 20;
// The sectors an entry set of at most 21 entries can lie across (of 512 bytes: three).
constexpr uint32_t kMaxSetSectors = 3;
// Byte offsets of the 13 name units within a long-name entry.
constexpr uint8_t kUnitOffsets[kLongNameCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

bool is_long_part(const uint8_t* raw)
{
    return (raw[entry::kAttributes] & 0x3F) == entry::kLongNameAttributes;
}

} // namespace

uint32_t Entry::size() const
{
    return get_le32(raw + entry::kFileSize);
}

uint32_t Entry::first_cluster(FatType type) const
{
    uint32_t c = get_le16(raw + entry::kClusterLow);
    if (type == FatType::Fat32)
        c |= static_cast<uint32_t>(get_le16(raw + entry::kClusterHigh)) << 16;
    return c;
}

void set_first_cluster(uint8_t* raw, uint32_t cluster, FatType type)
{
    put_le16(raw + entry::kClusterLow, static_cast<uint16_t>(cluster));
    put_le16(raw + entry::kClusterHigh, type == FatType::Fat32 ? static_cast<uint16_t>(cluster >> 16) : 0);
}

UINT Directory::locate(uint32_t index, uint32_t& sector, uint32_t& offset, bool& exists)
{
    const uint32_t bps = m_volume.bytes_per_sector();
    exists = false;
    if (m_ref.fixed_root)
    {
        if (index >= m_volume.root_entries())
            return FX_SUCCESS;
        sector = m_volume.root_start() + index * entry::kSize / bps;
        offset = index * entry::kSize % bps;
        exists = true;
        return FX_SUCCESS;
    }
    if (index >= kMaxSlots)
        return FX_SUCCESS;
    if (!m_checked)
    {
        const UINT status = check_chain();
        if (status != FX_SUCCESS)
            return status;
    }
    const uint32_t per_cluster = m_volume.cluster_bytes() / entry::kSize;
    const uint32_t position = index / per_cluster;
    if (position >= m_chain_clusters)
        return FX_SUCCESS;
    if (m_memo_cluster == 0 || position < m_memo_index)
    {
        m_memo_index = 0;
        m_memo_cluster = m_ref.cluster;
    }
    while (m_memo_index < position)
    {
        uint32_t next = 0;
        const UINT status = m_volume.next_cluster(m_memo_cluster, next);
        if (status != FX_SUCCESS)
            return status;
        if (next == 0)
            return FX_SUCCESS;
        m_memo_cluster = next;
        ++m_memo_index;
    }
    const uint32_t byte = index % per_cluster * entry::kSize;
    sector = m_volume.first_sector(m_memo_cluster) + byte / bps;
    offset = byte % bps;
    exists = true;
    return FX_SUCCESS;
}

UINT Directory::check_chain()
{
    // The whole chain once: a looping or broken directory is corrupt rather than endless.
    const uint64_t max_clusters =
        static_cast<uint64_t>(kMaxSlots) * entry::kSize / m_volume.cluster_bytes() + 1;
    uint64_t count = 0;
    const UINT status = m_volume.count_chain(m_ref.cluster, max_clusters, count);
    if (status != FX_SUCCESS)
        return status;
    m_chain_clusters = static_cast<uint32_t>(count);
    m_checked = true;
    return FX_SUCCESS;
}

UINT Directory::read_slot(uint32_t index, uint8_t* raw, bool& exists)
{
    uint32_t sector = 0, offset = 0;
    const UINT status = locate(index, sector, offset, exists);
    if (status != FX_SUCCESS || !exists)
        return status;
    return m_volume.read(sector, offset, raw, entry::kSize, FX_DIRECTORY_SECTOR);
}

UINT Directory::write_slot(uint32_t index, const uint8_t* raw)
{
    uint32_t sector = 0, offset = 0;
    bool exists = false;
    const UINT status = locate(index, sector, offset, exists);
    if (status != FX_SUCCESS)
        return status;
    if (!exists)
        return FX_SECTOR_INVALID;
    return m_volume.write(sector, offset, raw, entry::kSize, FX_DIRECTORY_SECTOR);
}

UINT Directory::next(uint32_t& index, Entry& out, bool& found)
{
    found = false;
    // Long-name parts seen so far, waiting for their short entry.
    uint16_t units[kMaxLongSlots * kLongNameCharsPerSlot];
    uint32_t parts = 0, expected = 0, long_start = 0;
    uint8_t checksum = 0;
    bool collecting = false;

    for (;;)
    {
        uint8_t raw[entry::kSize];
        bool exists = false;
        const UINT status = read_slot(index, raw, exists);
        if (status != FX_SUCCESS)
            return status;
        if (!exists || raw[0] == 0x00)
            return FX_SUCCESS;
        const uint32_t slot = index++;
        if (raw[0] == entry::kDeleted)
        {
            collecting = false;
            continue;
        }
        if (is_long_part(raw))
        {
            const uint32_t ordinal = raw[0] & 0x1F;
            if ((raw[0] & 0x40) != 0)
            {
                collecting = ordinal >= 1 && ordinal <= kMaxLongSlots;
                parts = ordinal;
                expected = ordinal;
                checksum = raw[13];
                long_start = slot;
            }
            else if (!collecting || ordinal != expected || raw[13] != checksum)
            {
                collecting = false;
                continue;
            }
            if (collecting)
            {
                for (uint32_t i = 0; i < kLongNameCharsPerSlot; ++i)
                    units[(ordinal - 1) * kLongNameCharsPerSlot + i] = get_le16(raw + kUnitOffsets[i]);
                --expected;
            }
            continue;
        }
        if ((raw[entry::kAttributes] & FX_VOLUME) != 0)
        {
            collecting = false;
            continue;
        }

        std::memcpy(out.raw, raw, entry::kSize);
        out.slot = slot;
        out.first_slot = slot;
        out.name.clear();
        if (collecting && expected == 0 && checksum == long_name_checksum(raw))
        {
            uint32_t length = 0;
            while (length < parts * kLongNameCharsPerSlot && units[length] != 0x0000)
                ++length;
            out.name = from_units(units, length);
            if (!out.name.empty())
                out.first_slot = long_start;
        }
        if (out.name.empty())
            out.name = short_display(raw);
        bool exists_again = false;
        const UINT st = locate(slot, out.sector, out.offset, exists_again);
        if (st != FX_SUCCESS)
            return st;
        found = true;
        return FX_SUCCESS;
    }
}

UINT Directory::find(std::string_view name, Entry& out, bool& found)
{
    uint32_t index = 0;
    for (;;)
    {
        const UINT status = next(index, out, found);
        if (status != FX_SUCCESS || !found)
            return status;
        if (out.is_dot())
            continue;
        if (same_name(name, out.name) || same_name(name, short_display(out.raw)))
            return FX_SUCCESS;
    }
}

UINT Directory::is_empty(bool& empty)
{
    uint32_t index = 0;
    Entry e;
    for (;;)
    {
        bool found = false;
        const UINT status = next(index, e, found);
        if (status != FX_SUCCESS)
            return status;
        if (!found)
        {
            empty = true;
            return FX_SUCCESS;
        }
        if (!e.is_dot())
        {
            empty = false;
            return FX_SUCCESS;
        }
    }
}

UINT Directory::choose_short_name(std::string_view name, ShortName& out, bool& needs_long)
{
    // Every short name in use here, so that an alias is unique.
    std::set<ShortName> taken;
    for (uint32_t index = 0;; ++index)
    {
        uint8_t raw[entry::kSize];
        bool exists = false;
        const UINT status = read_slot(index, raw, exists);
        if (status != FX_SUCCESS)
            return status;
        if (!exists || raw[0] == 0x00)
            break;
        if (raw[0] == entry::kDeleted || is_long_part(raw))
            continue;
        ShortName sn;
        std::memcpy(sn.data(), raw, sn.size());
        taken.insert(sn);
    }
    if (exact_short_name(name, out) && taken.count(out) == 0)
    {
        needs_long = false;
        return FX_SUCCESS;
    }
    needs_long = true;
    bool lossy = false;
    const ShortName basis = basis_name(name, lossy);
    if (!lossy && taken.count(basis) == 0)
    {
        out = basis;
        return FX_SUCCESS;
    }
    for (uint32_t n = 1; n < 1000000; ++n)
    {
        out = with_numeric_tail(basis, n);
        if (taken.count(out) == 0)
            return FX_SUCCESS;
    }
    return FX_NO_MORE_SPACE;
}

UINT Directory::extend()
{
    if (m_ref.fixed_root)
        return FX_NO_MORE_SPACE;
    // Find the chain's last cluster, then hang a zeroed cluster behind it.
    uint32_t last = m_ref.cluster;
    uint32_t count = 1;
    for (;;)
    {
        uint32_t next = 0;
        const UINT status = m_volume.next_cluster(last, next);
        if (status != FX_SUCCESS)
            return status;
        if (next == 0)
            break;
        last = next;
        if (++count > m_volume.chain_limit())
            return FX_FILE_CORRUPT;
    }
    if (static_cast<uint64_t>(count) * m_volume.cluster_bytes() / entry::kSize >= kMaxSlots)
        return FX_NO_MORE_SPACE;
    uint32_t added = 0;
    UINT status = m_volume.allocate(last, added);
    if (status != FX_SUCCESS)
        return status;
    status = m_volume.zero_cluster(added, FX_DIRECTORY_SECTOR);
    if (status == FX_SUCCESS)
        status = m_volume.link(last, added);
    if (status != FX_SUCCESS)
    {
        m_volume.cancel(added);
        return status;
    }
    ++m_chain_clusters;
    return FX_SUCCESS;
}

bool Directory::may_span(uint32_t wanted) const
{
    // The sectors of a set lie in the cache together until the write-back that sends them in one
    // request; a cache too small for them writes them apart, so a set then keeps to one sector
    // where it can.
    return m_volume.cache_sectors() >= kMaxSetSectors || wanted > m_volume.bytes_per_sector() / entry::kSize;
}

UINT Directory::slots_follow(uint32_t first, uint32_t last, bool& follow)
{
    follow = false;
    uint32_t previous = 0;
    for (uint32_t index = first; index <= last; ++index)
    {
        uint32_t sector = 0, offset = 0;
        bool exists = false;
        const UINT status = locate(index, sector, offset, exists);
        if (status != FX_SUCCESS || !exists)
            return status;
        if (index != first && sector != previous && sector != previous + 1)
            return FX_SUCCESS;
        previous = sector;
    }
    follow = true;
    return FX_SUCCESS;
}

UINT Directory::find_free_run(uint32_t wanted, uint32_t& run_start, uint32_t& end)
{
    // Everything from the first never-used slot on is free. A run lies in one sector, or in
    // sectors that follow one another on the card (a cluster directory's next cluster need not).
    const bool span = may_span(wanted);
    uint32_t run_length = 0;
    uint32_t previous = 0;
    run_start = 0;
    end = UINT32_MAX;
    for (uint32_t index = 0; run_length < wanted; ++index)
    {
        uint32_t sector = 0, offset = 0;
        bool exists = false;
        UINT status = locate(index, sector, offset, exists);
        if (status != FX_SUCCESS)
            return status;
        if (!exists)
        {
            status = extend();
            if (status != FX_SUCCESS)
                return status;
            --index; // read the same slot again, now in the new cluster
            continue;
        }
        if (index != 0 && sector != previous && (!span || sector != previous + 1))
            run_length = 0;
        previous = sector;
        uint8_t raw[entry::kSize];
        status = m_volume.read(sector, offset, raw, entry::kSize, FX_DIRECTORY_SECTOR);
        if (status != FX_SUCCESS)
            return status;
        if (raw[0] == 0x00 && end == UINT32_MAX)
            end = index;
        if (index >= end || raw[0] == entry::kDeleted || raw[0] == 0x00)
        {
            if (run_length == 0)
                run_start = index;
            ++run_length;
        }
        else
            run_length = 0;
    }
    return FX_SUCCESS;
}

UINT Directory::make_slots(std::string_view name, const uint8_t* fields,
                           std::vector<std::array<uint8_t, entry::kSize>>& slots)
{
    ShortName short_name;
    bool needs_long = false;
    UINT status = choose_short_name(name, short_name, needs_long);
    if (status != FX_SUCCESS)
        return status;
    std::u16string units;
    if (needs_long && !to_units(name, units))
        return FX_INVALID_NAME;
    const uint32_t long_slots =
        needs_long ? static_cast<uint32_t>((units.size() + kLongNameCharsPerSlot - 1) / kLongNameCharsPerSlot)
                   : 0;
    slots.assign(long_slots + 1, {});
    std::array<uint8_t, entry::kSize>& short_raw = slots.back();
    std::memcpy(short_raw.data(), fields, entry::kSize);
    std::memcpy(short_raw.data(), short_name.data(), short_name.size());
    short_raw[entry::kCaseFlags] = fields[entry::kCaseFlags] & entry::kWorkingMark;
    const uint8_t checksum = long_name_checksum(short_raw.data());
    for (uint32_t i = 0; i < long_slots; ++i)
    {
        const uint32_t ordinal = long_slots - i; // parts are stored last part first
        uint8_t* raw = slots[i].data();
        raw[0] = static_cast<uint8_t>(ordinal | (i == 0 ? 0x40 : 0));
        raw[entry::kAttributes] = entry::kLongNameAttributes;
        raw[13] = checksum;
        for (uint32_t u = 0; u < kLongNameCharsPerSlot; ++u)
        {
            const size_t at = (ordinal - 1) * kLongNameCharsPerSlot + u;
            const uint16_t unit = at < units.size() ? units[at] : at == units.size() ? 0x0000 : 0xFFFF;
            put_le16(raw + kUnitOffsets[u], unit);
        }
    }
    return FX_SUCCESS;
}

UINT Directory::add(std::string_view name, const uint8_t* fields, Entry& out)
{
    std::vector<std::array<uint8_t, entry::kSize>> slots;
    UINT status = make_slots(name, fields, slots);
    if (status != FX_SUCCESS)
        return status;
    const uint32_t wanted = static_cast<uint32_t>(slots.size());

    // The first run of free slots that one write request carries (one sector or adjacent ones:
    // the write-back sends adjacent directory sectors together), so that the set reaches the card
    // whole or not at all and a slot freed anywhere is taken again; a cluster directory grows
    // when none fits.
    uint32_t run_start = 0, end = UINT32_MAX;
    status = find_free_run(wanted, run_start, end);
    if (status != FX_SUCCESS)
        return status;
    // Never-used slots passed over before the set, at the end of a cluster that the next one does
    // not follow on the card: marked free, so that no reader stops before the set.
    for (uint32_t index = end; end != UINT32_MAX && index < run_start; ++index)
    {
        uint8_t raw[entry::kSize] = {};
        raw[0] = entry::kDeleted;
        status = write_slot(index, raw);
        if (status != FX_SUCCESS)
            return status;
    }

    for (uint32_t i = 0; i < wanted; ++i)
    {
        status = write_slot(run_start + i, slots[i].data());
        if (status != FX_SUCCESS)
            return status;
    }
    const uint32_t short_slot = run_start + wanted - 1;

    // When the set took the never-used slot, the slot after it becomes the end mark.
    if (end != UINT32_MAX && short_slot >= end)
    {
        uint8_t raw[entry::kSize];
        bool exists = false;
        status = read_slot(short_slot + 1, raw, exists);
        if (status != FX_SUCCESS)
            return status;
        if (exists && raw[0] != 0x00)
        {
            const uint8_t blank[entry::kSize] = {};
            status = write_slot(short_slot + 1, blank);
            if (status != FX_SUCCESS)
                return status;
        }
    }

    std::memcpy(out.raw, slots.back().data(), entry::kSize);
    out.name = std::string(name);
    out.first_slot = run_start;
    out.slot = short_slot;
    bool exists = false;
    return locate(short_slot, out.sector, out.offset, exists);
}

UINT Directory::rename_in_place(const Entry& e, std::string_view name, const uint8_t* fields, Entry& out,
                                bool& renamed)
{
    renamed = false;
    std::vector<std::array<uint8_t, entry::kSize>> slots;
    UINT status = make_slots(name, fields, slots);
    if (status != FX_SUCCESS)
        return status;
    const uint32_t have = e.slot - e.first_slot + 1;
    if (slots.size() > have)
        return FX_SUCCESS;
    bool one = false;
    status = in_one_command(e, one);
    if (status != FX_SUCCESS || !one)
        return status;
    bool exists = false;
    // The new set takes the old one's first slots and the slots left after it are freed, where
    // the next set added can take them with the free slots that follow.
    const uint32_t end = e.first_slot + static_cast<uint32_t>(slots.size()); // past the new set
    const uint8_t freed[entry::kSize] = {entry::kDeleted};
    for (uint32_t index = e.first_slot; index <= e.slot; ++index)
    {
        status = write_slot(index, index < end ? slots[index - e.first_slot].data() : freed);
        if (status != FX_SUCCESS)
            return status;
    }
    std::memcpy(out.raw, slots.back().data(), entry::kSize);
    out.name = std::string(name);
    out.first_slot = e.first_slot;
    out.slot = end - 1;
    status = locate(out.slot, out.sector, out.offset, exists);
    renamed = status == FX_SUCCESS;
    return status;
}

UINT Directory::in_one_command(const Entry& e, bool& one)
{
    // The set's sectors go to the card in one request when they follow one another there and the
    // cache holds them together until then.
    one = false;
    const uint32_t per_sector = m_volume.bytes_per_sector() / entry::kSize;
    bool follow = false;
    const UINT status = slots_follow(e.first_slot, e.slot, follow);
    if (status == FX_SUCCESS)
        one = follow &&
              (e.first_slot / per_sector == e.slot / per_sector || may_span(e.slot - e.first_slot + 1));
    return status;
}

UINT Directory::remove(const Entry& e)
{
    const auto mark = [this](uint32_t index)
    {
        uint8_t raw[entry::kSize];
        bool exists = false;
        UINT status = read_slot(index, raw, exists);
        if (status != FX_SUCCESS)
            return status;
        if (!exists)
            return static_cast<UINT>(FX_SECTOR_INVALID);
        raw[0] = entry::kDeleted;
        return write_slot(index, raw);
    };
    bool one = true;
    UINT status = e.first_slot == e.slot ? FX_SUCCESS : in_one_command(e, one);
    // A set that reaches the card in more than one request loses its short entry first, on the
    // card before its long-name parts: a cut between leaves parts that no entry follows, which
    // every reader passes over, never the file under its short name with its long name gone.
    if (status == FX_SUCCESS && !one)
        status = mark(e.slot);
    if (status == FX_SUCCESS && !one)
        status = m_volume.flush_for_entry();
    for (uint32_t index = e.first_slot; status == FX_SUCCESS && index <= (one ? e.slot : e.slot - 1); ++index)
        status = mark(index);
    return status;
}

} // namespace fatfs
