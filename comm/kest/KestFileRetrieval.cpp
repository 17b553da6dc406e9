// Kest file retrieval: the host reads one file in numbered blocks, from the SD card (the file
// opened for each block, so that the controller's writers may replace it meanwhile), or from a
// copy in the layer's own memory taken at the open: a file of the boot monitor's flash, a report
// made on request, and PLAYLIST.XML, RTD.BIN and LOG.XML on the card, which the controller keeps
// changing. A working copy of the controller's (a rewrite's, an upload's) is no file a host can
// retrieve. A retrieval holds no lock between its blocks: a copy is taken, and a block read from
// the card, under shared buffer 1 (the XML files' lock), so every file is read whole.
#include "KestApplicationLayer.h"
#include "KestFileNames.h"

#include "Managers.h"
#include "card_files.h"
#include "flash_files.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned char kOk = 0;
constexpr unsigned char kNotFound = 1;
constexpr unsigned char kUnusable = 2; // unreadable size, too large to stage, or a refused name
constexpr unsigned char kBadBlock = 3;
constexpr unsigned char kNotOpen = 4;
constexpr unsigned char kCleanUpScreen = 5;
constexpr unsigned char kBadOption = 6;

constexpr uint8_t kModeFlashCleanUp = 3;

// The open reply.
constexpr int kOpenReplySize = 152;
constexpr int kOpenName = 2;
constexpr int kOpenTime = 112;
constexpr int kOpenCountLow = 116;
constexpr int kOpenBlockSize = 118;
constexpr int kOpenFileSize = 120;
constexpr int kOpenStatus = 124;
constexpr int kOpenCountHigh = 129;

constexpr uint16_t kNormalBlockSize = 246;
constexpr int kBlockHeader = 8;
constexpr int kBlockNumber = 3;
constexpr int kNameOffset = 3;
// The largest Kest payload: the block replies are built in a buffer of this size.
constexpr unsigned long kMaxPayload = 65025;

const char kLogEndTag[] = "</LOG>";
constexpr uint32_t kLogEndTagLength = sizeof kLogEndTag - 1;
// Internal name under which LOG.XML is looked for once it is not in flash.
const char kCardPrefix[] = "//SD/";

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

void PutBig32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

} // namespace

void CKestApplicationLayer::EndRetrieval()
{
    m_bFileTxInProgress = 0;
    m_bTxLegacy = 0;
    m_bTxLongBlocks = 0;
    m_pTxData = nullptr;
    std::vector<uint8_t>().swap(m_TxCopy);
}

unsigned char CKestApplicationLayer::OpenFromFlash(const char* szName)
{
    CBuffer1Lock lock;
    tfshdr* pHeader = mon_tfsstat(szName);
    // An upload's working file is none a host can retrieve, while the upload writes it or after.
    if (pHeader == nullptr || flash_is_working_file(pHeader) != 0)
        return kNotFound;
    m_bFileOnCard = 0;
    m_dwTxFileTime = tfshdr_mtime(pHeader);
    const uint32_t dwFlags = tfshdr_flags(pHeader);
    const bool bPacked = (dwFlags & TFS_FLAG_DATALEN) != 0;
    const uint32_t dwSize = static_cast<uint32_t>(bPacked ? tfshdr_info(pHeader) : tfshdr_size(pHeader));
    if (dwSize == 0xFFFFFFFFu)
        return kUnusable;
    const bool bInPlace = !bPacked && (dwFlags & TFS_FLAG_COPYOUT) == 0 &&
                          strncmp(szName, kCardPrefix, sizeof kCardPrefix - 1) != 0;
    if (bInPlace)
        m_TxCopy.assign(tfshdr_data(pHeader), tfshdr_data(pHeader) + dwSize);
    else
    {
        // The copy must fit the staging memory the board has (shared buffer 2), whatever the
        // header claims.
        const int32_t nCopied = tfshdr_datalen(pHeader);
        if (dwSize > BUFFER2_SIZE || nCopied < 0 || static_cast<uint32_t>(nCopied) > BUFFER2_SIZE)
            return kUnusable;
        m_TxCopy.resize(std::max<uint32_t>(dwSize, static_cast<uint32_t>(nCopied)));
        if (mon_tfsopen_within(szName, TFS_OPEN_COPY, m_TxCopy.data(), static_cast<uint32_t>(nCopied)) !=
            nCopied)
            return kNotFound;
    }
    m_pTxData = m_TxCopy.data();
    m_nTxFileSize = dwSize;
    return kOk;
}

