// The SD-card driver's sector cache of the allocation tables and the root directory, and the
// read-ahead that tells the SD logic which runs of sectors a file needs next.
#pragma once

#include "sd_card_driver.h"

#include <cstdint>

// Cache state bits, one state byte per sector of the window.
#define SD_CACHE_NOT_LOADED 0x01
#define SD_CACHE_DIRTY 0x02

// Reads the partition boot sector, sets the FAT type and allocates the window; 0 or 1.
uint32_t sd_card_cache_create(SD_CARD_INFO* pInfo);
// 0 when sector .. sector + count - 1 lies inside the window, else 1.
uint32_t sd_card_is_sector_cached(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount);
// 0 with the data copied when every sector of the range is loaded, else 1.
uint32_t sd_card_read_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                                   uint8_t* pBuffer);
// Copies the data in and marks each sector loaded (and unwritten with bDirty); 0, or 1 without a
// cache.
uint32_t sd_card_write_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                                    const uint8_t* pBuffer, int bDirty);
// After a read from the card of a range that touches the window: sectors the cache holds are
// newer than (or as new as) the card's, so they replace the card's data in the caller's buffer;
// sectors it does not hold are stored clean when bStore is set.
void sd_card_merge_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer,
                                int bStore);
// After a write that went to the card: cached copies of those sectors take the new data, clean.
void sd_card_update_sector_cache(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                                 const uint8_t* pBuffer);
// Writes every unwritten sector back, ascending, the tables before the root directory: each run
// of adjacent unwritten table sectors in one write command, and each run of adjacent unwritten
// root-directory sectors in one (an entry set across two sectors is never split); 0, or 1 when
// some sector could not be written. The order that entries need beyond that is the file system's
// to keep, with its flush requests (sd_card_flush_write_cache).
uint32_t sd_card_cache_flush(SD_CARD_INFO* pInfo);
// Forgets every unwritten sector: the next read takes it from the card again.
void sd_card_cache_discard(SD_CARD_INFO* pInfo);
void sd_card_cache_destroy(SD_CARD_INFO* pInfo);

// Programs the logic's read-ahead for a read of count sectors at an absolute sector; 0, or 1
// when the FAT type is not served.
uint32_t sd_card_read_ahead(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount);
// The read took count sectors out of the stream.
void sd_card_read_ahead_consumed(SD_CARD_INFO* pInfo, uint32_t dwCount);
