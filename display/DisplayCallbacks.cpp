// The message parser's callbacks, which compose each frame: backgrounds into the frame image,
// text into the text layer, the text of each window laid over the frame, and one step of every
// window's and the frame's effect into the display image; text layout, data fields and
// travelling text.
#include "Display.h"

#include "DisplayServices.h"
#include "IOPort.h"
#include "Managers.h"
#include "OstrelFont.h"
#include "display_fields.h"
#include "text_layout.h"

#include <cstdio>
#include <cstring>

namespace
{
// OnFrameFound keeps this hold out of the end-of-frame effects, and NoteEffect counts it as still.
constexpr uint32_t kEffectHoldStatic = 71; // "HST": a frame hold stepped at the frame's start
constexpr uint32_t kFieldTextSize = 50;    // clock, temperature and humidity texts at most
constexpr uint8_t kHighestNumber = 3;      // counters and timers 0-3; a larger number counts as 1
// Put in the temperature cache when a travelling temperature text starts, so that a value kept
// from an earlier run is not taken for a reading of this one.
constexpr int kTemperatureUnread = -200;

// Tests an inclusive range, so the travelling effects' ids must stay consecutive from EFFECT_TLR
// to EFFECT_TBT, with no other effect numbered between them.
bool IsTravelling(uint32_t dwEffect)
{
    return dwEffect >= EFFECT_TLR && dwEffect <= EFFECT_TBT;
}

// A zero byte counts as blank because real-time data comes at a fixed length and may be padded
// with zeros; SetRTDJustification then trims it like a space.
bool IsBlank(char c)
{
    return c == ' ' || c == '\0';
}

// The colour bits of an attribute record as a pixel value of the depth; -1 for depths that keep
// the colour.
int64_t RtdColor(uint8_t byBits, uint8_t byDepth)
{
    // The result is 64 bits wide so that -1 cannot be mistaken for a colour. As an example, bits 3
    // give 0x00FFFF at depth 24 and 6 at depth 3.
    uint32_t dwColor = 0;
    // At these depths the bits change places: bit 0 becomes 4, bit 1 stays 2 and bit 2 becomes 1.
    if (byDepth >= 1 && byDepth <= 3)
        dwColor = ((byBits & 1) ? 4u : 0u) | ((byBits & 2) ? 2u : 0u) | ((byBits & 4) ? 1u : 0u);
    else if (byDepth == 6)
        dwColor = (byBits & 6) != 0 ? 0x3Fu : 0u;
    else if (byDepth == 8)
        dwColor = ((byBits & 2) ? 0x0Fu : 0u) | ((byBits & 4) ? 0xF0u : 0u);
    else if (byDepth == 15)
        dwColor = ((byBits & 1) ? 0x1Fu : 0u) | ((byBits & 2) ? 0x3E0u : 0u) | ((byBits & 4) ? 0xFC00u : 0u);
    else if (byDepth == 24)
        dwColor =
            ((byBits & 1) ? 0xFFu : 0u) | ((byBits & 2) ? 0xFF00u : 0u) | ((byBits & 4) ? 0xFF0000u : 0u);
    else
        return -1;
    return dwColor;
}
} // namespace

// Hold is the default, so a phase other than entry or exit gets the hold's pair. The effect id is
// cut to its low byte, and a rate above 0x7FFFFFFF is capped there, as it would turn negative in
// an int.
void CDisplay::PhaseEffect(uint8_t byPhase, uint32_t dwEntry, uint32_t dwHold, uint32_t dwExit,
                           uint32_t dwEntryRate, uint32_t dwHoldRate, uint32_t dwExitRate, uint8_t* pbyEffect,
                           int* pnRate)
{
    uint32_t dwEffect = dwHold;
    uint32_t dwRate = dwHoldRate;
    if (byPhase == DISPLAY_RUN_ENTRY)
    {
        dwEffect = dwEntry;
        dwRate = dwEntryRate;
    }
    else if (byPhase == DISPLAY_RUN_EXIT)
    {
        dwEffect = dwExit;
        dwRate = dwExitRate;
    }
    *pbyEffect = static_cast<uint8_t>(dwEffect);
    *pnRate = dwRate > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(dwRate);
}

// --- Frames and windows -----------------------------------------------------------------------

