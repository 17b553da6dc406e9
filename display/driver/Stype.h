// One sign section: a rectangle of the display image with its own size and colour depth,
// driven as a separate port of the display logic (CONFIG.XML "STYPE").
#pragma once

#include <cstdint>

class CStype
{
public:
    CStype() : m_nHeight(0), m_nWidth(0), m_nX(0), m_nY(0), m_nPP(0), m_byColorType(0), m_byBitsPerPixel(0) {}
    virtual ~CStype() {}

    int32_t m_nHeight;
    int32_t m_nWidth;
    int32_t m_nX;
    int32_t m_nY;
    int32_t m_nPP;            // the configuration's "pp", kept for the status file
    uint8_t m_byColorType;    // colour-plane mask: 1, 3 or 7
    uint8_t m_byBitsPerPixel;
};
