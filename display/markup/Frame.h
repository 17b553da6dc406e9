// A message frame: hold time, effects, colours, background and the images the frame names.
#pragma once

#include "Image.h"

#include <cstdint>

class CFrame
{
  public:
    static constexpr uint8_t MAX_IMAGES = 10;
    static constexpr uint32_t FONT_NAME_SIZE = 111; // 110 characters and the terminating zero

    CFrame();
    // Back to the defaults; the gradient colours are kept, the images are reset.
    void Reset();

    uint32_t m_dwHoldTime; // hundredths of a second
    uint32_t m_dwEntryEffect;
    uint32_t m_dwExitEffect;
    uint32_t m_dwHoldEffect;
    uint32_t m_dwForegroundColor;
    uint32_t m_dwBackgroundColor; // a colour code or a gradient code
    uint32_t m_dwGradientTo;
    uint32_t m_dwGradientFrom;
    uint32_t m_dwEntryRate;
    uint32_t m_dwExitRate;
    uint32_t m_dwHoldRate;
    CImage* m_pBackgroundImage; // one of m_Images, or none
    char m_szFontName[FONT_NAME_SIZE];
    uint8_t m_byFontSize;
    CImage m_Images[MAX_IMAGES];
};
