// The clock: the only source of wall time. The monitor's real-time clock keeps local standard
// time; the clock adds the daylight-saving hour when it hands local time out, derives UTC with
// the zone offset, and can be disciplined by the mains frequency (or GPS, or SNTP).
#pragma once

#include "SNTP_Client.h"
#include "tx_api.h"

#include <cstdint>
#include <ctime>

// Sizes of the zone text and of each time-server name (with the terminator).
#define CLOCK_ZONE_TEXT_SIZE 111
#define CLOCK_SERVER_NAME_SIZE 41

// Sources: what "clk" configures and what is in force after Init.
#define CLOCK_SOURCE_AUTO 0
#define CLOCK_SOURCE_RTC 1
#define CLOCK_SOURCE_MAINS_50 2
#define CLOCK_SOURCE_MAINS_60 3
#define CLOCK_SOURCE_GPS 4
#define CLOCK_SOURCE_SNTP 5

// The board's line-frequency counter: mains cycles since the previous read (16-bit), and the
// cycles counted in the last whole second (8-bit).
#define CLOCK_CYCLE_COUNT_REGISTER 0xF020000Cu
#define CLOCK_FREQUENCY_REGISTER 0xF020000Du

class CClock
{
  public:
    CClock();
    virtual ~CClock() {}

    // Reading the time. The flags are not used.
    // Wall-clock local time (daylight-saving hour added while it applies); 0 for a null pointer.
    int GetLocalTime(struct tm* pTime, bool bUpdate = true);
    // Local standard seconds since 1970 (never with the daylight-saving hour).
    uint32_t GetLocalTime(bool bUpdate);
    // UTC seconds: local standard seconds minus the zone offset.
    uint32_t GetGMTime(bool bUpdate = true);
    int GetGMTime(struct tm* pTime, bool bUpdate = true);
    // 1 when daylight saving is enabled and the standard-time fields (null: the real-time clock
    // now) lie inside the daylight-saving period.
    int IsDaylightSavings(struct tm* pTime);
    int16_t GetTimeZoneOffset() { return m_nTimeZoneOffset; }
    // The offset, with the daylight-saving hour while it applies.
    int16_t GetDSTimeZoneOffset();
    // Seconds since 1970 to calendar fields (UTC rules, no zone); 0 for a null pointer.
    int ConvertSecondsToStruct(uint32_t dwSeconds, struct tm* pTime);
    // Calendar fields to seconds since 1970 (UTC rules, no zone, the DST flag ignored; fields out
    // of range carry over as the C library's mktime does them); -1 before the year 1.
    static int64_t ConvertStructToSeconds(const struct tm* pTime);
    // Beats of the internet day, 0-999.
    uint32_t GetInternetTime();
    // A time or date field of a message: "%Q..." gives the internet time, anything else goes
    // through strftime2. Returns the characters written.
    uint32_t GetTimeDateField(int nUnused, const char* szFormat, char* pOut, int nSize, struct tm* pTime);

    // Setting the time.
    // Sets the real-time clock to the local standard time (its daylight-saving flag is cleared)
    // and restarts the mains discipline; returns the seconds, and puts the monitor's result
    // (0 when the clock was stored) into *pnStored when given.
    uint32_t SetLTime(struct tm* pTime, int* pnStored = nullptr);
    // Sets the real-time clock from UTC seconds and restarts the mains discipline; returns the
    // monitor's result.
    int SetGMTime(uint32_t dwUtcSeconds);
    // Sets the card's clock (the file system's, which stamps the files written) to UTC seconds.
    // Every setting of the real-time clock sets it too, so that files written afterwards carry
    // the new time.
    void SetCardClock(uint32_t dwUtcSeconds);

    // The settings from CONFIG.XML "TIME": zone offset in minutes (local standard time minus
    // UTC), the daylight-saving switch and the configured source (any value above 5 is stored
    // as 1; 5 also switches SNTP on). SetClockSource returns 1.
    void SetTimeZoneOffset(short nMinutes) { m_nTimeZoneOffset = nMinutes; }
    void EnableDaylightSavings(bool bOn) { m_bDaylightSavings = bOn ? 1 : 0; }
    int SetClockSource(unsigned char bySource);

    // Running.
    // The start-up step after CONFIG.XML was read: chooses the source in force; returns UTC.
    uint32_t Init();
    // Waits for a second boundary of the real-time clock and measures the mains frequency.
    void InitClkReg();
    // The mains discipline: the real-time clock follows the cycles counted since the base time.
    void SyncClock();
    // Interrupt context: one mains-clock interrupt.
    void Interrupt() { m_wInterruptCount++; }
    // The time-since-boot counter and its one-tick timer.
    UINT Boot();
    void IncTimeSinceBoot();
    static void last_boot_expiration_callback(ULONG_PTR dwInput);
    // A diagnostic print of the time on the serial service console.
    void SendTime(struct tm* pTime);

    uint8_t m_byClockSource;                      // configured source ("clk"), 1 at construction
    uint8_t m_byLineFrequency;                    // mains cycles measured in one second at Init
    uint8_t m_byCurrentClockSource;               // the source in force: 1 RTC, 2 50 Hz, 3 60 Hz, 4 GPS
    char m_szTimeZone[CLOCK_ZONE_TEXT_SIZE];      // zone text ("std")
    char m_szTimeServer1[CLOCK_SERVER_NAME_SIZE]; // first time-server name
    char m_szTimeServer2[CLOCK_SERVER_NAME_SIZE]; // second time-server name
    CSNTP_Client m_SNTPClient;
    uint8_t m_bSNTPEnabled;     // SNTP on
    uint32_t m_dwBaseTime;      // local standard seconds at the last setting of the clock
    int16_t m_nTimeZoneOffset;  // minutes
    uint8_t m_bDaylightSavings; // 1 at construction
    struct tm m_tmLastLocal;    // the wall-clock time of the newest GetLocalTime
    uint32_t m_dwCycleCount;    // mains cycles counted since the base time
    TX_MUTEX m_GmtimeMutex;     // "gmtime Mutex"
    uint16_t m_wInterruptCount;
    uint32_t m_dwSecondsSinceBoot;
    uint16_t m_wMillisecondsSinceBoot;
    uint32_t m_dwTicksSinceBoot;
    TX_TIMER m_BootTimer; // "Time Since Last Boot Counter"

  private:
    // Every setting of the real-time clock (local standard time) goes through here: the card's
    // clock follows it in UTC. The monitor's result.
    int SetRtc(struct tm* pLocal);
    // Restarts the mains discipline at a new base time: the cycles counted so far are dropped.
    void RestartDiscipline(uint32_t dwLocalSeconds);
    // Waits for the real-time clock's second to move past dwSeconds (bounded); the new reading.
    uint32_t WaitForNextSecond(uint32_t dwSeconds);
};
