// A window of a message frame.
#include "Window.h"

#include "effect_codes.h"

// Puts a window back to its defaults, both on construction and on later reuse; the lines reset
// themselves, while the background image pointer is dropped without freeing the image, which
// belongs to the frame.
void CWindow::Reset()
{
    m_pBackgroundImage = nullptr;
    for (CLine& line : m_Lines)
        line.Reset();
    m_wHeight = 64;
    m_wWidth = 256;
    m_wX = 0;
    m_wY = 0;
    m_dwBackgroundColor = 0;
    m_dwEntryRate = 120;
    m_dwHoldRate = 120;
    m_dwExitRate = 120;
    m_dwForegroundColor = 255;
    m_byLineSpacing = 1;
    m_byVJustification = 1;
    m_dwEntryEffect = EFFECT_INS;
    m_dwExitEffect = EFFECT_INS;
    m_dwHoldEffect = EFFECT_HST;
    m_byTransparency = 0;
    m_bIgnoreText = 0;
    m_bWordWrap = 0;
    m_byBitCount = 0;
}
