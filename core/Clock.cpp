// The clock's construction, interrupt count and UTC reading.
#include "Clock.h"

#include "mon_services.h"

#include <cstring>

namespace
{

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

} // namespace

CClock::CClock()
    : m_byClockSource(1), m_bSNTPEnabled(0), m_nTimeZoneOffset(0), m_bDaylightSavings(1),
      m_dwInterruptCount(0), m_GmtimeMutex{}
{
    memset(m_szTimeZone, 0, sizeof m_szTimeZone);
    memset(m_szTimeServer1, 0, sizeof m_szTimeServer1);
    memset(m_szTimeServer2, 0, sizeof m_szTimeServer2);
    m_SNTPClient.m_dwPollPeriod = 600;
    tx_mutex_create(&m_GmtimeMutex, "gmtime Mutex", TX_INHERIT);
}

void CClock::Interrupt() { m_dwInterruptCount++; }

int CClock::SetClockSource(unsigned char bySource)
{
    m_byClockSource = bySource <= 5 ? bySource : 1;
    if (bySource == 5)
        m_bSNTPEnabled = 1;
    return 1;
}

uint32_t CClock::GetGMTime(bool)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    mon_gettime(&t);
    int64_t days = DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    int64_t seconds = days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    return seconds < 0 ? 0 : static_cast<uint32_t>(seconds);
}

int CClock::ConvertSecondsToStruct(uint32_t dwSeconds, struct tm* pTime)
{
    if (pTime == nullptr)
        return 0;
    memset(pTime, 0, sizeof *pTime);
    int64_t days = dwSeconds / 86400;
    uint32_t rest = dwSeconds % 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    pTime->tm_year = static_cast<int>(y - 1900);
    pTime->tm_mon = static_cast<int>(m - 1);
    pTime->tm_mday = static_cast<int>(d);
    pTime->tm_hour = static_cast<int>(rest / 3600);
    pTime->tm_min = static_cast<int>(rest / 60 % 60);
    pTime->tm_sec = static_cast<int>(rest % 60);
    pTime->tm_wday = static_cast<int>((days + 4) % 7);
    return 1;
}
