// The three real-time-data stacks: the command layer over the transport layer over a serial,
// TCP or UDP link. Each takes the sign's real-time-data address when it is configured.
#pragma once

#include "ERTDCommandLayer.h"
#include "ERTDTransLayer.h"
#include "KestSerialProtocol.h"
#include "Peripheral.h"
#include "ProtocolStack.h"
#include "Server.h"
#include "UDPDriver.h"

extern CPeripheral g_Peripheral;

class CERTDSerialStack : public CProtocolStack
{
  public:
    CERTDSerialStack() { WireLayers({&m_CommandLayer, &m_TransLayer, &m_SerialProtocol}); }
    ~CERTDSerialStack() override {}

    // 1 while more received bytes wait.
    int Poll() override { return m_SerialProtocol.Poll() != 0 ? 1 : 0; }
    void ConfigureDriver(CSerialDriver* pDriver)
    {
        m_CommandLayer.ConfigureDriver(g_Peripheral.m_byErtdAddress);
        m_SerialProtocol.m_pDriver = pDriver;
    }

    CERTDTransLayer m_TransLayer;
    CERTDCommandLayer m_CommandLayer;
    CKestSerialProtocol m_SerialProtocol;
};

class CERTDTcpStack : public CProtocolStack
{
  public:
    CERTDTcpStack() { WireLayers({&m_CommandLayer, &m_TransLayer, &m_Server}); }
    ~CERTDTcpStack() override {}

    // The server thread that serves the port drives the link.
    int Poll() override { return 1; }
    // 0 when a socket listens on the port; its thread starts at the first connection request.
    int ConfigureDriver(unsigned short wPort)
    {
        m_CommandLayer.ConfigureDriver(g_Peripheral.m_byErtdAddress);
        return m_Server.ConfigureDriver(wPort, false);
    }

    CERTDTransLayer m_TransLayer;
    CERTDCommandLayer m_CommandLayer;
    CServer m_Server;
};

class CERTDUdpStack : public CProtocolStack
{
  public:
    CERTDUdpStack() { WireLayers({&m_CommandLayer, &m_TransLayer, &m_UdpDriver}); }
    ~CERTDUdpStack() override {}

    // The port's UDP thread drives the link.
    int Poll() override { return 1; }
    // 0 when a listener slot serves the port.
    int ConfigureDriver(unsigned short wPort)
    {
        m_CommandLayer.ConfigureDriver(g_Peripheral.m_byErtdAddress);
        return m_UdpDriver.ConfigureDriver(wPort);
    }

    CERTDTransLayer m_TransLayer;
    CERTDCommandLayer m_CommandLayer;
    CUDPDriver m_UdpDriver;
};
