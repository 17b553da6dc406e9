// The legacy Kest file traffic: message (".OMS"), graphic (".OGR") and schedule (".OSC") files
// of the boot monitor's flash, sent and fetched in 247-byte blocks of the legacy set's own block
// protocol; the lists of stored messages and graphics; running, stopping and removing messages.
// Each transfer goes through this layer's own buffer, so nothing another thread does with the
// shared buffers can touch it.
#include "KestApplicationLayer.h"

#include "Managers.h"
#include "SystemFile.h"
#include "flash_room.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "own_flash_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Statuses of the legacy file replies.
constexpr unsigned char kDone = 0;
constexpr unsigned char kFailed = 2;   // missing file, failed deletion or store, refused entry
constexpr unsigned char kTooLarge = 3; // above the largest upload or the free flash
constexpr unsigned char kCleanUp = 5;  // a retrieval while the clean-up screen shows
constexpr unsigned char kNotOpen = 7;  // no transfer open, or the clean-up screen shows
constexpr unsigned char kBadBlock = 8; // block number out of range, or the file is gone

constexpr uint8_t kModeFlashCleanUp = 3;

// Names: 17 bytes in most requests, 21 in stop-message.
constexpr size_t kNameField = 17;
constexpr size_t kStopNameField = 21;
constexpr int kName = 2;

// Upload opening.
constexpr int kRunOnStore = 1;
constexpr int kBlockCount = 25;
constexpr int kBlockSize = 27;
constexpr int kFileSize = 29;
// Upload block and block fetch.
constexpr int kBlockNumber = 2;
constexpr int kBlockData = 8;
constexpr size_t kFetchReplySize = kBlockData + KEST_LEGACY_BLOCK_SIZE;

// Retrieval opening reply.
constexpr size_t kRetrieveReplySize = 64;
constexpr int kRetrieveCount = 24;
constexpr int kRetrieveBlockSize = 26;
constexpr int kRetrieveSize = 28;
constexpr int kRetrieveStatus = 32;

// Lists: records of 32 bytes, seven to a block, 23 zero bytes behind each group of seven.
constexpr size_t kListReplySize = 16;
constexpr size_t kRecordSize = 32;
constexpr size_t kRecordName = 21;
constexpr int kRecordFileSize = 23;
constexpr uint32_t kRecordsPerBlock = 7;
constexpr size_t kGroupPad = KEST_LEGACY_BLOCK_SIZE - kRecordsPerBlock * kRecordSize;
// The most records whose blocks fit the layer's buffer.
constexpr uint32_t kMostRecords = KEST_LEGACY_MAX_FILE / KEST_LEGACY_BLOCK_SIZE * kRecordsPerBlock;

// Run message.
constexpr int kRunMaxRuns = 19;
constexpr int kRunMode = 20;
constexpr uint8_t kFillerPriority = 1;

// Legacy message frames: a form feed starts a frame; a frame that shows a graphic has G four
// bytes after it and the graphic's name seven bytes after it.
constexpr char kFormFeed = 0x0C;
constexpr int kGraphicMark = 3; // from the byte after the form feed
constexpr int kGraphicName = 6;

uint16_t Little16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Little32(const unsigned char* p)
{
    return static_cast<uint32_t>(Little16(p)) | static_cast<uint32_t>(Little16(p + 2)) << 16;
}

void PutLittle16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLittle32(unsigned char* p, uint32_t v)
{
    PutLittle16(p, v);
    PutLittle16(p + 2, v >> 16);
}

bool CleanUpScreenShowing()
{
    return g_Display.m_byMode == kModeFlashCleanUp;
}

// The name field (cut at its first zero byte) with the extension.
std::string FileName(const unsigned char* pField, size_t nField, const char* szExtension)
{
    return std::string(reinterpret_cast<const char*>(pField),
                       strnlen(reinterpret_cast<const char*>(pField), nField)) +
           szExtension;
}

