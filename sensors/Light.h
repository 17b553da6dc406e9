// The light sensor and the sign's brightness. This first form holds the brightness limits and
// the readings between which automatic brightness runs.
#pragma once

#include "CANNode.h"

#include <cstdint>

class CLight : public CCANNode
{
  public:
    CLight() : m_byMinBrightness(6), m_byMaxBrightness(100), m_wAutoDimStart(500), m_wAutoDimStop(6) {}
    virtual ~CLight() {}

    // The light readings at which automatic brightness reaches 100 and 1.
    void SetAutoDimStart(unsigned short wReading) { m_wAutoDimStart = wReading; }
    void SetAutoDimStop(unsigned short wReading) { m_wAutoDimStop = wReading; }

    uint8_t m_byMinBrightness; // CONFIG.XML "ldl"
    uint8_t m_byMaxBrightness; // CONFIG.XML "hdl"
    uint16_t m_wAutoDimStart;
    uint16_t m_wAutoDimStop;

    // Brightness mode as the schedule and the system file set it (least form: the settings are
    // stored; the brightness itself follows with the light sensor's work). A manual level of 0
    // is refused with 0.
    int SetMode(bool bAutomatic, unsigned char byLevel, bool bPercent)
    {
        if (!bAutomatic && byLevel == 0)
            return 0;
        m_bAutomatic = bAutomatic ? 1 : 0;
        if (!bAutomatic)
        {
            m_byManualLevel = byLevel;
            m_bManualPercent = bPercent ? 1 : 0;
        }
        return 1;
    }
    // 1 while brightness follows the light sensor, 0 in manual mode.
    int GetMode() const { return m_bAutomatic; }
    // The effective sign brightness: the manual level in manual mode, else the automatic level;
    // 0 gives 1, then held between the configured minimum and maximum.
    uint8_t GetSignBrightness() const
    {
        uint8_t byLevel = m_bAutomatic != 0 ? m_byAutoLevel : m_byManualLevel;
        if (byLevel == 0)
            byLevel = 1;
        if (byLevel > m_byMaxBrightness)
            byLevel = m_byMaxBrightness;
        if (byLevel < m_byMinBrightness)
            byLevel = m_byMinBrightness;
        return byLevel;
    }
    // In manual mode the level last set; in automatic mode the brightness as a percentage of the
    // minimum-to-maximum range (8-bit operands), which is kept as the virtual brightness.
    uint8_t GetVirtualBrightness()
    {
        if (m_bAutomatic == 0)
            return m_byManualLevel;
        const uint8_t byRange = static_cast<uint8_t>(m_byMaxBrightness - m_byMinBrightness + 1);
        const uint8_t byAbove = static_cast<uint8_t>(GetSignBrightness() - m_byMinBrightness + 1);
        m_byVirtualBrightness = byRange != 0 ? static_cast<uint8_t>(byAbove * 100 / byRange) : 0;
        return m_byVirtualBrightness;
    }
    // The last raw light reading (65535 = no reading).
    uint16_t GetLightLevel() const { return m_wLightLevel; }
    // Samples the on-board light sensor (least form: no reading yet).
    void GetDirectLight() {}
    // Periodic check that marks a lost sensor (least form: nothing to check yet).
    void UpdateConnectionStatus() {}

    uint8_t m_bAutomatic = 1;     // brightness follows the light sensor
    uint8_t m_byManualLevel = 100; // the manual level last set
    uint8_t m_bManualPercent = 0;  // the manual level was given in percent
    uint16_t m_wLightLevel = 65535;
    uint8_t m_byAutoLevel = 1;         // brightness computed from the reading
    uint8_t m_byVirtualBrightness = 0; // the percentage last computed
};