void CDisplay::OnFrameFound()
{
    const CFrame& frame = m_Message.m_Frame;
    const uint8_t byPhase = m_byRunState;
    const unsigned short wWidth = m_FrameImage.m_wWidth;
    const unsigned short wHeight = m_FrameImage.m_wHeight;
    // During the exit the background is not drawn again: the frame image must keep the frame
    // composed earlier, or the dark picture set below when the exit began.
    if (byPhase != DISPLAY_RUN_EXIT)
        m_Render.RenderBackground(0, 0, wWidth, wHeight, frame.m_dwBackgroundColor, &m_FrameImage,
                                  frame.m_pBackgroundImage);
    // This runs in the first exit pass only. A second run would copy the already darkened frame
    // image over the outgoing picture.
    if (m_bExitStart && byPhase == DISPLAY_RUN_EXIT)
    {
        // The exit starts from the frame as it was composed.
        m_bExitStart = 0;
        // With a frame exit effect the finished frame becomes the outgoing picture and the new one
        // is dark; the copy has to come before the fill. Without one, the previous image goes dark
        // and the frame image is kept, and OnWindowFound darkens only the opaque windows that have
        // an exit effect.
        if (frame.m_dwExitEffect != 0)
        {
            m_Render.BitBltIt(&m_PreviousImage, 0, 0, wWidth, wHeight, &m_FrameImage, 0, 0, 0,
                              TRANSPARENT_KEY_16);
            m_Render.PatBltIt(&m_FrameImage, 0, 0, wWidth, wHeight, COLOR_OFF);
        }
        else
            m_Render.PatBltIt(&m_PreviousImage, 0, 0, wWidth, wHeight, COLOR_OFF);
    }
    // Assumed until OnEndWindow or OnEndFrame meets an exit effect, so the value means something
    // only after the frame has been parsed to its end.
    m_bSkipExit = 1;

    // The frame's own effect of this phase runs at the end of the frame, after its windows;
    // without one (or with the static hold) it is stepped now.
    const bool bOwnEffect = (byPhase == DISPLAY_RUN_ENTRY && frame.m_dwEntryEffect != 0) ||
                            (byPhase == DISPLAY_RUN_EXIT && frame.m_dwExitEffect != 0) ||
                            (byPhase == DISPLAY_RUN_HOLD && frame.m_dwHoldEffect != kEffectHoldStatic);
    // The flag decides who steps the effects. While it stays 1, OnEndWindow does nothing and
    // OnEndFrame steps the whole frame; when it is lowered below, each window steps its own. In
    // the hold every effect except 71 counts as the frame's own, so a hold effect of 0 also leaves
    // the work to OnEndFrame.
    m_bFrameEffectPending = 1;
    if (bOwnEffect)
    {
        // Windows are numbered afresh in every pass, so that each finds the state it used in the
        // pass before.
        m_byWindowIndex = 0;
        m_bPastWindowLimit = 0;
        return;
    }
    uint8_t byEffect = 0;
    int nRate = 0;
    PhaseEffect(byPhase, frame.m_dwEntryEffect, frame.m_dwHoldEffect, frame.m_dwExitEffect,
                frame.m_dwEntryRate, frame.m_dwHoldRate, frame.m_dwExitRate, &byEffect, &nRate);
    NoteEffect(byEffect);
    // A result of 0 means that the effect has further steps. One such result in a pass is enough
    // to keep the phase running, as these callbacks never set m_bPhaseDone back to 1.
    if (m_Render.RenderEffect(0, 0, wWidth, wHeight, byEffect, nRate, &m_FrameState, byPhase,
                              &m_PreviousImage, &m_DisplayImage, &m_FrameImage, &m_WorkImage,
                              frame.m_pBackgroundImage, false) == 0)
        m_bPhaseDone = 0;
    m_bFrameEffectPending = 0;
    m_byWindowIndex = 0;
    m_bPastWindowLimit = 0;
}

