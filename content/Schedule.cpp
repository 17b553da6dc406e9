// The schedule list in its fixed pool.
#include "Schedule.h"

#include <new>

CSchedule::CSchedule(uint8_t byCapacity) : m_pPool(nullptr), m_ppOrder(nullptr), m_byCount(0), m_byCapacity(0)
{
    m_pPool = new (std::nothrow) CScheduleEntry[byCapacity];
    m_ppOrder = new (std::nothrow) CScheduleEntry*[byCapacity];
    if (m_pPool == nullptr || m_ppOrder == nullptr)
        return; // no memory: a list of capacity 0 refuses every insert
    for (uint8_t i = 0; i < byCapacity; i++)
        m_ppOrder[i] = nullptr;
    m_byCapacity = byCapacity;
}

CSchedule::~CSchedule()
{
    delete[] m_ppOrder;
    delete[] m_pPool;
}

int CSchedule::AddEntry(unsigned char* pEntry)
{
    if (pEntry == nullptr)
        return 0;
    return InsertEntry(m_byCount, *reinterpret_cast<CScheduleEntry*>(pEntry));
}

unsigned char* CSchedule::GetEntry(int nPosition)
{
    return reinterpret_cast<unsigned char*>(GetScheduleEntry(nPosition));
}

int CSchedule::InsertEntry(uint8_t byPosition, const CScheduleEntry& entry)
{
    if (m_byCount >= m_byCapacity)
        return 0;
    CScheduleEntry* pSlot = nullptr;
    for (uint8_t i = 0; i < m_byCapacity; i++)
        if (m_pPool[i].m_bInUse == 0)
        {
            pSlot = &m_pPool[i];
            break;
        }
    if (pSlot == nullptr)
        return 0;
    if (byPosition > m_byCount)
        byPosition = m_byCount;
    for (uint8_t i = m_byCount; i > byPosition; i--)
        m_ppOrder[i] = m_ppOrder[i - 1];
    *pSlot = entry;
    pSlot->m_bInUse = 1;
    m_ppOrder[byPosition] = pSlot;
    m_byCount++;
    return 1;
}

int CSchedule::RemoveEntry(uint8_t byPosition)
{
    if (m_byCount == 0 || byPosition >= m_byCount)
        return 0;
    m_ppOrder[byPosition]->m_bInUse = 0;
    for (uint8_t i = byPosition; i + 1 < m_byCount; i++)
        m_ppOrder[i] = m_ppOrder[i + 1];
    m_byCount--;
    m_ppOrder[m_byCount] = nullptr;
    return 1;
}

CScheduleEntry* CSchedule::GetScheduleEntry(int nPosition) const
{
    if (nPosition < 0 || nPosition >= m_byCount)
        return nullptr;
    return m_ppOrder[nPosition];
}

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
    for (uint8_t i = byKept; i < m_byCount; i++)
        m_ppOrder[i] = nullptr;
    m_byCount = byKept;
    return 1;
}

int CSchedule::RemoveAllEntries()
{
    for (uint8_t i = 0; i < m_byCapacity; i++)
    {
        m_pPool[i].m_bInUse = 0;
        m_ppOrder[i] = nullptr;
    }
    m_byCount = 0;
    return 1;
}
