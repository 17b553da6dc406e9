// The system manager's files: single files mirrored between the monitor's flash and the SD card,
// whole-file reads and appends on the card, the controller's identity in GUID.DAT, and the
// automatic reboot at the configured time.
#include "SystemManager.h"

#include "Managers.h"
#include "card_files.h"
#include "card_room.h"
#include "mon_services.h"
#include "own_flash_files.h"
#include "shared_buffers.h"
#include "startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int64_t kSecondsPerDay = 86400;
// The reboot fires at the first check within this many seconds after the configured time.
constexpr int64_t kRebootWindow = 60;
constexpr uint32_t kTicksPerSecond = 100;
const char kGuidName[] = "GUID.DAT";
const char kConfigName[] = "CONFIG.XML";
// Used in place of a missing or malformed "ETHERADD" so that the identity stays hexadecimal.
const char kNoMac[] = "00:00:00:00:00:00";

FX_MEDIA* Media()
{
    return &g_FileSystem_SD.m_Media;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-".
bool IsIdentity(const char* p, size_t nLength)
{
    if (nLength != GUID_LENGTH)
        return false;
    for (size_t i = 0; i < GUID_LENGTH; i++)
    {
        const bool bDash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (bDash ? p[i] != '-' : !IsHexDigit(p[i]))
            return false;
    }
    return true;
}

// "hh:hh:hh:hh:hh:hh", as the identity takes its first twelve digits from it.
bool IsMacText(const char* s)
{
    if (s == nullptr || strlen(s) != 17)
        return false;
    for (int i = 0; i < 17; i++)
        if ((i % 3 == 2) ? s[i] != ':' : !IsHexDigit(s[i]))
            return false;
    return true;
}

// Whether the card's copy of a flash file is that file already: its entry gives the flash file's
// size and time (to the two seconds the card's entries keep) and it holds the same bytes.
bool CardCopyIsCurrent(const char* szName, tfshdr* pHeader)
{
    const int32_t nLength = tfshdr_datalen(pHeader);
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    if (nLength < 0 ||
        fx_directory_information_get(Media(), szName, &nAttributes, &dwSize, &nYear, &nMonth, &nDay, &nHour,
                                     &nMinute, &nSecond) != FX_SUCCESS ||
        dwSize != static_cast<ULONG>(nLength))
        return false;
    struct tm t;
    g_Peripheral.m_Clock.ConvertSecondsToStruct(tfshdr_mtime(pHeader), &t);
    const bool bSameTime =
        nYear == static_cast<UINT>(t.tm_year + 1900) && nMonth == static_cast<UINT>(t.tm_mon + 1) &&
        nDay == static_cast<UINT>(t.tm_mday) && nHour == static_cast<UINT>(t.tm_hour) &&
        nMinute == static_cast<UINT>(t.tm_min) && nSecond == static_cast<UINT>(t.tm_sec / 2 * 2);
    return bSameTime && card_file_holds(szName, tfshdr_data(pHeader), static_cast<uint32_t>(nLength)) != 0;
}

} // namespace

// --- The file system's time ---------------------------------------------------------------------

void CSystemManager::SetCardTimeToClock()
{
    g_Peripheral.m_Clock.SetCardClock(g_Peripheral.m_Clock.GetGMTime(true));
}

bool CSystemManager::StampCardFile(const char* szName, uint32_t dwUtcSeconds)
{
    if (!g_SystemManager.IsCardReady())
        return false;
    struct tm t;
    g_Peripheral.m_Clock.ConvertSecondsToStruct(dwUtcSeconds, &t);
    return fx_file_date_time_set(Media(), szName, static_cast<UINT>(t.tm_year + 1900),
                                 static_cast<UINT>(t.tm_mon + 1), static_cast<UINT>(t.tm_mday),
                                 static_cast<UINT>(t.tm_hour), static_cast<UINT>(t.tm_min),
                                 static_cast<UINT>(t.tm_sec)) == FX_SUCCESS;
}

void CSystemManager::FlushCard()
{
    if (g_SystemManager.IsCardReady())
        fx_media_flush(Media());
}

void CSystemManager::LockMirror()
{
    // Start-up context: no other thread runs.
    if (tx_thread_identify() != nullptr)
    {
        if (m_bMirrorMutexCreated == 0 &&
            tx_mutex_create(&m_MirrorMutex, "SystemFileMutex", TX_INHERIT) == TX_SUCCESS)
            m_bMirrorMutexCreated = 1;
        if (m_bMirrorMutexCreated != 0)
            tx_mutex_get(&m_MirrorMutex, TX_WAIT_FOREVER);
    }
    m_nMirrorDepth++;
}

