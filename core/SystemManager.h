// The system manager: the boot thread "System Management Task" that brings the controller from
// the application set-up to its steady heartbeat, the mirroring of system files between the
// monitor's flash and the SD card, the controller's identity (GUID.DAT) and the automatic reboot.
#pragma once

#include "fx_api.h"
#include "tx_api.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#define GUID_LENGTH 36
#define SYSTEM_STACK_SIZE 32768u
#define SYSTEM_PRIORITY 2u
#define SYSTEM_HEARTBEAT_TICKS 50u
// The wait for the display and the network: at most this many heartbeats (120 s), and no stop
// test before the fifth (2 s).
#define SYSTEM_WAIT_PASSES 240
#define SYSTEM_WAIT_FIRST_TEST 4
// Heap figures of the console listings are taken against this heap size.
#define SYSTEM_HEAP_SIZE 0x1A00000u
// Board addresses that choose a special start-up.
#define SYSTEM_ADDRESS_FACTORY_RESET 254
#define SYSTEM_ADDRESS_NEW_IDENTITY 249
#define SYSTEM_ADDRESS_TEST_PATTERN 0
// "sdmode" values.
#define SYSTEM_SYNC_FLASH_FIRST 1
#define SYSTEM_SYNC_OFF 2
#define SYSTEM_SYNC_NO_CARD 10
// Results of Sync_SDCard_File.
#define SYNC_TAKEN_FROM_CARD 1
#define SYNC_WRITTEN_TO_CARD 2
#define SYNC_NOTHING_DONE 3
#define SYNC_NO_CARD 4
// SD and flash copies whose sizes agree and whose times lie this close count as equal when their
// bytes agree too.
#define SYNC_TIME_TOLERANCE 15

class CSystemManager
{
  public:
    CSystemManager();
    virtual ~CSystemManager() {}

    // Creates the boot thread (32 KB stack from the C heap, priority 2, started at once);
    // returns the kernel's status.
    UINT Initialize();
    // The boot sequence, then the heartbeat for ever.
    static void SystemManagementThreadProc(ULONG_PTR input);
    // The heartbeat every 50 ticks for ever; it serves the watchdog and lets the SD card's
    // removal and re-insertion be noticed.
    void SystemTask();
    // The second half of the boot sequence: SYSTEM.XML, the playlist, the clock and the other
    // managers, the report files. Returns 1.
    int WriteSystemFiles();
    // Creates the module-link or the older module diagnostics database; returns 1.
    int InitDiagnosticsDatabase();
    // Deletes every flash file but the firmware image.
    void CleanTFS();
    // The render thread back at its priority and restarted, "PlaylistManagerMutex" made anew.
    void ResetDisplayThreadComponents();
    int CheckControllerHealth() { return 0; }

    // 1 when the SD card was mounted at boot and is still present, else 0.
    int IsCardReady();

    // Console listings (the service console's "xum" command).
    int GetHeapUsage();
    void Malloc(unsigned long dwSize);
    void Free();
    void DisplayThreadsStat();
    void DisplayMutexStats();
    void DisplaySemaphoreStats();
    void DisplayMutexPerformance();

    // Mirroring of one file between the flash and the card (the same name in both stores).
    // Flash to card, carrying the flash file's time: 1 when copied whole, else 0 (the card's copy
    // that could not be rewritten is deleted). A card copy that could be neither rewritten nor
    // deleted (a reader kept it open past the waits, a write-protected card) is stale: logged
    // once (event-log type 11, "SDCARD MIRROR ERROR = <status> <name>"), and written again at
    // the start of every later mirror operation until it is current or gone.
    int Write_SDCard_File(const char* szName);
    // Card to flash with m_File open on the card's file (closed on every path): 1 when the flash
    // copy was replaced by the card's.
    int Read_SDCard_File(const char* szName);
    // Card to flash whatever the "sdmode", for a file the boot reads from the card when it is
    // ready (SYSTEM.XML): the flash's copy follows the card's. 1 when the flash copy was
    // replaced by the card's, else 0 (the same file in both, no card, no copy in either store).
    int Take_SDCard_File(const char* szName);
    // SYNC_TAKEN_FROM_CARD, SYNC_WRITTEN_TO_CARD, SYNC_NOTHING_DONE or SYNC_NO_CARD.
    int Sync_SDCard_File(const char* szName);
    // 1 when the card is not ready, else 0 (the file is deleted from the card).
    int Remove_SDCard_File(const char* szName);
    // Appends the bytes to the card's file (deleted first with bTruncate): 0, 1 when the card is
    // not ready, or the file system's status of the step that failed.
    UINT Append_SDCard_File(const char* szName, const void* pData, unsigned long dwLength, bool bTruncate);
    // Gives a closed card file the modification time of the UTC seconds (the file system's own
    // clock stays as it is); false when the card is not ready or the time lies outside the
    // card's range (1980 to 2107), where the file keeps its stamp.
    static bool StampCardFile(const char* szName, uint32_t dwUtcSeconds);
    // Reads a whole file from the SD card when it is ready (and the file opens there), else from
    // the monitor's flash; returns its size, or 0 when it is missing or not smaller than dwSize.
    uint32_t OpenFileToBuffer(const char* szName, uint8_t* pBuffer, unsigned long dwSize);

