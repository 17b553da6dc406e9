// The UploadDataset: the diagnostics client's answers to its due read commands, one value line
// per command at every place of the sign where its device type lives, each line inside the
// elements that name the place (an element is written only around values, and once).
#include "DiagUploadDataset.h"

#include "HttpDiagAppLayer.h"
#include "Managers.h"
#include "byte_order.h"
#include "int64.h"

#include <cstdio>
#include <cstring>

namespace
{

// Device types as the value access and the document place them.
const uint8_t kDevDriver = 0;           // DD of the older module interface
const uint8_t kDevTurvoMLC = 1;         // MLC under SARK3O
const uint8_t kDevTurvoModule = 2;      // MOD under SCO
const uint8_t kDevLinkMLC = 3;          // MLC under CADNSK4
const uint8_t kDevLinkModule = 4;       // MOD under MLC
const uint8_t kDevIsac = 5;             // ISAC
const uint8_t kDevPanel = 6;            // PNL
const uint8_t kDevPixelDriver = 7;      // PXL
const uint8_t kDevLogicCard = 8;        // LCD
const uint8_t kDevRepeater = 9;         // RPT
const uint8_t kDevControllerFirst = 16; // CADN: 16 to 19
const uint8_t kDevControllerLast = 19;

// Where the Turvo sign configuration keeps its number of faces.
const uint32_t kTurvoFacesAt = 22;

// The read commands of the due list that are answered: slots in use holding a read command
// (write commands carry no upload id), grouped by device type in due-list order. The client's
// thread is the only caller, so one table serves every pass.
class CTakenCommands
{
  public:
    void Collect(CDiagScheduleMngr& rTable, const unsigned short* pwDueList, unsigned short wDueCount)
    {
        memset(m_awStart, 0, sizeof m_awStart);
        if (pwDueList == nullptr)
            wDueCount = 0;
        if (wDueCount > DIAG_SCHEDULE_MAX_ENTRIES)
            wDueCount = DIAG_SCHEDULE_MAX_ENTRIES;
        // Count per device type, then place each command behind those of lower types.
        for (unsigned short i = 0; i < wDueCount; i++)
            if (CDiagScheduleEntry* pEntry = Taken(rTable, pwDueList[i]))
                m_awStart[pEntry->m_byHT + 1]++;
        for (int t = 1; t <= kTypes; t++)
            m_awStart[t] = static_cast<uint16_t>(m_awStart[t] + m_awStart[t - 1]);
        uint16_t awNext[kTypes];
        memcpy(awNext, m_awStart, sizeof awNext);
        for (unsigned short i = 0; i < wDueCount; i++)
            if (CDiagScheduleEntry* pEntry = Taken(rTable, pwDueList[i]))
                m_apEntry[awNext[pEntry->m_byHT]++] = pEntry;
    }

    uint16_t Count(uint8_t byHT) const
    {
        return static_cast<uint16_t>(m_awStart[byHT + 1] - m_awStart[byHT]);
    }
    CDiagScheduleEntry* const* First(uint8_t byHT) const { return m_apEntry + m_awStart[byHT]; }

    static CDiagScheduleEntry* Taken(CDiagScheduleMngr& rTable, unsigned short wIndex)
    {
        CDiagScheduleEntry* pEntry = rTable.GetEntry(wIndex);
        return pEntry != nullptr && pEntry->m_bFree == 0 && pEntry->m_bRead == 1 ? pEntry : nullptr;
    }

