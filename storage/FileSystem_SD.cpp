// The SD card's file-system object: media open and close (a blank card is formatted first),
// the shell operations, copies between the card and the boot monitor's flash, card events and
// the self-test worker.
#include "FileSystem_SD.h"

#include "board_bus.h"
#include "card_files.h"
#include "card_room.h"
#include "flash_hold.h"
#include "flash_pieces.h"
#include "flash_room.h"
#include "mon_services.h"
#include "sd_card_format.h"
#include "startup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

// RxIsr reads the first register, tests the two bits below in that reading, and writes 0 to the
// second register to acknowledge a change.
constexpr uint32_t kCardDetectRegister = 0xF0200008u;
constexpr uint32_t kCardDetectClear = 0xF020000Eu;
constexpr uint16_t kCardDetectRemoved = 0x2;
constexpr uint16_t kCardDetectInserted = 0x4;
// sizeof counts the literal's terminator, so one is taken off. A flash name goes to the monitor as
// the text after this many characters.
constexpr size_t kPrefixLength = sizeof(FS_SD_TFS_PREFIX) - 1;
constexpr uint32_t kCatPiece = 2048;

// The prefix alone decides between flash and card, with case respected; a name without it is taken
// as a card path.
bool IsFlashName(const char* szName)
{
    return std::strncmp(szName, FS_SD_TFS_PREFIX, kPrefixLength) == 0;
}

// Expands a name format into a 50-byte buffer; false when it does not fit.
bool FormatName(char* szOut, const char* szFormat, va_list args)
{
    if (szFormat == nullptr)
        return false;
    // vsnprintf returns the length the whole text needs, without the terminator: 49 characters
    // fit, 50 are refused. A name cut short could address another file.
    const int nLength = std::vsnprintf(szOut, FS_SD_NAME_SIZE, szFormat, args);
    return nLength >= 0 && static_cast<uint32_t>(nLength) < FS_SD_NAME_SIZE;
}

// A read that finds the end of the file at once is an empty piece, not a failure.
UINT ReadPiece(FX_FILE* pFile, uint8_t* pBuffer, ULONG dwSize, ULONG* pdwActual)
{
    *pdwActual = 0;
    // A piece shorter than asked for marks the end of the file for the callers. A file whose size
    // is an exact multiple of the piece therefore ends with one more piece of 0 bytes.
    const UINT nStatus = fx_file_read(pFile, pBuffer, dwSize, pdwActual);
    if (nStatus == FX_END_OF_FILE)
    {
        *pdwActual = 0;
        return FX_SUCCESS;
    }
    return nStatus;
}

} // namespace

// The control blocks start zeroed, so the media does not carry FX_MEDIA_ID and Init knows that it
// must open it. The created flags let Init be called again without making an object twice. A card
// state of 0xFF means not yet known, and EventHandler compares nothing until Init has replaced it.
CFileSystem_SD::CFileSystem_SD()
    : m_Events{}, m_WorkerThread{}, m_WorkerTimer{}, m_Media{}, m_SdCardInfo{}, m_SrcFile{}, m_DstFile{},
      m_LocalPath{}, m_byDelete(0), m_Boundary1(0), m_Boundary2(0), m_ShellMutex{}, m_bEventsCreated(0),
      m_bShellMutexCreated(0), m_bWorkerCreated(0), m_byCardPresent(0xFF)
{
}

CFileSystem_SD::~CFileSystem_SD() {}

// A ThreadX mutex may be taken again by its owner, which the nested calls need: CopyNamed holds it
// while CopyCardToFlash calls find, which locks too. The depth is raised only after the mutex is
// held, so it counts the holder's nesting. Before Init has made the mutex, only the depth is kept.
void CFileSystem_SD::Lock()
{
    if (m_bShellMutexCreated != 0)
        tx_mutex_get(&m_ShellMutex, TX_WAIT_FOREVER);
    m_nShellDepth++;
}

void CFileSystem_SD::Unlock()
{
    // What the holder said goes out once the lock is given back for good: the console may be a
    // TCP peer that reads slowly, and the heartbeat's card check waits for the lock.
    std::string said;
    // With find nested in a copy, its Unlock takes the depth from 2 to 1 and the text stays; the
    // outer one goes from 1 to 0 and takes it. The swap comes before the mutex is put back,
    // because the string is shared with the next holder.
    if (m_nShellDepth > 0 && --m_nShellDepth == 0)
        said.swap(m_sShellSaid);
    if (m_bShellMutexCreated != 0)
        tx_mutex_put(&m_ShellMutex);
    // The text is passed as an argument and not as the format, so a percent sign in a file name is
    // printed as it is.
    if (!said.empty())
        mon_printf("%s", said.c_str());
}

void CFileSystem_SD::Say(const char* szFormat, ...)
{
    char szLine[FS_SD_NAME_SIZE + FX_MAX_LONG_NAME_LEN + 64];
    va_list args;
    va_start(args, szFormat);
    // For a text that does not fit, n is the full length and larger than the buffer. The append
    // below is therefore limited to the characters that szLine really holds.
    const int n = std::vsnprintf(szLine, sizeof szLine, szFormat, args);
    va_end(args);
    if (n <= 0)
        return;
    // Only the lock's holder keeps its text (a shell command of another thread prints at once).
    TX_THREAD* pOwner = nullptr;
    // A depth above 0 only shows that some thread holds the lock, so the owner is compared with
    // the calling thread. The null test is needed because a free mutex has no owner and
    // tx_thread_identify gives null outside a thread; two nulls would otherwise count as a match.
    const bool bHeld = m_bShellMutexCreated != 0 && m_nShellDepth > 0 &&
                       tx_mutex_info_get(&m_ShellMutex, nullptr, nullptr, &pOwner, nullptr, nullptr,
                                         nullptr) == TX_SUCCESS &&
                       pOwner != nullptr && pOwner == tx_thread_identify();
    if (!bHeld)
        mon_printf("%s", szLine);
    else
        m_sShellSaid.append(szLine, std::min<size_t>(static_cast<size_t>(n), sizeof szLine - 1));
}

