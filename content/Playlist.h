// The ordered playlist: up to a fixed number of entries kept in play order in a pool that is
// allocated once; an order array of pointers into the pool gives the sequence.
#pragma once

#include "OrderedPool.h"
#include "PlaylistEntry.h"

#include <cstdint>
#include <string>
#include <vector>

class CPlaylist : public COrderedPool<CPlaylistEntry>
{
  public:
    explicit CPlaylist(uint8_t byCapacity) : COrderedPool<CPlaylistEntry>(byCapacity) {}
    virtual ~CPlaylist() {}

    // Moves the entry at from to the position to (the end when to is past it). The entry keeps
    // its pool slot, so a move never needs a free one; 0 when nothing can move.
    int MoveEntry(uint8_t byFrom, uint8_t byTo);
    CPlaylistEntry* GetEntry(int nPosition) const { return EntryAt(nPosition); }
    // The position of an entry of this list, or -1.
    int PositionOf(const CPlaylistEntry* pEntry) const;
    // One console line per entry in order, as text (the caller prints it with the list's lock
    // given back).
    std::vector<std::string> PlaylistLines() const;
};
