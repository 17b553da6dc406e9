// The communications manager: both serial drivers, the protocol stacks and the "Comm Tasks"
// thread. This first form brings the serial ports up and takes received bytes into the drivers.
#pragma once

#include "FynSerialDriver.h"
#include "KestSerialStack.h"
#include "MonitorSerialStack.h"
#include "tx_api.h"

#include <cstdint>

class CComm
{
public:
    CComm();
    virtual ~CComm() {}

    int Initialize();
    void InitPorts();
    static void CommThreadProc(ULONG_PTR input);

    uint32_t m_nLocalTime;
    CKestSerialStack m_KestSerialStack;
    CMonitorSerialStack m_MonitorSerialStack;
    CFynSerialDriver m_SerialDriver[2];
    TX_EVENT_FLAGS_GROUP m_RxEventFlags;
    TX_THREAD m_CommThread;
};
