// The discovery responder's stack: the discovery application layer over a UDP listener, bound
// by the communications manager to the discovery port (which also receives the multicast group).
#pragma once

#include "DiscoverAppLayer.h"
#include "ProtocolStack.h"
#include "UDPDriver.h"

class CDiscoverUdpStack : public CProtocolStack
{
  public:
    CDiscoverUdpStack()
    {
        WireLayers({&m_AppLayer, &m_UdpDriver});
        m_AppLayer.m_pLink = &m_UdpDriver;
    }
    ~CDiscoverUdpStack() override {}

    // The port's UDP thread drives the link.
    int Poll() override { return 1; }
    // 0 when a listener slot serves the port.
    int ConfigureDriver(unsigned short wPort) { return m_UdpDriver.ConfigureDriver(wPort); }

    CDiscoverAppLayer m_AppLayer;
    CUDPDriver m_UdpDriver;
};
