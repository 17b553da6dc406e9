// The SD-card driver's sector cache (the allocation tables and the root directory held in RAM,
// table writes held back until a flush) and the read-ahead, which follows the first allocation
// table in that cache to queue the runs of sectors a file needs next in the SD logic.
#include "sd_card_cache.h"

#include "byte_order.h"
#include "mon_services.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Keeps one contiguous window of card sectors in RAM, one state byte per sector, and uses the
// table entries in it to predict which sectors a file reads next. Creation reads the boot sector,
// sizes the window and marks every sector not loaded; merging card reads or writing through the
// cache then fills it. Dirty sectors stay in RAM until a flush writes them in runs or a discard
// drops them. Read-ahead mirrors the logic's run queue in SD_CARD_INFO, so consumed sectors must
// be reported for the next request to be matched against the right position.
constexpr uint32_t kRunSlots = sizeof(SD_CARD_INFO::adwRunStart) / sizeof(uint32_t);
constexpr uint32_t kFat12Clusters = 4085; // fewer clusters than this: a 12-bit table
constexpr uint32_t kEndOfChain16 = 0xFFFF;
constexpr uint32_t kEndOfChain32 = 0x0FFFFFFF;

// Creation allocates both buffers or frees both, and a volume without them still works: read-ahead
// then queues just the request, and a flush has nothing to do.
bool has_cache(const SD_CARD_INFO* pInfo)
{
    return pInfo->pCacheData != nullptr && pInfo->pCacheState != nullptr;
}

// Both bounds are inclusive. The buffer test comes first because a destroyed cache has both bounds
// at 0, which would otherwise make sector 0 look cached.
bool in_window(const SD_CARD_INFO* pInfo, uint32_t dwSector)
{
    return has_cache(pInfo) && dwSector >= pInfo->dwFirstCachedSector &&
           dwSector <= pInfo->dwLastCachedSector;
}

// No range check is made here: the caller must have established that the sector is in the window,
// or the subtraction gives an offset outside the buffer.
uint8_t* cached(SD_CARD_INFO* pInfo, uint32_t dwSector)
{
    return pInfo->pCacheData + static_cast<size_t>(dwSector - pInfo->dwFirstCachedSector) * SD_SECTOR_SIZE;
}

// Returns a reference, so callers change the state in place. State 0 means loaded and equal to the
// card; the same window precondition holds as for cached().
uint8_t& state_of(SD_CARD_INFO* pInfo, uint32_t dwSector)
{
    return pInfo->pCacheState[dwSector - pInfo->dwFirstCachedSector];
}

// Trace output only. The last two fields belong to the FAT32 layout, so on a FAT16 volume they
// print bytes that have another meaning.
void dump_boot_sector(const uint8_t* b, uint32_t dwType)
{
    mon_printf("FAT Table->%d\r\n", static_cast<int>(dwType));
    mon_printf("Bytes Per Sector->%d\r\n", get_le16(b + 11));
    mon_printf("Sectors Per Cluster->%d\r\n", b[13]);
    mon_printf("Number Of Reserved Sectors->%d\r\n", get_le16(b + 14));
    mon_printf("Number Of FATs->%d\r\n", b[16]);
    mon_printf("Size Of Root Directory->%d\r\n", get_le16(b + 17));
    mon_printf("Number Of Sectors FAT-12 & FAT-16->%d\r\n", get_le16(b + 19));
    mon_printf("Media Type->%d\r\n", b[21]);
    mon_printf("Number Of Sectors Per FAT->%d\r\n", get_le16(b + 22));
    mon_printf("Number Of Hidden Sectors->%d\r\n", static_cast<int>(get_le32(b + 28)));
    mon_printf("Number Of Sectors - FAT-32->%d\r\n", static_cast<int>(get_le32(b + 32)));
    mon_printf("Sectors Per FAT-32->%d\r\n", static_cast<int>(get_le32(b + 36)));
    mon_printf("Root Directory Cluster->%d\r\n", static_cast<int>(get_le32(b + 44)));
}

