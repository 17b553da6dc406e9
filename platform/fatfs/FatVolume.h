// One mounted FAT volume: the geometry from its boot record, a sector cache in the media's
// memory, the allocation table and the order in which changes reach the driver.
#pragma once

#include "fx_api.h"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace fatfs
{

enum class FatType : uint8_t
{
    Fat12,
    Fat16,
    Fat32,
};

class Volume
{
  public:
    explicit Volume(FX_MEDIA& media) : m_media(media) {}

    // Reads and checks the boot record, fills the media's geometry fields and counts the free
    // clusters. The driver has been initialised.
    UINT mount();

    FatType type() const { return m_type; }
    uint32_t bytes_per_sector() const { return m_bps; }
    uint32_t sectors_per_cluster() const { return m_spc; }
    uint32_t cluster_bytes() const { return m_bps * m_spc; }
    uint32_t max_cluster() const { return m_clusters + 1; }
    uint32_t cluster_count() const { return m_clusters; }
    bool valid_cluster(uint32_t c) const { return c >= 2 && c <= max_cluster(); }
    uint32_t first_sector(uint32_t cluster) const { return m_data_start + (cluster - 2) * m_spc; }
    bool fixed_root() const { return m_type != FatType::Fat32; }
    uint32_t root_start() const { return m_root_start; }
    uint32_t root_entries() const { return m_root_entries; }
    uint32_t root_cluster() const { return m_root_cluster; }
    // The sectors the cache holds at once.
    uint32_t cache_sectors() const { return static_cast<uint32_t>(m_slots.size()); }

    // Byte access to one sector through the cache (offset + size within the sector). A fresh
    // sector holds nothing worth reading: it starts zeroed instead of being read.
    UINT read(uint32_t sector, uint32_t offset, void* dst, uint32_t size, UINT kind);
    UINT write(uint32_t sector, uint32_t offset, const void* src, uint32_t size, UINT kind,
               bool fresh = false);
    // Whole sectors straight between the driver and the caller's memory, kept coherent with
    // the cache.
    UINT read_sectors(uint32_t sector, uint32_t count, void* dst);
    UINT write_sectors(uint32_t sector, uint32_t count, const void* src, UINT kind);
    // The bytes at src from the start of sector on, in one request: a last sector they fill only
    // in part holds zeros after them.
    UINT write_run(uint32_t sector, uint32_t bytes, const void* src, UINT kind);
    UINT zero_cluster(uint32_t cluster, UINT kind);

    // Allocation table. next_cluster gives 0 at the end of a chain and FX_FILE_CORRUPT for an
    // entry that is free, bad or out of range.
    UINT fat_entry(uint32_t cluster, uint32_t& value);
    UINT next_cluster(uint32_t cluster, uint32_t& next);
    // Takes a free cluster (preferring the one after near) and marks it as a chain end; it
    // joins a chain through link once its contents are written, or goes back through cancel.
    UINT allocate(uint32_t near, uint32_t& cluster);
    // Takes the cluster right behind previous, as allocate does; FX_NO_MORE_SPACE when that one
    // is not free.
    UINT allocate_next(uint32_t previous, uint32_t& cluster);
    UINT link(uint32_t previous, uint32_t next);
    void cancel(uint32_t cluster);
    // Frees a chain once the directory change that dropped it has reached the driver.
    UINT release_chain(uint32_t first);
    // The longest chain a walk may follow before it counts as a loop.
    uint32_t chain_limit() const { return m_clusters; }
    // Follows a chain from its first cluster with Brent's cycle detection and counts its
    // clusters: FX_FILE_CORRUPT for an invalid first cluster, a loop or more than limit
    // clusters, else the table's status.
    UINT count_chain(uint32_t first, uint64_t limit, uint64_t& count);
    uint64_t free_clusters() const { return m_free + m_pending.size(); }
    // What a power cut can leave behind. mirror_tables writes the first table over the other
    // copies where they differ (a cut between the writes of a sector's copies). hold_chain notes
    // the clusters of a chain in held, at most keep of them (0: all); last is the last one noted,
    // and longer says that the chain goes on past keep (a cut after a file's table grew but before
    // its entry did). A chain that meets a cluster noted before (cross-linked or looping) or links
    // to no cluster gives FX_FILE_CORRUPT. free_unheld frees every allocated cluster not noted
    // (lost clusters; bad-cluster marks stay) and counts them.
    UINT mirror_tables();
    UINT hold_chain(uint32_t first, uint64_t keep, std::vector<bool>& held, uint32_t& last, bool& longer);
    UINT end_chain_at(uint32_t cluster) { return set_fat_entry(cluster, eoc()); }
    UINT free_unheld(const std::vector<bool>& held, uint32_t& freed);

    // Passes every changed sector to the driver: data first, then the allocation table, then, after
    // a driver flush that puts all of those on the card, directories, so that an interrupted
    // sequence leaves at most unused clusters behind. Adjacent sectors of one kind go in one request
    // (an entry set across adjacent sectors reaches the card whole or not at all); entries that
    // need an order among themselves are written in flushes of their own.
    UINT write_back();
    // write_back, then the deferred frees, then the table's other copies, then the driver's flush
    // request. A table change reaches the table that is read at once and its copies only here,
    // after the directory changes of the same flush: one write command fewer for each change,
    // and a cut in between leaves copies that differ, which the mount mends.
    UINT flush();
    // What a directory entry is about to name reaches the card: write_back and the driver's flush
    // request, the deferred frees and the table's copies left for flush().
    UINT flush_for_entry();
    UINT driver_request(UINT request, uint32_t sector, uint32_t count, void* buffer, UINT kind);
    // A write or flush request the driver refused since the last forget_unwritten: the changes
    // still in the cache may never reach the card as the layer wrote them.
    bool write_failed() const { return m_write_failed; }
    // Forgets every change that is not on the card (the cache's, the driver's, the deferred
    // frees, the table copies still to write) and reads the allocation table again: the volume
    // is the card's, and a change the card refused stays undone, also once it takes writes again.
    UINT forget_unwritten();

  private:
    struct Slot
    {
        uint32_t sector = 0;
        UINT kind = FX_UNKNOWN_SECTOR;
        bool valid = false;
        bool dirty = false;
        uint64_t used = 0;
    };

    UINT parse_boot(const uint8_t* boot);
    UINT scan_fat();
    UINT slot_for(uint32_t sector, UINT kind, bool load, uint32_t& slot);
    // The bytes of a table sector in the cache, from the entry's offset on.
    UINT fat_bytes(uint32_t offset, const uint8_t*& bytes);
    UINT pick_victim(uint32_t& slot);
    UINT write_slot(uint32_t slot);
    // Slots of adjacent sectors of one kind, ascending, in one request (one per table copy).
    UINT write_slots(const uint32_t* slots, uint32_t count);
    UINT write_mirrors();
    UINT set_fat_entry(uint32_t cluster, uint32_t value);
    UINT take(uint32_t c, uint32_t& cluster); // a free cluster becomes a chain's end
    bool free_after(uint32_t c) const { return valid_cluster(c) && c < max_cluster() && !m_used[c + 1]; }
    UINT apply_pending_frees();
    UINT update_fsinfo();
    uint8_t* slot_data(uint32_t slot)
    {
        return m_media.fx_media_memory_buffer + static_cast<size_t>(slot) * m_bps;
    }
    uint32_t eoc() const;
    bool is_eoc(uint32_t value) const;

    FX_MEDIA& m_media;
    FatType m_type = FatType::Fat16;
    uint32_t m_bps = 512;
    uint32_t m_spc = 1;
    uint32_t m_fat_start = 0;           // first sector of the table that is read
    uint32_t m_fat_sectors = 0;         // sectors per table
    std::vector<uint32_t> m_fat_copies; // first sector of every table that is written
    uint32_t m_root_start = 0;
    uint32_t m_root_entries = 0;
    uint32_t m_root_cluster = 0;
    uint32_t m_data_start = 0;
    uint32_t m_total_sectors = 0;
    uint32_t m_clusters = 0;
    uint32_t m_fsinfo_sector = 0; // 0: none

    std::vector<Slot> m_slots;
    std::unordered_map<uint32_t, uint32_t> m_slot_of; // sector → slot
    // The slot found last: a walk along a chain reads one table sector many times in a row. It
    // still holds that sector while the slot is valid and names it.
    uint32_t m_last_slot = 0;
    uint64_t m_use_counter = 0;
    bool m_unsettled = false;    // sectors handed to the driver since its last flush
    bool m_write_failed = false; // a write or flush request the driver refused

    std::vector<bool> m_used; // cluster → allocated, as the table says
    uint32_t m_free = 0;
    uint32_t m_next_free = 2;
    std::vector<uint32_t> m_pending; // clusters to free at the next flush
    std::vector<bool> m_pending_mark;
    std::vector<uint8_t> m_zero;   // one cluster of zeros
    std::vector<uint8_t> m_bounce; // sectors gathered for one request
    // Table sectors (by index in the table) written to the table that is read, not yet to its
    // copies, with their contents.
    std::map<uint32_t, std::vector<uint8_t>> m_mirrors;
};

} // namespace fatfs
