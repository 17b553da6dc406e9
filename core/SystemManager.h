// The system manager: the boot thread "System Management Task" and the heartbeat. This first
// form starts the serial ports and then beats the heartbeat every 50 ticks.
#pragma once

#include "tx_api.h"

#include <cstdint>

class CSystemManager
{
public:
    CSystemManager();
    virtual ~CSystemManager() {}

    // Creates the boot thread.
    void Initialize();
    static void SystemManagerThreadProc(ULONG_PTR input);
    // The heartbeat for ever.
    void SystemTask();

    TX_THREAD m_SystemThread;
};
