// The XML file framework: reading a file from the SD card or the monitor's flash, recovering
// missing and unusable files, writing through the writer of the file's type, and the
// start-element state machine shared by every readable file.
#include "FynXMLParser.h"

#include "DefaultConfigFile.h"
#include "Managers.h"
#include "ReportText.h"
#include "card_files.h"
#include "hex_digit.h"
#include "message_files.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "shared_buffers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

const char* const g_szXmlFileNames[9] = {"LOG.XML",         "PLAYLIST.XML", "DIRECTORY.XML",
                                         "CONFIG.XML",      "STATUS.XML",   "RTD.BIN",
                                         "DIAGNOSTICS.XML", "SYSTEM.XML",   "DIAGDB.BIN"};

char CFynXMLParser::s_szRunningSchedule[XML_NAME_SIZE + 1];
uint32_t CFynXMLParser::s_dwReportRoom = 0xFFFFFFFFu;

namespace
{

enum
{
    NAME_LOG = 0,
    NAME_PLAYLIST = 1,
    NAME_DIRECTORY = 2,
    NAME_CONFIG = 3,
    NAME_STATUS = 4,
    NAME_DIAGNOSTICS = 6,
    NAME_SYSTEM = 7,
};

const char kCandidateName[] = "CONFIG.TMP";

bool IsEmpty(const char* s)
{
    return s == nullptr || s[0] == '\0';
}

// CONFIG.XML and its uploaded candidate always come from the flash, and so do the legacy
// schedules; a host's schedule is found as a message is (on the card if the card has it, else
// in the flash; "_FLASH\" in front always means the flash); every other file comes from the SD
// card while it is ready.
bool ReadsFromCard(const char* szName, bool bHostsFile)
{
    const bool bConfig =
        strcmp(szName, kCandidateName) == 0 || strcmp(szName, g_szXmlFileNames[NAME_CONFIG]) == 0;
    if (bConfig || NameEndsWith(szName, ".OSC"))
        return false;
    return bHostsFile ? message_file_on_card(szName) : g_SystemManager.IsCardReady();
}

// Names are compared over the keyword's length, so a name that begins with it matches.
bool Match(const char* szName, const char* szKeyword)
{
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szKeyword)) == 0;
}

#define XML_LIMIT_TEXT(n) XML_LIMIT_DIGITS(n)
#define XML_LIMIT_DIGITS(n) #n

