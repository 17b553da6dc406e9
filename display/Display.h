// The display core: the message parser's callbacks that compose frames, the two frame banks,
// the render thread's per-tick state machine with its display modes and run states, the DMA
// thread that hands finished frames to the display logic, and the heartbeat.
#pragma once

#include "Calibrate.h"
#include "DisplayDriver.h"
#include "Image.h"
#include "Render.h"
#include "Sarnik4DiagTask.h"
#include "SimpleParser.h"
#include "StypeManager.h"
#include "WindowState.h"
#include "tx_api.h"

#include <cstdint>
#include <ctime>

class CDisplayServices;
class CScreenServices;
class COstrelFont;

// "DISPLAY_EVENT_FLAGS" bits.
#define DISPLAY_EVENT_RENDER_TICK 0x1u
#define DISPLAY_EVENT_HOLD_EXPIRED 0x2u
#define DISPLAY_EVENT_FRAME_READY 0x4u
#define DISPLAY_EVENT_DMA_TICK 0x8u

// Run states.
#define DISPLAY_RUN_BOOT 0
#define DISPLAY_RUN_LOAD 1
#define DISPLAY_RUN_ENTRY 2
#define DISPLAY_RUN_HOLD 3
#define DISPLAY_RUN_EXIT 4

// Window states: one per window of a frame (1-128) and one more.
#define DISPLAY_WINDOW_STATES 129
#define DISPLAY_NAME_SIZE 256
#define DISPLAY_FIELD_SIZE 256 // the text a data field becomes
// Render thread stack, in the display's own static area.
#define DISPLAY_RENDER_STACK_SIZE 0x40000u
// "LoadNextMutex" waits.
#define DISPLAY_LOAD_WAIT_TICKS 500u
// Buffers of one configuration: eight images, the driver's frame, eleven parser images.
#define DISPLAY_ALLOCATIONS 20
// What the images hold from the render tick before, when a tick may leave them as they are.
#define DISPLAY_COMPOSED_NONE 0       // anything: the tick draws
#define DISPLAY_COMPOSED_BLANK 1      // blank images (standby, display error, brightness 0)
#define DISPLAY_COMPOSED_IDLE 2       // blank images with the heartbeat of run state 1
#define DISPLAY_COMPOSED_HOLD_FIRST 3 // one pass of a still hold; the previous image may lag
#define DISPLAY_COMPOSED_HOLD 4       // a still hold: a pass over the same text layer draws the same

// The counters the test patterns share: one set for the program's life, all 0 at start.
struct TEST_PATTERN_STATE
{
    uint16_t wColorIndex;
    uint8_t bySubPattern; // pattern 0
    uint8_t byOffset;     // patterns 0, 9, 10 and 19
    uint8_t byFanZone;    // patterns 7 and 8
    uint8_t byDiagSub;    // pattern 11
    uint8_t byDiagFace;
    uint8_t byDiagPhase;
    uint8_t byTriadColor; // pattern 19
    uint8_t byTriadRowColor;
    uint8_t byGradientDivider; // pattern 18
    uint8_t byGradientColor;
    uint32_t dwGradientValue;
};
extern TEST_PATTERN_STATE g_TestPatternState;

class CDisplay : public SimpleParser
{
  public:
    CDisplay(int nHeight, int nWidth);
    ~CDisplay() override;

    // --- Parser callbacks (composing frames) -----------------------------------------------------
    void OnHorizontalJustification() override;
    void OnWindowFound() override;
    void OnFrameFound() override;
    void OnEndFrame() override;
    void OnEndWindow() override;
    void OnEndDimRendering() override;
    void OnRenderText(bool bRender) override;
    void OnLineBreakFound(bool bRender) override;
    void OnOutputFound() override;
    int GetHeight() override { return m_nHeight; }
    int GetWidth() override { return m_nWidth; }
    void ClearPrevious() override;
    CImage* GetDisplayImage() override { return &m_TextImage; }
    // Attaches the next message of the playlist to the parser: 1 when one is attached.
    virtual int LoadNextMessage() = 0;
    // The font of that name (a built-in one when none is found).
    virtual COstrelFont* GetOstrelFont(const char* pszName) = 0;
    // One page of the start-up screens per call; 1 when they have ended.
    virtual int DisplayBootSequence() { return 1; }
    virtual int DisplayDefrag() { return 1; }