// --- Flushing --------------------------------------------------------------------------------------

// The last sector of the run of unwritten sectors that starts at dwFirst, before dwLimit.
uint32_t run_end(SD_CARD_INFO* pInfo, uint32_t dwFirst, uint32_t dwLimit)
{
    // dwLimit is exclusive: with dirty sectors 10 to 14 and a limit of 13, the run from 10 ends at
    // 12. The limit is tested before the state, so no state byte at or past it is read.
    uint32_t dwEnd = dwFirst;
    while (dwEnd + 1 < dwLimit && state_of(pInfo, dwEnd + 1) == SD_CACHE_DIRTY)
        dwEnd++;
    return dwEnd;
}

// Writes dwCount sectors of the window from dwFirst in one write command, up to five tries; they
// are then written.
bool write_run(SD_CARD_INFO* pInfo, uint32_t dwFirst, uint32_t dwCount)
{
    // Each try sends the whole run again. When all tries fail the states stay dirty, so a later
    // flush picks the same sectors up once more.
    for (int nTry = 0; nTry < SD_DRIVER_TRIES; nTry++)
    {
        const uint32_t dwWrite = sd_card_write_sector(pInfo, dwFirst, dwCount, cached(pInfo, dwFirst));
        if (dwWrite == SD_OK)
        {
            // Cleared only after the card took the whole run; clearing earlier would lose the
            // sectors' changes if the write failed.
            std::memset(&state_of(pInfo, dwFirst), 0, dwCount);
            return true;
        }
        sd_card_send_cmd(0x4C00, 0);
        const uint32_t dwCardStatus = sd_card_get_card_status(pInfo);
        const uint32_t dwLogic = sd_card_epld_read(SD_REG_LOGIC_STATUS);
        mon_printf("flush error:%d:0x%02X:0x%08X:0x%08X\r\n", static_cast<int>(dwFirst),
                   static_cast<unsigned>(dwWrite), static_cast<unsigned>(dwCardStatus),
                   static_cast<unsigned>(dwLogic));
    }
    return false;
}

// --- Read-ahead -----------------------------------------------------------------------------------

struct Geometry
{
    // Sector numbers here are absolute on the card, with the partition start already added, as in
    // the cache window and the queued runs.
    uint32_t dwDataStart; // absolute sector of cluster 2
    uint32_t dwSectorsPerCluster;
    uint32_t dwMaxCluster;
};

// The allocation-table entry of a cluster, from the first table in the cache. Only an entry
// whose table sector is in the window and loaded is followed.
bool fat_entry(SD_CARD_INFO* pInfo, uint32_t dwCluster, uint32_t& dwEntry)
{
    const uint32_t dwBytes = pInfo->byFatType == SD_FAT16 ? 2u : 4u;
    // Entries are 2 or 4 bytes, so FAT16 cluster 300 lies at byte 600, in the table's second
    // 512-byte sector. The 64-bit product keeps a large cluster number from wrapping before the
    // window test.
    const uint64_t qwOffset = static_cast<uint64_t>(dwCluster) * dwBytes;
    const uint64_t qwSector = pInfo->dwFirstCachedSector + qwOffset / SD_SECTOR_SIZE;
    if (qwSector > pInfo->dwLastCachedSector)
        return false;
    const uint32_t dwSector = static_cast<uint32_t>(qwSector);
    if ((state_of(pInfo, dwSector) & SD_CACHE_NOT_LOADED) != 0)
        return false;
    // The table offset can be applied to the buffer directly because the window begins at the
    // first table.
    const uint8_t* p = pInfo->pCacheData + qwOffset;
    // A FAT32 entry uses only its low 28 bits for the cluster; the upper four are reserved and
    // must be masked off before any comparison.
    dwEntry = pInfo->byFatType == SD_FAT16 ? get_le16(p) : get_le32(p) & 0x0FFFFFFF;
    return true;
}

