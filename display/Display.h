// The display core. This first form holds what the fixed-interval-timer pacing, the heartbeat,
// the start-up and frame selection need: the pacing counters, the display's event group,
// "LoadNextMutex", the render thread.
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

    // One-time start-up on the boot thread with the configuration record's values: the driver
    // is configured (loading the logic image), then "DISPLAY_EVENT_FLAGS" and the render thread
    // "Render Task" (created suspended; the boot thread resumes it) are made. 1 on success, 0
    // after logging the failure. (Least form: the display core's buffers, DMA thread and timer
    // come with its own work.)
    int Initialize(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp, unsigned short wGamma,
                   int nSignConfigA, int nSignConfigB, _Turvo4_SIGN_CONFIG* pTurvoConfig,
                   _SRNK4_SIGN_CONFIG* pSarnik4Config);
    // The render thread: one tick under "LoadNextMutex" per render-tick flag.
    static void DisplayThreadProc(ULONG_PTR input);
    // Wakes the render thread for a tick at once.
    void RestartDisplayTask();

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

    // Display mode and message change as the playlist and the schedule use them (least form:
    // the setters store what the render tick acts on).
    // Mode 8 is never stored; modes 2 and 11 take the test pattern from sub.
    void SetMode(unsigned char byMode, unsigned char bySub, unsigned char bySource)
    {
        if (byMode == 8)
        {
            m_bFrameSelected = 0;
            return;
        }
        m_byMode = byMode;
        m_byModeSource = bySource;
        if (byMode == 2 || byMode == 11)
        {
            m_byTestPattern = bySub;
            m_wPatternStep = 0xFFFF;
        }
        m_bFrameSelected = 0;
    }
    // The playlist changed: the display loads the next message at its next tick; with a delete
    // pending for the message showing, deleteFile decides whether its file goes.
    void PlaylistChange(bool bDeleteFile)
    {
        m_bPlaylistChanged = 1;
        m_bSelectFramePending = 0;
        if (m_bDeletePending != 0)
            m_bDeletePending = bDeleteFile ? 1 : 0;
        m_bFrameSelected = 0;
    }
    // The display's size in pixels.
    int GetHeight() { return m_nHeight; }
    int GetWidth() { return m_nWidth; }

    // The running message's name (with its playlist entry id through pdwEntryId), or the name of
    // a mode that shows no message.
    char* GetCurrentMessageName(unsigned long* pdwEntryId)
    {
        switch (m_byMode)
        {
        case 2:
            return const_cast<char*>("TEST_PATTERN");
        case 1:
            return const_cast<char*>("STANDBY");
        case 9:
            return const_cast<char*>("DISPLAY_ERROR");
        case 16:
            return const_cast<char*>("SK4_BOOTLOAD");
        default:
            if (pdwEntryId != nullptr)
                *pdwEntryId = m_dwEntryId;
            return m_szMessageName;
        }
    }

    uint8_t m_byRunState = 1;           // 0 boot screens, 1 load next message, 2 entry, 3 hold, 4 exit
    TX_THREAD m_RenderThread = {};      // "Render Task"
    uint8_t m_byMode = 0;               // display mode
    uint8_t m_byTestPattern = 0;        // test pattern of modes 2 and 11
    uint8_t m_byModeSource = 0;         // source of the last mode change, 0-3
    uint16_t m_wPatternStep = 0;        // step of the running test pattern; 0xFFFF restarts it
    uint8_t m_bPlaylistChanged = 0;     // set by PlaylistChange
    uint8_t m_bSelectFramePending = 0;  // a frame was chosen by command
    uint8_t m_bFrameSelected = 0;       // the frame being started was chosen by command
    uint8_t m_bDeletePending = 0;       // delete the running message file at the next load
    char m_szMessageName[256] = {};     // name of the running message
    uint32_t m_dwEntryId = 0;           // playlist entry id of the running message
    uint32_t m_dwFrameIndex = 0;        // frames started of the running message
    uint32_t m_dwTickCount = 0;         // render loop counter, zeroed by the schedule thread
};