    // --- Start-up and configuration ------------------------------------------------------------
    // Once, on the boot thread, with the configuration record's values: configures the display,
    // creates "DISPLAY_EVENT_FLAGS", "Render Task" (suspended: the boot thread resumes it),
    // "Display DMA Task" and "Display Timer". 1 on success, 0 after logging the failure.
    int Initialize(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp, unsigned short wGamma,
                   int nSignConfigA, int nSignConfigB, _Turvo4_SIGN_CONFIG* pTurvoConfig,
                   _SRNK4_SIGN_CONFIG* pSarnik4Config);
    // Buffers, depth, the display driver, the frame rate from the logic's refresh rate, sign
    // sections and the module-link tables.
    void Configure(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp, unsigned short wGamma,
                   int nSignConfigA, int nSignConfigB, _Turvo4_SIGN_CONFIG* pTurvoConfig,
                   _SRNK4_SIGN_CONFIG* pSarnik4Config);
    // The loaded logic image is of that kind (its name begins so).
    bool IsCustomPlarion();
    bool IsVGAEmulator();
    bool IsDravinRetro();
    bool IsKellumRetro();
    // "MEMORY ERROR" in the top-left corner.
    void DisplayMemoryError();

    // --- Threads ----------------------------------------------------------------------------------
    static void DisplayThreadProc(ULONG_PTR input);
    static void DisplayDMAThreadProc(ULONG_PTR input);
    static void timer_expiration_callback(ULONG_PTR input);
    // One render tick (render thread, under "LoadNextMutex").
    void LoadIt();
    // One DMA tick: the finished bank goes to the display logic.
    void DisplayIt();
    // Replaces the render thread (as "Display Task") and gives it a tick at once.
    void RestartDisplayTask();
    void ShutdownDisplayThread() {}

    // --- Modes, playlist, heartbeat ------------------------------------------------------------
    // Mode 8 is never stored; modes 2 and 11 take the test pattern from bySub. A change of mode
    // by an outside source (1-3) is logged.
    void SetMode(unsigned char byMode, unsigned char bySub, unsigned char bySource);
    // Hands control to the boot monitor in the reset mode; never returns.
    void Reset(unsigned char byClearSize);
    // The playlist changed: the next run tick loads the next message.
    void PlaylistChange();
    // The running message's name (its playlist entry id through pdwEntryId), or the name of a
    // mode that shows no message.
    char* GetCurrentMessageName(unsigned long* pdwEntryId);
    // The message the display loaded last, whatever the mode shows now: it holds the message's
    // file until its next load. Empty while it loads and when it holds none.
    const char* GetLoadedMessageName() const { return m_szMessageName; }
    // Called by the system thread every 50 ticks; also serves the watchdog.
    void Heartbeat();
    void ToggleWatchdog();
    // The heartbeat pixel, and "MEMORY ERROR" without a card.
    void DisplayHeartbeat();

    // --- Frame banks and frame selection ---------------------------------------------------------
    void BankSwap();
    // Starts the next frame of the message, or the next message after its last frame.
    void GetNextFrame();
    void ResetAllWindowStates(bool bClearText);
    // Clears the text layer so that the windows draw their text again; *pbyTicks := 0.
    void SetTextToRender(unsigned char* pbyTicks);
    // Every render tick with sign sections: each section to its port.
    void MultiModeCopyToDualPort();
    unsigned char* TempGetDisplayReadFromPointer(unsigned int* pnHeight, unsigned int* pnWidth,
                                                 unsigned char* pbyRunState, unsigned char* pbyWindowIndex,
                                                 unsigned int* pnFrameIndex, unsigned char* pszName);

