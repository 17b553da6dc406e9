// A message's output-port directive (the OUT tag): which port, and how long it is on and off.
// The display hands it to the I/O manager when the tag is found.
#pragma once

#include <cstdint>

class COutputDirective
{
  public:
    COutputDirective() { Reset(); }
    void Reset()
    {
        m_byPortId = 0;
        m_dwOnTime = 0;
        m_dwOffTime = 0;
    }

    uint8_t m_byPortId;
    uint32_t m_dwOnTime;  // tenths of a second
    uint32_t m_dwOffTime; // tenths of a second
};