struct FlashEntry
{
    std::string name;
    int32_t lSize; // the data as read out
};

// The flash files whose names end so, gathered in one walk that nothing waits in, before anyone
// deletes one: a header is not read after a wait (its file may have gone, and its memory with it).
std::vector<FlashEntry> FlashFilesEnding(const char* szEnd)
{
    std::vector<FlashEntry> files;
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
    {
        const char* szName = tfshdr_name(pHeader);
        if (szName != nullptr && NameEndsWith(szName, szEnd))
            files.push_back({szName, tfshdr_datalen(pHeader)});
    }
    return files;
}

// A flash file's bytes as read out; false when it is gone or cannot be read.
bool ReadFlashFile(const char* szName, std::vector<uint8_t>& data)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return false;
    const int32_t nLength = tfshdr_datalen(pHeader);
    if (nLength < 0)
        return false;
    try
    {
        data.assign(static_cast<size_t>(nLength) + 1, 0);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (mon_tfsopen_within(szName, TFS_OPEN_COPY, data.data(), static_cast<uint32_t>(nLength)) != nLength)
        return false;
    data.resize(static_cast<size_t>(nLength));
    return true;
}

// The graphic name of a frame at p (the byte after its form feed), up to 17 characters and cut
// at a zero byte or at the end of the message.
std::string GraphicNameAt(const char* p, const char* pEnd)
{
    const char* pName = p + kGraphicName;
    size_t nLength = 0;
    while (nLength < kNameField && pName + nLength < pEnd && pName[nLength] != '\0')
        ++nLength;
    return std::string(pName, nLength);
}

bool ShowsGraphic(const char* p, const char* pEnd)
{
    return p + kGraphicMark < pEnd && p[kGraphicMark] == 'G';
}

// One list record: the name up to its first ".", and the size, most significant byte first.
void PutRecord(uint8_t* pRecord, const char* szName, uint32_t dwSize)
{
    memset(pRecord, 0, kRecordSize);
    const char* pDot = strchr(szName, '.');
    size_t nName = pDot != nullptr ? static_cast<size_t>(pDot - szName) : strlen(szName);
    if (nName > kRecordName)
        nName = kRecordName;
    memcpy(pRecord, szName, nName);
    for (int i = 0; i < 4; ++i)
        pRecord[kRecordFileSize + i] = static_cast<uint8_t>(dwSize >> (24 - 8 * i));
}

} // namespace

uint8_t* CKestApplicationLayer::LegacyBuffer()
{
    if (m_pLegacyBuffer == nullptr)
        m_pLegacyBuffer = new (std::nothrow) uint8_t[KEST_LEGACY_MAX_FILE];
    return m_pLegacyBuffer;
}

// --- Uploads ----------------------------------------------------------------------------------

