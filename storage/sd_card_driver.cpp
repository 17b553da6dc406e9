// The SD-card block driver: card identification, sector reads through the read FIFO and DMA
// channel 2, sector writes through the write port, the FAT file system's requests, and the
// console's "sd" routines.
#include "sd_card_driver.h"

#include "board_bus.h"
#include "bus_memory.h"
#include "mon_services.h"
#include "ppc405.h"
#include "sd_card_cache.h"

#include <cstring>

// Landing buffer of the read DMA: sd_card_dma_transfer points channel 2 at its start and
// sd_card_read_sector copies the sectors out once their CRC is checked. There is just one, so two
// reads must not overlap, and one transfer must not exceed SD_TRANSFER_SECTORS.
alignas(32) uint8_t sd_data_start[SD_TRANSFER_SECTORS * SD_SECTOR_SIZE];
// The value 2 means a format is running: driver_write then goes past the sector cache,
// driver_flush reports success without touching the card, and driver_initialise neither builds the
// cache nor turns on the card's own write cache. The code here treats other values alike.
uint8_t sd_format_state = 1;
uint8_t g_byEnableSmartCacheDebug = 0;

namespace
{

// The poll limits count register reads or loop rounds, not time, so their real length follows the
// speed of the bus. kDmaWaitTicks is different: it is in ThreadX timer ticks.
constexpr uint32_t kCommandPolls = 65535;
constexpr uint32_t kResponsePolls = 655350;
constexpr uint32_t kTransferPolls = 983040;
constexpr uint32_t kReadyPolls = 1000;
constexpr uint32_t kCrcPolls = 65536;
constexpr uint32_t kWordsPerSector = SD_SECTOR_SIZE / 4;
constexpr ULONG kDmaWaitTicks = 200;
// Each try that finds the card still powering up also sleeps 50 ticks, so this count bounds how
// long identification waits for a slow card.
constexpr uint32_t kPowerUpTries = 5;

// Device-control registers of the processor's DMA controller.
constexpr uint32_t kDmaCr1 = 0x108;
constexpr uint32_t kDmaCt1 = 0x109;
constexpr uint32_t kDmaSa1 = 0x10B;
constexpr uint32_t kDmaCr2 = 0x110;
constexpr uint32_t kDmaCt2 = 0x111;
constexpr uint32_t kDmaDa2 = 0x112;
constexpr uint32_t kDmaSr = 0x120;
constexpr uint32_t kDmaSgc = 0x123;
constexpr uint32_t kDmaReadControl = 0xEA8023E0u;
constexpr uint32_t kDmaWriteControl = 0x8B8803E0u;
constexpr uint32_t kDmaSrChannel1Done = 0x40000000u;
constexpr uint32_t kDmaSrChannel2Done = 0x20000000u;
constexpr uint32_t kDmaSrChannel2Error = 0x00200000u;
constexpr uint32_t kUicPolarity = 0xC4;
constexpr uint32_t kUicEnable = 0xC2;
constexpr uint32_t kUicSdDma = 0x01000000u;

// Set in SD_REG_WRITE_DMA after channel 1 has been programmed, and cleared again once the channel
// reports done.
constexpr uint32_t kWriteDmaRunning = 0x40000000u;

// Card commands (command word; the argument register gets its own value).
constexpr uint32_t kCmd12StopTransmission = 0x4C00;
// Bits 8 to 15 of a command word hold 0x40 plus the command index, as CMD55 shows: 0x40 + 55 =
// 0x77. The low byte carries the top eight bits of the card's 32-bit argument. The argument
// register holds the other 24 bits in its upper three bytes, which is why arguments below look
// shifted left by eight.
constexpr uint32_t kCmd0GoIdle = 0x14000;
constexpr uint32_t kCmd55AppCommand = 0x17700;
constexpr uint32_t kAcmd41SendOpCond = 0x1690F;
constexpr uint32_t kAcmd41Argument = 0xF0000000u;
constexpr uint32_t kCmd2AllSendCid = 0x14200;
constexpr uint32_t kCmd3SendRca = 0x14300;
constexpr uint32_t kCmd9SendCsd = 0x14900;
constexpr uint32_t kCmd7Select = 0x14700;
constexpr uint32_t kCmd16BlockLength = 0x15000;
// Shifted down by eight this is 0x200, a block length of 512 bytes.
constexpr uint32_t kCmd16Argument = 0x20000;
constexpr uint32_t kAcmd6BusWidth = 0x14600;
// Shifted down by eight this is 2, the SD code for a four-bit data bus.
constexpr uint32_t kAcmd6Argument = 0x200;
constexpr uint32_t kCmd13SendStatus = 0x4D00;
constexpr uint32_t kCmd25WriteMultiple = 0x5900;
constexpr uint32_t kCmd18ReadMultiple = 0x5200;
constexpr uint32_t kCmd49WriteCache = 0x7100;
// These two are bits of the plain argument; write_cache_command does the shift by eight that the
// other argument constants already contain.
constexpr uint32_t kWriteCacheOn = 0x1;
constexpr uint32_t kWriteCacheFlush = 0x2;
// Tested against the card status after it has been shifted down by eight, unlike kReadyForData,
// which is tested against the raw response word.
constexpr uint32_t kCardStatusError = 0x00080000u; // card status bit 19, a general error
constexpr uint32_t kIdentificationMode = 0x00010000u;
constexpr uint32_t kClockApply = 0x80000000u;
constexpr uint32_t kClockIdentification = 0;
constexpr uint32_t kClockTransfer = 3;
// Response word 0 holds the low 24 bits of the answer in its upper three bytes, so status bit 8 is
// found at bit 16.
constexpr uint32_t kReadyForData = 0x10000; // card status bit 8 in response word 0
// Response word 1 holds the top eight bits of the answer in its low byte, so bit 31 is found at
// bit 7.
constexpr uint32_t kPowerUpDone = 0x80;     // bit 31 of the operating conditions in response word 1

// The logic latches a command and its argument; on the board the driver then waits for the
// card's bus to settle. The host's model answers at once.
void settle()
{
    // The counter is volatile so that the compiler has to keep the otherwise empty loop.
    volatile uint32_t dwSteps = 0;
    while (dwSteps < 2)
        dwSteps = dwSteps + 1;
}

uint32_t status_register()
{
    return sd_card_epld_read(SD_REG_STATUS);
}

bool response_good()
{
    // Reads the register afresh, so callers may poll it. It says that the answer arrived intact,
    // not that the card reports no error; that takes a look at the response words.
    return (status_register() & SD_STATUS_RESPONSE_GOOD) != 0;
}

uint32_t rca_high(const SD_CARD_INFO* pInfo)
{
    // Added to a command word, this byte becomes the top of the card's argument; rca_low_argument
    // supplies the next byte through the argument register. Both are meaningful only after
    // sd_card_init has stored the address that CMD3 returned.
    return pInfo->abyRca[0];
}

uint32_t rca_low_argument(const SD_CARD_INFO* pInfo)
{
    return static_cast<uint32_t>(pInfo->abyRca[1]) << 24;
}

// Sends an identification command; a command the logic does not take gives the numbered
// warning and the sequence goes on.
void init_command(uint32_t dwCommand, uint32_t dwArgument, int nWarning, ULONG dwSleep = 1)
{
    // A command that was not taken is not reported to the caller. The sleep gives the card time to
    // answer, because init_step looks at the response just once afterwards and does not poll.
    if (sd_card_send_cmd(dwCommand, dwArgument) == 0)
        mon_printf("sd_card_init: warning%d\r\n", nWarning);
    tx_thread_sleep(dwSleep);
}

// An identification command whose answer must come back good; a bad one gives the message and
// false, which ends the identification.
bool init_step(uint32_t dwCommand, uint32_t dwArgument, int nWarning, const char* szError)
{
    init_command(dwCommand, dwArgument, nWarning);
    if (response_good())
        return true;
    mon_printf("%s\n", szError);
    return false;
}

// The four words of a long response (CID, CSD), most significant first.
void read_long_response(uint32_t* pdwWords)
{
    // The response registers are read downwards from SD_REG_RESPONSE3 in steps of four, so
    // pdwWords[0] gets the most significant word. sd_card_get_vender_id depends on that order.
    for (int i = 0; i < 4; i++)
        pdwWords[i] = sd_card_epld_read(SD_REG_RESPONSE3 - 4 * static_cast<uint32_t>(i));
}

// Sends the status command (CMD13) with the card's address; false when the logic did not take it.
bool send_status_command(const SD_CARD_INFO* pInfo)
{
    return sd_card_send_cmd(kCmd13SendStatus + rca_high(pInfo), rca_low_argument(pInfo)) != 0;
}

// A write-cache command (CMD49 with its argument's bits): SD_OK once the card answered it without
// an error.
uint32_t write_cache_command(SD_CARD_INFO* pInfo, uint32_t dwArgument)
{
    // Without an identified card nothing is sent. driver_uninitialise therefore has to flush
    // before it changes dwValid.
    if (pInfo->dwValid != SD_CARD_VALID)
        return SD_NOT_INITIALISED;
    // The shift puts the argument into the upper three bytes of the register: on plus flush, 3,
    // goes out as 0x300. The top eight argument bits, in the command word, stay zero.
    if (sd_card_send_cmd(kCmd49WriteCache, dwArgument << 8) == 0)
        return SD_REFUSED;
    // The logic taking the command says nothing about the card, so the answer is polled for
    // separately.
    for (uint32_t dwPoll = 0; !response_good(); dwPoll++)
        if (dwPoll >= kResponsePolls)
            return SD_TIMEOUT;
    // The shift undoes the register layout, so that the status bits stand at their standard
    // positions before kCardStatusError is tested.
    const uint32_t dwCardStatus = sd_card_epld_read(SD_REG_RESPONSE0) >> 8;
    return (dwCardStatus & kCardStatusError) != 0 ? SD_REFUSED : SD_OK;
}

// The status register once the logic is ready again, or as it is when the polls ran out.
uint32_t wait_status_ready()
{
    // A return value does not mean the logic is ready: after kCommandPolls reads the last status
    // comes back as it is, and the caller has to test SD_STATUS_READY itself.
    uint32_t dwPoll = 0;
    uint32_t dwStatus = status_register();
    while ((dwStatus & SD_STATUS_READY) == 0 && ++dwPoll < kCommandPolls)
        dwStatus = status_register();
    return dwStatus;
}

// Feeds sectors to the write port word by word (each word as it lies in memory), a sector's 128
// words in one run of stores.
void write_port_sectors(const uint8_t* pData, uint32_t dwSectors)
{
    // All words go to the one port address. Nothing here checks for room, so the caller must first
    // have read enough free words from SD_REG_WRITE_FREE, as sd_card_write_sector does.
    for (uint32_t i = 0; i < dwSectors; i++)
        bus_write32_from(SD_LOGIC_BASE + SD_REG_WRITE_DATA, pData + static_cast<size_t>(i) * SD_SECTOR_SIZE,
                         kWordsPerSector);
}

// After a failed try: stop the card, ask its status and report.
void report_failure(SD_CARD_INFO* pInfo, const char* szWhat, uint32_t dwSector, uint32_t dwResult,
                    uint32_t dwStatusRegister)
{
    // The stop command ends a multiple-block transfer that the failed try may have left open,
    // before the card is asked for its status and before the next try starts. Its own result is
    // not used, since this is already the failure path.
    sd_card_send_cmd(kCmd12StopTransmission, 0);
    const uint32_t dwCardStatus = sd_card_get_card_status(pInfo);
    const uint32_t dwRegister = sd_card_epld_read(dwStatusRegister);
    mon_printf("%s error:%d:0x%02X:0x%08X:0x%08X\r\n", szWhat, static_cast<int>(dwSector),
               static_cast<unsigned>(dwResult), static_cast<unsigned>(dwCardStatus),
               static_cast<unsigned>(dwRegister));
}

// The card went out: the record is no longer valid until the card is identified again.
bool card_gone(SD_CARD_INFO* pInfo)
{
    if (sd_card_is_card_present() != 0)
        return false;
    // Clearing dwValid makes later reads and writes return SD_NOT_INITIALISED, even if a card is
    // put back, until sd_card_init has run through again.
    pInfo->dwValid = 0;
    pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
    return true;
}

// A sector read or write (sd_card_read_sector, sd_card_write_sector) tried up to
// SD_DRIVER_TRIES times; every failed try is reported as szWhat.
template <typename TBuffer>
uint32_t transfer_with_tries(uint32_t (*pfnTransfer)(SD_CARD_INFO*, uint32_t, uint32_t, TBuffer*),
                             const char* szWhat, SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                             TBuffer* pBuffer)
{
    // Each try repeats the whole range from its first sector, whatever part of it went through
    // before. The caller gets the result of the last try. TBuffer lets one template serve the
    // read's writable buffer and the write's const one.
    uint32_t dwResult = SD_REFUSED;
    for (int nTry = 0; nTry < SD_DRIVER_TRIES; nTry++)
    {
        dwResult = pfnTransfer(pInfo, dwSector, dwCount, pBuffer);
        if (dwResult == SD_OK)
            return SD_OK;
        report_failure(pInfo, szWhat, dwSector, dwResult, SD_REG_STATUS);
    }
    return dwResult;
}

// Does not wait: when another thread holds the logic, or the mutex does not exist, the request
// fails at once. ThreadX lets the owner of a mutex take it again, so a thread that already holds
// the lock through sd_card_lock_logic still gets its requests served.
bool take_logic(SD_CARD_INFO* pInfo)
{
    return pInfo->bLogicMutexCreated != 0 && tx_mutex_get(&pInfo->LogicMutex, TX_NO_WAIT) == TX_SUCCESS;
}

// Must follow each successful take_logic exactly once, on the failure paths of a request too,
// because ThreadX counts nested takes.
void give_logic(SD_CARD_INFO* pInfo)
{
    tx_mutex_put(&pInfo->LogicMutex);
}

// The flag is cleared before the delete, so that take_logic refuses from then on whatever ThreadX
// answers. A second call does nothing, which lets both driver_initialise and driver_uninitialise
// call it freely.
void delete_logic_mutex(SD_CARD_INFO* pInfo)
{
    if (pInfo->bLogicMutexCreated == 0)
        return;
    pInfo->bLogicMutexCreated = 0;
    const UINT nStatus = tx_mutex_delete(&pInfo->LogicMutex);
    if (nStatus != TX_SUCCESS)
        mon_printf("tx_mutex_failed failed:0x%02X sd logic mutex\r\n", nStatus);
}

// Request 0: the range in pieces of a read transfer, each handed to piece(sector, count, buffer)
// until one fails; the request succeeds when every piece did.
template <typename TPiece> void driver_read_pieces(FX_MEDIA* media, SD_CARD_INFO* pInfo, TPiece piece)
{
    // The file system counts sectors from the start of the partition, the card from its own start;
    // the partition offset turns one into the other.
    uint32_t dwSector = media->fx_media_driver_logical_sector + pInfo->dwPartitionStart;
    uint32_t dwLeft = media->fx_media_driver_sectors;
    uint8_t* pBuffer = media->fx_media_driver_buffer;
    // A null buffer or a count of zero skips the loop and the success below. Failure writes no
    // status at all: the request keeps the value that was in fx_media_driver_status when it came
    // in, so that must not be FX_SUCCESS.
    bool bOk = pBuffer != nullptr && dwLeft != 0;
    while (bOk && dwLeft > 0)
    {
        // The last piece takes the remainder. Sector, count and buffer advance together, so each
        // piece lands directly behind the one before it.
        const uint32_t dwCount = dwLeft < SD_TRANSFER_SECTORS ? dwLeft : SD_TRANSFER_SECTORS;
        bOk = piece(dwSector, dwCount, pBuffer);
        dwSector += dwCount;
        dwLeft -= dwCount;
        pBuffer += dwCount * SD_SECTOR_SIZE;
    }
    if (bOk)
        media->fx_media_driver_status = FX_SUCCESS;
}

// A piece that lies wholly in the cache window is served by the cache.
void driver_read(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    if (!take_logic(pInfo))
    {
        // The status stays as it came in, so the file system sees a failed request.
        mon_printf("unable to get mutex read\r\n");
        pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
        return;
    }
    driver_read_pieces(
        media, pInfo,
        [pInfo](uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer)
        {
            // Lying in the window and being loaded are two questions, and both helpers answer 0
            // for yes. A piece inside the window with some sector not yet loaded is read from the
            // card, and the merge then stores it, so that the next read of it can be a hit.
            const bool bInWindow = sd_card_is_sector_cached(pInfo, dwSector, dwCount) == 0;
            if (bInWindow && sd_card_read_sector_cache(pInfo, dwSector, dwCount, pBuffer) == 0)
            {
                pInfo->dwReadCacheHits++;
                return true;
            }
            pInfo->dwReadCacheMisses++;
            // Runs after the miss is counted, so the counter holds pieces that went to the card,
            // not tries.
            if (transfer_with_tries(sd_card_read_sector, "read", pInfo, dwSector, dwCount, pBuffer) != SD_OK)
                return false;
            // Never let the card's older data stand for sectors the cache holds.
            sd_card_merge_sector_cache(pInfo, dwSector, dwCount, pBuffer, bInWindow ? 1 : 0);
            return true;
        });
    give_logic(pInfo);
}

// A range inside the cache window waits there for the flush; any other goes to the card in one
// write command, however long (the card holds a command's blocks once it acknowledges its last).
void driver_write(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    if (!take_logic(pInfo))
    {
        mon_printf("unable to get mutex write\r\n");
        return;
    }
    // Whatever is written, the sectors the logic streams may no longer be what a read wants.
    pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
    // Absolute sector, as in driver_read_pieces; the cache window and the card both use this
    // numbering.
    const uint32_t dwSector = media->fx_media_driver_logical_sector + pInfo->dwPartitionStart;
    const uint32_t dwCount = media->fx_media_driver_sectors;
    const uint8_t* pBuffer = media->fx_media_driver_buffer;
    bool bOk = pBuffer != nullptr && dwCount != 0;
    // If the range is in the window but the cache does not take the data, the condition fails and
    // the same data goes to the card below. A cached write reports success before the card has it;
    // driver_flush makes it lasting.
    if (bOk && sd_format_state != 2 && sd_card_is_sector_cached(pInfo, dwSector, dwCount) == 0 &&
        sd_card_write_sector_cache(pInfo, dwSector, dwCount, pBuffer, 1) == 0)
        pInfo->dwWriteCacheHits++;
    else if (bOk)
    {
        pInfo->dwWriteCacheMisses++;
        bOk = transfer_with_tries(sd_card_write_sector, "write", pInfo, dwSector, dwCount, pBuffer) == SD_OK;
        // A range can reach the card and still overlap the window at one end. Without this update
        // the cache would keep the older copy, serve it to later reads and, if it was unwritten,
        // put it back over the new data at the next flush.
        if (bOk)
            sd_card_update_sector_cache(pInfo, dwSector, dwCount, pBuffer);
    }
    if (bOk)
        media->fx_media_driver_status = FX_SUCCESS;
    give_logic(pInfo);
}

// Works in two stages whose order matters: the driver's sector cache is written to the card first,
// and those writes mark the card unsettled, which is what makes sd_card_flush_write_cache send its
// command afterwards. Success is reported only when both stages went through.
void driver_flush(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    if (!take_logic(pInfo))
    {
        mon_printf("unable to get mutex flush\r\n");
        return;
    }
    uint32_t dwFlushed = SD_OK;
    // In this state driver_write has sent its data straight to the card and left nothing in the
    // sector cache to write back.
    if (sd_format_state == 2)
        media->fx_media_driver_status = FX_SUCCESS;
    else if (sd_card_cache_flush(pInfo) != 0)
        mon_printf("sd_card_cache_flush failed\r\n");
    else if ((dwFlushed = sd_card_flush_write_cache(pInfo)) != SD_OK)
        mon_printf("sd_card_flush_write_cache failed:0x%02X\r\n", static_cast<unsigned>(dwFlushed));
    else
        media->fx_media_driver_status = FX_SUCCESS;
    give_logic(pInfo);
}

// Brings the driver up from nothing: clears the record, creates the lock and the event group,
// enables the interrupt, identifies the card, finds the partition from sector 0 and builds the
// sector cache. Both created flags are read before the record is cleared, so its memory must be
// zero before the very first call.
void driver_initialise(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    // A lock left from an initialisation that was never undone goes first.
    delete_logic_mutex(pInfo);
    // The event group lives inside the record that is about to be cleared, so it is saved and put
    // back at the same address. ThreadX links its control blocks by address, and creating the
    // group again over a live one would be refused or corrupt that list.
    const uint8_t bEvents = pInfo->bDmaEventsCreated;
    const TX_EVENT_FLAGS_GROUP events = pInfo->DmaEvents;
    std::memset(static_cast<void*>(pInfo), 0, sizeof(SD_CARD_INFO));
    pInfo->bDmaEventsCreated = bEvents;
    pInfo->DmaEvents = events;
    pInfo->byDriverRevision = SD_DRIVER_REVISION;
    // Nothing streams yet, so the first read has to start its own stream.
    pInfo->byFlags = SD_FLAG_STREAM_INVALID;
    pInfo->pMedia = media;

    // TX_INHERIT lends the priority of a waiting thread to the holder, so a low-priority thread in
    // a long transfer does not hold up a more urgent one behind threads of middle priority.
    UINT nStatus = tx_mutex_create(&pInfo->LogicMutex, const_cast<CHAR*>("SD Logic Mutex"), TX_INHERIT);
    if (nStatus != TX_SUCCESS)
    {
        mon_printf("tx_mutex_create failed sd logic mutex\r\n");
        media->fx_media_driver_status = FX_IO_ERROR;
        return;
    }
    // Set only after the create succeeded; take_logic, sd_card_lock_logic and delete_logic_mutex
    // all go by this flag and not by the control block.
    pInfo->bLogicMutexCreated = 1;
    // The event group is made once and kept across initialisations.
    if (pInfo->bDmaEventsCreated == 0)
    {
        // A failure does not end the initialisation here, but sd_card_dma_transfer cannot wait
        // without the group, so the read of sector 0 below fails. The flag stays 0 and the next
        // initialisation tries again.
        nStatus = tx_event_flags_create(&pInfo->DmaEvents, const_cast<CHAR*>("SD EVENT_FLAGS"));
        if (nStatus != TX_SUCCESS)
            mon_printf("tx_event_flags_create failed:0x%02X\r\n", nStatus);
        else
            pInfo->bDmaEventsCreated = 1;
    }
    // Both interrupt-controller registers are read, changed by one bit and written back, which
    // leaves the other interrupt sources alone. Polarity goes first so that the source is enabled
    // with the right sense.
    mon_setdcr(kUicPolarity, mon_getdcr(kUicPolarity) | kUicSdDma);
    mon_setdcr(kUicEnable, mon_getdcr(kUicEnable) | kUicSdDma);

    if (sd_card_does_logic_support_sd_card() == 0)
        mon_printf("_fx_sd_card_driver: sd card not supported by logic\r\n");
    else if (sd_card_is_card_present() == 0)
        mon_printf("_fx_sd_card_driver: no sd card detected\r\n");
    else
    {
        pInfo->dwLogicRevision = sd_card_get_logic_revision();
        // The media's own memory serves as scratch space for the master boot record, hence the
        // check below for null and for room for one sector.
        uint8_t* pSector = media->fx_media_memory_buffer;
        uint32_t dwResult = sd_card_init(pInfo);
        ULONG dwStart = 0;
        ULONG dwSize = 0;
        // Each condition in this chain runs its step only when the ones before it succeeded, and
        // the branch that stops the chain prints its own message.
        if (dwResult != SD_OK)
            mon_printf("sd_card_init failed:0x%02X\r\n", static_cast<unsigned>(dwResult));
        else if (pSector == nullptr || media->fx_media_memory_size < SD_SECTOR_SIZE)
            mon_printf("BAD MASTER BOOT RECORD: sd_card_read_sector failed:0x%02X\r\n", SD_REFUSED);
        else if ((dwResult = sd_card_read_sector(pInfo, 0, 1, pSector)) != SD_OK)
            mon_printf("BAD MASTER BOOT RECORD: sd_card_read_sector failed:0x%02X\r\n",
                       static_cast<unsigned>(dwResult));
        else if ((nStatus = _fx_partition_offset_calculate(pSector, 0, &dwStart, &dwSize)) != FX_SUCCESS)
            mon_printf("_fx_partition_offset_calculate failed:0x%02X\r\n", nStatus);
        else
        {
            // Must be stored before sd_card_cache_create, which reads the partition's boot sector,
            // and before any request that turns a logical sector into an absolute one.
            pInfo->dwPartitionStart = dwStart;
            pInfo->dwPartitionSize = dwSize;
            // A format writes past the cache, onto a partition whose boot sector it writes last:
            // there is no file system yet to size a cache by.
            dwResult = sd_format_state == 2 ? 0 : sd_card_cache_create(pInfo);
            if (dwResult != 0)
                mon_printf("sd_card_cache_create failed:0x%02X\r\n", static_cast<unsigned>(dwResult));
            else
            {
                // A format's writes each last at once, in its order; a file system's wait for
                // its flush requests.
                if (sd_format_state != 2)
                    sd_card_enable_write_cache(pInfo);
                // Reached whether or not the card accepted the write cache. Without it
                // bCardCacheOn stays 0, and flushes have nothing to send to the card.
                media->fx_media_driver_status = FX_SUCCESS;
            }
        }
    }
    // Every failing branch above leaves the status as it came in, so this one test catches them
    // all. Deleting the lock makes take_logic turn down later reads, writes and flushes.
    if (media->fx_media_driver_status != FX_SUCCESS)
    {
        mon_printf("fx_media_driver_status failed:0x%02X\r\n", media->fx_media_driver_status);
        delete_logic_mutex(pInfo);
    }
}

// Reads the first sector of the partition straight from the card in a single try, past the sector
// cache. The partition start has to be known, so an initialise request comes first.
void driver_boot_read(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    if (media->fx_media_driver_buffer != nullptr &&
        sd_card_read_sector(pInfo, pInfo->dwPartitionStart, 1, media->fx_media_driver_buffer) == SD_OK)
        media->fx_media_driver_status = FX_SUCCESS;
    else
        mon_printf("boot read failure\r\n");
}

// Reports success only after the card's write cache is flushed as well, so the boot sector is on
// the medium by then. As in the other requests, a failure leaves the incoming status in place.
void driver_boot_write(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    mon_printf("      *** WRITING PARTITION BOOT SECTOR *** \r\n");
    pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
    if (media->fx_media_driver_buffer != nullptr &&
        sd_card_write_sector(pInfo, pInfo->dwPartitionStart, 1, media->fx_media_driver_buffer) == SD_OK &&
        sd_card_flush_write_cache(pInfo) == SD_OK)
        media->fx_media_driver_status = FX_SUCCESS;
}

// The card's write cache is flushed while dwValid still says SD_CARD_VALID, since the command is
// refused afterwards. The lock goes last; from then on take_logic fails until the next
// initialisation.
void driver_uninitialise(FX_MEDIA* media, SD_CARD_INFO* pInfo)
{
    sd_card_flush_write_cache(pInfo);
    sd_card_cache_destroy(pInfo);
    pInfo->dwValid = SD_CARD_UNINITIALISED;
    delete_logic_mutex(pInfo);
    media->fx_media_driver_status = FX_SUCCESS;
}

// The console's card routines need an identified card (and, with bNeedMedia, its media).
bool console_card_initialised(const SD_CARD_INFO* pInfo, bool bNeedMedia)
{
    // The media test matters to the write-protect routines, which go through pMedia; the sector
    // routines need only the card.
    if (pInfo->dwValid == SD_CARD_VALID && (!bNeedMedia || pInfo->pMedia != nullptr))
        return true;
    mon_printf("\rcard not initialized\r\n");
    return false;
}

// Any non-zero word protects the media: unprotecting stores 0.
void console_write_protect(SD_CARD_INFO* pInfo, UINT nProtect)
{
    if (console_card_initialised(pInfo, true))
        pInfo->pMedia->fx_media_driver_write_protect = nProtect;
}

// Prints a sector as hexadecimal, four bytes to a group and sixteen to a line.
void dump_sector(const uint8_t* pSector)
{
    for (uint32_t i = 0; i < SD_SECTOR_SIZE; i++)
    {
        mon_printf("%02X", pSector[i]);
        if ((i & 3) == 3)
            mon_printf(" ");
        if ((i & 15) == 15)
            mon_printf("\r\n");
    }
}

} // namespace