// Prepares the window's area of the frame image and picks the window's state. It must run before
// the window's text callbacks and OnEndWindow, which reach that state through CurrentWindowState.
void CDisplay::OnWindowFound()
{
    const CWindow& window = m_Message.m_Window;
    // A transparent window leaves the frame image alone, so the frame's background and earlier
    // windows show through it.
    if (!window.m_byTransparency)
    {
        if (m_byRunState != DISPLAY_RUN_EXIT)
            m_Render.RenderBackground(static_cast<short>(window.m_wX), static_cast<short>(window.m_wY),
                                      window.m_wWidth, window.m_wHeight, window.m_dwBackgroundColor,
                                      &m_FrameImage, window.m_pBackgroundImage);
        else if (window.m_dwExitEffect != 0)
            m_Render.PatBltIt(&m_FrameImage, window.m_wX, window.m_wY, window.m_wWidth, window.m_wHeight,
                              COLOR_OFF);
    }
    // Windows 1-128 have states of their own. Later ones are shown without effects (a shared
    // state would keep one of them always waiting, and the effect would never end); the first
    // message that has such windows is logged.
    if (m_byWindowIndex < DISPLAY_WINDOW_STATES - 1)
    {
        // The index is raised before use: the first window takes state 1 and the 128th takes state
        // 128, the last element of the array. State 0 belongs to no window.
        m_byWindowIndex++;
        CWindowState& state = m_WindowStates[m_byWindowIndex];
        state.m_dwTextBase = 0;
        // Counts the passes that draw the text layer anew, not all passes; RenderWindowText hands
        // the counter to RenderTextString.
        if (m_bTextTouched)
            state.m_byRedrawCounter++;
        return;
    }
    // From here CurrentWindowState returns the spare state, and does so for every later window
    // until OnFrameFound lowers the flag.
    m_bPastWindowLimit = 1;
    // The spare state starts afresh in every pass, so an effect could not make progress on it.
    // That is why OnEndWindow puts effect 0 in place of the window's own.
    m_SpareWindowState.ResetWindowState(true);
    // Callbacks run at every pass, so the name is remembered to log a message once and not at each
    // tick. Only the last name is kept: two such messages playing in turn are logged at each
    // change.
    if (strcmp(m_szWindowLimitName, m_szMessageName) != 0)
    {
        snprintf(m_szWindowLimitName, sizeof m_szWindowLimitName, "%s", m_szMessageName);
        char szText[LOG_TEXT_LENGTH + 1];
        // The fixed words with the number 128 take 33 characters, so a name cut to LOG_TEXT_LENGTH
        // - 40 leaves the entry within the log's limit.
        snprintf(szText, sizeof szText, "WINDOWS PAST %d WITHOUT EFFECTS %.*s", DISPLAY_WINDOW_STATES - 1,
                 LOG_TEXT_LENGTH - 40, m_szMessageName);
        g_Log.AddEntry(3, szText);
    }
}

// Finishes a window when the frame has no effect of its own in this phase: its text is laid over
// the frame image, then its effect makes one step from there into the display image.
void CDisplay::OnEndWindow()
{
    // The frame's own effect moves all windows as one picture, so OnEndFrame lays the whole text
    // layer over the frame and no window effect is stepped.
    if (m_bFrameEffectPending)
        return;
    const CWindow& window = m_Message.m_Window;
    const uint8_t byPhase = m_byRunState;
    // Both images cover the whole display, hence the same coordinates on both sides. In the exit
    // the frame image either holds the text already or has been darkened, and text laid over it
    // again would spoil the exit.
    if (byPhase != DISPLAY_RUN_EXIT)
        m_Render.BitBltIt(&m_FrameImage, window.m_wX, window.m_wY, window.m_wWidth, window.m_wHeight,
                          &m_TextImage, window.m_wX, window.m_wY, COLOR_TRANSPARENT, TRANSPARENT_KEY_16);
    if (window.m_dwExitEffect != 0)
        m_bSkipExit = 0;
    uint8_t byEffect = 0;
    int nRate = 0;
    PhaseEffect(byPhase, window.m_dwEntryEffect, window.m_dwHoldEffect, window.m_dwExitEffect,
                window.m_dwEntryRate, window.m_dwHoldRate, window.m_dwExitRate, &byEffect, &nRate);
    if (m_bPastWindowLimit)
        byEffect = 0;
    // Noted after the replacement above, so a window past the limit does not make a still hold
    // count as moving.
    NoteEffect(byEffect);
    if (m_Render.RenderEffect(static_cast<short>(window.m_wX), static_cast<short>(window.m_wY),
                              window.m_wWidth, window.m_wHeight, byEffect, nRate, &CurrentWindowState(),
                              byPhase, &m_PreviousImage, &m_DisplayImage, &m_FrameImage, &m_WorkImage,
                              window.m_pBackgroundImage, true) == 0)
        m_bPhaseDone = 0;
}

