// The flash's room for a file, and the reserve the controller keeps there for its own files.
#include "flash_room.h"

#include "Managers.h"
#include "mon_services.h"
#include "own_flash_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// Room for the saves between two compactions of the standard drive. A compaction wins back all
// the drive's dead space and moves the live files behind its first gap; with the reserve less
// its own files' part left to them, a flash that a host filled takes this many bytes of saves
// (some 300 SYSTEM.XML copies) before the next one (bench/bench_flash.cpp).
constexpr uint64_t kSaveRoom = 128 * 1024;

bool IsProtected(const tfshdr* pHeader)
{
    return (tfshdr_flags(pHeader) & TFS_FLAG_PROTECTED) != 0;
}

// The most data whose record fits qwRecord flash bytes.
uint32_t LargestData(uint64_t qwRecord)
{
    const uint64_t qwHeader = flash_record_size(0);
    if (qwRecord < qwHeader)
        return 0;
    uint64_t qwData = std::min<uint64_t>(qwRecord - qwHeader, UINT32_MAX);
    // The record pads its data: a little less data may be needed to fit.
    while (qwData > 0 && flash_record_size(qwData) > qwRecord)
        qwData -= std::min(qwData, flash_record_size(qwData) - qwRecord);
    return static_cast<uint32_t>(qwData);
}

// The saves' room and a new copy of the largest file. The saves are made one at a time, each
// new copy beside its old one for that moment only: the old one's space is dead then, and a
// compaction wins it back for the next.
uint64_t FixedReserve(const OWN_FLASH_FILE* pFiles, int nFiles)
{
    uint64_t qwLargest = 0;
    for (int i = 0; i < nFiles; ++i)
        qwLargest = std::max(qwLargest, flash_record_size(pFiles[i].qwLargest));
    return kSaveRoom + qwLargest;
}

// What the controller keeps for its own files with LOG.XML of dwLogMax bytes, their own space
// counted in: the fixed part, each file at its largest and the reports' room. The same however
// large the files are now.
uint64_t Kept(uint32_t dwLogMax)
{
    OWN_FLASH_FILE files[OWN_FLASH_MOST_KEPT];
    const int nFiles = own_flash_kept_files(files, dwLogMax);
    uint64_t qwKept = FixedReserve(files, nFiles) + OWN_FLASH_REPORT_ROOM;
    for (int i = 0; i < nFiles; ++i)
        qwKept += flash_record_size(files[i].qwLargest);
    return qwKept;
}

// The reserve now, with LOG.XML of dwLogMax bytes: what is kept less what the files take now.
// Each file's room to grow to its largest, which its live copy does not take yet, stays in it:
// the controller's own files grow inside the reserve, never into a host's room.
uint64_t Reserve(uint32_t dwLogMax)
{
    OWN_FLASH_FILE files[OWN_FLASH_MOST_KEPT];
    const int nFiles = own_flash_kept_files(files, dwLogMax);
    uint64_t qwReserve = FixedReserve(files, nFiles);
    for (int i = 0; i < nFiles; ++i)
    {
        const uint64_t qwLargest = flash_record_size(files[i].qwLargest);
        qwReserve += qwLargest - std::min(qwLargest, flash_standard_record(files[i].szName));
    }
    return qwReserve + own_flash_report_room_left();
}

// Whether a compaction of the drive can run now: the host's disk has room for its journal.
bool CompactionRuns(long nDrive)
{
    TfsDriveRoom drive = {0, 0, 0};
    return mon_tfsctrl(TFS_CTRL_HOSTDISKFULL, 0, 0) != 1 &&
           mon_tfsctrl(TFS_CTRL_DRIVEROOM, nDrive, reinterpret_cast<long>(&drive)) == TFS_OKAY &&
           drive.winnable == drive.dead;
}

struct AddWithin
{
    const char* szName;
    uint32_t dwInfo;
    const char* szFlags;
    const uint8_t* pData;
    uint32_t dwSize;
    bool bShort; // refused by the room rule, no add made
};

long AddIfRoom(void* pContext)
{
    AddWithin& add = *static_cast<AddWithin*>(pContext);
    const long nDrive = add.szFlags != nullptr && strchr(add.szFlags, 'p') != nullptr ? TFS_DRIVE_PROTECTED
                                                                                      : TFS_DRIVE_STANDARD;
    add.bShort = add.dwSize > flash_room(add.szName, nDrive);
    if (add.bShort)
        return TFS_ERR_FLASHFULL;
    // The room flash_room gives a file replaced is taken in its old copy's place where the
    // drive has none beside it ("r").
    char szFlags[16];
    const int nFlags = snprintf(szFlags, sizeof szFlags, "%sr", add.szFlags != nullptr ? add.szFlags : "");
    if (nFlags <= 0 || static_cast<size_t>(nFlags) >= sizeof szFlags)
        return TFS_ERR_BADFLAG;
    return mon_tfsadd(add.szName, reinterpret_cast<const char*>(static_cast<uintptr_t>(add.dwInfo)), szFlags,
                      add.pData, static_cast<int>(add.dwSize));
}

} // namespace

void (*g_pfnFlashRoomLooked)() = nullptr;

uint64_t flash_record_size(uint64_t qwSize)
{
    const long nRecord =
        mon_tfsctrl(TFS_CTRL_RECORDSIZE, static_cast<long>(std::min<uint64_t>(qwSize, INT32_MAX)), 0);
    return nRecord > 0 ? static_cast<uint64_t>(static_cast<unsigned long>(nRecord)) : qwSize;
}

