// The CAN temperature sensor. This first form holds the configured offset.
#pragma once

#include "CANNode.h"

class CTemperature : public CCANNode
{
  public:
    CTemperature() : m_nTemperatureOffset(0) {}
    virtual ~CTemperature() {}

    // Degrees Celsius added to every reading (CONFIG.XML "to").
    void SetTemperatureOffset(int nOffset) { m_nTemperatureOffset = nOffset; }
    int GetTemperatureOffset() const { return m_nTemperatureOffset; }

    int m_nTemperatureOffset;

    // Celsius reading of the CAN sensor plus the offset (least form: no reading yet, 0).
    int GetCelsiusTemp() const { return m_nCelsius + m_nTemperatureOffset; }
    // Periodic check that marks a lost sensor (least form: nothing to check yet).
    void UpdateConnectionStatus() {}

    int m_nCelsius = 0; // the last reading
};
