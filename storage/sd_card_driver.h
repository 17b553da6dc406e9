// The SD-card block driver: the media driver the FAT file system calls for every sector of the
// card's media, the routines that talk to the SD logic, and the console's "sd" routines.
#pragma once

#include "fx_api.h"
#include "tx_api.h"

#include <cstdint>

#define SD_CARD_VALID 0x53445256u         // "SDRV": sd_card_init succeeded
#define SD_CARD_UNINITIALISED 0x53445255u // "SDRU": the media was uninitialised
#define SD_DRIVER_REVISION 8

#define SD_FLAG_STREAM_INVALID 0x01 // the read-ahead stream must be restarted
#define SD_FLAG_CHAIN_END 0x08      // the queued read-ahead reached the end of its cluster chain

#define SD_FAT_UNSUPPORTED 0
#define SD_FAT16 1
#define SD_FAT32 2

// Results of the driver's routines.
#define SD_OK 0
#define SD_REFUSED 1
#define SD_CRC_ERROR 2
#define SD_TIMEOUT 3
#define SD_NOT_INITIALISED 5

#define SD_SECTOR_SIZE 512u
#define SD_TRANSFER_SECTORS 150u // sectors per read DMA and per write-FIFO refill
#define SD_DRIVER_TRIES 5

// SD-logic registers (32-bit, big-endian).
#define SD_LOGIC_BASE 0xF0300000u
#define SD_REG_WRITE_LENGTH 0x00u
#define SD_REG_ARGUMENT 0x04u
#define SD_REG_COMMAND 0x08u
#define SD_REG_TEST_PORT 0x0Cu
#define SD_REG_CLOCK 0x10u
#define SD_REG_WRITE_DATA 0x14u
#define SD_REG_WRITE_CRC 0x18u
#define SD_REG_RESPONSE0 0x1Cu
#define SD_REG_RESPONSE1 0x20u
#define SD_REG_RESPONSE2 0x24u
#define SD_REG_RESPONSE3 0x28u
#define SD_REG_STATUS 0x2Cu
#define SD_REG_FIFO_LEVEL 0x30u
#define SD_REG_READ_CRC 0x34u
#define SD_REG_DMA_ENABLE 0x38u
#define SD_REG_WRITE_FREE 0x3Cu
#define SD_REG_LOGIC_STATUS 0x4Cu
#define SD_REG_RUN_START 0x50u
#define SD_REG_RUN_COUNT 0x54u
#define SD_REG_RUN_ROOM 0x58u
#define SD_REG_WRITE_DMA 0x5Cu

// Status register bits.
#define SD_STATUS_READY 0x100u
#define SD_STATUS_RESPONSE_GOOD 0x800u
#define SD_STATUS_WRITE_CRC 0x2000u
#define SD_STATUS_READ_CRC 0x4000u

// The driver's record of the card, handed to the file system as the media's driver information.
struct SD_CARD_INFO
{
    uint32_t dwValid;
    uint8_t byFlags;
    uint8_t byFatType;
    uint8_t byDriverRevision;
    uint8_t abyRca[2]; // high byte, low byte
    uint32_t adwCid[4];
    uint32_t adwCsd[4];
    uint32_t dwLogicRevision;
    uint32_t dwPartitionStart;
    uint32_t dwPartitionSize;
    uint32_t dwWriteBlocksAcked;
    uint32_t dwLastSectorRead;
    uint32_t dwLogicCacheHits;
    uint32_t dwLogicCacheMisses;
    uint8_t* pCacheData;
    uint8_t* pCacheState;
    uint32_t dwFirstCachedSector;
    uint32_t dwLastCachedSector;
    uint32_t dwNextRunSector;
    uint32_t dwReadCacheHits;
    uint32_t dwReadCacheMisses;
    uint32_t dwWriteCacheHits;
    uint32_t dwWriteCacheMisses;
    FX_MEDIA* pMedia;
    TX_MUTEX LogicMutex;
    TX_EVENT_FLAGS_GROUP DmaEvents;

    // Kernel objects that exist.
    uint8_t bLogicMutexCreated;
    uint8_t bDmaEventsCreated;
    // The card's write cache is on, and write commands went to the card since its last flush.
    uint8_t bCardCacheOn;
    uint8_t bCardUnsettled;
    // The read-ahead runs the logic holds, in the order it delivers them (what was queued less
    // what was read), so that a request is served from the stream only when the stream holds
    // exactly its sectors.
    uint8_t byRunCount;
    uint32_t adwRunStart[8];
    uint32_t adwRunLength[8];
};

