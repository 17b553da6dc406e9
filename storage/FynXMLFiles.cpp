// The two LOG.XML writers: in place in the monitor's flash, and on the SD card while it is
// ready.
#include "FynXMLParser.h"

#include "LogManager.h"
#include "Managers.h"
#include "card_files.h"
#include "flash_pieces.h"
#include "flash_room.h"
#include "fx_api.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace
{

// A flash that cannot take LOG.XML is said once, on the console and in the debug log, until an
// entry is written again: the log itself cannot say it.
bool s_bLogUnwritable = false;

void SayLogUnwritable(const char* szName, unsigned int nLimit, int nStatus)
{
    if (s_bLogUnwritable)
        return;
    s_bLogUnwritable = true;
    char szLine[160];
    snprintf(szLine, sizeof szLine,
             "%s: the flash takes no event log of %u bytes (status %d): entries are not recorded\r\n", szName,
             nLimit, nStatus);
    mon_printf("%s", szLine);
    g_Log.m_DebugLogger.Write(szLine, true);
}

// A piece of a flash file's text.
struct FlashPiece
{
    const void* pData;
    uint32_t dwSize;
};

// The in-place file szName of dwSize bytes, begun anew with the pieces as its written part, in
// two steps (flash_pieces.h): a working file beside the old one, in the room the controller keeps
// for the file, is filled in pieces, then takes the name whole, staying a file written in place.
// A cut leaves the old file or the new one, never a file missing its text. TFS_OKAY, or the
// flash's status (the old file as it was).
int WriteFlashFileInPlace(const char* szName, uint32_t dwSize, const FlashPiece* pPieces, int nPieces)
{
    FLASH_PIECES file;
    int nStatus = TFS_OKAY;
    const FlashWrite eBegun = flash_pieces_begin(&file, szName, dwSize, "i", FlashPiecesRoom::Own, &nStatus);
    if (eBegun != FlashWrite::Stored)
        return nStatus != TFS_OKAY ? nStatus : TFS_ERR_FLASHFULL;
    int nResult = TFS_OKAY;
    for (int i = 0; i < nPieces && nResult == TFS_OKAY; ++i)
        if (pPieces[i].dwSize > 0)
            nResult = flash_pieces_write(&file, pPieces[i].pData, pPieces[i].dwSize);
    if (nResult != TFS_OKAY)
    {
        flash_pieces_drop(&file);
        return nResult;
    }
    return flash_pieces_commit(&file);
}

// The written part of a flash LOG.XML (its unwritten tail reads 0xFF).
uint32_t WrittenPart(const tfshdr* pHeader)
{
    const unsigned char* pData = tfshdr_data(pHeader);
    uint32_t dwWritten = static_cast<uint32_t>(std::max<int32_t>(0, tfshdr_size(pHeader)));
    while (dwWritten > 0 && pData[dwWritten - 1] == 0xFF)
        dwWritten--;
    return dwWritten;
}

// Where the text a full log keeps begins: the first entry at or after two thirds of the maximum
// (looking 1000 bytes on; else 1000 bytes on).
uint32_t NewestThird(const unsigned char* pOld, uint32_t dwWritten, uint32_t nLimit)
{
    const uint32_t dwThird = static_cast<uint32_t>(2ull * nLimit / 3);
    uint32_t dwFrom = dwThird + 1000;
    for (uint32_t i = dwThird; i < dwThird + 1000 && i < dwWritten; i++)
        if (pOld[i] == '<')
        {
            dwFrom = i;
            break;
        }
    return std::min(dwFrom, dwWritten);
}

// Where the newest whole entry lines of the old text that fit dwRoom bytes begin: the first
// line that starts at or after its written part less the room (the entries follow the opening
// line).
uint32_t NewestThatFit(const unsigned char* pOld, uint32_t dwWritten, uint32_t dwRoom)
{
    const uint32_t dwOpen = static_cast<uint32_t>(strlen(LOG_OPEN_LINE));
    uint32_t dwFrom = dwWritten > dwRoom ? std::max(dwOpen, dwWritten - dwRoom) : dwOpen;
    while (dwFrom > dwOpen && dwFrom < dwWritten && pOld[dwFrom - 1] != '\n')
        dwFrom++;
    return std::min(dwFrom, dwWritten);
}

// An event log this writer made: written in place, beginning with the opening line.
bool IsFlashLog(const tfshdr* pHeader)
{
    const uint32_t dwOpen = static_cast<uint32_t>(strlen(LOG_OPEN_LINE));
    return pHeader != nullptr && (tfshdr_flags(pHeader) & TFS_FLAG_IPMOD) != 0 &&
           tfshdr_size(pHeader) >= static_cast<int32_t>(dwOpen) &&
           memcmp(tfshdr_data(pHeader), LOG_OPEN_LINE, dwOpen) == 0;
}

// What a new flash LOG.XML of nLimit bytes carries of the old one (pHeader), beside its opening
// line, a line of dwMark bytes that says how it began and the entry's line of dwLine bytes: a
// full log (bFull) its newest third (the line code 8), one made for another maximum the newest
// entries that fit (all of them when it grew, and no line; code 8 when some were left out),
// and none in place of a file that is no such log (code 7). The text lies in the old file,
// whose bytes stay where they are while it lives: until the new file has taken its name.
struct LogCarried
{
    const unsigned char* pText;
    uint32_t dwSize;
    uint8_t byMark; // the code of the line that says how the file began; 0: none
};

LogCarried Carried(const tfshdr* pHeader, bool bFull, uint32_t nLimit, uint32_t dwMark, uint32_t dwLine)
{
    if (!IsFlashLog(pHeader))
        return {nullptr, 0, LOG_CODE_FILE_BEGUN};
    const uint32_t dwOpen = static_cast<uint32_t>(strlen(LOG_OPEN_LINE));
    const unsigned char* pOld = tfshdr_data(pHeader);
    const uint32_t dwWritten = WrittenPart(pHeader);
    auto room = [nLimit](uint32_t dwTaken) { return nLimit > dwTaken ? nLimit - dwTaken : 0; };
    uint8_t byMark = LOG_CODE_FLASH_RESTARTED;
    uint32_t dwFrom;
    if (bFull)
        dwFrom = NewestThird(pOld, dwWritten, nLimit);
    else if ((dwFrom = NewestThatFit(pOld, dwWritten, room(dwOpen + dwLine))) <= dwOpen)
        byMark = 0;
    else
        dwFrom = NewestThatFit(pOld, dwWritten, room(dwOpen + dwMark + dwLine));
    dwFrom = std::clamp(dwFrom, dwOpen, dwWritten);
    uint32_t dwSize = dwWritten - dwFrom;
    if (dwOpen + dwSize + (byMark != 0 ? dwMark : 0) > nLimit)
        dwSize = 0;
    return {pOld + dwFrom, dwSize, byMark};
}

} // namespace

