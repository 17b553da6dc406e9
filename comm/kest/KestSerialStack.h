// The Kest protocol stack on a serial port: the application layer over the data link over the
// serial link layer.
#pragma once

#include "KestApplicationLayer.h"
#include "KestDataLinkLayer.h"
#include "KestSerialProtocol.h"
#include "ProtocolStack.h"

class CKestSerialStack : public CProtocolStack
{
  public:
    CKestSerialStack()
    {
        // Bottom up, with the data link configured before the top layer is wired; the station
        // address and login setting are placeholders until the port is brought up.
        m_SerialProtocol.SetLayers(&m_DataLinkLayer, nullptr);
        m_DataLinkLayer.SetLayers(&m_ApplicationLayer, &m_SerialProtocol);
        m_DataLinkLayer.Configure(1, true, false, 1);
        m_ApplicationLayer.SetLayers(nullptr, &m_DataLinkLayer);
        // A frame whose sender falls silent in its middle is dropped at the next byte, so that
        // it cannot swallow the next host's requests.
        m_SerialProtocol.m_dwPauseLimit = KEST_SERIAL_FRAME_PAUSE;
    }
    ~CKestSerialStack() override {}

    // 1 while more received bytes wait.
    int Poll() override { return m_SerialProtocol.Poll() != 0 ? 1 : 0; }
    void ConfigureDriver(CSerialDriver* pDriver) { m_SerialProtocol.m_pDriver = pDriver; }

    CKestDataLinkLayer m_DataLinkLayer;
    CKestApplicationLayer m_ApplicationLayer;
    CKestSerialProtocol m_SerialProtocol;
};