// Both the local record and the logic need a free place. Without the first test a run could be
// queued that adwRunStart does not show, and stream_serves would misjudge what is coming.
bool logic_has_room(const SD_CARD_INFO* pInfo)
{
    return pInfo->byRunCount < kRunSlots && sd_card_epld_read(SD_REG_RUN_ROOM) != 0;
}

// Callers cancel the old runs or ask logic_has_room first, so a slot is free and the record stays
// in step with the logic's queue.
void queue_run(SD_CARD_INFO* pInfo, uint32_t dwStart, uint32_t dwLength)
{
    sd_card_epld_write(SD_REG_RUN_COUNT, dwLength);
    sd_card_epld_write(SD_REG_RUN_START, dwStart);
    if (pInfo->byRunCount < kRunSlots)
    {
        pInfo->adwRunStart[pInfo->byRunCount] = dwStart;
        pInfo->adwRunLength[pInfo->byRunCount] = dwLength;
        pInfo->byRunCount++;
    }
}

// Forgets the remembered next run as well, since it continued the cancelled stream.
// SD_FLAG_CHAIN_END is left alone; the callers set or clear it.
void cancel_runs(SD_CARD_INFO* pInfo)
{
    sd_card_epld_write(SD_REG_RUN_COUNT, 0);
    pInfo->byRunCount = 0;
    pInfo->dwNextRunSector = 0;
}

// Queues runs from sector r, following the cluster chain. The sectors up to dwMinimumEnd are
// the request itself, which the file system asks for only where they are contiguous on the
// card, so they join the first run whatever the cached table says.
void queue_from(SD_CARD_INFO* pInfo, const Geometry& g, uint32_t r, uint32_t dwMinimumEnd)
{
    // R is where the run being built starts and r the sector being examined. With 8 sectors per
    // cluster and data from 1000, r = 1003 lies in cluster 2. If its entry is 3 and that of
    // cluster 3 is 10, the run 1003 to 1015 (13 sectors) is queued and the next one starts at
    // 1064.
    const uint32_t k = g.dwSectorsPerCluster;
    const bool bTrace = (g_byEnableSmartCacheDebug & 0x08) != 0;
    uint32_t R = r;
    for (;;)
    {
        if (bTrace)
        {
            mon_printf("Data Start:%x, S/C:%d\r\n", static_cast<unsigned>(g.dwDataStart),
                       static_cast<int>(k));
            mon_printf("CS:%x, ", static_cast<unsigned>(r));
        }
        const uint32_t dwCluster = (r - g.dwDataStart) / k + 2;
        // E is the last sector of the cluster holding r, so a run that starts inside a cluster
        // still extends to that cluster's end.
        const uint32_t E = (dwCluster - 2) * k + g.dwDataStart + k - 1;
        if (bTrace && E != r)
            mon_printf("MS:%x, ", static_cast<unsigned>(E));
        // While the request reaches past this cluster, the table is not consulted; the lookup
        // starts with the cluster that holds the request's last sector.
        if (E < dwMinimumEnd)
        {
            r = E + 1;
            continue;
        }
        uint32_t n = 0;
        // A failed lookup leaves n at 0 and ends the run as a chain end would. A table sector that
        // is not loaded therefore only stops the prediction; the run still covers the request.
        bool bEnd = !fat_entry(pInfo, dwCluster, n);
        if (bTrace)
        {
            if (pInfo->byFatType == SD_FAT16)
                mon_printf("C0:%x, C1:%x, ", static_cast<unsigned>(dwCluster), static_cast<unsigned>(n));
            else
                mon_printf("C0:%x C1:%x ", static_cast<unsigned>(dwCluster), static_cast<unsigned>(n));
        }
        if (!bEnd && n == 0)
        {
            n = pInfo->byFatType == SD_FAT16 ? kEndOfChain16 : kEndOfChain32;
            if (bTrace)
                mon_printf("\r\nInvalid Cluster\r\n");
        }
        // An end-of-chain mark, or an entry that names no cluster of the volume, ends the chain.
        if (n < 2 || n > g.dwMaxCluster)
            bEnd = true;
        if (bEnd)
        {
            // With this flag set, stream_serves queues nothing further, and a request beyond the
            // queued runs makes sd_card_read_ahead start again from the table.
            pInfo->byFlags |= SD_FLAG_CHAIN_END;
            if ((g_byEnableSmartCacheDebug & 0x02) != 0)
            {
                mon_printf("this was the last cluster, break from loop\r\n");
                mon_printf("dwSectorStart:%d, Count:%d\r\n", static_cast<int>(R),
                           static_cast<int>(E - R + 1));
            }
            queue_run(pInfo, R, E - R + 1);
            return;
        }
        const uint32_t N = (n - 2) * k + g.dwDataStart;
        if (bTrace)
            mon_printf("NS:%x\r\n", static_cast<unsigned>(N));
        // Physically adjacent clusters are joined into one run, which saves queue slots. This path
        // always moves r forward, so it cannot circle even in a damaged chain.
        if (N == E + 1)
        {
            r = N;
            continue;
        }
        if ((g_byEnableSmartCacheDebug & 0x04) != 0)
        {
            mon_printf("current:%d, next:%d\r\n", static_cast<int>(E), static_cast<int>(N));
            mon_printf("dwSectorStart:%d, Count:%d\r\n", static_cast<int>(R), static_cast<int>(E - R + 1));
        }
        // The chain jumps, so the run closes at E. Each such jump uses a slot, which bounds the
        // loop even when the table's entries form a circle.
        queue_run(pInfo, R, E - R + 1);
        if (!logic_has_room(pInfo))
        {
            if (bTrace)
                mon_printf("fifo queue is full, break and send more next time!\r\n");
            // Remembers where the chain goes on, so a later call can resume there without walking
            // the chain from the start.
            pInfo->dwNextRunSector = N;
            return;
        }
        R = r = N;
    }
}