int CKestApplicationLayer::OpenLegacyUpload(unsigned char* pRequest, const char* szExtension)
{
    const unsigned char byCommand = pRequest[0];
    const std::string name = FileName(pRequest + kName, kNameField, szExtension);
    if (CleanUpScreenShowing())
    {
        LogTransferFault("UPLOAD REFUSED", name.c_str(),
                         "the flash clean-up screen shows (file commands wait for it)");
        SendReply(byCommand, kNotOpen, 0);
        return 0;
    }
    // A refusal leaves an upload that is open as it was.
    const uint32_t dwSize = Little32(pRequest + kFileSize);
    const uint32_t dwFree = flash_room(name.c_str());
    if (dwSize > KEST_LEGACY_MAX_FILE || dwSize > dwFree || LegacyBuffer() == nullptr)
    {
        if (dwSize > KEST_LEGACY_MAX_FILE)
            LogTransferFault("UPLOAD REFUSED", name.c_str(),
                             "needs %u bytes, the most a legacy upload takes: %u bytes",
                             static_cast<unsigned>(dwSize), KEST_LEGACY_MAX_FILE);
        else if (dwSize > dwFree)
            LogRoomShort("UPLOAD REFUSED", name.c_str(), dwSize, dwFree, TFS_DRIVE_STANDARD);
        else
            LogTransferFault("UPLOAD REFUSED", name.c_str(), "no memory for a legacy upload");
        SendReply(byCommand, kTooLarge, 0);
        return 0;
    }

    // The new upload replaces one that is open, whichever protocol opened it.
    EndUpload();
    snprintf(m_szRxTempFileName, sizeof m_szRxTempFileName, "%s", name.c_str());
    const bool bSchedule = strcmp(szExtension, ".OSC") == 0;
    m_bOldScheduleRx = bSchedule && (pRequest[kRunOnStore] & 1) != 0 ? 1 : 0;
    // Blocks that never come read as zeros, not as an earlier transfer's bytes.
    memset(m_pLegacyBuffer, 0, dwSize);
    m_nRxFileSize = dwSize;
    m_nRxBlockCount = Little16(pRequest + kBlockCount);
    m_LegacyRxBlocks.assign(m_nRxBlockCount, 0);
    m_nLegacyRxMissing = m_nRxBlockCount;
    m_wRxBlockSize = Little16(pRequest + kBlockSize);
    m_byRxStore = 0; // gathered, stored in the flash at the last block
    m_bFileOnCard = 0;
    m_bFileRxInProgress = 1;
    m_bRxLegacy = 1;
    SendReply(byCommand, kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndSendMessage(unsigned char* pRequest)
{
    return OpenLegacyUpload(pRequest, ".OMS");
}

int CKestApplicationLayer::CmndSendGraphic(unsigned char* pRequest)
{
    return OpenLegacyUpload(pRequest, ".OGR");
}

int CKestApplicationLayer::CmndSendSchedule(unsigned char* pRequest)
{
    // A running schedule stops, whatever becomes of the upload.
    if (g_ScheduleManager.GetRunningSchedule()[0] != '\0')
        g_ScheduleManager.StopSchedule();
    return OpenLegacyUpload(pRequest, ".OSC");
}

int CKestApplicationLayer::CmndSendFileBlock(unsigned char* pRequest)
{
    const unsigned char byCommand = pRequest[0];
    const uint32_t nBlock = Little16(pRequest + kBlockNumber);
    if (CleanUpScreenShowing() || m_bFileRxInProgress == 0 || m_bRxLegacy == 0)
    {
        const bool bOpen = m_bFileRxInProgress != 0 && m_bRxLegacy != 0;
        LogTransferFault("UPLOAD FAILED", bOpen ? m_szRxTempFileName : nullptr, "block %u: %s",
                         static_cast<unsigned>(nBlock),
                         bOpen ? "the flash clean-up screen shows" : "no legacy upload is open");
        SendReply(byCommand, kNotOpen, 0);
        return 0;
    }
    if (nBlock == 0 || nBlock > m_nRxBlockCount)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxTempFileName, "block %u is not one of its %u blocks",
                         static_cast<unsigned>(nBlock), static_cast<unsigned>(m_nRxBlockCount));
        SendReply(byCommand, kBadBlock, 0);
        return 0;
    }
    const bool bLast = nBlock == m_nRxBlockCount;
    const uint64_t qwOffset = static_cast<uint64_t>(nBlock - 1) * m_wRxBlockSize;
    uint64_t qwLength = m_wRxBlockSize;
    if (bLast)
        qwLength = qwOffset < m_nRxFileSize ? m_nRxFileSize - qwOffset : 0;
    if (qwLength > m_wRxBlockSize)
        qwLength = m_wRxBlockSize;
    // The block must fit the buffer, and the frame must carry all of it.
    if (qwOffset + qwLength > KEST_LEGACY_MAX_FILE || kBlockData + qwLength > m_dwRequestLength)
    {
        LogTransferFault("UPLOAD FAILED", m_szRxTempFileName, "block %u %s", static_cast<unsigned>(nBlock),
                         qwOffset + qwLength > KEST_LEGACY_MAX_FILE
                             ? "lies past the most a legacy upload takes"
                             : "carries fewer bytes than its block size");
        SendReply(byCommand, kBadBlock, 0);
        return 0;
    }
    memcpy(m_pLegacyBuffer + qwOffset, pRequest + kBlockData, static_cast<size_t>(qwLength));
    // Blocks come in any order, and again: the file is stored once every block is in.
    if (m_LegacyRxBlocks[nBlock - 1] == 0)
    {
        m_LegacyRxBlocks[nBlock - 1] = 1;
        --m_nLegacyRxMissing;
    }
    if (m_nLegacyRxMissing != 0)
    {
        SendReply(byCommand, kDone, 0);
        return 0;
    }

    // The upload closes with its last block in; the host hears whether the file was stored.
    m_bFileRxInProgress = 0;
    m_bRxLegacy = 0;
    FlashWrite eStored = FlashWrite::Refused;
    int nStatus = TFS_OKAY;
    {
        CBuffer1Lock lock;
        mon_enawatchdog(0);
        // Within the room the open saw, unless another writer took it since.
        eStored = flash_add_within(m_szRxTempFileName, 0, m_bUseFlashFileSystem == 0 ? "v" : "",
                                   m_pLegacyBuffer, m_nRxFileSize, &nStatus);
        mon_enawatchdog(255);
        // One legacy schedule is kept: once the new one is stored, the others go (an upload cut
        // short, or one the flash did not take, leaves them).
        if (eStored == FlashWrite::Stored && NameEndsWith(m_szRxTempFileName, ".OSC"))
            for (const FlashEntry& other : FlashFilesEnding(".OSC"))
                if (other.name != m_szRxTempFileName)
                    mon_tfsunlink(other.name.c_str());
    }
    const bool bStored = eStored == FlashWrite::Stored;
    const unsigned char byStatus = bStored ? kDone : kFailed;
    if (!bStored)
        LogFlashRefused("UPLOAD FAILED", m_szRxTempFileName, m_nRxFileSize, "", eStored, nStatus);
    if (m_bOldScheduleRx != 0 && bStored &&
        g_ScheduleManager.RunOLDKestSchedule(GetOldKestScheduleName()) != 0)
        SaveSystemFile();
    m_bOldScheduleRx = 0;
    SendReply(byCommand, byStatus, 0);
    return 0;
}