// The element and attribute limits beyond which a document counts as hostile: the limit an
// element breaks, as a reason to tell; null within them.
const char* BrokenLimit(int nDepth, const XML_Char** atts, int nAttributes)
{
    if (nDepth > XML_MAX_DEPTH)
        return "elements nested deeper than " XML_LIMIT_TEXT(XML_MAX_DEPTH);
    if (nAttributes > XML_MAX_ATTRIBUTES)
        return "an element with more than " XML_LIMIT_TEXT(XML_MAX_ATTRIBUTES) " attributes";
    for (int i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        if (strnlen(atts[i + 1], XML_MAX_ATTRIBUTE_LENGTH + 1) > XML_MAX_ATTRIBUTE_LENGTH)
            return "a value longer than " XML_LIMIT_TEXT(XML_MAX_ATTRIBUTE_LENGTH) " characters";
    return nullptr;
}

// A first pass over an uploaded candidate that pushes nothing anywhere: the document must be
// well formed, within the limits and hold a configuration root. Only then does the reader run,
// so a rejected candidate leaves the running settings as they were.
class CCandidateCheck : public CExpat
{
  public:
    CCandidateCheck() : CExpat(true), m_nDepth(0), m_bRefused(false), m_bRootSeen(false) {}

    // 1 acceptable, 0 malformed or refused, -1 well formed without a configuration root.
    int Check(const uint8_t* pData, uint32_t dwLength, char* szError, size_t nError)
    {
        if (mParser == nullptr || dwLength > XML_MAX_FILE_SIZE)
            return 0;
        XML_Reset();
        XML_SetStartDoctypeDeclHandler(mParser, DoctypeCallback);
        if (XML_Parse(mParser, reinterpret_cast<const char*>(pData), static_cast<int>(dwLength), 1) !=
                XML_STATUS_OK ||
            m_bRefused)
        {
            if (szError != nullptr)
                DescribeError(szError, nError);
            return 0;
        }
        return m_bRootSeen ? 1 : -1;
    }

    void startElement(const XML_Char* name, const XML_Char** atts) override
    {
        if (m_bRefused)
            return;
        if (BrokenLimit(++m_nDepth, atts, XML_GetSpecifiedAttributeCount(mParser) / 2) != nullptr)
        {
            Refuse();
            return;
        }
        if (Match(name, "CFG"))
            m_bRootSeen = true;
    }

    void endElement(const XML_Char*) override { m_nDepth--; }

  private:
    void Refuse()
    {
        m_bRefused = true;
        XML_StopParser(mParser, XML_FALSE);
    }

    static void XMLCALL DoctypeCallback(void* userData, const XML_Char*, const XML_Char*, const XML_Char*,
                                        int)
    {
        static_cast<CCandidateCheck*>(static_cast<CExpat*>(userData))->Refuse();
    }

    int m_nDepth;
    bool m_bRefused;
    bool m_bRootSeen;
};

// The reports, the one place that says which file type makes which report: its name, the object
// that makes it for a reader, its builder, its own limit on the room it is built in, and how much
// of shared buffer 1 is cleared before it is built.
struct ReportKind
{
    int nType;
    const char* szName;
    CFynXMLParser* pObject;
    int (CFynXMLParser::*pBuild)(CReportText& text);
    uint32_t dwRoom;
    uint32_t dwClear;
};

const ReportKind kReports[] = {
    {XML_FILE_DIRECTORY, g_szXmlFileNames[NAME_DIRECTORY], &g_DirectoryFile, &CFynXMLParser::BuildDirectory,
     BUFFER1_SIZE, DIRECTORY_CLEAR_BYTES},
    {XML_FILE_STATUS, g_szXmlFileNames[NAME_STATUS], &g_StatusFile, &CFynXMLParser::BuildStatus,
     STATUS_MAX_LENGTH + 1, 0},
    {XML_FILE_DIAGNOSTICS, g_szXmlFileNames[NAME_DIAGNOSTICS], &g_DiagnosticsFile,
     &CFynXMLParser::BuildDiagnostics, BUFFER1_SIZE, 0},
};

const ReportKind* ReportOfType(int nType)
{
    for (const ReportKind& report : kReports)
        if (report.nType == nType)
            return &report;
    return nullptr;
}

// Builds the object's report in shared buffer 1, in its own room or s_dwReportRoom when that is
// less, and, when it was made, hands the text to deliver, which stores or copies it (and refuses
// a text that did not fit); the buffer is given back after. What deliver returned, or 0 when the
// report could not be made.
template <typename Deliver> int MakeReport(CFynXMLParser& object, const ReportKind& report, Deliver deliver)
{
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    memset(pBuffer, 0, report.dwClear);
    const uint32_t dwRoom = std::min(report.dwRoom, CFynXMLParser::s_dwReportRoom);
    CReportText text(pBuffer, dwRoom);
    const int nResult = (object.*report.pBuild)(text) != 0 ? deliver(text) : 0;
    PutBuffer1();
    return nResult;
}

} // namespace

CFynXMLParser::CFynXMLParser() : CExpat(true), m_byParseState(0), m_nDepth(0), m_bRefused(0) {}

CFynXMLParser::~CFynXMLParser() {}

int CFynXMLParser::AddEntry(unsigned char*)
{
    return 0;
}

unsigned char* CFynXMLParser::GetEntry(int)
{
    return nullptr;
}

