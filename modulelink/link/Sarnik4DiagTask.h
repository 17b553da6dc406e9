// The module link's diagnostics thread: every tick one step of the link's diagnostics and one of
// the module diagnostics, starting 20 s after it is created.
#pragma once

#include "tx_api.h"

#include <cstdint>

class CDisplayDriver;

void SarnikDiagThreadProc(ULONG_PTR dwInput);

class CSarnik4DiagTask
{
  public:
    CSarnik4DiagTask() : m_Thread{}, m_pDriver(nullptr), m_bCreated(0) {}
    virtual ~CSarnik4DiagTask() {}

    // Creates and starts "Sarnik4 Diagnostics Thread" for the driver's diagnostics (once).
    void Init(CDisplayDriver* pDriver);
    void RunTask();

    TX_THREAD m_Thread;

  private:
    CDisplayDriver* m_pDriver;
    uint8_t m_bCreated;
};
