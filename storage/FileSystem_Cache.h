// The file-name cache carried by the directory file: up to 1,000 file names, each with the MD5
// digest of the file's contents in base64. The calibration save enters every image it stores;
// the service console reports the number of entries.
#pragma once

#include <cstdint>

#define CACHE_MAX_ENTRIES 1000
#define CACHE_NAME_SIZE 110    // a name holds at most 109 characters
#define CACHE_DIGEST_LENGTH 24 // 16 digest bytes in base64
#define CACHE_KIND_SYSTEM 0    // "CONFIG.XML", "FACE0\INTENSITY.BIN", the configured translation table
#define CACHE_KIND_FILE 2      // every other name
#define CACHE_INTENSITY_FILE "FACE0\\INTENSITY.BIN"

// One entry (137 bytes).
struct CACHED_FILE_INFO
{
    char szName[CACHE_NAME_SIZE];
    char szDigest[CACHE_DIGEST_LENGTH + 1]; // the digest text and its terminator
    uint8_t byKind;
    uint8_t bUsed; // 1 when the slot holds an entry
};

class CFileSystem_Cache
{
  public:
    CFileSystem_Cache();
    virtual ~CFileSystem_Cache() {}

    // Results: 1 success, 0 failure. Names are matched exactly (case-sensitive).
    // Reads the file (SD card, else flash), computes its digest and stores or updates the entry.
    int PutEntry(const char* szName);
    // Stores or updates the entry with a given 24-character digest.
    int PutEntry(const char* szName, const char* szDigest);
    // Stores or updates from a filled entry; an empty digest makes it compute the digest.
    int PutEntry(CACHED_FILE_INFO* pInfo);
    // Puts the entry into the first free slot.
    int InsertNew(CACHED_FILE_INFO* pInfo);
    // Copies the stored entry of the info's name into the info.
    int GetEntry(CACHED_FILE_INFO* pInfo);
    int RemoveEntry(const char* szName);
    int RemoveEntry(CACHED_FILE_INFO* pInfo);

    int32_t m_nCount; // entries in use
    CACHED_FILE_INFO m_Entries[CACHE_MAX_ENTRIES];

  private:
    // The slot holding the name, or -1.
    int Find(const char* szName) const;
    // The slot holding the record's name (cut to the field first), or -1 for a record without
    // a name.
    int FindRecord(CACHED_FILE_INFO* pInfo) const;
    // Fills an entry with the name; 0 for an empty name or one too long to hold.
    static int MakeEntry(const char* szName, CACHED_FILE_INFO* pInfo);
};
