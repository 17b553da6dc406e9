// The diagnostics service's list of requested files.
#include "UlvoFileManagement.h"

#include "mon_services.h"

#include <cstring>

void CUlvoFileManagement::Reset()
{
    m_nCount = 0;
    memset(m_Entries, 0, sizeof m_Entries);
}

void CUlvoFileManagement::AddEntry(const FileMgmtEntry* pEntry)
{
    // m_nCount is a public member, so both ends of its range are checked before it is used as an
    // index.
    if (pEntry == nullptr || m_nCount < 0 || m_nCount >= ULVO_FILE_ENTRIES)
        return;
    m_Entries[m_nCount] = *pEntry;
    // Readers treat the name as a terminated string, so the end is forced even if the caller
    // filled the whole array.
    m_Entries[m_nCount].m_szName[ULVO_FILE_NAME_SIZE - 1] = '\0';
    m_nCount++;
}

int CUlvoFileManagement::Use(const char* szName, const char** ppAtts)
{
    if (szName == nullptr || strncmp(szName, "UPLOAD", 6) != 0)
        return 1;
    FileMgmtEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.m_bValid = 1;
    for (int i = 0; ppAtts != nullptr && ppAtts[i] != nullptr && ppAtts[i + 1] != nullptr; i += 2)
    {
        if (strncmp(ppAtts[i], "fn", 2) != 0)
            continue;
        const char* szValue = ppAtts[i + 1];
        mon_printf("Upload: %s\n\r", szValue);
        memset(entry.m_szName, 0, sizeof entry.m_szName);
        // A name of 109 characters is the longest that fits with its terminator. A longer one
        // leaves the name empty, yet the entry is still added as valid and counted as an upload.
        if (strlen(szValue) < sizeof entry.m_szName)
            strcpy(entry.m_szName, szValue);
    }
    AddEntry(&entry);
    return 1;
}

int CUlvoFileManagement::GetUploadCount() const
{
    int n = 0;
    for (int i = 0; i < m_nCount && i < ULVO_FILE_ENTRIES; i++)
        if (m_Entries[i].m_bValid == 1 && m_Entries[i].m_bDone == 0)
            n++;
    return n;
}

int CUlvoFileManagement::GetUnprocessedCount() const
{
    int n = 0;
    for (int i = 0; i < m_nCount && i < ULVO_FILE_ENTRIES; i++)
        if (m_Entries[i].m_bDone == 0)
            n++;
    return n;
}

// Nothing is marked here: the same entry is returned again until UploadComplete is called with its
// index. A result equal to m_nCount means that no upload is left.
int CUlvoFileManagement::GetNextUploadName(char* szName) const
{
    for (int i = 0; i < m_nCount && i < ULVO_FILE_ENTRIES; i++)
        if (m_Entries[i].m_bValid == 1 && m_Entries[i].m_bDone == 0)
        {
            if (szName != nullptr)
                memcpy(szName, m_Entries[i].m_szName, ULVO_FILE_NAME_SIZE);
            return i;
        }
    return m_nCount;
}

void CUlvoFileManagement::UploadComplete(int nIndex)
{
    // The check is against the array size, not the count. Marking an unused slot has no lasting
    // effect, since AddEntry overwrites the whole slot.
    if (nIndex >= 0 && nIndex < ULVO_FILE_ENTRIES)
        m_Entries[nIndex].m_bDone = 1;
}
