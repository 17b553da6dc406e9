// The older display-driver link on a serial port: the DD application layer over the DD link
// layer over the serial link. The communications manager builds it and polls it, but no start-up
// step attaches a serial driver, so its Poll always answers 0 and its layers never run; this
// form carries the stack's shape only.
#pragma once

#include "KestSerialProtocol.h"
#include "ProtocolStack.h"

#include <cstdint>

// The DD application layer: the top of the stack. It owns the stack of its poll thread, which
// only ConfigureDriver would start.
class CDDAppLayer : public CProtocol
{
  public:
    CDDAppLayer() : m_pThreadStack(nullptr), m_byAddress(0) {}

    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char*, unsigned long dwLength) override { return static_cast<int>(dwLength); }
    virtual void ConfigureDriver(unsigned char byAddress) { m_byAddress = byAddress; }
    // The block the poll thread would run on.
    void SetThreadStack(void* pStack) { m_pThreadStack = pStack; }

    void* m_pThreadStack;
    uint8_t m_byAddress;
};

// The DD link layer: passes data between the serial link and the application layer.
class CDDLinkLayer : public CProtocol
{
  public:
    CDDLinkLayer() : m_byAddress(0) {}

    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        return m_pLowerLayer != nullptr ? m_pLowerLayer->SendData(pData, dwLength) : dwLength;
    }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        return m_pUpperLayer != nullptr ? m_pUpperLayer->ProcessData(pData, dwLength) : -1;
    }
    virtual void ConfigureDriver(unsigned char byAddress) { m_byAddress = byAddress; }

    uint8_t m_byAddress;
};

class CDDSerialStack : public CProtocolStack
{
  public:
    CDDSerialStack() { WireLayers({&m_AppLayer, &m_LinkLayer, &m_SerialProtocol}); }
    ~CDDSerialStack() override {}

    // 1 while more received bytes wait; 0 without a driver.
    int Poll() override { return m_SerialProtocol.Poll() != 0 ? 1 : 0; }
    void ConfigureDriver(CSerialDriver* pDriver)
    {
        m_SerialProtocol.m_pDriver = pDriver;
        m_LinkLayer.ConfigureDriver(0);
        m_AppLayer.ConfigureDriver(0);
    }

    CDDAppLayer m_AppLayer;
    CDDLinkLayer m_LinkLayer;
    CKestSerialProtocol m_SerialProtocol;
};
