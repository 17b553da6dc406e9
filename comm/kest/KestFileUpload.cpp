// Kest file upload: the host writes one file into the controller in numbered blocks, plain or as
// one zlib stream. A file is gathered in the layer's own memory and added to the boot monitor's
// flash at its last block, or written through to the SD card (or, with no card, into a flash file
// written in place). Nothing the host sends replaces a stored file before the last block: SD-card
// and in-place uploads go under a working name (the final name followed by ".UPL") that takes the
// file's place only at the commit, and a flash add replaces the old file only once the new one
// is stored whole. The upload holds no lock between its requests: each request takes shared
// buffer 1, the XML files' lock, for its own file work only, so a host's pause holds up no one.
#include "KestApplicationLayer.h"
#include "KestFileNames.h"

#include "ConfigFile.h"
#include "Managers.h"
#include "card_files.h"
#include "card_room.h"
#include "file_writers.h"
#include "flash_files.h"
#include "flash_room.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "own_file_sizes.h"
#include "own_flash_files.h"
#include "shared_buffers.h"
#include "startup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Statuses of the upload replies.
constexpr unsigned char kOk = 0;
constexpr unsigned char kFailed = 2;
constexpr unsigned char kBadBlock = 3;
constexpr unsigned char kNotOpen = 4;
constexpr unsigned char kCleanUpScreen = 5;
constexpr unsigned char kBadOption = 6;
constexpr unsigned char kVolatileCrowded = 7;
constexpr unsigned char kBadImage = 8;

constexpr uint8_t kModeFlashCleanUp = 3;
constexpr unsigned char kSubBlock = 5;

// The open request.
constexpr int kOption = 2;
constexpr int kName = 3;
constexpr int kTime = 113;
constexpr int kCountLow = 117;
constexpr int kBlockSizeField = 119;
constexpr int kFileSizeField = 121;
constexpr int kInflatedSize = 125;
constexpr int kCountHigh = 129;
// Stamps before 1980 (and 0, no stamp) mean the time of the upload: the card cannot hold them.
constexpr uint32_t kFirstStamp = 315532800; // 1980-01-01 00:00:00 UTC
// The block request.
constexpr int kBlockNumber = 3;
constexpr int kBlockData = 9;
// The largest block: a Kest frame's largest payload less the block header.
constexpr uint32_t kMaxBlockSize = 65025 - kBlockData;

// Where an upload goes.
constexpr uint8_t kStoreGathered = 0;
constexpr uint8_t kStoreCard = 1;
constexpr uint8_t kStoreInPlace = 2;

// Gathered sizes: as much as the board's upload buffer (shared buffer 1) holds; a firmware image
// with CONFIG.XML beside it.
constexpr uint32_t kGatherLimit = BUFFER1_SIZE;
constexpr uint32_t kImageWithConfigLimit = 7800000;
// SD-card writes wait until this much is held, then go in multiples of a sector.
constexpr uint32_t kCardWriteThreshold = 1310720;
constexpr uint32_t kSector = 512;
// The output window of a compressed upload, block after block.
constexpr uint32_t kInflateWindow = 262144;
// The working name of an SD-card or in-place upload: the final name and this.
const char kWorkingSuffix[] = CARD_UPLOAD_SUFFIX;

// An in-place upload is over: its working file goes (unless it became the file), and the
// display's transfer name is cleared.
void EndInPlaceWorkingFile(FLASH_PIECES* pFile)
{
    flash_pieces_drop(pFile);
    g_Display.m_szTransferName[0] = '\0';
}

// The store of an upload's final name: no other upload takes the name as a working name while
// the upload is open (file_writers.h).
FileStore TargetStore(uint8_t byStore)
{
    return byStore == kStoreCard ? FILE_STORE_CARD : FILE_STORE_FLASH;
}

// An SD-card upload's working file is closed: its name is free again. The close's status: the
// close writes the file's last data, its table and its entry, and a close that could not is no
// working file to commit.
UINT CloseCardWorkingFile(FX_FILE* pFile, const char* szName)
{
    const UINT nClosed = fx_file_close(pFile);
    file_writer_end(FILE_STORE_CARD, szName);
    return nClosed;
}

// What a room is, in the line of an upload refused for want of it.
const char kMostGathered[] = "the most an upload gathers";

constexpr ULONG kRestartDelayTicks = 500;
// The flash file system's count of "VOLATILE\" files at which the host is warned.
constexpr long kVolatileWarnCount = 1000;
// The firmware walk looks at this many flash files.
constexpr int kFirmwareWalkLimit = 31;
// The start-up script written from an accepted CONFIG.XML.
constexpr size_t kScriptSize = MONRC_LARGEST + 1;

