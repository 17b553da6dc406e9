// The boot monitor's flash files the controller writes for itself: the working files of the
// files written in pieces (flash_pieces.h), each under the file's name followed by
// CARD_UPLOAD_SUFFIX, as on the card, until it takes the file's place.
#pragma once

#include "flash_room.h"
#include "monitor_abi.h"

// 1 when the flash file is a working file (flash_pieces.h): one made with the working file's own
// flag letter ("w", which no other writer gives). A file that an older controller's upload
// left (written in place under a name ending in the upload suffix, without that letter) is one
// while it is incomplete: a user's copy of such a name (the console's copy into the flash, also
// written in place) is whole, and is an ordinary file like every other.
int flash_is_working_file(const tfshdr* pHeader);
// Deletes the working files that writers cut short by a power cut left behind, their space going
// back to the flash; the number deleted. At start-up, before any port opens (no writer is at work
// then).
int flash_remove_working_files();