int CFynXMLParser::FromFile(const char* szName)
{
    const int nType = GetFileType();
    switch (nType)
    {
    case XML_FILE_PLAYLIST:
        m_byParseState = XML_STATE_PLAYLIST_ROOT;
        if (IsEmpty(szName))
            szName = g_szXmlFileNames[NAME_PLAYLIST];
        break;
    case XML_FILE_SCHEDULE:
        m_byParseState = XML_STATE_SCHEDULE_ROOT;
        if (IsEmpty(szName))
            return 0;
        break;
    case XML_FILE_DEFAULT_CONFIG:
    case XML_FILE_CONFIG:
        m_byParseState = XML_STATE_CONFIG_ROOT;
        if (IsEmpty(szName))
            szName = g_szXmlFileNames[NAME_CONFIG];
        break;
    case XML_FILE_SYSTEM:
        memset(s_szRunningSchedule, 0, sizeof s_szRunningSchedule);
        m_byParseState = XML_STATE_SYSTEM_ROOT;
        if (IsEmpty(szName))
            szName = g_szXmlFileNames[NAME_SYSTEM];
        break;
    default:
        return 0;
    }

    if (!ParseFile(szName))
    {
        if (nType == XML_FILE_SCHEDULE)
        {
            g_Log.AddEntry(0, "ParseFile Error");
            // Where the file broke, for whoever mends it.
            if (m_szParseError[0] != '\0')
            {
                char szText[LOG_TEXT_LENGTH + 1];
                FileEventText(szText, sizeof szText, szName, m_szParseError);
                g_Log.AddEntry(0, szText);
            }
        }
        return 0;
    }
    if (m_byParseState == XML_STATE_ROOT_CLOSED)
    {
        if (nType == XML_FILE_SYSTEM && s_szRunningSchedule[0] != '\0')
        {
            if (NameEndsWith(s_szRunningSchedule, ".OSC"))
                g_ScheduleManager.RunOLDKestSchedule(s_szRunningSchedule);
            else
                g_ScheduleManager.RunSchedule(s_szRunningSchedule);
        }
        return 1;
    }
    // The root never closed (or a legacy schedule, which is converted rather than parsed).
    if (NameEndsWith(szName, ".OSC"))
    {
        g_ScheduleManager.RunOLDKestSchedule(szName);
        return 0;
    }
    if (nType == XML_FILE_SCHEDULE)
        g_Log.AddEntry(m_byParseState, "Error Parsing State");
    return 0;
}

int CFynXMLParser::IsFileStored(const char* szName)
{
    if (IsEmpty(szName))
        return 0;
    if (ReadsFromCard(szName, IsHostsFile()))
        return card_file_exists(szName);
    char szFlashName[MESSAGE_FLASH_NAME_SIZE];
    return mon_tfsstat(message_file_flash_name(szName, szFlashName, sizeof szFlashName)) != nullptr ? 1 : 0;
}