uint32_t Little16(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t Little32(const unsigned char* p)
{
    return Little16(p) | Little16(p + 2) << 16;
}

bool BeginsWith(const char* szName, const char* szStart)
{
    return strncmp(szName, szStart, strlen(szStart)) == 0;
}

// A host's file added into the flash, within the room the flash has for it now (flash_room.h:
// RoomShort when another writer took it since the open); a file another upload is writing in
// place is not replaced (Held: that upload would go on writing into the file that took its place).
FlashWrite FlashAdd(const char* szName, uint32_t dwInfo, const char* szFlags, const uint8_t* pData,
                    uint32_t dwSize, int* pnStatus = nullptr)
{
    if (file_writer_holds(FILE_STORE_FLASH, szName) != 0)
        return FlashWrite::Held;
    return flash_add_within(szName, dwInfo, szFlags, pData, dwSize, pnStatus);
}

bool IsTranslationOrInstaller(const char* szName)
{
    return strcmp(szName, CKestApplicationLayer::s_SpecialFileNames[KEST_FILE_TRANSLATION_TABLE]) == 0 ||
           strcmp(szName, "INSTALLFW.BIN") == 0;
}

bool IsLogicOrScript(const char* szName)
{
    return NameEndsWith(szName, "RBF") || BeginsWith(szName, "QF20108.BIN") || NameEndsWith(szName, "SCR") ||
           BeginsWith(szName, "monrc");
}

// Where an upload goes by the name it is sent under, and the room it must fit, first match wins:
// the flash's standard drive (flash_room: a file gathered whole replaces its old copy in one
// step, one written in place lives beside it until its commit), the most an upload gathers, or
// the card's free space. The two last rows share their names; the card's readiness chooses.
struct UploadStore
{
    bool (*pMatches)(const char* szName);
    uint8_t byStore;
    UploadRoom eRoom;
    bool bVolatile; // the count of "VOLATILE\" files is told (status 7)
};
const UploadStore kUploadStores[] = {
    {message_name_flash_prefixed, kStoreGathered, UploadRoom::Flash, false},
    {[](const char* n) { return NameEndsWith(n, "EXE"); }, kStoreGathered, UploadRoom::Gathered, false},
    {IsTranslationOrInstaller, kStoreGathered, UploadRoom::Flash, false},
    {IsLogicOrScript, kStoreGathered, UploadRoom::Flash, false},
    {[](const char* n)
     { return strcmp(n, CKestApplicationLayer::s_SpecialFileNames[KEST_FILE_CONFIG]) == 0; },
     kStoreGathered, UploadRoom::Gathered, false},
    {message_name_volatile, kStoreGathered, UploadRoom::Flash, true},
    {[](const char*) { return g_SystemManager.IsCardReady() != 0; }, kStoreCard, UploadRoom::Card, false},
    {[](const char*) { return true; }, kStoreInPlace, UploadRoom::FlashBeside, false},
};

// A file for the flash without a card that the flash has no room for beside its old copy (an
// in-place working file lives beside it until the commit), but room for in its place: gathered
// whole and added at the commit, where it replaces the old copy in one step.
const UploadStore kGatheredReplacement = {nullptr, kStoreGathered, UploadRoom::Flash, false};

// The store of an upload of dwSize bytes under the name (szStored: the name the file takes).
const UploadStore& ChooseStore(const char* szName, const char* szStored, uint32_t dwSize)
{
    const UploadStore* pStore = &kUploadStores[std::size(kUploadStores) - 1];
    for (const UploadStore& store : kUploadStores)
        if (store.pMatches(szName))
        {
            pStore = &store;
            break;
        }
    if (pStore->byStore == kStoreInPlace && dwSize <= kGatherLimit &&
        flash_pieces_fit(szStored, dwSize) == FlashFit::InPlace)
        return kGatheredReplacement;
    return *pStore;
}

FX_MEDIA* Card()
{
    return &g_FileSystem_SD.m_Media;
}

// The value behind a key of the configuration text: the characters after the double quote that
// opens it, up to the next double quote or the end of the text.
void AppendScriptLine(char* szScript, const char* szPrefix, const uint8_t* pValue, const uint8_t* pEnd)
{
    const uint8_t* pOpen = pValue;
    while (pOpen < pEnd && *pOpen != '"')
        ++pOpen;
    if (pOpen == pEnd)
        return;
    const uint8_t* pStart = pOpen + 1;
    const uint8_t* pClose = pStart;
    while (pClose < pEnd && *pClose != '"')
        ++pClose;
    const size_t nUsed = strlen(szScript);
    const size_t nPrefix = strlen(szPrefix);
    const size_t nValue = static_cast<size_t>(pClose - pStart);
    // A line that does not fit whole is left out.
    if (nUsed + nPrefix + nValue + 2 >= kScriptSize)
        return;
    char* p = szScript + nUsed;
    memcpy(p, szPrefix, nPrefix);
    memcpy(p + nPrefix, pStart, nValue);
    memcpy(p + nPrefix + nValue, "\r\n", 3);
}

// The firmware images other than the one named go, from the flash and from the card; the card's
// copy of the new one too (the start-up mirror brings it back from the flash). The names are
// collected first, then deleted, so the walk never steps over a file the deletes moved.
void DeleteOtherImages(const char* szName)
{
    std::vector<std::string> others;
    tfshdr* pHeader = mon_tfsnext(nullptr);
    for (int i = 0; pHeader != nullptr && i < kFirmwareWalkLimit; ++i, pHeader = mon_tfsnext(pHeader))
    {
        const char* szFile = tfshdr_name(pHeader);
        if (NameEndsWith(szFile, "EXE") && strcmp(szFile, szName) != 0)
            others.emplace_back(szFile);
    }
    const bool bCard = g_SystemManager.IsCardReady() != 0;
    for (const std::string& other : others)
    {
        mon_tfsunlink(other.c_str());
        if (bCard)
            card_delete_file_at_once(other.c_str());
    }
    if (bCard)
        card_delete_file_at_once(szName);
}

} // namespace

int CKestApplicationLayer::CheckEXE(const char* pImage, uint32_t dwSize)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pImage);
    auto big16 = [p](uint32_t at) { return static_cast<uint32_t>(p[at]) << 8 | p[at + 1]; };
    auto big32 = [&big16](uint32_t at) { return big16(at) << 16 | big16(at + 2); };
    constexpr uint32_t kElfHeader = 52;
    constexpr uint32_t kSectionHeader = 40;
    if (p == nullptr || dwSize < kElfHeader)
        return 0;
    if (big16(16) != 2)
        return 0;
    const uint32_t dwTable = big32(32);
    const uint32_t nSections = big16(48);
    const uint32_t nNames = big16(50);
    if (nNames >= nSections || dwTable > dwSize ||
        static_cast<uint64_t>(nSections) * kSectionHeader > dwSize - dwTable)
        return 0;
    const uint32_t dwNames = big32(dwTable + nNames * kSectionHeader + 16);
    if (dwNames >= dwSize)
        return 0;
    static const char kRevision[] = ".fyn_rev_id";
    for (uint32_t i = 0; i < nSections; ++i)
    {
        const uint32_t dwHeader = dwTable + i * kSectionHeader;
        const uint64_t dwName = static_cast<uint64_t>(dwNames) + big32(dwHeader);
        if (dwName + sizeof kRevision > dwSize || memcmp(p + dwName, kRevision, sizeof kRevision) != 0)
            continue;
        const uint32_t dwText = big32(dwHeader + 16);
        if (dwText > dwSize || dwSize - dwText < 25)
            return 0;
        const int nRevision =
            (p[dwText + 21] - '0') * 100 + (p[dwText + 23] - '0') * 10 + (p[dwText + 24] - '0');
        return nRevision >= 0 ? 1 : 0;
    }
    return 0;
}

void CKestApplicationLayer::FileRxTimeoutHandler()
{
    EndUpload();
    EndRetrieval();
}