void CSystemManager::UnlockMirror()
{
    m_nMirrorDepth--;
    if (tx_thread_identify() != nullptr && m_bMirrorMutexCreated != 0)
        tx_mutex_put(&m_MirrorMutex);
}

// --- Mirroring ----------------------------------------------------------------------------------

void CSystemManager::NoteMirror(const char* szName, bool bCurrent, UINT nStatus)
{
    auto it = std::find(m_StaleMirrors.begin(), m_StaleMirrors.end(), szName);
    if (bCurrent)
    {
        if (it != m_StaleMirrors.end())
            m_StaleMirrors.erase(it);
        return;
    }
    if (it != m_StaleMirrors.end())
        return;
    m_StaleMirrors.emplace_back(szName);
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText, "SDCARD MIRROR ERROR = %u %s", static_cast<unsigned>(nStatus), szName);
    g_Log.AddEntry(11, szText);
}

void CSystemManager::RetryStaleMirrors()
{
    if (m_nMirrorDepth != 1 || m_StaleMirrors.empty())
        return;
    const std::vector<std::string> stale = m_StaleMirrors;
    for (const std::string& name : stale)
        Write_SDCard_File(name.c_str());
}

int CSystemManager::Write_SDCard_File(const char* szName)
{
    if (szName == nullptr || m_dwSyncMode == SYSTEM_SYNC_OFF || !IsCardReady())
        return 0;
    LockMirror();
    RetryStaleMirrors();
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
    {
        const UINT nDeleted = card_delete_file_waiting(szName);
        NoteMirror(szName, nDeleted == FX_SUCCESS || nDeleted == FX_NOT_FOUND, nDeleted);
        UnlockMirror();
        return 0;
    }
    mon_watchdog();
    // A copy that is the flash file already stays as it is (every start mirrors the same files).
    if (CardCopyIsCurrent(szName, pHeader))
    {
        NoteMirror(szName, true, FX_SUCCESS);
        SetCardTimeToClock();
        UnlockMirror();
        return 1;
    }
    // The card's copy is rewritten through a working copy that takes its place whole, waiting a
    // little for a reader of it: a cut leaves the old copy or the new one. A copy that could not
    // be made whole (a full card) would leave the old one, which a later synchronisation could
    // take for the newer file and bring back into the flash (another controller's GUID.DAT or
    // KEY.XML): it goes, so that the flash's copy is the only one until the card takes it.
    // The copy of a file a host gave the flash (the firmware image, the translation table) takes
    // the room a host's file may take on the card, never the room kept for the controller's own
    // files: without it, it waits for a later mirror, said once.
    const int32_t nLength = tfshdr_datalen(pHeader);
    const bool bRoom = nLength >= 0 && (card_is_own_file(szName) != 0 ||
                                        card_takes_host_file(static_cast<uint32_t>(nLength)));
    const bool bCopied = bRoom && card_rewrite_file(szName, tfshdr_data(pHeader),
                                                    static_cast<uint32_t>(nLength)) == FX_SUCCESS;
    if (bCopied) // the card's copy carries the flash file's time
    {
        StampCardFile(szName, tfshdr_mtime(pHeader));
        NoteMirror(szName, true, FX_SUCCESS);
    }
    else
    {
        const UINT nDeleted = card_delete_file_waiting(szName);
        const bool bGone = nDeleted == FX_SUCCESS || nDeleted == FX_NOT_FOUND;
        NoteMirror(szName, bRoom && bGone, bGone ? FX_NO_MORE_SPACE : nDeleted);
    }
    SetCardTimeToClock();
    UnlockMirror();
    return bCopied ? 1 : 0;
}