// --- Register access ------------------------------------------------------------------------------

uint32_t sd_card_epld_read(uint32_t dwAddress)
{
    // Each register read is preceded by a write of 0 to the status register, so reading is not
    // free of side effects. sd_card_reset_logic writes 1 to that same register.
    bus_write32(SD_LOGIC_BASE + SD_REG_STATUS, 0);
    return bus_read32(SD_LOGIC_BASE + dwAddress);
}

void sd_card_epld_write(uint32_t dwAddress, uint32_t dwValue)
{
    bus_write32(SD_LOGIC_BASE + dwAddress, dwValue);
}

// Together with sd_card_sector_argument this encodes the sector's byte address, sector times 512,
// across the two registers. Sector 0x8001 is byte 0x01000200: the read command 0x5200 becomes
// 0x5201 and the argument register gets 0x00020000. Sector bits above bit 22 are masked off.
uint32_t sd_card_sector_command(uint32_t dwBase, uint32_t dwSector)
{
    return dwBase + ((dwSector >> 15) & 0xFF);
}

// Keeps the 15 sector bits that sd_card_sector_command leaves out. The shift of 17 is nine for the
// 512 bytes of a sector plus eight for the register layout.
uint32_t sd_card_sector_argument(uint32_t dwSector)
{
    return (dwSector & 0x7FFF) << 17;
}

