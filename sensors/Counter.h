// A counter of the peripheral aggregate: steps from a start to an end value under the schedule
// engine's control. This first form keeps the counter's fields and steps its value; the
// real-time-data field comes with the counters' own work.
#pragma once

#include <cstdint>

class CCounter
{
  public:
    CCounter() {}
    virtual ~CCounter() {}

    // Sets the counter up: value := start, not finished; running is not changed. Returns 1.
    int Set(int32_t nIncrement, int32_t nStart, int32_t nEnd, uint8_t byFlags, uint16_t wRtdOffset)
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
    // Lets the counter run; with restart it starts again from its start value.
    void Start(bool bRestart)
    {
        if (bRestart)
        {
            m_nValue = m_nStart;
            m_bFinished = 0;
        }
        m_bRunning = 1;
    }
    // Steps a running, unfinished counter by its increment toward the end value; finished once a
    // step is attempted at the end value. 1 when the value was the start value before stepping.
    int Increment()
    {
        if (m_bRunning == 0 || m_bFinished != 0)
            return 0;
        const int nResult = m_nValue == m_nStart ? 1 : 0;
        // |increment| unit steps toward its sign, counted without a loop so that a large
        // increment cannot hold the caller up.
        const int64_t nSteps = m_nIncrement < 0 ? -static_cast<int64_t>(m_nIncrement) : m_nIncrement;
        const int64_t nDirection = m_nIncrement < 0 ? -1 : 1;
        const int64_t nToEnd = (static_cast<int64_t>(m_nEnd) - m_nValue) * nDirection;
        int64_t nValue = m_nValue;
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
        return nResult;
    }
    // Brings the counter up to date from its activation time (least form: nothing to bring up
    // to date yet). 1 when it only recorded the activation time.
    int Init() { return 0; }
    void SetActivationTime(uint32_t dwSeconds) { m_dwActivationTime = dwSeconds; }

    uint8_t m_bRunning = 0;
    uint8_t m_bFinished = 0;
    int32_t m_nValue = 0;
    int32_t m_nStart = 0;
    int32_t m_nEnd = 0;
    int32_t m_nIncrement = 0;
    uint32_t m_dwActivationTime = 0; // local seconds; 0 = none
    uint8_t m_byFlags = 0;
    uint16_t m_wRtdOffset = 0;
};