// Whether the stream delivers exactly sectors s .. s + count - 1 next, queuing the remembered
// next run when the queued ones end short of the request.
bool stream_serves(SD_CARD_INFO* pInfo, const Geometry& g, uint32_t s, uint32_t dwCount)
{
    uint32_t dwExpected = s;
    uint32_t dwNeed = dwCount;
    // The queued runs must cover the request in order and without a gap. For 10 sectors at 5000, a
    // first run of 8 at 5000 leaves 2 needed from 5008; a second run starting anywhere else means
    // the stream would deliver wrong data.
    for (uint32_t i = 0; i < pInfo->byRunCount && dwNeed > 0; i++)
    {
        if (pInfo->adwRunStart[i] != dwExpected)
            return false;
        const uint32_t dwTake = pInfo->adwRunLength[i] < dwNeed ? pInfo->adwRunLength[i] : dwNeed;
        dwNeed -= dwTake;
        dwExpected += dwTake;
    }
    const bool bMore = (pInfo->byFlags & SD_FLAG_CHAIN_END) == 0 && pInfo->dwNextRunSector != 0;
    if (dwNeed == 0)
    {
        // The data are already coming; keep the logic's queue filled.
        if (bMore && logic_has_room(pInfo))
        {
            const uint32_t dwNext = pInfo->dwNextRunSector;
            // Cleared before queue_from, which sets it again only if the queue fills before the
            // chain ends; a stale value would queue the same run twice.
            pInfo->dwNextRunSector = 0;
            queue_from(pInfo, g, dwNext, 0);
        }
        return true;
    }
    // This matches, for instance, when all queued runs are consumed and the request begins exactly
    // at the remembered sector. Otherwise the caller restarts the stream.
    if (!bMore || pInfo->dwNextRunSector != dwExpected || !logic_has_room(pInfo))
        return false;
    pInfo->dwNextRunSector = 0;
    queue_from(pInfo, g, dwExpected, s + dwCount - 1);
    return true;
}

} // namespace