// Returns 1 once the logic has taken the command, which says nothing about the card's answer;
// callers check SD_STATUS_RESPONSE_GOOD themselves. Returns 0, with nothing written, when the
// logic stays busy for kCommandPolls reads.
uint32_t sd_card_send_cmd(uint32_t dwCommand, uint32_t dwArgument)
{
    uint32_t dwPoll = 0;
    while ((status_register() & SD_STATUS_READY) == 0)
    {
        if (++dwPoll >= kCommandPolls)
        {
            mon_printf("sd_card_send_cmd: timeout\r\n");
            return 0;
        }
    }
    // The command register is written before the argument register, and the two short waits follow
    // the pair so that a caller's next status read does not come right on top of it.
    sd_card_epld_write(SD_REG_COMMAND, dwCommand);
    sd_card_epld_write(SD_REG_ARGUMENT, dwArgument);
    settle();
    settle();
    return 1;
}

uint32_t sd_card_is_card_present(void)
{
    // The logic status register packs three things: bit 0 tells that a card is in, bit 1 that the
    // logic serves SD cards, and the top byte is the logic's revision.
    return (sd_card_epld_read(SD_REG_LOGIC_STATUS) & 0x1) != 0 ? 1 : 0;
}

uint32_t sd_card_does_logic_support_sd_card(void)
{
    return (sd_card_epld_read(SD_REG_LOGIC_STATUS) & 0x2) != 0 ? 1 : 0;
}