  private:
    static const int kTypes = 256;
    uint16_t m_awStart[kTypes + 1] = {};
    CDiagScheduleEntry* m_apEntry[DIAG_SCHEDULE_MAX_ENTRIES] = {};
};

CTakenCommands s_Taken;

// The area each value is read into, cleared before every request so that a value access that
// succeeds without writing leaves no earlier value behind.
unsigned char s_abyValue[DIAG_UPLOAD_VALUE_SIZE];

// Reads the command's value at the place and, when the read succeeds, writes the pending tags
// of the enclosing levels (outside in) and the value line. 0 when an append does not fit.
uint32_t Answer(CNetBuffer& rBuffer, CDiagScheduleEntry* pEntry, uint16_t wUnit, uint16_t wIndex,
                char* const* ppTags, int nTags)
{
    memset(s_abyValue, 0, sizeof s_abyValue);
    uint8_t byStatus = 0;
    if (g_DiagDB.GetDataBaseValue(wUnit, wIndex, pEntry->m_byHT, pEntry->m_byGT, pEntry->m_wCMDID,
                                  pEntry->m_byRT, &byStatus, s_abyValue, sizeof s_abyValue) == 0)
        return 1;
    for (int i = 0; i < nTags; i++)
        if (AddXmlPrefix(rBuffer, ppTags[i]) == 0)
            return 0;
    return AddXmlValues(rBuffer, pEntry, s_abyValue, byStatus);
}

// Answers every taken command of the device type at the place.
uint32_t AnswerAll(CNetBuffer& rBuffer, uint8_t byHT, uint16_t wUnit, uint16_t wIndex, char* const* ppTags,
                   int nTags)
{
    CDiagScheduleEntry* const* ppEntry = s_Taken.First(byHT);
    for (uint16_t i = 0, n = s_Taken.Count(byHT); i < n; i++)
        if (Answer(rBuffer, ppEntry[i], wUnit, wIndex, ppTags, nTags) == 0)
            return 0;
    return 1;
}

// Length of the well-formed UTF-8 character at the bytes (n of them left); 0 when they do not
// start one (a stray byte, a cut sequence, an over-long form, a surrogate, a non-character).
size_t Utf8Length(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t nLength;
    uint32_t dwLeast;
    if (c >= 0xC2 && c <= 0xDF)
        nLength = 2, dwLeast = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        nLength = 3, dwLeast = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        nLength = 4, dwLeast = 0x10000;
    else
        return 0;
    if (nLength > n)
        return 0;
    uint32_t dwCode = c & (0x3Fu >> (nLength - 1));
    for (size_t i = 1; i < nLength; i++)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        dwCode = (dwCode << 6) | (p[i] & 0x3Fu);
    }
    if (dwCode < dwLeast || dwCode > 0x10FFFF || (dwCode >= 0xD800 && dwCode <= 0xDFFF) || dwCode == 0xFFFE ||
        dwCode == 0xFFFF)
        return 0;
    return nLength;
}

// The text as an attribute value, into out (size bytes, terminated): markup characters and line
// ends as references, other control characters and bytes that are no UTF-8 character as '?'.
// The text is cut before the first character that does not fit.
void EscapeText(const unsigned char* pText, size_t nLength, char* szOut, size_t nSize)
{
    size_t nUsed = 0;
    for (size_t i = 0; i < nLength;)
    {
        char szOne[8];
        const char* pPiece = szOne;
        size_t nPiece = 1, nTake = 1;
        const unsigned char c = pText[i];
        switch (c)
        {
        case '&':
            pPiece = "&amp;";
            break;
        case '<':
            pPiece = "&lt;";
            break;
        case '>':
            pPiece = "&gt;";
            break;
        case '"':
            pPiece = "&quot;";
            break;
        case '\t':
            pPiece = "&#9;";
            break;
        case '\n':
            pPiece = "&#10;";
            break;
        case '\r':
            pPiece = "&#13;";
            break;
        default:
            if (c < 0x20)
                szOne[0] = '?';
            else if ((nTake = Utf8Length(pText + i, nLength - i)) == 0)
            {
                szOne[0] = '?';
                nTake = 1;
            }
            else
            {
                memcpy(szOne, pText + i, nTake);
                nPiece = nTake;
            }
            break;
        }
        if (pPiece != szOne)
            nPiece = strlen(pPiece);
        if (nUsed + nPiece >= nSize)
            break;
        memcpy(szOut + nUsed, pPiece, nPiece);
        nUsed += nPiece;
        i += nTake;
    }
    szOut[nUsed] = '\0';
}

} // namespace