int CSystemManager::Read_SDCard_File(const char* szName)
{
    LockMirror();
    tfshdr* pHeader = mon_tfsstat(szName);
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    // Only files the flash holds are refreshed from the card, and only when the card's entry
    // tells the size and time of its copy.
    if (pHeader == nullptr ||
        fx_directory_information_get(Media(), szName, &nAttributes, &dwSize, &nYear, &nMonth, &nDay, &nHour,
                                     &nMinute, &nSecond) != FX_SUCCESS)
    {
        fx_file_close(&m_File);
        UnlockMirror();
        return 0;
    }
    mon_watchdog();
    struct tm tmCard = {};
    tmCard.tm_year = static_cast<int>(nYear) - 1900;
    tmCard.tm_mon = static_cast<int>(nMonth) - 1;
    tmCard.tm_mday = static_cast<int>(nDay);
    tmCard.tm_hour = static_cast<int>(nHour);
    tmCard.tm_min = static_cast<int>(nMinute);
    tmCard.tm_sec = static_cast<int>(nSecond);
    const uint32_t dwCardTime = static_cast<uint32_t>(CClock::ConvertStructToSeconds(&tmCard));
    const int64_t qwDifference = static_cast<int64_t>(tfshdr_mtime(pHeader)) - dwCardTime;
    // Copies of one size saved within a few seconds of each other are the same file only when
    // they hold the same bytes: a cut between a save's two writes leaves two such copies that
    // differ (SYSTEM.XML is saved in the flash, then on the card).
    if (static_cast<int64_t>(dwSize) == tfshdr_datalen(pHeader) && qwDifference >= -SYNC_TIME_TOLERANCE &&
        qwDifference <= SYNC_TIME_TOLERANCE &&
        card_file_holds(szName, tfshdr_data(pHeader), static_cast<uint32_t>(dwSize)) != 0)
    {
        fx_file_close(&m_File);
        UnlockMirror();
        return 0;
    }

    char szFlags[4] = {};
    int nFlags = 0;
    const uint32_t dwFlags = tfshdr_flags(pHeader);
    if (dwFlags & TFS_FLAG_BRUN)
        szFlags[nFlags++] = 'b';
    if (dwFlags & TFS_FLAG_EXE)
        szFlags[nFlags++] = 'E';
    if (dwFlags & TFS_FLAG_PROTECTED)
        szFlags[nFlags++] = 'p';

    // The copy goes through shared buffer 1, which bounds what can be taken.
    uint8_t* pBuffer = dwSize <= BUFFER1_SIZE ? GetBuffer1() : nullptr;
    if (pBuffer == nullptr)
    {
        fx_file_close(&m_File);
        UnlockMirror();
        return 0;
    }
    m_pCopyBuffer = pBuffer;
    ULONG dwRead = 0;
    UINT nStatus = dwSize > 0 ? fx_file_read(&m_File, pBuffer, dwSize, &dwRead) : FX_SUCCESS;
    if (nStatus == FX_SUCCESS && dwRead != dwSize)
        nStatus = FX_END_OF_FILE;
    const UINT nClose = fx_file_close(&m_File);
    if (nStatus != FX_SUCCESS || nClose != FX_SUCCESS)
    {
        m_pCopyBuffer = nullptr;
        PutBuffer1();
        UnlockMirror();
        // Said with the locks given back: the console may wait for a peer.
        if (nStatus != FX_SUCCESS)
            mon_printf("read error - %d\n", (int)nStatus);
        if (nClose != FX_SUCCESS)
            mon_printf("close error - %d\n", (int)nClose);
        return 0;
    }

    // The add replaces the flash copy only once the new one is stored whole, so a flash with no
    // room keeps the old copy.
    g_ExternalTimeStamp = dwCardTime;
    int nAdded = TFS_OKAY;
    const FlashWrite eAdded =
        flash_add_own(own_flash_kind(szName), szName, szFlags, pBuffer, dwSize, &nAdded);
    m_pCopyBuffer = nullptr;
    PutBuffer1();
    if (eAdded != FlashWrite::Stored)
    {
        // The time stamp was not taken: it must not reach the next file stored.
        g_ExternalTimeStamp = 0;
        char szText[40];
        snprintf(szText, sizeof szText, "SDCARD SYNC ERROR = %d", nAdded);
        g_Log.AddEntry(11, szText);
        UnlockMirror();
        return 0;
    }
    pHeader = mon_tfsstat(szName);
    if (pHeader != nullptr && tfshdr_mtime(pHeader) == dwCardTime)
    {
        UnlockMirror();
        return 1;
    }
    // The next synchronisation then copies the flash file back.
    fx_file_delete(Media(), szName);
    UnlockMirror();
    return 0;
}

int CSystemManager::Take_SDCard_File(const char* szName)
{
    if (szName == nullptr || !IsCardReady())
        return 0;
    LockMirror();
    const int nTaken =
        fx_file_open(Media(), &m_File, szName, FX_OPEN_FOR_READ) == FX_SUCCESS ? Read_SDCard_File(szName) : 0;
    UnlockMirror();
    return nTaken;
}