// LOG.XML in the monitor's flash: a file of the maximum size written in place, whose unwritten
// tail reads 0xFF; when it is full it begins again with its newest third, and a file made for
// another maximum begins again at the new one with the newest entries it holds. Each new file
// is made whole beside the old one before it takes the name. On a ready SD card the card's
// writer is used instead.
int CFynXMLParser::WriteLogEntry(const char* szName, unsigned int nLimit)
{
    CLogEntry* pEntry = reinterpret_cast<CLogEntry*>(GetEntry(0));
    if (pEntry == nullptr || szName == nullptr || nLimit == 0)
        return 0;
    if (g_SystemManager.IsCardReady())
        return WriteFileXLogEntry(szName, nLimit);

    char szLine[LOG_LINE_SIZE];
    const uint32_t dwLine = CLogManager::FormatEntryLine(szLine, sizeof szLine, pEntry->m_dwTime,
                                                         pEntry->m_byType, pEntry->m_szText, 0, 0, false);
    tfshdr* pHeader = mon_tfsstat(szName);
    const bool bSameSize = pHeader != nullptr && tfshdr_size(pHeader) == static_cast<int32_t>(nLimit);
    if (bSameSize)
    {
        const int nResult = mon_tfsipmod(szName, szLine, -1, static_cast<int>(dwLine));
        if (nResult == TFS_OKAY)
        {
            s_bLogUnwritable = false;
            return 1;
        }
        if (nResult != TFS_ERR_FILEFULL)
        {
            // Anything but a full file: the next entry begins a new one.
            mon_tfsunlink(szName);
            return 1;
        }
        // Full: a flash without room for the new file keeps the old one, and says so (once).
        if (!flash_takes_own(nLimit))
        {
            SayLogUnwritable(szName, nLimit, TFS_ERR_FLASHFULL);
            return 0;
        }
    }

    // The new file: the opening line, the old text it carries, the line that says how it began,
    // and the entry when it fits (code 7 and 8 lines are as long).
    const uint32_t dwOpen = static_cast<uint32_t>(strlen(LOG_OPEN_LINE));
    char szMark[LOG_LINE_SIZE];
    const uint32_t dwMarkLength = CLogManager::FormatEntryLine(szMark, sizeof szMark, pEntry->m_dwTime,
                                                               LOG_CODE_FLASH_RESTARTED, szName, 0, 0, false);
    const LogCarried carried = Carried(pHeader, bSameSize, nLimit, dwMarkLength, dwLine);
    const uint32_t dwMark = carried.byMark == 0
                                ? 0
                                : CLogManager::FormatEntryLine(szMark, sizeof szMark, pEntry->m_dwTime,
                                                               carried.byMark, szName, 0, 0, false);
    const uint32_t dwCarried = carried.dwSize;
    const bool bEntry = dwOpen + dwCarried + dwMark + dwLine <= nLimit;
    const FlashPiece pieces[] = {
        {LOG_OPEN_LINE, dwOpen}, {carried.pText, dwCarried}, {szMark, dwMark}, {szLine, bEntry ? dwLine : 0}};
    const int nMade = WriteFlashFileInPlace(szName, nLimit, pieces, static_cast<int>(std::size(pieces)));
    if (nMade != TFS_OKAY)
    {
        SayLogUnwritable(szName, nLimit, nMade);
        return 0;
    }
    s_bLogUnwritable = false;
    return 1;
}