uint64_t flash_standard_record(const char* szName)
{
    const tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr || IsProtected(pHeader) || tfshdr_size(pHeader) < 0)
        return 0;
    return flash_record_size(static_cast<uint64_t>(tfshdr_size(pHeader)));
}

uint32_t flash_reserve()
{
    return static_cast<uint32_t>(std::min<uint64_t>(Reserve(g_Log.m_dwMaxLogSize), UINT32_MAX));
}

uint32_t flash_kept()
{
    return static_cast<uint32_t>(std::min<uint64_t>(Kept(g_Log.m_dwMaxLogSize), UINT32_MAX));
}

bool flash_host_disk_short(long nDrive)
{
    return !CompactionRuns(nDrive);
}

FLASH_ROOM flash_room_now(long nDrive)
{
    FLASH_ROOM room = {0, 0, 0, 0, 0};
    TfsDriveRoom drive = {0, 0, 0};
    if (mon_tfsctrl(TFS_CTRL_DRIVEROOM, nDrive, reinterpret_cast<long>(&drive)) != TFS_OKAY)
        return room;
    room.qwErased = drive.erased;
    room.qwDead = drive.winnable;
    room.qwReserve = nDrive == TFS_DRIVE_STANDARD ? flash_reserve() : 0;
    const uint64_t qwAll = room.qwErased + room.qwDead;
    room.dwRoom = qwAll > room.qwReserve ? LargestData(qwAll - room.qwReserve) : 0;
    room.dwErased = room.qwErased > room.qwReserve
                        ? std::min(room.dwRoom, LargestData(room.qwErased - room.qwReserve))
                        : 0;
    if (g_pfnFlashRoomLooked != nullptr)
        g_pfnFlashRoomLooked();
    return room;
}

uint32_t flash_room(const char* szName, long nDrive)
{
    const FLASH_ROOM room = flash_room_now(nDrive);
    const tfshdr* pOld = szName != nullptr ? mon_tfsstat(szName) : nullptr;
    const long nOldDrive = pOld != nullptr && IsProtected(pOld) ? TFS_DRIVE_PROTECTED : TFS_DRIVE_STANDARD;
    if (pOld == nullptr || nOldDrive != nDrive || tfshdr_size(pOld) < 0)
        return room.dwRoom;
    // The add replaces the old copy in one step. Where the drive has no room for the new copy
    // beside the old one, a compaction makes it in the old one's place (the two never take the
    // drive together), while the host's disk has room for its journal. Without that, the new
    // copy is written while the old one still lives, which goes once it lasts: both take the
    // drive for that moment, the reserve giving what it holds beyond the saves.
    const uint64_t qwOldRecord = flash_record_size(static_cast<uint64_t>(tfshdr_size(pOld)));
    const uint64_t qwOld = CompactionRuns(nDrive) ? qwOldRecord : std::min(qwOldRecord, room.qwReserve);
    const uint64_t qwAll = room.qwErased + room.qwDead + qwOld;
    return qwAll > room.qwReserve ? LargestData(qwAll - room.qwReserve) : 0;
}

bool flash_takes_own(uint32_t dwSize)
{
    TfsDriveRoom drive = {0, 0, 0};
    if (mon_tfsctrl(TFS_CTRL_DRIVEROOM, TFS_DRIVE_STANDARD, reinterpret_cast<long>(&drive)) != TFS_OKAY)
        return false;
    return flash_record_size(dwSize) <= static_cast<uint64_t>(drive.erased) + drive.winnable;
}

FlashWrite flash_write_of(int nStatus)
{
    return nStatus == TFS_OKAY ? FlashWrite::Stored : FlashWrite::Refused;
}

FlashWrite flash_add_within(const char* szName, uint32_t dwInfo, const char* szFlags, const uint8_t* pData,
                            uint32_t dwSize, int* pnStatus)
{
    AddWithin add = {szName, dwInfo, szFlags, pData, dwSize, false};
    const int nStatus = static_cast<int>(mon_locked(AddIfRoom, &add));
    if (pnStatus != nullptr)
        *pnStatus = nStatus;
    return add.bShort ? FlashWrite::RoomShort : flash_write_of(nStatus);
}

uint32_t flash_log_room()
{
    const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
    const uint64_t qwAll = room.qwErased + room.qwDead;
    // The reserve with LOG.XML of the size asked, its new copy and its growth past its live copy
    // counted: the largest size whose reserve the room holds.
    auto fits = [qwAll](uint32_t dwLog) { return Reserve(dwLog) <= qwAll; };
    if (!fits(0))
        return 0;
    uint32_t dwLow = 0;
    uint32_t dwHigh = LargestData(qwAll);
    while (dwLow < dwHigh)
    {
        const uint32_t dwMid = dwLow + (dwHigh - dwLow + 1) / 2;
        if (fits(dwMid))
            dwLow = dwMid;
        else
            dwHigh = dwMid - 1;
    }
    return dwLow;
}

uint32_t flash_log_max(uint32_t dwAsked)
{
    if (g_SystemManager.IsCardReady())
        return dwAsked;
    const tfshdr* pLog = mon_tfsstat(LOG_FILE_NAME);
    const uint32_t dwNow =
        pLog != nullptr && tfshdr_size(pLog) > 0 ? static_cast<uint32_t>(tfshdr_size(pLog)) : 0;
    // No LOG.XML yet (a card taken out): the configured size, which the boot's look at the flash
    // speaks of when it does not fit.
    if (pLog == nullptr || dwAsked <= dwNow)
        return dwAsked;
    return std::min(dwAsked, std::max(dwNow, flash_log_room()));
}
