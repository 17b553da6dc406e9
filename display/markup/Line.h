// One text line of a message window: its measured size, pen position and justification.
#pragma once

#include <cstdint>

class CLine
{
  public:
    CLine() { Reset(); }
    void Reset();

    uint16_t m_wWidth;          // pixels taken by the line so far
    uint16_t m_wHeight;         // pixels; a line break gives an empty line the current font size
    uint16_t m_wX;              // pen position: where the next character goes
    uint16_t m_wY;              // bottom of the line (it covers the rows above y)
    uint8_t m_byHJustification; // 0 left, 1 centre, 2 right
};