int CFynXMLParser::ParseFile(const char* szName)
{
    m_szParseError[0] = '\0';
    if (IsEmpty(szName))
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;

    const bool bCandidate = strcmp(szName, kCandidateName) == 0;
    const bool bLegacy = NameEndsWith(szName, ".OSC");
    char szTooLarge[XML_NAME_SIZE + 1];
    snprintf(szTooLarge, sizeof szTooLarge, "%s too large", szName);
    uint32_t dwLength = 0;

    // SYSTEM.XML lives in the flash with a copy on the card. A card without the copy (one the
    // clean-up reset formatted, or a new card) takes the flash copy, which is written back to
    // the card; only a file missing from both stores is written anew from the running state.
    const bool bKeptInFlash = GetFileType() == XML_FILE_SYSTEM;
    bool bFromCard = ReadsFromCard(szName, IsHostsFile());
    bool bCopyToCard = false;
    if (bFromCard)
    {
        const int nResult = card_read_file(szName, pBuffer, XML_MAX_FILE_SIZE + 1, &dwLength);
        if (nResult == CARD_FILE_MISSING && bKeptInFlash && mon_tfsstat(szName) != nullptr)
        {
            bFromCard = false;
            bCopyToCard = true;
        }
        else if (nResult == CARD_FILE_MISSING)
        {
            ReplaceMissing(szName);
            PutBuffer1();
            return 0;
        }
        else if (nResult == CARD_FILE_TOO_LARGE)
        {
            RecoverUnusable(szName, szTooLarge);
            PutBuffer1();
            return 0;
        }
        else if (nResult != CARD_FILE_OK)
        {
            // A failing card says nothing about the file: it is left as it is.
            PutBuffer1();
            return 0;
        }
    }
    if (!bFromCard)
    {
        char szFlashName[MESSAGE_FLASH_NAME_SIZE];
        message_file_flash_name(szName, szFlashName, sizeof szFlashName);
        tfshdr* pHeader = mon_tfsstat(szFlashName);
        if (pHeader == nullptr)
        {
            ReplaceMissing(szName);
            PutBuffer1();
            return 0;
        }
        const int32_t nLength = tfshdr_datalen(pHeader);
        if (nLength < 0 || static_cast<uint32_t>(nLength) > XML_MAX_FILE_SIZE)
        {
            snprintf(m_szParseError, sizeof m_szParseError, "larger than %u bytes",
                     static_cast<unsigned>(XML_MAX_FILE_SIZE));
            RecoverUnusable(szName, szTooLarge);
            PutBuffer1();
            return 0;
        }
        if (mon_tfsopen_within(szFlashName, TFS_OPEN_COPY, pBuffer, static_cast<uint32_t>(nLength)) != nLength)
        {
            PutBuffer1();
            return 0;
        }
        dwLength = static_cast<uint32_t>(nLength);
        if (bLegacy)
        {
            PutBuffer1();
            return 1;
        }
        if (bCopyToCard)
            card_rewrite_file_logged(szName, pBuffer, dwLength);
    }

    if (bCandidate)
    {
        const int nCheck = CheckCandidate(pBuffer, dwLength, m_szParseError, sizeof m_szParseError);
        if (nCheck < 0)
        {
            // Well formed but no configuration: the root never closes, nothing is read.
            PutBuffer1();
            return 1;
        }
        if (nCheck == 0)
        {
            RecoverUnusable(szName, nullptr);
            PutBuffer1();
            return 0;
        }
    }
    m_szParsing = szName;
    const int nParsed = ParseBuffer(pBuffer, dwLength);
    m_szParsing = nullptr;
    if (!nParsed)
    {
        RecoverUnusable(szName, nullptr);
        PutBuffer1();
        return 0;
    }
    PutBuffer1();
    return 1;
}

int CFynXMLParser::CheckCandidate(const uint8_t* pData, uint32_t dwLength, char* szError, size_t nError)
{
    CCandidateCheck oCheck;
    return oCheck.Check(pData, dwLength, szError, nError);
}

int CFynXMLParser::ParseBuffer(const uint8_t* pData, uint32_t dwLength)
{
    if (mParser == nullptr || dwLength > XML_MAX_FILE_SIZE || (pData == nullptr && dwLength != 0))
        return 0;
    XML_Reset();
    // Our files carry no document type; one (with its entity declarations) is refused.
    XML_SetStartDoctypeDeclHandler(mParser, DoctypeCallback);
    m_nDepth = 0;
    m_bRefused = 0;
    m_szParseError[0] = '\0';
    m_wScheduleTaken = 0;
    m_wScheduleRefused = 0;
    m_wScheduleEntry = 0;
    const XML_Status nStatus =
        XML_Parse(mParser, reinterpret_cast<const char*>(pData), static_cast<int>(dwLength), 1);
    if (nStatus == XML_STATUS_OK && !m_bRefused)
        return 1;
    // A document refused as hostile has its reason already (expat would say "parsing aborted").
    if (!m_bRefused || m_szParseError[0] == '\0')
        DescribeError(m_szParseError, sizeof m_szParseError);
    return 0;
}

void CFynXMLParser::FileEventText(char* szOut, size_t nSize, const char* szName, const char* szDetail)
{
    if (szOut == nullptr || nSize == 0)
        return;
    if (szName == nullptr)
        szName = "";
    if (szDetail == nullptr)
        szDetail = "";
    const size_t nDetail = strlen(szDetail);
    const size_t nName = strlen(szName);
    // The name, a blank and the detail; a name too long for both loses its end to "...".
    const size_t nRoom = nSize - 1;
    if (nName + 1 + nDetail <= nRoom || nDetail + 4 >= nRoom)
        snprintf(szOut, nSize, "%s %s", szName, szDetail);
    else
        snprintf(szOut, nSize, "%.*s... %s", static_cast<int>(nRoom - nDetail - 4), szName, szDetail);
}

