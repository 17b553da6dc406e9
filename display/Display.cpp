// The display core's start-up and threads: the render thread paced by the fixed-interval timer,
// the DMA thread that hands finished frames to the display logic, the hold timer, the mode
// setter, the heartbeat and the accessors the other subsystems use.
#include "Display.h"

#include "DisplayServices.h"
#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
uint8_t s_byHeartbeatCalls = 0; // the heartbeat call counter

// The render thread's stack: the display's own static area.
uint8_t s_abyRenderStack[DISPLAY_RENDER_STACK_SIZE];

constexpr UINT kRenderPriority = 11;
constexpr UINT kDmaPriority = 3;
constexpr ULONG kDmaStackSize = 1024;
constexpr ULONG kSpareBlockSize = 0x40000;
constexpr ULONG kTimerInitialTicks = 1;
constexpr uint16_t kStartValue = 100; // written to the display logic at start-up

// Outside sources of a mode change, as logged.
const char* const s_apszModeSources[] = {"INTERNAL", "KEST CMND", "DIAG WEB SERVICE", "ENCLOSTURE STATE"};
} // namespace

CDisplay::CDisplay(int nHeight, int nWidth)
    : SimpleParser(), m_bBootDone(0), m_TextImage(), m_bHeartbeatOn(0), m_byFrameRate(120), m_dwTickCount(0),
      m_wFitCount(0), m_wFitPeriod(3840), m_wDmaFitCount(0), m_bBootSequence(1), m_StypeManager(),
      m_dwStartMode(0), m_LoadNextMutex{}, m_EventFlags{}, m_RenderThread{}, m_DisplayTimer{}, m_DMAThread{},
      m_dwHoldTicksLeft(0), m_byFrameTicks(0), m_byRTDFlags(0), m_bSelectFramePending(0), m_bFrameSelected(0),
      m_DisplayDriver(), m_bFrameEffectPending(0), m_nSignConfigA(0), m_nSignConfigB(0), m_bDoubleFace(0),
      m_byFaceCount(0), m_Render(this), m_dwEntryId(0), m_bPhaseDone(0), m_bSkipExit(0), m_nHeight(nHeight),
      m_nWidth(nWidth), m_bPastWindowLimit(0), m_szWindowLimitName{}, m_byWindowIndex(0),
      m_bPlaylistChanged(0), m_byRunState(DISPLAY_RUN_LOAD), m_byMode(0), m_byTestPattern(0),
      m_dwFrameIndex(0), m_byRefreshTicks12(0), m_byRefreshTicks10(0), m_byRefreshTicks7(0), m_bExitStart(0),
      m_byCalFaceCount(1), m_pSimpleFont(nullptr), m_bProductFlag(0), m_wPatternStep(0), m_dwDriverConfigA(0),
      m_dwDriverConfigB(0), m_byModeSource(0), m_byCalState(1), m_byCalStep(0), m_pBank1(nullptr),
      m_pBank2(nullptr), m_byBank(0), m_dwModuleDimming(100),
      m_pDisplayServices(&CDisplayServices::Default()), m_awLineStart{}, m_TravelTime{},
      m_bTravelTimeTaken(0), m_nTemperatureCache(-200), m_pRenderStack(s_abyRenderStack),
      m_bKernelObjects(0), m_apAllocations{}, m_byComposed(DISPLAY_COMPOSED_NONE), m_dwComposedKey(0),
      m_bTextKept(0), m_bTextVaries(0), m_bBankChanged(1), m_byBrightnessShown(0)
{
    memset(m_szMessageName, 0, sizeof m_szMessageName);
    m_Render.SetControlCodeFlag(&m_bControlCode);
    m_Render.SetFrameEffectPendingFlag(&m_bFrameEffectPending);
    SetMode(0, 0, 0);
    tx_mutex_create(&m_LoadNextMutex, "LoadNextMutex", TX_NO_INHERIT);
}

CDisplay::~CDisplay()
{
    for (uint8_t*& p : m_apAllocations)
    {
        free(p);
        p = nullptr;
    }
}

void CDisplay::SetDisplayServices(CDisplayServices* pServices)
{
    m_pDisplayServices = pServices != nullptr ? pServices : &CDisplayServices::Default();
}

// --- Start-up ---------------------------------------------------------------------------------

