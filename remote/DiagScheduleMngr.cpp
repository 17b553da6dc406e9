// The remote diagnostics command table and the fillers of its commands.
#include "DiagScheduleMngr.h"

#include <cstring>

// Turns the attributes of command elements into table entries and decides when the table is due
// for upload. A filler clears an entry and sets its fields from name and value pairs, using the
// prefix match and the number reader; AddEntry copies such an entry behind the counted slots.
// CheckEntries ticks one countdown for the whole table and hands out slot indices, which GetEntry
// resolves. Freed slots stay within the count, so whoever uses an index has to look at m_bFree.
uint32_t DiagScheduleNumber(const char* szValue)
{
    if (szValue == nullptr)
        return 0;
    const char* p = szValue;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    bool bNegative = false;
    if (*p == '-' || *p == '+')
        bNegative = *p++ == '-';
    uint32_t dwValue = 0;
    // Reading stops at the first character that is no digit, so "30s" gives 30; 4294967297 wraps
    // to 1.
    for (; *p >= '0' && *p <= '9'; p++)
        dwValue = dwValue * 10u + static_cast<uint32_t>(*p - '0');
    // "-5" becomes 4294967291, which reads as -5 again once cast to int32_t.
    return bNegative ? 0u - dwValue : dwValue;
}

bool DiagScheduleNameIs(const char* szName, const char* szKnown)
{
    // None of the names the fillers look for begins with another of them, so the order of their
    // tests does not matter.
    return szName != nullptr && strncmp(szName, szKnown, strlen(szKnown)) == 0;
}

CDiagScheduleMngr::CDiagScheduleMngr()
    : m_wCount(0), m_dwUploadCountdown(DIAG_SCHEDULE_DEFAULT_INTERVAL),
      m_dwUploadInterval(DIAG_SCHEDULE_DEFAULT_INTERVAL)
{
}

uint32_t CDiagScheduleMngr::AddEntry(CDiagScheduleEntry& rEntry)
{
    // Slots freed by ClearAllEntries(bool) are not filled again; room comes back when the whole
    // table is cleared.
    if (m_wCount >= DIAG_SCHEDULE_MAX_ENTRIES)
        return 0;
    CDiagScheduleEntry& slot = m_Entries[m_wCount];
    slot.ClearEntry();
    slot.m_bFree = 0;
    slot.m_bRead = rEntry.m_bRead;
    slot.m_dwID = rEntry.m_dwID;
    slot.m_byHT = rEntry.m_byHT;
    slot.m_byGT = rEntry.m_byGT;
    slot.m_wCMDID = rEntry.m_wCMDID;
    slot.m_byRT = rEntry.m_byRT;
    // The parameter text is copied as text, never past the slot even when the source lacks its end.
    size_t nLength = 0;
    while (nLength < sizeof slot.m_szPRMS - 1 && rEntry.m_szPRMS[nLength] != '\0')
        nLength++;
    memcpy(slot.m_szPRMS, rEntry.m_szPRMS, nLength);
    slot.m_szPRMS[nLength] = '\0';
    m_wCount++;
    return 1;
}

uint32_t CDiagScheduleMngr::AddEntry(CDiagScheduleEntry* pEntry)
{
    return pEntry == nullptr ? 0 : AddEntry(*pEntry);
}

uint32_t CDiagScheduleMngr::GetEntry(CDiagScheduleEntry& rEntry, unsigned short wIndex)
{
    if (wIndex >= DIAG_SCHEDULE_MAX_ENTRIES)
        return 0;
    rEntry = m_Entries[wIndex];
    return 1;
}

CDiagScheduleEntry* CDiagScheduleMngr::GetEntry(unsigned short wIndex)
{
    return wIndex >= DIAG_SCHEDULE_MAX_ENTRIES ? nullptr : &m_Entries[wIndex];
}

void CDiagScheduleMngr::ClearAllEntries()
{
    m_wCount = 0;
    for (CDiagScheduleEntry& entry : m_Entries)
        entry.ClearEntry();
}

void CDiagScheduleMngr::ClearAllEntries(bool bRead)
{
    for (uint16_t i = 0; i < m_wCount && i < DIAG_SCHEDULE_MAX_ENTRIES; i++)
        if ((m_Entries[i].m_bRead != 0) == bRead)
            m_Entries[i].ClearEntry();
}

