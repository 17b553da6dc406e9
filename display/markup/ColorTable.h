// Colour table of a message: a count and one value, both cleared by Reset.
#pragma once

#include <cstdint>

class CColorTable
{
  public:
    CColorTable() { Reset(); }
    void Reset()
    {
        m_byCount = 0;
        m_dwValue = 0;
    }

    uint8_t m_byCount;
    uint32_t m_dwValue;
};
