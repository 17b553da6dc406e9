// The light sensor and automatic dimming.
#include "Light.h"

#include "board_bus.h"

namespace
{
// Turns light readings into a brightness level and picks the level the sign shows. Set takes
// readings from the CAN sensor and GetDirectLight from the board's own sensor; both store the
// reading and its automatic level together. GetSignBrightness chooses among the thermally reduced,
// automatic and manual levels and bounds the result, so the stored levels themselves may lie
// outside the limits. UpdateConnectionStatus drops the automatic level to 1 when a sensor is lost.
constexpr uint32_t kLightSensorRegister = 0xF0200006u;
constexpr int kJumpLimit = 40;           // a CAN reading further than this from the last is doubted
constexpr uint32_t kJumpsIgnored = 2;    // ... twice in a row, then taken
constexpr uint16_t kOnboardFull = 400;   // an on-board mean from which the level is 100
constexpr uint32_t kZeroReadingLimit = 1200; // 100 minutes of zero samples: the sensor is lost
} // namespace

void CLight::SetDefault()
{
    SetReading(LIGHT_NO_READING, 1);
}

void CLight::Set(const uint8_t* pPayload)
{
    const uint16_t wReading = static_cast<uint16_t>((pPayload[2] << 8) | pPayload[3]);
    const int nDifference = static_cast<int>(wReading) - static_cast<int>(m_wLightLevel);
    if (m_bCanSensorSeen != 0 && m_dwJumpCount < kJumpsIgnored &&
        (nDifference > kJumpLimit || nDifference < -kJumpLimit))
    {
        m_dwJumpCount++;
        return;
    }
    m_dwJumpCount = 0;
    uint8_t byLevel;
    // Between the two limits the level runs from 1 to 99: with 500 and 6, a reading of 253 gives
    // 247 * 99 / 494 + 1 = 50. The division is reached only when the reading lies below start and
    // above stop, so its divisor is not zero.
    if (wReading >= m_wAutoDimStart)
        byLevel = 100;
    else if (wReading <= m_wAutoDimStop)
        byLevel = 1;
    else
        byLevel = static_cast<uint8_t>((static_cast<uint32_t>(wReading) - m_wAutoDimStop) * 99u /
                                           (static_cast<uint32_t>(m_wAutoDimStart) - m_wAutoDimStop) +
                                       1u);
    SetReading(wReading, byLevel);
    m_bCanSensorSeen = 1;
    m_bConnected = 1; // it speaks again
    m_bSkipNextPoll = 1;
}

uint8_t CLight::GetSignBrightness() const
{
    uint8_t byLevel = m_bThermalDimming != 0 ? m_byReducedLevel
                      : m_bAutomatic != 0    ? m_byAutoLevel
                                             : m_byManualLevel;
    if (byLevel == 0)
        byLevel = 1;
    if (byLevel > m_byMaxBrightness)
        return m_byMaxBrightness;
    if (byLevel < m_byMinBrightness && m_bThermalDimming == 0)
        return m_byMinBrightness;
    return byLevel;
}

uint8_t CLight::GetVirtualBrightness()
{
    if (m_bAutomatic == 0)
        return m_byVirtualBrightness;
    // With limits 6 and 100 the range is 95, so a brightness of 50 gives 45 * 100 / 95 = 47.
    const uint8_t byRange = static_cast<uint8_t>(m_byMaxBrightness - m_byMinBrightness + 1);
    const uint8_t byAbove = static_cast<uint8_t>(GetSignBrightness() - m_byMinBrightness + 1);
    m_byVirtualBrightness = byRange != 0 ? static_cast<uint8_t>(byAbove * 100 / byRange) : 0;
    return m_byVirtualBrightness;
}

int CLight::SetMode(bool bAutomatic, unsigned char byLevel, bool bAbsolute)
{
    if (bAutomatic)
    {
        m_byReducedLevel = m_byAutoLevel;
        m_bAutomatic = 1;
        return 1;
    }
    if (byLevel == 0)
        return 0;
    m_byVirtualBrightness = byLevel;
    // As a percentage with limits 6 and 100, 50 gives 50 * 95 / 100 + 6 = 53; 100 gives 101, which
    // GetSignBrightness caps.
    int nLevel;
    if (bAbsolute)
    {
        nLevel = byLevel;
        if (nLevel < m_byMinBrightness)
            nLevel = m_byMinBrightness;
        if (nLevel > m_byMaxBrightness)
            nLevel = m_byMaxBrightness;
    }
    else
        nLevel = byLevel * (m_byMaxBrightness - m_byMinBrightness + 1) / 100 + m_byMinBrightness;
    m_byManualLevel = static_cast<uint8_t>(nLevel);
    m_byReducedLevel = static_cast<uint8_t>(nLevel);
    m_bAutomatic = 0;
    return 1;
}

void CLight::SetAutoDimStart(unsigned short wReading)
{
    m_wAutoDimStart = wReading < 2 ? 500 : wReading;
}

void CLight::SetAutoDimStop(unsigned short wReading)
{
    // Judged against the start in force, so the start has to be set first; a stop that is not
    // below it becomes 6.
    m_wAutoDimStop = wReading < m_wAutoDimStart ? wReading : 6;
}

void CLight::GetDirectLight()
{
    const uint16_t wSample = bus_read16(kLightSensorRegister);
    if (wSample == 0)
        m_dwZeroReadings++;
    else
        m_dwZeroReadings = 0;
    uint32_t dwMean;
    if (m_dwSampleCount < LIGHT_ONBOARD_SAMPLES)
    {
        m_awOnboardSamples[m_dwSampleCount++] = wSample;
        m_dwSampleSum += wSample;
        dwMean = m_dwSampleSum / m_dwSampleCount;
    }
    else
    {
        // Filling began at index 0, so once the array is full the index points at the oldest
        // sample; exchanging it in the sum saves adding up all 120.
        const uint16_t wOldest = m_awOnboardSamples[m_dwSampleIndex];
        m_dwSampleSum = m_dwSampleSum >= wOldest ? m_dwSampleSum - wOldest : 0;
        m_awOnboardSamples[m_dwSampleIndex] = wSample;
        m_dwSampleIndex = (m_dwSampleIndex + 1) % LIGHT_ONBOARD_SAMPLES;
        m_dwSampleSum += wSample;
        dwMean = m_dwSampleSum / LIGHT_ONBOARD_SAMPLES;
    }
    // A CAN sensor that is present gives the reading; the board's own sensor stands in
    // only without one.
    if (m_bCanSensorSeen != 0 && m_bConnected != 0)
        return;
    // A mean of 200 gives 50 and 399 gives 99, which meets the 100 used from 400 up.
    uint8_t byLevel = 100;
    if (dwMean < kOnboardFull)
        byLevel = dwMean / 4 < 1 ? 1 : static_cast<uint8_t>(dwMean / 4);
    SetReading(static_cast<uint16_t>(dwMean), byLevel);
}

void CLight::UpdateConnectionStatus()
{
    if (m_bCanSensorSeen != 0)
    {
        UpdateCANConnectionStatus();
        if (m_bConnected != 0)
            return;
        m_dwDisconnections++;
    }
    else if (m_dwZeroReadings <= kZeroReadingLimit)
        return;
    if (m_bAutomatic != 0)
        SetReading(LIGHT_NO_READING, 1);
}