void CDiagScheduleMngr::CheckEntries(unsigned short* pwDueList, unsigned short* pwDueCount)
{
    if (pwDueCount == nullptr)
        return;
    *pwDueCount = 0;
    // From 300, 300 calls count down to 0 and the next one finds the table due.
    if (m_dwUploadCountdown != 0)
    {
        m_dwUploadCountdown--;
        return;
    }
    // Reloaded before the list is checked, so a null list uses up this due moment and gets a count
    // of 0.
    m_dwUploadCountdown = m_dwUploadInterval;
    if (pwDueList == nullptr)
        return;
    // The list needs room for m_wCount indices, at most 1000. Freed slots and write commands are
    // listed too.
    for (uint16_t i = 0; i < m_wCount && i < DIAG_SCHEDULE_MAX_ENTRIES; i++)
        pwDueList[i] = i;
    *pwDueCount = m_wCount < DIAG_SCHEDULE_MAX_ENTRIES ? m_wCount : DIAG_SCHEDULE_MAX_ENTRIES;
}

namespace
{

// The attributes both kinds of command share; true when the name was one of them.
bool UseCommonAttribute(CDiagScheduleEntry& rEntry, const char* szName, const char* szValue)
{
    if (DiagScheduleNameIs(szName, "CID"))
        return true; // carried by the service, not used here
    // The casts keep the low bits: a value of 300 is stored in a byte field as 44.
    if (DiagScheduleNameIs(szName, "HT"))
        rEntry.m_byHT = static_cast<uint8_t>(DiagScheduleNumber(szValue));
    else if (DiagScheduleNameIs(szName, "GT"))
        rEntry.m_byGT = static_cast<uint8_t>(DiagScheduleNumber(szValue));
    else if (DiagScheduleNameIs(szName, "CMDID"))
        rEntry.m_wCMDID = static_cast<uint16_t>(DiagScheduleNumber(szValue));
    else if (DiagScheduleNameIs(szName, "RT"))
        rEntry.m_byRT = static_cast<uint8_t>(DiagScheduleNumber(szValue));
    else
        return false;
    return true;
}

} // namespace

uint32_t CUseDiagRdCmd::Use(CDiagScheduleEntry& rEntry, const char** ppAtts)
{
    // ClearEntry keeps m_dwPT, so an element without "PT" leaves the period the entry already had.
    rEntry.ClearEntry();
    rEntry.m_bRead = 1;
    for (int i = 0; ppAtts != nullptr && ppAtts[i] != nullptr && ppAtts[i + 1] != nullptr; i += 2)
    {
        const char* szName = ppAtts[i];
        const char* szValue = ppAtts[i + 1];
        if (DiagScheduleNameIs(szName, "CLID"))
            rEntry.m_dwID = DiagScheduleNumber(szValue);
        else if (UseCommonAttribute(rEntry, szName, szValue))
            continue;
        else if (DiagScheduleNameIs(szName, "PT"))
            rEntry.m_dwPT = DiagScheduleNumber(szValue);
    }
    return 1;
}

uint32_t CUseDiagWrCmd::Use(CDiagScheduleEntry& rEntry, const char** ppAtts)
{
    rEntry.ClearEntry();
    // Has to follow ClearEntry, which marks the entry as a read command.
    rEntry.m_bRead = 0;
    for (int i = 0; ppAtts != nullptr && ppAtts[i] != nullptr && ppAtts[i + 1] != nullptr; i += 2)
    {
        const char* szName = ppAtts[i];
        const char* szValue = ppAtts[i + 1];
        if (DiagScheduleNameIs(szName, "WCID"))
            rEntry.m_dwID = DiagScheduleNumber(szValue);
        else if (UseCommonAttribute(rEntry, szName, szValue))
            continue;
        else if (DiagScheduleNameIs(szName, "PRMS"))
        {
            // A text that does not fit leaves the parameter empty; the command still counts.
            const size_t nLength = strlen(szValue);
            // Up to 159 characters fit, as the terminator is copied along.
            if (nLength < sizeof rEntry.m_szPRMS)
                memcpy(rEntry.m_szPRMS, szValue, nLength + 1);
            else
                rEntry.m_szPRMS[0] = '\0';
        }
    }
    return 1;
}