void CKestApplicationLayer::EndUpload()
{
    if (m_bFileRxInProgress != 0 && m_byRxStore != kStoreGathered)
    {
        CBuffer1Lock lock;
        if (m_byRxStore == kStoreCard)
        {
            CloseCardWorkingFile(&m_RxFile, m_szRxTempFileName);
            if (g_SystemManager.IsCardReady())
                card_delete_file_waiting(m_szRxTempFileName);
        }
        else if (m_byRxStore == kStoreInPlace)
            EndInPlaceWorkingFile(&m_RxPieces);
    }
    card_room_release(this);
    if (m_bRxTargetKept != 0)
    {
        file_writer_target_end(static_cast<FileStore>(m_byRxTargetStore), m_szRxFileName);
        m_bRxTargetKept = 0;
    }
    if (m_bRxInflateOpen != 0)
    {
        inflateEnd(&m_Inflate);
        m_bRxInflateOpen = 0;
    }
    m_bFileRxInProgress = 0;
    m_bRxLegacy = 0;
    m_bRxIsMessageFile = 0;
    m_byRxStore = kStoreGathered;
    std::vector<uint8_t>().swap(m_RxData);
    std::vector<uint8_t>().swap(m_InflateWindow);
}

const char* CKestApplicationLayer::FlashError(FlashWrite eWrite, int nStatus)
{
    switch (eWrite)
    {
    case FlashWrite::Stored:
        return "it was stored";
    case FlashWrite::RoomShort:
        return "it would take the room kept for the controller's files";
    case FlashWrite::Held:
        return "another upload is writing it";
    case FlashWrite::Refused:
        break;
    }
    return FlashError(nStatus);
}

const char* CKestApplicationLayer::FlashError(int nError)
{
    switch (nError)
    {
    case TFS_ERR_FLASHFULL:
        return "the flash is full";
    case TFS_ERR_BADNAME:
        return "the name is refused (another upload is writing it, or it is too long)";
    case TFS_ERR_BADFLAG:
    case TFS_ERR_BADARG:
        return "the request is refused";
    case TFS_ERR_IO:
        return "a flash write failed";
    default:
        return "the flash file system refused it";
    }
}

bool CKestApplicationLayer::Fits(UploadRoom eRoom, bool bGathered, const char* szHostName)
{
    uint64_t qwRoom = kGatherLimit;
    char szRoom[160] = "";
    bool bFlash = false;
    switch (eRoom)
    {
    case UploadRoom::Flash:
    case UploadRoom::FlashBeside:
        // A file written in place lives beside its old copy until its commit: only a file added
        // whole replaces the old copy in one step.
        qwRoom = flash_room(eRoom == UploadRoom::Flash ? m_szRxFileName : nullptr);
        bFlash = true;
        break;
    case UploadRoom::Card:
    {
        // The working file lives beside an old copy until the commit: no room of the old copy's.
        // What fits is claimed until the upload ends, so that another host's open finds the room
        // without it.
        CARD_ROOM room{};
        const bool bClaimed = card_room_claim(this, m_nRxStoredSize, &room);
        m_nFileSystemAvailableMemory = room.dwRoom;
        if (bClaimed)
            return true;
        qwRoom = room.dwRoom;
        char szClaimed[48] = "";
        if (room.qwClaimed != 0)
            snprintf(szClaimed, sizeof szClaimed, ", %llu for uploads open",
                     static_cast<unsigned long long>(room.qwClaimed));
        snprintf(szRoom, sizeof szRoom,
                 "free for uploads on the card (%llu bytes more are kept for the controller's files%s)",
                 static_cast<unsigned long long>(room.qwReserve), szClaimed);
        break;
    }
    case UploadRoom::Gathered:
        break;
    }
    // Nothing larger than an upload's memory can be gathered.
    if (bGathered && qwRoom >= kGatherLimit)
    {
        qwRoom = kGatherLimit;
        bFlash = false;
        snprintf(szRoom, sizeof szRoom, "%s", kMostGathered);
    }
    if (m_nRxStoredSize <= qwRoom)
        return true;
    if (bFlash)
        LogRoomShort("UPLOAD REFUSED", szHostName, m_nRxStoredSize, static_cast<uint32_t>(qwRoom),
                     TFS_DRIVE_STANDARD);
    else
        LogTransferFault("UPLOAD REFUSED", szHostName, "needs %u bytes, %s: %llu bytes",
                         static_cast<unsigned>(m_nRxStoredSize), szRoom,
                         static_cast<unsigned long long>(qwRoom));
    return false;
}

void CKestApplicationLayer::LogRoomShort(const char* szWhat, const char* szName, uint32_t dwSize,
                                         uint32_t dwRoom, long nDrive)
{
    // What the controller keeps in the standard drive, and a host's disk that keeps a compaction
    // from making the room.
    char szKept[64] = "";
    if (nDrive == TFS_DRIVE_STANDARD)
        snprintf(szKept, sizeof szKept, " (the controller keeps %u bytes for its files)",
                 static_cast<unsigned>(flash_kept()));
    LogTransferFault(szWhat, szName, "needs %u bytes, free for it on the flash drive now: %u bytes%s%s",
                     static_cast<unsigned>(dwSize), static_cast<unsigned>(dwRoom), szKept,
                     flash_host_disk_short(nDrive) ? "; no room on the host disk for a compaction" : "");
}

void CKestApplicationLayer::LogFlashRefused(const char* szWhat, const char* szName, uint32_t dwSize,
                                            const char* szFlags, FlashWrite eWrite, int nStatus)
{
    const long nDrive = strchr(szFlags, 'p') != nullptr ? TFS_DRIVE_PROTECTED : TFS_DRIVE_STANDARD;
    if (eWrite == FlashWrite::RoomShort)
        LogRoomShort(szWhat, szName, dwSize, flash_room(szName, nDrive), nDrive);
    else
        LogTransferFault(szWhat, szName, "the flash drive could not store it: %s",
                         FlashError(eWrite, nStatus));
}

void CKestApplicationLayer::LogCardRefusal(UINT nStatus)
{
    if (nStatus == FX_ACCESS_ERROR)
        LogTransferFault("UPLOAD REFUSED", m_szRxFileName,
                         "another host is uploading it (its working file %s is open)", m_szRxTempFileName);
    else if (nStatus == FX_ALREADY_CREATED)
        LogTransferFault("UPLOAD REFUSED", m_szRxFileName,
                         "the card holds a file of its working name %s (delete or rename it)",
                         m_szRxTempFileName);
    else
        LogTransferFault("UPLOAD REFUSED", m_szRxFileName,
                         "the card could not make %s (file system status 0x%02X)", m_szRxTempFileName,
                         nStatus);
}

