// The GPS receiver: pairing time and date frames and setting the clock.
#include "GPS.h"

#include "Managers.h"

namespace
{
constexpr uint32_t kMaxJumpSeconds = 7200;
constexpr uint32_t kPairsToTrust = 3;
constexpr uint8_t kSourceAutomatic = 0;
constexpr uint8_t kSourceGps = 4;

uint32_t Distance(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
} // namespace

void CGPS::Set(const uint8_t* pPayload)
{
    if ((pPayload[0] & GPS_TYPE_VALID) == 0)
        return;
    CClock& clock = g_Peripheral.m_Clock;
    if (clock.m_byClockSource != kSourceAutomatic && clock.m_byClockSource != kSourceGps)
        return;
    clock.m_byCurrentClockSource = kSourceGps;
    switch (pPayload[0] & GPS_TYPE_MASK)
    {
    case GPS_TYPE_TIME:
        if (m_bTimeWaiting != 0)
        {
            m_bTimeWaiting = 0;
            return;
        }
        m_tmGps.tm_hour = pPayload[1];
        m_tmGps.tm_min = pPayload[2];
        m_tmGps.tm_sec = pPayload[3];
        m_bTimeWaiting = 1;
        break;
    case GPS_TYPE_DATE:
        if (m_bDateWaiting != 0)
        {
            m_bDateWaiting = 0;
            return;
        }
        m_tmGps.tm_mon = pPayload[1] - 1;
        m_tmGps.tm_mday = pPayload[2];
        m_tmGps.tm_year = pPayload[3] + 100;
        m_tmGps.tm_wday = pPayload[4] - 1;
        m_bDateWaiting = 1;
        break;
    default:
        break;
    }
    if (m_bTimeWaiting == 0 || m_bDateWaiting == 0)
        return;
    m_tmGps.tm_isdst = 0;
    // A date that no calendar holds is no time at all.
    if (m_tmGps.tm_mon < 0 || m_tmGps.tm_mon > 11 || m_tmGps.tm_mday < 1 || m_tmGps.tm_mday > 31 ||
        m_tmGps.tm_hour > 23 || m_tmGps.tm_min > 59 || m_tmGps.tm_sec > 60)
    {
        m_bTimeWaiting = m_bDateWaiting = 0;
        return;
    }
    const int64_t qwSeconds = DaysFromCivil(1900 + m_tmGps.tm_year, static_cast<unsigned>(m_tmGps.tm_mon + 1),
                                            static_cast<unsigned>(m_tmGps.tm_mday)) *
                                  86400 +
                              m_tmGps.tm_hour * 3600 + m_tmGps.tm_min * 60 + m_tmGps.tm_sec;
    m_bTimeWaiting = m_bDateWaiting = 0;
    if (!Accept(static_cast<uint32_t>(qwSeconds)))
        return;
    m_dwLastGpsTime = static_cast<uint32_t>(qwSeconds);
    clock.SetGMTime(m_dwLastGpsTime);
}

bool CGPS::Accept(uint32_t dwSeconds)
{
    if (m_dwLastGpsTime == 0 || Distance(dwSeconds, m_dwLastGpsTime) <= kMaxJumpSeconds)
    {
        m_dwCandidatePairs = 0;
        return true;
    }
    if (m_dwCandidatePairs != 0 && Distance(dwSeconds, m_dwCandidate) <= kMaxJumpSeconds)
        m_dwCandidatePairs++;
    else
        m_dwCandidatePairs = 1;
    m_dwCandidate = dwSeconds;
    if (m_dwCandidatePairs < kPairsToTrust)
        return false;
    m_dwCandidatePairs = 0;
    return true;
}
