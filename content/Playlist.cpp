// The ordered playlist in its fixed pool.
#include "Playlist.h"

#include "mon_services.h"

#include <new>

CPlaylist::CPlaylist(uint8_t byCapacity) : m_pPool(nullptr), m_ppOrder(nullptr), m_byCount(0), m_byCapacity(0)
{
    m_pPool = new (std::nothrow) CPlaylistEntry[byCapacity];
    m_ppOrder = new (std::nothrow) CPlaylistEntry*[byCapacity];
    if (m_pPool == nullptr || m_ppOrder == nullptr)
        return; // no memory: a list of capacity 0 refuses every insert
    for (uint8_t i = 0; i < byCapacity; i++)
        m_ppOrder[i] = nullptr;
    m_byCapacity = byCapacity;
}

CPlaylist::~CPlaylist()
{
    delete[] m_ppOrder;
    delete[] m_pPool;
}

int CPlaylist::InsertEntry(uint8_t byPosition, const CPlaylistEntry& entry)
{
    if (m_byCount >= m_byCapacity)
        return 0;
    CPlaylistEntry* pSlot = nullptr;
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

int CPlaylist::RemoveEntry(uint8_t byPosition)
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

int CPlaylist::MoveEntry(uint8_t byFrom, uint8_t byTo)
{
    if (m_byCount < 2 || byFrom == byTo || byFrom >= m_byCount)
        return 0;
    // The entry ends where an insert of a copy followed by the removal of the original would
    // leave it: at to, or last when to is past the end. Turning the order array in place keeps
    // the entry in its slot, so even a full list loses nothing.
    const uint8_t byFinal = byTo < m_byCount ? byTo : static_cast<uint8_t>(m_byCount - 1);
    CPlaylistEntry* pMoved = m_ppOrder[byFrom];
    if (byFrom < byFinal)
        for (uint8_t i = byFrom; i < byFinal; i++)
            m_ppOrder[i] = m_ppOrder[i + 1];
    else
        for (uint8_t i = byFrom; i > byFinal; i--)
            m_ppOrder[i] = m_ppOrder[i - 1];
    m_ppOrder[byFinal] = pMoved;
    return 1;
}

CPlaylistEntry* CPlaylist::GetEntry(int nPosition) const
{
    if (nPosition < 0 || nPosition >= m_byCount)
        return nullptr;
    return m_ppOrder[nPosition];
}

int CPlaylist::PositionOf(const CPlaylistEntry* pEntry) const
{
    for (int i = 0; i < m_byCount; i++)
        if (m_ppOrder[i] == pEntry)
            return i;
    return -1;
}

int CPlaylist::RemoveAllEntries()
{
    for (uint8_t i = 0; i < m_byCapacity; i++)
    {
        m_pPool[i].m_bInUse = 0;
        m_ppOrder[i] = nullptr;
    }
    m_byCount = 0;
    return 1;
}

void CPlaylist::PrintPlaylist() const
{
    for (int i = 0; i < m_byCount; i++)
    {
        const CPlaylistEntry* p = m_ppOrder[i];
        mon_printf("%i) %s\t\t%i\t%i\t%i\t%i\t%i\n", i, p->m_szName, p->m_byOwn, p->m_byNrt, p->m_byPr,
                   p->m_wCtr, static_cast<int>(p->m_dwId));
    }
}