unsigned char CKestApplicationLayer::OpenOnCard()
{
    CBuffer1Lock lock;
    // A folder part names a folder of the root, made when missing. A refused open makes
    // nothing: the folder made here goes again when the file cannot be made in it.
    const char* pSeparator = strchr(m_szRxFileName, '\\');
    char szMadeFolder[KEST_NAME_SIZE] = "";
    if (pSeparator != nullptr)
    {
        char szFolder[KEST_NAME_SIZE];
        snprintf(szFolder, sizeof szFolder, "%.*s", static_cast<int>(pSeparator - m_szRxFileName),
                 m_szRxFileName);
        if (fx_directory_name_test(Card(), szFolder) == FX_NOT_FOUND &&
            fx_directory_create(Card(), szFolder) == FX_SUCCESS)
            snprintf(szMadeFolder, sizeof szMadeFolder, "%s", szFolder);
    }
    auto refuse = [&szMadeFolder]()
    {
        if (szMadeFolder[0] != '\0')
            fx_directory_delete(Card(), szMadeFolder);
        return kFailed;
    };
    m_bRxIsMessageFile = NameEndsWith(m_szRxFileName, "FYM") ? 1 : 0;
    // The working file, marked as one: what an upload cut off before left under its name goes
    // now, and a host's or a user's own file of the name stays, the working file taking another.
    // Another layer's upload still writing it is refused at once: that upload holds it open
    // across its host's pauses.
    const UINT nCreated =
        card_make_working_copy(m_szRxFileName, kWorkingSuffix, m_szRxTempFileName, sizeof m_szRxTempFileName);
    if (nCreated != FX_SUCCESS)
    {
        // The line names the usual working name, which the copy could not take.
        snprintf(m_szRxTempFileName, sizeof m_szRxTempFileName, "%s%s", m_szRxFileName, kWorkingSuffix);
        LogCardRefusal(nCreated);
        return refuse();
    }
    const UINT nOpened = fx_file_open(Card(), &m_RxFile, m_szRxTempFileName, FX_OPEN_FOR_WRITE);
    if (nOpened != FX_SUCCESS)
    {
        card_delete_file_waiting(m_szRxTempFileName);
        LogCardRefusal(nOpened);
        return refuse();
    }
    file_writer_begin(FILE_STORE_CARD, m_szRxTempFileName);
    m_byRxStore = kStoreCard;
    m_bFileOnCard = 1;
    return kOk;
}

unsigned char CKestApplicationLayer::OpenInPlace()
{
    CBuffer1Lock lock;
    // The working file, marked as one: what an upload cut off before left under its name goes
    // now, a host's or a user's own file of the name stays (the working file taking another), and
    // another upload still writing it is refused at once.
    g_ExternalTimeStamp = m_nRxFileTime;
    int nStatus = TFS_OKAY;
    const FlashWrite eMade =
        flash_pieces_begin(&m_RxPieces, m_szRxFileName, m_nRxStoredSize, "", FlashPiecesRoom::Host, &nStatus);
    snprintf(m_szRxTempFileName, sizeof m_szRxTempFileName, "%s", m_RxPieces.szWorking);
    switch (eMade)
    {
    case FlashWrite::Stored:
        break;
    case FlashWrite::Held:
        LogTransferFault("UPLOAD REFUSED", m_szRxFileName,
                         "another host is uploading it (into %s in the flash)", m_szRxTempFileName);
        break;
    case FlashWrite::RoomShort:
        LogRoomShort("UPLOAD REFUSED", m_szRxFileName, m_nRxStoredSize, flash_room(nullptr),
                     TFS_DRIVE_STANDARD);
        break;
    case FlashWrite::Refused:
        LogTransferFault("UPLOAD REFUSED", m_szRxFileName,
                         "the flash drive could not make %s of %u bytes: %s", m_szRxTempFileName,
                         static_cast<unsigned>(m_nRxStoredSize), FlashError(eMade, nStatus));
        break;
    }
    if (eMade != FlashWrite::Stored)
    {
        g_ExternalTimeStamp = 0;
        return kFailed;
    }
    KestPutTextField(g_Display.m_szTransferName, sizeof g_Display.m_szTransferName, m_szRxFileName);
    m_nRxFlashOffset = 0;
    m_byRxStore = kStoreInPlace;
    m_bFileOnCard = 1;
    return kOk;
}

unsigned char CKestApplicationLayer::ReadUploadOpen(const unsigned char* pRequest, const char* szName)
{
    if (g_Display.m_byMode == kModeFlashCleanUp)
    {
        LogTransferFault("UPLOAD REFUSED", szName,
                         "the flash clean-up screen shows (file commands wait for it)");
        return kCleanUpScreen;
    }
    if (pRequest[kOption] != 0)
    {
        LogTransferFault("UPLOAD REFUSED", szName, "option byte %u is not 0", pRequest[kOption]);
        return kBadOption;
    }
    char szLine[128];
    snprintf(szLine, sizeof szLine, "%s\r\n", szName);
    g_Log.m_DebugLogger.Write(szLine, true);

    m_nRxFileTime = Little32(pRequest + kTime);
    if (m_nRxFileTime < kFirstStamp)
        m_nRxFileTime = 0;
    m_nRxBlockCount = Little16(pRequest + kCountLow) | Little16(pRequest + kCountHigh) << 16;
    m_wRxBlockSize = static_cast<uint16_t>(Little16(pRequest + kBlockSizeField));
    m_nRxFileSize = Little32(pRequest + kFileSizeField);
    m_nRxStoredSize = m_bCompressedRx != 0 ? Little32(pRequest + kInflatedSize) : m_nRxFileSize;
    m_nRxStored = 0;
    m_nRxNextBlock = 1;
    m_bRxStreamEnded = 0;
    m_byRxStore = kStoreGathered;
    m_bFileOnCard = 0;
    char szRule[128];
    if (!KestNameIsValid(szName, szRule, sizeof szRule))
    {
        LogTransferFault("UPLOAD REFUSED", szName, "%s", szRule);
        return kFailed;
    }
    return kOk;
}

bool CKestApplicationLayer::UploadGeometryHolds(const char* szName)
{
    // The blocks must add up to the file: every block but the last full, the last not empty
    // (unless the file is), each within one frame.
    const uint64_t dwBefore =
        static_cast<uint64_t>(m_nRxBlockCount == 0 ? 0 : m_nRxBlockCount - 1) * m_wRxBlockSize;
    if (m_nRxBlockCount != 0 && m_wRxBlockSize != 0 && m_wRxBlockSize <= kMaxBlockSize &&
        m_nRxFileSize <= dwBefore + m_wRxBlockSize &&
        (dwBefore < m_nRxFileSize || (m_nRxFileSize == 0 && m_nRxBlockCount == 1)))
        return true;
    LogTransferFault(
        "UPLOAD REFUSED", szName,
        "%u blocks of %u bytes do not carry %u bytes (all full but the last, at most %u a block)",
        static_cast<unsigned>(m_nRxBlockCount), static_cast<unsigned>(m_wRxBlockSize),
        static_cast<unsigned>(m_nRxFileSize), static_cast<unsigned>(kMaxBlockSize));
    return false;
}