// Steps the frame's own effect once all windows have been drawn into the frame image and the text
// layer. OnFrameFound has already stepped the effect when the flag is down.
void CDisplay::OnEndFrame()
{
    const CFrame& frame = m_Message.m_Frame;
    // Comes before the early return because the frame's exit effect must be noted whichever
    // callback steps the effects.
    if (frame.m_dwExitEffect != 0)
        m_bSkipExit = 0;
    if (!m_bFrameEffectPending)
        return;
    const uint8_t byPhase = m_byRunState;
    const unsigned short wWidth = m_FrameImage.m_wWidth;
    const unsigned short wHeight = m_FrameImage.m_wHeight;
    if (byPhase != DISPLAY_RUN_EXIT)
        m_Render.BitBltIt(&m_FrameImage, 0, 0, wWidth, wHeight, &m_TextImage, 0, 0, COLOR_TRANSPARENT,
                          TRANSPARENT_KEY_16);
    uint8_t byEffect = 0;
    int nRate = 0;
    PhaseEffect(byPhase, frame.m_dwEntryEffect, frame.m_dwHoldEffect, frame.m_dwExitEffect,
                frame.m_dwEntryRate, frame.m_dwHoldRate, frame.m_dwExitRate, &byEffect, &nRate);
    NoteEffect(byEffect);
    if (m_Render.RenderEffect(0, 0, wWidth, wHeight, byEffect, nRate, &m_FrameState, byPhase,
                              &m_PreviousImage, &m_DisplayImage, &m_FrameImage, &m_WorkImage,
                              frame.m_pBackgroundImage, false) == 0)
        m_bPhaseDone = 0;
}

// Changing (0) and holding still draw the same picture at every step; any other effect moves.
void CDisplay::NoteEffect(uint8_t byEffect)
{
    // The mark is only ever raised here, so one moving effect among many still windows makes the
    // whole pass vary.
    if (byEffect != 0 && byEffect != kEffectHoldStatic)
        m_bPassVaries = 1;
}

void CDisplay::ClearPrevious()
{
    if (m_PreviousImage.m_pData == nullptr)
        return;
    // Bytes per pixel are rounded up: 15 bits take 2 bytes, 24 bits take 3 and 6 bits take 1.
    const uint8_t byBytes = static_cast<uint8_t>(m_PreviousImage.m_byBitsPerPixel / 8 +
                                                 (m_PreviousImage.m_byBitsPerPixel % 8 != 0 ? 1 : 0));
    // Worked out in 64 bits, since height times width times bytes can exceed 32 bits; the fill is
    // then held to the buffer's own size.
    const uint64_t qwSize =
        static_cast<uint64_t>(m_PreviousImage.m_wHeight) * m_PreviousImage.m_wWidth * byBytes;
    memset(m_PreviousImage.m_pData, 0,
           static_cast<size_t>(qwSize < m_PreviousImage.m_dwBufferSize ? qwSize
                                                                       : m_PreviousImage.m_dwBufferSize));
}

void CDisplay::OnOutputFound()
{
    m_bPassVaries = 1; // the port is set again at every pass
    const COutputDirective& directive = m_Message.m_OutputPort;
    CIOPort port;
    port.m_byPort = directive.m_byPortId;
    port.m_dwOnTime = directive.m_dwOnTime;
    port.m_dwOffTime = directive.m_dwOffTime;
    Services().InitPort(&port);
}

// --- Text layout -------------------------------------------------------------------------------

void CDisplay::OnEndDimRendering()
{
    // Runs between the measuring and the drawing pass: the lines now have their sizes, so they can
    // be placed in the window.
    CWindow& window = m_Message.m_Window;
    SetVerticalJustification(&window, window.m_Lines);
    for (uint32_t i = 0; i < CWindow::MAX_LINES; i++)
    {
        CLine& line = window.m_Lines[i];
        if (line.m_wHeight != 0)
            SetHorizontalJustification(&window, &line);
        // The justified start is saved apart because m_wX becomes the moving pen while text is
        // drawn. RenderWindowText needs the start to find how far the pen has come. A line without
        // height has no text and starts at the window's left edge.
        m_awLineStart[i] = line.m_wHeight != 0 ? line.m_wX : window.m_wX;
        if (line.m_wHeight == 0)
            line.m_wX = window.m_wX;
    }
}

void CDisplay::OnHorizontalJustification()
{
    if (!m_bTextTouched)
        return;
    CWindow& window = m_Message.m_Window;
    for (uint32_t i = 0; i < CWindow::MAX_LINES; i++)
    {
        CLine& line = window.m_Lines[i];
        if (line.m_wHeight == 0)
            continue;
        SetHorizontalJustification(&window, &line);
        // The saved start must follow the new position, or RenderWindowText would measure the
        // pen's distance from the old one and wrap at another place than the measuring pass.
        m_awLineStart[i] = line.m_wX;
    }
}

