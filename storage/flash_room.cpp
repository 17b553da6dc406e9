// The flash's room for a file, and the reserve the controller keeps there for its own files.
#include "flash_room.h"

#include "FynEnet.h"
#include "Managers.h"
#include "PlaylistEntry.h"
#include "PlaylistManager.h"
#include "ScheduleEntry.h"
#include "mon_services.h"
#include "xml_text.h"

#include <algorithm>

namespace
{

// A flash file takes a header beside its data.
constexpr uint64_t kHeader = 256;

constexpr uint64_t Record(uint64_t qwData)
{
    return kHeader + qwData;
}

// SYSTEM.XML at its largest: its six lines of tags and numbers at their longest (191 bytes) with
// the running schedule's name and the DHCP host name at their longest, every character escaped
// at its longest.
constexpr uint64_t kSystemXmlText = 192;
constexpr uint64_t kSystemXmlLargest =
    kSystemXmlText + (SCHEDULE_NAME_LENGTH + ENET_NAME_SIZE - 1) * XML_TEXT_ESCAPE_FACTOR;
// PLAYLIST.XML at its largest: the full list and the rotating message, each entry's line at its
// longest (108 bytes of tags and numbers) with a name of PLAYLIST_NAME_LENGTH characters escaped
// at their longest, between the root's tags.
constexpr uint64_t kPlaylistEntryText = 108;
constexpr uint64_t kPlaylistXmlLargest =
    (PLAYLIST_CAPACITY + 1) * (kPlaylistEntryText + PLAYLIST_NAME_LENGTH * XML_TEXT_ESCAPE_FACTOR) + 16;
// Room for the saves between two compactions of the standard drive. A compaction wins back all
// the drive's dead space and moves the live files behind its first gap; with the reserve less
// its own files' part left to them, a flash that a host filled takes this many bytes of saves
// (some 300 SYSTEM.XML copies) before the next one (bench/bench_flash.cpp).
constexpr uint64_t kSaveRoom = 128 * 1024;

} // namespace

uint32_t flash_reserve()
{
    uint64_t qwReserve = kSaveRoom + Record(kSystemXmlLargest);
    if (!g_SystemManager.IsCardReady())
        qwReserve += Record(kPlaylistXmlLargest) + Record(g_Log.m_dwMaxLogSize);
    return static_cast<uint32_t>(std::min<uint64_t>(qwReserve, UINT32_MAX));
}

uint32_t flash_room(const char* szName, long nDrive)
{
    const long nRoom = mon_tfsctrl(TFS_CTRL_NEWFILEROOM, nDrive, 0);
    uint64_t qwRoom = nRoom > 0 ? static_cast<uint64_t>(nRoom) : 0;
    const uint64_t qwReserve = nDrive == TFS_DRIVE_STANDARD ? flash_reserve() : 0;
    const tfshdr* pOld = szName != nullptr ? mon_tfsstat(szName) : nullptr;
    const long nOldDrive =
        pOld != nullptr && (tfshdr_flags(pOld) & TFS_FLAG_PROTECTED) != 0 ? TFS_DRIVE_PROTECTED : TFS_DRIVE_STANDARD;
    if (pOld != nullptr && nOldDrive == nDrive && tfshdr_size(pOld) >= 0)
        qwRoom += std::min<uint64_t>(tfshdr_hdrsize(pOld) + static_cast<uint64_t>(tfshdr_size(pOld)), qwReserve);
    return static_cast<uint32_t>(std::min<uint64_t>(qwRoom > qwReserve ? qwRoom - qwReserve : 0, UINT32_MAX));
}
