// The SD card's room for a host's file, and the reserve the controller keeps there for its own
// files.
#include "card_room.h"

#include "Managers.h"
#include "card_files.h"
#include "interrupts_off.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "shared_buffers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// The names of the controller's own files at the card's root.
constexpr char kSystemXml[] = "SYSTEM.XML";
constexpr char kPlaylistXml[] = "PLAYLIST.XML";
constexpr char kKeyXml[] = "KEY.XML";
constexpr char kGuidDat[] = "GUID.DAT";
constexpr char kConfigXml[] = "CONFIG.XML";
constexpr size_t kNameSize = DEBUG_LOG_NAME_SIZE + sizeof(DEBUG_LOG_PREVIOUS_SUFFIX);

struct OwnFile
{
    char szPath[kNameSize + 1]; // its name from the card's root (a backslash before it)
    uint64_t qwLargest;         // its most data
    uint64_t qwCopy;            // the most data of a new copy written beside it while it lives (0: never)
};
constexpr int kMostOwnFiles = 8;

void Name(OwnFile& file, const char* szName, const char* szSuffix = "")
{
    snprintf(file.szPath, sizeof file.szPath, "\\%s%s", szName, szSuffix);
}

// The file's size in the flash now; 0 without one.
uint64_t FlashSize(const char* szName)
{
    const tfshdr* pHeader = mon_tfsstat(szName);
    return pHeader != nullptr && tfshdr_size(pHeader) > 0 ? static_cast<uint64_t>(tfshdr_size(pHeader)) : 0;
}

// The controller's own files on the card now, each at its largest; with bAll those the debug
// log writes while it is off too.
int OwnFiles(OwnFile* pFiles, bool bAll)
{
    int n = 0;
    auto add = [&](const char* szName, uint64_t qwLargest, uint64_t qwCopy, const char* szSuffix = "")
    {
        Name(pFiles[n], szName, szSuffix);
        pFiles[n].qwLargest = qwLargest;
        pFiles[n++].qwCopy = qwCopy;
    };
    add(kSystemXml, system_xml_largest(), system_xml_largest());
    add(kPlaylistXml, playlist_xml_largest(), playlist_xml_largest());
    add(LOG_FILE_NAME, log_card_largest(g_Log.m_dwMaxLogSize), log_card_cut_largest(g_Log.m_dwMaxLogSize));
    add(kKeyXml, key_xml_largest(), key_xml_largest());
    add(kGuidDat, GUID_LENGTH, GUID_LENGTH);
    // The mirror writes the flash's copy onto the card (the configuration's writer writes both).
    add(kConfigXml, FlashSize(kConfigXml), FlashSize(kConfigXml));
    const CDebugLogger& debug = g_Log.m_DebugLogger;
    if (bAll || debug.m_bEnabled != 0)
    {
        // Appended to, and moved whole to the older log's name: never a copy beside it.
        const uint64_t qwLargest = debug_log_largest(debug.m_dwMaxSize);
        add(debug.m_szFileName, qwLargest, 0);
        add(debug.m_szFileName, qwLargest, 0, DEBUG_LOG_PREVIOUS_SUFFIX);
    }
    return n;
}

uint64_t Clusters(uint64_t qwBytes, uint32_t dwCluster)
{
    return (qwBytes + dwCluster - 1) / dwCluster;
}

// The clusters the controller keeps for its own files now.
uint64_t ReserveClusters(uint32_t dwCluster)
{
    OwnFile files[kMostOwnFiles];
    const int nFiles = OwnFiles(files, false);
    uint64_t qwCopy = 0;
    uint64_t qwGrowth = 0;
    for (int i = 0; i < nFiles; ++i)
    {
        // One copy at a time: the file system writes a rewrite's new contents and frees the old
        // ones in one call.
        qwCopy = std::max(qwCopy, Clusters(files[i].qwCopy, dwCluster));
        ULONG dwSize = 0;
        UINT nAttributes = 0;
        const uint64_t qwNow = card_entry_attributes(files[i].szPath, &nAttributes, &dwSize) == FX_SUCCESS &&
                                       (nAttributes & FX_DIRECTORY) == 0
                                   ? Clusters(dwSize, dwCluster)
                                   : 0;
        const uint64_t qwLargest = Clusters(files[i].qwLargest, dwCluster);
        qwGrowth += qwLargest - std::min(qwLargest, qwNow);
    }
    return qwCopy + qwGrowth;
}

// An upload open on the card: the bytes it announced, and those it has written.
struct Claim
{
    const void* pOwner;
    uint64_t qwSize;
    uint64_t qwWritten;
};

// Looked at and changed with interrupts held off: readers of the room run on any thread.
std::vector<Claim>& Claims()
{
    static std::vector<Claim> claims;
    return claims;
}

