// The controller's own files in the flash: the kinds it writes, the room each may take, and the
// one door their adds go through.
#include "own_flash_files.h"

#include "LogManager.h"
#include "Managers.h"
#include "mon_services.h"
#include "own_file_sizes.h"

#include <cstdio>
#include <cstring>

namespace
{

// Whose room a kind takes.
enum class OwnRoom
{
    Kept,         // the room the controller keeps, always
    KeptCardless, // the room the controller keeps while no card is ready, else a host's
    Reports,      // the reports' part of the room the controller keeps
    Hosts,        // the room a host's file finds
};

struct OwnKind
{
    OwnFlash eKind;
    const char* szName; // its own name; null where each writer names its file
    OwnRoom eRoom;
};

constexpr char kStatusXml[] = "STATUS.XML";
constexpr char kDiagnosticsXml[] = "DIAGNOSTICS.XML";
constexpr char kDirectoryXml[] = "DIRECTORY.XML";
constexpr const char* kReports[] = {kStatusXml, kDiagnosticsXml, kDirectoryXml};

constexpr OwnKind kKinds[] = {
    {OwnFlash::SystemXml, "SYSTEM.XML", OwnRoom::Kept},
    {OwnFlash::KeyXml, "KEY.XML", OwnRoom::Kept},
    {OwnFlash::GuidDat, "GUID.DAT", OwnRoom::Kept},
    {OwnFlash::Monrc, "monrc", OwnRoom::Kept},
    {OwnFlash::PlaylistXml, "PLAYLIST.XML", OwnRoom::KeptCardless},
    {OwnFlash::LogXml, LOG_FILE_NAME, OwnRoom::KeptCardless},
    {OwnFlash::Report, nullptr, OwnRoom::Reports},
    {OwnFlash::ConfigXml, "CONFIG.XML", OwnRoom::Hosts},
    {OwnFlash::Image, nullptr, OwnRoom::Hosts},
    {OwnFlash::IpLog, "IP_LOG.dat", OwnRoom::Hosts},
    {OwnFlash::ConsoleCapture, nullptr, OwnRoom::Hosts},
    {OwnFlash::Calibration, nullptr, OwnRoom::Hosts},
    {OwnFlash::LegacyList, nullptr, OwnRoom::Hosts},
    {OwnFlash::CardCopy, nullptr, OwnRoom::Hosts},
};

const OwnKind& KindOf(OwnFlash eKind)
{
    for (const OwnKind& kind : kKinds)
        if (kind.eKind == eKind)
            return kind;
    return kKinds[sizeof kKinds / sizeof kKinds[0] - 1];
}

bool IsReportName(const char* szName)
{
    for (const char* szReport : kReports)
        if (strcmp(szName, szReport) == 0)
            return true;
    return false;
}

// The largest data of a kind kept in the controller's room (LOG.XML of dwLogMax bytes).
uint64_t Largest(OwnFlash eKind, uint32_t dwLogMax)
{
    switch (eKind)
    {
    case OwnFlash::SystemXml:
        return system_xml_largest();
    case OwnFlash::KeyXml:
        return key_xml_largest();
    case OwnFlash::GuidDat:
        return GUID_LENGTH;
    case OwnFlash::Monrc:
        return MONRC_LARGEST;
    case OwnFlash::PlaylistXml:
        return playlist_xml_largest();
    case OwnFlash::LogXml:
        // A maximum of 0 is the factory one to the log's writers.
        return dwLogMax == 0 ? LOG_DEFAULT_MAX_SIZE : dwLogMax;
    case OwnFlash::Report:
    case OwnFlash::ConfigXml:
    case OwnFlash::Image:
    case OwnFlash::IpLog:
    case OwnFlash::ConsoleCapture:
    case OwnFlash::Calibration:
    case OwnFlash::LegacyList:
    case OwnFlash::CardCopy:
        break;
    }
    return 0;
}

// Whether the kind takes the controller's room now.
bool KeptNow(OwnRoom eRoom)
{
    return eRoom == OwnRoom::Kept || eRoom == OwnRoom::Reports ||
           (eRoom == OwnRoom::KeptCardless && !g_SystemManager.IsCardReady());
}

struct OwnAdd
{
    OwnFlash eKind;
    const char* szName;  // the file's own name
    const char* szAddAs; // the name added: its own, or its working file's
    uint32_t dwInfo;     // the add's info word
    const char* szFlags;
    const uint8_t* pData;
    uint32_t dwSize;
    bool bShort; // past its part, no add made
};

// The flash bytes the reports' live copies take, but the one named szExcept (null: none).
uint64_t ReportsTaken(const char* szExcept)
{
    uint64_t qwTaken = 0;
    for (const char* szReport : kReports)
        if (szExcept == nullptr || strcmp(szReport, szExcept) != 0)
            qwTaken += flash_standard_record(szReport);
    return qwTaken;
}

// Whether the file is within its kind's part now: a report with the other two as they are.
bool WithinPart(const OwnAdd& add)
{
    if (add.eKind != OwnFlash::Report)
        return add.dwSize <= Largest(add.eKind, g_Log.m_dwMaxLogSize);
    return ReportsTaken(add.szName) + flash_record_size(add.dwSize) <= OWN_FLASH_REPORT_ROOM;
}

long AddWithinPart(void* pContext)
{
    OwnAdd& add = *static_cast<OwnAdd*>(pContext);
    add.bShort = !WithinPart(add);
    if (add.bShort)
        return TFS_ERR_FLASHFULL;
    return mon_tfsadd(add.szAddAs, reinterpret_cast<const char*>(static_cast<uintptr_t>(add.dwInfo)), add.szFlags,
                      add.pData, static_cast<int>(add.dwSize));
}

// The door: the file szName of the kind, added under szAddAs (its own name, or its working
// file's, which takes the same part: the room kept for it holds a new copy beside the old).
FlashWrite AddOwn(OwnFlash eKind, const char* szName, const char* szAddAs, uint32_t dwInfo, const char* szFlags,
                  const uint8_t* pData, uint32_t dwSize, int* pnStatus)
{
    const OwnKind& kind = KindOf(eKind);
    if (szName == nullptr)
        szName = kind.szName;
    if (szAddAs == nullptr)
        szAddAs = szName;
    if (szName == nullptr)
    {
        if (pnStatus != nullptr)
            *pnStatus = TFS_ERR_BADNAME;
        return FlashWrite::Refused;
    }
    // The controller's room is kept for its files under their own names, in the standard drive.
    const bool bOwnName = kind.eRoom == OwnRoom::Reports
                              ? IsReportName(szName)
                              : kind.szName != nullptr && strcmp(szName, kind.szName) == 0;
    const bool bProtected = szFlags != nullptr && strchr(szFlags, 'p') != nullptr;
    if (!KeptNow(kind.eRoom) || !bOwnName || bProtected)
        return flash_add_within(szAddAs, dwInfo, szFlags, pData, dwSize, pnStatus);
    OwnAdd add = {eKind, szName, szAddAs, dwInfo, szFlags, pData, dwSize, false};
    const int nStatus = static_cast<int>(mon_locked(AddWithinPart, &add));
    if (pnStatus != nullptr)
        *pnStatus = nStatus;
    return add.bShort ? FlashWrite::RoomShort : flash_write_of(nStatus);
}

} // namespace