uint32_t sd_card_get_logic_revision(void)
{
    return sd_card_epld_read(SD_REG_LOGIC_STATUS) >> 24;
}

void sd_card_reset_logic(void)
{
    sd_card_epld_write(SD_REG_STATUS, 1);
}

uint32_t sd_card_get_vender_id(SD_CARD_INFO* pInfo)
{
    // The manufacturer number is the top byte of the CID, so this is valid only after sd_card_init
    // has read it.
    return pInfo->adwCid[0] >> 24;
}

// --- Identification -------------------------------------------------------------------------------

uint32_t sd_card_init(SD_CARD_INFO* pInfo)
{
    // Stops whatever transfer an earlier session left running before the card is reset. The clock
    // is then written as 0 and set to the identification rate, with the apply bit.
    init_command(kCmd12StopTransmission, 0, 1);
    init_command(kCmd12StopTransmission, 0, 2);
    sd_card_epld_write(SD_REG_CLOCK, 0);
    sd_card_epld_write(SD_REG_CLOCK, kClockApply | kClockIdentification);
    sd_card_epld_write(SD_REG_COMMAND, kIdentificationMode);
    init_command(kCmd0GoIdle, 0, 3);

    bool bReady = false;
    for (uint32_t dwTry = 0; dwTry < kPowerUpTries && !bReady; dwTry++)
    {
        // CMD55 makes just the next command an application command, so it has to be sent again
        // before each ACMD41. The card has no address yet, hence the argument of 0.
        init_command(kCmd55AppCommand, 0, 4);
        if (response_good())
        {
            init_command(kAcmd41SendOpCond, kAcmd41Argument, 5, 2);
            // The answer to ACMD41 carries no CRC, so the power-up bit is judged alone and
            // response_good is not asked.
            if ((sd_card_epld_read(SD_REG_RESPONSE1) & kPowerUpDone) != 0)
                bReady = true;
        }
        if (!bReady)
            tx_thread_sleep(50);
    }
    if (!bReady)
        return SD_TIMEOUT;

    // The SD sequence fixes the order from here: CMD2 for the CID, CMD3 for the address, CMD9
    // while the card is still deselected, then CMD7 to select it. Any bad answer returns early
    // with dwValid untouched.
    if (!init_step(kCmd2AllSendCid, 0, 6, "CID Read CRC Error"))
        return SD_CRC_ERROR;
    read_long_response(pInfo->adwCid);

    if (!init_step(kCmd3SendRca, 0, 7, "RCA Read CRC Error"))
        return SD_CRC_ERROR;
    // The address is the upper half of the 32-bit answer and so straddles two response words. An
    // address of 0xB368 gives 0xB3 and 0x68, and CMD9 then goes out as 0x149B3 with the argument
    // 0x68000000.
    pInfo->abyRca[0] = static_cast<uint8_t>(sd_card_epld_read(SD_REG_RESPONSE1) & 0xFF);
    pInfo->abyRca[1] = static_cast<uint8_t>(sd_card_epld_read(SD_REG_RESPONSE0) >> 24);

    if (!init_step(kCmd9SendCsd + rca_high(pInfo), rca_low_argument(pInfo), 8, "CSD Read CRC Error"))
        return SD_CRC_ERROR;
    read_long_response(pInfo->adwCsd);

    if (!init_step(kCmd7Select + rca_high(pInfo), rca_low_argument(pInfo), 9,
                   "Card SELECT/DESELECT Read Error"))
        return SD_CRC_ERROR;
    if (!init_step(kCmd16BlockLength, kCmd16Argument, 10, "Set Block Length Read CRC Error"))
        return SD_CRC_ERROR;
    // ACMD6 needs its own CMD55, this time with the card's address because the card now has one.
    if (!init_step(kCmd55AppCommand + rca_high(pInfo), rca_low_argument(pInfo), 11, "App Cmd Read CRC Error"))
        return SD_CRC_ERROR;
    if (!init_step(kAcmd6BusWidth, kAcmd6Argument, 12, "Set Bus Width Read CRC Error"))
        return SD_CRC_ERROR;
    // Takes the logic out of identification mode, which the command word written before CMD0 had
    // set.
    sd_card_epld_write(SD_REG_COMMAND, 0);
    // Reads, writes and write-cache commands all refuse to work until this is set, so it comes
    // only after each step above was answered.
    pInfo->dwValid = SD_CARD_VALID;
    // The same pair of clock writes as at the start, now with the faster transfer rate.
    sd_card_epld_write(SD_REG_CLOCK, 0);
    sd_card_epld_write(SD_REG_CLOCK, kClockApply | kClockTransfer);
    return SD_OK;
}

