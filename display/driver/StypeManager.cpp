// Sign sections and their sizes in the display logic.
#include "StypeManager.h"

#include "DisplayDriver.h"
#include "board_bus.h"

int CStypeManager::AddEntry(CStype* pEntry)
{
    if (pEntry == nullptr || m_nCount >= STYPE_MAX_ENTRIES)
        return 0;
    CStype& e = m_Stypes[m_nCount];
    e.m_nHeight = pEntry->m_nHeight;
    e.m_nWidth = pEntry->m_nWidth;
    e.m_nX = pEntry->m_nX;
    e.m_nY = pEntry->m_nY;
    e.m_nPP = pEntry->m_nPP;
    e.m_byColorType = pEntry->m_byColorType;
    e.m_byBitsPerPixel = pEntry->m_byBitsPerPixel;
    m_nCount++;
    return 1;
}

CStype* CStypeManager::GetEntry(int i)
{
    if (i < 0 || i >= m_nCount)
        return nullptr;
    return &m_Stypes[i];
}

// Each size word carries section 0 in its low byte and section 1 in its high byte, less one;
// these replace the whole display's size that the driver wrote. A shallow first section sets
// bit 0x1000 of the control register.
void CStypeManager::InitStypes()
{
    if (m_nCount == 0)
        return;
    uint16_t wHeight = 0;
    uint16_t wWidth = 0;
    for (int i = 0; i < m_nCount; ++i)
    {
        CStype& e = m_Stypes[i];
        if (e.m_nHeight > STYPE_MAX_SIDE)
            e.m_nHeight = STYPE_MAX_SIDE;
        if (e.m_nWidth > STYPE_MAX_SIDE)
            e.m_nWidth = STYPE_MAX_SIDE;
        const uint16_t wH = static_cast<uint8_t>(e.m_nHeight - 1);
        const uint16_t wW = static_cast<uint8_t>(e.m_nWidth - 1);
        if (i == 0)
        {
            if (e.m_byBitsPerPixel < 6)
                bus_write16(DL_CONTROL, static_cast<uint16_t>(bus_read16(DL_CONTROL) | DL_SHALLOW_SECTION));
            wHeight = static_cast<uint16_t>(wHeight | wH);
            wWidth = static_cast<uint16_t>(wWidth | wW);
        }
        else
        {
            wHeight = static_cast<uint16_t>(wHeight | (wH << 8));
            wWidth = static_cast<uint16_t>(wWidth | (wW << 8));
        }
    }
    bus_write16(DL_HEIGHT, wHeight);
    bus_write16(DL_WIDTH, wWidth);
}