void CDisplay::OnLineBreakFound(bool bRender)
{
    // In the drawing pass the lines are already placed, so only the character position within the
    // line starts again.
    if (bRender)
    {
        CWindowState& state = CurrentWindowState();
        state.m_dwCharacterIndex = 0;
        state.m_dwTextBase = 0;
        return;
    }
    // Only a right-justified line of shown text gives a separator back (the font is looked up
    // for it alone).
    CLine& line = CurrentLine();
    if (line.m_byHJustification == 2 && !m_Message.m_Window.m_bIgnoreText)
        TakeBackLineSeparator(&m_Message.m_Window, &line, GetOstrelFont(m_Message.m_TextFormat.m_szFontName));
}

unsigned int CDisplay::WordWrap(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                                CTextFormat* pFormat, CImage* pImage, unsigned int nHeight,
                                unsigned int nWidth, unsigned char* pbyCounter, COstrelFont* pFont)
{
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::WordWrap(pText, nLength, pLine, pWindow, pFormat, pImage, nHeight, nWidth, pbyCounter, pFont);
}

void CDisplay::OnRenderText(bool bRender)
{
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    CWindowState& state = CurrentWindowState();
    char szField[DISPLAY_FIELD_SIZE];
    char* pText = nullptr;
    bool bApplied = false;
    // Filled by FieldText for real-time data only, so it may be used only when bApplied is true.
    CTextFormat saved;

    // Data fields and flashing text may read otherwise at a later drawing of the text layer.
    if (m_Message.m_dwFieldKind != FIELD_TEXT || (format.m_byStyle & CTextFormat::STYLE_FLASH) != 0)
        m_bTextVaries = 1;

    if (IsTravelling(window.m_dwHoldEffect))
    {
        // Travelling text moves only in the hold.
        window.m_dwEntryEffect = window.m_dwHoldEffect;
        // The entry effect is replaced before this return, so in the entry phase OnEndWindow steps
        // the window with the travelling effect too, although no text is drawn yet.
        if (m_byRunState != DISPLAY_RUN_HOLD)
            return;
        const unsigned int nLength =
            FieldText(szField, sizeof szField, &pText, true, &state, &bApplied, &saved);
        // Travelling text goes to the work image, not to the text layer. It is therefore drawn in
        // every hold pass, whether or not the text layer was cleared. Without bRender the image is
        // null and the run is only measured.
        if (nLength != 0 && pText != nullptr)
            m_Render.RenderTravelText(pText, nLength, &CurrentLine(), &window, &format,
                                      bRender ? &m_WorkImage : nullptr, static_cast<unsigned int>(m_nHeight),
                                      static_cast<unsigned int>(m_nWidth), &state,
                                      GetOstrelFont(format.m_szFontName));
        // RenderRTD sets this style for its own bytes; left on, it would carry over to the next
        // run of the message.
        format.m_byStyle &= static_cast<uint8_t>(~STYLE_EIGHT_BIT);
        return;
    }

    // Other windows draw their text only when the text layer was cleared in this tick.
    if (!m_bTextTouched)
        return;
    const unsigned int nLength = FieldText(szField, sizeof szField, &pText, false, &state, &bApplied, &saved);
    if (nLength != 0 && pText != nullptr)
        RenderWindowText(pText, nLength, bRender, GetOstrelFont(format.m_szFontName));
    format.m_byStyle &= static_cast<uint8_t>(~STYLE_EIGHT_BIT);
    // An attribute record changes font, colour and style for its own field only; the text after it
    // goes on in the format from before.
    if (bApplied)
        format = saved;
}