uint32_t sd_card_enable_write_cache(SD_CARD_INFO* pInfo)
{
    const uint32_t dwResult = write_cache_command(pInfo, kWriteCacheOn);
    // A card that refuses the command, or does not answer it, is used without a write cache:
    // sd_card_write_sector then leaves bCardUnsettled alone and sd_card_flush_write_cache returns
    // SD_OK at once.
    pInfo->bCardCacheOn = dwResult == SD_OK ? 1 : 0;
    pInfo->bCardUnsettled = 0;
    return dwResult;
}

uint32_t sd_card_flush_write_cache(SD_CARD_INFO* pInfo)
{
    // Skips the command when no write has been started since the last successful flush, so
    // repeated flush requests cost nothing.
    if (pInfo->bCardCacheOn == 0 || pInfo->bCardUnsettled == 0)
        return SD_OK;
    const uint32_t dwResult = write_cache_command(pInfo, kWriteCacheOn | kWriteCacheFlush);
    // After a failure the flag stays set, so the next flush request sends the command again.
    if (dwResult == SD_OK)
        pInfo->bCardUnsettled = 0;
    return dwResult;
}

uint32_t sd_card_get_card_status(SD_CARD_INFO* pInfo)
{
    // Returns the raw response word, with each status bit eight places above its standard
    // position. A 0 also comes back when the command could not be sent; a busy logic or a bad CRC
    // is only printed, and the word is returned all the same.
    if (!send_status_command(pInfo))
    {
        mon_printf("sd_card_get_card_status: send cmd failed\r\n");
        return 0;
    }
    const uint32_t dwStatus = wait_status_ready();
    if ((dwStatus & SD_STATUS_READY) == 0)
        mon_printf("sd_card_get_card_status: not idle\r\n");
    if ((dwStatus & SD_STATUS_RESPONSE_GOOD) == 0)
        mon_printf("sd_card_write_sector: cmd crc\n\r");
    return sd_card_epld_read(SD_REG_RESPONSE0);
}

uint32_t sd_card_is_card_ready(SD_CARD_INFO* pInfo)
{
    // Asks the card with a fresh CMD13 on each try, because ready-for-data is a bit in its answer.
    // A card stays busy after its last block while it programs the data, so sd_card_write_sector
    // ends with this call.
    for (uint32_t dwTry = 0; dwTry < kReadyPolls; dwTry++)
    {
        // sd_card_send_cmd has already polled to its own limit here, so trying again would only
        // multiply the wait.
        if (!send_status_command(pInfo))
            return 0;
        const uint32_t dwStatus = wait_status_ready();
        if ((dwStatus & SD_STATUS_READY) == 0)
            mon_printf("sd_card_is_card_ready: not idle\r\n");
        if ((dwStatus & SD_STATUS_RESPONSE_GOOD) == 0)
        {
            mon_printf("sd_card_is_card_ready: cmd crc\r\n");
            // A card that no longer answers will not become ready.
            if (sd_card_is_card_present() == 0)
                return 0;
            // A damaged answer uses up a try but does not end the wait, as long as the card is
            // still in.
            continue;
        }
        if ((sd_card_epld_read(SD_REG_RESPONSE0) & kReadyForData) != 0)
            return 1;
    }
    mon_printf("sd_card_is_card_ready: timeout\r\n");
    return 0;
}

// --- Reading --------------------------------------------------------------------------------------

uint32_t sd_card_dma_transfer(SD_CARD_INFO* pInfo, uint32_t dwSectors)
{
    // Moves dwSectors sectors from the read FIFO into sd_data_start and sleeps until
    // sd_card_rx_isr reports the end. The caller must have seen that many whole sectors in the
    // FIFO and must keep the number within SD_TRANSFER_SECTORS.
    if (pInfo->dwValid != SD_CARD_VALID)
        return SD_NOT_INITIALISED;
    sd_card_epld_write(SD_REG_DMA_ENABLE, 0xFFFFFFFFu);
    // The processor must not see cached lines of the buffer the DMA fills (no data cache on
    // the host: both ways are no-ops there).
    if (dwSectors > 25)
        cache_flush();
    // Address and count are set and old status bits cleared before the control register, which
    // starts the channel, is written. A done bit left from an earlier transfer would otherwise be
    // taken for this one. The count is in words: 3 sectors give 384.
    mon_setdcr(kDmaDa2, bus_address_of(sd_data_start, sizeof sd_data_start));
    mon_setdcr(kDmaCt2, dwSectors * kWordsPerSector);
    mon_setdcr(kDmaSr, 0x22222220u);
    mon_setdcr(kDmaCr2, kDmaReadControl);
    // The wait ends on either event, and TX_OR_CLEAR removes it, so the next transfer does not
    // wake on this one's result. Without the event group the result stays SD_TIMEOUT.
    ULONG dwActual = 0;
    uint32_t dwResult = SD_TIMEOUT;
    if (pInfo->bDmaEventsCreated != 0 &&
        tx_event_flags_get(&pInfo->DmaEvents, SD_EVENT_DMA_DONE | SD_EVENT_DMA_ERROR, TX_OR_CLEAR, &dwActual,
                           kDmaWaitTicks) == TX_SUCCESS)
        dwResult = (dwActual & SD_EVENT_DMA_ERROR) != 0 ? SD_REFUSED : SD_OK;
    // Runs on success, error and timeout alike, so the logic's DMA request is switched off before
    // the caller goes on.
    mon_setdcr(kDmaSr, kDmaSrChannel2Done);
    sd_card_epld_write(SD_REG_DMA_ENABLE, 0);
    return dwResult;
}