unsigned char CKestApplicationLayer::OpenUploadStore(uint8_t byStore, const char* szName)
{
    // A file another writer keeps open for writing (another upload's working file, the debug
    // log) is no name to upload under: the commit would find the name held.
    if (file_writer_holds(TargetStore(byStore), m_szRxFileName) != 0)
    {
        LogTransferFault("UPLOAD REFUSED", szName, "%s",
                         NameEndsWithAnyCase(m_szRxFileName, kWorkingSuffix)
                             ? "another host's upload is writing its working file under that name"
                             : "the controller keeps a file of that name open for writing (the debug log)");
        return kFailed;
    }
    if (m_bCompressedRx != 0)
    {
        memset(&m_Inflate, 0, sizeof m_Inflate);
        if (inflateInit(&m_Inflate) != Z_OK)
        {
            LogTransferFault("UPLOAD REFUSED", szName, "the decompressor could not start");
            return kFailed;
        }
        m_bRxInflateOpen = 1;
    }
    m_byRxStore = byStore;
    unsigned char byOpened = kOk;
    if (m_byRxStore == kStoreCard)
        byOpened = OpenOnCard();
    else if (m_byRxStore == kStoreInPlace)
        byOpened = OpenInPlace();
    if (byOpened != kOk)
    {
        m_byRxStore = kStoreGathered;
        EndUpload();
        return byOpened;
    }
    // The upload's memory, had once: a gathered file whole, or what an SD-card upload holds
    // before a write (past the threshold by at most one block, or one inflate window).
    if (m_byRxStore == kStoreGathered)
        m_RxData.reserve(m_nRxStoredSize);
    else if (m_byRxStore == kStoreCard)
        m_RxData.reserve(kCardWriteThreshold + std::max(kMaxBlockSize, kInflateWindow));
    // Until it ends, no other upload takes the final name as a working name.
    m_byRxTargetStore = static_cast<uint8_t>(TargetStore(m_byRxStore));
    file_writer_target_begin(static_cast<FileStore>(m_byRxTargetStore), m_szRxFileName);
    m_bRxTargetKept = 1;
    m_bFileRxInProgress = 1;
    return kOk;
}

int CKestApplicationLayer::FynCmndSendFile(unsigned char* pRequest)
{
    const unsigned char bySub = pRequest[1];
    FileRxTimeoutHandler();
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kName, szName);
    unsigned char byStatus = ReadUploadOpen(pRequest, szName);
    if (byStatus == kOk && !UploadGeometryHolds(szName))
        byStatus = kFailed;
    // The name the file takes in its store (message_files.h): after "_FLASH\", a "VOLATILE\" name as
    // the flash keeps it, any other name as sent.
    char szFlashName[MESSAGE_FLASH_NAME_SIZE];
    snprintf(m_szRxFileName, sizeof m_szRxFileName, "%s",
             message_file_flash_name(szName, szFlashName, sizeof szFlashName));
    snprintf(m_szRxTempFileName, sizeof m_szRxTempFileName, "%s", m_szRxFileName);
    const UploadStore& store = ChooseStore(szName, m_szRxFileName, m_nRxStoredSize);
    if (byStatus == kOk && !Fits(store.eRoom, store.byStore == kStoreGathered, szName))
        byStatus = kFailed;
    if (byStatus == kOk)
        byStatus = OpenUploadStore(store.byStore, szName);
    if (byStatus != kOk)
        EndUpload(); // nothing of a refused open stays: the card's room claimed for it neither
    // A "VOLATILE\" upload into a crowded flash is opened all the same, and told so.
    if (byStatus == kOk && store.bVolatile &&
        (mon_tfsctrl(TFS_CTRL_VOLATILECOUNT, 0, 0) & 0xFFFF) >= kVolatileWarnCount)
        byStatus = kVolatileCrowded;
    SendReply(KEST_CMND_EXTENDED, bySub, byStatus);
    return 0;
}

bool CKestApplicationLayer::WriteHeldToCard(bool bAll)
{
    const uint32_t dwHeld = static_cast<uint32_t>(m_RxData.size());
    const uint32_t dwWrite = bAll ? dwHeld : dwHeld - dwHeld % kSector;
    if (dwWrite == 0)
        return true;
    // The bytes go to the card in long runs; the table and the entry that name them are written
    // once, at the commit (a cut before it leaves a working file, which the mount removes).
    CBuffer1Lock lock;
    const UINT nWritten = fx_file_write(&m_RxFile, m_RxData.data(), dwWrite);
    card_room_written(this, m_RxFile.fx_file_current_file_size);
    if (nWritten != FX_SUCCESS)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName,
                         "the card took no more (file system status 0x%02X%s)", nWritten,
                         nWritten == FX_NO_MORE_SPACE ? ": the card is full" : "");
        return false;
    }
    m_RxData.erase(m_RxData.begin(), m_RxData.begin() + dwWrite);
    return true;
}

bool CKestApplicationLayer::StoreUploadBytes(const uint8_t* pData, uint32_t dwLength)
{
    if (dwLength == 0)
        return true;
    // Never more than the file announced (an inflated stream may run past it).
    if (dwLength > m_nRxStoredSize - m_nRxStored)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "more than the %u bytes announced came",
                         static_cast<unsigned>(m_nRxStoredSize));
        return false;
    }
    if (m_byRxStore == kStoreInPlace)
    {
        CBuffer1Lock lock;
        const int nWritten = flash_pieces_write(&m_RxPieces, pData, dwLength);
        if (nWritten != TFS_OKAY)
        {
            LogTransferFault("UPLOAD FAILED", m_szRxFileName, "the flash drive took no more at byte %u: %s",
                             static_cast<unsigned>(m_nRxFlashOffset), FlashError(nWritten));
            return false;
        }
        m_nRxFlashOffset += dwLength;
        m_nRxStored += dwLength;
        return true;
    }
    if (m_byRxStore == kStoreCard && !g_SystemManager.IsCardReady())
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "the card is no longer ready");
        return false;
    }
    if (dwLength > kGatherLimit - m_RxData.size())
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "more than %u bytes, %s",
                         static_cast<unsigned>(kGatherLimit), kMostGathered);
        return false;
    }
    m_RxData.insert(m_RxData.end(), pData, pData + dwLength);
    m_nRxStored += dwLength;
    if (m_byRxStore == kStoreCard && m_RxData.size() > kCardWriteThreshold)
        return WriteHeldToCard(false);
    return true;
}