void CFynXMLParser::Refuse(const char* szWhy)
{
    if (m_bRefused == 0)
        snprintf(m_szParseError, sizeof m_szParseError, "line %lu: %s",
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(mParser)), szWhy);
    m_bRefused = 1;
    XML_StopParser(mParser, XML_FALSE);
}

void XMLCALL CFynXMLParser::DoctypeCallback(void* userData, const XML_Char*, const XML_Char*, const XML_Char*,
                                            int)
{
    static_cast<CFynXMLParser*>(static_cast<CExpat*>(userData))->Refuse("a document type declaration");
}

bool CFynXMLParser::IsHostsFile()
{
    return GetFileType() == XML_FILE_SCHEDULE;
}

void CFynXMLParser::ReplaceMissing(const char* szName)
{
    g_Log.AddEntry(6, szName);
    if (strcmp(szName, g_szXmlFileNames[NAME_CONFIG]) == 0)
    {
        CDefaultConfigFile oDefault;
        oDefault.ToFile(nullptr, 0);
    }
    else if (strcmp(szName, kCandidateName) != 0 && !IsHostsFile())
        ToFile(szName, 0);
}

void CFynXMLParser::RecoverUnusable(const char* szName, const char* szLogText)
{
    // An uploaded candidate is its upload's to refuse, which says so in LOG.XML ("Rejected
    // invalid CONFIG.XML") with the parse error: it is no damaged file of the controller's, and
    // stays as it was sent, for the host to read back and mend.
    if (strcmp(szName, kCandidateName) == 0)
        return;
    g_Log.AddEntry(3, szLogText != nullptr ? szLogText : szName);
    // A host's file stays byte for byte where it is, for the host to retrieve and mend: one typo
    // must not cost it its file, nor leave something else under its name.
    if (IsHostsFile())
        return;
    if (g_SystemManager.IsCardReady())
        card_delete_file_at_once(szName);
    mon_tfsunlink(szName);
    ToFile(szName, 0);
}

int CFynXMLParser::ReportToMemory(std::vector<uint8_t>& copy)
{
    copy.clear();
    const ReportKind* pReport = ReportOfType(GetFileType());
    const int nResult =
        pReport != nullptr
            ? MakeReport(*this, *pReport, [&copy](const CReportText& text) { return text.CopyTo(copy); })
            : 0;
    if (nResult == 0)
        std::vector<uint8_t>().swap(copy);
    return nResult;
}

int CFynXMLParser::StoreReport(const char* szName)
{
    const ReportKind* pReport = ReportOfType(GetFileType());
    if (pReport == nullptr || IsEmpty(szName))
        return 0;
    FlashWrite eStored = FlashWrite::Refused;
    uint32_t dwLength = 0;
    bool bWhole = false;
    const int nMade = MakeReport(*this, *pReport,
                                 [&](const CReportText& text)
                                 {
                                     dwLength = text.GetLength();
                                     bWhole = !text.IsOverflowed();
                                     eStored = text.StoreInFlash(OwnFlash::Report, szName, "v");
                                     return 1;
                                 });
    if (nMade != 0 && eStored == FlashWrite::Stored)
        return 1;
    // Not kept in the flash: the copy it held goes, as it would tell of another time, and the
    // console and the debug log say why. Every reader builds the report at its request.
    mon_tfsunlink(szName);
    char szLine[160];
    if (nMade == 0)
        snprintf(szLine, sizeof szLine, "%s: could not be made", szName);
    else if (!bWhole)
        snprintf(szLine, sizeof szLine, "%s: larger than the room it is built in", szName);
    else if (eStored == FlashWrite::RoomShort)
        snprintf(szLine, sizeof szLine,
                 "%s: %u bytes, more than the flash keeps for the reports (%u with the others)", szName,
                 static_cast<unsigned>(dwLength), static_cast<unsigned>(OWN_FLASH_REPORT_ROOM));
    else
        snprintf(szLine, sizeof szLine, "%s: the flash did not take its %u bytes", szName,
                 static_cast<unsigned>(dwLength));
    std::string line = std::string(szLine) + ": not kept in the flash; a retrieval builds it anew\r\n";
    mon_printf("%s", line.c_str());
    g_Log.m_DebugLogger.Write(line, true);
    return 0;
}

