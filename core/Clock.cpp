// The clock: local, standard and UTC time from the monitor's real-time clock, the daylight-saving
// hour, the time sources and the mains discipline, the time since boot, and the conversions.
#include "Clock.h"

#include "Managers.h"
#include "board_bus.h"
#include "date_library.h"
#include "daylight_saving.h"
#include "fx_api.h"
#include "mon_services.h"
#include "posix_tz.h"
#include "scalar_date.h"
#include "time_format.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerHour = 3600;
constexpr ULONG kGmtimeWaitTicks = 50;
// 1980-01-01 00:00:00 UTC, the first time a FAT directory entry holds.
constexpr uint32_t kCardClockFirstSecond = 315532800;
// The wait for a second boundary of the real-time clock is bounded, so that a stopped clock
// cannot hold the start-up for ever (the frequency then reads as measured so far).
constexpr ULONG kSecondWaitTicks = 300;
constexpr int kSecondWaitPolls = 400;
// Measured frequencies that select a mains source.
constexpr uint8_t kMains60Low = 55;
constexpr uint8_t kMains60High = 65;
constexpr uint8_t kMains50Low = 45;
constexpr uint8_t kMains50High = 54;
// The GPS node on the CAN bus and the request that asks it for the time.
constexpr unsigned char kGpsDevice = 3;
constexpr unsigned long kGpsTimeRequest = 0x42801;

// Serial day of 1 January 1970.
int64_t EpochScalar()
{
    static const int64_t s_epoch = ymd_to_scalar(1970, 1, 1);
    return s_epoch;
}

uint32_t ClampSeconds(int64_t seconds)
{
    if (seconds < 0)
        return 0;
    if (seconds > static_cast<int64_t>(UINT32_MAX))
        return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

// Seconds since 1970 of calendar fields counted as UTC; the daylight-saving flag is ignored and
// fields out of range carry over.
int64_t FieldsToSeconds(const struct tm* pTime)
{
    int64_t year = static_cast<int64_t>(pTime->tm_year) + 1900;
    int64_t month = pTime->tm_mon;
    year += floor_div(month, 12);
    month -= floor_div(month, 12) * 12;
    if (year < 1)
        return -1;
    const int64_t days = ymd_to_scalar(static_cast<uint32_t>(year), static_cast<uint32_t>(month + 1), 1) -
                         EpochScalar() + pTime->tm_mday - 1;
    return days * kSecondsPerDay + static_cast<int64_t>(pTime->tm_hour) * kSecondsPerHour +
           static_cast<int64_t>(pTime->tm_min) * 60 + pTime->tm_sec;
}

// The real-time clock now (local standard time); zeroed fields when the monitor has no answer.
void ReadRtc(struct tm* pTime)
{
    memset(pTime, 0, sizeof *pTime);
    mon_gettime(pTime);
}

// The present of the date library: local standard seconds.
int64_t DateLibraryClock()
{
    return g_Peripheral.m_Clock.GetLocalTime(false);
}

} // namespace

CClock::CClock()
    : m_byClockSource(CLOCK_SOURCE_RTC), m_byLineFrequency(0), m_byCurrentClockSource(CLOCK_SOURCE_RTC),
      m_bSNTPEnabled(0), m_dwBaseTime(0), m_nTimeZoneOffset(0), m_bDaylightSavings(1), m_tmLastLocal{},
      m_dwCycleCount(0), m_GmtimeMutex{}, m_wInterruptCount(0), m_dwSecondsSinceBoot(0),
      m_wMillisecondsSinceBoot(0), m_dwTicksSinceBoot(0), m_BootTimer{}
{
    memset(m_szTimeZone, 0, sizeof m_szTimeZone);
    memset(m_szTimeServer1, 0, sizeof m_szTimeServer1);
    memset(m_szTimeServer2, 0, sizeof m_szTimeServer2);
    m_SNTPClient.m_dwPollPeriod = 600;
    tx_mutex_create(&m_GmtimeMutex, "gmtime Mutex", TX_INHERIT);
    // The date library and the time-zone module take their present and environment from here.
    g_pfnDateLibraryClock = DateLibraryClock;
    posix_tz::g_pfnGetEnv = mon_getenv;
}

// --- Reading the time ---------------------------------------------------------------------------

