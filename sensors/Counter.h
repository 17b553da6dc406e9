// A counter of the peripheral aggregate: steps from a start to an end value under the schedule
// engine's control and shows its value as a 13-character field in the real-time-data buffer.
#pragma once

#include <cstdint>

#define COUNTER_FLAG_SIGNED 1u
#define COUNTER_FLAG_RTD 4u
#define COUNTER_FLAG_ZEROS 8u
#define COUNTER_FLAG_TIME 16u
#define COUNTER_FLAG_LEFT 32u
#define COUNTER_FIELD_SIZE 13

class CCounter
{
  public:
    CCounter() {}
    virtual ~CCounter() {}

    // Sets the counter up: value := start, not finished; running is not changed. Returns 1.
    int Set(int32_t nIncrement, int32_t nStart, int32_t nEnd, uint8_t byFlags, uint16_t wRtdOffset);
    // Lets the counter run; with restart it starts again from its start value.
    void Start(bool bRestart);
    // Steps a running, unfinished counter by its increment toward the end value; finished once a
    // step is attempted at the end value. 1 when the value was the start value before stepping.
    int Increment();
    // Brings the counter up to date from its activation time. 1 when it only recorded the
    // activation time.
    int Init();
    void SetActivationTime(uint32_t dwSeconds) { m_dwActivationTime = dwSeconds; }
    // Writes the value's 13-character field into the real-time-data buffer.
    void ToRTDBuffer();
    // The field's text (13 characters and a zero).
    void FormatField(char* pszOut) const;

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
