// A window of a message frame: its rectangle, colours, effects and up to 25 text lines.
#pragma once

#include "Line.h"

#include <cstdint>

class CImage;

class CWindow
{
  public:
    static constexpr uint8_t MAX_LINES = 25;

    CWindow() { Reset(); }
    void Reset();

    CImage* m_pBackgroundImage; // one of the frame's images ("im"), or none
    CLine m_Lines[MAX_LINES];
    uint16_t m_wHeight;
    uint16_t m_wWidth;
    uint16_t m_wX;
    uint16_t m_wY;
    uint32_t m_dwBackgroundColor;
    uint32_t m_dwEntryRate;
    uint32_t m_dwHoldRate;
    uint32_t m_dwExitRate;
    uint32_t m_dwForegroundColor;
    uint8_t m_byLineSpacing;
    uint8_t m_byVJustification; // 0 top, 1 middle, 2 bottom
    uint32_t m_dwEntryEffect;
    uint32_t m_dwExitEffect;
    uint32_t m_dwHoldEffect;
    uint8_t m_byTransparency;
    uint8_t m_bIgnoreText; // the window's text is dropped ("ignt")
    uint8_t m_bWordWrap;
    uint8_t m_byBitCount; // colour depth of the window ("bc"); 0 keeps the message's colour type
};