// --- Retrievals -------------------------------------------------------------------------------

int CKestApplicationLayer::OpenLegacyRetrieval(unsigned char* pRequest, const char* szExtension)
{
    unsigned char reply[kRetrieveReplySize] = {pRequest[0]};
    if (CleanUpScreenShowing())
    {
        reply[kRetrieveStatus] = kCleanUp;
        SendBytes(reply, sizeof reply);
        return 0;
    }
    EndRetrieval();
    memcpy(reply + 1, pRequest + kName, kNameField);
    const std::string name = FileName(pRequest + kName, kNameField, szExtension);
    snprintf(m_szTxFileName, sizeof m_szTxFileName, "%s", name.c_str());
    reply[kRetrieveStatus] = kFailed;

    // A file too large for the layer's buffer is refused as a missing one is.
    tfshdr* pHeader = mon_tfsstat(m_szTxFileName);
    const int32_t nSize = pHeader != nullptr ? tfshdr_datalen(pHeader) : -1;
    if (nSize >= 0 && static_cast<uint32_t>(nSize) <= KEST_LEGACY_MAX_FILE && LegacyBuffer() != nullptr &&
        mon_tfsopen_within(m_szTxFileName, TFS_OPEN_COPY, m_pLegacyBuffer, static_cast<uint32_t>(nSize)) ==
            nSize)
    {
        const uint32_t dwSize = static_cast<uint32_t>(nSize);
        m_pTxData = m_pLegacyBuffer;
        m_wTxBlockSize = KEST_LEGACY_BLOCK_SIZE;
        m_nTxBlockCount = dwSize == 0 ? 0 : (dwSize - 1) / KEST_LEGACY_BLOCK_SIZE + 1;
        m_nTxFileSize = dwSize;
        m_nLegacyTxLength = dwSize;
        m_byLegacyTxFill = 0;
        m_bFileOnCard = 0;
        m_bFileTxInProgress = 1;
        m_bTxLegacy = 1;
        PutLittle16(reply + kRetrieveCount, m_nTxBlockCount);
        PutLittle16(reply + kRetrieveBlockSize, KEST_LEGACY_BLOCK_SIZE);
        PutLittle32(reply + kRetrieveSize, dwSize);
        reply[kRetrieveStatus] = kDone;
    }
    SendBytes(reply, sizeof reply);
    return 0;
}

