// The service console on a serial port: the console layer over the serial link. Its
// WriteString is also the firmware's console print, called from any thread.
#pragma once

#include "KestSerialProtocol.h"
#include "MonitorAppLayer.h"
#include "ProtocolStack.h"

class CMonitorSerialStack : public CProtocolStack
{
  public:
    CMonitorSerialStack() { WireLayers({&m_AppLayer, &m_SerialProtocol}); }
    ~CMonitorSerialStack() override {}

    // 1 while more received bytes wait.
    int Poll() override { return m_SerialProtocol.Poll() != 0 ? 1 : 0; }
    // Attaches the driver and sends the prompt.
    void ConfigureDriver(CSerialDriver* pDriver)
    {
        m_AppLayer.m_bTcp = 0;
        m_SerialProtocol.m_pDriver = pDriver;
        m_AppLayer.WriteString(MONITOR_PROMPT);
    }
    // Sends the text to the serial console; nothing without an attached driver.
    void WriteString(const char* szText) { m_AppLayer.WriteString(szText); }
    // The driver the console runs on; null before one is attached.
    CSerialDriver* Driver() const { return m_SerialProtocol.m_pDriver; }

    CMonitorAppLayer m_AppLayer;
    CKestSerialProtocol m_SerialProtocol;
};
