// The schedule list: up to a fixed number of schedule entries in evaluation order, copied into
// a pool that is allocated once; an order array of pointers gives the sequence.
#pragma once

#include "FynXMLParser.h"
#include "ScheduleEntry.h"

#include <cstdint>

class CSchedule : public CFynXMLParser
{
  public:
    explicit CSchedule(uint8_t byCapacity);
    ~CSchedule() override;

    CSchedule(const CSchedule&) = delete;
    CSchedule& operator=(const CSchedule&) = delete;

    // Appends a copy of the entry; 0 when the list is full.
    int AddEntry(unsigned char* pEntry) override;
    unsigned char* GetEntry(int nPosition) override;
    // The list reports the playlist's file type; it is never read or written on its own.
    int GetFileType() override { return XML_FILE_PLAYLIST; }

    // Copies the entry into the first free slot at the position (past the end appends); 0 when
    // the list is full.
    int InsertEntry(uint8_t byPosition, const CScheduleEntry& entry);
    int RemoveEntry(uint8_t byPosition);
    CScheduleEntry* GetScheduleEntry(int nPosition) const;
    uint8_t GetSize() const { return m_byCount; }
    uint8_t GetCapacity() const { return m_byCapacity; }
    // Removes every entry of that owner in one pass, keeping the order of the rest.
    int RemoveAllOwnerEntries(uint8_t byOwner);
    int RemoveAllEntries();

    CScheduleEntry* m_pPool;
    CScheduleEntry** m_ppOrder;
    uint8_t m_byCount;
    uint8_t m_byCapacity;
};
