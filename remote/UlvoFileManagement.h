// The files the remote diagnostics service asked for in its file-list reply: up to 10, each
// uploaded once.
#pragma once

#include <cstdint>

#define ULVO_FILE_ENTRIES 10
#define ULVO_FILE_NAME_SIZE 110

struct FileMgmtEntry
{
    char m_szName[ULVO_FILE_NAME_SIZE]; // as the service gave it
    uint8_t m_bValid;                   // 1: read from an UPLOAD element
    uint8_t m_bDone;                    // 1: its upload was attempted
};

class CUlvoFileManagement
{
  public:
    CUlvoFileManagement() { Reset(); }

    // Empties the list.
    void Reset();
    // Copies the entry into the next slot; dropped when all 10 are in use.
    void AddEntry(const FileMgmtEntry* pEntry);
    // One element of the file-list reply: an element whose name begins with "UPLOAD" adds an
    // entry named by its last attribute beginning with "fn" (a longer name than the entry
    // holds leaves it empty). 1.
    int Use(const char* szName, const char** ppAtts);
    // Entries not yet done that came from an UPLOAD element.
    int GetUploadCount() const;
    // Entries not yet done.
    int GetUnprocessedCount() const;
    // Copies the name of the first valid entry not yet done into szName (at least
    // ULVO_FILE_NAME_SIZE bytes) and returns its index; the count when there is none (the text
    // is then left alone).
    int GetNextUploadName(char* szName) const;
    // Marks the entry at the index done; other indexes are ignored.
    void UploadComplete(int nIndex);

    FileMgmtEntry m_Entries[ULVO_FILE_ENTRIES];
    int32_t m_nCount;
};
