// The remote diagnostics client's reply parser and command schedule: reading a poll reply's
// commands or the file list, carrying out and acknowledging write commands, and the console
// listing.
#include "HttpDiagAppLayer.h"

#include "Managers.h"
#include "mon_services.h"

#include <climits>
#include <cstdio>

namespace
{

const char* const kWriteAckLine = "<WCMDACK wcid=\"%d\" rc=\"%d\"/>\r\n";

// The controller's own values: the only device types write commands are carried out for.
bool IsControllerDevice(uint8_t byHT)
{
    return byHT >= 16 && byHT <= 19;
}

} // namespace

void CHttpDiagAppLayer::endElement(const XML_Char*) {}

void CHttpDiagAppLayer::charData(const XML_Char*, int) {}

void CHttpDiagAppLayer::startElement(const XML_Char* name, const XML_Char** atts)
{
    if (name == nullptr)
        return;
    if (m_byParseMode == DIAG_PARSE_FILE_LIST)
    {
        mon_printf("element =%s\n\r", name);
        m_UploadList.Use(name, atts);
        return;
    }
    if (m_byParseMode != DIAG_PARSE_POLL_REPLY)
        return;
    if (DiagScheduleNameIs(name, "PollResponseDataset"))
    {
        for (int i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
            if (DiagScheduleNameIs(atts[i], "Upload_Interval_Seconds"))
            {
                m_ScheduleMngr.m_dwUploadInterval = DiagScheduleNumber(atts[i + 1]);
                m_ScheduleMngr.m_dwUploadCountdown = m_ScheduleMngr.m_dwUploadInterval;
                m_bIntervalFromReply = 1;
            }
    }
    else if (DiagScheduleNameIs(name, "RCMDS"))
    {
        CUseDiagRdCmd reader;
        reader.Use(m_ScratchEntry, atts);
        m_ScheduleMngr.AddEntry(m_ScratchEntry);
        // Without an interval of its own, a reply is uploaded at its first read command's period.
        if (m_bIntervalFromReply == 0)
        {
            m_ScheduleMngr.m_dwUploadInterval = m_ScratchEntry.m_dwPT;
            m_ScheduleMngr.m_dwUploadCountdown = m_ScratchEntry.m_dwPT;
            m_bIntervalFromReply = 1;
        }
    }
    else if (DiagScheduleNameIs(name, "WCMDS"))
    {
        CUseDiagWrCmd writer;
        writer.Use(m_ScratchEntry, atts);
        m_ScheduleMngr.AddEntry(m_ScratchEntry);
    }
}

void CHttpDiagAppLayer::ReadSchedule(const char* pBody, uint32_t dwLength)
{
    m_ScheduleMngr.ClearAllEntries();
    m_byParseMode = DIAG_PARSE_POLL_REPLY;
    m_bIntervalFromReply = 0;
    XML_Reset();
    if (pBody == nullptr)
        dwLength = 0;
    if (dwLength > static_cast<uint32_t>(INT_MAX))
        dwLength = INT_MAX;
    XML_Parse(GetParser(), pBody, static_cast<int>(dwLength), 1);
}

namespace
{

// Carries out the table's write commands of the controller's values and hands each
// acknowledgement line to the appender (which tells whether it took it); every write command is
// then cleared. rbNone tells whether no line was taken.
template <class Append>
void AcknowledgeWrites(CHttpDiagAppLayer& c, Append append, bool& rbNone)
{
    rbNone = true;
    for (uint16_t i = 0; i < c.m_ScheduleMngr.m_wCount; i++)
    {
        if (c.m_ScheduleMngr.GetEntry(c.m_ScratchEntry, i) == 0)
            break;
        const CDiagScheduleEntry& entry = c.m_ScratchEntry;
        if (entry.m_bFree != 0 || entry.m_bRead != 0 || !IsControllerDevice(entry.m_byHT))
            continue;
        if (entry.m_wCMDID == DIAG_WRITE_RESET)
            c.m_bResetPending = 1;
        else if (entry.m_wCMDID == DIAG_WRITE_CRITICAL || entry.m_wCMDID == DIAG_WRITE_LEVEL)
        {
            int nCode = 0;
            if (g_DiagDB.SetDisplayStatus(c.m_ScratchEntry, nCode) == 0)
                continue;
            char szLine[64];
            const int n = snprintf(szLine, sizeof szLine, kWriteAckLine, static_cast<int>(entry.m_dwID), nCode);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof szLine)
                continue;
            if (append(szLine, static_cast<size_t>(n)))
                rbNone = false;
        }
    }
    c.m_ScheduleMngr.ClearAllEntries(false);
}

} // namespace

uint32_t CHttpDiagAppLayer::GetWriteCmdAckRequest(char* szBody, uint32_t dwSize, bool& rbNone)
{
    size_t nUsed = 0;
    if (szBody != nullptr && dwSize > 0)
    {
        while (nUsed < dwSize && szBody[nUsed] != '\0')
            nUsed++;
        if (nUsed == dwSize) // no end of text: start over rather than write past the buffer
        {
            nUsed = 0;
            szBody[0] = '\0';
        }
    }
    AcknowledgeWrites(
        *this,
        [&](const char* szLine, size_t n)
        {
            if (szBody == nullptr || nUsed + n >= dwSize)
                return false;
            memcpy(szBody + nUsed, szLine, n + 1);
            nUsed += n;
            return true;
        },
        rbNone);
    return 1;
}

uint32_t CHttpDiagAppLayer::GetWriteCmdAckRequest(CNetBuffer& rBuffer, bool& rbNone)
{
    AcknowledgeWrites(
        *this, [&](const char* szLine, size_t n) { return rBuffer.UseBodyBuffer(szLine, n) != 0; }, rbNone);
    return 1;
}

void CHttpDiagAppLayer::DisplaySchedule()
{
    const uint16_t wCount = m_ScheduleMngr.m_wCount;
    mon_printf("*****ULVO Diagnostics Schedule*****\n\r");
    mon_printf("Entries = %d\n\r", wCount);
    mon_printf("upload cntr = %d\n\r", static_cast<int>(m_ScheduleMngr.m_dwUploadCountdown));
    // Read commands in use, three to a line; the first line is shortened so that the groups
    // follow the entry count, and the last listed command always ends its line.
    auto Listed = [this](uint16_t i)
    {
        const CDiagScheduleEntry& e = m_ScheduleMngr.m_Entries[i];
        return e.m_bFree == 0 && e.m_bRead != 0;
    };
    uint16_t wLast = wCount;
    for (uint16_t i = 0; i < wCount && i < DIAG_SCHEDULE_MAX_ENTRIES; i++)
        if (Listed(i))
            wLast = i;
    uint32_t k = 0;
    for (uint16_t i = 0; i < wCount && i < DIAG_SCHEDULE_MAX_ENTRIES; i++)
    {
        if (!Listed(i))
            continue;
        const CDiagScheduleEntry& e = m_ScheduleMngr.m_Entries[i];
        const bool bEndsLine = (wCount + k) % 3 == 0 || i == wLast;
        mon_printf(bEndsLine ? "HT = 0x%02x-CID=0x%02x\n\r" : "HT = 0x%02x-CID=0x%02x  :  ", e.m_byHT,
                   e.m_wCMDID);
        k++;
    }
}
