// The clock: the only source of wall time. This first form counts the mains-clock interrupts,
// owns "gmtime Mutex", and reads UTC from the real-time clock (which keeps local standard time)
// with a zone offset of 0; time zones, daylight saving and the time sources come with the
// clock's own work.
#pragma once

#include "SNTP_Client.h"
#include "tx_api.h"

#include <cstdint>
#include <ctime>

// Sizes of the zone text and of each time-server name (with the terminator).
#define CLOCK_ZONE_TEXT_SIZE 111
#define CLOCK_SERVER_NAME_SIZE 41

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

    // The settings from CONFIG.XML "TIME": zone offset in minutes (local standard time minus
    // UTC), the daylight-saving switch and the configured source (any value but 0-5 is stored
    // as 1). SetClockSource returns 1.
    void SetTimeZoneOffset(short nMinutes) { m_nTimeZoneOffset = nMinutes; }
    void EnableDaylightSavings(bool bOn) { m_bDaylightSavings = bOn ? 1 : 0; }
    int SetClockSource(unsigned char bySource);

    uint8_t m_byClockSource;                      // configured source, 1 at construction
    char m_szTimeZone[CLOCK_ZONE_TEXT_SIZE];      // zone text ("std")
    char m_szTimeServer1[CLOCK_SERVER_NAME_SIZE]; // first time-server name
    char m_szTimeServer2[CLOCK_SERVER_NAME_SIZE]; // second time-server name
    CSNTP_Client m_SNTPClient;
    uint8_t m_bSNTPEnabled;     // SNTP on
    int16_t m_nTimeZoneOffset;  // minutes
    uint8_t m_bDaylightSavings; // 1 at construction
    uint32_t m_dwInterruptCount;
    TX_MUTEX m_GmtimeMutex;
};
