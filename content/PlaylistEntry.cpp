// The playlist entry: construction, copying and the name field.
#include "PlaylistEntry.h"

#include <cstring>

CPlaylistEntry::CPlaylistEntry()
    : m_byPr(0), m_byOwn(0), m_byNrt(0), m_wCtr(0), m_dwId(0), m_bInUse(0), m_byOpt(0), m_byRot(0), m_dwExp(0)
{
    memset(m_szName, 0, sizeof m_szName);
}

// Delegating first sets m_bInUse to 0, which the assignment never touches, so a copy of a pooled
// entry starts as not in use.
CPlaylistEntry::CPlaylistEntry(const CPlaylistEntry& other) : CPlaylistEntry()
{
    *this = other;
}

CPlaylistEntry& CPlaylistEntry::operator=(const CPlaylistEntry& other)
{
    if (this == &other)
        return *this;
    memcpy(m_szName, other.m_szName, sizeof m_szName);
    // Ends the name even if the source filled all 111 bytes.
    m_szName[PLAYLIST_NAME_LENGTH] = '\0';
    m_byPr = other.m_byPr;
    m_byOwn = other.m_byOwn;
    m_byNrt = other.m_byNrt;
    m_wCtr = other.m_wCtr;
    m_dwId = other.m_dwId;
    m_byOpt = other.m_byOpt;
    m_byRot = other.m_byRot;
    m_dwExp = other.m_dwExp;
    return *this;
}

void CPlaylistEntry::SetName(const char* szName)
{
    // Clearing first supplies the terminator: a 120-character name keeps 110, and byte 110 stays
    // zero. Null leaves an empty name.
    memset(m_szName, 0, sizeof m_szName);
    if (szName != nullptr)
        memcpy(m_szName, szName, strnlen(szName, PLAYLIST_NAME_LENGTH));
}

