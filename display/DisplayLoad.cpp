// One render tick: brightness, sign sections, the hand-over of finished frames, frame
// selection, calibration, then the display mode; in the modes that play messages the run
// states load the next message and step each frame through its entry, hold and exit. A tick
// that would draw what the images hold already (blank images, the idle heartbeat, the hold of a
// frame in which nothing moves) leaves them as they are.
#include "Display.h"

#include "DisplayServices.h"
#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"

#include <cstring>

namespace
{
uint8_t s_byBootCounter = 0;   // boot-screen and short-hold counter
uint8_t s_byTravelToggle = 0;  // which refresh interval the hold's text layer follows
uint32_t s_dwDefragPasses = 0; // defragment screen passes
uint32_t s_dwResetLoops = 0;   // watchdog kicks of the reset mode

constexpr uint32_t kUart0Scratch = 0xEF600307u; // left for the boot monitor at a restart
constexpr uint8_t kScratchDefragment = 0x01;
constexpr uint8_t kScratchBlankRestart = 2;
constexpr uint32_t kDefragPasses = 5;
constexpr uint32_t kResetKicks = 100000;
constexpr uint8_t kFanZones = 4;
constexpr uint8_t kFanMask = 4;
constexpr uint32_t kEffectHoldFlash = 73; // "HF1": told when the hold time runs out
constexpr uint32_t kShortHold = 10;       // holds below this (hundredths) are counted in ticks
} // namespace

