// The CAN humidity sensor: relative humidity in whole percent and tenths for text fields.
#pragma once

#include "CANNode.h"

#include <cstdint>

#define HUMIDITY_NO_READING 255

class CHumidity : public CCANNode
{
  public:
    CHumidity() {}
    ~CHumidity() override {}

    void SetDefault() override
    {
        m_byPercent = HUMIDITY_NO_READING;
        m_byTenths = 0;
    }
    // A reading: payload byte 2 whole percent, byte 3 tenths.
    void Set(const uint8_t* pPayload) override;
    bool HasReading() const { return m_byPercent != HUMIDITY_NO_READING; }
    // Expands "%H" and "%%" of the template into pOut (at most nSize - 1 characters and a
    // zero); "N/A" before the first reading. Returns the length written.
    int GetHumidityField(const char* pszTemplate, char* pOut, int nSize);

    uint8_t m_byPercent = HUMIDITY_NO_READING;
    uint8_t m_byTenths = 0;

  private:
    uint32_t m_dwJumpCount = 0;
};