    // --- Text layout and data fields -------------------------------------------------------------
    unsigned int WordWrap(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                          CTextFormat* pFormat, CImage* pImage, unsigned int nHeight, unsigned int nWidth,
                          unsigned char* pbyCounter, COstrelFont* pFont);
    // All travelling windows of the running hold have reached their ends.
    bool time_to_restart_traveling_text();
    // A real-time-data field's text into pOut (at most nSize - 1 bytes and a zero); *pbApplied
    // is set when its attribute record changed the text format. The text's length.
    unsigned int RenderRTD(char* pOut, unsigned int nSize, bool* pbApplied);
    // Justifies a text of width bytes in place among blanks: 0 as it is, 1 left, 2 right, 3 centre.
    static void SetRTDJustification(char* pText, int nWidth, unsigned char byJustification);

    // --- Screens the state machine shows -----------------------------------------------------------
    void BlankDisplay();
    // Fills the text layer with transparent over its whole size.
    void ClearTextLayer();
    // One render tick of the test pattern of modes 2, 6 and 11: redrawn about every 1.5 s (the
    // gradient, pattern 18, steps at every tick).
    void DisplayTestPattern();
    // The gradient moving right: one step on every third call.
    void RenderGradientTestPattern();
    // The calibration cursor (a frame and four arms, in off) around the cursor rectangle.
    void DrawCursor(CImage* pImage);
    // Text centred in the box, full on, in the font "07x04_1.fnt".
    void SimpleRenderTextString(int x, int y, int w, int h, const char* pszText);
    // Text at the top left of the box in one colour and the system font.
    void SimpleRenderTextStringLeft(int x, int y, int w, int h, const char* pszText, unsigned long dwColor);
    // One step of the start-up calibration pass over the faces' calibration files.
    void CalibrationInit();
    // One of the 32 frames that send the calibration image after a calibration command.
    void SendCalibrationFrame();
    // The manual calibration of the pixels under the cursor: with bAbsolute the colour
    // r << 16 | g << 8 | b, else r, g and b added as signed values (each byte kept in -127..127).
    void WriteManualCalData(unsigned char r, unsigned char g, unsigned char b, bool bAbsolute);

    // What the display uses of the neighbouring subsystems; null for the firmware's own.
    void SetDisplayServices(CDisplayServices* pServices);
    CDisplayServices& Services() { return *m_pDisplayServices; }
    // What the test patterns and start-up pages read of the neighbours; null for the firmware's.
    void SetScreenServices(CScreenServices* pServices) { m_pScreenServices = pServices; }
    CScreenServices& Screens();

