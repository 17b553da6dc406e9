// The display core's construction, its start-up with the render thread, and the heartbeat.
#include "Display.h"

#include "Managers.h"
#include "mon_services.h"

#include <new>

namespace
{
uint8_t s_byHeartbeatCalls = 0; // the heartbeat call counter

constexpr ULONG kRenderStackSize = 0x40000;
constexpr UINT kRenderPriority = 11;
constexpr ULONG kLoadNextWaitTicks = 500;
} // namespace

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

int CDisplay::Initialize(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp,
                         unsigned short wGamma, int nSignConfigA, int nSignConfigB,
                         _Turvo4_SIGN_CONFIG* pTurvoConfig, _SRNK4_SIGN_CONFIG*)
{
    // A driver that cannot be configured leaves the display in its error mode.
    if (m_DisplayDriver.Configure(pFrame, nHeight, nWidth, byBpp, wGamma, nSignConfigA, nSignConfigB,
                                  pTurvoConfig, m_dwDriverConfigA, m_dwDriverConfigB) == 0)
        SetMode(9, 0, 0);
    if (tx_event_flags_create(&m_EventFlags, "DISPLAY_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create DISPLAY ERROR");
        return 0;
    }
    void* pStack = new (std::nothrow) uint8_t[kRenderStackSize];
    if (pStack == nullptr || tx_thread_create(&m_RenderThread, "Render Task", DisplayThreadProc,
                                              (ULONG_PTR)this, pStack, kRenderStackSize, kRenderPriority,
                                              kRenderPriority, TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create DISPLAY ERROR");
        return 0;
    }
    return 1;
}

void CDisplay::DisplayThreadProc(ULONG_PTR input)
{
    CDisplay* pThis = (CDisplay*)input;
    for (;;)
    {
        ULONG dwActual = 0;
        tx_event_flags_get(&pThis->m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_AND_CLEAR, &dwActual,
                           TX_WAIT_FOREVER);
        if (tx_mutex_get(&pThis->m_LoadNextMutex, kLoadNextWaitTicks) != TX_SUCCESS)
            continue;
        // The render tick itself comes with the display task's own work.
        tx_mutex_put(&pThis->m_LoadNextMutex);
    }
}

void CDisplay::RestartDisplayTask()
{
    tx_event_flags_set(&m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_OR);
}