int CKestApplicationLayer::CmndRetrieveMessage(unsigned char* pRequest)
{
    return OpenLegacyRetrieval(pRequest, ".OMS");
}

int CKestApplicationLayer::CmndRetrieveGraphic(unsigned char* pRequest)
{
    return OpenLegacyRetrieval(pRequest, ".OGR");
}

void CKestApplicationLayer::BuildLegacyList(bool bMessages, unsigned char byCommand)
{
    unsigned char reply[kListReplySize] = {byCommand};
    EndRetrieval();
    uint8_t* pBuffer = LegacyBuffer();
    if (pBuffer == nullptr)
    {
        SendBytes(reply, sizeof reply);
        return;
    }
    const uint8_t byFill = bMessages ? 0x00 : 0xFF;
    uint32_t nRecords = 0;
    uint32_t nFromPlaylist = 0;
    size_t nLength = 0;
    auto add = [&](const char* szName, uint32_t dwSize)
    {
        if (nRecords >= kMostRecords)
            return;
        PutRecord(pBuffer + nLength, szName, dwSize);
        nLength += kRecordSize;
        if (++nRecords % kRecordsPerBlock == 0)
        {
            memset(pBuffer + nLength, 0, kGroupPad);
            nLength += kGroupPad;
        }
    };

    if (bMessages)
    {
        // The playlist's legacy messages first, without sizes.
        g_PlaylistManager.Lock();
        for (int nPosition = 0;; ++nPosition)
        {
            const CPlaylistEntry* pEntry =
                reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(nPosition));
            if (pEntry == nullptr)
                break;
            if (NameEndsWith(pEntry->m_szName, ".OMS"))
            {
                add(pEntry->m_szName, 0);
                ++nFromPlaylist;
            }
        }
        g_PlaylistManager.Unlock();
    }
    // The playlist's lock may wait: the flash's files are gathered before it is asked.
    for (const FlashEntry& file : FlashFilesEnding(bMessages ? ".OMS" : ".OGR"))
    {
        int nPosition = 0;
        if (bMessages && g_PlaylistManager.InPlaylist(file.name.c_str(), &nPosition) != 0)
            continue;
        add(file.name.c_str(), file.lSize < 0 ? 0 : static_cast<uint32_t>(file.lSize));
    }
    const uint32_t nBlocks = nRecords == 0 ? 0 : (nRecords - 1) / kRecordsPerBlock + 1;
    // The rest of the last block: 0xFF behind graphics, zeros behind messages.
    memset(pBuffer + nLength, byFill, nBlocks * KEST_LEGACY_BLOCK_SIZE - nLength);

    // The list is sent from memory; its flash copy, which a walk of many files makes large, takes
    // no room the controller keeps.
    const char* szList = bMessages ? "//SD/msg.list" : "//SD/gr.list";
    flash_add_own(OwnFlash::LegacyList, szList, "", pBuffer, static_cast<uint32_t>(nLength));
    snprintf(m_szTxFileName, sizeof m_szTxFileName, "%s", szList);
    m_pTxData = pBuffer;
    m_wTxBlockSize = KEST_LEGACY_BLOCK_SIZE;
    m_nTxBlockCount = nBlocks;
    m_nTxFileSize = static_cast<uint32_t>(nLength);
    m_nLegacyTxLength = static_cast<uint32_t>(nLength);
    m_byLegacyTxFill = byFill;
    m_bFileOnCard = 0;
    m_bFileTxInProgress = 1;
    m_bTxLegacy = 1;

    PutLittle16(reply + 1, nRecords);
    PutLittle16(reply + 3, nBlocks);
    PutLittle16(reply + 5, KEST_LEGACY_BLOCK_SIZE);
    PutLittle16(reply + 8, nFromPlaylist);
    SendBytes(reply, sizeof reply);
}