    // --- Members --------------------------------------------------------------------------------
    uint8_t m_bBootDone;               // the boot screens have finished
    CImage m_TextImage;                // text layer, transparent where no text is
    uint8_t m_bHeartbeatOn;            // heartbeat pixel shown
    uint8_t m_byFrameRate;             // render ticks per second
    uint32_t m_dwTickCount;            // render ticks; the schedule thread zeroes it
    uint16_t m_wFitCount;              // fixed-interval-timer interrupts toward the next render tick
    uint16_t m_wFitPeriod;             // ... per render tick
    uint16_t m_wDmaFitCount;           // ... toward the next DMA tick
    uint8_t m_bBootSequence;           // show the boot screens ("bseq")
    CStypeManager m_StypeManager;      // sign sections
    CCalibrate m_Calibrate;            // calibration images and the calibration cursor
    uint32_t m_dwStartMode;            // display mode to apply once the boot screens have finished
    TX_MUTEX m_LoadNextMutex;          // "LoadNextMutex"
    TX_EVENT_FLAGS_GROUP m_EventFlags; // "DISPLAY_EVENT_FLAGS"
    TX_THREAD m_RenderThread;          // "Render Task" (after a restart "Display Task")
    TX_TIMER m_DisplayTimer;           // "Display Timer"
    TX_THREAD m_DMAThread;             // "Display DMA Task"
    uint32_t m_dwHoldTicksLeft;        // render ticks of the running hold less one; 0 once it has ended
    uint8_t m_byFrameTicks;            // render ticks since the text layer was refreshed
    uint8_t m_byRTDFlags;              // bit 0: new real-time data arrived
    uint8_t m_bSelectFramePending;     // a frame was chosen by command; the next tick starts it
    uint8_t m_bFrameSelected;          // the frame being started was chosen by command
    CDisplayDriver m_DisplayDriver;
    CSarnik4DiagTask m_Sarnik4DiagTask; // the module link's diagnostics thread
    uint8_t m_bFrameEffectPending; // the frame's own effect runs at the end of the frame
    int m_nSignConfigA;            // module height in pixels
    int m_nSignConfigB;            // module width in pixels
    uint8_t m_bDoubleFace;         // "fc" was "DF"
    uint8_t m_byFaceCount;         // number of faces ("fc")
    CRender m_Render;
    char m_szMessageName[DISPLAY_NAME_SIZE]; // name of the running message
    uint32_t m_dwEntryId;                    // playlist entry id of the running message
    uint8_t m_bPhaseDone;                    // set before each render pass; an unfinished effect clears it
    uint8_t m_bSkipExit;                     // neither the frame nor a window has an exit effect
    CImage m_PreviousImage;                  // outgoing content
    CImage m_FrameImage;                     // the new frame
    CImage m_DisplayImage;                   // what the effects draw into: the current frame bank
    CImage m_WorkImage;                      // scratch, the travelling-text layer
    CImage m_CalImage;                       // calibration image
    CImage m_SectionImage;                   // one sign section
    int m_nHeight;
    int m_nWidth;
    CWindowState& CurrentWindowState()
    {
        return m_bPastWindowLimit ? m_SpareWindowState : m_WindowStates[m_byWindowIndex];
    }
    CWindowState m_WindowStates[DISPLAY_WINDOW_STATES];
    CWindowState m_FrameState;
    // A window past the last state: it plays without effects, on a state of its own that starts
    // afresh with each window, so that no two windows ever step one effect together.
    CWindowState m_SpareWindowState;
    uint8_t m_bPastWindowLimit;                  // the window being parsed is one of those
    char m_szWindowLimitName[DISPLAY_NAME_SIZE]; // the message last logged for such windows
    uint8_t m_byWindowIndex;                     // window being parsed in the current frame
    uint8_t m_bPlaylistChanged;                  // set by PlaylistChange
    uint8_t m_byRunState;       // 0 boot screens, 1 load next message, 2 entry, 3 hold, 4 exit
    uint8_t m_byMode;           // display mode
    uint8_t m_byTestPattern;    // test pattern of modes 2 and 11
    uint32_t m_dwFrameIndex;    // frames started of the running message
    uint8_t m_byRefreshTicks12; // frame rate / 12, / 10 and / 7: text refresh intervals of a hold
    uint8_t m_byRefreshTicks10;
    uint8_t m_byRefreshTicks7;
    uint8_t m_bExitStart;       // the exit phase starts with the next render pass
    uint8_t m_byCalFaceCount;   // faces to calibrate
    COstrelFont* m_pSimpleFont; // font of the simple text writers
    uint8_t m_bProductFlag;     // product family from "type": 0 "PLARN", 1 "GP"
    uint16_t m_wPatternStep;    // step of the running test pattern; 0xFFFF restarts it
    uint32_t m_dwDriverConfigA; // "DVI" "x"
    uint32_t m_dwDriverConfigB; // "DVI" "y"
    uint8_t m_byModeSource;     // source of the last mode change, 0-3
    uint8_t m_byCalState;       // 0 idle, 1 load the calibration files, 2 send calibration frames
    uint8_t m_byCalStep;        // step of the custom calibration sequence
    uint8_t* m_pBank1;
    uint8_t* m_pBank2;
    uint8_t m_byBank;           // bank that m_DisplayImage uses, 1 or 2
    uint32_t m_dwModuleDimming; // "t_mod": the Zentrion dimming percentage as configured