bool CKestApplicationLayer::InflateBlock(const uint8_t* pData, uint32_t dwLength)
{
    if (dwLength == 0)
        return true;
    // Nothing may follow the end of the stream.
    if (m_bRxStreamEnded != 0)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "data came after the end of its compressed stream");
        return false;
    }
    m_InflateWindow.resize(kInflateWindow);
    uint8_t* pWindow = m_InflateWindow.data();
    bool bGood = true;
    m_Inflate.next_in = const_cast<Bytef*>(pData);
    m_Inflate.avail_in = dwLength;
    // The whole block, window after window.
    for (;;)
    {
        m_Inflate.next_out = pWindow;
        m_Inflate.avail_out = kInflateWindow;
        const int nResult = inflate(&m_Inflate, Z_NO_FLUSH);
        const uint32_t dwProduced = kInflateWindow - m_Inflate.avail_out;
        if (nResult != Z_OK && nResult != Z_STREAM_END && nResult != Z_BUF_ERROR)
        {
            LogTransferFault("UPLOAD FAILED", m_szRxFileName, "its compressed data is broken (zlib: %s)",
                             m_Inflate.msg != nullptr ? m_Inflate.msg : zError(nResult));
            bGood = false;
            break;
        }
        if (!StoreUploadBytes(pWindow, dwProduced))
        {
            bGood = false;
            break;
        }
        if (nResult == Z_STREAM_END)
        {
            m_bRxStreamEnded = 1;
            bGood = m_Inflate.avail_in == 0;
            if (!bGood)
                LogTransferFault("UPLOAD FAILED", m_szRxFileName,
                                 "data came after the end of its compressed stream");
            break;
        }
        // The window was not filled: the input is used up.
        if (m_Inflate.avail_out != 0)
        {
            bGood = m_Inflate.avail_in == 0;
            break;
        }
    }
    return bGood;
}

int CKestApplicationLayer::FynCmndSendFileBlock(unsigned char* pRequest)
{
    const unsigned char bySub = kSubBlock;
    const uint32_t nBlock = Little32(pRequest + kBlockNumber);
    const char* szOpen = m_bFileRxInProgress != 0 && m_bRxLegacy == 0 ? m_szRxFileName : nullptr;
    if (g_Display.m_byMode == kModeFlashCleanUp)
    {
        LogTransferFault("UPLOAD FAILED", szOpen, "block %u: the flash clean-up screen shows",
                         static_cast<unsigned>(nBlock));
        SendReply(KEST_CMND_EXTENDED, bySub, kCleanUpScreen);
        return 0;
    }
    if (pRequest[kOption] != 0)
    {
        LogTransferFault("UPLOAD FAILED", szOpen, "block %u: option byte %u is not 0",
                         static_cast<unsigned>(nBlock), pRequest[kOption]);
        SendReply(KEST_CMND_EXTENDED, bySub, kBadOption);
        return 0;
    }
    if (szOpen == nullptr)
    {
        LogTransferFault(
            "UPLOAD FAILED", nullptr,
            "block %u: no upload is open (none was, or a time-out, the connection's end or a failure "
            "ended it)",
            static_cast<unsigned>(nBlock));
        SendReply(KEST_CMND_EXTENDED, bySub, kNotOpen);
        return 0;
    }
    if (nBlock != 0 && nBlock + 1 == m_nRxNextBlock)
    {
        // The block stored last, sent again: it is there already.
        SendReply(KEST_CMND_EXTENDED, bySub, kOk);
        return 0;
    }
    if (nBlock != m_nRxNextBlock || nBlock > m_nRxBlockCount)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "block %u came where block %u of %u was due",
                         static_cast<unsigned>(nBlock), static_cast<unsigned>(m_nRxNextBlock),
                         static_cast<unsigned>(m_nRxBlockCount));
        SendReply(KEST_CMND_EXTENDED, bySub, kBadBlock);
        return 0;
    }
    const bool bLast = nBlock == m_nRxBlockCount;
    const uint32_t dwLength = bLast ? m_nRxFileSize - (m_nRxBlockCount - 1) * m_wRxBlockSize : m_wRxBlockSize;
    // The block's bytes must all be in the frame.
    bool bGood = m_dwRequestLength >= kBlockData && m_dwRequestLength - kBlockData >= dwLength;
    if (!bGood)
        LogTransferFault("UPLOAD FAILED", m_szRxFileName, "block %u carries %lu of its %u bytes",
                         static_cast<unsigned>(nBlock),
                         m_dwRequestLength >= kBlockData ? m_dwRequestLength - kBlockData : 0ul,
                         static_cast<unsigned>(dwLength));
    if (bGood)
        bGood = m_bCompressedRx != 0 ? InflateBlock(pRequest + kBlockData, dwLength)
                                     : StoreUploadBytes(pRequest + kBlockData, dwLength);
    if (bGood && bLast)
    {
        bGood = m_nRxStored == m_nRxStoredSize && (m_bCompressedRx == 0 || m_bRxStreamEnded != 0);
        if (!bGood)
            LogTransferFault("UPLOAD FAILED", m_szRxFileName, "%u of the %u bytes announced came%s",
                             static_cast<unsigned>(m_nRxStored), static_cast<unsigned>(m_nRxStoredSize),
                             m_bCompressedRx != 0 && m_bRxStreamEnded == 0
                                 ? ", and its compressed stream did not end"
                                 : "");
        if (bGood && m_byRxStore == kStoreCard && !g_SystemManager.IsCardReady())
        {
            LogTransferFault("UPLOAD FAILED", m_szRxFileName, "the card is no longer ready");
            bGood = false;
        }
        if (bGood && m_byRxStore == kStoreCard)
            bGood = WriteHeldToCard(true);
    }
    if (!bGood)
    {
        // A failed block ends the upload: the stored file stays as it was.
        EndUpload();
        SendReply(KEST_CMND_EXTENDED, bySub, kFailed);
        return 0;
    }
    ++m_nRxNextBlock;
    if (!bLast)
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kOk);
        return 0;
    }

    m_bFileRxInProgress = 0;
    g_Log.m_DebugLogger.Write("Successfully Sent File!\r\n", true);
    if (m_bRxInflateOpen != 0)
    {
        inflateEnd(&m_Inflate);
        m_bRxInflateOpen = 0;
    }
    unsigned char byStatus = kOk;
    bool bReplied = false;
    if (m_byRxStore == kStoreCard)
        byStatus = CommitOnCard();
    else if (m_byRxStore == kStoreInPlace)
        byStatus = CommitInPlace();
    else
        bReplied = !CommitGathered(&byStatus);
    // The upload is over: its memory goes.
    EndUpload();
    if (bReplied)
        return 0;
    if (byStatus == kOk && strcmp(m_szRxFileName, g_ScheduleManager.GetRunningSchedule()) == 0)
        g_ScheduleManager.RunSchedule(m_szRxFileName);
    SendReply(KEST_CMND_EXTENDED, bySub, byStatus);
    return 0;
}