FlashWrite flash_add_own(OwnFlash eKind, const char* szName, const char* szFlags, const uint8_t* pData,
                         uint32_t dwSize, int* pnStatus)
{
    return AddOwn(eKind, szName, nullptr, 0, szFlags, pData, dwSize, pnStatus);
}

FlashWrite flash_add_own_working(OwnFlash eKind, const char* szName, const char* szWorking, const char* szFlags,
                                 uint32_t dwSize, int* pnStatus)
{
    return AddOwn(eKind, szName, szWorking, dwSize, szFlags, nullptr, dwSize, pnStatus);
}

void own_flash_log_refused(const char* szName, int nStatus)
{
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText, "FLASH WRITE ERROR = %d %s", nStatus, szName != nullptr ? szName : "");
    g_Log.AddEntry(11, szText); // an error
}

OwnFlash own_flash_kind(const char* szName)
{
    if (szName == nullptr)
        return OwnFlash::CardCopy;
    if (IsReportName(szName))
        return OwnFlash::Report;
    for (const OwnKind& kind : kKinds)
        if (kind.szName != nullptr && strcmp(szName, kind.szName) == 0)
            return kind.eKind;
    return OwnFlash::CardCopy;
}

int own_flash_kept_files(OWN_FLASH_FILE* pFiles, uint32_t dwLogMax)
{
    int n = 0;
    for (const OwnKind& kind : kKinds)
        if (kind.szName != nullptr && kind.eRoom != OwnRoom::Hosts && KeptNow(kind.eRoom) &&
            n < OWN_FLASH_MOST_KEPT)
            pFiles[n++] = {kind.szName, Largest(kind.eKind, dwLogMax)};
    return n;
}

uint64_t own_flash_report_room_left()
{
    const uint64_t qwTaken = ReportsTaken(nullptr);
    return qwTaken < OWN_FLASH_REPORT_ROOM ? OWN_FLASH_REPORT_ROOM - qwTaken : 0;
}