uint32_t sd_card_cache_create(SD_CARD_INFO* pInfo)
{
    // Static, so the sector does not burden the stack; calls must not overlap, as they share the
    // buffer.
    static uint8_t abyBoot[SD_SECTOR_SIZE];
    if (sd_card_read_sector(pInfo, pInfo->dwPartitionStart, 1, abyBoot) != SD_OK)
    {
        mon_printf("BAD PARTITION SECTOR: sd_card_read_sector failed\r\n");
        return 1;
    }
    const uint32_t dwBytesPerSector = get_le16(abyBoot + 11);
    const uint32_t dwSectorsPerCluster = abyBoot[13];
    const uint32_t dwReserved = get_le16(abyBoot + 14);
    const uint32_t dwFats = abyBoot[16];
    const uint32_t dwRootEntries = get_le16(abyBoot + 17);
    // The 16-bit total is 0 when the volume is too large for it, and the 32-bit field then holds
    // the count.
    const uint32_t dwTotal = get_le16(abyBoot + 19) != 0 ? get_le16(abyBoot + 19) : get_le32(abyBoot + 32);
    uint32_t dwSectorsPerFat = 0;
    uint32_t dwRootSectors = 0;
    if (std::memcmp(abyBoot + 54, "FAT12   ", 8) == 0)
    {
        pInfo->byFatType = SD_FAT_UNSUPPORTED;
        mon_printf("Unsupported FAT, FAT12\r\n");
        return 1;
    }
    if (std::memcmp(abyBoot + 54, "FAT16   ", 8) == 0)
    {
        pInfo->byFatType = SD_FAT16;
        dwSectorsPerFat = get_le16(abyBoot + 22);
        // Directory entries take 32 bytes, rounded up to whole sectors: 512 entries need 32
        // sectors of 512 bytes. On FAT32 the root directory is a cluster chain in the data area,
        // so dwRootSectors stays 0.
        dwRootSectors = (dwRootEntries * 32 + SD_SECTOR_SIZE - 1) / SD_SECTOR_SIZE;
    }
    else if (std::memcmp(abyBoot + 82, "FAT32   ", 8) == 0)
    {
        pInfo->byFatType = SD_FAT32;
        dwSectorsPerFat = get_le32(abyBoot + 36);
    }
    else
    {
        pInfo->byFatType = SD_FAT_UNSUPPORTED;
        mon_printf("Unsupported FAT\r\n");
        return 1;
    }
    if ((g_byEnableSmartCacheDebug & 0x80) != 0)
        dump_boot_sector(abyBoot, pInfo->byFatType);

    // A geometry the driver cannot follow, and a volume too small for 16-bit entries whatever
    // its type text says, are refused.
    const uint64_t qwWindow = static_cast<uint64_t>(dwFats) * dwSectorsPerFat + dwRootSectors;
    // Sectors before the first data cluster: 1 reserved, two tables of 250 and a root directory of
    // 32 give a window of 532 and a system area of 533.
    const uint64_t qwSystem = dwReserved + qwWindow;
    if (dwBytesPerSector != SD_SECTOR_SIZE || dwSectorsPerCluster == 0 || dwReserved == 0 || dwFats == 0 ||
        dwSectorsPerFat == 0 || qwSystem >= dwTotal || qwWindow > 0x100000)
    {
        pInfo->byFatType = SD_FAT_UNSUPPORTED;
        mon_printf("Unsupported FAT\r\n");
        return 1;
    }
    // With 533 system sectors and 8 per cluster, a total of 40000 gives 4933 clusters and passes,
    // while 30000 gives 3683 and is refused. The check above made sure the subtraction cannot
    // wrap.
    if (pInfo->byFatType == SD_FAT16 && (dwTotal - qwSystem) / dwSectorsPerCluster < kFat12Clusters)
    {
        pInfo->byFatType = SD_FAT_UNSUPPORTED;
        mon_printf("Unsupported FAT, FAT12\r\n");
        return 1;
    }

    // The window runs from the first table to the end of the root directory (FAT16) or of the
    // tables (FAT32), wherever the reserved sectors end.
    sd_card_cache_destroy(pInfo);
    // The narrowing loses nothing, as the window was limited to 0x100000 sectors. It holds at
    // least one sector, since the table count and size are both nonzero, so the last sector is not
    // below the first.
    const uint32_t dwSectors = static_cast<uint32_t>(qwWindow);
    pInfo->dwFirstCachedSector = pInfo->dwPartitionStart + dwReserved;
    pInfo->dwLastCachedSector = pInfo->dwFirstCachedSector + dwSectors - 1;
    pInfo->pCacheData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dwSectors) * SD_SECTOR_SIZE));
    pInfo->pCacheState = static_cast<uint8_t*>(std::malloc(dwSectors));
    if (pInfo->pCacheData == nullptr || pInfo->pCacheState == nullptr)
    {
        // One of the two allocations may have succeeded; destroy frees it and accepts the null
        // one.
        sd_card_cache_destroy(pInfo);
        mon_printf("BAD PARTITION SECTOR: sd_card_read_sector failed\r\n");
        return 1;
    }
    // The data buffer is still uninitialised, and this mark keeps it from being served or followed
    // as a table.
    std::memset(pInfo->pCacheState, SD_CACHE_NOT_LOADED, dwSectors);
    return 0;
}