CFynXMLParser* CFynXMLParser::ReportNamed(const char* szName)
{
    if (szName == nullptr)
        return nullptr;
    for (const ReportKind& report : kReports)
        if (strcmp(szName, report.szName) == 0)
            return report.pObject;
    return nullptr;
}

int CFynXMLParser::ToFile(const char* szName, unsigned int nLimit)
{
    const bool bNoName = IsEmpty(szName);
    switch (GetFileType())
    {
    case XML_FILE_PLAYLIST:
        WritePlaylist(bNoName ? g_szXmlFileNames[NAME_PLAYLIST] : szName);
        return 1;
    case XML_FILE_SCHEDULE:
        WriteSchedule(szName);
        return 0;
    case XML_FILE_LOG:
        WriteLogEntry(bNoName ? g_szXmlFileNames[NAME_LOG] : szName, nLimit == 0 ? 100000 : nLimit);
        return 1;
    case XML_FILE_DIRECTORY:
        StoreReport(bNoName ? g_szXmlFileNames[NAME_DIRECTORY] : szName);
        return 1;
    case XML_FILE_DEFAULT_CONFIG:
        WriteDefaultConfig(bNoName ? g_szXmlFileNames[NAME_CONFIG] : szName);
        return 1;
    case XML_FILE_STATUS:
        StoreReport(bNoName ? g_szXmlFileNames[NAME_STATUS] : szName);
        return 1;
    case XML_FILE_DIAGNOSTICS:
        StoreReport(bNoName ? g_szXmlFileNames[NAME_DIAGNOSTICS] : szName);
        return 0;
    case XML_FILE_SYSTEM:
        WriteSystem(bNoName ? g_szXmlFileNames[NAME_SYSTEM] : szName);
        return 0;
    case XML_FILE_CONFIG:
        if (bNoName)
            szName = g_szXmlFileNames[NAME_CONFIG];
        if (strcmp(szName, kCandidateName) != 0)
            WriteCurrentConfig(szName);
        return 1;
    default:
        return 0;
    }
}

void CFynXMLParser::startElement(const XML_Char* name, const XML_Char** atts)
{
    if (m_bRefused)
        return;
    const int nAttributes = XML_GetSpecifiedAttributeCount(mParser) / 2;
    if (const char* szWhy = BrokenLimit(++m_nDepth, atts, nAttributes))
    {
        Refuse(szWhy);
        return;
    }
    switch (m_byParseState)
    {
    case XML_STATE_PLAYLIST_ROOT:
        if (Match(name, "PL"))
            m_byParseState = XML_STATE_IN_PLAYLIST;
        break;
    case XML_STATE_DIRECTORY_ROOT:
        if (Match(name, "DIR"))
            m_byParseState = XML_STATE_IN_DIRECTORY;
        break;
    case XML_STATE_CONFIG_ROOT:
        if (Match(name, "CFG"))
        {
            ReadConfigRoot(atts);
            m_byParseState = XML_STATE_IN_CONFIG;
        }
        break;
    case XML_STATE_SCHEDULE_ROOT:
        if (Match(name, "SCH"))
            m_byParseState = XML_STATE_IN_SCHEDULE;
        break;
    case XML_STATE_IN_PLAYLIST:
        if (Match(name, "ENT"))
            ReadPlaylistEntry(atts);
        break;
    case XML_STATE_IN_CONFIG:
        ReadConfigElement(name, atts, nAttributes);
        break;
    case XML_STATE_IN_SCHEDULE:
        if (Match(name, "ENT"))
        {
            ReadScheduleEntry(atts);
            m_byParseState = XML_STATE_IN_SCHEDULE_ENTRY;
        }
        break;
    case XML_STATE_IN_SCHEDULE_ENTRY:
        if (ReadScheduleElement(name, atts))
            m_byParseState = XML_STATE_IN_SCHEDULE;
        break;
    case XML_STATE_SYSTEM_ROOT:
        if (Match(name, "SYS"))
            m_byParseState = XML_STATE_IN_SYSTEM;
        break;
    case XML_STATE_IN_SYSTEM:
        ReadSystemElement(name, atts);
        break;
    case XML_STATE_IN_TURVO:
        ReadTurvoElement(name, atts, nAttributes);
        break;
    default:
        break;
    }
}

