// The CAN temperature sensor: the outside air temperature for text fields, the schedule's log
// action and the report files.
#pragma once

#include "CANNode.h"

#include <cstdint>

#define TEMPERATURE_NO_READING (-127)
#define TEMPERATURE_CACHE_UNREAD (-200)

class CTemperature : public CCANNode
{
  public:
    CTemperature() {}
    ~CTemperature() override {}

    void SetDefault() override { m_nCelsius = TEMPERATURE_NO_READING; }
    // A reading: payload byte 0, signed degrees Celsius.
    void Set(const uint8_t* pPayload) override;

    // Degrees Celsius added to every reading (CONFIG.XML "to").
    void SetTemperatureOffset(int nOffset) { m_nTemperatureOffset = nOffset; }
    int GetTemperatureOffset() const { return m_nTemperatureOffset; }
    // The reading plus the offset, in Celsius and in Fahrenheit (truncated toward zero).
    int GetCelsiusTemp() const { return m_nCelsius + m_nTemperatureOffset; }
    int GetFahrenheitTemp() const { return CelsiusToFahrenheit(GetCelsiusTemp()); }
    static int CelsiusToFahrenheit(int nCelsius) { return nCelsius * 9 / 5 + 32; }
    // True while there is no reading (none yet, or the sensor was lost).
    bool HasReading() const { return m_bNoReading == 0; }
    // Every 300 s: a lost sensor shows "N/A" again.
    void UpdateConnectionStatus();
    // Expands "%C", "%F" and "%%" of the template into pOut (at most nSize - 1 characters and a
    // zero); "N/A" while there is no reading. With a cache, the value is kept there (-200 = take
    // a new one). Returns the length written.
    int GetTemperatureField(const char* pszTemplate, char* pOut, int nSize, int* pnCache);

    int8_t m_nCelsius = TEMPERATURE_NO_READING;
    int32_t m_nTemperatureOffset = 0;
    uint8_t m_bNoReading = 1;

  private:
    uint32_t m_dwJumpCount = 0;
};
