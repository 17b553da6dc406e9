// The counters: stepping, catching up from the activation time, and the real-time-data field.
#include "Counter.h"

#include "KestApplicationLayer.h"

#include "Managers.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Loads the range and rewinds to the start. Whether the counter runs and its activation time are
// left as they were.
int CCounter::Set(int32_t nIncrement, int32_t nStart, int32_t nEnd, uint8_t byFlags, uint16_t wRtdOffset)
{
    m_nIncrement = nIncrement;
    m_nStart = nStart;
    m_nEnd = nEnd;
    m_nValue = nStart;
    m_bFinished = 0;
    m_byFlags = byFlags;
    m_wRtdOffset = wRtdOffset;
    return 1;
}

void CCounter::Start(bool bRestart)
{
    // Without a restart a finished counter stays finished, and Increment goes on leaving its value
    // alone.
    if (bRestart)
    {
        m_nValue = m_nStart;
        m_bFinished = 0;
    }
    m_bRunning = 1;
}

int CCounter::Increment()
{
    if (m_bRunning == 0 || m_bFinished != 0)
    {
        // A stopped or finished counter still rewrites its field, so the buffer keeps showing the
        // current value.
        if ((m_byFlags & COUNTER_FLAG_RTD) != 0)
            ToRTDBuffer();
        return 0;
    }
    // Taken before the step: the result is 1 when this call moves on from the start value.
    const int nResult = m_nValue == m_nStart ? 1 : 0;
    // |increment| unit steps toward its sign, counted without a loop so that a large
    // increment cannot hold the caller up.
    const int64_t nSteps = m_nIncrement < 0 ? -static_cast<int64_t>(m_nIncrement) : m_nIncrement;
    const int64_t nDirection = m_nIncrement < 0 ? -1 : 1;
    const int64_t nToEnd = (static_cast<int64_t>(m_nEnd) - m_nValue) * nDirection;
    int64_t nValue = m_nValue;
    // Landing exactly on the end does not finish the counter; the next step does. From 0 to 10 by
    // 5 it goes 5, 10, then stays at 10 and finishes; by 4 it goes 4, 8, then is cut to 10. If the
    // end lies behind the direction of travel, only the 32-bit limits below hold the value.
    if (nToEnd >= 0 && nSteps > nToEnd)
    {
        nValue = m_nEnd;
        m_bFinished = 1;
    }
    else
        nValue += nDirection * nSteps;
    if (nValue > INT32_MAX)
        nValue = INT32_MAX;
    if (nValue < INT32_MIN)
        nValue = INT32_MIN;
    m_nValue = static_cast<int32_t>(nValue);
    if ((m_byFlags & COUNTER_FLAG_RTD) != 0)
        ToRTDBuffer();
    return nResult;
}

int CCounter::Init()
{
    const uint32_t dwNow = g_Peripheral.m_Clock.GetLocalTime(true);
    // An activation time of 0 means none yet: the first call records the current time, leaves the
    // value alone and returns 1.
    if (m_dwActivationTime == 0)
    {
        m_dwActivationTime = dwNow;
        return 1;
    }
    // Also keeps the unsigned subtraction below from wrapping when the clock stands before the
    // activation time.
    if (dwNow <= m_dwActivationTime)
        return 0;
    // In 64 bits: a long time at a large increment must not wrap round to a small value.
    const int64_t qwDelta = static_cast<int64_t>(dwNow - m_dwActivationTime) * m_nIncrement;
    bool bPastEnd;
    if (m_nStart > m_nEnd)
    {
        // Counting down compares distances: from 100 to 0 by -2, with the clock 30 past
        // activation, the delta is -60, within 100, so the value becomes 40.
        const int64_t qwMagnitude = qwDelta < 0 ? -qwDelta : qwDelta;
        bPastEnd = qwMagnitude > static_cast<int64_t>(m_nStart) - m_nEnd;
    }
    else if ((m_byFlags & COUNTER_FLAG_SIGNED) != 0)
        bPastEnd = qwDelta > static_cast<int64_t>(m_nEnd) - m_nStart;
    else
        bPastEnd = static_cast<uint64_t>(qwDelta) > static_cast<uint64_t>(static_cast<int64_t>(m_nEnd) - m_nStart);
    if (bPastEnd)
    {
        m_nValue = m_nEnd;
        m_bFinished = 1;
        return 0;
    }
    int64_t qwValue = m_nStart + qwDelta;
    if (qwValue > INT32_MAX)
        qwValue = INT32_MAX;
    if (qwValue < INT32_MIN)
        qwValue = INT32_MIN;
    m_nValue = static_cast<int32_t>(qwValue);
    return 0;
}

// The time layout takes precedence over left alignment, and that over zero filling. pszOut needs
// COUNTER_FIELD_SIZE + 1 bytes.
void CCounter::FormatField(char* pszOut) const
{
    const bool bNegative = (m_byFlags & COUNTER_FLAG_SIGNED) != 0 && m_nValue < 0;
    const char cSign = bNegative ? '-' : '+';
    const int64_t qwShown = bNegative ? -static_cast<int64_t>(m_nValue) : m_nValue;
    char szText[64];
    if ((m_byFlags & COUNTER_FLAG_TIME) != 0)
    {
        const uint32_t dwSeconds = static_cast<uint32_t>(qwShown);
        const uint32_t dwOfDay = dwSeconds % 86400;
        // 93784 seconds are 1 day, 2 hours, 3 minutes and 4 seconds, shown as +001 02:03.04.
        snprintf(szText, sizeof szText, "%c%03u %02u:%02u.%02u", cSign, dwSeconds / 86400, dwOfDay / 3600,
                 dwOfDay / 60 % 60, dwOfDay % 60);
    }
    else if ((m_byFlags & COUNTER_FLAG_LEFT) != 0)
        snprintf(szText, sizeof szText, "%c%-12" PRId64, cSign, qwShown);
    else
    {
        char szNumber[24];
        snprintf(szNumber, sizeof szNumber, "%" PRId64, qwShown);
        const size_t nNumber = strlen(szNumber);
        memset(szText, (m_byFlags & COUNTER_FLAG_ZEROS) != 0 ? '0' : ' ', COUNTER_FIELD_SIZE);
        // Digits are right-aligned; a number as long as the field or longer keeps its last digits.
        if (nNumber < COUNTER_FIELD_SIZE)
            memcpy(szText + COUNTER_FIELD_SIZE - nNumber, szNumber, nNumber);
        else
            memcpy(szText, szNumber + nNumber - COUNTER_FIELD_SIZE, COUNTER_FIELD_SIZE);
        // The sign takes the first cell, ahead of any filling.
        szText[0] = cSign;
    }
    memcpy(pszOut, szText, COUNTER_FIELD_SIZE);
    pszOut[COUNTER_FIELD_SIZE] = '\0';
}

void CCounter::ToRTDBuffer()
{
    char szField[COUNTER_FIELD_SIZE + 1];
    FormatField(szField);
    // Passes the field without its terminating zero.
    CKestApplicationLayer::WriteToRTDBuffer(m_wRtdOffset, szField, COUNTER_FIELD_SIZE, true);
}