int CSystemManager::Sync_SDCard_File(const char* szName)
{
    if (szName == nullptr)
        return SYNC_NOTHING_DONE;
    LockMirror();
    if (m_dwSyncMode != SYSTEM_SYNC_OFF && IsCardReady())
        RetryStaleMirrors();
    int nResult;
    if (m_dwSyncMode == SYSTEM_SYNC_FLASH_FIRST && Write_SDCard_File(szName) == 1)
        nResult = SYNC_WRITTEN_TO_CARD;
    else if (m_dwSyncMode == SYSTEM_SYNC_FLASH_FIRST && IsCardReady() && mon_tfsstat(szName) != nullptr)
        // The flash's copy comes first: a card copy it could not replace (a full or protected
        // card) is never taken back in its place.
        nResult = SYNC_NOTHING_DONE;
    else if (m_dwSyncMode == SYSTEM_SYNC_OFF)
        nResult = SYNC_NOTHING_DONE;
    else if (!IsCardReady())
        nResult = SYNC_NO_CARD;
    else
    {
        const UINT nOpen = fx_file_open(Media(), &m_File, szName, FX_OPEN_FOR_READ);
        if (nOpen == FX_SUCCESS)
            nResult = Read_SDCard_File(szName) == 1 ? SYNC_TAKEN_FROM_CARD : SYNC_NOTHING_DONE;
        else
        {
            if (nOpen == FX_FILE_CORRUPT)
            {
                fx_file_close(&m_File);
                fx_file_delete(Media(), szName);
            }
            nResult = Write_SDCard_File(szName) == 1 ? SYNC_WRITTEN_TO_CARD : SYNC_NOTHING_DONE;
        }
    }
    UnlockMirror();
    return nResult;
}

int CSystemManager::Remove_SDCard_File(const char* szName)
{
    if (!IsCardReady())
        return 1;
    fx_file_delete(Media(), szName);
    return 0;
}

UINT CSystemManager::Append_SDCard_File(const char* szName, const void* pData, unsigned long dwLength,
                                        bool bTruncate)
{
    if (!IsCardReady())
        return 1;
    if (szName == nullptr || (pData == nullptr && dwLength != 0))
        return FX_PTR_ERROR;
    static FX_FILE s_File; // the update client is the only caller
    // A file that cannot go (a reader has it open) is not appended to instead.
    if (bTruncate)
    {
        const UINT nDeleted = fx_file_delete(Media(), szName);
        if (nDeleted != FX_SUCCESS && nDeleted != FX_NOT_FOUND)
            return nDeleted;
    }
    UINT nStatus = fx_file_open(Media(), &s_File, szName, FX_OPEN_FOR_WRITE);
    if (nStatus != FX_SUCCESS)
    {
        nStatus = fx_file_create(Media(), szName);
        if (nStatus != FX_SUCCESS)
            return nStatus;
        nStatus = fx_file_open(Media(), &s_File, szName, FX_OPEN_FOR_WRITE);
        if (nStatus != FX_SUCCESS)
            return nStatus;
    }
    if (dwLength > 0)
    {
        nStatus = fx_file_write(&s_File, pData, dwLength);
        if (nStatus != FX_SUCCESS)
        {
            fx_file_close(&s_File);
            return nStatus;
        }
    }
    return fx_file_close(&s_File);
}

uint32_t CSystemManager::OpenFileToBuffer(const char* szName, uint8_t* pBuffer, unsigned long dwSize)
{
    if (szName == nullptr || pBuffer == nullptr || dwSize == 0)
        return 0;
    if (IsCardReady())
    {
        // A file that opens on the card decides, without falling back to the flash.
        uint32_t dwRead = 0;
        const int nResult = card_read_file(szName, pBuffer, dwSize, &dwRead);
        if (nResult != CARD_FILE_MISSING)
            return nResult == CARD_FILE_OK ? dwRead : 0;
    }
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return 0;
    const int32_t nLength = tfshdr_datalen(pHeader);
    if (nLength < 0 || static_cast<unsigned long>(nLength) >= dwSize)
        return 0;
    if (mon_tfsopen_within(szName, TFS_OPEN_COPY, pBuffer, static_cast<uint32_t>(nLength)) != nLength)
        return 0;
    return static_cast<uint32_t>(nLength);
}

// --- Identity -----------------------------------------------------------------------------------