int CDisplay::Initialize(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp,
                         unsigned short wGamma, int nSignConfigA, int nSignConfigB,
                         _Turvo4_SIGN_CONFIG* pTurvoConfig, _SRNK4_SIGN_CONFIG* pSarnik4Config)
{
    Configure(pFrame, nHeight, nWidth, byBpp, wGamma, nSignConfigA, nSignConfigB, pTurvoConfig,
              pSarnik4Config);
    if (m_DisplayDriver.Sarnik4_ID_Enable())
        m_Sarnik4DiagTask.Init(&m_DisplayDriver);
    bus_write16(DL_START_VALUE, kStartValue);

    if (tx_event_flags_create(&m_EventFlags, "DISPLAY_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create DISPLAY ERROR");
        return 0;
    }
    m_bKernelObjects = 1;

    // A block the display takes from the byte pool and gives back once its threads exist.
    void* pBlock = nullptr;
    if (tx_byte_allocate(&g_BytePool, &pBlock, kSpareBlockSize, TX_NO_WAIT) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_byte_allocate DISPLAY ERROR");
        return 0;
    }
    if (tx_thread_create(&m_RenderThread, "Render Task", DisplayThreadProc, reinterpret_cast<ULONG_PTR>(this),
                         m_pRenderStack, DISPLAY_RENDER_STACK_SIZE, kRenderPriority, kRenderPriority,
                         TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create DISPLAY ERROR");
        tx_byte_release(pBlock);
        return 0;
    }
    void* pDmaStack = malloc(kDmaStackSize);
    if (pDmaStack == nullptr ||
        tx_thread_create(&m_DMAThread, "Display DMA Task", DisplayDMAThreadProc,
                         reinterpret_cast<ULONG_PTR>(this), pDmaStack, kDmaStackSize, kDmaPriority,
                         kDmaPriority, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create DISPLAY HDWR ERROR");
        tx_byte_release(pBlock);
        return 0;
    }
    // The hold timer: its callback gets the display it belongs to.
    if (tx_timer_create(&m_DisplayTimer, "Display Timer", timer_expiration_callback,
                        reinterpret_cast<ULONG_PTR>(this), kTimerInitialTicks, kTimerInitialTicks,
                        TX_NO_ACTIVATE) != TX_SUCCESS)
    {
        tx_byte_release(pBlock);
        return 0;
    }
    tx_byte_release(pBlock);
    return 1;
}

// --- Threads ----------------------------------------------------------------------------------

void CDisplay::DisplayThreadProc(ULONG_PTR input)
{
    CDisplay* pThis = reinterpret_cast<CDisplay*>(input);
    for (;;)
    {
        ULONG dwActual = 0;
        tx_event_flags_get(&pThis->m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_AND_CLEAR, &dwActual,
                           TX_WAIT_FOREVER);
        // A tick whose lock does not come within the wait is skipped.
        if (tx_mutex_get(&pThis->m_LoadNextMutex, DISPLAY_LOAD_WAIT_TICKS) != TX_SUCCESS)
            continue;
        pThis->LoadIt();
        tx_mutex_put(&pThis->m_LoadNextMutex);
    }
}

void CDisplay::DisplayDMAThreadProc(ULONG_PTR input)
{
    CDisplay* pThis = reinterpret_cast<CDisplay*>(input);
    for (;;)
    {
        ULONG dwActual = 0;
        tx_event_flags_get(&pThis->m_EventFlags, DISPLAY_EVENT_DMA_TICK, TX_AND_CLEAR, &dwActual,
                           TX_WAIT_FOREVER);
        pThis->DisplayIt();
    }
}

// The hold time ran out: a render tick now, and the next timer-paced one a whole period later.
void CDisplay::timer_expiration_callback(ULONG_PTR input)
{
    CDisplay* pThis = reinterpret_cast<CDisplay*>(input);
    if (pThis == nullptr)
        return;
    tx_event_flags_set(&pThis->m_EventFlags, DISPLAY_EVENT_RENDER_TICK | DISPLAY_EVENT_HOLD_EXPIRED, TX_OR);
    pThis->m_dwHoldTicksLeft = 0;
    pThis->m_wFitCount = 0;
}

// The bank just finished goes to the display logic while m_DisplayImage already points at the
// other bank, which starts as a copy of it.
void CDisplay::DisplayIt()
{
    if (m_DisplayDriver.DMABusy())
        return;
    ULONG dwActual = 0;
    if (tx_event_flags_get(&m_EventFlags, DISPLAY_EVENT_FRAME_READY, TX_AND_CLEAR, &dwActual, TX_NO_WAIT) !=
        TX_SUCCESS)
        return;
    // Nothing was drawn into the bank since the display logic was given its picture, the
    // brightness is the one it had then, and that picture's transfer ended (a transfer given up
    // may have left part of it): the logic shows this frame already. (The flag is taken here
    // before the render thread can draw again: that thread draws only once the frame is taken,
    // and gets the processor only when this one waits, in the copy below at the earliest.)
    const uint8_t byBrightness = m_DisplayDriver.GetBrightness();
    if (!m_bBankChanged && byBrightness == m_byBrightnessShown && !m_DisplayDriver.m_bTransferGivenUp)
        return;
    if (m_DisplayDriver.m_bFrameDmaEnable && m_DisplayDriver.m_bLogicLoaded)
    {
        m_bBankChanged = 0;
        m_byBrightnessShown = byBrightness;
    }
    unsigned char* pData = m_DisplayImage.m_pData;
    const int nHeight = m_DisplayImage.m_wHeight;
    const int nWidth = m_DisplayImage.m_wWidth;
    BankSwap();
    m_DisplayDriver.CopyToDualPort(pData, nHeight, nWidth, 0);
}

void CDisplay::RestartDisplayTask()
{
    if (!m_bKernelObjects)
        return; // not started yet: there is no render thread to replace
    tx_timer_deactivate(&m_DisplayTimer);
    m_wFitCount = 0;
    m_byFrameTicks = 0;
    tx_thread_terminate(&m_RenderThread);
    // The old thread may have stopped in the middle of a picture.
    ImagesDrawn();
    tx_thread_delete(&m_RenderThread);
    tx_thread_create(&m_RenderThread, "Display Task", DisplayThreadProc, reinterpret_cast<ULONG_PTR>(this),
                     m_pRenderStack, DISPLAY_RENDER_STACK_SIZE, kRenderPriority, kRenderPriority,
                     TX_NO_TIME_SLICE, TX_AUTO_START);
    tx_event_flags_set(&m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_OR);
    m_DisplayDriver.m_bFrameDmaEnable = 1;
}

void CDisplay::SetFrameReady()
{
    tx_event_flags_set(&m_EventFlags, DISPLAY_EVENT_FRAME_READY, TX_OR);
}

// The hold timer was started for the hold's whole length, so its expiry is due within it; the
// wait is bounded so that a timer stopped meanwhile cannot hold the render thread for ever.
void CDisplay::WaitHoldExpired()
{
    ULONG dwActual = 0;
    tx_event_flags_get(&m_EventFlags, DISPLAY_EVENT_HOLD_EXPIRED, TX_AND_CLEAR, &dwActual,
                       DISPLAY_LOAD_WAIT_TICKS);
}

// --- Modes and the playlist ---------------------------------------------------------------------

void CDisplay::SetMode(unsigned char byMode, unsigned char bySub, unsigned char bySource)
{
    if (byMode == 8)
    {
        Services().DebugSerialPort(false);
        SetFrame(0);
        m_bFrameSelected = 0;
        return;
    }
    if (byMode != m_byMode && bySource != 0)
    {
        char szText[64];
        if (bySource < sizeof s_apszModeSources / sizeof s_apszModeSources[0])
            snprintf(szText, sizeof szText, "SRCE: %s\n\r", s_apszModeSources[bySource]);
        else
            snprintf(szText, sizeof szText, "SRCE: %u\n\r", static_cast<unsigned>(bySource));
        g_Log.AddEntry(22, szText);
    }
    m_byMode = byMode;
    m_byModeSource = bySource;
    if (byMode == 2 || byMode == 11)
    {
        m_byTestPattern = bySub;
        m_wPatternStep = 0xFFFF;
    }
    SetFrame(0);
    m_bFrameSelected = 0;
}

void CDisplay::Reset(unsigned char byClearSize)
{
    m_byMode = 5;
    if (byClearSize != 0)
    {
        bus_write16(DL_HEIGHT, 0);
        bus_write16(DL_WIDTH, 0);
    }
    for (;;)
    {
        mon_pioclr(0, 0x12);
        mon_appexit(0);
    }
}

void CDisplay::PlaylistChange()
{
    m_bPlaylistChanged = 1;
    m_bSelectFramePending = 0;
    SetFrame(0);
    m_bFrameSelected = 0;
}

char* CDisplay::GetCurrentMessageName(unsigned long* pdwEntryId)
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

// --- Heartbeat --------------------------------------------------------------------------------

// The pixel changes on every third call (every 1.5 s); the watchdog is served on every call.
void CDisplay::Heartbeat()
{
    const uint8_t byBefore = s_byHeartbeatCalls++;
    if (byBefore > 1)
    {
        m_bHeartbeatOn = m_bHeartbeatOn ? 0 : 1;
        s_byHeartbeatCalls = 0;
    }
    ToggleWatchdog();
}

void CDisplay::ToggleWatchdog()
{
    mon_watchdog();
}

// The heartbeat is drawn in the last row of the display, or of the second sign section (of the
// only one when there is one).
void CDisplay::DisplayHeartbeat()
{
    int y = m_DisplayImage.m_wHeight - 1;
    const CStype* pSection = m_StypeManager.m_nCount >= 2   ? m_StypeManager.GetEntry(1)
                             : m_StypeManager.m_nCount == 1 ? m_StypeManager.GetEntry(0)
                                                            : nullptr;
    if (pSection != nullptr)
        y = pSection->m_nHeight - 1;
    if (m_bHeartbeatOn)
    {
        const int x = m_DisplayImage.m_wWidth - 1;
        m_Render.SetPixel(&m_DisplayImage, x, y, COLOR_FULL_ON);
        if (Services().GetNetworkHeartbeatFlag())
            m_Render.SetPixel(&m_DisplayImage, x - 1, y, COLOR_FULL_ON);
    }
    if (!g_SystemManager.IsCardReady())
        DisplayMemoryError();
}