// Unwritten sectors are dropped, so a caller that needs them must flush first. Clearing the
// pointers makes a second call harmless.
void sd_card_cache_destroy(SD_CARD_INFO* pInfo)
{
    std::free(pInfo->pCacheData);
    std::free(pInfo->pCacheState);
    pInfo->pCacheData = nullptr;
    pInfo->pCacheState = nullptr;
    pInfo->dwFirstCachedSector = 0;
    pInfo->dwLastCachedSector = 0;
}

// Returns 0 when the whole range lies in the window and 1 otherwise, also for an empty range. It
// says nothing about whether the sectors are loaded.
uint32_t sd_card_is_sector_cached(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount)
{
    if (dwCount == 0 || !in_window(pInfo, dwSector))
        return 1;
    // Compares lengths instead of computing dwSector + dwCount, which could wrap for a large
    // count.
    return dwCount - 1 <= pInfo->dwLastCachedSector - dwSector ? 0 : 1;
}

uint32_t sd_card_read_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer)
{
    if (!has_cache(pInfo) || sd_card_is_sector_cached(pInfo, dwSector, dwCount) != 0)
        return 1;
    // All or nothing: one sector not yet loaded refuses the request before pBuffer is touched, and
    // the caller has to read from the card.
    for (uint32_t i = 0; i < dwCount; i++)
        if ((state_of(pInfo, dwSector + i) & SD_CACHE_NOT_LOADED) != 0)
            return 1;
    std::memcpy(pBuffer, cached(pInfo, dwSector), static_cast<size_t>(dwCount) * SD_SECTOR_SIZE);
    return 0;
}

uint32_t sd_card_write_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                                    const uint8_t* pBuffer, int bDirty)
{
    if (!has_cache(pInfo) || sd_card_is_sector_cached(pInfo, dwSector, dwCount) != 0)
        return 1;
    std::memcpy(cached(pInfo, dwSector), pBuffer, static_cast<size_t>(dwCount) * SD_SECTOR_SIZE);
    for (uint32_t i = 0; i < dwCount; i++)
    {
        uint8_t& byState = state_of(pInfo, dwSector + i);
        // Whole sectors are replaced, so one that was never loaded becomes valid without a card
        // read. A dirty mark from an earlier write survives even when bDirty is 0, because the
        // card still lacks that change.
        byState = static_cast<uint8_t>(byState & ~SD_CACHE_NOT_LOADED);
        if (bDirty != 0)
            byState |= SD_CACHE_DIRTY;
    }
    return 0;
}