// The clusters the open uploads have still to take.
uint64_t ClaimedClusters(uint32_t dwCluster)
{
    const InterruptsOff off;
    uint64_t qwClusters = 0;
    for (const Claim& claim : Claims())
    {
        const uint64_t qwAll = Clusters(claim.qwSize, dwCluster);
        const uint64_t qwTaken = Clusters(claim.qwWritten, dwCluster);
        qwClusters += qwAll - std::min(qwAll, qwTaken);
    }
    return qwClusters;
}

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names the card takes as one: letters in either case.
bool SameName(const char* szOne, const char* szOther)
{
    for (size_t i = 0; i < FX_MAXIMUM_PATH; ++i)
    {
        if (Upper(szOne[i]) != Upper(szOther[i]))
            return false;
        if (szOne[i] == '\0')
            return true;
    }
    return false;
}

} // namespace

void (*g_pfnCardRoomLooked)() = nullptr;

CARD_ROOM card_room_now()
{
    CARD_ROOM room = {0, 0, 0, 0, 0, 0, 0};
    if (!g_SystemManager.IsCardReady())
        return room;
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    const uint32_t dwCluster = pMedia->fx_media_bytes_per_sector * pMedia->fx_media_sectors_per_cluster;
    ULONG dwFree = 0;
    if (dwCluster == 0 || fx_media_space_available(pMedia, &dwFree) != FX_SUCCESS)
        return room;
    room.bKnown = 1;
    room.dwCluster = dwCluster;
    room.qwTotal = static_cast<uint64_t>(pMedia->fx_media_total_sectors) * pMedia->fx_media_bytes_per_sector;
    const uint64_t qwFree = dwFree / dwCluster;
    const uint64_t qwReserve = ReserveClusters(dwCluster);
    const uint64_t qwClaimed = ClaimedClusters(dwCluster);
    room.qwFree = qwFree * dwCluster;
    room.qwReserve = qwReserve * dwCluster;
    room.qwClaimed = qwClaimed * dwCluster;
    // A new entry may fill its folder's last cluster and take one more.
    const uint64_t qwKept = qwReserve + qwClaimed + 1;
    const uint64_t qwHost = qwFree > qwKept ? qwFree - qwKept : 0;
    room.dwRoom = static_cast<uint32_t>(std::min<uint64_t>(qwHost * dwCluster, UINT32_MAX));
    if (g_pfnCardRoomLooked != nullptr)
        g_pfnCardRoomLooked();
    return room;
}

bool card_takes_host_file(uint32_t dwSize)
{
    return dwSize <= card_room_now().dwRoom;
}

bool card_room_claim(const void* pOwner, uint32_t dwSize, CARD_ROOM* pRoom)
{
    const CBuffer1Lock lock;
    card_room_release(pOwner); // an owner's new upload ends its last
    *pRoom = card_room_now();
    if (dwSize > pRoom->dwRoom)
        return false;
    const InterruptsOff off;
    Claims().push_back({pOwner, dwSize, 0});
    return true;
}

void card_room_written(const void* pOwner, uint64_t qwWritten)
{
    const InterruptsOff off;
    for (Claim& claim : Claims())
        if (claim.pOwner == pOwner)
            claim.qwWritten = qwWritten;
}

void card_room_release(const void* pOwner)
{
    const InterruptsOff off;
    std::vector<Claim>& claims = Claims();
    claims.erase(
        std::remove_if(claims.begin(), claims.end(), [&](const Claim& c) { return c.pOwner == pOwner; }),
        claims.end());
}

int card_is_own_file(const char* szName)
{
    if (szName == nullptr)
        return 0;
    if (szName[0] == '\\' || szName[0] == '/')
        ++szName;
    OwnFile files[kMostOwnFiles];
    const int nFiles = OwnFiles(files, true);
    for (int i = 0; i < nFiles; ++i)
        if (SameName(files[i].szPath + 1, szName))
            return 1;
    return 0;
}

int card_own_files_writable(void (*pfnCleared)(const char* szName, UINT nStatus))
{
    OwnFile files[kMostOwnFiles];
    const int nFiles = OwnFiles(files, true);
    int nFound = 0;
    for (int i = 0; i < nFiles; ++i)
    {
        const char* szPath = files[i].szPath;
        UINT nAttributes = 0;
        if (card_entry_attributes(szPath, &nAttributes) != FX_SUCCESS ||
            (nAttributes & (FX_READ_ONLY | FX_DIRECTORY)) != FX_READ_ONLY)
            continue;
        ++nFound;
        // Hidden, system and archive as the card reader left them.
        const UINT nKept = nAttributes & (FX_HIDDEN | FX_SYSTEM | FX_ARCHIVE);
        const UINT nStatus = fx_file_attributes_set(&g_FileSystem_SD.m_Media, szPath, nKept);
        if (pfnCleared != nullptr)
            pfnCleared(szPath + 1, nStatus);
    }
    return nFound;
}
