// The SD card's file-system object: it owns the card's media and its driver record, offers the
// file-shell operations of the service console and the remote update client, copies files
// between the card and the boot monitor's flash, follows card removal and insertion, and runs
// the card self-test in its worker thread.
#pragma once

#include "fx_api.h"
#include "sd_card_driver.h"
#include "tx_api.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#define FS_SD_EVENT_INSERTED 0x1u
#define FS_SD_EVENT_REMOVED 0x2u

#define FS_SD_MEDIA_NAME "SD CARD"
#define FS_SD_MEDIA_BUFFER_SIZE 51200u // the file system's sector memory: 100 sectors
#define FS_SD_COPY_BUFFER_SIZE 51200u
#define FS_SD_NAME_SIZE 50u // a formatted name holds at most 49 characters
#define FS_SD_TFS_PREFIX "/tfs/"
#define FS_SD_DIFFERENT 0xE0u // cmp: the files differ
#define FS_SD_COPY_FAILED 4u  // cp, mv: the copy failed
#define FS_SD_CHANGED 0xE1u   // cat: the file changed (or went) while it was printed

#define FS_SD_WORKER_STACK_SIZE 2048u
#define FS_SD_WORKER_TICKS 10u

// An entry of the current directory as find reports it.
struct FILESYSTEM_SD_FILE_INFO
{
    char szName[FX_MAX_LONG_NAME_LEN];
    uint32_t dwAttributes;
    uint32_t dwSize;
    uint32_t dwYear;
    uint32_t dwMonth;
    uint32_t dwDay;
    uint32_t dwHour;
    uint32_t dwMinute;
    uint32_t dwSecond;
};

class CFileSystem_SD
{
  public:
    CFileSystem_SD();
    virtual ~CFileSystem_SD();

    // Creates the kernel objects and opens the media; 1 when the media did not open, else 0.
    UINT Init();

    UINT media_open();
    UINT media_close();
    UINT media_flush();
    UINT media_free();
    UINT media_format();
    UINT media_defrag();
    UINT media_fsck();

    UINT rename(const char* szOldName, const char* szNewName);
    UINT mkdir(const char* szName);
    UINT rmdir(const char* szName);
    // Looks the exact name up in the current directory: 0 found (pInfo filled), 4 not found.
    UINT find(FILESYSTEM_SD_FILE_INFO* pInfo, const char* szName);
    // Changes the calling thread's local path; ".." goes up one folder.
    UINT cd(const char* szPath, FX_LOCAL_PATH* pLocalPath);
    UINT pwd();
    UINT ls();
    // Prints a file piece by piece, the file open and the shell's lock held only while a piece is
    // read; a file that changed between two pieces ends the print with a line that says so
    // (FS_SD_CHANGED).
    UINT cat(const char* szName);
    // The names marked szFormat are printf formats, expanded to at most 49 characters.
    UINT cp(const char* szSource, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
    UINT cmp(const char* szFirst, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
    UINT mv(const char* szSource, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
    UINT rm(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    // Handles pending card events without waiting; a change of the card-present bit since the
    // last look counts as an event.
    void EventHandler();
    // Card-detect interrupt: posts the card events the board's card-detect register shows.
    void RxIsr();

    static void worker_thread_entry(ULONG_PTR dwInput);
    static void worker_timer_expiration_callback(ULONG_PTR dwInput);

    TX_EVENT_FLAGS_GROUP m_Events; // "FS SD Events"
    TX_THREAD m_WorkerThread;      // "SD Worker Thread"
    TX_TIMER m_WorkerTimer;        // "SD Worker Timer"
    FX_MEDIA m_Media;              // "SD CARD"
    SD_CARD_INFO m_SdCardInfo;
    FX_FILE m_SrcFile;
    FX_FILE m_DstFile;
    FX_LOCAL_PATH m_LocalPath;
    uint8_t m_byDelete; // the self-test deletes its copies after each pass
    uint32_t m_Boundary1;
    uint8_t m_abyMediaBuffer[FS_SD_MEDIA_BUFFER_SIZE];
    uint32_t m_Boundary2;
    uint8_t m_abyCopyBuffer1[FS_SD_COPY_BUFFER_SIZE];
    uint8_t m_abyCopyBuffer2[FS_SD_COPY_BUFFER_SIZE];

    // Serialises the shell operations, which share the two files and the copy buffers.
    TX_MUTEX m_ShellMutex;
    uint8_t m_bEventsCreated;
    uint8_t m_bShellMutexCreated;
    uint8_t m_bWorkerCreated;
    uint8_t m_byCardPresent;  // the card-present bit at the last look; 0xFF before Init
    int m_nShellDepth = 0;    // how deep the shell's lock is held
    std::string m_sShellSaid; // what its holder said, printed when it is given back

  private:
    // A copy onto the card of dwSize bytes, which read gives piece by piece (into the buffer, at
    // most the size asked: the bytes given, 0 at the source's end, below 0 when it failed). It
    // takes the room a host's file finds (card_room.h: the destination's old copy gives none),
    // held until the copy ends, and goes to a working copy that takes the destination's name once
    // whole: a copy refused or failed leaves the destination as it was.
    UINT CopyOntoCard(const char* szDestination, uint32_t dwSize,
                      const std::function<long(uint8_t*, ULONG)>& read);
    // Whether a copy of dwSize bytes onto the card fits the room a host's file finds, which it
    // then holds (card_room_claim); a copy that does not is refused with a line that says so.
    bool CardHasRoom(const char* szDestination, uint32_t dwSize);
    UINT CopyCardToCard(const char* szSource, const char* szDestination);
    UINT CopyFlashToCard(const char* szSource, const char* szDestination);
    UINT CopyCardToFlash(const char* szSource, const char* szDestination);
    UINT CopyFlashToFlash(const char* szSource, const char* szDestination);
    // The card file open in m_SrcFile, of dwSize bytes, into the flash under the name, the old
    // copy there replaced only by a whole new one: written in pieces beside the old copy
    // (flash_pieces.h), or read whole into memory and added in one step where the flash has room
    // for it only in the old copy's place. true when the new copy took the name.
    bool CopyCardFileInPieces(const char* szFlashName, uint32_t dwSize);
    bool CopyCardFileWhole(const char* szFlashName, uint32_t dwSize);
    UINT Copy(const char* szSource, const char* szDestination);
    // cp and mv: the destination's name from its format; with bMove the source goes once copied.
    UINT CopyNamed(const char* szSource, bool bMove, const char* szFormat, va_list args);
    UINT Remove(const char* szName);
    // Whether a copy of dwSize bytes into the flash under the name fits the flash's room for it
    // (flash_room.h); a copy that does not is refused with a line that says so.
    bool FlashHasRoom(const char* szFlashName, uint32_t dwSize);
    // The shell's lock. Unlock of the outermost hold prints what Say kept meanwhile.
    void Lock();
    void Unlock();
    // Console output: under the shell's lock it is kept until the lock is given back.
    void Say(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
};