// Draws (or measures) a run at the line's pen position; the pen moves on by the run's advance.
// With wrapping, the rest goes on the following lines while they fit in the window. The cut is
// worked out from the pen's distance to the line's start in both passes, so the drawing pass
// cuts where the measuring pass did.
void CDisplay::RenderWindowText(char* pText, unsigned int nLength, bool bRender, COstrelFont* pFont)
{
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    // A null image makes the same code measure without drawing, which keeps both passes on one
    // path.
    CImage* pImage = bRender ? &m_TextImage : nullptr;
    CWindowState& state = CurrentWindowState();
    const unsigned int nHeight = static_cast<unsigned int>(m_nHeight);
    const unsigned int nWidth = static_cast<unsigned int>(m_nWidth);

    // RenderTextString adds the run to the line's width, and the pen moves by that growth: with
    // the pen at 10 and the width going from 30 to 54, it ends at 34. The pen is set from its
    // value before the call, whatever the call does to m_wX.
    auto draw = [&](char* pRun, unsigned int nRun)
    {
        CLine& line = CurrentLine();
        const uint16_t wPen = line.m_wX;
        const uint16_t wBefore = line.m_wWidth;
        m_Render.RenderTextString(pRun, nRun, &line, &window, &format, pImage, nHeight, nWidth,
                                  &state.m_byRedrawCounter, pFont);
        line.m_wX = static_cast<uint16_t>(wPen + static_cast<uint16_t>(line.m_wWidth - wBefore));
    };
    if (!window.m_bWordWrap)
    {
        draw(pText, nLength);
        return;
    }

    uint32_t dwLinesHeight = 0;
    while (nLength > 0)
    {
        CLine& line = CurrentLine();
        // The measuring pass counts the pen from 0, the drawing pass from the justified start.
        // With a start of 40, a pen at 64 gives 24, the distance the measuring pass had at the
        // same character.
        const uint16_t wStart = bRender ? m_awLineStart[m_byLineIndex] : 0;
        // WordWrap works on a copy with no image and no counter, so the trial leaves the real
        // line's pen and width alone.
        CLine probe = line;
        probe.m_wX = static_cast<uint16_t>(line.m_wX >= wStart ? line.m_wX - wStart : 0);
        const bool bLastLine = m_byLineIndex >= CWindow::MAX_LINES - 1;
        unsigned int nFits =
            WordWrap(pText, nLength, &probe, &window, &format, nullptr, nHeight, nWidth, nullptr, pFont);
        // Only a line that already holds something may be left this way. At the start of a line
        // the next one would offer no more room, and the run would skip through all lines undrawn.
        if (nFits == 0 && probe.m_wX > 0 && !bLastLine)
        {
            // Nothing more fits on this line: the run goes on at the next one.
            m_byLineIndex++;
            state.m_dwCharacterIndex = 0;
            state.m_dwTextBase = 0;
            continue;
        }
        if (nFits == 0)
        {
            // Not even one character fits a whole line: it is drawn cut at the window's edge.
            char szCharacter[7] = {};
            // Six bytes at most go into seven zeroed ones, so the copy stays terminated for the
            // conversion.
            for (unsigned int k = 0; k < 6 && k < nLength; k++)
                szCharacter[k] = pText[k];
            int nCode = 0;
            const int nBytes = ConvUTF8toUCS(szCharacter, &nCode);
            // At least one byte is always taken, so the loop moves on even over a broken sequence:
            // a three-byte character with two bytes left counts as 1.
            nFits = nBytes > 0 && static_cast<unsigned int>(nBytes) <= nLength
                        ? static_cast<unsigned int>(nBytes)
                        : 1;
        }
        if (bLastLine)
            nFits = nLength; // the last line takes the rest
        draw(pText, nFits);
        pText += nFits;
        nLength -= nFits;
        if (nLength == 0)
            break;
        // Counts the lines this run has filled. In a window 16 high, lines of 7 with spacing 1
        // give 8 after the first and 16 after the second; there the loop stops and the rest of the
        // run is dropped.
        dwLinesHeight += static_cast<uint32_t>(CurrentLine().m_wHeight) + window.m_byLineSpacing;
        if (dwLinesHeight >= window.m_wHeight)
            break;
        m_byLineIndex++;
        state.m_dwCharacterIndex = 0;
        state.m_dwTextBase = 0;
    }
}

// --- Data fields ------------------------------------------------------------------------------