int CKestApplicationLayer::CmndRetrieveMessageList(unsigned char* pRequest)
{
    BuildLegacyList(true, pRequest[0]);
    return 0;
}

int CKestApplicationLayer::CmndRetrieveGraphicList(unsigned char* pRequest)
{
    BuildLegacyList(false, pRequest[0]);
    return 0;
}

int CKestApplicationLayer::CmndReceiveFileBlock(unsigned char* pRequest)
{
    unsigned char reply[kFetchReplySize] = {pRequest[0]};
    const uint32_t nBlock = Little16(pRequest + kBlockNumber);
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing() || m_bFileTxInProgress == 0 || m_bTxLegacy == 0)
        byStatus = kNotOpen;
    else if (nBlock == 0 || nBlock > m_nTxBlockCount || mon_tfsstat(m_szTxFileName) == nullptr)
        byStatus = kBadBlock;
    else
    {
        // Past the served bytes the block holds the fill of the list, or zeros.
        const uint32_t dwOffset = (nBlock - 1) * KEST_LEGACY_BLOCK_SIZE;
        const uint32_t dwLeft = m_nLegacyTxLength > dwOffset ? m_nLegacyTxLength - dwOffset : 0;
        const uint32_t dwTake = dwLeft < KEST_LEGACY_BLOCK_SIZE ? dwLeft : KEST_LEGACY_BLOCK_SIZE;
        memcpy(reply + kBlockData, m_pLegacyBuffer + dwOffset, dwTake);
        memset(reply + kBlockData + dwTake, m_byLegacyTxFill, KEST_LEGACY_BLOCK_SIZE - dwTake);
        if (nBlock == m_nTxBlockCount)
        {
            m_bFileTxInProgress = 0;
            m_bTxLegacy = 0;
        }
    }
    reply[1] = byStatus;
    SendBytes(reply, sizeof reply);
    return 0;
}

// --- Messages on the playlist -----------------------------------------------------------------

int CKestApplicationLayer::CmndRunMessage(unsigned char* pRequest)
{
    const std::string base = FileName(pRequest + kName, kNameField, "");
    unsigned char byStatus = kFailed;

    // A message of that name already on the playlist (under any extension) is not added again.
    bool bListed = false;
    g_PlaylistManager.Lock();
    for (int nPosition = 0; !bListed; ++nPosition)
    {
        const CPlaylistEntry* pEntry =
            reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(nPosition));
        if (pEntry == nullptr)
            break;
        const char* szEntry = pEntry->m_szName;
        bListed = strncmp(szEntry, base.c_str(), base.size()) == 0 &&
                  (szEntry[base.size()] == '\0' || szEntry[base.size()] == '.');
    }
    g_PlaylistManager.Unlock();
    if (bListed)
        byStatus = kDone;
    else
    {
        std::string name = base + ".OMS";
        if (mon_tfsstat(name.c_str()) == nullptr)
            name = base + ".FYM";
        // An entry PLAYLIST.XML could not keep fails too, and leaves the playlist.
        CPlaylistPeerChange peer(g_PlaylistManager);
        const PlaylistInsertResult inserted = g_PlaylistManager.InsertEntry(
            name.c_str(), 0, 0, kFillerPriority, pRequest[kRunMode], 0, pRequest[kRunMaxRuns], 0, 0);
        const PlaylistResult eResult = peer.EndWith(inserted.Result());
        byStatus = LegacyPlaylistAnswer(eResult);
    }
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}