void CDisplay::LoadIt()
{
    m_dwTickCount++;
    m_bTextTouched = 0;

    const uint8_t byBrightness = Services().GetSignBrightness();
    m_DisplayDriver.SetBrightness(byBrightness);

    if (m_StypeManager.m_nCount != 0)
        MultiModeCopyToDualPort();
    else
        s_byBootCounter++;

    // The previous frame is not yet taken: nothing is drawn. During a serial file transfer the
    // timer gives no DMA ticks, so the DMA thread is started from here.
    ULONG dwActual = 0;
    if (tx_event_flags_get(&m_EventFlags, DISPLAY_EVENT_FRAME_READY, TX_OR, &dwActual, TX_NO_WAIT) ==
        TX_SUCCESS)
    {
        if (Services().IsSerialFileTransferInProgress())
            tx_event_flags_set(&m_EventFlags, DISPLAY_EVENT_DMA_TICK, TX_OR);
        return;
    }

    // From here on the tick may draw. What the images held, and whether the bank differed from
    // the display logic's picture, are kept for the ticks that find they would draw the same.
    const uint8_t byComposed = m_byComposed;
    const uint8_t bBankChanged = m_bBankChanged;
    ImagesDrawn();

    if (m_bSelectFramePending)
    {
        m_bFrameSelected = 1;
        GetNextFrame();
        m_bSelectFramePending = 0;
    }

    if (byBrightness == 0)
    {
        ShowBlank(byComposed, bBankChanged);
        return;
    }

    switch (m_byCalState)
    {
    case 0:
        break;
    case 1:
        CalibrationInit();
        SetFrameReady();
        return;
    case 2:
        SendCalibrationFrame();
        SetFrameReady();
        return;
    default:
        return;
    }

    switch (m_byMode)
    {
    case 1: // standby
    case 9: // display error
        ShowBlank(byComposed, bBankChanged);
        SetFrameReady();
        return;
    case 2:
    case 6:
        DisplayTestPattern();
        return;
    case 3:
        // The defragment screen for five passes, then the restart that lets the monitor
        // clean up its flash.
        if (s_dwDefragPasses++ < kDefragPasses)
        {
            DisplayDefrag();
            SetFrameReady();
            return;
        }
        g_Log.AddEntry(12, "DEFRAG");
        bus_write8(kUart0Scratch, static_cast<uint8_t>(bus_read8(kUart0Scratch) | kScratchDefragment));
        mon_restart(0);
        return;
    case 5:
        for (;;)
        {
            for (s_dwResetLoops = 0; s_dwResetLoops < kResetKicks; s_dwResetLoops++)
                ToggleWatchdog();
            mon_pioclr(0, 0x12);
            mon_appexit(0);
        }
    case 7:
    case 14:
        return;
    case 10:
        BlankDisplay();
        SetFrameReady();
        mon_pioclr(0, 0x12);
        bus_write8(kUart0Scratch, kScratchBlankRestart);
        mon_restart(0);
        m_byMode = 0;
        m_byRunState = DISPLAY_RUN_LOAD;
        return;
    case 11:
        DisplayTestPattern();
        DrawCursor(&m_DisplayImage);
        SetFrameReady();
        return;
    case 16:
        BlankDisplay();
        if (Services().IsModuleBootloadInProgress())
            SimpleRenderTextStringLeft(0, 0, m_nWidth, m_nHeight, "Bootloading Devices..", COLOR_FULL_ON);
        else
            BlankDisplay();
        SetFrameReady();
        return;
    default:
        break; // the modes that play messages
    }

    for (uint8_t byZone = 0; byZone < kFanZones; byZone++)
        Services().DisableFanOverride(byZone, kFanMask);
    Services().CheckIOPorts();

    if (m_bPlaylistChanged)
    {
        m_byRunState = DISPLAY_RUN_LOAD;
        m_bPlaylistChanged = 0;
    }

    const CFrame& frame = m_Message.m_Frame;
    switch (m_byRunState)
    {
    case DISPLAY_RUN_LOAD:
        ShowIdle(byComposed, bBankChanged);
        s_byBootCounter = 0;
        m_dwFrameIndex = 0;
        if (LoadNextMessage())
        {
            m_byRunState = DISPLAY_RUN_ENTRY;
            ImagesDrawn();
            GetNextFrame();
        }
        SetFrameReady();
        return;

    case DISPLAY_RUN_ENTRY:
        if (!m_bPhaseDone)
        {
            // The entry effects are still running: one more step.
            m_bPhaseDone = 1;
            ParseCurrentFrame();
            if (!m_bPhaseDone || frame.m_dwHoldTime != 0)
            {
                SetFrameReady();
                return;
            }
            if (m_bSkipExit)
            {
                GetNextFrame();
                SetFrameReady();
            }
            else
            {
                ResetAllWindowStates(false);
                m_byRunState = DISPLAY_RUN_EXIT;
                m_bExitStart = 1;
                m_bPhaseDone = 0;
                ParseCurrentFrame();
                SetFrameReady();
            }
            return;
        }
        // The entry finished in the last pass.
        ResetAllWindowStates(false);
        if (frame.m_dwHoldTime == 0)
        {
            if (m_bSkipExit)
                GetNextFrame();
            else
            {
                m_bPhaseDone = 0;
                m_byRunState = DISPLAY_RUN_EXIT;
                if (m_FrameImage.m_pData != nullptr)
                    memset(m_FrameImage.m_pData, 0, FrameBytes());
            }
            return;
        }
        {
            // The hold starts: its length in render ticks, and the hold timer for its time.
            const uint32_t dwHold = frame.m_dwHoldTime;
            const uint64_t qwTicks = static_cast<uint64_t>(m_byFrameRate) * dwHold / 100;
            m_byRunState = DISPLAY_RUN_HOLD;
            m_dwHoldTicksLeft = qwTicks > 0 ? static_cast<uint32_t>(qwTicks - 1) : 0;
            s_byBootCounter = 1;
            s_byTravelToggle = 0;
            tx_timer_deactivate(&m_DisplayTimer);
            tx_timer_change(&m_DisplayTimer, dwHold, 0);
            tx_timer_activate(&m_DisplayTimer);
            m_byFrameTicks = 0;
        }
        HoldStep(byComposed, bBankChanged);
        return;

    case DISPLAY_RUN_HOLD:
        HoldStep(byComposed, bBankChanged);
        return;

    case DISPLAY_RUN_EXIT:
        if (m_bPhaseDone)
        {
            GetNextFrame();
            return;
        }
        m_bPhaseDone = 1;
        ParseCurrentFrame();
        SetFrameReady();
        return;

    default:
    {
        // The boot screens: a page every two seconds (one without sign sections, whose tick
        // also counts at the top).
        const uint8_t byOld = s_byBootCounter++;
        if (byOld < 2u * m_byFrameRate)
            return;
        if (DisplayBootSequence())
        {
            m_bBootDone = 1;
            m_byRunState = DISPLAY_RUN_LOAD;
            if (m_dwStartMode != 0)
            {
                // The mode kept through the start-up comes back with its source.
                SetMode(static_cast<uint8_t>(m_dwStartMode), m_byTestPattern, 0);
                m_byModeSource = static_cast<uint8_t>(m_dwStartMode >> 8);
            }
        }
        SetFrameReady();
        s_byBootCounter = 0;
        return;
    }
    }
}

