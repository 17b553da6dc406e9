// The display core's construction and heartbeat.
#include "Display.h"

#include "mon_services.h"

namespace
{
uint8_t s_byHeartbeatCalls = 0; // the heartbeat call counter
}

CDisplay::CDisplay(int nHeight, int nWidth)
    : m_nHeight(nHeight), m_nWidth(nWidth), m_byFrameRate(120), m_wFitPeriod(3840), m_wFitCount(0),
      m_wDmaFitCount(0), m_byFrameTicks(0), m_bHeartbeatOn(0), m_EventFlags{}, m_LoadNextMutex{},
      m_bBootSequence(1), m_bDoubleFace(0), m_byFaceCount(0), m_bProductFlag(0), m_dwDriverConfigA(0),
      m_dwDriverConfigB(0), m_dwModuleDimming(0)
{
    tx_mutex_create(&m_LoadNextMutex, "LoadNextMutex", TX_NO_INHERIT);
}

// The pixel changes on every third call (every 1.5 s); the watchdog is served on every call.
void CDisplay::Heartbeat()
{
    uint8_t byBefore = s_byHeartbeatCalls++;
    if (byBefore > 1)
    {
        m_bHeartbeatOn = m_bHeartbeatOn ? 0 : 1;
        s_byHeartbeatCalls = 0;
    }
    ToggleWatchdog();
}

void CDisplay::ToggleWatchdog() { mon_watchdog(); }