unsigned char CKestApplicationLayer::CommitOnCard()
{
    m_byRxStore = kStoreGathered;
    const bool bMessage = m_bRxIsMessageFile != 0;
    m_bRxIsMessageFile = 0;
    UINT nStatus = FX_SUCCESS;
    {
        CBuffer1Lock lock;
        // The close puts the data, their table and the working file's entry on the card.
        const UINT nClosed = CloseCardWorkingFile(&m_RxFile, m_szRxTempFileName);
        if (!g_SystemManager.IsCardReady())
        {
            LogTransferFault("UPLOAD FAILED", m_szRxFileName, "the card is no longer ready");
            return kFailed;
        }
        if (nClosed != FX_SUCCESS)
        {
            card_delete_file_waiting(m_szRxTempFileName);
            LogTransferFault("UPLOAD FAILED", m_szRxFileName,
                             "the card did not take its data (file system status 0x%02X)", nClosed);
            return kFailed;
        }
        // The file carries the host's stamp; the card's clock stays the controller's, for every
        // other file written meanwhile.
        if (m_nRxFileTime != 0)
            CSystemManager::StampCardFile(m_szRxTempFileName, m_nRxFileTime);
        // The message showing waits under its swap name for the display's next load of it.
        const char* szShowing = g_Display.GetCurrentMessageName(nullptr);
        char szSwap[sizeof m_szRxFileName];
        const char* szTarget = m_szRxFileName;
        if (bMessage && szShowing != nullptr && strcmp(szShowing, m_szRxFileName) == 0 &&
            CFynDisplay::UploadSwapName(m_szRxFileName, szSwap, sizeof szSwap))
            szTarget = szSwap;
        // The new file takes the old one's place in one switch (waiting a little for a reader
        // that has it open); without an old one it is renamed.
        nStatus = card_replace_file(m_szRxTempFileName, szTarget);
        if (nStatus != FX_SUCCESS)
            card_delete_file_waiting(m_szRxTempFileName);
    }
    if (nStatus == FX_SUCCESS)
        return kOk;
    mon_printf("status = %d\n\r", static_cast<int>(nStatus));
    LogTransferFault("UPLOAD FAILED", m_szRxFileName,
                     "the new file could not take its name (file system status 0x%02X%s)", nStatus,
                     nStatus == FX_ACCESS_ERROR ? ": the old file was held open" : "");
    return kFailed;
}

unsigned char CKestApplicationLayer::CommitInPlace()
{
    CBuffer1Lock lock;
    m_byRxStore = kStoreGathered;
    // The working file, whole, becomes the file: no second copy, and the old file is gone only
    // once the new one has its name.
    const int nTaken = flash_pieces_commit(&m_RxPieces);
    EndInPlaceWorkingFile(&m_RxPieces);
    if (nTaken == TFS_OKAY)
        return kOk;
    LogTransferFault("UPLOAD FAILED", m_szRxFileName, "the flash drive could not store it under its name: %s",
                     FlashError(nTaken));
    return kFailed;
}

bool CKestApplicationLayer::CommitGathered(unsigned char* pbyStatus)
{
    const char* szName = m_szRxTempFileName;
    const uint32_t dwSize = m_nRxStoredSize;
    if (NameEndsWith(szName, "EXE"))
    {
        CommitFirmware();
        return false;
    }
    const uint8_t* pData = m_RxData.data();
    if (strcmp(szName, s_SpecialFileNames[KEST_FILE_CONFIG]) == 0)
    {
        {
            CBuffer1Lock lock;
            g_ExternalTimeStamp = m_nRxFileTime;
            *pbyStatus = CommitConfig();
        }
        // The card's copy is made with buffer 1 given back: the mirror's lock comes before it.
        if (*pbyStatus == kOk && g_SystemManager.IsCardReady())
            g_SystemManager.Sync_SDCard_File(s_SpecialFileNames[KEST_FILE_CONFIG]);
        return true;
    }
    CBuffer1Lock lock;
    g_ExternalTimeStamp = m_nRxFileTime;
    const char* szFlags = message_name_volatile(szName) ? "v" : "";
    if (NameEndsWith(szName, "TNS"))
        szFlags = "";
    else if (NameEndsWith(szName, "SCR"))
        szFlags = "be";
    else if (BeginsWith(szName, "monrc"))
        szFlags = "e";
    int nStatus = TFS_OKAY;
    const FlashWrite eAdded = FlashAdd(szName, dwSize, szFlags, pData, dwSize, &nStatus);
    if (eAdded != FlashWrite::Stored)
    {
        LogFlashRefused("UPLOAD FAILED", szName, dwSize, szFlags, eAdded, nStatus);
        g_ExternalTimeStamp = 0;
        *pbyStatus = kFailed;
        return true;
    }
    // A translation table lives in the flash: the card's copy goes once the flash holds the new
    // one (a table the flash refused leaves the card's as it was).
    if (NameEndsWith(szName, "TNS") && g_SystemManager.IsCardReady())
        card_delete_file_at_once(szName);
    *pbyStatus = kOk;
    return true;
}

