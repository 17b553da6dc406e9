// The event log's entry point, level mask, flash figures and the form of an entry line. The two
// LOG.XML writers (flash and SD card) are members of the XML file framework.
#include "LogManager.h"

#include "Managers.h"
#include "flash_room.h"
#include "mon_services.h"
#include "shared_buffers.h"
#include "xml_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr uint8_t kFlashErased = 0xFF;

// Appends text to a bounded output; false (and nothing written) when it does not fit whole.
bool Append(char* pOut, uint32_t dwSize, uint32_t& dwLength, const char* szPiece)
{
    const size_t n = strlen(szPiece);
    if (dwLength + n + 1 > dwSize)
        return false;
    memcpy(pOut + dwLength, szPiece, n);
    dwLength += static_cast<uint32_t>(n);
    pOut[dwLength] = '\0';
    return true;
}

} // namespace

CLogEntry::CLogEntry() : m_dwTime(0), m_byType(0), m_dwRunSeconds(0), m_wRunMilliseconds(0)
{
    memset(m_szText, 0, sizeof m_szText);
}

CLogManager::CLogManager()
    : m_dwMaxLogSize(LOG_DEFAULT_MAX_SIZE), m_byLevelMask(255), m_nRecentCount(0), m_nNewest(-1)
{
    snprintf(m_DebugLogger.m_szFileName, sizeof m_DebugLogger.m_szFileName, "%s", "Debug.log");
}

bool CLogManager::LevelPasses(uint8_t byMask, uint8_t byType)
{
    if (byMask == 255)
        return true;
    if ((byMask & 0x01) != 0 &&
        (byType == 1 || byType == 2 || byType == 9 || byType == 11 || byType == 12 || byType == 22))
        return true;
    if ((byMask & 0x02) != 0 && byType >= 13 && byType <= 17)
        return true;
    if ((byMask & 0x04) != 0 && byType >= 3 && byType <= 11)
        return true;
    if ((byMask & 0x08) != 0 && byType == 18)
        return true;
    return false;
}

int CLogManager::CheckLevel()
{
    return LevelPasses(m_byLevelMask, m_Entry.m_byType) ? 1 : 0;
}

uint8_t CLogManager::AddEntry(unsigned char byType, const char* szText, ExtTimer* pRunTime)
{
    // A filtered type changes nothing, so it is decided before the log is taken.
    if (!LevelPasses(m_byLevelMask, byType))
        return 0;
    // One caller at a time fills and writes the current entry. Buffer 1's mutex serves as the
    // log's lock: the card writer needs it anyway, and a caller that already holds the buffer
    // (an XML writer reporting a file) takes it again. Outside a thread the get fails; there no
    // other thread can run.
    const bool bLocked = GetBuffer1() != nullptr;

    m_Entry.m_byType = byType;
    memset(m_Entry.m_szText, 0, sizeof m_Entry.m_szText);
    if (szText != nullptr)
        strncpy(m_Entry.m_szText, szText, LOG_TEXT_LENGTH);
    m_Entry.m_dwTime = g_Peripheral.m_Clock.GetLocalTime(false);
    m_Entry.m_dwRunSeconds = pRunTime != nullptr ? pRunTime->dwSeconds : 0;
    m_Entry.m_wRunMilliseconds = pRunTime != nullptr ? pRunTime->wMilliseconds : 0;

    m_nNewest = (m_nNewest + 1) % kRecent;
    m_Recent[m_nNewest] = m_Entry;
    if (m_nRecentCount < kRecent)
        m_nRecentCount++;

    ToFile(LOG_FILE_NAME, m_dwMaxLogSize);
    if (bLocked)
        PutBuffer1();
    return 1;
}

void CLogManager::KeepWithinFlash()
{
    const uint32_t dwAsked = m_dwMaxLogSize;
    const uint32_t dwTaken = flash_log_max(dwAsked);
    if (dwTaken == dwAsked)
        return;
    m_dwMaxLogSize = dwTaken;
    // What the log at its new size leaves a host's upload (its growth is kept already).
    const uint32_t dwLeft = flash_room_now(TFS_DRIVE_STANDARD).dwRoom;
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText,
             "logmax %u cut to %u: no more fits the flash without a card, %u bytes left for uploads",
             static_cast<unsigned>(dwAsked), static_cast<unsigned>(dwTaken), static_cast<unsigned>(dwLeft));
    mon_printf("LOG.XML: %s\r\n", szText);
    m_DebugLogger.Write(std::string("LOG.XML: ") + szText + "\r\n", true);
    AddEntry(3, szText);
}