bool CKestApplicationLayer::OpenCardFile(const char* szName, bool bFirst)
{
    if (fx_file_open(&g_FileSystem_SD.m_Media, &m_TxFile, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return false;
    if (bFirst)
    {
        m_qwTxCardVersion = m_TxFile.fx_file_version;
        m_nTxFileSize = static_cast<uint32_t>(m_TxFile.fx_file_current_file_size);
        return true;
    }
    if (m_TxFile.fx_file_version == m_qwTxCardVersion)
        return true;
    fx_file_close(&m_TxFile);
    return false;
}

bool CKestApplicationLayer::ReadCardBlock(uint32_t dwOffset, uint8_t* pOut, uint32_t dwLength)
{
    CBuffer1Lock lock;
    if (!OpenCardFile(m_szTxFileName, false))
        return false;
    ULONG dwRead = 0;
    const bool bRead = dwLength == 0 ||
                       (fx_file_seek(&m_TxFile, dwOffset) == FX_SUCCESS &&
                        fx_file_read(&m_TxFile, pOut, dwLength, &dwRead) == FX_SUCCESS && dwRead == dwLength);
    fx_file_close(&m_TxFile);
    return bRead;
}

unsigned char CKestApplicationLayer::OpenFileWay(const char* szName)
{
    if (g_SystemManager.IsCardReady())
    {
        CBuffer1Lock lock;
        UINT nAttributes = 0;
        // The name is m_szTxFileName's: the blocks open the file again under it.
        if (card_entry_attributes(szName, &nAttributes) == FX_SUCCESS && (nAttributes & FX_DIRECTORY) == 0 &&
            card_is_working_entry(szName, nAttributes) == 0 && OpenCardFile(szName, true))
        {
            // Open only while a block is read: a writer may replace the file meanwhile.
            fx_file_close(&m_TxFile);
            m_bFileOnCard = 1;
            m_dwTxFileTime = 0;
            return kOk;
        }
    }
    return OpenFromFlash(szName);
}

unsigned char CKestApplicationLayer::OpenLogFromFlash(bool* pbFound)
{
    *pbFound = false;
    CBuffer1Lock lock;
    tfshdr* pHeader = mon_tfsstat(LOG_FILE_NAME);
    if (pHeader == nullptr)
        return kNotFound;
    *pbFound = true;
    const int32_t nCopied = tfshdr_datalen(pHeader);
    if (nCopied < 0 || static_cast<uint32_t>(nCopied) + kLogEndTagLength > BUFFER2_SIZE)
        return kUnusable;
    m_TxCopy.resize(static_cast<size_t>(nCopied) + kLogEndTagLength);
    if (mon_tfsopen_within(LOG_FILE_NAME, TFS_OPEN_COPY, m_TxCopy.data(), static_cast<uint32_t>(nCopied)) !=
        nCopied)
        return kNotFound;
    // The log ends at the first erased byte; the end tag closes it off.
    const void* pErased = memchr(m_TxCopy.data(), 0xFF, static_cast<size_t>(nCopied));
    const uint32_t dwContent =
        pErased != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(pErased) - m_TxCopy.data())
                           : static_cast<uint32_t>(nCopied);
    memcpy(m_TxCopy.data() + dwContent, kLogEndTag, kLogEndTagLength);
    m_TxCopy.resize(dwContent + kLogEndTagLength);
    m_bFileOnCard = 0;
    m_dwTxFileTime = tfshdr_mtime(pHeader);
    m_pTxData = m_TxCopy.data();
    m_nTxFileSize = dwContent + kLogEndTagLength;
    return kOk;
}

unsigned char CKestApplicationLayer::OpenCopy(const char* szName)
{
    // Every writer of PLAYLIST.XML and of LOG.XML holds buffer 1 from the file's first byte to
    // its last, so the file read under it is whole. The host then reads the copy at its own pace
    // with nothing held: the playlist, the log and the other writers go on meanwhile.
    CBuffer1Lock lock;
    unsigned char byStatus = OpenFileWay(szName);
    if (byStatus == kOk && m_bFileOnCard != 0)
    {
        // No larger than a staged copy may be.
        if (m_nTxFileSize > BUFFER2_SIZE)
            byStatus = kUnusable;
        else
        {
            m_TxCopy.resize(m_nTxFileSize);
            if (!ReadCardBlock(0, m_TxCopy.data(), m_nTxFileSize))
                byStatus = kUnusable;
        }
        m_bFileOnCard = 0;
        m_pTxData = m_TxCopy.data();
    }
    if (byStatus != kOk)
        std::vector<uint8_t>().swap(m_TxCopy);
    return byStatus;
}

int CKestApplicationLayer::FynCmndRetrieveFile(unsigned char* pRequest)
{
    unsigned char reply[kOpenReplySize] = {KEST_CMND_EXTENDED, pRequest[1]};
    FileRxTimeoutHandler();
    m_bFileOnCard = 1;
    m_dwTxFileTime = 0;
    m_nTxFileSize = 0;

    unsigned char byStatus = kOk;
    bool bOpened = false;
    const unsigned char byMode = pRequest[2];
    if (g_Display.m_byMode == kModeFlashCleanUp)
        byStatus = kCleanUpScreen;
    else if (byMode > 1)
        byStatus = kBadOption;
    else
    {
        char szName[KEST_NAME_SIZE];
        KestCopyNameField(pRequest + kNameOffset, szName);
        snprintf(m_szTxFileName, sizeof m_szTxFileName, "%s", szName);
        char szLine[128];
        snprintf(szLine, sizeof szLine, "%s\r\n", szName);
        g_Log.m_DebugLogger.Write(szLine, true);
        memcpy(reply + kOpenName, pRequest + kNameOffset, KEST_NAME_FIELD_SIZE);

        CFynXMLParser* pReport = nullptr;
        if (!KestNameIsValid(szName))
            byStatus = kUnusable;
        else if ((pReport = CFynXMLParser::ReportNamed(szName)) != nullptr)
        {
            // Made now into this layer's own copy, never into the flash: a host asks as often as
            // it likes, and a store of each would fill the flash with dead copies. A report that
            // could not be made is refused, never answered from an older one.
            if (pReport->ReportToMemory(m_TxCopy) == 0)
                byStatus = kUnusable;
            else
            {
                m_bFileOnCard = 0;
                m_dwTxFileTime = g_Peripheral.m_Clock.GetGMTime(true);
                m_pTxData = m_TxCopy.data();
                m_nTxFileSize = static_cast<uint32_t>(m_TxCopy.size());
            }
        }
        else if (strcmp(szName, s_SpecialFileNames[KEST_FILE_PLAYLIST]) == 0 ||
                 (strcmp(szName, s_SpecialFileNames[KEST_FILE_LOG]) == 0 && g_SystemManager.IsCardReady()))
            byStatus = OpenCopy(szName);
        else if (strcmp(szName, s_SpecialFileNames[KEST_FILE_RTD]) == 0)
        {
            // A copy of this layer's own: a host polling the real-time data holds no buffer
            // between its blocks.
            const uint8_t* pRtd = g_Peripheral.m_RTD.Read(0);
            if (pRtd == nullptr)
                byStatus = kUnusable;
            else
            {
                m_TxCopy.assign(pRtd, pRtd + RTD_BUFFER_SIZE);
                m_bFileOnCard = 0;
                m_pTxData = m_TxCopy.data();
                m_nTxFileSize = RTD_BUFFER_SIZE;
            }
        }
        else if (strcmp(szName, s_SpecialFileNames[KEST_FILE_LOG]) == 0 && !g_SystemManager.IsCardReady())
        {
            bool bFound = false;
            byStatus = OpenLogFromFlash(&bFound);
            if (!bFound)
            {
                snprintf(m_szTxFileName, sizeof m_szTxFileName, "%s%s", kCardPrefix, szName);
                byStatus = OpenFileWay(m_szTxFileName);
            }
        }
        else if (message_name_flash_only(szName))
        {
            char szFlashName[MESSAGE_FLASH_NAME_SIZE];
            byStatus = OpenFromFlash(message_file_flash_name(szName, szFlashName, sizeof szFlashName));
        }
        else
            byStatus = OpenFileWay(szName);

        bOpened = byStatus == kOk;
    }

    if (bOpened)
    {
        if (byMode == 1)
        {
            m_wTxBlockSize = static_cast<uint16_t>(m_byMultiplier * 255u - 9u);
            m_bTxLongBlocks = 1;
        }
        else
            m_wTxBlockSize = kNormalBlockSize;
        // An empty file is one block with no data.
        m_nTxBlockCount = m_nTxFileSize == 0 ? 1 : (m_nTxFileSize - 1) / m_wTxBlockSize + 1;
        m_bFileTxInProgress = 1;
        PutBig32(reply + kOpenTime, m_dwTxFileTime);
        PutLittle16(reply + kOpenCountLow, m_nTxBlockCount);
        PutLittle16(reply + kOpenBlockSize, m_wTxBlockSize);
        PutLittle32(reply + kOpenFileSize, m_nTxFileSize);
        PutLittle16(reply + kOpenCountHigh, m_nTxBlockCount >> 16);
    }
    else
    {
        // Nothing opened: whatever the attempt copied goes.
        m_bFileOnCard = 0;
        EndRetrieval();
    }
    reply[kOpenStatus] = byStatus;
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(reply, sizeof reply);
    return 0;
}

int CKestApplicationLayer::FynCmndRetrieveFileBlock(unsigned char* pRequest)
{
    if (m_pTxReply == nullptr)
        m_pTxReply = new uint8_t[kMaxPayload];
    uint8_t* pReply = m_pTxReply;
    const uint32_t dwBlockSize = m_wTxBlockSize;
    unsigned long dwLength = dwBlockSize + kBlockHeader;
    memset(pReply, 0, dwLength);
    pReply[0] = KEST_CMND_EXTENDED;
    pReply[1] = pRequest[1];
    const uint32_t nBlock = static_cast<uint32_t>(pRequest[kBlockNumber]) |
                            static_cast<uint32_t>(pRequest[kBlockNumber + 1]) << 8 |
                            static_cast<uint32_t>(pRequest[kBlockNumber + 2]) << 16 |
                            static_cast<uint32_t>(pRequest[kBlockNumber + 3]) << 24;

    unsigned char byStatus = kOk;
    if (g_Display.m_byMode == kModeFlashCleanUp)
        byStatus = kCleanUpScreen;
    else if (pRequest[2] != 0)
        byStatus = kBadOption;
    else if (m_bFileTxInProgress == 0 || m_bTxLegacy != 0)
        byStatus = kNotOpen;
    else if (nBlock == 0 || nBlock > m_nTxBlockCount)
        byStatus = kBadBlock;
    else
    {
        // (number - 1) x block size lies below the file's size, so it fits 32 bits.
        const uint32_t dwOffset = (nBlock - 1) * dwBlockSize;
        const uint32_t dwLeft = m_nTxFileSize > dwOffset ? m_nTxFileSize - dwOffset : 0;
        const uint32_t dwTake = dwLeft < dwBlockSize ? dwLeft : dwBlockSize;
        if (m_bFileOnCard != 0)
        {
            // The block number places the read: a block asked again is read again. A file
            // replaced, changed or gone since the open ends the retrieval: no block mixes
            // another file's bytes into it.
            if (!ReadCardBlock(dwOffset, pReply + kBlockHeader, dwTake))
            {
                memset(pReply + kBlockHeader, 0, dwTake);
                g_Log.m_DebugLogger.Write("RETRIEVED FILE CHANGED! closing!\r\n", true);
                EndRetrieval();
                byStatus = kNotOpen;
            }
        }
        else if (dwTake != 0)
            memcpy(pReply + kBlockHeader, m_pTxData + dwOffset, dwTake);
        if (byStatus == kOk && nBlock == m_nTxBlockCount)
        {
            g_Log.m_DebugLogger.Write("Successfully Retrieved File!\r\n", true);
            if (m_bTxLongBlocks != 0)
                dwLength = dwTake + kBlockHeader;
            EndRetrieval();
        }
    }
    pReply[2] = byStatus;
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(pReply, dwLength);
    return 0;
}