void sd_card_rx_isr(SD_CARD_INFO* pInfo)
{
    // Runs in interrupt context and does no more than turn the channel's status into an event for
    // the thread waiting in sd_card_dma_transfer. The guards keep it from touching a record that
    // has no card or no event group.
    if (pInfo == nullptr || pInfo->dwValid != SD_CARD_VALID || pInfo->bDmaEventsCreated == 0)
        return;
    const uint32_t dwStatus = mon_getdcr(kDmaSr);
    // The error bit is tested first, so a transfer that shows both error and done counts as
    // failed.
    if ((dwStatus & kDmaSrChannel2Error) != 0)
        tx_event_flags_set(&pInfo->DmaEvents, SD_EVENT_DMA_ERROR, TX_OR);
    else if ((dwStatus & kDmaSrChannel2Done) != 0)
        tx_event_flags_set(&pInfo->DmaEvents, SD_EVENT_DMA_DONE, TX_OR);
}

uint32_t sd_card_crc_check(SD_CARD_INFO* pInfo, uint32_t dwBlocks)
{
    if (pInfo->dwValid != SD_CARD_VALID)
    {
        mon_printf("sd_card_crc_check: card not init\r\n");
        return SD_NOT_INITIALISED;
    }
    // One CRC result is taken per block. The poll limit covers all blocks together, not each one,
    // and the first bad result ends the check.
    uint32_t dwCounted = 0;
    for (uint32_t dwPoll = 0; dwPoll < kCrcPolls; dwPoll++)
    {
        if ((status_register() & SD_STATUS_READ_CRC) == 0)
            continue;
        dwCounted++;
        if ((sd_card_epld_read(SD_REG_READ_CRC) & 1) == 0)
        {
            mon_printf("sd_card_crc_check_read crc error\r\n");
            return SD_CRC_ERROR;
        }
        if (dwCounted >= dwBlocks)
            return SD_OK;
    }
    mon_printf("sd_card_crc_check: timeout\r\n");
    return SD_TIMEOUT;
}

uint32_t sd_card_read_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount, uint8_t* pBuffer)
{
    // Reads dwCount sectors as the logic streams them. The read-ahead is set up for the range,
    // then each round takes the whole sectors waiting in the FIFO, moves them by DMA into
    // sd_data_start, checks their CRC and copies them to pBuffer. Failures from here on set
    // SD_FLAG_STREAM_INVALID, so that the next read does not rely on the position of the stream.
    if (pInfo->dwValid != SD_CARD_VALID)
    {
        pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
        return SD_NOT_INITIALISED;
    }
    if (dwCount == 0 || pBuffer == nullptr)
        return SD_REFUSED;
    // Checked before the read-ahead is programmed, so a missing card is noticed here and not after
    // a long poll.
    if (card_gone(pInfo))
        return SD_NOT_INITIALISED;
    if (sd_card_read_ahead(pInfo, dwSector, dwCount) != 0)
    {
        pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
        return SD_REFUSED;
    }

    uint32_t dwDone = 0;
    uint32_t dwLevel = 0;
    for (uint32_t dwPoll = 0; dwPoll < kTransferPolls; dwPoll++)
    {
        if (dwDone == dwCount)
            break;
        mon_watchdog2();
        // The level is in words. A level of 700 gives 700 / 128 = 5 whole sectors; the 60 words
        // left over wait for a later round.
        dwLevel = sd_card_epld_read(SD_REG_FIFO_LEVEL);
        if (dwLevel < kWordsPerSector)
            continue;
        uint32_t n = dwLevel / kWordsPerSector;
        // The FIFO may hold more than was asked for, because the logic reads ahead. The surplus
        // stays there for a following read.
        if (n > dwCount - dwDone)
            n = dwCount - dwDone;
        if (n > SD_TRANSFER_SECTORS)
            n = SD_TRANSFER_SECTORS;
        // Any DMA failure comes back as SD_TIMEOUT, whichever code sd_card_dma_transfer gave.
        if (sd_card_dma_transfer(pInfo, n) != SD_OK)
        {
            mon_printf("sd_card_read_sector dma timeout\r\n");
            pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
            return SD_TIMEOUT;
        }
        if (sd_card_crc_check(pInfo, n) != SD_OK)
        {
            pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
            return SD_CRC_ERROR;
        }
        // The copy waits for the CRC check, so only checked sectors reach pBuffer. When a later
        // piece fails, the earlier ones are already there, and a retry writes them again.
        std::memcpy(pBuffer + static_cast<size_t>(dwDone) * SD_SECTOR_SIZE, sd_data_start,
                    static_cast<size_t>(n) * SD_SECTOR_SIZE);
        // Reported piece by piece, so the read-ahead's account of the stream is right even if the
        // next piece fails.
        sd_card_read_ahead_consumed(pInfo, n);
        dwDone += n;
    }
    if (dwDone == dwCount)
    {
        // Stored only after a complete read, and only then is the stream flag cleared.
        pInfo->dwLastSectorRead = dwSector + dwCount - 1;
        pInfo->byFlags &= static_cast<uint8_t>(~SD_FLAG_STREAM_INVALID);
        return SD_OK;
    }
    mon_printf("sd_card_read_sector: loop timeout, cc:%d, testport:0x%08X\r\n", static_cast<int>(dwLevel),
               static_cast<unsigned>(sd_card_epld_read(SD_REG_TEST_PORT)));
    pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
    return SD_TIMEOUT;
}

// Starts an open-ended read: CMD18 delivers block after block until a stop command, and no length
// is given here. Returns 1 when the logic took the command and 0 when it stayed busy.
uint32_t sd_card_start_caching_at_sector(uint32_t dwSector)
{
    return sd_card_send_cmd(sd_card_sector_command(kCmd18ReadMultiple, dwSector),
                            sd_card_sector_argument(dwSector));
}

// --- Writing --------------------------------------------------------------------------------------

uint32_t sd_card_crc_check_write(SD_CARD_INFO* pInfo, uint32_t dwPolls)
{
    if (pInfo->dwValid != SD_CARD_VALID)
        return SD_NOT_INITIALISED;
    uint32_t dwResult = SD_TIMEOUT;
    // Runs through all dwPolls + 1 status reads even after an acknowledgement, so one call can
    // count several blocks. SD_TIMEOUT merely means that none arrived during this call, which
    // sd_card_write_sector does not treat as a failure.
    for (uint32_t dwPoll = 0; dwPoll <= dwPolls; dwPoll++)
    {
        if ((status_register() & SD_STATUS_WRITE_CRC) == 0)
            continue;
        if ((sd_card_epld_read(SD_REG_WRITE_CRC) & 1) == 0)
        {
            mon_printf("sd_card_crc_check_write crc error\r\n");
            return SD_CRC_ERROR;
        }
        // Adds to a count that sd_card_write_sector sets to 0 at its start; the two work as a
        // pair.
        pInfo->dwWriteBlocksAcked++;
        dwResult = SD_OK;
    }
    return dwResult;
}

