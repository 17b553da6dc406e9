// The display core. This first form holds what the fixed-interval-timer pacing, the heartbeat
// and frame selection need: the pacing counters, the display's event group, "LoadNextMutex".
#pragma once

#include "DisplayDriver.h"
#include "StypeManager.h"
#include "tx_api.h"

#include <cstdint>

// "DISPLAY_EVENT_FLAGS" bits.
#define DISPLAY_EVENT_RENDER_TICK 0x1u
#define DISPLAY_EVENT_HOLD_EXPIRED 0x2u
#define DISPLAY_EVENT_FRAME_READY 0x4u
#define DISPLAY_EVENT_DMA_TICK 0x8u

class CDisplay
{
public:
    CDisplay(int nHeight, int nWidth);
    virtual ~CDisplay() {}

    // Called by the system thread every 50 ticks; also serves the watchdog.
    void Heartbeat();
    void ToggleWatchdog();

    int m_nHeight;
    int m_nWidth;
    uint8_t m_byFrameRate;
    uint16_t m_wFitPeriod;
    uint16_t m_wFitCount;
    uint16_t m_wDmaFitCount;
    uint8_t m_byFrameTicks;
    uint8_t m_bHeartbeatOn;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    TX_MUTEX m_LoadNextMutex;

    // Settings the configuration gives the display.
    uint8_t m_bBootSequence;      // show the boot screens; 1 at construction ("bseq")
    CStypeManager m_StypeManager; // sign sections ("STYPE")
    CDisplayDriver m_DisplayDriver;
    uint8_t m_bDoubleFace;      // "fc" was "DF"
    uint8_t m_byFaceCount;      // number of faces ("fc")
    uint8_t m_bProductFlag;     // product family from "type": 0 "PLARN", 1 "GP"
    uint32_t m_dwDriverConfigA; // "DVI" "x"
    uint32_t m_dwDriverConfigB; // "DVI" "y"
    uint32_t m_dwModuleDimming; // "t_mod": stored, read nowhere
};