    // Identity. GenerateGUID writes 36 characters (no terminator) into pOut; returns 1.
    int GenerateGUID(char* pOut);
    // Stores a 36-character identity as "GUID.DAT" and marks the configuration for rewriting;
    // 1 when stored, 0 (nothing changed) for any text that is not an identity.
    int WriteGUID(const char* szGuid);
    // The controller's identity, made on first use and kept in GUID.DAT.
    char* GetGUID();

    // Restarts the controller when the automatic-reboot time has come; pNow is the local wall
    // time with its DST flag. 1 when the restart was asked for.
    int CheckAutoReboot(struct tm* pNow);

    FX_FILE m_File;                // the one card file of the mirroring operations
    TX_THREAD m_Thread;            // "System Management Task"
    uint8_t* m_pCopyBuffer;        // shared buffer 1 while a card copy goes into the flash
    uint8_t m_bCardMounted;        // 1 once the SD card's media was opened at boot
    uint8_t* m_pHeapBase;          // a 1-byte allocation at the start of the boot: heap figures' base
    TX_MUTEX m_DirectoryFileMutex; // "DirectoryFileMutex", taken by the DIRECTORY.XML writers
    uint32_t m_dwSyncMode;         // CONFIG.XML "sdmode": 1 flash-to-SD first, 2 no mirroring, 10 no card
    uint8_t* m_pTestBlock;         // the block the console's Malloc took
    char m_szGUID[GUID_LENGTH + 1];
    uint8_t m_bRewriteConfig; // CONFIG.XML supplied a new identity
    struct tm m_tmAutoReset;  // the automatic-reboot reference time (CONFIG.XML "AUTORESET")
    int32_t m_nFrequencyDays; // the automatic-reboot interval in days; -1 = off

  private:
    // The boot sequence up to the steady state.
    void Boot();
    // One "." on the console and a watchdog service: the boot's progress.
    static void Progress();
    // The board address: the switch, or the station address configured in CONFIG.XML.
    static int BoardAddress();
    // The file system's date and time for the files it writes next: the clock's UTC time.
    static void SetCardTimeToClock();
    static void FlushCard();
    // The mirroring operations share m_File: one thread at a time (the lock is recursive).
    void LockMirror();
    void UnlockMirror();

    // The stale card copies, written again by the outermost mirror operation under its lock.
    void RetryStaleMirrors();
    // The card's copy is current or gone (bCurrent), or stale with the file system's status.
    void NoteMirror(const char* szName, bool bCurrent, UINT nStatus);

    TX_MUTEX m_MirrorMutex;
    uint8_t m_bMirrorMutexCreated;
    std::vector<std::string> m_StaleMirrors; // names whose card copy is stale, under the mirror's lock
    int m_nMirrorDepth;                      // how deep the mirror's lock is held
    uint32_t m_dwGuidCount; // identities generated in this run

    // The flash's compactions waiting for room on the host's disk are logged once (event log and
    // debug log), when they begin to wait; the monitor says so on its console itself.
    void WatchFlashHostDisk();
    // At a boot without a card: a flash that holds less than the controller keeps there for its
    // own files is said on the console, in the debug log and in the event log.
    void SayFlashShort();
    // At a boot with a card: the controller's own files a card reader made read-only are made
    // writable again, and a card that holds less than the controller keeps there for its own
    // files is said, each on the console, in the debug log and in the event log.
    void MakeCardFilesWritable();
    void SayCardShort();
    uint8_t m_bFlashHostDiskFull;
};
