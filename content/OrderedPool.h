// The fixed-pool ordered list under the playlist and the schedule list: up to a fixed number of
// entries copied into a pool that is allocated once, with an order array of pointers into the
// pool giving the sequence. An entry's m_bInUse byte marks its pool slot as taken.
#pragma once

#include <cstdint>
#include <new>

template <typename TEntry> class COrderedPool
{
  public:
    explicit COrderedPool(uint8_t byCapacity)
        : m_pPool(nullptr), m_ppOrder(nullptr), m_byCount(0), m_byCapacity(0)
    {
        m_pPool = new (std::nothrow) TEntry[byCapacity];
        m_ppOrder = new (std::nothrow) TEntry*[byCapacity];
        if (m_pPool == nullptr || m_ppOrder == nullptr)
            return; // no memory: a list of capacity 0 refuses every insert
        for (uint8_t i = 0; i < byCapacity; i++)
            m_ppOrder[i] = nullptr;
        m_byCapacity = byCapacity;
    }

    COrderedPool(const COrderedPool&) = delete;
    COrderedPool& operator=(const COrderedPool&) = delete;

    // Copies the entry into the first free slot and places it at the position (a position past
    // the end appends); 0 when the list is full.
    int InsertEntry(uint8_t byPosition, const TEntry& entry)
    {
        if (m_byCount >= m_byCapacity)
            return 0;
        TEntry* pSlot = nullptr;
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

    // Frees the entry at the position; 0 when there is none.
    int RemoveEntry(uint8_t byPosition)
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

    // The entry at the position, or null.
    TEntry* EntryAt(int nPosition) const
    {
        if (nPosition < 0 || nPosition >= m_byCount)
            return nullptr;
        return m_ppOrder[nPosition];
    }

    uint8_t GetSize() const { return m_byCount; }
    uint8_t GetCapacity() const { return m_byCapacity; }

    int RemoveAllEntries()
    {
        for (uint8_t i = 0; i < m_byCapacity; i++)
        {
            m_pPool[i].m_bInUse = 0;
            m_ppOrder[i] = nullptr;
        }
        m_byCount = 0;
        return 1;
    }

    TEntry* m_pPool;
    TEntry** m_ppOrder;
    uint8_t m_byCount;
    uint8_t m_byCapacity;

  protected:
    ~COrderedPool()
    {
        delete[] m_ppOrder;
        delete[] m_pPool;
    }
};