void CDisplay::HoldStep(uint8_t byComposed, uint8_t bBankChanged)
{
    const CFrame& frame = m_Message.m_Frame;
    // A still frame whose picture has settled: a pass over the same text layer draws what the
    // images hold. When its text is the same at every drawing too, the refreshes of the text
    // layer keep their pace but leave the layer as it is.
    const bool bSettled = byComposed == DISPLAY_COMPOSED_HOLD;
    const bool bKeepText = bSettled && m_bTextKept;
    auto refreshText = [this, bKeepText]()
    {
        if (bKeepText)
            m_byFrameTicks = 0;
        else
            SetTextToRender(&m_byFrameTicks);
    };
    // The hold has ended: the windows draw their text again and the exit starts with the next
    // render pass.
    auto startExit = [this]()
    {
        SetTextToRender(&m_byFrameTicks);
        ResetAllWindowStates(false);
        m_byRunState = DISPLAY_RUN_EXIT;
        m_bExitStart = 1;
        m_bPhaseDone = 0;
    };

    // The text layer is refreshed at the intervals of the frame rate: at once after new
    // real-time data, then alternately after a seventh and a tenth of a second.
    if ((m_byRTDFlags & 1) != 0 && (s_byTravelToggle == 0 || m_byFrameTicks >= m_byRefreshTicks12))
    {
        refreshText();
        m_byRTDFlags &= static_cast<uint8_t>(~1u);
        s_byTravelToggle = 1;
    }
    else if (s_byTravelToggle != 0)
    {
        if (m_byFrameTicks >= m_byRefreshTicks7)
        {
            refreshText();
            s_byTravelToggle = 0;
        }
    }
    else if (m_byFrameTicks >= m_byRefreshTicks10)
        refreshText();

    // Travelling text that has gone through starts again while the hold lasts.
    if (time_to_restart_traveling_text())
    {
        ResetAllWindowStates(true);
        SetTextToRender(&m_byFrameTicks);
        m_bPhaseDone = 0;
    }

    const uint32_t dwHold = frame.m_dwHoldTime;
    if (dwHold < kShortHold)
    {
        // A short hold is counted in render ticks, rounded up.
        s_byBootCounter++;
        const uint32_t dwThreshold =
            ((static_cast<uint32_t>(m_byFrameRate) * 10 / (100 / (dwHold == 0 ? 1 : dwHold)) + 9) % 256) / 10;
        if (s_byBootCounter < dwThreshold)
        {
            m_bPhaseDone = 1;
            return;
        }
        if (m_bSkipExit)
        {
            GetNextFrame();
            s_byBootCounter = 0;
            WaitHoldExpired();
            return;
        }
        if (frame.m_dwHoldEffect == kEffectHoldFlash)
        {
            m_Render.HoldTimeExpired(true);
            ParseCurrentFrame();
            SetFrameReady();
        }
        WaitHoldExpired();
        startExit();
        return;
    }

    if (m_bPhaseDone && m_dwHoldTicksLeft == 0)
    {
        // The hold timer has fired.
        tx_timer_deactivate(&m_DisplayTimer);
        if (m_bSkipExit)
            GetNextFrame();
        else
            startExit();
        return;
    }
    // Hold effects and changing fields are drawn again at every tick, unless nothing in the
    // frame can change: the frame is ready again as it is.
    m_bPhaseDone = 1;
    if (bSettled && !m_bTextTouched)
    {
        m_byComposed = DISPLAY_COMPOSED_HOLD;
        m_bBankChanged = bBankChanged;
        SetFrameReady();
        return;
    }
    const bool bTouched = m_bTextTouched != 0;
    m_bPassVaries = 0;
    m_bTextVaries = 0;
    const bool bStill = ParseCurrentFrame() != 0 && !m_bPassVaries && m_bPhaseDone;
    // A still pass that drew the text tells whether the text is the same at every drawing. The
    // picture settles with the next still pass over the same text layer: the previous image of
    // a frame effect lags one pass behind the display image.
    if (bStill && bTouched)
    {
        m_bTextKept = m_bTextVaries ? 0 : 1;
        m_byComposed = DISPLAY_COMPOSED_HOLD_FIRST;
    }
    else if (bStill)
    {
        const bool bSecond = byComposed == DISPLAY_COMPOSED_HOLD_FIRST || byComposed == DISPLAY_COMPOSED_HOLD;
        if (!bSecond)
            m_bTextKept = 0;
        m_byComposed = bSecond ? DISPLAY_COMPOSED_HOLD : DISPLAY_COMPOSED_HOLD_FIRST;
    }
    SetFrameReady();
}

// Blanking is the same picture every time.
void CDisplay::ShowBlank(uint8_t byComposed, uint8_t bBankChanged)
{
    if (byComposed == DISPLAY_COMPOSED_BLANK)
        m_bBankChanged = bBankChanged;
    else
        BlankDisplay();
    m_byComposed = DISPLAY_COMPOSED_BLANK;
}

// Run state 1 shows blank images with the heartbeat pixels and, without a card, the memory-error
// notice: the same picture while the heartbeat, the network flag and the card stay as they are.
void CDisplay::ShowIdle(uint8_t byComposed, uint8_t bBankChanged)
{
    const uint32_t dwKey = (m_bHeartbeatOn ? 1u : 0u) |
                           (m_bHeartbeatOn && Services().GetNetworkHeartbeatFlag() ? 2u : 0u) |
                           (g_SystemManager.IsCardReady() ? 0u : 4u);
    if (byComposed == DISPLAY_COMPOSED_IDLE && dwKey == m_dwComposedKey)
        m_bBankChanged = bBankChanged;
    else
    {
        BlankDisplay();
        DisplayHeartbeat();
    }
    m_byComposed = DISPLAY_COMPOSED_IDLE;
    m_dwComposedKey = dwKey;
}

void CDisplay::ImagesDrawn()
{
    m_byComposed = DISPLAY_COMPOSED_NONE;
    m_bBankChanged = 1;
}