namespace
{

// The card's log is written with the configured maximum; none means the factory one.
uint64_t CardLogLimit(uint32_t dwMax)
{
    return dwMax == 0 ? LOG_DEFAULT_MAX_SIZE : dwMax;
}

uint32_t Bounded(uint64_t qwSize)
{
    return static_cast<uint32_t>(std::min<uint64_t>(qwSize, UINT32_MAX));
}

} // namespace

uint32_t log_card_largest(uint32_t dwMax)
{
    // The entry line that finds the file below the maximum takes the closing line's place and
    // ends with a closing line of its own.
    return Bounded(CardLogLimit(dwMax) + LOG_LINE_SIZE);
}

uint32_t log_card_cut_largest(uint32_t dwMax)
{
    // The opening line, at most the newest third of the file, the entry and the closing line.
    return Bounded(strlen(LOG_OPEN_LINE) + static_cast<uint64_t>(log_card_largest(dwMax)) / 3 +
                   LOG_LINE_SIZE + LOG_CLOSE_LINE_LENGTH);
}

// LOG.XML on the SD card: "<LOG>", entry lines, "</LOG>" as the last 8 bytes. An entry is
// written over the closing line together with a new one in one write, which the file system
// takes whole or refuses. The file's size changes only once the new bytes are on the card, so
// a cut in between leaves the old size over a closing line partly overwritten; the next entry
// is written at the same place and makes the file whole again. An entry that would carry
// the file past the maximum first rewrites it with its newest third, read into the log's own
// memory; the file takes the new text in one step (card_rewrite_file), whatever a user has put
// on the card beside it, so a full card leaves the old log as it was and the entry out.
int CFynXMLParser::WriteFileXLogEntry(const char* szName, unsigned int nLimit)
{
    static FX_FILE s_File;
    static uint8_t s_abyChunk[2048];
    // The entries left out since the last that went in: said once, when the first is.
    static bool s_bLeavingOut = false;
    static const char kCardTookNoEntry[] = "could not be written on the card";

    CLogEntry* pEntry = reinterpret_cast<CLogEntry*>(GetEntry(0));
    if (pEntry == nullptr || szName == nullptr || nLimit == 0)
        return 0;
    // Names from the card's root, whatever folder the calling thread's console session is in.
    const char* szSeparator = (szName[0] == '\\' || szName[0] == '/') ? "" : "\\";
    char szPath[FX_MAXIMUM_PATH];
    char szCopy[FX_MAXIMUM_PATH];
    int n = snprintf(szPath, sizeof szPath, "%s%s", szSeparator, szName);
    const int nCopy = snprintf(szCopy, sizeof szCopy, "%s%s%s", szSeparator, szName, CARD_WORKING_SUFFIX);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof szPath || nCopy <= 0 ||
        static_cast<size_t>(nCopy) >= sizeof szCopy)
        return 0;

    const bool bBuffer = GetBuffer1() != nullptr;
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    const uint32_t dwOpen = static_cast<uint32_t>(strlen(LOG_OPEN_LINE));
    // The entry and the closing line, written together.
    char szTail[LOG_LINE_SIZE + LOG_CLOSE_LINE_LENGTH];
    uint32_t dwTail = CLogManager::FormatEntryLine(szTail, LOG_LINE_SIZE, pEntry->m_dwTime, pEntry->m_byType,
                                                   pEntry->m_szText, pEntry->m_dwRunSeconds,
                                                   pEntry->m_wRunMilliseconds, true);
    memcpy(szTail + dwTail, LOG_CLOSE_LINE, LOG_CLOSE_LINE_LENGTH);
    dwTail += LOG_CLOSE_LINE_LENGTH;
    // Why an entry was left out, for the console once the buffer is given back: the card's
    // status and what it refused.
    UINT nLeftOut = FX_SUCCESS;
    const char* szLeftOut = "";
    auto left_out = [&nLeftOut, &szLeftOut](UINT nStatus, const char* szWhat)
    {
        nLeftOut = nStatus;
        szLeftOut = szWhat;
    };

    // Whether a file ends with the closing line (a copy with it was written to the end).
    auto complete = [pMedia](const char* szFile, ULONG dwSize) -> bool
    {
        if (dwSize < LOG_CLOSE_LINE_LENGTH ||
            fx_file_open(pMedia, &s_File, szFile, FX_OPEN_FOR_READ) != FX_SUCCESS)
            return false;
        char szEnd[LOG_CLOSE_LINE_LENGTH];
        ULONG dwRead = 0;
        const bool bRead = fx_file_seek(&s_File, dwSize - LOG_CLOSE_LINE_LENGTH) == FX_SUCCESS &&
                           fx_file_read(&s_File, szEnd, LOG_CLOSE_LINE_LENGTH, &dwRead) == FX_SUCCESS &&
                           dwRead == LOG_CLOSE_LINE_LENGTH;
        fx_file_close(&s_File);
        return bRead && memcmp(szEnd, LOG_CLOSE_LINE, LOG_CLOSE_LINE_LENGTH) == 0;
    };

    auto write_entry = [&]() -> int
    {
        ULONG dwSize = 0;
        UINT nStatus = card_entry_attributes(szPath, nullptr, &dwSize);
        if (nStatus == FX_NOT_FOUND)
        {
            // A rewrite cut short between removing the old file and naming the new one: the
            // complete copy takes the name, as an ordinary file.
            ULONG dwCopy = 0;
            UINT nAttributes = 0;
            if (card_entry_attributes(szCopy, &nAttributes, &dwCopy) == FX_SUCCESS &&
                card_is_working_entry(szCopy, nAttributes) != 0)
            {
                if (complete(szCopy, dwCopy) &&
                    fx_file_rename_with_attributes(pMedia, szCopy, szPath, FX_ARCHIVE) == FX_SUCCESS)
                    nStatus = card_entry_attributes(szPath, nullptr, &dwSize);
                else
                    fx_file_delete(pMedia, szCopy);
            }
        }
        else if (nStatus == FX_SUCCESS && dwSize < LOG_CLOSE_LINE_LENGTH)
        {
            // Too short to hold even its end (left empty by a full card): begun anew.
            if (card_delete_file_waiting(szPath) != FX_SUCCESS)
                return 0;
            nStatus = FX_NOT_FOUND;
        }

        if (nStatus == FX_NOT_FOUND)
        {
            char szMark[LOG_LINE_SIZE];
            const uint32_t dwMark = CLogManager::FormatEntryLine(szMark, sizeof szMark, pEntry->m_dwTime,
                                                                 LOG_CODE_FILE_BEGUN, szName, 0, 0, false);
            UINT nMade = fx_file_create(pMedia, szPath);
            if (nMade == FX_SUCCESS)
                nMade = fx_file_open(pMedia, &s_File, szPath, FX_OPEN_FOR_WRITE);
            if (nMade != FX_SUCCESS)
            {
                left_out(nMade, kCardTookNoEntry);
                return 0;
            }
            char szFirst[2 * LOG_LINE_SIZE + LOG_CLOSE_LINE_LENGTH + 16];
            memcpy(szFirst, LOG_OPEN_LINE, dwOpen);
            memcpy(szFirst + dwOpen, szMark, dwMark);
            memcpy(szFirst + dwOpen + dwMark, szTail, dwTail);
            const UINT nWrite = fx_file_write(&s_File, szFirst, dwOpen + dwMark + dwTail);
            const UINT nClose = fx_file_close(&s_File);
            // Refused (a full card): no empty file stays behind.
            if (nWrite != FX_SUCCESS)
            {
                fx_file_delete(pMedia, szPath);
                left_out(nWrite, kCardTookNoEntry);
                return 0;
            }
            if (nClose != FX_SUCCESS)
                left_out(nClose, kCardTookNoEntry);
            return nClose == FX_SUCCESS ? 1 : 0;
        }
        if (nStatus != FX_SUCCESS)
            return 0;

        // Below the maximum the entry goes in before the closing line (the file may pass the
        // maximum by that entry); the entry that finds it at or above the maximum rewrites it.
        auto append_entry = [&]() -> int
        {
            UINT nStatus = fx_file_open(pMedia, &s_File, szPath, FX_OPEN_FOR_WRITE);
            if (nStatus != FX_SUCCESS)
            {
                left_out(nStatus, kCardTookNoEntry);
                return 0;
            }
            nStatus = fx_file_seek(&s_File, dwSize - LOG_CLOSE_LINE_LENGTH);
            if (nStatus == FX_SUCCESS)
                nStatus = fx_file_write(&s_File, szTail, dwTail);
            const UINT nClose = fx_file_close(&s_File);
            if (nStatus == FX_SUCCESS)
                nStatus = nClose;
            if (nStatus != FX_SUCCESS)
                left_out(nStatus, kCardTookNoEntry);
            return nStatus == FX_SUCCESS ? 1 : 0;
        };
        if (dwSize < nLimit)
            return append_entry();

        // The newest third stays: from the first line that begins after a line feed at or past
        // two thirds of the file (looking at most 1000 bytes on), up to the closing line.
        if (fx_file_open(pMedia, &s_File, szPath, FX_OPEN_FOR_READ) != FX_SUCCESS)
            return 0;
        ULONG dwFrom = dwSize - dwSize / 3;
        ULONG dwRead = 0;
        if (fx_file_seek(&s_File, dwFrom) != FX_SUCCESS ||
            fx_file_read(&s_File, s_abyChunk, 1000, &dwRead) != FX_SUCCESS)
            dwRead = 0;
        ULONG dwSkip = dwRead;
        for (ULONG i = 0; i < dwRead; i++)
            if (s_abyChunk[i] == '\n')
            {
                dwSkip = i + 1;
                break;
            }
        dwFrom += dwSkip;
        const ULONG dwEnd = dwSize - LOG_CLOSE_LINE_LENGTH;
        if (dwFrom > dwEnd)
            dwFrom = dwEnd;

        // The new log whole in memory of the log's own (the caller's buffer 1 may hold data of
        // its own): the opening line, the newest third, the entry and the closing line.
        const ULONG dwKept = dwEnd - dwFrom;
        const ULONG dwNew = dwOpen + dwKept + dwTail;
        std::unique_ptr<uint8_t[]> pNew(new (std::nothrow) uint8_t[dwNew]);
        bool bGood = pNew != nullptr && fx_file_seek(&s_File, dwFrom) == FX_SUCCESS;
        if (bGood)
        {
            memcpy(pNew.get(), LOG_OPEN_LINE, dwOpen);
            ULONG dwGot = 0;
            bGood =
                dwKept == 0 ||
                (fx_file_read(&s_File, pNew.get() + dwOpen, dwKept, &dwGot) == FX_SUCCESS && dwGot == dwKept);
            memcpy(pNew.get() + dwOpen + dwKept, szTail, dwTail);
        }
        fx_file_close(&s_File);
        const UINT nRewritten = bGood ? card_rewrite_file(szPath, pNew.get(), dwNew) : FX_NO_MORE_SPACE;
        if (nRewritten == FX_SUCCESS)
            return 1;
        // A reader that keeps the log open past the rewrite's wait leaves it as it was, and the
        // entry goes in before its closing line all the same: the log passes its maximum until a
        // later entry's rewrite can take its place. Any other refusal (a full card, no memory)
        // leaves the entry out: the log never grows past its maximum.
        if (nRewritten == FX_ACCESS_ERROR)
            return append_entry();
        left_out(nRewritten, "could not be cut back to its newest third");
        return 0;
    };

    const int nResult = write_entry();
    if (bBuffer)
        PutBuffer1();
    if (nLeftOut != FX_SUCCESS && !s_bLeavingOut)
        mon_printf("LOG.XML %s (status %u): entries are left out\n", szLeftOut,
                   static_cast<unsigned>(nLeftOut));
    s_bLeavingOut = nLeftOut != FX_SUCCESS;
    return nResult;
}