unsigned char* CLogManager::GetEntry(int)
{
    return reinterpret_cast<unsigned char*>(&m_Entry);
}

const CLogEntry* CLogManager::GetRecent(int nIndex) const
{
    if (nIndex < 0 || nIndex >= m_nRecentCount)
        return nullptr;
    return &m_Recent[(m_nNewest - nIndex + kRecent) % kRecent];
}

uint8_t CLogManager::GetPerLog()
{
    tfshdr* pHeader = mon_tfsstat(LOG_FILE_NAME);
    if (pHeader == nullptr || m_dwMaxLogSize < 100)
        return 0;
    const int32_t nSize = tfshdr_size(pHeader);
    const unsigned char* pData = tfshdr_data(pHeader);
    uint32_t dwUsed = nSize > 0 ? static_cast<uint32_t>(nSize) : 0;
    while (dwUsed > 0 && pData[dwUsed - 1] == kFlashErased)
        dwUsed--;
    return static_cast<uint8_t>(dwUsed / (m_dwMaxLogSize / 100));
}

int CLogManager::ClearLog()
{
    const bool bLocked = GetBuffer1() != nullptr;
    mon_tfsunlink(LOG_FILE_NAME);
    if (bLocked)
        PutBuffer1();
    return 1;
}

uint32_t CLogManager::EscapeText(const char* szText, char* pOut, uint32_t dwSize)
{
    if (pOut == nullptr || dwSize == 0)
        return 0;
    pOut[0] = '\0';
    uint32_t dwLength = 0;
    for (const char* p = szText; p != nullptr && *p != '\0'; p++)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        char szPiece[8] = {static_cast<char>(c), '\0'};
        const char* pPiece = szPiece;
        const uint32_t nUtf8 = c >= 0x80 ? xml_utf8_length(p) : 0;
        if (nUtf8 != 0)
        {
            // UTF-8 text (names from the card) goes into the file as it is.
            memcpy(szPiece, p, nUtf8);
            szPiece[nUtf8] = '\0';
            p += nUtf8 - 1;
        }
        else if (c == '&')
            pPiece = "&amp;";
        else if (c == '<')
            pPiece = "&lt;";
        else if (c == '>')
            pPiece = "&gt;";
        else if (c == '"')
            pPiece = "&quot;";
        else if (c == '\t' || c == '\n' || c == '\r' || c >= 0x80)
            snprintf(szPiece, sizeof szPiece, "&#x%X;", static_cast<unsigned>(c));
        else if (c < 0x20)
            pPiece = "?";
        if (!Append(pOut, dwSize, dwLength, pPiece))
            break;
    }
    return dwLength;
}

uint32_t CLogManager::FormatEntryLine(char* pOut, uint32_t dwSize, uint32_t dwTime, uint8_t byCode,
                                      const char* szText, uint32_t dwRunSeconds, uint16_t wRunMilliseconds,
                                      bool bRunTime)
{
    if (pOut == nullptr || dwSize == 0)
        return 0;
    memset(pOut, 0, dwSize);
    char szEscaped[LOG_LINE_SIZE];
    EscapeText(szText, szEscaped, sizeof szEscaped);
    int n;
    if (bRunTime && dwRunSeconds != 0 && wRunMilliseconds != 0)
        n = snprintf(pOut, dwSize, "<%s %s=\"%" PRIu32 "\" %s=\"%i\" %s=\"%s\" %s=\"%" PRIu32 ".%i\"/>\r\n",
                     "ENT", "sec", dwTime, "code", static_cast<int>(byCode), "ds", szEscaped, "dur",
                     dwRunSeconds, static_cast<int>(wRunMilliseconds / 100));
    else
        n = snprintf(pOut, dwSize, "<%s %s=\"%" PRIu32 "\" %s=\"%i\" %s=\"%s\"/>\r\n", "ENT", "sec", dwTime,
                     "code", static_cast<int>(byCode), "ds", szEscaped);
    // A line that does not fit whole is not written at all.
    if (n < 0 || static_cast<uint32_t>(n) >= dwSize)
    {
        pOut[0] = '\0';
        return 0;
    }
    return static_cast<uint32_t>(n);
}