unsigned int CDisplay::FieldText(char* pBuffer, unsigned int nSize, char** ppText, bool bTravelling,
                                 CWindowState* pState, bool* pbRtdApplied, CTextFormat* pSaved)
{
    CMessage::FIELD_DATA& field = m_Message.m_Field;
    // Used for counters and timers alike: number 3 stays 3, number 4 reads number 1.
    const uint8_t byNumber = field.m_byNumber > kHighestNumber ? 1 : field.m_byNumber;
    const uint32_t dwLimit = nSize < kFieldTextSize ? nSize : kFieldTextSize;
    CClock& clock = g_Peripheral.m_Clock;
    *ppText = pBuffer;
    // The buffer is a valid empty string before any source is asked, so a case that returns 0
    // leaves no stale text.
    pBuffer[0] = '\0';
    switch (m_Message.m_dwFieldKind)
    {
    case FIELD_RTD:
    {
        *pSaved = m_Message.m_TextFormat;
        // RenderRTD changes the parser's text format in place, so the copy has to be taken first.
        const unsigned int nLength = RenderRTD(pBuffer, nSize, pbRtdApplied);
        // Travelling real-time data keeps the window's font, colour and style.
        if (bTravelling && *pbRtdApplied)
        {
            // The format is given back here and the flag lowered, as the travelling branch of
            // OnRenderText does not restore it.
            m_Message.m_TextFormat = *pSaved;
            *pbRtdApplied = false;
        }
        return nLength;
    }
    case FIELD_TIME:
    {
        struct tm now = {};
        if (bTravelling)
        {
            // A travelling time keeps the time it started with.
            if (pState->m_dwTravelPosition == 0 || !m_bTravelTimeTaken)
            {
                // Position 0 marks the start of a run across the window. One time is kept for the
                // whole display, not one for each window.
                clock.GetLocalTime(&m_TravelTime);
                m_bTravelTimeTaken = 1;
            }
            now = m_TravelTime;
        }
        else
            clock.GetLocalTime(&now);
        return clock.GetTimeDateField(0, field.m_szFormat, pBuffer, static_cast<int>(dwLimit), &now);
    }
    case FIELD_TEMPERATURE:
        // The cache is marked unread at the start of a run only; during the run
        // GetTemperatureField gets the same cache at each call. A field that does not travel
        // passes null.
        if (bTravelling && pState->m_dwTravelPosition == 0)
            m_nTemperatureCache = kTemperatureUnread;
        return Services().GetTemperatureField(field.m_szFormat, pBuffer, static_cast<int>(dwLimit),
                                              bTravelling ? &m_nTemperatureCache : nullptr);
    case FIELD_HUMIDITY:
        // Humidity, counters and timers have no travelling form: a length of 0 makes the caller
        // draw nothing.
        if (bTravelling)
            return 0;
        return Services().GetHumidityField(field.m_szFormat, pBuffer, static_cast<int>(dwLimit));
    case FIELD_COUNTER:
    {
        if (bTravelling)
            return 0;
        int32_t nValue = 0;
        if (!Services().GetCounterValue(byNumber, &nValue))
            return 0;
        return FormatCounterField(field.m_szFormat, nValue, pBuffer, nSize);
    }
    case FIELD_TIMER:
    {
        if (bTravelling)
            return 0;
        int32_t nValue = 0;
        if (!Services().GetTimerValue(byNumber, &nValue))
            return 0;
        // A negative time is shown as its amount with "-" in front.
        char szFormat[CMessage::FORMAT_SIZE + 1];
        // The sign is turned in 64 bits because the lowest 32-bit value has no positive
        // counterpart there. -90 becomes 90 seconds with "-" before the format, for which szFormat
        // has one character more.
        int64_t qwSeconds = nValue;
        if (qwSeconds < 0)
        {
            qwSeconds = -qwSeconds;
            snprintf(szFormat, sizeof szFormat, "-%s", field.m_szFormat);
        }
        else
            snprintf(szFormat, sizeof szFormat, "%s", field.m_szFormat);
        struct tm time = {};
        clock.ConvertSecondsToStruct(static_cast<uint32_t>(qwSeconds), &time);
        return clock.GetTimeDateField(0, szFormat, pBuffer, static_cast<int>(dwLimit), &time);
    }
    default:
        // Literal text: the run in the parser's buffer.
        if (field.m_pText == nullptr || field.m_dwTextCount == 0)
            return 0;
        if (bTravelling && m_Message.m_dwFieldKind != FIELD_TEXT)
            return 0;
        *ppText = const_cast<char*>(field.m_pText);
        // The run is used where it lies, and its end is given by this count; callers must go by
        // the length, not look for a closing zero.
        return field.m_dwTextCount;
    }
}

