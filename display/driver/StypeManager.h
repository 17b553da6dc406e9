// Sign sections: a sign split into at most two rectangles of the display image, each driven by
// the display logic as a port of its own with its own size and colour depth. The table is filled
// from the configuration's "STYPE" elements; the sizes go to the display logic once.
#pragma once

#include "Stype.h"

#include <cstdint>

#define STYPE_MAX_ENTRIES 2
#define STYPE_MAX_SIDE 256

class CStypeManager
{
  public:
    CStypeManager() : m_nCount(0) {}
    virtual ~CStypeManager() {}

    // Copies the entry into the next free slot: 1, or 0 when both slots are taken.
    int AddEntry(CStype* pEntry);
    // Entry i, or null past the entries held.
    CStype* GetEntry(int i);
    // Clamps the sizes and writes them to the display logic (after the driver's configuration).
    void InitStypes();

    CStype m_Stypes[STYPE_MAX_ENTRIES];
    int32_t m_nCount;
};
