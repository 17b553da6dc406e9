// The largest SYSTEM.XML, PLAYLIST.XML and KEY.XML their writers make, from the writers' own
// formats (storage/SystemFile.cpp, storage/PlaylistFile.cpp, remote/RSASecurity.cpp): the room
// the controller keeps for them in the flash (flash_room.h).
#pragma once

#include <cstdint>

// SYSTEM.XML with every value at its longest.
uint32_t system_xml_largest();
// One PLAYLIST.XML entry's line at its longest (its name escaped at its longest).
uint32_t playlist_entry_largest();
// PLAYLIST.XML with the full list and the rotating message, each line at its longest.
uint32_t playlist_xml_largest();
// KEY.XML, the controller's key pair, at its largest.
uint32_t key_xml_largest();
