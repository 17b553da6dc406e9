// The largest SYSTEM.XML, PLAYLIST.XML, KEY.XML and "monrc" their writers make, from the writers'
// own formats (storage/SystemFile.cpp, storage/PlaylistFile.cpp, remote/RSASecurity.cpp) or
// buffers, and the card's LOG.XML and Debug.log from their writers' rules
// (storage/FynXMLFiles.cpp, core/DebugLogger.cpp): the room the controller keeps for them in the
// flash (own_flash_files.h) and on the card (card_room.h).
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
// The boot monitor's start-up script "monrc" at its largest: its writers (storage/ConfigWriter.cpp
// and a CONFIG.XML upload, comm/kest/KestFileUpload.cpp) build it in this many bytes and a
// terminator, and store no longer one.
#define MONRC_LARGEST 999u
// LOG.XML on the card with the maximum dwMax ("logmax"): at its largest (the entry that finds it
// below the maximum goes in, passing it by that entry), and the largest copy written beside it
// when it begins again with its newest third.
uint32_t log_card_largest(uint32_t dwMax);
uint32_t log_card_cut_largest(uint32_t dwMax);
// Debug.log (and Debug.log.previous, which takes its place) with the maximum dwMax ("dlogmax"):
// the line that finds it at or below the maximum goes in.
uint32_t debug_log_largest(uint32_t dwMax);
