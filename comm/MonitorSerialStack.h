// The service console on a serial port, which is also the firmware's console print. This first
// form sends text straight to its serial driver once one is attached.
#pragma once

#include "SerialDriver.h"

class CMonitorSerialStack
{
public:
    CMonitorSerialStack() : m_pDriver(nullptr) {}
    virtual ~CMonitorSerialStack() {}

    void ConfigureDriver(CSerialDriver* pDriver) { m_pDriver = pDriver; }
    void WriteString(const char* szText);

    CSerialDriver* m_pDriver;
};
