// The service console on a TCP port: the console layer over the TCP link. The server thread
// that serves the port drives the link.
#pragma once

#include "MonitorAppLayer.h"
#include "ProtocolStack.h"
#include "Server.h"

// The console's TCP link. Console output comes from every thread of the system, so a peer that
// stops reading must not hold any of them: a send waits a bounded time for room, and once a
// wait has run out, later sends take only the room there is until the peer reads again.
class CMonitorServer : public CServer
{
  public:
    CMonitorServer() : m_bStalled(0) {}
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Whether the client of the connection being served is still connected.
    bool Connected() const;

    volatile uint8_t m_bStalled; // the last send found no room within its wait
};

class CMonitorTcpStack : public CProtocolStack
{
  public:
    CMonitorTcpStack() { WireLayers({&m_AppLayer, &m_Server}); }
    ~CMonitorTcpStack() override {}

    // Nothing polls a TCP stack: its server thread polls the TCP link.
    int Poll() override { return 1; }
    // Gives the port to the server pool (its thread starts at the first connection request):
    // 0 when a socket listens on it.
    int ConfigureDriver(unsigned short wPort)
    {
        const int nResult = m_Server.ConfigureDriver(wPort, false);
        m_AppLayer.m_bTcp = 1;
        m_AppLayer.m_pTcpLink = &m_Server;
        return nResult;
    }

    CMonitorAppLayer m_AppLayer;
    CMonitorServer m_Server;
};