uint32_t sd_card_write_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwCount,
                              const uint8_t* pBuffer)
{
    // Sends one CMD25 for the whole range, then alternates between filling the write port and
    // collecting the card's acknowledgements, and finally waits until the card has finished
    // programming.
    if (pInfo->dwValid != SD_CARD_VALID)
        return SD_NOT_INITIALISED;
    pInfo->dwWriteBlocksAcked = 0;
    pInfo->byFlags |= SD_FLAG_STREAM_INVALID;
    if (dwCount == 0 || pBuffer == nullptr)
        return SD_REFUSED;
    if (card_gone(pInfo))
        return SD_NOT_INITIALISED;
    // Whatever the command leaves on the card waits for the next flush of its cache.
    if (pInfo->bCardCacheOn != 0)
        pInfo->bCardUnsettled = 1;

    // The logic needs the length, in words, before the command arrives: 3 sectors are written as
    // 384.
    sd_card_epld_write(SD_REG_WRITE_LENGTH, dwCount * kWordsPerSector);
    if (sd_card_send_cmd(sd_card_sector_command(kCmd25WriteMultiple, dwSector),
                         sd_card_sector_argument(dwSector)) == 0)
        return SD_REFUSED;
    // Data must not go out until the card has accepted the command, so its answer is polled for
    // here.
    uint32_t dwPoll = 0;
    while (!response_good())
    {
        if (++dwPoll >= kResponsePolls)
        {
            const uint32_t dwStatus = sd_card_epld_read(SD_REG_STATUS);
            mon_printf("sd_card_write_sector failed: cmd crc, status:0x%08X,testport:0x%08X\r\n",
                       static_cast<unsigned>(dwStatus),
                       static_cast<unsigned>(sd_card_epld_read(SD_REG_TEST_PORT)));
            return SD_CRC_ERROR;
        }
    }

    // dwSent counts sectors handed to the write port and dwWriteBlocksAcked those the card
    // confirmed. The second lags behind the first, and only the second decides when the write is
    // done.
    uint32_t dwSent = 0;
    bool bDone = false;
    for (uint32_t dwRound = 0; dwRound < kTransferPolls && !bDone; dwRound++)
    {
        mon_watchdog2();
        const uint32_t dwFree = sd_card_epld_read(SD_REG_WRITE_FREE);
        if (dwFree >= kWordsPerSector && dwSent < dwCount)
        {
            // Only whole sectors are sent: 1000 free words give 7 sectors, 896 words. The two
            // limits that follow keep to what is left of the range and to one transfer's size.
            uint32_t n = dwFree / kWordsPerSector;
            if (n > dwCount - dwSent)
                n = dwCount - dwSent;
            if (n > SD_TRANSFER_SECTORS)
                n = SD_TRANSFER_SECTORS;
            write_port_sectors(pBuffer + static_cast<size_t>(dwSent) * SD_SECTOR_SIZE, n);
            dwSent += n;
        }
        // Only a CRC error ends the write here. When no acknowledgement has come yet, the loop
        // goes round again and may send more meanwhile.
        if (pInfo->dwWriteBlocksAcked < dwCount && sd_card_crc_check_write(pInfo, 25) == SD_CRC_ERROR)
        {
            mon_printf("sd_card_write_sector failed: data crc\r\n");
            return SD_CRC_ERROR;
        }
        bDone = pInfo->dwWriteBlocksAcked >= dwCount;
    }
    if (!bDone)
    {
        mon_printf("sd_card_write_sector failed: timeout\r\n");
        return SD_TIMEOUT;
    }
    // Acknowledged blocks may still be being programmed. Waiting here means that SD_OK leaves a
    // card ready for its next command.
    if (sd_card_is_card_ready(pInfo) == 0)
    {
        mon_printf("sd_card_write_sector: card failed to reach ready status\r\n");
        return SD_TIMEOUT;
    }
    return SD_OK;
}

uint32_t sd_card_write_dma_transfer(SD_CARD_INFO* pInfo, const uint8_t* pSource, uint32_t dwCount)
{
    (void)pInfo;
    // dwCount is the number of words less one: 127 moves 128 words, 512 bytes.
    const uint32_t dwAddress = bus_address_of(pSource, (dwCount + 1) * 4);
    const uint32_t dwControl = sd_card_epld_read(SD_REG_WRITE_DMA);
    // The two low address bits go to the logic while the channel gets the address rounded down to
    // a word. A source at 0x1002 gives 2 to the logic and 0x1000 to the channel.
    sd_card_epld_write(SD_REG_WRITE_DMA, (dwControl & ~(kWriteDmaRunning | 3u)) | (dwAddress & 3u));
    mon_setdcr(kDmaSgc, mon_getdcr(kDmaSgc) & ~0x00004000u);
    // A done bit left from before would end the polling loop below at once.
    mon_setdcr(kDmaSr, kDmaSrChannel1Done);
    // Puts the data the processor still holds in its cache into memory, where the DMA reads it.
    cache_flush();
    mon_setdcr(kDmaSa1, dwAddress & ~3u);
    mon_setdcr(kDmaCt1, dwCount + 1);
    mon_setdcr(kDmaSr, 0x44444440u);
    mon_setdcr(kDmaCr1, kDmaWriteControl);
    // The logic is told to run only after the channel is completely set up.
    sd_card_epld_write(SD_REG_WRITE_DMA, sd_card_epld_read(SD_REG_WRITE_DMA) | kWriteDmaRunning);
    uint32_t dwPoll = 0;
    while ((mon_getdcr(kDmaSr) & kDmaSrChannel1Done) == 0)
    {
        if (++dwPoll >= 1000000)
        {
            mon_printf("DMA1 Timeout\r\n");
            return SD_REFUSED;
        }
    }
    sd_card_epld_write(SD_REG_WRITE_DMA, sd_card_epld_read(SD_REG_WRITE_DMA) & ~kWriteDmaRunning);
    return SD_OK;
}

// --- The file system's requests -------------------------------------------------------------------

VOID _fx_sd_card_driver(FX_MEDIA* media_ptr)
{
    // Entry point the file system calls for each request; the kind of request and its data are in
    // the media record, and the answer goes back in fx_media_driver_status. fx_media_driver_info
    // must point to the driver's SD_CARD_INFO, otherwise the request ends with FX_IO_ERROR.
    if (media_ptr == nullptr)
        return;
    SD_CARD_INFO* pInfo = static_cast<SD_CARD_INFO*>(media_ptr->fx_media_driver_info);
    if (pInfo == nullptr)
    {
        media_ptr->fx_media_driver_status = FX_IO_ERROR;
        return;
    }
    switch (media_ptr->fx_media_driver_request)
    {
    case FX_DRIVER_READ:
        driver_read(media_ptr, pInfo);
        break;
    case FX_DRIVER_WRITE:
        driver_write(media_ptr, pInfo);
        break;
    case FX_DRIVER_FLUSH:
        driver_flush(media_ptr, pInfo);
        break;
    case FX_DRIVER_ABORT:
        // The file system gives up what it wrote since the card last took a write: the sectors
        // the cache holds unwritten go, and the card's are read again.
        if (take_logic(pInfo))
        {
            sd_card_cache_discard(pInfo);
            give_logic(pInfo);
        }
        media_ptr->fx_media_driver_status = FX_SUCCESS;
        break;
    case FX_DRIVER_RELEASE_SECTORS:
        // Freed sectors need no work on the card, so the request just succeeds.
        media_ptr->fx_media_driver_status = FX_SUCCESS;
        break;
    case FX_DRIVER_INIT:
        driver_initialise(media_ptr, pInfo);
        break;
    case FX_DRIVER_BOOT_READ:
        driver_boot_read(media_ptr, pInfo);
        break;
    case FX_DRIVER_BOOT_WRITE:
        driver_boot_write(media_ptr, pInfo);
        break;
    case FX_DRIVER_UNINIT:
        driver_uninitialise(media_ptr, pInfo);
        break;
    default:
        mon_printf("Invalid Driver Request\r\n");
        media_ptr->fx_media_driver_status = FX_IO_ERROR;
        break;
    }
}

int sd_card_lock_logic(SD_CARD_INFO* pInfo, ULONG dwWait)
{
    // Without a mutex there is nothing to lock and the caller may go on, so this returns 1, where
    // take_logic would refuse. sd_card_unlock_logic then does nothing. Unlike the file system's
    // requests, a caller here can choose how long to wait.
    if (pInfo->bLogicMutexCreated == 0)
        return 1;
    return tx_mutex_get(&pInfo->LogicMutex, dwWait) == TX_SUCCESS ? 1 : 0;
}