// For data just read from the card. The range may lie partly outside the window, so each sector is
// tested on its own.
void sd_card_merge_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer,
                                int bStore)
{
    for (uint32_t i = 0; i < dwCount; i++)
    {
        const uint32_t dwAt = dwSector + i;
        if (!in_window(pInfo, dwAt))
            continue;
        uint8_t* pData = pBuffer + static_cast<size_t>(i) * SD_SECTOR_SIZE;
        uint8_t& byState = state_of(pInfo, dwAt);
        // A loaded sector wins over the card's copy because it may hold changes not yet flushed;
        // otherwise the reader would see old table entries.
        if ((byState & SD_CACHE_NOT_LOADED) == 0)
            std::memcpy(pData, cached(pInfo, dwAt), SD_SECTOR_SIZE);
        else if (bStore != 0)
        {
            std::memcpy(cached(pInfo, dwAt), pData, SD_SECTOR_SIZE);
            byState = 0;
        }
    }
}

// Marks the sectors as equal to the card, so pBuffer must be what the card holds; a flush will not
// write them. Sectors not loaded are skipped and can still be filled by a later read.
void sd_card_update_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                                 const uint8_t* pBuffer)
{
    for (uint32_t i = 0; i < dwCount; i++)
    {
        const uint32_t dwAt = dwSector + i;
        if (!in_window(pInfo, dwAt) || (state_of(pInfo, dwAt) & SD_CACHE_NOT_LOADED) != 0)
            continue;
        std::memcpy(cached(pInfo, dwAt), pBuffer + static_cast<size_t>(i) * SD_SECTOR_SIZE, SD_SECTOR_SIZE);
        state_of(pInfo, dwAt) = 0;
    }
}

void sd_card_cache_discard(SD_CARD_INFO* pInfo)
{
    if (!has_cache(pInfo))
        return;
    // Only unwritten sectors are given up, and their next read has to come from the card; clean
    // ones stay usable.
    for (uint32_t dwSector = pInfo->dwFirstCachedSector; dwSector <= pInfo->dwLastCachedSector; dwSector++)
        if ((state_of(pInfo, dwSector) & SD_CACHE_DIRTY) != 0)
            state_of(pInfo, dwSector) = SD_CACHE_NOT_LOADED;
}

uint32_t sd_card_cache_flush(SD_CARD_INFO* pInfo)
{
    if (!has_cache(pInfo))
        return 0;
    // The tables end where the root directory begins (past the window on FAT32).
    const FX_MEDIA* pMedia = pInfo->pMedia;
    // For a window of 1001 to 1532 with the root directory at 1501, dirty sectors 1498 to 1503 are
    // written as two runs, 1498 to 1500 and 1501 to 1503.
    uint32_t dwRootStart = pInfo->dwLastCachedSector + 1;
    if (pMedia != nullptr && pMedia->fx_media_root_sector_start != 0 &&
        pInfo->dwPartitionStart + pMedia->fx_media_root_sector_start <= pInfo->dwLastCachedSector)
        dwRootStart = pInfo->dwPartitionStart + pMedia->fx_media_root_sector_start;
    uint32_t dwResult = 0;
    for (uint32_t dwSector = pInfo->dwFirstCachedSector; dwSector <= pInfo->dwLastCachedSector; dwSector++)
    {
        if (state_of(pInfo, dwSector) != SD_CACHE_DIRTY)
            continue;
        // A run of tables, or of the root directory, never both: an entry set that lies across
        // adjacent sectors reaches the card in one command, whole or not at all.
        const uint32_t dwEnd =
            run_end(pInfo, dwSector, dwSector < dwRootStart ? dwRootStart : pInfo->dwLastCachedSector + 1);
        // A failed run does not stop the flush: later runs are still written, and the result of 1
        // tells the caller that some sectors remain dirty.
        if (!write_run(pInfo, dwSector, dwEnd - dwSector + 1))
            dwResult = 1;
        // Continues after the run whether or not it was written; the loop's increment steps past
        // its last sector.
        dwSector = dwEnd;
    }
    return dwResult;
}