uint32_t AddXmlValues(CNetBuffer& rBuffer, CDiagScheduleEntry* pEntry, unsigned char* pbyValue,
                      unsigned char byStatus)
{
    if (pEntry == nullptr || pbyValue == nullptr)
        return 1;
    char szHead[32], szTail[24];
    snprintf(szHead, sizeof szHead, "<CLID val=\"%d\" cv=\"", static_cast<int32_t>(pEntry->m_dwID));
    snprintf(szTail, sizeof szTail, "\" rc=\"%u\"/>\r\n", static_cast<unsigned>(byStatus));
    const size_t nFixed = strlen(szHead) + strlen(szTail);

    char szValue[DIAG_UPLOAD_LINE_SIZE];
    switch (pEntry->m_byRT)
    {
    case DIAG_RT_UINT64:
    {
        int64 digits;
        char szDigits[INT64_TEXT_SIZE];
        snprintf(szValue, sizeof szValue, "%s", digits.uint64tostr(pbyValue, szDigits));
        break;
    }
    case DIAG_RT_UINT8:
        snprintf(szValue, sizeof szValue, "%u", static_cast<unsigned>(pbyValue[0]));
        break;
    case DIAG_RT_UINT16:
        snprintf(szValue, sizeof szValue, "%u", static_cast<unsigned>(get_be16(pbyValue)));
        break;
    case DIAG_RT_UINT32:
        snprintf(szValue, sizeof szValue, "%u", static_cast<unsigned>(get_be32(pbyValue)));
        break;
    case DIAG_RT_FLOAT:
    {
        const uint32_t dwBits = get_be32(pbyValue);
        float fValue;
        memcpy(&fValue, &dwBits, sizeof fValue);
        snprintf(szValue, sizeof szValue, "%f", static_cast<double>(fValue));
        break;
    }
    case DIAG_RT_TEXT:
    {
        // The text ends at its terminator or at the end of the value area.
        const size_t nLength = strnlen(reinterpret_cast<const char*>(pbyValue), DIAG_UPLOAD_VALUE_SIZE);
        EscapeText(pbyValue, nLength, szValue, DIAG_UPLOAD_LINE_SIZE - nFixed);
        break;
    }
    case DIAG_RT_INT8:
        snprintf(szValue, sizeof szValue, "%d", static_cast<int>(static_cast<int8_t>(pbyValue[0])));
        break;
    case DIAG_RT_INT16:
        snprintf(szValue, sizeof szValue, "%d", static_cast<int>(static_cast<int16_t>(get_be16(pbyValue))));
        break;
    case DIAG_RT_INT32:
        snprintf(szValue, sizeof szValue, "%d", static_cast<int32_t>(get_be32(pbyValue)));
        break;
    default:
        // Type 48 included: no value access writes one, so there is no value to show.
        return 1;
    }

    char szLine[DIAG_UPLOAD_LINE_SIZE];
    const int n = snprintf(szLine, sizeof szLine, "%s%s%s", szHead, szValue, szTail);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof szLine)
        return 0;
    return rBuffer.UseBodyBuffer(szLine, static_cast<unsigned long>(n));
}

uint32_t AddXmlPrefix(CNetBuffer& rBuffer, char* szTag)
{
    if (szTag == nullptr || szTag[0] == '\0')
        return 1;
    const uint32_t dwResult = rBuffer.UseBodyBuffer(szTag, 0);
    szTag[0] = '\0';
    return dwResult;
}

uint32_t AddXmlSuffix(CNetBuffer& rBuffer, char* szTag, char* szClose)
{
    if (szTag == nullptr || szTag[0] != '\0' || szClose == nullptr || szClose[0] == '\0')
        return 1;
    return rBuffer.UseBodyBuffer(szClose, 0);
}

uint32_t CHttpDiagAppLayer::GetCaddonUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList,
                                                   unsigned short wDueCount)
{
    char szCaddon[DIAG_UPLOAD_TAG_SIZE] = "<CADN>\r\n";
    char* const apTags[] = {szCaddon};
    if (pwDueList == nullptr)
        wDueCount = 0;
    if (wDueCount > DIAG_SCHEDULE_MAX_ENTRIES)
        wDueCount = DIAG_SCHEDULE_MAX_ENTRIES;
    // The controller's values in due-list order, whatever their device type among 16 to 19.
    for (unsigned short i = 0; i < wDueCount; i++)
    {
        CDiagScheduleEntry* pEntry = CTakenCommands::Taken(m_ScheduleMngr, pwDueList[i]);
        if (pEntry == nullptr || pEntry->m_byHT < kDevControllerFirst || pEntry->m_byHT > kDevControllerLast)
            continue;
        if (Answer(rBuffer, pEntry, 0, 0, apTags, 1) == 0)
            return 0;
    }
    char szClose[] = "</CADN>\r\n";
    return AddXmlSuffix(rBuffer, szCaddon, szClose);
}