void sd_card_unlock_logic(SD_CARD_INFO* pInfo)
{
    if (pInfo->bLogicMutexCreated != 0)
        tx_mutex_put(&pInfo->LogicMutex);
}

// --- Console routines -----------------------------------------------------------------------------

void sd_debug_prompt_dump_registers(SD_CARD_INFO* pInfo)
{
    mon_printf("\rDumping SD Card Registers...\r\n");
    mon_printf("Driver Revision:%d\r\n", pInfo->byDriverRevision);
    mon_printf("Logic Revision:%d\r\n", static_cast<int>(pInfo->dwLogicRevision));
    mon_printf("Logic Cache Hits:%d\r\n", static_cast<int>(pInfo->dwLogicCacheHits));
    mon_printf("Logic Cache Misses:%d\r\n", static_cast<int>(pInfo->dwLogicCacheMisses));
    mon_printf("Driver Read Cache Hits:%d\r\n", static_cast<int>(pInfo->dwReadCacheHits));
    mon_printf("Driver Read Cache Misses:%d\r\n", static_cast<int>(pInfo->dwReadCacheMisses));
    mon_printf("Driver Write Cache Hits:%d\r\n", static_cast<int>(pInfo->dwWriteCacheHits));
    mon_printf("Driver Write Cache Misses:%d\r\n", static_cast<int>(pInfo->dwWriteCacheMisses));
    mon_printf("rca: 0x%08X 0x%08X \r\n", pInfo->abyRca[0], pInfo->abyRca[1]);
    mon_printf("cid: ");
    for (int i = 0; i < 4; i++)
        mon_printf("0x%08X ", static_cast<unsigned>(pInfo->adwCid[i]));
    mon_printf("\r\n");
    mon_printf("csd: ");
    for (int i = 0; i < 4; i++)
        mon_printf("0x%08X ", static_cast<unsigned>(pInfo->adwCsd[i]));
    mon_printf("\r\n");
}

// The console's sector routines wait for the logic lock, so that they never run in the middle
// of the file system's own requests.
void sd_debug_prompt_read_sector(SD_CARD_INFO* pInfo, uint32_t dwSector)
{
    // Takes an absolute sector of the card, with no partition offset, and reads the card itself:
    // an unwritten copy in the sector cache does not show up.
    if (!console_card_initialised(pInfo, false))
        return;
    mon_printf("\rattempt to read sd physical sector:%d...\r\n", static_cast<int>(dwSector));
    static uint8_t abySector[SD_SECTOR_SIZE];
    // The buffer is static and keeps the last call's data. Clearing it makes a failed read dump
    // zeros, since the data is copied in only after its CRC check.
    std::memset(abySector, 0, sizeof abySector);
    // Stays in place when the lock cannot be taken, so that case prints as a failure too.
    uint32_t dwResult = SD_REFUSED;
    if (sd_card_lock_logic(pInfo, TX_WAIT_FOREVER) != 0)
    {
        dwResult = sd_card_read_sector(pInfo, dwSector, 1, abySector);
        sd_card_unlock_logic(pInfo);
    }
    if (dwResult == SD_OK)
        mon_printf("success\r\n");
    else
        mon_printf("sd_debug_prompt_read_sector failure:0x%02X\r\n", static_cast<unsigned>(dwResult));
    dump_sector(abySector);
}

void sd_debug_prompt_write_sector(SD_CARD_INFO* pInfo, uint32_t dwSector, uint32_t dwValue, int nMode)
{
    if (!console_card_initialised(pInfo, false))
        return;
    mon_printf("\rattempt to write sd physical sector:%d...\r\n", static_cast<int>(dwSector));
    static uint8_t abySector[SD_SECTOR_SIZE];
    for (uint32_t i = 0; i < SD_SECTOR_SIZE; i++)
    {
        // Mode 1 repeats dwValue with its high byte first: 0x11223344 fills the sector with 11 22
        // 33 44. Any other mode writes a count from 00 to FF that starts again after 256 bytes.
        if (nMode == 1)
            abySector[i] = static_cast<uint8_t>(dwValue >> (24 - 8 * (i & 3)));
        else
            abySector[i] = static_cast<uint8_t>(i & 0xFF);
    }
    uint32_t dwResult = SD_REFUSED;
    if (sd_card_lock_logic(pInfo, TX_WAIT_FOREVER) != 0)
    {
        // A single try without the retries that the file system's writes get, so the console shows
        // the first result.
        dwResult = sd_card_write_sector(pInfo, dwSector, 1, abySector);
        // A sector the cache holds takes the new contents too; "success" once the medium has it.
        if (dwResult == SD_OK)
            sd_card_update_sector_cache(pInfo, dwSector, 1, abySector);
        if (dwResult == SD_OK)
            dwResult = sd_card_flush_write_cache(pInfo);
        sd_card_unlock_logic(pInfo);
    }
    if (dwResult == SD_OK)
        mon_printf("success\r\n");
    else
        mon_printf("failure:0x%02X\r\n", static_cast<unsigned>(dwResult));
}

void sd_debug_prompt_write_protect(SD_CARD_INFO* pInfo)
{
    console_write_protect(pInfo, 1);
}

void sd_debug_prompt_write_unprotect(SD_CARD_INFO* pInfo)
{
    console_write_protect(pInfo, 0);
}

void sd_debug_prompt_send_cmd(SD_CARD_INFO* pInfo, uint32_t dwCommand, uint32_t dwArgument)
{
    (void)pInfo;
    // Passes both words on as they are, so the caller must supply the register layout, with the
    // argument already shifted. The card's answer is not read here;
    // sd_debug_prompt_get_card_status can be used to look at the card afterwards.
    mon_printf("\rsd_debug_prompt_send_cmd\r\n");
    if (sd_card_send_cmd(dwCommand, dwArgument) == 0)
        mon_printf("sd_debug_prompt_send_cmd: send cmd failed\r\n");
}

void sd_debug_prompt_set_speed(uint32_t dwCode)
{
    // Accepts codes 0 to 34 and applies them with the same two clock writes that sd_card_init
    // uses. The setting lasts until the clock is written again, for instance by the next
    // identification.
    if (dwCode < 35)
    {
        mon_printf("Setting speed to %x\n", static_cast<unsigned>(dwCode));
        sd_card_epld_write(SD_REG_CLOCK, 0);
        sd_card_epld_write(SD_REG_CLOCK, dwCode | kClockApply);
    }
    else
        mon_printf("Invalid Speed\n");
}

void sd_debug_prompt_set_smart_cache_debug(uint32_t dwMask)
{
    mon_printf("Setting Enable->%d\n", static_cast<int>(dwMask));
    // Only the low byte counts: 0x100 is printed as 256 but stores 0 and so turns the output off.
    g_byEnableSmartCacheDebug = static_cast<uint8_t>(dwMask & 0xFF);
    if (g_byEnableSmartCacheDebug != 0)
        mon_printf("Smart Caching Debug Enabled\n");
    else
        mon_printf("Smart Caching Debug Disabled\n");
}

void sd_debug_prompt_get_card_status(SD_CARD_INFO* pInfo)
{
    // Does not ask whether the card was identified; it sends CMD13 with whatever address the
    // record holds. A busy logic or a bad CRC is printed, and the response words are still shown,
    // in their raw register layout.
    if (!send_status_command(pInfo))
    {
        mon_printf("send cmd failed!\n");
        return;
    }
    const uint32_t dwStatus = wait_status_ready();
    if ((dwStatus & SD_STATUS_READY) == 0)
        mon_printf("sd_card_is_card_ready: not idle\r\n");
    if ((dwStatus & SD_STATUS_RESPONSE_GOOD) == 0)
        mon_printf("sd_card_is_card_ready: cmd crc\r\n");
    const uint32_t dwResponse0 = sd_card_epld_read(SD_REG_RESPONSE0);
    mon_printf("Resp0->%x\n", static_cast<unsigned>(dwResponse0));
    mon_printf("Resp1->%x\n", static_cast<unsigned>(sd_card_epld_read(SD_REG_RESPONSE1)));
    if ((dwResponse0 & kReadyForData) != 0)
        mon_printf("Card Is Ready\n");
}