uint32_t sd_card_read_ahead(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount)
{
    if ((g_byEnableSmartCacheDebug & 0x08) != 0)
        mon_printf("Asking for %d sectors at 0x%x\r\n", static_cast<int>(dwCount),
                   static_cast<unsigned>(dwSector));
    const FX_MEDIA* pMedia = pInfo->pMedia;
    // Stays all zero when the media is not open or its geometry is unset, and a dwDataStart of 0
    // then selects the plain path below.
    Geometry g{};
    if (pMedia != nullptr && pMedia->fx_media_data_sector_start != 0 &&
        pMedia->fx_media_sectors_per_cluster != 0)
    {
        g.dwDataStart = pInfo->dwPartitionStart + pMedia->fx_media_data_sector_start;
        g.dwSectorsPerCluster = pMedia->fx_media_sectors_per_cluster;
        // Cluster numbers start at 2, so a volume of 100 clusters has 2 to 101 as valid numbers.
        g.dwMaxCluster = pMedia->fx_media_total_clusters + 1;
    }
    if (g.dwDataStart == 0 || dwSector < g.dwDataStart)
    {
        // Outside the data area: exactly the request, and nothing after it.
        cancel_runs(pInfo);
        queue_run(pInfo, dwSector, dwCount);
        pInfo->byFlags |= SD_FLAG_CHAIN_END;
        return 0;
    }
    if (pInfo->byFatType != SD_FAT16 && pInfo->byFatType != SD_FAT32)
    {
        mon_printf("Unsupported FAT\r\n");
        return 1;
    }
    // Without the tables in RAM no chain can be followed, so just the request is queued and marked
    // as the end.
    if (!has_cache(pInfo))
    {
        cancel_runs(pInfo);
        queue_run(pInfo, dwSector, dwCount);
        pInfo->byFlags |= SD_FLAG_CHAIN_END;
        return 0;
    }
    // The flag is tested first because stream_serves may queue further runs, which must not be
    // added to a stream that is no longer valid.
    if ((pInfo->byFlags & SD_FLAG_STREAM_INVALID) == 0 && stream_serves(pInfo, g, dwSector, dwCount))
        return 0;
    // The stream restarts at the request.
    pInfo->byFlags = static_cast<uint8_t>(pInfo->byFlags & ~SD_FLAG_CHAIN_END);
    // Must come before queue_from: old runs left in the queue would be delivered ahead of the
    // request.
    cancel_runs(pInfo);
    queue_from(pInfo, g, dwSector, dwSector + dwCount - 1);
    return 0;
}

// Keeps the record at the stream's current position. With runs of 8 at 5000 and 16 at 6000,
// consuming 10 removes the first and turns the second into 14 sectors at 6002.
void sd_card_read_ahead_consumed(SD_CARD_INFO* pInfo, uint32_t dwCount)
{
    while (dwCount > 0 && pInfo->byRunCount > 0)
    {
        // A run consumed exactly to its end is removed, not kept with length 0, which frees its
        // slot for logic_has_room.
        if (pInfo->adwRunLength[0] > dwCount)
        {
            pInfo->adwRunStart[0] += dwCount;
            pInfo->adwRunLength[0] -= dwCount;
            return;
        }
        dwCount -= pInfo->adwRunLength[0];
        for (uint32_t i = 1; i < pInfo->byRunCount; i++)
        {
            pInfo->adwRunStart[i - 1] = pInfo->adwRunStart[i];
            pInfo->adwRunLength[i - 1] = pInfo->adwRunLength[i];
        }
        pInfo->byRunCount--;
    }
}