// Returns 1 only when the card's media cannot be opened; trouble with the events or the worker is
// printed and still gives 0. Each step has its own guard, so a later call makes just what is still
// lacking.
UINT CFileSystem_SD::Init()
{
    if (m_bEventsCreated == 0)
    {
        if (tx_event_flags_create(&m_Events, const_cast<CHAR*>("FS SD Events")) != TX_SUCCESS)
            mon_printf("CFS_SD::Init tx_event_flags_create failed\r\n");
        else
            m_bEventsCreated = 1;
    }
    if (m_bShellMutexCreated == 0 &&
        tx_mutex_create(&m_ShellMutex, const_cast<CHAR*>("FS SD Mutex"), TX_INHERIT) == TX_SUCCESS)
        m_bShellMutexCreated = 1;

    if (m_Media.fx_media_id != FX_MEDIA_ID && media_open() != FX_SUCCESS)
    {
        // The state is recorded even though the open failed, so that EventHandler can see the next
        // change. With an empty slot this is 0; once a card reads as 1, the inserted event is set
        // and media_open runs.
        m_byCardPresent = static_cast<uint8_t>(sd_card_is_card_present());
        return 1;
    }
    m_byCardPresent = 1;

    // The worker is made only after the media is open, and once: a later Init with the flag set
    // leaves the thread and its timer alone.
    if (m_bWorkerCreated == 0)
    {
        VOID* pStack = nullptr;
        if (tx_byte_allocate(&g_BytePool, &pStack, FS_SD_WORKER_STACK_SIZE, TX_NO_WAIT) != TX_SUCCESS)
        {
            mon_printf("CFS_SD::Init tx_byte_allocate failed\r\n");
            return 0;
        }
        std::memset(pStack, 0xEF, FS_SD_WORKER_STACK_SIZE);
        // The thread is created with TX_DONT_START and the timer with TX_NO_ACTIVATE, so Init
        // starts no self-test. The test runs once something resumes the thread or activates the
        // timer, whose callback resumes it. Priority 0 is the highest ThreadX has.
        if (tx_thread_create(&m_WorkerThread, const_cast<CHAR*>("SD Worker Thread"), worker_thread_entry,
                             reinterpret_cast<ULONG_PTR>(this), pStack, FS_SD_WORKER_STACK_SIZE, 0, 0,
                             TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
        {
            mon_printf("CFS_SD::Init tx_thread_create failed\r\n");
            return 0;
        }
        if (tx_timer_create(&m_WorkerTimer, const_cast<CHAR*>("SD Worker Timer"),
                            worker_timer_expiration_callback, reinterpret_cast<ULONG_PTR>(this),
                            FS_SD_WORKER_TICKS, FS_SD_WORKER_TICKS, TX_NO_ACTIVATE) != TX_SUCCESS)
        {
            mon_printf("CFS_SD::Init tx_time_create failed\r\n");
            return 0;
        }
        m_bWorkerCreated = 1;
    }
    return 0;
}

// --- Media ----------------------------------------------------------------------------------------

UINT CFileSystem_SD::media_open()
{
    // FileX uses m_abyMediaBuffer as the media's sector cache from here until the close, so
    // nothing else may write to it meanwhile.
    UINT nStatus = fx_media_open(&m_Media, const_cast<CHAR*>(FS_SD_MEDIA_NAME), _fx_sd_card_driver,
                                 &m_SdCardInfo, m_abyMediaBuffer, sizeof m_abyMediaBuffer);
    // A new card comes blank: it gets its partition and file system now.
    if (nStatus != FX_SUCCESS && sd_card_is_card_present() != 0 && sd_card_does_logic_support_sd_card() != 0)
    {
        const uint32_t dwResult = sd_card_format_blank(&m_SdCardInfo, &m_Media, FS_SD_MEDIA_NAME,
                                                       m_abyMediaBuffer, sizeof m_abyMediaBuffer);
        // A successful format counts as a successful open, and the repair below goes on with
        // m_Media. For a card that is not blank the first open's error is kept. After any other
        // failure the media is closed if the format left it open, so that a later attempt starts
        // from a closed one.
        if (dwResult == SD_FORMAT_OK)
            nStatus = FX_SUCCESS;
        else if (dwResult != SD_FORMAT_NOT_BLANK && m_Media.fx_media_id == FX_MEDIA_ID)
            fx_media_close(&m_Media);
    }
    // Power lost while files were written may leave clusters that the table gives out but no
    // file holds, or table copies that differ: mended before anything else uses the card.
    if (nStatus == FX_SUCCESS)
    {
        ULONG dwFreed = 0;
        // The repair's outcome is only reported: a failed repair does not change nStatus, and the
        // card stays open. When EventHandler opens the media it holds the lock, so Say keeps these
        // lines until Unlock.
        const UINT nRepair = fx_media_power_loss_repair(&m_Media, &dwFreed);
        if (nRepair != FX_SUCCESS)
            Say("card repair failed:0x%02X\r\n", nRepair);
        else if (dwFreed != 0)
            Say("lost clusters reclaimed:%d\r\n", static_cast<int>(dwFreed));
        // A rewrite cut short left its working copy beside the file, which is whole, old or new.
        const int nRemoved = card_remove_working_copies();
        if (nRemoved != 0)
            Say("working copies removed:%d\r\n", nRemoved);
    }
    return nStatus;
}

UINT CFileSystem_SD::media_close()
{
    return fx_media_close(&m_Media);
}

UINT CFileSystem_SD::media_flush()
{
    return fx_media_flush(&m_Media);
}

UINT CFileSystem_SD::media_free()
{
    ULONG dwFree = 0;
    const UINT nStatus = fx_media_space_available(&m_Media, &dwFree);
    // The product is taken in 64 bits, since the bytes of a card of 4 GB or more do not fit in 32.
    const uint64_t qwTotal = static_cast<uint64_t>(m_Media.fx_media_total_sectors) * SD_SECTOR_SIZE;
    // Free space above the computed total would wrap the unsigned subtraction, so it counts as
    // nothing used.
    const uint64_t qwUsed = qwTotal > dwFree ? qwTotal - dwFree : 0;
    // The free bytes are what an upload may take (card_room.h); the rest of the free clusters
    // are kept for the controller's own files.
    const CARD_ROOM room = card_room_now();
    // Without a known room for uploads, the card's plain free figure is printed and nothing is
    // said about the part kept back.
    if (nStatus != FX_SUCCESS || room.bKnown == 0)
    {
        mon_printf("\rbyte free:%d, used:%d\r\n", static_cast<int>(dwFree), static_cast<int>(qwUsed));
        return nStatus;
    }
    char szLine[128];
    // With 10,000,000 bytes free and a room of 8,000,000, this prints 8,000,000 as free and
    // 2,000,000 as kept. The min keeps the difference at 0 when the room is larger than the free
    // figure.
    snprintf(szLine, sizeof szLine, "\rbyte free:%u, used:%llu, kept for the controller's files:%llu\r\n",
             static_cast<unsigned>(room.dwRoom), static_cast<unsigned long long>(qwUsed),
             static_cast<unsigned long long>(dwFree - std::min<uint64_t>(dwFree, room.dwRoom)));
    mon_printf("%s", szLine);
    return nStatus;
}

UINT CFileSystem_SD::media_format()
{
    // The lock keeps the shell operations that take it off the card while it is formatted.
    Lock();
    const int nResult = sd_card_format(&m_SdCardInfo);
    Unlock();
    return nResult != 0 ? 1 : 0;
}

UINT CFileSystem_SD::media_defrag()
{
    return FX_IO_ERROR;
}

UINT CFileSystem_SD::media_fsck()
{
    return FX_SUCCESS;
}

// --- Names and directories ------------------------------------------------------------------------

UINT CFileSystem_SD::rename(const char* szOldName, const char* szNewName)
{
    return fx_file_rename(&m_Media, szOldName, szNewName);
}

UINT CFileSystem_SD::mkdir(const char* szName)
{
    return fx_directory_create(&m_Media, szName);
}

UINT CFileSystem_SD::rmdir(const char* szName)
{
    return fx_directory_delete(&m_Media, szName);
}

// Walks the calling thread's current directory and compares names exactly, case included.
// pInfo->szName is the walk's own buffer, so after a miss it holds the name of the last entry
// seen; the other fields are filled only on a hit. Whatever status ends the walk, the caller gets
// FX_NOT_FOUND.
UINT CFileSystem_SD::find(FILESYSTEM_SD_FILE_INFO* pInfo, const char* szName)
{
    if (pInfo == nullptr || szName == nullptr)
        return FX_PTR_ERROR;
    Lock();
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    UINT nStatus = fx_directory_first_full_entry_find(&m_Media, pInfo->szName, &nAttributes, &dwSize, &nYear,
                                                      &nMonth, &nDay, &nHour, &nMinute, &nSecond);
    while (nStatus == FX_SUCCESS)
    {
        if (std::strcmp(pInfo->szName, szName) == 0)
        {
            pInfo->dwAttributes = nAttributes;
            pInfo->dwSize = dwSize;
            pInfo->dwYear = nYear;
            pInfo->dwMonth = nMonth;
            pInfo->dwDay = nDay;
            pInfo->dwHour = nHour;
            pInfo->dwMinute = nMinute;
            pInfo->dwSecond = nSecond;
            Unlock();
            return FX_SUCCESS;
        }
        nStatus = fx_directory_next_full_entry_find(&m_Media, pInfo->szName, &nAttributes, &dwSize, &nYear,
                                                    &nMonth, &nDay, &nHour, &nMinute, &nSecond);
    }
    Unlock();
    return FX_NOT_FOUND;
}

// FileX keeps a pointer to the local-path record for the calling thread, so a record passed in
// must live as long as the path is in use. Without one, the object's single m_LocalPath is used.
UINT CFileSystem_SD::cd(const char* szPath, FX_LOCAL_PATH* pLocalPath)
{
    if (szPath == nullptr)
        return FX_PTR_ERROR;
    FX_LOCAL_PATH* pRecord = pLocalPath != nullptr ? pLocalPath : &m_LocalPath;
    if (std::strcmp(szPath, "..") != 0)
        return fx_directory_local_path_set(&m_Media, pRecord, szPath);
    // No path, or an empty one, means the thread is at the root already; going up from there
    // succeeds and changes nothing.
    CHAR* szCurrent = nullptr;
    if (fx_directory_local_path_get(&m_Media, &szCurrent) != FX_SUCCESS || szCurrent == nullptr ||
        szCurrent[0] == '\0')
        return FX_SUCCESS;
    char szParent[FX_MAXIMUM_PATH];
    // szCurrent points at the text inside the thread's path record, which the set call below may
    // rewrite, so the parent is worked out in a copy.
    std::snprintf(szParent, sizeof szParent, "%s", szCurrent);
    char* pCut = nullptr;
    // The last separator of either kind is where the path is cut: "\A\B" becomes "\A", while "\A"
    // becomes an empty text, for which the local path is cleared.
    for (char* p = szParent; *p != '\0'; p++)
        if (*p == '\\' || *p == '/')
            pCut = p;
    if (pCut != nullptr)
        *pCut = '\0';
    if (szParent[0] == '\0')
        return fx_directory_local_path_clear(&m_Media);
    return fx_directory_local_path_set(&m_Media, pRecord, szParent);
}

UINT CFileSystem_SD::pwd()
{
    CHAR* szCurrent = nullptr;
    const UINT nStatus = fx_directory_local_path_get(&m_Media, &szCurrent);
    // A thread without a local path is shown as being at the root, with a single backslash.
    if (nStatus != FX_SUCCESS || szCurrent == nullptr || szCurrent[0] == '\0')
        mon_printf("\r\\\r\n");
    else
        mon_printf("\r%s\r\n", szCurrent);
    return nStatus;
}

UINT CFileSystem_SD::ls()
{
    Lock();
    // Static to spare the caller's stack; the lock taken above keeps two listings from sharing it.
    static char szName[FX_MAX_LONG_NAME_LEN];
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    // Say keeps the lines while the lock is held, so the listing grows in memory and reaches the
    // console at the last Unlock.
    Say("\r      Size  Date        Time      Attr   Name\r\n");
    UINT nStatus = fx_directory_first_full_entry_find(&m_Media, szName, &nAttributes, &dwSize, &nYear,
                                                      &nMonth, &nDay, &nHour, &nMinute, &nSecond);
    while (nStatus == FX_SUCCESS)
    {
        // A working copy is no file of its own.
        if (card_is_working_entry(szName, nAttributes) == 0)
            Say("%10d  %02d/%02d/%04d  %02d/%02d/%02d  %s  %s\r\n", static_cast<int>(dwSize), nMonth, nDay,
                nYear, nHour, nMinute, nSecond, (nAttributes & FX_DIRECTORY) != 0 ? "<dir>" : "     ",
                szName);
        nStatus = fx_directory_next_full_entry_find(&m_Media, szName, &nAttributes, &dwSize, &nYear, &nMonth,
                                                    &nDay, &nHour, &nMinute, &nSecond);
    }
    Unlock();
    return FX_SUCCESS;
}

UINT CFileSystem_SD::cat(const char* szName)
{
    // The file is open, and the shell's lock held, only while one piece is read: each piece is
    // printed with both given back, since the console may be a TCP peer that reads slowly, and a
    // writer that replaces the file (a setting saved) must not find it open meanwhile. A file
    // that changes between two pieces is not printed on as if it were one file.
    std::vector<uint8_t> piece(kCatPiece);
    // Taken from the open file and not from a directory entry, so it belongs to the same open as
    // the first piece.
    ULONG64 qwVersion = 0; // the file's version at the first open: any change gives it another
    ULONG dwOffset = 0;
    // Each round opens the file, reads one piece and closes it. A file of 5,000 bytes goes out as
    // 2,048, 2,048 and 904; one of 4,096 needs a third round that reads 0 bytes and ends the loop.
    for (bool bFirst = true;; bFirst = false)
    {
        Lock();
        UINT nStatus = fx_file_open(&m_Media, &m_SrcFile, szName, FX_OPEN_FOR_READ);
        if (nStatus != FX_SUCCESS)
        {
            Unlock();
            // Only the first open reports its own status. Later the file was there a moment ago,
            // so a failed open means it was removed or replaced.
            if (bFirst)
                return nStatus;
            mon_printf("\r\n%s changed while it was printed: stopped\r\n", szName);
            return FS_SD_CHANGED;
        }
        if (bFirst)
            qwVersion = m_SrcFile.fx_file_version;
        else if (m_SrcFile.fx_file_version != qwVersion)
        {
            fx_file_close(&m_SrcFile);
            Unlock();
            mon_printf("\r\n%s changed while it was printed: stopped\r\n", szName);
            return FS_SD_CHANGED;
        }
        // Every round has a fresh open, so the position must be set again to the bytes already
        // printed.
        nStatus = fx_file_seek(&m_SrcFile, dwOffset);
        if (nStatus != FX_SUCCESS)
        {
            fx_file_close(&m_SrcFile);
            Unlock();
            return nStatus;
        }
        ULONG dwActual = 0;
        nStatus = ReadPiece(&m_SrcFile, piece.data(), kCatPiece, &dwActual);
        // The file is closed whatever the read gave, since m_SrcFile is shared with the copies and
        // must be free before the lock is given up.
        const UINT nClose = fx_file_close(&m_SrcFile);
        Unlock();
        if (bFirst)
            mon_printf("\r\n");
        if (nStatus != FX_SUCCESS)
            return nStatus;
        for (ULONG i = 0; i < dwActual; i++)
        {
            // Fed for each character, because a slow console can stretch one piece over a long
            // time.
            mon_watchdog();
            mon_printf("%c", piece[i]);
        }
        dwOffset += dwActual;
        if (dwActual < kCatPiece)
        {
            mon_printf("\r\n");
            return nClose;
        }
    }
}

// --- Copies ---------------------------------------------------------------------------------------

bool CFileSystem_SD::FlashHasRoom(const char* szFlashName, uint32_t dwSize)
{
    // The room a host's upload has: a compaction at the add wins back the deleted files' space,
    // so a restart to clean the flash up would make no more.
    const uint32_t dwRoom = flash_room(szFlashName);
    // A file that takes exactly the free room still fits.
    if (dwSize <= dwRoom)
        return true;
    Say("%s: %u bytes do not fit the flash: %u bytes free for copies (%u more are kept for the "
        "controller's files)\r\n",
        szFlashName, static_cast<unsigned>(dwSize), static_cast<unsigned>(dwRoom),
        static_cast<unsigned>(flash_reserve()));
    return false;
}

bool CFileSystem_SD::CardHasRoom(const char* szDestination, uint32_t dwSize)
{
    // A card the controller does not use (not ready) keeps no room for its files.
    CARD_ROOM room{};
    // A granted claim stays in force under this object's address until CopyOntoCard releases it.
    // When the room is not known, the copy goes ahead without a judgement of space.
    if (card_room_claim(this, dwSize, &room) || room.bKnown == 0)
        return true;
    Say("%s: %u bytes do not fit the card: %u bytes free for copies (%llu more are kept for the "
        "controller's files)\r\n",
        szDestination, static_cast<unsigned>(dwSize), static_cast<unsigned>(room.dwRoom),
        static_cast<unsigned long long>(room.qwReserve));
    return false;
}

// The common part of both copies onto the card: it claims room, feeds card_write_through_copy
// piece by piece through the read callback, and releases the claim. The callback returns the
// number of bytes put into the buffer, 0 at the end of the source and a negative value for a
// failure. The caller must hold the lock, as m_abyCopyBuffer1 is shared by all copies.
UINT CFileSystem_SD::CopyOntoCard(const char* szDestination, uint32_t dwSize,
                                  const std::function<long(uint8_t*, ULONG)>& read)
{
    if (!CardHasRoom(szDestination, dwSize))
        return FS_SD_COPY_FAILED;
    // The pieces given before are on the card when the next is asked for: the claim shrinks by
    // them. Never more than the room judged for the copy: a source that grew meanwhile fails.
    uint64_t qwGiven = 0;
    const auto next = [&](const uint8_t** ppPiece) -> long
    {
        // Reported before the next read, so qwGiven covers just the pieces already handed over; on
        // the first call it is 0.
        card_room_written(this, qwGiven);
        const long nPiece = read(m_abyCopyBuffer1, FS_SD_COPY_BUFFER_SIZE);
        // The count is raised before the comparison. With dwSize 10,000 and 9,000 bytes given, a
        // piece of 1,000 passes, while one of 1,001 makes the sum 10,001 and ends the copy with
        // -1.
        if (nPiece > 0 && (qwGiven += static_cast<uint64_t>(nPiece)) > dwSize)
            return -1;
        *ppPiece = m_abyCopyBuffer1;
        return nPiece;
    };
    const UINT nStatus = card_write_through_copy(szDestination, next);
    // Reached after success and failure alike, so a failed copy does not keep its claim.
    card_room_release(this);
    return nStatus == FX_SUCCESS ? FX_SUCCESS : FS_SD_COPY_FAILED;
}

UINT CFileSystem_SD::CopyCardToCard(const char* szSource, const char* szDestination)
{
    if (fx_file_open(&m_Media, &m_SrcFile, szSource, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return FS_SD_COPY_FAILED;
    // FileX keeps the size in 64 bits while the room figures take 32. A larger source is refused
    // below, as the cast would otherwise claim room for only a part of it.
    const uint64_t qwSize = m_SrcFile.fx_file_current_file_size;
    UINT nResult = FS_SD_COPY_FAILED;
    if (fx_file_seek(&m_SrcFile, 0) == FX_SUCCESS && qwSize <= UINT32_MAX)
        nResult = CopyOntoCard(szDestination, static_cast<uint32_t>(qwSize),
                               [this](uint8_t* pBuffer, ULONG dwSize) -> long
                               {
                                   ULONG dwActual = 0;
                                   const UINT nStatus = ReadPiece(&m_SrcFile, pBuffer, dwSize, &dwActual);
                                   if (nStatus == FX_SUCCESS)
                                       return static_cast<long>(dwActual);
                                   Say("fx_file_read failed:0x%02X\r\n", nStatus);
                                   return -1;
                               });
    // The source stays open for the whole copy and is closed on each path from here; a failed
    // close makes the copy count as failed.
    if (fx_file_close(&m_SrcFile) != FX_SUCCESS)
        nResult = FS_SD_COPY_FAILED;
    return nResult;
}

UINT CFileSystem_SD::CopyFlashToCard(const char* szSource, const char* szDestination)
{
    FLASH_HOLD hold;
    // The hold is taken by CopyOntoCard's reader below as its view of the source. A negative
    // length is refused before the cast, which would turn -1 into 4,294,967,295 bytes.
    const tfshdr* pHeader = flash_hold_take(&hold, mon_tfsstat(szSource + kPrefixLength));
    if (pHeader == nullptr || tfshdr_datalen(pHeader) < 0)
        return FS_SD_COPY_FAILED;
    // A source that goes during the copy leaves no part of itself behind.
    uint32_t dwOffset = 0;
    return CopyOntoCard(szDestination, static_cast<uint32_t>(tfshdr_datalen(pHeader)),
                        [&](uint8_t* pBuffer, ULONG dwSize) -> long
                        {
                            // The offset moves only by what was read. A negative result goes on
                            // unchanged and makes card_write_through_copy fail.
                            const long nPiece = flash_hold_read(&hold, dwOffset, pBuffer, dwSize);
                            if (nPiece > 0)
                                dwOffset += static_cast<uint32_t>(nPiece);
                            return nPiece;
                        });
}

UINT CFileSystem_SD::CopyCardToFlash(const char* szSource, const char* szDestination)
{
    const char* szFlashName = szDestination + kPrefixLength;
    if (fx_file_open(&m_Media, &m_SrcFile, szSource, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return FS_SD_COPY_FAILED;
    bool bOk = fx_file_seek(&m_SrcFile, 0) == FX_SUCCESS;
    // Static to keep the record off the stack; CopyNamed holds the lock, so only one copy uses it
    // at a time.
    static FILESYSTEM_SD_FILE_INFO info;
    if (bOk)
        bOk = find(&info, szSource) == FX_SUCCESS;
    // The fit decides the way of writing: Beside means there is room for old and new copy
    // together, None that the file cannot be stored, and the remaining case that the new copy must
    // take the old one's place. A source that could not be looked up gives None too, which is why
    // bOk is tested along with it.
    const FlashFit eFit = bOk ? flash_pieces_fit(szFlashName, info.dwSize) : FlashFit::None;
    if (bOk && eFit == FlashFit::None)
    {
        // Called for its message only; the copy is refused whatever it returns.
        FlashHasRoom(szFlashName, info.dwSize);
        bOk = false;
    }
    if (bOk)
    {
        Say("name:%s\r\n", szFlashName);
        Say("size:%d\r\n", static_cast<int>(info.dwSize));
        bOk = eFit == FlashFit::Beside ? CopyCardFileInPieces(szFlashName, info.dwSize)
                                       : CopyCardFileWhole(szFlashName, info.dwSize);
    }
    fx_file_close(&m_SrcFile);
    return bOk ? FX_SUCCESS : FS_SD_COPY_FAILED;
}

bool CFileSystem_SD::CopyCardFileInPieces(const char* szFlashName, uint32_t dwSize)
{
    // The new copy is written beside the old one, which it replaces only once it is whole: a cut
    // before leaves the old copy, and its working file goes at the next start.
    FLASH_PIECES file;
    // The size is given at the start and the pieces follow. After a successful begin, each way out
    // must either drop or commit the working file.
    if (flash_pieces_begin(&file, szFlashName, dwSize, "") != FlashWrite::Stored)
        return false;
    for (;;)
    {
        ULONG dwActual = 0;
        // The last piece may be empty and is written like the others; the loop ends after the
        // first one shorter than the buffer.
        if (ReadPiece(&m_SrcFile, m_abyCopyBuffer1, FS_SD_COPY_BUFFER_SIZE, &dwActual) != FX_SUCCESS ||
            flash_pieces_write(&file, m_abyCopyBuffer1, dwActual) != TFS_OKAY)
        {
            flash_pieces_drop(&file);
            return false;
        }
        if (dwActual < FS_SD_COPY_BUFFER_SIZE)
            break;
    }
    // A source that changed its size meanwhile leaves the copy short, or over its size: not taken.
    return flash_pieces_commit(&file) == TFS_OKAY;
}

bool CFileSystem_SD::CopyCardFileWhole(const char* szFlashName, uint32_t dwSize)
{
    // Room only in the old copy's place: the file is read whole into memory of the copy's own,
    // then added in one step, which replaces the old copy once the new one lasts.
    std::unique_ptr<uint8_t[]> pData(new (std::nothrow) uint8_t[std::max<uint32_t>(dwSize, 1)]);
    // The nothrow form returns null when memory is short, so the copy fails and the old flash file
    // is still untouched. The size is raised to at least 1 so that an empty file also gets a valid
    // pointer.
    if (pData == nullptr)
        return false;
    ULONG dwActual = 0;
    // The first read must deliver exactly dwSize bytes, which catches a source that shrank. The
    // second asks for one byte more and must find none, which catches one that grew. Both run
    // before the flash is touched.
    if (ReadPiece(&m_SrcFile, pData.get(), dwSize, &dwActual) != FX_SUCCESS || dwActual != dwSize ||
        ReadPiece(&m_SrcFile, m_abyCopyBuffer1, 1, &dwActual) != FX_SUCCESS || dwActual != 0)
        return false;
    return flash_add_within(szFlashName, 0, "", pData.get(), dwSize) == FlashWrite::Stored;
}

UINT CFileSystem_SD::CopyFlashToFlash(const char* szSource, const char* szDestination)
{
    tfshdr* pHeader = mon_tfsstat(szSource + kPrefixLength);
    if (pHeader == nullptr)
        return FS_SD_COPY_FAILED;
    // Checked while still signed: cast to unsigned, a negative length would look like a huge file.
    const int32_t nSize = tfshdr_datalen(pHeader);
    if (nSize < 0)
        return FS_SD_COPY_FAILED;
    if (!FlashHasRoom(szDestination + kPrefixLength, static_cast<uint32_t>(nSize)))
        return FS_SD_COPY_FAILED;
    // The add runs as one call in which this code cannot feed the watchdog, so it is switched off
    // for that time. No return may be put between the two calls, or it would stay off.
    mon_enawatchdog(0);
    const FlashWrite eResult = flash_add_within(szDestination + kPrefixLength, 0, "", tfshdr_data(pHeader),
                                                static_cast<uint32_t>(nSize));
    mon_enawatchdog(1);
    return eResult == FlashWrite::Stored ? FX_SUCCESS : FS_SD_COPY_FAILED;
}

// Picks one of four routes by the prefixes of the two names. The caller must hold the lock,
// because the routes share m_SrcFile, the copy buffer and a static record.
UINT CFileSystem_SD::Copy(const char* szSource, const char* szDestination)
{
    const bool bFromFlash = IsFlashName(szSource);
    const bool bToFlash = IsFlashName(szDestination);
    if (bFromFlash && bToFlash)
        return CopyFlashToFlash(szSource, szDestination);
    if (bFromFlash)
        return CopyFlashToCard(szSource, szDestination);
    if (bToFlash)
        return CopyCardToFlash(szSource, szDestination);
    return CopyCardToCard(szSource, szDestination);
}

UINT CFileSystem_SD::CopyNamed(const char* szSource, bool bMove, const char* szFormat, va_list args)
{
    char szDestination[FS_SD_NAME_SIZE];
    // The name is expanded before the lock is taken, so a refused name returns without an Unlock.
    if (!FormatName(szDestination, szFormat, args) || szSource == nullptr)
        return FS_SD_COPY_FAILED;
    Lock();
    UINT nResult = Copy(szSource, szDestination);
    // For a move the source is deleted only once the copy has succeeded. If that deletion fails,
    // the move is reported as failed although the new copy exists.
    if (nResult == FX_SUCCESS && bMove)
        nResult = Remove(szSource);
    Unlock();
    return nResult == FX_SUCCESS ? FX_SUCCESS : FS_SD_COPY_FAILED;
}

// Only the destination is a format; the source is taken literally. For example cp("TEST1.BIN",
// "/TEST1/%d.BIN", 7) writes "/TEST1/7.BIN".
UINT CFileSystem_SD::cp(const char* szSource, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const UINT nResult = CopyNamed(szSource, false, szFormat, args);
    va_end(args);
    return nResult;
}

UINT CFileSystem_SD::mv(const char* szSource, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const UINT nResult = CopyNamed(szSource, true, szFormat, args);
    va_end(args);
    return nResult;
}

// Compares a flash or card file with a card file: the prefix is looked for in the first name only,
// and the second is opened on the card in any case. Equal contents give FX_SUCCESS, unequal ones
// FS_SD_DIFFERENT, and other values tell why no comparison was made. Both copy buffers and both
// file objects are in use, so the lock is held throughout.
UINT CFileSystem_SD::cmp(const char* szFirst, const char* szFormat, ...)
{
    char szSecond[FS_SD_NAME_SIZE];
    va_list args;
    va_start(args, szFormat);
    const bool bNamed = FormatName(szSecond, szFormat, args);
    va_end(args);
    if (!bNamed || szFirst == nullptr)
        return FX_INVALID_NAME;
    Lock();
    const bool bFlash = IsFlashName(szFirst);
    FLASH_HOLD hold{};
    UINT nStatus = FX_SUCCESS;
    if (bFlash)
    {
        const tfshdr* pHeader = flash_hold_take(&hold, mon_tfsstat(szFirst + kPrefixLength));
        if (pHeader == nullptr || tfshdr_datalen(pHeader) < 0)
        {
            Unlock();
            return FX_NOT_FOUND;
        }
    }
    else
    {
        nStatus = fx_file_open(&m_Media, &m_SrcFile, szFirst, FX_OPEN_FOR_READ);
        // A file whose seek failed is closed at once, so beyond this block an error status means
        // that no source file is open.
        if (nStatus == FX_SUCCESS && (nStatus = fx_file_seek(&m_SrcFile, 0)) != FX_SUCCESS)
            fx_file_close(&m_SrcFile);
        if (nStatus != FX_SUCCESS)
        {
            Unlock();
            return nStatus;
        }
    }
    nStatus = fx_file_open(&m_Media, &m_DstFile, szSecond, FX_OPEN_FOR_READ);
    if (nStatus == FX_SUCCESS && (nStatus = fx_file_seek(&m_DstFile, 0)) != FX_SUCCESS)
        fx_file_close(&m_DstFile);
    if (nStatus != FX_SUCCESS)
    {
        // The flash source is only a hold record, with no FileX file to close.
        if (!bFlash)
            fx_file_close(&m_SrcFile);
        Unlock();
        return nStatus;
    }

    // Both files are closed even if the first close fails, and the first error is the one
    // returned.
    const auto closeBoth = [&]() -> UINT
    {
        UINT nClose = FX_SUCCESS;
        if (!bFlash)
            nClose = fx_file_close(&m_SrcFile);
        const UINT nSecond = fx_file_close(&m_DstFile);
        return nClose != FX_SUCCESS ? nClose : nSecond;
    };
    uint32_t dwOffset = 0;
    UINT nResult = FX_SUCCESS;
    // Each way out of the loop closes the files and sets nResult before the break, so that the
    // single Unlock below serves them all.
    for (;;)
    {
        mon_watchdog();
        ULONG dwFirst = 0;
        if (bFlash)
        {
            const long nPiece = flash_hold_read(&hold, dwOffset, m_abyCopyBuffer1, FS_SD_COPY_BUFFER_SIZE);
            if (nPiece < 0)
            {
                closeBoth();
                nResult = FX_NOT_FOUND;
                break;
            }
            dwFirst = static_cast<ULONG>(nPiece);
        }
        else if ((nStatus = ReadPiece(&m_SrcFile, m_abyCopyBuffer1, FS_SD_COPY_BUFFER_SIZE, &dwFirst)) !=
                 FX_SUCCESS)
        {
            closeBoth();
            nResult = nStatus;
            break;
        }
        ULONG dwSecond = 0;
        if ((nStatus = ReadPiece(&m_DstFile, m_abyCopyBuffer2, FS_SD_COPY_BUFFER_SIZE, &dwSecond)) !=
            FX_SUCCESS)
        {
            closeBoth();
            nResult = nStatus;
            break;
        }
        // Only the flash source needs the offset; FileX keeps the position of the card files
        // itself.
        dwOffset += dwFirst;
        // The lengths are compared first, so memcmp runs over bytes that both reads delivered. If
        // one file is the beginning of the other, the piece where the shorter one ends differs in
        // length.
        if (dwFirst != dwSecond || std::memcmp(m_abyCopyBuffer1, m_abyCopyBuffer2, dwFirst) != 0)
        {
            closeBoth();
            nResult = FS_SD_DIFFERENT;
            break;
        }
        // Both pieces are equal and short here, so both files ended together. Files that fill the
        // last buffer exactly take one more round, with two empty pieces.
        if (dwFirst < FS_SD_COPY_BUFFER_SIZE)
        {
            nResult = closeBoth();
            break;
        }
    }
    Unlock();
    return nResult;
}

// --- Deleting -------------------------------------------------------------------------------------

UINT CFileSystem_SD::Remove(const char* szName)
{
    // Without a star the name is deleted directly. With one, the entries of the current directory
    // are matched, and the caller must hold the lock because szEntry is static.
    const char* pStar = std::strchr(szName, '*');
    if (pStar == nullptr)
        return fx_file_delete(&m_Media, szName);
    const size_t nLength = std::strlen(szName);
    enum
    {
        kAll,
        kSuffix,
        kPrefix
    } kind;
    // Three patterns are known: "*" alone, a leading star as in "*.BIN", and a trailing star as in
    // "TEST*". A star in the middle, as in "A*B", deletes nothing and gives FX_NOT_FOUND.
    if (nLength == 1)
        kind = kAll;
    else if (szName[0] == '*')
        kind = kSuffix;
    else if (szName[nLength - 1] == '*' && pStar == szName + nLength - 1)
        kind = kPrefix;
    else
        return FX_NOT_FOUND;
    // For "*.BIN" the length is 5, so the suffix is the 4 characters ".BIN"; for "TEST*" the
    // prefix is the first 4 characters. Either way the star is the one left out.
    const char* szSuffix = szName + 1;
    const size_t nSuffix = nLength - 1;
    const size_t nPrefix = nLength - 1;

    static char szEntry[FX_MAX_LONG_NAME_LEN];
    bool bAttempted = false;
    UINT nStatus = fx_directory_first_full_entry_find(&m_Media, szEntry, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr);
    while (nStatus == FX_SUCCESS)
    {
        const size_t nEntry = std::strlen(szEntry);
        bool bMatch = false;
        // The directory's own two entries are passed over even for "*". In the suffix test the
        // length is checked first, since a shorter entry would make the start of the comparison
        // lie before the buffer.
        if (std::strcmp(szEntry, ".") == 0 || std::strcmp(szEntry, "..") == 0)
            bMatch = false;
        else if (kind == kAll)
            bMatch = true;
        else if (kind == kSuffix)
            bMatch = nEntry >= nSuffix && std::memcmp(szEntry + nEntry - nSuffix, szSuffix, nSuffix) == 0;
        else
            bMatch = std::strncmp(szEntry, szName, nPrefix) == 0;
        if (bMatch)
        {
            // The status of a single deletion is not kept: the result tells whether a matching
            // entry was met, not whether it could be deleted.
            fx_file_delete(&m_Media, szEntry);
            bAttempted = true;
        }
        nStatus = fx_directory_next_full_entry_find(&m_Media, szEntry, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    }
    return bAttempted ? FX_SUCCESS : FX_NOT_FOUND;
}

// The name is a format like cp's destination, and a star in the expanded text makes it a pattern
// for Remove.
UINT CFileSystem_SD::rm(const char* szFormat, ...)
{
    char szName[FS_SD_NAME_SIZE];
    va_list args;
    va_start(args, szFormat);
    const bool bNamed = FormatName(szName, szFormat, args);
    va_end(args);
    if (!bNamed)
        return FX_INVALID_NAME;
    Lock();
    const UINT nStatus = Remove(szName);
    Unlock();
    return nStatus;
}

// --- Card events ----------------------------------------------------------------------------------

void CFileSystem_SD::EventHandler()
{
    if (m_bEventsCreated == 0)
        return;
    Lock();
    // The presence is polled and compared with the last known state, so a change is noticed even
    // without a call of RxIsr. Both set the same flags, and a change seen by both before the flags
    // are read is handled once.
    if (m_byCardPresent != 0xFF)
    {
        const uint8_t byPresent = static_cast<uint8_t>(sd_card_is_card_present());
        if (byPresent != m_byCardPresent)
            tx_event_flags_set(&m_Events, byPresent != 0 ? FS_SD_EVENT_INSERTED : FS_SD_EVENT_REMOVED, TX_OR);
        m_byCardPresent = byPresent;
    }
    ULONG dwActual = 0;
    // Removal is handled before insertion, so when both flags are set the old media is closed
    // before the new one is opened. TX_OR_CLEAR takes the flag away as it is read, and TX_NO_WAIT
    // keeps the handler from blocking when there is no event.
    if (tx_event_flags_get(&m_Events, FS_SD_EVENT_REMOVED, TX_OR_CLEAR, &dwActual, TX_NO_WAIT) == TX_SUCCESS)
    {
        Say("CFS_SD::EH closing media\r\n");
        media_close();
    }
    if (tx_event_flags_get(&m_Events, FS_SD_EVENT_INSERTED, TX_OR_CLEAR, &dwActual, TX_NO_WAIT) == TX_SUCCESS)
    {
        Say("CFS_SD::EH opening media\r\n");
        // A card taken out and put back before anyone looked still holds the old media open.
        if (m_Media.fx_media_id == FX_MEDIA_ID)
            media_close();
        media_open();
    }
    Unlock();
}

void CFileSystem_SD::RxIsr()
{
    // Each change is reported, handed to the event handler and acknowledged.
    const auto notice = [this](const char* szChange, ULONG dwEvent)
    {
        mon_printf("card %s\r\n", szChange);
        // The flag is only set here; closing and opening the media is left to EventHandler, which
        // takes the lock and may wait for it.
        if (m_bEventsCreated != 0)
            tx_event_flags_set(&m_Events, dwEvent, TX_OR);
        bus_write16(kCardDetectClear, 0);
    };
    // Read once before anything is acknowledged, so that writing the clear register for a removal
    // cannot hide an insertion shown in the same reading.
    const uint16_t wDetect = bus_read16(kCardDetectRegister);
    if ((wDetect & kCardDetectRemoved) != 0)
        notice("removed", FS_SD_EVENT_REMOVED);
    if ((wDetect & kCardDetectInserted) != 0)
        notice("inserted", FS_SD_EVENT_INSERTED);
}

// --- Self-test ------------------------------------------------------------------------------------

void CFileSystem_SD::worker_timer_expiration_callback(ULONG_PTR dwInput)
{
    CFileSystem_SD* pThis = reinterpret_cast<CFileSystem_SD*>(dwInput);
    // A timer callback must not block, so it only wakes the worker, which suspends itself at the
    // end of each round; the card work is done in the worker's thread.
    tx_thread_resume(&pThis->m_WorkerThread);
}

void CFileSystem_SD::worker_thread_entry(ULONG_PTR dwInput)
{
    CFileSystem_SD* pThis = reinterpret_cast<CFileSystem_SD*>(dwInput);
    if (pThis->m_byDelete != 0)
        mon_printf("filex sd worker thread startup with delete\r\n");
    else
        mon_printf("filex sd worker thread startup without delete\r\n");
    // The results are not looked at: on a card used before, the folders are there already and
    // creating them fails.
    pThis->mkdir("TEST1");
    pThis->mkdir("TEST2");
    if (pThis->cp("/tfs/TEST1.BIN", "TEST1.BIN") != FX_SUCCESS)
        mon_printf("failed to load TEST1.BIN to the SD Card\r\n");
    pThis->media_flush();
    if (pThis->cp("/tfs/TEST2.BIN", "TEST2.BIN") != FX_SUCCESS)
        mon_printf("failed to load TEST2.BIN to the SD Card\r\n");
    pThis->media_flush();
    if (pThis->cmp("/tfs/TEST1.BIN", "TEST1.BIN") != FX_SUCCESS)
        mon_printf("/tfs/TEST1.BIN differs from TEST1.BIN\r\n");
    pThis->media_flush();
    if (pThis->cmp("/tfs/TEST2.BIN", "TEST2.BIN") != FX_SUCCESS)
        mon_printf("/tfs/TEST2.BIN differs from TEST2.BIN\r\n");

    // Each round copies the two card files under a new number, compares the copies with their
    // sources and then sleeps until it is resumed. The media is flushed between the steps.
    for (uint32_t n = 0;; n++)
    {
        // The numbers start at 1, so the first round writes "/TEST1/1.BIN" and "/TEST2/1.BIN".
        const int nFile = static_cast<int>(n + 1);
        pThis->media_flush();
        // Called in each round so that a card changed between two rounds is closed or opened
        // before the copies begin.
        pThis->EventHandler();
        mon_printf("Count:%d\r\n", static_cast<int>(n));
        // The constructor sets both values to 0 and this test only reads them; they are looked at
        // before and after the copies, and printed once one is no longer 0.
        if (pThis->m_Boundary1 != 0 || pThis->m_Boundary2 != 0)
        {
            mon_printf("m_Boundary1.:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary1));
            mon_printf("m_Boundary2.:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary2));
        }
        if (pThis->cp("TEST1.BIN", "/TEST1/%d.BIN", nFile) != FX_SUCCESS)
            mon_printf("failed to copy TEST1.BIN to Test Directory\r\n");
        pThis->media_flush();
        if (pThis->cp("TEST2.BIN", "/TEST2/%d.BIN", nFile) != FX_SUCCESS)
            mon_printf("failed to copy TEST2.BIN to Test Directory\r\n");
        pThis->media_flush();
        if (pThis->cmp("TEST1.BIN", "/TEST1/%d.BIN", nFile) != FX_SUCCESS)
        {
            mon_printf("TEST1.BIN differs from /TEST1/%d.BIN\r\n", nFile);
            mon_printf("m_Boundary1:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary1));
            mon_printf("m_Boundary2:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary2));
        }
        pThis->media_flush();
        if (pThis->cmp("TEST2.BIN", "/TEST2/%d.BIN", nFile) != FX_SUCCESS)
        {
            mon_printf("TEST2.BIN differs from /TEST2/%d.BIN\r\n", nFile);
            mon_printf("m_Boundary1:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary1));
            mon_printf("m_Boundary2:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary2));
        }
        pThis->media_flush();
        if (pThis->m_Boundary1 != 0 || pThis->m_Boundary2 != 0)
        {
            mon_printf("m_Boundary1..:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary1));
            mon_printf("m_Boundary2..:0x%08X\r\n", static_cast<unsigned>(pThis->m_Boundary2));
        }
        // With the flag set, the round's two copies are removed again, so the test does not fill
        // the card; without it each round leaves two more files.
        if (pThis->m_byDelete != 0)
        {
            if (pThis->rm("/TEST1/%d.BIN", nFile) != FX_SUCCESS)
                mon_printf("failed to delete /TEST1/%d.BIN\r\n", nFile);
            pThis->media_flush();
            if (pThis->rm("/TEST2/%d.BIN", nFile) != FX_SUCCESS)
                mon_printf("failed to delete /TEST2/%d.BIN\r\n", nFile);
            pThis->media_flush();
        }
        // The thread suspends itself here, and the next resume goes on with the following number.
        tx_thread_suspend(&pThis->m_WorkerThread);
    }
}