  protected:
    // The phase's effect id and rate of the frame or the window.
    static void PhaseEffect(uint8_t byPhase, uint32_t dwEntry, uint32_t dwHold, uint32_t dwExit,
                            uint32_t dwEntryRate, uint32_t dwHoldRate, uint32_t dwExitRate,
                            uint8_t* pbyEffect, int* pnRate);
    // The text of a data field (or the literal run) of the current window; its length, 0 for
    // nothing to draw. pText receives where the text is (pBuffer, or the run itself).
    unsigned int FieldText(char* pBuffer, unsigned int nSize, char** ppText, bool bTravelling,
                           CWindowState* pState, bool* pbRtdApplied, CTextFormat* pSaved);
    // Draws or measures one run of a window that does not travel, wrapping it when asked.
    void RenderWindowText(char* pText, unsigned int nLength, bool bRender, COstrelFont* pFont);
    // The hold step of a render tick, given what the images held when the tick began and whether
    // the bank differed then from the display logic's picture.
    void HoldStep(uint8_t byComposed, uint8_t bBankChanged);
    // Blank images, and those of run state 1 while no message plays, unless the images hold
    // them already (the bank is then as it was).
    void ShowBlank(uint8_t byComposed, uint8_t bBankChanged);
    void ShowIdle(uint8_t byComposed, uint8_t bBankChanged);
    // The tick draws: the images hold no picture a later tick may keep.
    void ImagesDrawn();
    // A pass of the hold steps this effect: one that moves makes the pass vary.
    void NoteEffect(uint8_t byEffect);
    // Bytes of one image of the display (height x width x bytes per pixel).
    uint32_t FrameBytes() const;
    void SetFrameReady();
    // Waits for the hold timer's expiry (bounded: it is due within the hold).
    void WaitHoldExpired();
    // Sets up an image of the display's size on a buffer of dwSize bytes.
    void SetUpImage(CImage& image, uint8_t* pData, uint32_t dwSize, uint8_t byBpp, uint8_t byBytes);
    // One line of text in a box through the parser's window, first line and text format, which
    // are given back afterwards: justified (0 left or top, 1 centre, 2 right or bottom).
    void RenderSimpleText(int x, int y, int w, int h, const char* pszText, unsigned long dwColor,
                          const char* pszFont, uint8_t byVJustification, uint8_t byHJustification);

    CDisplayServices* m_pDisplayServices;
    CScreenServices* m_pScreenServices = nullptr;
    uint16_t m_awLineStart[CWindow::MAX_LINES]; // each line's justified start of the drawing pass
    struct tm m_TravelTime;                     // the time travelling time fields show, taken when they start
    uint8_t m_bTravelTimeTaken;
    int m_nTemperatureCache;                       // kept by travelling temperature fields
    uint8_t* m_pRenderStack;                       // the render thread's stack area
    uint8_t m_bKernelObjects;                      // the event group exists
    uint8_t* m_apAllocations[DISPLAY_ALLOCATIONS]; // every buffer Configure took, freed with the display

    // Work left out while nothing changes. Render ticks that would draw what the images hold
    // already skip their drawing; DMA ticks whose frame is the one the display logic shows skip
    // the copy, the conversion and the transfer.
    uint8_t m_byComposed;        // DISPLAY_COMPOSED_*: what the images hold from the tick before
    uint32_t m_dwComposedKey;    // the idle picture's heartbeat pixels and memory-error notice
    uint8_t m_bTextKept;         // a still hold's text layer would be drawn again the same
    uint8_t m_bTextVaries;       // a pass drew text that may read otherwise later (fields, flash)
    uint8_t m_bBankChanged;      // the bank may differ from the display logic's picture
    uint8_t m_byBrightnessShown; // the brightness the display logic had with that picture
};
