// The schedule list in its fixed pool.
#include "Schedule.h"

int CSchedule::AddEntry(unsigned char* pEntry)
{
    if (pEntry == nullptr)
        return 0;
    // The cast checks nothing, so pEntry must point to a CScheduleEntry.
    return InsertEntry(m_byCount, *reinterpret_cast<CScheduleEntry*>(pEntry));
}

unsigned char* CSchedule::GetEntry(int nPosition)
{
    return reinterpret_cast<unsigned char*>(GetScheduleEntry(nPosition));
}

// Compacts the order in place, keeping its sequence: with owners 1, 2, 1, removing owner 1 moves
// the middle entry to index 0 and leaves a count of 1.
int CSchedule::RemoveAllOwnerEntries(uint8_t byOwner)
{
    uint8_t byKept = 0;
    for (uint8_t i = 0; i < m_byCount; i++)
    {
        CScheduleEntry* p = m_ppOrder[i];
        if (p->m_byOwner == byOwner)
            p->m_bInUse = 0;
        else
            m_ppOrder[byKept++] = p;
    }
    // The tail still holds pointers to released or moved entries.
    for (uint8_t i = byKept; i < m_byCount; i++)
        m_ppOrder[i] = nullptr;
    m_byCount = byKept;
    return 1;
}
