// The ordered playlist: up to a fixed number of entries kept in play order in a pool that is
// allocated once; an order array of pointers into the pool gives the sequence.
#pragma once

#include "PlaylistEntry.h"

#include <cstdint>

class CPlaylist
{
  public:
    explicit CPlaylist(uint8_t byCapacity);
    virtual ~CPlaylist();

    CPlaylist(const CPlaylist&) = delete;
    CPlaylist& operator=(const CPlaylist&) = delete;

    // Copies the entry into the first free slot and places it at the position (a position past
    // the end appends); 0 when the list is full.
    int InsertEntry(uint8_t byPosition, const CPlaylistEntry& entry);
    // Frees the entry at the position; 0 when there is none.
    int RemoveEntry(uint8_t byPosition);
    // Moves the entry at from to the position to (the end when to is past it). The entry keeps
    // its pool slot, so a move never needs a free one; 0 when nothing can move.
    int MoveEntry(uint8_t byFrom, uint8_t byTo);
    CPlaylistEntry* GetEntry(int nPosition) const;
    // The position of an entry of this list, or -1.
    int PositionOf(const CPlaylistEntry* pEntry) const;
    uint8_t GetSize() const { return m_byCount; }
    uint8_t GetCapacity() const { return m_byCapacity; }
    int RemoveAllEntries();
    // One console line per entry in order.
    void PrintPlaylist() const;

    CPlaylistEntry* m_pPool;
    CPlaylistEntry** m_ppOrder;
    uint8_t m_byCount;
    uint8_t m_byCapacity;
};