int CSystemManager::GenerateGUID(char* pOut)
{
    if (pOut == nullptr)
        return 0;
    // Seeded from the clock's last reading; each further identity of this run moves the seed on,
    // so two identities made within one second still differ.
    const uint32_t dwSeconds =
        static_cast<uint32_t>(CClock::ConvertStructToSeconds(&g_Peripheral.m_Clock.m_tmLastLocal));
    srand(dwSeconds + m_dwGuidCount++ * 0x9E3779B9u);
    const char* szMac = mon_getenv("ETHERADD");
    if (!IsMacText(szMac))
        szMac = kNoMac;
    char szText[200] = {};
    snprintf(szText, sizeof szText, "%s%X%X", szMac, dwSeconds, static_cast<unsigned>(rand()));
    while (strlen(szText) < 37)
    {
        const size_t n = strlen(szText);
        snprintf(szText + n, sizeof szText - n, "%X", static_cast<unsigned>(rand()));
    }
    static const uint8_t kFromText[GUID_LENGTH] = {0,  1,  3,  4,  6,  7,  9,  10, 0,  12, 13, 15,
                                                   16, 0,  17, 18, 19, 20, 0,  21, 22, 23, 24, 0,
                                                   25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    for (int i = 0; i < GUID_LENGTH; i++)
    {
        const bool bDash = (i == 8 || i == 13 || i == 18 || i == 23);
        pOut[i] = bDash ? '-' : szText[kFromText[i]];
    }
    return 1;
}

// An identity is five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-"; any other
// text is refused, so that nothing but an identity reaches GUID.DAT and the web services'
// request headers.
int CSystemManager::WriteGUID(const char* szGuid)
{
    if (szGuid == nullptr || !IsIdentity(szGuid, strnlen(szGuid, GUID_LENGTH + 1)))
        return 0;
    // An identity the flash did not take is not taken: the old one stays in force.
    if (flash_add_own(OwnFlash::GuidDat, kGuidName, "", reinterpret_cast<const uint8_t*>(szGuid),
                      GUID_LENGTH) != FlashWrite::Stored)
        return 0;
    m_bRewriteConfig = 1;
    return 1;
}

char* CSystemManager::GetGUID()
{
    memset(m_szGUID, 0, sizeof m_szGUID);
    if (m_bRewriteConfig != 0)
    {
        // The card's old copies go first, so the synchronisations below copy the new flash files
        // to the card instead of taking the old ones back.
        Remove_SDCard_File(kGuidName);
        Remove_SDCard_File(kConfigName);
        FlushCard();
        g_ConfigFile.ToFile(nullptr, 0);
        Sync_SDCard_File(kConfigName);
        m_bRewriteConfig = 0;
    }
    Sync_SDCard_File(kGuidName);
    tfshdr* pHeader = mon_tfsstat(kGuidName);
    // A GUID.DAT that is not an identity (wrong size, or other text placed on the card) is
    // replaced by a new one.
    if (pHeader == nullptr ||
        !IsIdentity(reinterpret_cast<const char*>(tfshdr_data(pHeader)),
                    static_cast<size_t>(tfshdr_datalen(pHeader) < 0 ? 0 : tfshdr_datalen(pHeader))))
    {
        GenerateGUID(m_szGUID);
        if (flash_add_own(OwnFlash::GuidDat, kGuidName, "", reinterpret_cast<const uint8_t*>(m_szGUID),
                          GUID_LENGTH) != FlashWrite::Stored)
            mon_printf("%s: the flash did not take the new identity; the next start makes another\n",
                       kGuidName);
        Sync_SDCard_File(kGuidName);
    }
    else
        memcpy(m_szGUID, tfshdr_data(pHeader), GUID_LENGTH);
    return m_szGUID;
}

// --- Automatic reboot ---------------------------------------------------------------------------

int CSystemManager::CheckAutoReboot(struct tm* pNow)
{
    const struct tm& reset = m_tmAutoReset;
    if (pNow == nullptr || reset.tm_min < 0 || reset.tm_hour < 0 || reset.tm_mday < 0 || reset.tm_mon < 0 ||
        reset.tm_year < 0 || m_nFrequencyDays <= 0)
        return 0;
    // Both as plain wall-clock times, whatever the DST flag says.
    struct tm now = *pNow;
    now.tm_isdst = 0;
    const int64_t qwDifference =
        CClock::ConvertStructToSeconds(&now) - CClock::ConvertStructToSeconds(&reset);
    if (qwDifference < 0)
        return 0;
    const int64_t qwPastTime = qwDifference % kSecondsPerDay;
    if (qwPastTime > kRebootWindow || (qwDifference / kSecondsPerDay) % m_nFrequencyDays != 0)
        return 0;
    // A controller that started after today's reboot time has had its reboot: it must not
    // restart again while the window lasts.
    if (static_cast<int64_t>(tx_time_get() / kTicksPerSecond) <= qwPastTime)
        return 0;
    g_Log.AddEntry(2, "AUTO RESET TRIGGERED");
    g_Log.m_DebugLogger.Write("AUTO RESET TRIGGERED\r\n\n", true);
    FlushCard();
    mon_restart(1);
    return 1;
}
