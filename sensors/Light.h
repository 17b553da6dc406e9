// The light sensor and the sign's brightness. This first form holds the brightness limits and
// the readings between which automatic brightness runs.
#pragma once

#include <cstdint>

class CLight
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
};
