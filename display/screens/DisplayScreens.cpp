// What the render tick shows besides messages: the blank display and the simple status texts
// (test patterns are in DisplayTestPatterns.cpp, calibration frames in DisplayCalibration.cpp).
#include "Display.h"

#include "Managers.h"
#include "OstrelFont.h"
#include "ScreenServices.h"
#include "text_layout.h"

#include <cstdio>
#include <cstring>

namespace
{
// Written to the window's hold effect by RenderSimpleText, while the entry and exit effects are
// set to 0.
constexpr uint32_t kEffectHoldStatic = 71;
constexpr uint8_t kSimpleFontSize = 10;
constexpr uint8_t kJustifyCentre = 1;
} // namespace

// Off is the pixel value 0 at every depth: the four images are cleared whole.
void CDisplay::BlankDisplay()
{
    // Each image is cleared by its own width, height and depth, so the four need not agree in
    // size.
    CImage* apOff[] = {&m_DisplayImage, &m_FrameImage, &m_PreviousImage, &m_WorkImage};
    for (CImage* pImage : apOff)
    {
        // Widening the first factor makes the whole product 64-bit, so it cannot wrap before it is
        // compared with the buffer size. A 96 x 16 image at 3 bytes per pixel gives 4608.
        const uint64_t qwBytes =
            static_cast<uint64_t>(pImage->m_wWidth) * pImage->m_wHeight * pImage->m_byBytesPerPixel;
        // memset runs only when there is a buffer and the computed size fits in it. Otherwise the
        // renderer is asked to fill the same rectangle.
        if (pImage->m_pData != nullptr && qwBytes <= pImage->m_dwBufferSize)
            memset(pImage->m_pData, 0, static_cast<size_t>(qwBytes));
        else
            m_Render.PatBltIt(pImage, 0, 0, pImage->m_wWidth, pImage->m_wHeight, COLOR_OFF);
    }
    // The text layer is cleared separately because it is filled with COLOR_TRANSPARENT, not with
    // the off value.
    ClearTextLayer();
}

// The first row is filled with transparent and copied to the others.
void CDisplay::ClearTextLayer()
{
    CImage& image = m_TextImage;
    const uint64_t qwRow = static_cast<uint64_t>(image.m_wWidth) * image.m_byBytesPerPixel;
    // A zero height has to leave here, because the code below writes row 0 before it looks at the
    // height.
    if (image.m_pData == nullptr || image.m_wHeight == 0 || qwRow * image.m_wHeight > image.m_dwBufferSize)
    {
        m_Render.PatBltIt(&image, 0, 0, image.m_wWidth, image.m_wHeight, COLOR_TRANSPARENT);
        return;
    }
    // The renderer encodes the colour for the image's depth once. After that the rows are plain
    // bytes, which relies on them lying qwRow bytes apart with no padding.
    m_Render.PatBltIt(&image, 0, 0, image.m_wWidth, 1, COLOR_TRANSPARENT);
    for (uint32_t y = 1; y < image.m_wHeight; y++)
        memcpy(image.m_pData + y * qwRow, image.m_pData, static_cast<size_t>(qwRow));
}

// Falls back to the default services when none are installed, so callers can use the reference
// without a null test.
CScreenServices& CDisplay::Screens()
{
    return m_pScreenServices != nullptr ? *m_pScreenServices : CScreenServices::Default();
}

void CDisplay::SimpleRenderTextString(int x, int y, int w, int h, const char* pszText)
{
    RenderSimpleText(x, y, w, h, pszText, COLOR_FULL_ON, "07x04_1.fnt", kJustifyCentre, kJustifyCentre);
}

void CDisplay::SimpleRenderTextStringLeft(int x, int y, int w, int h, const char* pszText,
                                          unsigned long dwColor)
{
    RenderSimpleText(x, y, w, h, pszText, dwColor, "SYSTEM_FONT", 0, 0);
}

// The text is measured, justified in the box and drawn with the display's size.
void CDisplay::RenderSimpleText(int x, int y, int w, int h, const char* pszText, unsigned long dwColor,
                                const char* pszFont, uint8_t byVJustification, uint8_t byHJustification)
{
    // Leaves before the shared message is touched, so nothing has to be restored.
    if (pszText == nullptr)
        return;
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    // The message's own window and format serve as scratch space for the layout. Both are copied
    // first and put back at the end, so a message being shown keeps its settings.
    const CWindow savedWindow = window;
    const CTextFormat savedFormat = format;

    window.Reset();
    // Negative values become 0 one by one, and the size is not reduced to match: x -3 with width
    // 20 gives x 0 and width 20.
    window.m_wX = static_cast<uint16_t>(x < 0 ? 0 : x);
    window.m_wY = static_cast<uint16_t>(y < 0 ? 0 : y);
    window.m_wWidth = static_cast<uint16_t>(w < 0 ? 0 : w);
    window.m_wHeight = static_cast<uint16_t>(h < 0 ? 0 : h);
    window.m_dwBackgroundColor = COLOR_OFF;
    window.m_dwForegroundColor = static_cast<uint32_t>(dwColor);
    window.m_byLineSpacing = 0;
    window.m_byVJustification = byVJustification;
    window.m_dwEntryEffect = 0;
    window.m_dwExitEffect = 0;
    window.m_dwHoldEffect = kEffectHoldStatic;
    format.Reset();
    snprintf(format.m_szFontName, sizeof format.m_szFontName, "%s", pszFont);
    format.m_byFontSize = kSimpleFontSize;
    format.m_dwColor = static_cast<uint32_t>(dwColor);
    format.m_dwBackgroundColor = COLOR_OFF;
    format.m_byStyle = 0;
    CLine& line = window.m_Lines[0];
    line.Reset();
    line.m_byHJustification = byHJustification;

    m_pSimpleFont = GetOstrelFont(format.m_szFontName);
    char szText[DISPLAY_FIELD_SIZE];
    const int nLength = snprintf(szText, sizeof szText, "%s", pszText);
    // snprintf returns the length the text would have needed, not what was stored. With an 8-byte
    // buffer a 10-character text returns 10, and nText becomes 7. An error counts as empty text.
    const unsigned int nText = nLength < 0 ? 0u
                               : static_cast<unsigned int>(nLength) < sizeof szText
                                   ? static_cast<unsigned int>(nLength)
                                   : static_cast<unsigned int>(sizeof szText - 1);
    const unsigned int nHeight = static_cast<unsigned int>(m_nHeight);
    const unsigned int nWidth = static_cast<unsigned int>(m_nWidth);
    // This pass has no target image and only measures. The justification calls need its result,
    // and the second pass then draws at the position they set, so the order must stay.
    m_Render.RenderTextString(szText, nText, &line, &window, &format, nullptr, nHeight, nWidth, nullptr,
                              m_pSimpleFont);
    SetHorizontalJustification(&window, &line);
    SetVerticalJustification(&window, window.m_Lines);
    m_Render.RenderTextString(szText, nText, &line, &window, &format, &m_DisplayImage, nHeight, nWidth,
                              nullptr, m_pSimpleFont);

    window = savedWindow;
    format = savedFormat;
}
