// The GPS receiver: pairing time and date frames and setting the clock.
#include "GPS.h"

#include "Managers.h"
#include "date_library.h"

namespace
{
// Joins a time frame and a date frame, in either order, into one UTC second count and sets the
// clock from it. Set stores each half with a waiting flag and goes on once both flags are up;
// Accept then decides whether the result is plausible beside the last accepted time. A pair that
// fails a check leaves the clock's time as it was.
constexpr uint32_t kMaxJumpSeconds = 7200;
constexpr uint32_t kPairsToTrust = 3;
constexpr uint8_t kSourceAutomatic = 0;
constexpr uint8_t kSourceGps = 4;

uint32_t Distance(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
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
            // Two time frames without a date between them break the pair: both are dropped, and
            // the next time frame starts afresh.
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
        // struct tm counts years from 1900, so a payload of 24 becomes 124, meaning 2024.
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
    const int64_t qwSeconds = days_from_civil(1900 + m_tmGps.tm_year, m_tmGps.tm_mon + 1, m_tmGps.tm_mday) *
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
    // Moves with every doubtful pair, so each is compared with the one before it; the third in a
    // row within 7200 s of its predecessor is believed.
    m_dwCandidate = dwSeconds;
    if (m_dwCandidatePairs < kPairsToTrust)
        return false;
    m_dwCandidatePairs = 0;
    return true;
}
