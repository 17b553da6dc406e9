// One playlist entry: a message file and the rules for playing it. The fields carry the names of
// the attributes of PLAYLIST.XML.
#pragma once

#include <cstdint>

// The name field: 110 characters and the terminator.
#define PLAYLIST_NAME_SIZE 111
#define PLAYLIST_NAME_LENGTH 110

// GetEntry position of the rotating message in the playlist manager.
#define PLAYLIST_ROTATING_INDEX 255

// Option bits (m_byOpt).
#define PLAYLIST_OPT_DELETE_FILE 0x01u // delete the message file when the entry is removed
#define PLAYLIST_OPT_LOG 0x02u         // log the entry's plays and removal

// Priorities (m_byPr).
#define PLAYLIST_PR_REGULAR 0
#define PLAYLIST_PR_FILLER 1 // played only while no regular entry exists

class CPlaylistEntry
{
  public:
    CPlaylistEntry();
    virtual ~CPlaylistEntry() {}

    // Copies every field except the in-use byte; the name is always terminated.
    CPlaylistEntry& operator=(const CPlaylistEntry& other);
    CPlaylistEntry(const CPlaylistEntry& other);

    // Copies a name into the field: at most 110 characters, the rest of the field cleared.
    void SetName(const char* szName);

    char m_szName[PLAYLIST_NAME_SIZE];
    uint8_t m_byPr;  // 0 regular, 1 filler
    uint8_t m_byOwn; // 1 when the schedule engine added the entry
    uint8_t m_byNrt; // maximum number of plays; 0 unlimited
    uint16_t m_wCtr; // plays so far; stops at 65535
    uint32_t m_dwId; // random identifier drawn at insertion
    uint8_t m_bInUse;
    uint8_t m_byOpt;  // PLAYLIST_OPT_*
    uint8_t m_byRot;  // rotation interval (the rotating message only)
    uint32_t m_dwExp; // expiry in GMT seconds; 0 never
};
