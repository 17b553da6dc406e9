// The room the SD card has for a host's file, and the room it keeps for the controller's own
// files: one rule for every host's write onto the card (an upload's open, the mirror's copy of a
// host's flash file), which the card's free figures (STATUS.XML, DIRECTORY.XML, the console's
// "sd free", the diagnostics' card value) only format, and the boot's look at a card that a card
// reader filled.
#pragma once

#include "fx_api.h"

#include <cstdint>

// The card's room now, counted in clusters as the FAT layer allocates them (a file takes whole
// clusters, a 1-byte file one), given in bytes.
struct CARD_ROOM
{
    uint8_t bKnown;     // the card is ready and its free space was read; else every figure is 0
    uint32_t dwCluster; // the bytes of a cluster
    uint64_t qwTotal;   // the card's partition
    uint64_t qwFree;    // its free clusters
    uint64_t qwReserve; // of them, what the controller keeps for its own files now (below)
    uint64_t qwClaimed; // of them, what the uploads open on the card have still to write (below)
    uint32_t dwRoom;    // the most data a host's new file may have: the free clusters less the reserve,
                        // the claims, and one for the folder its entry may take
};

// The card's room now. The reserve is what the controller's own files on the card need beyond
// what they take now: a new copy of the largest that is rewritten in one step (its new contents
// go to free clusters before the old ones are freed), and each file's room to grow to its largest.
// Its files are SYSTEM.XML, PLAYLIST.XML, LOG.XML at its "logmax", KEY.XML, GUID.DAT, CONFIG.XML
// at the size of its copy in the flash, and while the debug log is on Debug.log and
// Debug.log.previous at its "dlogmax" (own_file_sizes.h gives each writer's largest).
CARD_ROOM card_room_now();
// Called, when set, by every look at the card's room (card_room_now) once the look is taken: a
// test sets it to run a second writer between a look and the claim that look allows. Null in the
// product.
extern void (*g_pfnCardRoomLooked)();
// Whether a host's new file of dwSize bytes leaves the card its reserve (at most dwRoom).
bool card_takes_host_file(uint32_t dwSize);

// An upload open on the card holds the room for the bytes it announced until it ends: the room
// every other write finds (dwRoom) leaves out what it has still to write, so that two hosts whose
// uploads each fit the room alone never take the controller's room together.
// Claims dwSize bytes for pOwner's upload when they fit the room now (pRoom: the room as it was
// before the claim); false, nothing claimed, when they do not. Under the XML files' lock (shared
// buffer 1, taken here), which every claim takes: two opens never both count the same clusters.
bool card_room_claim(const void* pOwner, uint32_t dwSize, CARD_ROOM* pRoom);
// pOwner's upload has written qwWritten bytes of its file (told after the write: the card's free
// clusters count them, so its claim shrinks).
void card_room_written(const void* pOwner, uint64_t qwWritten);
// pOwner's upload has ended: its claim goes (nothing when it holds none).
void card_room_release(const void* pOwner);
// 1 when the name (a root file, any case) is one of the controller's own files on the card.
int card_is_own_file(const char* szName);
// Makes the controller's own files on the card writable again where a card reader gave them the
// read-only attribute; pfnCleared is told each name that was (its status with it: FX_SUCCESS, or
// why the attribute stayed). The number of files found read-only.
int card_own_files_writable(void (*pfnCleared)(const char* szName, UINT nStatus));