unsigned int CDisplay::RenderRTD(char* pOut, unsigned int nSize, bool* pbApplied)
{
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    const CMessage::FIELD_DATA& field = m_Message.m_Field;
    // Lowered before the first return, so the caller never restores a format that was not saved.
    if (pbApplied != nullptr)
        *pbApplied = false;
    if (pOut == nullptr || nSize == 0)
        return 0;
    pOut[0] = '\0';
    // Narrows the parser's own window, so the later layout of this window sees the smaller width
    // as well. The test for a negative display width keeps the cast from making a huge number.
    if (window.m_wWidth > m_nWidth && m_nWidth >= 0)
        window.m_wWidth = static_cast<uint16_t>(m_nWidth);

    unsigned int nLength = field.m_byRtdLength;
    // One byte is left for the closing zero; nSize is at least 1 here, so the subtraction cannot
    // wrap.
    if (nLength > nSize - 1)
        nLength = nSize - 1;
    const uint8_t* pData = Services().ReadRTD(field.m_wRtdItem, nLength);
    if (pData == nullptr)
        nLength = 0;
    if (nLength != 0)
        memcpy(pOut, pData, nLength);
    pOut[nLength] = '\0';
    // Justifies over the full field length, before the text is cut at its first zero; the field's
    // width would be lost otherwise.
    SetRTDJustification(pOut, static_cast<int>(nLength), field.m_byRtdJustification);

    // A field with attributes has a record of four bytes just before it in the buffer.
    const uint8_t* pRecord = field.m_byRtdControl == RTD_CONTROL_XTD && field.m_wRtdItem >= 4
                                 ? Services().ReadRTD(field.m_wRtdItem - 4u, 4)
                                 : nullptr;
    // Null when the field has no attributes, when fewer than four bytes lie before it, or when the
    // read gives nothing. Font and colour then stay as they were.
    if (pRecord != nullptr)
    {
        if (pbApplied != nullptr)
            *pbApplied = true;
        const uint32_t dwColorBefore = format.m_dwColor;
        // In each of the three bytes used, bit 0x80 says that the attribute is present. For
        // flashing, 0x81 turns it on, 0x80 turns it off and 0x01 changes nothing.
        if ((pRecord[0] & 0x80) != 0)
        {
            if ((pRecord[0] & 1) != 0)
                format.m_byStyle |= CTextFormat::STYLE_FLASH;
            else
                format.m_byStyle &= static_cast<uint8_t>(~CTextFormat::STYLE_FLASH);
        }
        if ((pRecord[1] & 0x80) != 0)
        {
            // The record's font codes are those of the control-code messages.
            const char* pszFont = GetFontByCode(pRecord[1] & 0x7F, m_nHeight);
            snprintf(format.m_szFontName, sizeof format.m_szFontName, "%s", pszFont);
        }
        if ((pRecord[2] & 0x80) != 0)
        {
            // At depth 24, 0x82 gives 0x00FF00. With 0x80 the colour comes out as 0, which keeps
            // the current one, so a record cannot make the text black.
            const int64_t qwColor = RtdColor(pRecord[2] & 7, m_TextImage.m_byBitsPerPixel);
            if (qwColor >= 0)
                format.m_dwColor = qwColor != 0 ? static_cast<uint32_t>(qwColor) : dwColorBefore;
        }
    }
    format.m_byStyle |= STYLE_EIGHT_BIT;
    // Zeros after the text are not counted: "AB" and two zeros, unjustified, have length 2, while
    // right-justified they become two blanks and "AB" with length 4.
    return static_cast<unsigned int>(strnlen(pOut, nSize));
}

void CDisplay::SetRTDJustification(char* pText, int nWidth, unsigned char byJustification)
{
    if (pText == nullptr || nWidth <= 0 || byJustification == 0 || byJustification > 3)
        return;
    int nFirst = 0;
    int nEnd = nWidth;
    // Blanks are trimmed only where the text has to move: in front for left and centre, behind for
    // right and centre. A text of blanks alone ends with length 0 and the field is filled with
    // spaces.
    if (byJustification != 2)
        while (nFirst < nEnd && IsBlank(pText[nFirst]))
            nFirst++;
    if (byJustification != 1)
        while (nEnd > nFirst && IsBlank(pText[nEnd - 1]))
            nEnd--;
    const int nText = nEnd - nFirst;
    // In a width of 10, "ABC" gets 0 blanks in front when left, 7 when right and 3 when centred;
    // the odd blank goes behind.
    const int nLeft = byJustification == 1 ? 0 : byJustification == 2 ? nWidth - nText : (nWidth - nText) / 2;
    // Source and target may overlap, hence memmove. The text must move before the blanks are
    // written, or they would overwrite it.
    memmove(pText + nLeft, pText + nFirst, static_cast<size_t>(nText));
    memset(pText, ' ', static_cast<size_t>(nLeft));
    memset(pText + nLeft + nText, ' ', static_cast<size_t>(nWidth - nLeft - nText));
}

bool CDisplay::time_to_restart_traveling_text()
{
    // Once the hold has run out there is no time left for another run of the text.
    if (m_dwHoldTicksLeft == 0)
        return false;
    bool bAny = false;
    for (const CWindowState& state : m_WindowStates)
    {
        // Only windows with EFFECT_TRL that have a known length and have begun to move are looked
        // at; the other travelling effects neither start nor delay a restart.
        if (state.m_dwTravelingEffect != EFFECT_TRL || state.m_dwTotal == 0 || state.m_dwTravelPosition == 0)
            continue;
        // One window still on its way holds back all others, so they start again together.
        if (state.m_dwTravelPosition < state.m_dwTotal)
            return false;
        bAny = true;
    }
    // False when no window qualified, so a hold without such text is never restarted.
    return bAny;
}