int CClock::GetLocalTime(struct tm* pTime, bool)
{
    if (pTime == nullptr)
        return 0;
    ReadRtc(pTime);
    if (IsDaylightSavings(pTime))
    {
        const int64_t seconds = FieldsToSeconds(pTime) + kSecondsPerHour;
        ConvertSecondsToStruct(ClampSeconds(seconds), pTime);
        pTime->tm_isdst = 1;
    }
    else
        pTime->tm_isdst = 0;
    m_tmLastLocal = *pTime;
    return 1;
}

uint32_t CClock::GetLocalTime(bool bUpdate)
{
    struct tm t;
    GetLocalTime(&t, bUpdate);
    int64_t seconds = FieldsToSeconds(&t);
    if (t.tm_isdst != 0)
        seconds -= kSecondsPerHour;
    return ClampSeconds(seconds);
}

uint32_t CClock::GetGMTime(bool)
{
    struct tm t;
    ReadRtc(&t);
    return ClampSeconds(FieldsToSeconds(&t) - static_cast<int64_t>(m_nTimeZoneOffset) * 60);
}

int CClock::GetGMTime(struct tm* pTime, bool bUpdate)
{
    if (pTime == nullptr)
        return 0;
    return ConvertSecondsToStruct(GetGMTime(bUpdate), pTime);
}

int CClock::IsDaylightSavings(struct tm* pTime)
{
    if (m_bDaylightSavings == 0)
        return 0;
    struct tm now;
    if (pTime == nullptr)
    {
        ReadRtc(&now);
        pTime = &now;
    }
    const int64_t year = static_cast<int64_t>(pTime->tm_year) + 1900;
    if (year < 1 || pTime->tm_mon < 0 || pTime->tm_mon > 11 || pTime->tm_mday < 1 || pTime->tm_hour < 0)
        return 0;
    const uint32_t dwYear = static_cast<uint32_t>(year);
    const uint32_t dwMonth = static_cast<uint32_t>(pTime->tm_mon + 1);
    const uint32_t dwDay = static_cast<uint32_t>(pTime->tm_mday);
    // The weekday comes from the date itself, so fields without one are judged right too.
    const int nWeekday = valiDate(dwYear, dwMonth, dwDay) ? dow(dwYear, dwMonth, dwDay) : 0;
    return isDST(dwYear, dwMonth, dwDay, nWeekday, static_cast<uint32_t>(pTime->tm_hour)) == 1 ? 1 : 0;
}

int16_t CClock::GetDSTimeZoneOffset()
{
    return static_cast<int16_t>(m_nTimeZoneOffset + (IsDaylightSavings(nullptr) ? 60 : 0));
}

int64_t CClock::ConvertStructToSeconds(const struct tm* pTime)
{
    return pTime != nullptr ? FieldsToSeconds(pTime) : -1;
}

int CClock::ConvertSecondsToStruct(uint32_t dwSeconds, struct tm* pTime)
{
    if (pTime == nullptr)
        return 0;
    // The conversion keeps all its state on the stack, so it is made even when the wait for the
    // mutex runs out (or the caller is no thread).
    const bool bHeld = tx_mutex_get(&m_GmtimeMutex, kGmtimeWaitTicks) == TX_SUCCESS;
    const int64_t scalar = EpochScalar() + dwSeconds / kSecondsPerDay;
    const uint32_t dwRest = dwSeconds % kSecondsPerDay;
    uint32_t dwYear = 0;
    uint32_t dwMonth = 0;
    uint32_t dwDay = 0;
    scalar_to_ymd(scalar, &dwYear, &dwMonth, &dwDay);
    memset(pTime, 0, sizeof *pTime);
    pTime->tm_year = static_cast<int>(dwYear) - 1900;
    pTime->tm_mon = static_cast<int>(dwMonth) - 1;
    pTime->tm_mday = static_cast<int>(dwDay);
    pTime->tm_hour = static_cast<int>(dwRest / kSecondsPerHour);
    pTime->tm_min = static_cast<int>(dwRest / 60 % 60);
    pTime->tm_sec = static_cast<int>(dwRest % 60);
    pTime->tm_wday = static_cast<int>(scalar % 7);
    pTime->tm_yday = daynum(dwYear, dwMonth, dwDay) - 1;
    pTime->tm_isdst = 0;
    if (bHeld)
        tx_mutex_put(&m_GmtimeMutex);
    return 1;
}

