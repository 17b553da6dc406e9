// A message frame.
#include "Frame.h"

#include "effect_codes.h"

#include <cstring>

// Puts a frame into its default state; the constructor zeroes the two gradient colours itself
// because Reset leaves them alone.
CFrame::CFrame() : m_dwGradientTo(0), m_dwGradientFrom(0)
{
    Reset();
}

void CFrame::Reset()
{
    m_dwHoldTime = 0;
    m_dwEntryEffect = EFFECT_INS;
    m_dwExitEffect = EFFECT_INS;
    m_dwHoldEffect = EFFECT_HST;
    m_dwForegroundColor = 255;
    m_dwBackgroundColor = 0;
    m_dwEntryRate = 120;
    m_dwExitRate = 120;
    m_dwHoldRate = 120;
    // Points into m_Images, so it is dropped together with the images reset below.
    m_pBackgroundImage = nullptr;
    memset(m_szFontName, 0, sizeof(m_szFontName));
    m_byFontSize = 7;
    for (CImage& image : m_Images)
        image.Reset();
}