uint32_t CHttpDiagAppLayer::GetTurvoUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList,
                                                  unsigned short wDueCount)
{
    s_Taken.Collect(m_ScheduleMngr, pwDueList, wDueCount);
    const bool bMLCs = s_Taken.Count(kDevTurvoMLC) != 0 || s_Taken.Count(kDevTurvoModule) != 0;
    const bool bModules = s_Taken.Count(kDevTurvoModule) != 0;
    char szFace[DIAG_UPLOAD_TAG_SIZE], szDriver[DIAG_UPLOAD_TAG_SIZE], szRow[DIAG_UPLOAD_TAG_SIZE],
        szMLC[DIAG_UPLOAD_TAG_SIZE], szOutput[DIAG_UPLOAD_TAG_SIZE], szModule[DIAG_UPLOAD_TAG_SIZE];
    char* const apTags[] = {szFace, szDriver, szRow, szMLC, szOutput, szModule};
    char szFaceEnd[] = "</FACE>\r\n", szDriverEnd[] = "</DD>\r\n", szRowEnd[] = "</SARK3O>\r\n",
         szMLCEnd[] = "</MLC>\r\n", szOutputEnd[] = "</SCO>\r\n", szModuleEnd[] = "</MOD>\r\n";

    const uint16_t wFaces =
        g_DiagDB.m_pSignConfig != nullptr ? g_DiagDB.m_pSignConfig->Get16(kTurvoFacesAt) : 0;
    for (uint16_t f = 0; f < wFaces; f++)
    {
        snprintf(szFace, sizeof szFace, "<FACE id=\"%c\">\r\n", static_cast<char>('A' + f));
        for (uint16_t d = 0; d < g_DiagDB.GetNumDDs(); d++)
        {
            uint8_t a = 0, b = 0, c = 0;
            if (g_DiagDB.GetDDAddress(d, &a, &b, &c) == 0 || b != f)
                continue;
            snprintf(szDriver, sizeof szDriver, "<DD num=\"0%d%d%d\">\r\n", a, b, c);
            if (AnswerAll(rBuffer, kDevDriver, d, 0, apTags, 2) == 0)
                return 0;
            for (uint16_t r = 0; bMLCs && r < g_DiagDB.GetMLCsHigh(d); r++)
            {
                snprintf(szRow, sizeof szRow, "<SARK3O num=\"%d\">\r\n", r);
                for (uint16_t col = 0; col < g_DiagDB.GetMLCsWide(d); col++)
                {
                    snprintf(szMLC, sizeof szMLC, "<MLC num=\"%d\">\r\n", col);
                    const uint16_t wMLC = static_cast<uint16_t>(r * g_DiagDB.GetMLCsWide(d) + col);
                    if (AnswerAll(rBuffer, kDevTurvoMLC, d, wMLC, apTags, 4) == 0)
                        return 0;
                    for (uint16_t s = 0; bModules && s < g_DiagDB.GetNumSCOutputs(d, r); s++)
                    {
                        snprintf(szOutput, sizeof szOutput, "<SCO num=\"%d\">\r\n", s);
                        for (uint16_t m = 0; m < g_DiagDB.GetNumSCMods(d, col); m++)
                        {
                            snprintf(szModule, sizeof szModule, "<MOD num=\"%d\">\r\n", m);
                            const uint16_t wModule = g_DiagDB.GetModDevAddrFromSrnk(d, r, col, s, m);
                            if (AnswerAll(rBuffer, kDevTurvoModule, d, wModule, apTags, 6) == 0 ||
                                AddXmlSuffix(rBuffer, szModule, szModuleEnd) == 0)
                                return 0;
                        }
                        if (AddXmlSuffix(rBuffer, szOutput, szOutputEnd) == 0)
                            return 0;
                    }
                    if (AddXmlSuffix(rBuffer, szMLC, szMLCEnd) == 0)
                        return 0;
                }
                if (AddXmlSuffix(rBuffer, szRow, szRowEnd) == 0)
                    return 0;
            }
            if (AddXmlSuffix(rBuffer, szDriver, szDriverEnd) == 0)
                return 0;
        }
        if (AddXmlSuffix(rBuffer, szFace, szFaceEnd) == 0)
            return 0;
    }
    return rBuffer.m_dwBodyLength != 0 ? 1 : 0;
}