#define SD_EVENT_DMA_DONE 0x1u
#define SD_EVENT_DMA_ERROR 0x2u

// The read-transfer buffer: 150 sectors.
extern uint8_t sd_data_start[SD_TRANSFER_SECTORS * SD_SECTOR_SIZE];
// 1 normally, 2 while the formatter writes a new file system.
extern uint8_t sd_format_state;
// Read-ahead trace mask: 0x02 chain end, 0x04 run boundaries, 0x08 every request, 0x80 the boot
// sector at cache creation.
extern uint8_t g_byEnableSmartCacheDebug;

// The file system's media driver.
VOID _fx_sd_card_driver(FX_MEDIA* media_ptr);

uint32_t sd_card_init(SD_CARD_INFO* pInfo);
uint32_t sd_card_read_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer);
uint32_t sd_card_write_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                              const uint8_t* pBuffer);
// The card's write cache (CMD49). Switched on once the card is identified and its file system's
// sector cache made (never while formatting): a write command then ends once the card holds its
// blocks, and the file system's flush requests are the barriers that put them on the medium.
// sd_card_enable_write_cache: SD_OK with it on (a card that refuses stays without, every write
// command lasting at once). sd_card_flush_write_cache: every block written before it is on the
// medium (SD_OK at once when nothing was written since the last flush, or no cache is on).
uint32_t sd_card_enable_write_cache(SD_CARD_INFO* pInfo);
uint32_t sd_card_flush_write_cache(SD_CARD_INFO* pInfo);
uint32_t sd_card_send_cmd(uint32_t dwCommand, uint32_t dwArgument);
uint32_t sd_card_get_card_status(SD_CARD_INFO* pInfo);
uint32_t sd_card_is_card_ready(SD_CARD_INFO* pInfo);
uint32_t sd_card_dma_transfer(SD_CARD_INFO* pInfo, uint32_t dwSectors);
uint32_t sd_card_write_dma_transfer(SD_CARD_INFO* pInfo, const uint8_t* pSource, uint32_t dwCount);
uint32_t sd_card_start_caching_at_sector(uint32_t dwSector);
uint32_t sd_card_crc_check(SD_CARD_INFO* pInfo, uint32_t dwBlocks);
uint32_t sd_card_crc_check_write(SD_CARD_INFO* pInfo, uint32_t dwPolls);
uint32_t sd_card_is_card_present(void);
uint32_t sd_card_does_logic_support_sd_card(void);
uint32_t sd_card_get_logic_revision(void);
void sd_card_reset_logic(void);
uint32_t sd_card_get_vender_id(SD_CARD_INFO* pInfo);
// Interrupt context: the read DMA of channel 2 ended.
void sd_card_rx_isr(SD_CARD_INFO* pInfo);
uint32_t sd_card_epld_read(uint32_t dwAddress);
void sd_card_epld_write(uint32_t dwAddress, uint32_t dwValue);

// Card commands as the command register takes them.
uint32_t sd_card_sector_command(uint32_t dwBase, uint32_t dwSector);
uint32_t sd_card_sector_argument(uint32_t dwSector);

// Takes the logic lock for a routine outside the file system's requests (console, formatter);
// 1 when taken (or when the lock does not exist, no request can run then), 0 when busy.
int sd_card_lock_logic(SD_CARD_INFO* pInfo, ULONG dwWait);
void sd_card_unlock_logic(SD_CARD_INFO* pInfo);

// Console routines.
void sd_debug_prompt_dump_registers(SD_CARD_INFO* pInfo);
void sd_debug_prompt_read_sector(SD_CARD_INFO* pInfo, uint32_t dwSector);
void sd_debug_prompt_write_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwValue, int nMode);
void sd_debug_prompt_write_protect(SD_CARD_INFO* pInfo);
void sd_debug_prompt_write_unprotect(SD_CARD_INFO* pInfo);
void sd_debug_prompt_send_cmd(SD_CARD_INFO* pInfo, uint32_t dwCommand, uint32_t dwArgument);
void sd_debug_prompt_set_speed(uint32_t dwCode);
void sd_debug_prompt_set_smart_cache_debug(uint32_t dwMask);
void sd_debug_prompt_get_card_status(SD_CARD_INFO* pInfo);