int CKestApplicationLayer::CmndStopMessage(unsigned char* pRequest)
{
    const std::string base = FileName(pRequest + kName, kStopNameField, "");
    // A removal PLAYLIST.XML could not keep fails too, and the entry stays.
    CPlaylistPeerChange peer(g_PlaylistManager);
    PlaylistResult eRemoved = g_PlaylistManager.RemoveEntry((base + ".OMS").c_str(), 0, true);
    if (eRemoved == PlaylistResult::NotChanged)
        eRemoved = g_PlaylistManager.RemoveEntry((base + ".FYM").c_str(), 0, true);
    const PlaylistResult eResult = peer.EndWith(eRemoved);
    SendReply(pRequest[0], LegacyPlaylistAnswer(eResult), 0);
    return 0;
}

int CKestApplicationLayer::CmndRemoveMessage(unsigned char* pRequest)
{
    const std::string name = FileName(pRequest + kName, kNameField, ".OMS");
    if (mon_tfsstat(name.c_str()) == nullptr)
    {
        SendReply(pRequest[0], kDone, 0);
        return 0;
    }
    // Its frames are read before it goes; without the copy its graphics stay.
    std::vector<uint8_t> message;
    const bool bCopied = ReadFlashFile(name.c_str(), message);
    // A removal PLAYLIST.XML could not keep fails, and the message stays with its entry; a
    // message with no entry goes all the same.
    CPlaylistPeerChange peer(g_PlaylistManager);
    g_PlaylistManager.RemoveEntry(name.c_str(), 0, true);
    const PlaylistResult eKept = peer.End();
    const unsigned char byKept = LegacyPlaylistAnswer(eKept);
    if (byKept != kDone)
    {
        SendReply(pRequest[0], byKept, 0);
        return 0;
    }
    const int nUnlinked = mon_tfsunlink(name.c_str());
    if (nUnlinked < 0)
    {
        SendReply(pRequest[0], kFailed, 0);
        return 0;
    }
    if (bCopied && !message.empty())
    {
        char* p = reinterpret_cast<char*>(message.data());
        char* pEnd = p + message.size();
        while (p < pEnd && FindChar(&p, pEnd - 1, kFormFeed) != 0)
        {
            if (p == pEnd - 1 && *p == kFormFeed)
                break; // a form feed as the last byte starts no frame
            if (ShowsGraphic(p, pEnd) && p + kGraphicName + kNameField <= pEnd)
            {
                std::string graphic = GraphicNameAt(p, pEnd);
                if (!IsImageUsedAnywhereElse(graphic.data()))
                    mon_tfsunlink((graphic + ".OGR").c_str());
            }
        }
    }
    SendReply(pRequest[0], kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndRemoveGraphic(unsigned char* pRequest)
{
    const std::string name = FileName(pRequest + kName, kNameField, ".OGR");
    SendReply(pRequest[0], mon_tfsunlink(name.c_str()) < 0 ? kFailed : kDone, 0);
    return 0;
}

bool CKestApplicationLayer::IsImageUsedAnywhereElse(char* szName)
{
    const std::string wanted(szName, strnlen(szName, kNameField));
    std::vector<uint8_t> message;
    for (const FlashEntry& file : FlashFilesEnding(".OMS"))
    {
        if (!ReadFlashFile(file.name.c_str(), message) || message.empty())
            continue;
        char* p = reinterpret_cast<char*>(message.data());
        char* pEnd = p + message.size();
        while (p < pEnd && FindChar(&p, pEnd - 1, kFormFeed) != 0)
        {
            if (p == pEnd - 1 && *p == kFormFeed)
                break;
            if (ShowsGraphic(p, pEnd) && GraphicNameAt(p, pEnd) == wanted)
                return true;
        }
    }
    return false;
}