uint32_t CHttpDiagAppLayer::GetSK4UploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList,
                                                unsigned short wDueCount)
{
    s_Taken.Collect(m_ScheduleMngr, pwDueList, wDueCount);
    char szPort[DIAG_UPLOAD_TAG_SIZE], szDevice[DIAG_UPLOAD_TAG_SIZE], szModule[DIAG_UPLOAD_TAG_SIZE];
    char* const apTags[] = {szPort, szDevice, szModule};
    char szPortEnd[] = "</CADNSK4>\r\n", szModuleEnd[] = "</MOD>\r\n";

    // The cards that sit on a port with no level below them: one element per card.
    struct Cards
    {
        uint8_t byHT;
        const char* szOpen;
        const char* szClose;
        uint32_t (CSarnik4DiagnosticsDBS::*pfnCount)(uint32_t) const;
    };
    static const Cards kCards[] = {
        {kDevLogicCard, "<LCD num=\"%d\">\r\n", "</LCD>\r\n", &CSarnik4DiagnosticsDBS::GetNumberLogicCards},
        {kDevPanel, "<PNL num=\"%d\">\r\n", "</PNL>\r\n", &CSarnik4DiagnosticsDBS::GetNumberPanelControllers},
        {kDevPixelDriver, "<PXL num=\"%d\">\r\n", "</PXL>\r\n",
         &CSarnik4DiagnosticsDBS::GetNumberVantixDrivers},
        {kDevRepeater, "<RPT num=\"%d\">\r\n", "</RPT>\r\n", &CSarnik4DiagnosticsDBS::GetNumberRepeaterCards},
    };

    const uint32_t dwPorts = g_DiagDB.m_dwPorts < SK4_DB_MAX_PORTS ? g_DiagDB.m_dwPorts : SK4_DB_MAX_PORTS;
    for (uint32_t p = 0; p < dwPorts; p++)
    {
        // A secondary path reaches the devices of the port before it.
        if (g_DiagDB.IsSecondaryPath(p) != 0)
            continue;
        const uint16_t wPort = static_cast<uint16_t>(p);
        snprintf(szPort, sizeof szPort, "<CADNSK4 num=\"%d\">\r\n", static_cast<int>(p));

        char szIsacEnd[] = "</ISAC>\r\n";
        for (uint16_t i = 0;
             s_Taken.Count(kDevIsac) != 0 && i < g_DiagDB.GetIsacCount(static_cast<uint8_t>(p)); i++)
        {
            snprintf(szDevice, sizeof szDevice, "<ISAC num=\"%d\">\r\n", i);
            if (AnswerAll(rBuffer, kDevIsac, wPort, i, apTags, 2) == 0 ||
                AddXmlSuffix(rBuffer, szDevice, szIsacEnd) == 0)
                return 0;
        }

        // Modules are numbered across the port: an MLC's first module follows the last of
        // the MLC before it.
        char szMLCEnd[] = "</MLC>\r\n";
        const bool bMLCs = s_Taken.Count(kDevLinkMLC) != 0 || s_Taken.Count(kDevLinkModule) != 0;
        uint32_t dwFirstModule = 0;
        for (uint32_t k = 0; bMLCs && k < g_DiagDB.GetNumberMLCs(p); k++)
        {
            snprintf(szDevice, sizeof szDevice, "<MLC num=\"%d\">\r\n", static_cast<int>(k));
            if (AnswerAll(rBuffer, kDevLinkMLC, wPort, static_cast<uint16_t>(k), apTags, 2) == 0)
                return 0;
            const uint32_t dwModules = g_DiagDB.GetNumberMLCsMODs(p, k);
            for (uint32_t j = 0; s_Taken.Count(kDevLinkModule) != 0 && j < dwModules; j++)
            {
                snprintf(szModule, sizeof szModule, "<MOD num=\"%d\">\r\n", static_cast<int>(j));
                if (AnswerAll(rBuffer, kDevLinkModule, wPort, static_cast<uint16_t>(dwFirstModule + j),
                              apTags, 3) == 0 ||
                    AddXmlSuffix(rBuffer, szModule, szModuleEnd) == 0)
                    return 0;
            }
            dwFirstModule += dwModules;
            if (AddXmlSuffix(rBuffer, szDevice, szMLCEnd) == 0)
                return 0;
        }

        for (const Cards& cards : kCards)
        {
            char szClose[DIAG_UPLOAD_TAG_SIZE];
            snprintf(szClose, sizeof szClose, "%s", cards.szClose);
            const uint32_t dwCount = s_Taken.Count(cards.byHT) != 0 ? (g_DiagDB.*cards.pfnCount)(p) : 0;
            for (uint32_t l = 0; l < dwCount && l <= 0xFFFFu; l++)
            {
                snprintf(szDevice, sizeof szDevice, cards.szOpen, static_cast<int>(l));
                if (AnswerAll(rBuffer, cards.byHT, wPort, static_cast<uint16_t>(l), apTags, 2) == 0 ||
                    AddXmlSuffix(rBuffer, szDevice, szClose) == 0)
                    return 0;
            }
        }
        if (AddXmlSuffix(rBuffer, szPort, szPortEnd) == 0)
            return 0;
    }
    return rBuffer.m_dwBodyLength != 0 ? 1 : 0;
}
