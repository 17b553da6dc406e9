// The ordered playlist in its fixed pool.
#include "Playlist.h"

#include <cstdio>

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

int CPlaylist::PositionOf(const CPlaylistEntry* pEntry) const
{
    for (int i = 0; i < m_byCount; i++)
        if (m_ppOrder[i] == pEntry)
            return i;
    return -1;
}

std::vector<std::string> CPlaylist::PlaylistLines() const
{
    std::vector<std::string> lines;
    for (int i = 0; i < m_byCount; i++)
    {
        const CPlaylistEntry* p = m_ppOrder[i];
        char szLine[PLAYLIST_NAME_SIZE + 80];
        snprintf(szLine, sizeof szLine, "%i) %s\t\t%i\t%i\t%i\t%i\t%i\n", i, p->m_szName, p->m_byOwn,
                 p->m_byNrt, p->m_byPr, p->m_wCtr, static_cast<int>(p->m_dwId));
        lines.emplace_back(szLine);
    }
    return lines;
}