uint32_t CClock::GetInternetTime()
{
    return InternetTimeBeats(GetGMTime(true));
}

uint32_t CClock::GetTimeDateField(int, const char* szFormat, char* pOut, int nSize, struct tm* pTime)
{
    if (szFormat == nullptr || pOut == nullptr || nSize <= 0)
        return 0;
    if (szFormat[0] == '%' && szFormat[1] == 'Q')
    {
        const int n = snprintf(pOut, static_cast<size_t>(nSize), "%i", static_cast<int>(GetInternetTime()));
        return n < 0 ? 0 : static_cast<uint32_t>(strnlen(pOut, static_cast<size_t>(nSize)));
    }
    return strftime2(pOut, static_cast<uint32_t>(nSize), szFormat, pTime);
}

// --- Setting the time ---------------------------------------------------------------------------

int CClock::SetRtc(struct tm* pLocal)
{
    const int nResult = mon_settime(pLocal);
    SetCardClock(ClampSeconds(FieldsToSeconds(pLocal) - static_cast<int64_t>(m_nTimeZoneOffset) * 60));
    return nResult;
}

void CClock::SetCardClock(uint32_t dwUtcSeconds)
{
    // The card's date starts in 1980: an earlier time gives the card its first moment, so that
    // the files written next carry one time rather than the card's old date with the new time
    // of day. (The clock's seconds end in 2106, before the card's last date.)
    if (dwUtcSeconds < kCardClockFirstSecond)
        dwUtcSeconds = kCardClockFirstSecond;
    struct tm t;
    ConvertSecondsToStruct(dwUtcSeconds, &t);
    fx_system_date_set(static_cast<UINT>(t.tm_year + 1900), static_cast<UINT>(t.tm_mon + 1),
                       static_cast<UINT>(t.tm_mday));
    fx_system_time_set(static_cast<UINT>(t.tm_hour), static_cast<UINT>(t.tm_min),
                       static_cast<UINT>(t.tm_sec));
}

uint32_t CClock::SetLTime(struct tm* pTime, int* pnStored)
{
    if (pTime == nullptr)
        return 0;
    pTime->tm_isdst = 0;
    const int nStored = SetRtc(pTime);
    if (pnStored != nullptr)
        *pnStored = nStored;
    const uint32_t dwSeconds = ClampSeconds(FieldsToSeconds(pTime));
    RestartDiscipline(dwSeconds);
    return dwSeconds;
}

int CClock::SetGMTime(uint32_t dwUtcSeconds)
{
    const uint32_t dwLocal =
        ClampSeconds(static_cast<int64_t>(dwUtcSeconds) + static_cast<int64_t>(m_nTimeZoneOffset) * 60);
    struct tm t;
    ConvertSecondsToStruct(dwLocal, &t);
    const int nResult = SetRtc(&t);
    RestartDiscipline(dwLocal);
    return nResult;
}

int CClock::SetClockSource(unsigned char bySource)
{
    m_byClockSource = bySource <= CLOCK_SOURCE_SNTP ? bySource : CLOCK_SOURCE_RTC;
    if (bySource == CLOCK_SOURCE_SNTP)
        m_bSNTPEnabled = 1;
    return 1;
}

void CClock::RestartDiscipline(uint32_t dwLocalSeconds)
{
    m_dwBaseTime = dwLocalSeconds;
    (void)bus_read16(CLOCK_CYCLE_COUNT_REGISTER);
    m_dwCycleCount = 0;
}

// --- Running ------------------------------------------------------------------------------------

uint32_t CClock::Init()
{
    mon_enads(0);
    m_byCurrentClockSource = m_byClockSource;
    switch (m_byClockSource)
    {
    case CLOCK_SOURCE_RTC:
        break;
    case CLOCK_SOURCE_MAINS_50:
    case CLOCK_SOURCE_MAINS_60:
        InitClkReg();
        break;
    default:
        InitClkReg();
        if (m_byLineFrequency >= kMains60Low && m_byLineFrequency <= kMains60High)
            m_byCurrentClockSource = CLOCK_SOURCE_MAINS_60;
        else if (m_byLineFrequency >= kMains50Low && m_byLineFrequency <= kMains50High)
            m_byCurrentClockSource = CLOCK_SOURCE_MAINS_50;
        else
            m_byCurrentClockSource = CLOCK_SOURCE_RTC;
        // The GPS device takes over once it reports a valid time.
        g_Peripheral.Poll(kGpsDevice, kGpsTimeRequest, 0, 0);
        break;
    }
    return GetGMTime(true);
}