unsigned char CKestApplicationLayer::CommitConfig()
{
    const char* const szConfig = s_SpecialFileNames[KEST_FILE_CONFIG];
    const uint32_t dwSize = m_nRxStoredSize;
    const uint8_t* pData = m_RxData.data();
    int nStatus = TFS_OKAY;
    const FlashWrite eCandidate = FlashAdd("CONFIG.TMP", dwSize, "", pData, dwSize, &nStatus);
    if (eCandidate != FlashWrite::Stored)
    {
        LogFlashRefused("UPLOAD FAILED", "CONFIG.TMP", dwSize, "", eCandidate, nStatus);
        return kFailed;
    }
    g_ExternalTimeStamp = 0;
    // The candidate is checked whole before any of its values is applied.
    CConfigFile oCandidate;
    if (oCandidate.FromFile("CONFIG.TMP") == 0)
    {
        g_Log.AddEntry(3, "Rejected invalid CONFIG.XML");
        mon_printf("Rejected invalid CONFIG.XML\n");
        LogTransferFault("UPLOAD FAILED", szConfig, "it is no valid configuration: %s",
                         oCandidate.ParseError()[0] != '\0' ? oCandidate.ParseError()
                                                            : "it holds no CFG root");
        return kFailed;
    }
    // The event log's size it asks for: one the flash cannot hold without a card is cut.
    g_Log.KeepWithinFlash();
    char szScript[kScriptSize];
    const char* szEther = mon_getenv("ETHERADD");
    snprintf(szScript, sizeof szScript, "set ETHERADD %s\r\n", szEther != nullptr ? szEther : "");
    const uint8_t* pText = pData;
    const uint8_t* pEnd = pText + dwSize;
    struct Key
    {
        const char* szKey;
        bool bBlankBefore;
        const char* szPrefix;
    };
    static const Key kKeys[] = {{"ip=", true, "set IPADD "},
                                {"msk=", true, "set NETMASK "},
                                {"gtw=", false, "set GIPADD "},
                                {"initstr=", false, "set MODEMINIT "}};
    for (const uint8_t* p = pText; p < pEnd; ++p)
        for (const Key& key : kKeys)
        {
            const size_t nKey = strlen(key.szKey);
            if (static_cast<size_t>(pEnd - p) < nKey || memcmp(p, key.szKey, nKey) != 0)
                continue;
            if (key.bBlankBefore && (p == pText || p[-1] != ' '))
                continue;
            AppendScriptLine(szScript, key.szPrefix, p + nKey, pEnd);
        }
    // CONFIG.XML first: a configuration the flash refused leaves the script as it was.
    g_ExternalTimeStamp = m_nRxFileTime;
    const FlashWrite eConfig = FlashAdd(szConfig, dwSize, "p", pData, dwSize, &nStatus);
    if (eConfig != FlashWrite::Stored)
    {
        LogFlashRefused("UPLOAD FAILED", szConfig, dwSize, "p", eConfig, nStatus);
        g_ExternalTimeStamp = 0;
        return kFailed;
    }
    // The card's old copy goes, so that the synchronisation the caller runs next writes the new
    // one rather than taking the old one back.
    if (g_SystemManager.IsCardReady())
        card_delete_file_at_once(szConfig);
    // The script follows it: the controller's own file, in the room the controller keeps, which
    // only a failing flash refuses. The configuration is kept all the same; the log says it.
    if (flash_add_own(OwnFlash::Monrc, nullptr, "e", reinterpret_cast<const uint8_t*>(szScript),
                      static_cast<uint32_t>(strlen(szScript)), &nStatus) != FlashWrite::Stored)
        own_flash_log_refused("monrc", nStatus);
    return kOk;
}

void CKestApplicationLayer::CommitFirmware()
{
    const char* const szConfig = s_SpecialFileNames[KEST_FILE_CONFIG];
    const char* szName = m_szRxTempFileName;
    const uint32_t dwSize = m_nRxStoredSize;
    const uint8_t* pImage = m_RxData.data();
    if (CheckEXE(reinterpret_cast<const char*>(pImage), dwSize) == 0)
    {
        LogTransferFault("UPLOAD FAILED", szName,
                         "not a firmware image (a big-endian ELF executable with a .fyn_rev_id revision)");
        SendReply(KEST_CMND_EXTENDED, kSubBlock, kBadImage);
        return;
    }
    // Too large beside CONFIG.XML, or no room for the image whole: nothing changes and the
    // controller runs on.
    tfshdr* pConfig = mon_tfsstat(szConfig);
    const int32_t nConfig = pConfig != nullptr ? tfshdr_datalen(pConfig) : -1;
    const uint64_t qwConfig = nConfig > 0 ? static_cast<uint64_t>(nConfig) : 0;
    const uint32_t dwRoom = flash_room(nullptr, TFS_DRIVE_PROTECTED);
    if (qwConfig + dwSize > kImageWithConfigLimit || dwSize > dwRoom)
    {
        if (qwConfig + dwSize > kImageWithConfigLimit)
            LogTransferFault("UPLOAD FAILED", szName, "%u bytes with CONFIG.XML's %llu are more than %u",
                             static_cast<unsigned>(dwSize), static_cast<unsigned long long>(qwConfig),
                             static_cast<unsigned>(kImageWithConfigLimit));
        else
            LogTransferFault("UPLOAD FAILED", szName,
                             "needs %u bytes, free in the flash's protected drive: %u bytes",
                             static_cast<unsigned>(dwSize), static_cast<unsigned>(dwRoom));
        SendReply(KEST_CMND_EXTENDED, kSubBlock, kFailed);
        return;
    }
    SendReply(KEST_CMND_EXTENDED, kSubBlock, kOk);
    unsigned char byStatus = kOk;
    bool bAdded = false;
    {
        CBuffer1Lock lock;
        // CONFIG.XML is written again behind the image, as it is now.
        std::vector<uint8_t> config;
        uint32_t dwConfigTime = 0;
        bool bConfig = false;
        if (tfshdr* pHeader = mon_tfsstat(szConfig))
        {
            const int32_t nLength = tfshdr_datalen(pHeader);
            if (nLength >= 0)
            {
                config.resize(static_cast<size_t>(nLength));
                bConfig = mon_tfsopen_within(szConfig, TFS_OPEN_COPY, config.data(),
                                             static_cast<uint32_t>(nLength)) == nLength;
                dwConfigTime = tfshdr_mtime(pHeader);
            }
        }
        g_ExternalTimeStamp = m_nRxFileTime;
        int nStatus = TFS_OKAY;
        const FlashWrite eAdded = FlashAdd(szName, dwSize, "bEp", pImage, dwSize, &nStatus);
        bAdded = eAdded == FlashWrite::Stored;
        if (!bAdded)
        {
            LogFlashRefused("UPLOAD FAILED", szName, dwSize, "bEp", eAdded, nStatus);
            g_ExternalTimeStamp = 0; // the old images stay and run on
        }
        else
        {
            if (bConfig)
            {
                g_ExternalTimeStamp = dwConfigTime;
                if (FlashAdd(szConfig, static_cast<uint32_t>(config.size()), "p", config.data(),
                             static_cast<uint32_t>(config.size())) != FlashWrite::Stored)
                {
                    g_ExternalTimeStamp = 0;
                    byStatus = kFailed;
                }
            }
            DeleteOtherImages(szName);
        }
    }
    if (!bAdded)
    {
        SendReply(KEST_CMND_EXTENDED, kSubBlock, kFailed);
        return;
    }
    SendReply(KEST_CMND_EXTENDED, kSubBlock, byStatus);
    tx_thread_sleep(kRestartDelayTicks);
    g_Display.Reset(1);
}
