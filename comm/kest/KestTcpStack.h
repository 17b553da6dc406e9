// The Kest protocol stack on a TCP port: the application layer over the data link over the TCP
// link. The server thread that serves the port drives the TCP link directly.
#pragma once

#include "KestApplicationLayer.h"
#include "KestDataLinkLayer.h"
#include "ProtocolStack.h"
#include "Server.h"

class CKestTcpStack : public CProtocolStack
{
  public:
    CKestTcpStack()
    {
        // Bottom up, with the data link configured before the top layer is wired; the station
        // address, login setting and multiplier are placeholders until the port is bound.
        m_Server.SetLayers(&m_DataLinkLayer, nullptr);
        m_DataLinkLayer.SetLayers(&m_ApplicationLayer, &m_Server);
        m_DataLinkLayer.Configure(1, true, false, 1);
        m_ApplicationLayer.SetLayers(nullptr, &m_DataLinkLayer);
    }
    ~CKestTcpStack() override {}

    // Nothing polls a TCP stack: its server thread polls the TCP link.
    int Poll() override { return 1; }
    // Gives the port to the server pool: 0 when a socket listens on it. With bStart the serving
    // thread starts at once, else at the first connection request.
    int ConfigureDriver(unsigned short wPort, bool bStart) { return m_Server.ConfigureDriver(wPort, bStart); }

    CServer m_Server;
    CKestDataLinkLayer m_DataLinkLayer;
    CKestApplicationLayer m_ApplicationLayer;
};
