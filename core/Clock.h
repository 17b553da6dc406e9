// The clock: the only source of wall time. This first form counts the mains-clock interrupts,
// owns "gmtime Mutex", and reads UTC from the real-time clock (which keeps local standard time)
// with a zone offset of 0; time zones, daylight saving and the time sources come with the
// clock's own work.
#pragma once

#include "tx_api.h"

#include <cstdint>
#include <ctime>

class CClock
{
public:
    CClock();
    virtual ~CClock() {}

    // Interrupt context: one mains-clock interrupt.
    void Interrupt();
    // UTC seconds since 1 January 1970.
    uint32_t GetGMTime(bool bUpdate = true);
    // Seconds since 1970 to calendar fields (UTC); 1 on success.
    int ConvertSecondsToStruct(uint32_t dwSeconds, struct tm* pTime);

    uint32_t m_dwInterruptCount;
    TX_MUTEX m_GmtimeMutex;
};
