// The file-name cache: names with the base64 MD5 digest of each file's contents.
#include "FileSystem_Cache.h"

#include "Managers.h"
#include "base64.h"
#include "md5.h"
#include "shared_buffers.h"

#include <cstring>

// Find and InsertNew take bUsed 0 as a free slot, so a zeroed array is an empty table.
CFileSystem_Cache::CFileSystem_Cache() : m_nCount(0)
{
    memset(m_Entries, 0, sizeof m_Entries);
}

// The record is cleared even when the name is then refused, so a caller gets back an empty record
// and no leftover digest.
int CFileSystem_Cache::MakeEntry(const char* szName, CACHED_FILE_INFO* pInfo)
{
    memset(pInfo, 0, sizeof *pInfo);
    if (szName == nullptr)
        return 0;
    // A 109-character name gives 109 and fits; from 110 characters on strnlen gives 110, and the
    // name is refused.
    const size_t nLength = strnlen(szName, CACHE_NAME_SIZE);
    // A name the entry cannot hold whole would stand for another file.
    if (nLength == 0 || nLength >= CACHE_NAME_SIZE)
        return 0;
    // The terminator is the zero left by the memset above.
    memcpy(pInfo->szName, szName, nLength);
    return 1;
}

int CFileSystem_Cache::Find(const char* szName) const
{
    // Removal leaves holes between used slots, so the scan covers the whole table and cannot stop
    // at m_nCount.
    for (int i = 0; i < CACHE_MAX_ENTRIES; i++)
        if (m_Entries[i].bUsed != 0 && strncmp(m_Entries[i].szName, szName, CACHE_NAME_SIZE) == 0)
            return i;
    return -1;
}

int CFileSystem_Cache::FindRecord(CACHED_FILE_INFO* pInfo) const
{
    if (pInfo == nullptr || pInfo->szName[0] == 0)
        return -1;
    pInfo->szName[CACHE_NAME_SIZE - 1] = 0;
    return Find(pInfo->szName);
}

// The table's room and the name are checked before the file is read. Shared buffer 2 is held only
// until the digest is made and goes back on the failed read as well.
int CFileSystem_Cache::PutEntry(const char* szName)
{
    if (m_nCount > CACHE_MAX_ENTRIES - 1)
        return 0;
    CACHED_FILE_INFO info;
    if (!MakeEntry(szName, &info))
        return 0;
    uint8_t* pBuffer = GetBuffer2();
    if (pBuffer == nullptr)
        return 0;
    memset(pBuffer, 0, BUFFER2_SIZE);
    const uint32_t dwRead = g_SystemManager.OpenFileToBuffer(info.szName, pBuffer, BUFFER2_SIZE);
    if (dwRead == 0)
    {
        PutBuffer2();
        return 0;
    }
    uint8_t abyDigest[16];
    CalculateMD5(pBuffer, dwRead, abyDigest);
    PutBuffer2();
    char szDigest[CACHE_DIGEST_LENGTH + 1];
    encode_base64(abyDigest, szDigest, sizeof abyDigest);
    memcpy(info.szDigest, szDigest, sizeof info.szDigest);
    // The digest is filled in by now, so the record overload stores it and does not call back
    // here.
    return PutEntry(&info);
}

int CFileSystem_Cache::PutEntry(const char* szName, const char* szDigest)
{
    CACHED_FILE_INFO info;
    if (!MakeEntry(szName, &info))
        return 0;
    // A shorter digest is ended by the cleared record; a null or empty one makes the record
    // overload compute it from the file.
    if (szDigest != nullptr)
        memcpy(info.szDigest, szDigest, strnlen(szDigest, CACHE_DIGEST_LENGTH));
    return PutEntry(&info);
}

int CFileSystem_Cache::PutEntry(CACHED_FILE_INFO* pInfo)
{
    if (pInfo == nullptr || m_nCount > CACHE_MAX_ENTRIES - 1)
        return 0;
    const size_t nName = strnlen(pInfo->szName, CACHE_NAME_SIZE);
    if (nName == 0 || nName >= CACHE_NAME_SIZE)
        return 0;
    pInfo->szDigest[CACHE_DIGEST_LENGTH] = 0;
    if (pInfo->szDigest[0] == 0)
        return PutEntry(pInfo->szName);
    // A known name gets only a new digest; its slot, kind and the count stay as they are.
    const int nSlot = Find(pInfo->szName);
    if (nSlot >= 0)
    {
        memcpy(m_Entries[nSlot].szDigest, pInfo->szDigest, sizeof m_Entries[nSlot].szDigest);
        return 1;
    }
    return InsertNew(pInfo);
}

// This does not look for the name among the entries: the PutEntry overload for records calls Find
// first, which keeps names unique.
int CFileSystem_Cache::InsertNew(CACHED_FILE_INFO* pInfo)
{
    if (pInfo == nullptr || m_nCount >= CACHE_MAX_ENTRIES)
        return 0;
    for (int i = 0; i < CACHE_MAX_ENTRIES; i++)
    {
        CACHED_FILE_INFO& slot = m_Entries[i];
        if (slot.bUsed != 0)
            continue;
        memcpy(&slot, pInfo, sizeof slot);
        slot.szName[CACHE_NAME_SIZE - 1] = 0;
        slot.szDigest[CACHE_DIGEST_LENGTH] = 0;
        slot.bUsed = 1;
        slot.byKind = CACHE_KIND_FILE;
        m_nCount++;
        // The kind is derived from the name here, whatever the caller's record said.
        const char* szTable = g_ConfigFile.m_Config.m_Sarnik4Config.m_szTranslationTable;
        if (strcmp(slot.szName, "CONFIG.XML") == 0 || strcmp(slot.szName, CACHE_INTENSITY_FILE) == 0 ||
            strncmp(slot.szName, szTable,
                    sizeof g_ConfigFile.m_Config.m_Sarnik4Config.m_szTranslationTable) == 0)
            slot.byKind = CACHE_KIND_SYSTEM;
        return 1;
    }
    return 0;
}

int CFileSystem_Cache::GetEntry(CACHED_FILE_INFO* pInfo)
{
    // On a miss the caller's digest and kind are left unchanged.
    const int nSlot = FindRecord(pInfo);
    if (nSlot < 0)
        return 0;
    memcpy(pInfo, &m_Entries[nSlot], sizeof *pInfo);
    return 1;
}

int CFileSystem_Cache::RemoveEntry(const char* szName)
{
    CACHED_FILE_INFO info;
    if (!MakeEntry(szName, &info))
        return 0;
    return RemoveEntry(&info);
}

int CFileSystem_Cache::RemoveEntry(CACHED_FILE_INFO* pInfo)
{
    const int nSlot = FindRecord(pInfo);
    if (nSlot < 0)
        return 0;
    // Clearing the slot also clears bUsed, which frees it for InsertNew; the other entries do not
    // move.
    memset(&m_Entries[nSlot], 0, sizeof m_Entries[nSlot]);
    m_nCount--;
    return 1;
}
