// The CAN temperature sensor. This first form holds the configured offset.
#pragma once

class CTemperature
{
  public:
    CTemperature() : m_nTemperatureOffset(0) {}
    virtual ~CTemperature() {}

    // Degrees Celsius added to every reading (CONFIG.XML "to").
    void SetTemperatureOffset(int nOffset) { m_nTemperatureOffset = nOffset; }
    int GetTemperatureOffset() const { return m_nTemperatureOffset; }

    int m_nTemperatureOffset;
};
