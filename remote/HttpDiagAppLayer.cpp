// The remote diagnostics client's command schedule: reading a poll reply's commands, carrying
// out and acknowledging write commands, and the console listing.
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

void CHttpDiagAppLayer::startElement(const XML_Char* name, const XML_Char** atts)
{
    if (m_byParseMode != DIAG_PARSE_POLL_REPLY || name == nullptr)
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

uint32_t CHttpDiagAppLayer::GetWriteCmdAckRequest(char* szBody, uint32_t dwSize, bool& rbNone)
{
    rbNone = true;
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
    for (uint16_t i = 0; i < m_ScheduleMngr.m_wCount; i++)
    {
        if (m_ScheduleMngr.GetEntry(m_ScratchEntry, i) == 0)
            break;
        const CDiagScheduleEntry& entry = m_ScratchEntry;
        if (entry.m_bFree != 0 || entry.m_bRead != 0 || !IsControllerDevice(entry.m_byHT))
            continue;
        if (entry.m_wCMDID == DIAG_WRITE_RESET)
            m_bResetPending = 1;
        else if (entry.m_wCMDID == DIAG_WRITE_CRITICAL || entry.m_wCMDID == DIAG_WRITE_LEVEL)
        {
            int nCode = 0;
            if (g_DiagDB.SetDisplayStatus(m_ScratchEntry, nCode) == 0 || szBody == nullptr)
                continue;
            char szLine[64];
            const int n =
                snprintf(szLine, sizeof szLine, kWriteAckLine, static_cast<int>(entry.m_dwID), nCode);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof szLine || nUsed + static_cast<size_t>(n) >= dwSize)
                continue;
            memcpy(szBody + nUsed, szLine, static_cast<size_t>(n) + 1);
            nUsed += static_cast<size_t>(n);
            rbNone = false;
        }
    }
    m_ScheduleMngr.ClearAllEntries(false);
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
