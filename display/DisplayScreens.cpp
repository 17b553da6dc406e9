// What the render tick shows besides messages: the blank display, the simple status text, and
// first forms of the test-pattern and calibration steps (the patterns and the calibration
// files come with their own work: a test pattern shows the whole image lit, and the start-up
// calibration pass ends at its first step).
#include "Display.h"

#include "Managers.h"
#include "OstrelFont.h"
#include "text_layout.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint32_t kEffectHoldStatic = 71;
constexpr uint8_t kSimpleFontSize = 10;
constexpr uint32_t kPatternPace = 15; // redraws come every 1.5 s: (frame rate / 10) x 15 ticks
} // namespace

// Off is the pixel value 0 at every depth: the four images are cleared whole.
void CDisplay::BlankDisplay()
{
    CImage* apOff[] = {&m_DisplayImage, &m_FrameImage, &m_PreviousImage, &m_WorkImage};
    for (CImage* pImage : apOff)
    {
        const uint64_t qwBytes =
            static_cast<uint64_t>(pImage->m_wWidth) * pImage->m_wHeight * pImage->m_byBytesPerPixel;
        if (pImage->m_pData != nullptr && qwBytes <= pImage->m_dwBufferSize)
            memset(pImage->m_pData, 0, static_cast<size_t>(qwBytes));
        else
            m_Render.PatBltIt(pImage, 0, 0, pImage->m_wWidth, pImage->m_wHeight, COLOR_OFF);
    }
    ClearTextLayer();
}

// The first row is filled with transparent and copied to the others.
void CDisplay::ClearTextLayer()
{
    CImage& image = m_TextImage;
    const uint64_t qwRow = static_cast<uint64_t>(image.m_wWidth) * image.m_byBytesPerPixel;
    if (image.m_pData == nullptr || image.m_wHeight == 0 || qwRow * image.m_wHeight > image.m_dwBufferSize)
    {
        m_Render.PatBltIt(&image, 0, 0, image.m_wWidth, image.m_wHeight, COLOR_TRANSPARENT);
        return;
    }
    m_Render.PatBltIt(&image, 0, 0, image.m_wWidth, 1, COLOR_TRANSPARENT);
    for (uint32_t y = 1; y < image.m_wHeight; y++)
        memcpy(image.m_pData + y * qwRow, image.m_pData, static_cast<size_t>(qwRow));
}

// Test patterns are redrawn about every 1.5 s; each redraw ends with a frame ready.
void CDisplay::DisplayTestPattern()
{
    const uint16_t wOld = m_wPatternStep++;
    if (wOld <= static_cast<uint32_t>(m_byFrameRate / 10) * kPatternPace && wOld != 0xFFFF)
        return;
    m_wPatternStep = 0;
    BlankDisplay();
    m_Render.PatBltIt(&m_DisplayImage, 0, 0, m_DisplayImage.m_wWidth, m_DisplayImage.m_wHeight,
                      COLOR_FULL_ON);
    SetFrameReady();
}

// The calibration cursor is drawn once the calibration object holds one.
void CDisplay::DrawCursor(CImage*) {}

// Text at the top left of the box in one colour and the system font, through the parser's
// window, first line and text format, which are given back afterwards.
void CDisplay::SimpleRenderTextStringLeft(int x, int y, int w, int h, const char* pszText,
                                          unsigned long dwColor)
{
    if (pszText == nullptr)
        return;
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    const CWindow savedWindow = window;
    const CTextFormat savedFormat = format;

    window.Reset();
    window.m_wX = static_cast<uint16_t>(x < 0 ? 0 : x);
    window.m_wY = static_cast<uint16_t>(y < 0 ? 0 : y);
    window.m_wWidth = static_cast<uint16_t>(w < 0 ? 0 : w);
    window.m_wHeight = static_cast<uint16_t>(h < 0 ? 0 : h);
    window.m_dwBackgroundColor = COLOR_OFF;
    window.m_dwForegroundColor = static_cast<uint32_t>(dwColor);
    window.m_byLineSpacing = 0;
    window.m_byVJustification = 0;
    window.m_dwEntryEffect = 0;
    window.m_dwExitEffect = 0;
    window.m_dwHoldEffect = kEffectHoldStatic;
    format.Reset();
    snprintf(format.m_szFontName, sizeof format.m_szFontName, "%s", "SYSTEM_FONT");
    format.m_byFontSize = kSimpleFontSize;
    format.m_dwColor = static_cast<uint32_t>(dwColor);
    format.m_dwBackgroundColor = COLOR_OFF;
    format.m_byStyle = 0;
    CLine& line = window.m_Lines[0];
    line.Reset();
    line.m_byHJustification = 0;

    m_pSimpleFont = GetOstrelFont(format.m_szFontName);
    char szText[DISPLAY_FIELD_SIZE];
    const int nLength = snprintf(szText, sizeof szText, "%s", pszText);
    const unsigned int nText = nLength < 0 ? 0u
                               : static_cast<unsigned int>(nLength) < sizeof szText
                                   ? static_cast<unsigned int>(nLength)
                                   : static_cast<unsigned int>(sizeof szText - 1);
    const unsigned int nHeight = static_cast<unsigned int>(m_nHeight);
    const unsigned int nWidth = static_cast<unsigned int>(m_nWidth);
    m_Render.RenderTextString(szText, nText, &line, &window, &format, nullptr, nHeight, nWidth, nullptr,
                              m_pSimpleFont);
    SetHorizontalJustification(&window, &line);
    SetVerticalJustification(&window, window.m_Lines);
    m_Render.RenderTextString(szText, nText, &line, &window, &format, &m_DisplayImage, nHeight, nWidth,
                              nullptr, m_pSimpleFont);

    window = savedWindow;
    format = savedFormat;
}

// The start-up calibration pass: without calibration files it ends at once, keeping a mode set
// before it (a test pattern from the address switch, a saved mode) for after the boot screens.
void CDisplay::CalibrationInit()
{
    if (m_byMode == 11)
        SetMode(0, 0, 0);
    m_byCalState = 0;
    m_dwStartMode = 0;
    if (m_byMode != 0)
    {
        // The mode in the low byte, its source in the next.
        m_dwStartMode = m_byMode | (static_cast<uint32_t>(m_byModeSource) << 8);
        SetMode(0, 0, 0);
    }
    m_byRunState = DISPLAY_RUN_BOOT;
    m_DisplayDriver.Set_Display_Mode(0, 0);
    m_DisplayDriver.Set_2x14_Face_Cal_Enable(0);
    BlankDisplay();
}

// A calibration image sent by command: the calibration object comes with its own work, so the
// logic leaves calibration mode at once.
void CDisplay::SendCalibrationFrame()
{
    m_DisplayDriver.Set_Display_Mode(0, 0);
    m_byCalState = 0;
}
