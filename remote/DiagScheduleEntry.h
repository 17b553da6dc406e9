// One command of the remote diagnostics schedule: a read command names a value to upload, a
// write command a setting to change (its parameter text carries the new value).
#pragma once

#include <cstdint>

#define DIAG_SCHEDULE_PRMS_SIZE 160

class CDiagScheduleEntry
{
  public:
    CDiagScheduleEntry() : m_dwPT(0) { ClearEntry(); }
    virtual ~CDiagScheduleEntry() {}

    // Frees the slot; the period is kept.
    void ClearEntry()
    {
        m_bFree = 1;
        m_bRead = 1;
        m_dwID = 0;
        m_byHT = 0;
        m_byGT = 0;
        m_wCMDID = 0;
        m_byRT = 0;
        m_szPRMS[0] = '\0';
    }

    uint8_t m_bFree;  // 1: the slot holds no command
    uint8_t m_bRead;  // 1: read command, 0: write command
    uint32_t m_dwID;  // upload id (read) or acknowledgement id (write)
    uint8_t m_byHT;   // device type
    uint8_t m_byGT;   // block within the device
    uint16_t m_wCMDID; // value within the block, or the write command
    uint8_t m_byRT;   // value type
    uint32_t m_dwPT;  // period of a read command, seconds
    char m_szPRMS[DIAG_SCHEDULE_PRMS_SIZE]; // parameter text of a write command
};