void CFynXMLParser::endElement(const XML_Char* name)
{
    if (m_bRefused)
        return;
    m_nDepth--;
    switch (m_byParseState)
    {
    case XML_STATE_SCHEDULE_ROOT:
    case XML_STATE_IN_SCHEDULE:
    case XML_STATE_IN_SCHEDULE_ENTRY:
        if (Match(name, "SCH"))
            m_byParseState = XML_STATE_ROOT_CLOSED;
        break;
    case XML_STATE_IN_PLAYLIST:
        if (Match(name, "PL"))
            m_byParseState = XML_STATE_ROOT_CLOSED;
        break;
    case XML_STATE_IN_DIRECTORY:
        if (Match(name, "DIR"))
            m_byParseState = XML_STATE_ROOT_CLOSED;
        break;
    case XML_STATE_IN_CONFIG:
        if (Match(name, "CFG"))
            m_byParseState = XML_STATE_ROOT_CLOSED;
        break;
    case XML_STATE_SYSTEM_ROOT:
    case XML_STATE_IN_SYSTEM:
        if (Match(name, "SYS"))
            m_byParseState = XML_STATE_ROOT_CLOSED;
        break;
    case XML_STATE_IN_TURVO:
        if (Match(name, "Turvo"))
            m_byParseState = XML_STATE_IN_CONFIG;
        break;
    default:
        break;
    }
}

uint32_t CFynXMLParser::EscapeAttribute(const char* szText, char* pOut, uint32_t nSize)
{
    if (pOut == nullptr || nSize == 0)
        return 0;
    uint32_t n = 0;
    for (const char* p = szText; p != nullptr && *p != '\0'; p++)
    {
        const char* szPiece = nullptr;
        char szOne[2] = {*p, '\0'};
        switch (*p)
        {
        case '&':
            szPiece = "&amp;";
            break;
        case '<':
            szPiece = "&lt;";
            break;
        case '"':
            szPiece = "&quot;";
            break;
        default:
            szPiece = szOne;
            break;
        }
        const uint32_t nPiece = static_cast<uint32_t>(strlen(szPiece));
        if (n + nPiece >= nSize)
            break;
        memcpy(pOut + n, szPiece, nPiece);
        n += nPiece;
    }
    pOut[n] = '\0';
    return n;
}

int CFynXMLParser::NormalizeNameForXML(char* szName, unsigned short wSize)
{
    if (szName == nullptr || wSize == 0)
        return 0;
    char szWork[XML_NAME_SIZE];
    const uint32_t nLimit = wSize < sizeof szWork ? wSize : sizeof szWork;
    char szSource[XML_NAME_SIZE];
    const size_t nSource = strnlen(szName, wSize);
    const size_t nCopy = nSource < sizeof szSource - 1 ? nSource : sizeof szSource - 1;
    memcpy(szSource, szName, nCopy);
    szSource[nCopy] = '\0';
    const uint32_t n = EscapeAttribute(szSource, szWork, nLimit);
    memset(szName, 0, wSize);
    memcpy(szName, szWork, n + 1);
    return static_cast<int>(n);
}

unsigned int CFynXMLParser::ahextoi(const char* s)
{
    if (s == nullptr || s[0] != '0' || s[1] != 'x')
        return 0;
    uint64_t qwValue = 0;
    for (const char* p = s + 2;; p++)
    {
        const int nDigit = HexDigitValue(static_cast<unsigned char>(*p));
        if (nDigit < 0)
            break;
        qwValue = qwValue * 16 + static_cast<uint64_t>(nDigit);
        if (qwValue > 0xFFFFFFFFu)
            qwValue = 0xFFFFFFFFu; // too many digits: the largest value
    }
    return static_cast<unsigned int>(qwValue);
}
