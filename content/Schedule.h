// The schedule list: up to a fixed number of schedule entries in evaluation order, copied into
// a pool that is allocated once; an order array of pointers gives the sequence.
#pragma once

#include "FynXMLParser.h"
#include "OrderedPool.h"
#include "ScheduleEntry.h"

#include <cstdint>

class CSchedule : public CFynXMLParser, public COrderedPool<CScheduleEntry>
{
  public:
    explicit CSchedule(uint8_t byCapacity) : COrderedPool<CScheduleEntry>(byCapacity) {}
    ~CSchedule() override {}

    // Appends a copy of the entry; 0 when the list is full.
    int AddEntry(unsigned char* pEntry) override;
    unsigned char* GetEntry(int nPosition) override;
    // The list reports the playlist's file type; it is never read or written on its own.
    int GetFileType() override { return XML_FILE_PLAYLIST; }

    CScheduleEntry* GetScheduleEntry(int nPosition) const { return EntryAt(nPosition); }
    // Removes every entry of that owner in one pass, keeping the order of the rest.
    int RemoveAllOwnerEntries(uint8_t byOwner);
};
