// The boot monitor's flash files the controller writes for itself: an upload's working file,
// written in place into the flash when no card is ready (the uploaded name followed by
// CARD_UPLOAD_SUFFIX, as on the card), which takes the file's place only at the upload's commit.
#pragma once

#include "flash_room.h"
#include "monitor_abi.h"

#include <cstddef>
#include <cstdint>

// true when the name is under "VOLATILE\" or "volatile\": a file the monitor's flash keeps
// (flag "v"), whatever the SD card does; a playlist entry of such a name needs no file.
bool flash_volatile_name(const char* szName);
// 1 when the flash file is an upload's in-place working file: one made with the working file's
// own flag letter ("w", which no other writer gives). A file that an older controller's upload
// left (written in place under a name ending in the upload suffix, without that letter) is one
// while it is incomplete: a user's copy of such a name (the console's copy into the flash, also
// written in place) is whole, and is an ordinary file like every other.
int flash_is_working_file(const tfshdr* pHeader);
// Makes the in-place working file of dwSize bytes for an upload of szName, with its name in
// szOut (nSize bytes): szName and the upload suffix, or, while a host's or a user's file holds
// that name, the first free "~N" name as on the card (working_name). A working file that a cut
// left under the name goes first, and a name another upload will give its file is stepped over
// (file_writers.h). The file takes its room as a host's file does (flash_add_within): Stored;
// Held when another upload is writing the working file; RoomShort; Refused (no working name, or
// the flash refused: szOut then names the working name it tried last, pnStatus as
// flash_add_within gives it).
FlashWrite flash_make_working_file(const char* szName, uint32_t dwSize, char* szOut, size_t nSize,
                                   int* pnStatus = nullptr);
// Deletes the in-place working files that uploads cut short by a power cut left behind, their
// space going back to the flash; the number deleted. At start-up, before any port opens (no
// upload is open then).
int flash_remove_working_files();
