// The light sensor and the sign's brightness: readings from the CAN light sensor and from the
// board's own sensor, the automatic level they give, the manual level, and the reduced level
// that thermal dimming steps down.
#pragma once

#include "CANNode.h"

#include <cstdint>

#define LIGHT_NO_READING 65535u
#define LIGHT_ONBOARD_SAMPLES 120

class CLight : public CCANNode
{
  public:
    CLight() {}
    ~CLight() override {}

    void SetDefault() override;
    // A CAN reading: big-endian in payload bytes 2 and 3.
    void Set(const uint8_t* pPayload) override;

    // The effective sign brightness 1..100 (bounded by the configured minimum and maximum; the
    // minimum does not apply while thermal dimming is active).
    uint8_t GetSignBrightness() const;
    // In manual mode the level last set; in automatic mode the brightness as a percentage of the
    // minimum-to-maximum range (8-bit operands), which is kept as the virtual brightness.
    uint8_t GetVirtualBrightness();
    // The last light reading (65535 = none).
    uint16_t GetLightLevel() const { return m_wLightLevel; }
    // 1 while brightness follows the light reading, 0 in manual mode.
    int GetMode() const { return m_bAutomatic; }
    // Automatic brightness, or a manual level (absolute, or a percentage of the configured
    // range); a manual level of 0 is refused with 0.
    int SetMode(bool bAutomatic, unsigned char byLevel, bool bAbsolute);
    // The readings at and above which the level is 100, and at and below which it is 1.
    void SetAutoDimStart(unsigned short wReading);
    void SetAutoDimStop(unsigned short wReading);
    // Samples the board's light sensor (every 5 s); the mean of the last 120 samples becomes the
    // reading unless a connected CAN sensor gives it.
    void GetDirectLight();
    // Every 300 s: marks a lost sensor (level 1, no reading).
    void UpdateConnectionStatus();

    uint8_t m_byManualLevel = 1;
    uint8_t m_byReducedLevel = 0; // while thermal dimming is active
    uint8_t m_bAutomatic = 1;
    uint8_t m_bThermalDimming = 0;
    uint8_t m_bCanSensorSeen = 0; // a CAN reading was accepted
    uint16_t m_wLightLevel = LIGHT_NO_READING;
    uint16_t m_awOnboardSamples[LIGHT_ONBOARD_SAMPLES] = {};
    uint8_t m_byAutoLevel = 1;
    uint8_t m_byMinBrightness = 6;   // CONFIG.XML "ldl"
    uint8_t m_byMaxBrightness = 100; // CONFIG.XML "hdl"
    uint8_t m_byVirtualBrightness = 0;
    uint16_t m_wAutoDimStart = 500;
    uint16_t m_wAutoDimStop = 6;
    uint32_t m_dwZeroReadings = 0;     // consecutive on-board samples that read 0
    uint32_t m_dwDisconnections = 0;   // checks that found the CAN sensor lost
    // Module over-temperature dimming: the goal percentage and the offset in force, read by the
    // module diagnostics' target-point step.
    uint32_t m_dwModuleTempGoalPercent = 10;
    uint32_t m_dwModuleTempOffset = 0;

  private:
    void SetReading(uint16_t wReading, uint8_t byLevel)
    {
        m_wLightLevel = wReading;
        m_byAutoLevel = byLevel;
    }

    uint32_t m_dwJumpCount = 0;
    uint32_t m_dwSampleCount = 0;
    uint32_t m_dwSampleIndex = 0;
    uint32_t m_dwSampleSum = 0;
};