uint32_t CClock::WaitForNextSecond(uint32_t dwSeconds)
{
    const ULONG dwStart = tx_time_get();
    uint32_t dwNow = GetLocalTime(true);
    for (int i = 0; dwNow == dwSeconds && i < kSecondWaitPolls; i++)
    {
        g_Display.ToggleWatchdog();
        if (tx_time_get() - dwStart > kSecondWaitTicks)
            break;
        tx_thread_sleep(1);
        dwNow = GetLocalTime(true);
    }
    return dwNow;
}

void CClock::InitClkReg()
{
    m_dwBaseTime = GetLocalTime(true);
    const uint32_t dwNow = WaitForNextSecond(m_dwBaseTime);
    m_byLineFrequency = bus_read8(CLOCK_FREQUENCY_REGISTER);
    if (m_byLineFrequency != 0)
    {
        m_dwBaseTime++;
        WaitForNextSecond(dwNow);
        m_dwBaseTime++;
        m_byLineFrequency = bus_read8(CLOCK_FREQUENCY_REGISTER);
    }
    // The cycles counted before this second boundary belong to no base time: the discipline
    // counts from here.
    (void)bus_read16(CLOCK_CYCLE_COUNT_REGISTER);
    m_dwCycleCount = 0;
}

void CClock::SyncClock()
{
    m_dwCycleCount += bus_read16(CLOCK_CYCLE_COUNT_REGISTER);
    uint32_t dwCyclesPerSecond = 0;
    if (m_byCurrentClockSource == CLOCK_SOURCE_MAINS_60)
        dwCyclesPerSecond = 60;
    else if (m_byCurrentClockSource == CLOCK_SOURCE_MAINS_50)
        dwCyclesPerSecond = 50;
    else
        return;
    struct tm t;
    ConvertSecondsToStruct(m_dwBaseTime + m_dwCycleCount / dwCyclesPerSecond, &t);
    SetRtc(&t);
}

UINT CClock::Boot()
{
    UINT nStatus =
        tx_timer_create(&m_BootTimer, "Time Since Last Boot Counter", last_boot_expiration_callback,
                        reinterpret_cast<ULONG_PTR>(this), 1, 1, TX_NO_ACTIVATE);
    if (nStatus != TX_SUCCESS)
        return nStatus;
    m_dwSecondsSinceBoot = 0;
    m_wMillisecondsSinceBoot = 0;
    m_dwTicksSinceBoot = 0;
    return tx_timer_activate(&m_BootTimer);
}

void CClock::IncTimeSinceBoot()
{
    m_dwTicksSinceBoot++;
    m_wMillisecondsSinceBoot = static_cast<uint16_t>(m_wMillisecondsSinceBoot + 10);
    if (m_wMillisecondsSinceBoot >= 1000)
    {
        m_wMillisecondsSinceBoot = 0;
        m_dwSecondsSinceBoot++;
    }
}

void CClock::last_boot_expiration_callback(ULONG_PTR dwInput)
{
    reinterpret_cast<CClock*>(dwInput)->IncTimeSinceBoot();
}

void CClock::SendTime(struct tm* pTime)
{
    if (pTime == nullptr)
        return;
    char szLine[160];
    snprintf(szLine, sizeof szLine, "Seconds = %d\n\r", static_cast<int>(m_dwCycleCount));
    g_Comm.m_MonitorSerialStack.WriteString(szLine);
    const int nHour = pTime->tm_hour % 12 == 0 ? 12 : pTime->tm_hour % 12;
    snprintf(szLine, sizeof szLine, "TIME = %d:%02d:%02d %s DATE = %02d:%02d:%02d DST = %d DSTA = %d\n\r\n\r",
             nHour, pTime->tm_min, pTime->tm_sec, pTime->tm_hour < 12 ? "AM" : "PM", pTime->tm_mon + 1,
             pTime->tm_mday, pTime->tm_year - 100, pTime->tm_isdst, static_cast<int>(m_bDaylightSavings));
    g_Comm.m_MonitorSerialStack.WriteString(szLine);
}
