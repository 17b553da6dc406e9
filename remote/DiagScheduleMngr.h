// The remote diagnostics command table: up to 1000 read and write commands taken from a poll
// reply, and the upload clock that makes the whole table due once per upload interval.
#pragma once

#include "DiagScheduleEntry.h"

#include <cstdint>

#define DIAG_SCHEDULE_MAX_ENTRIES 1000
#define DIAG_SCHEDULE_DEFAULT_INTERVAL 300

class CDiagScheduleMngr
{
  public:
    CDiagScheduleMngr();
    virtual ~CDiagScheduleMngr() {}

    // Copies the command into the next slot as a command in use (its period stays the slot's
    // own). 1, or 0 when the table is full.
    uint32_t AddEntry(CDiagScheduleEntry& rEntry);
    uint32_t AddEntry(CDiagScheduleEntry* pEntry);
    // Copies the slot at the index, every field; 0 for an index past the table.
    uint32_t GetEntry(CDiagScheduleEntry& rEntry, unsigned short wIndex);
    // The slot at the index, null past the table.
    CDiagScheduleEntry* GetEntry(unsigned short wIndex);
    // Empties the table.
    void ClearAllEntries();
    // Frees the read (true) or write (false) commands among those counted; the count stays.
    void ClearAllEntries(bool bRead);
    // One idle second of the upload clock: the list receives every counted index when the
    // countdown has run out (and the countdown is reloaded), else nothing.
    void CheckEntries(unsigned short* pwDueList, unsigned short* pwDueCount);

    CDiagScheduleEntry m_Entries[DIAG_SCHEDULE_MAX_ENTRIES];
    uint16_t m_wCount;            // slots counted from the start of the table
    uint32_t m_dwUploadCountdown; // seconds until the table is next due
    uint32_t m_dwUploadInterval;  // seconds between uploads
};

// Fillers of one command from the attributes of an element (name and value pairs, ending in a
// null name).
class CUseDiagRdCmd
{
  public:
    virtual ~CUseDiagRdCmd() {}
    uint32_t Use(CDiagScheduleEntry& rEntry, const char** ppAtts);
};

class CUseDiagWrCmd
{
  public:
    virtual ~CUseDiagWrCmd() {}
    uint32_t Use(CDiagScheduleEntry& rEntry, const char** ppAtts);
};

// A decimal attribute value as the schedule reads it: leading blanks, an optional sign, then
// digits, kept modulo 2^32 (a negative value wraps); empty or non-numeric text gives 0.
uint32_t DiagScheduleNumber(const char* szValue);
// True when the name begins with the known name.
bool DiagScheduleNameIs(const char* szName, const char* szKnown);
