// The boot monitor's flash files the controller writes for itself: an upload's working file,
// written in place into the flash when no card is ready (the uploaded name followed by
// CARD_UPLOAD_SUFFIX, as on the card), which takes the file's place only at the upload's commit.
#pragma once

#include "monitor_abi.h"

// true when the name is under "VOLATILE\" or "volatile\": a file the monitor's flash keeps
// (flag "v"), whatever the SD card does; a playlist entry of such a name needs no file.
bool flash_volatile_name(const char* szName);
// 1 when the flash file is an upload's in-place working file: written in place (flag "i") under a
// name ending in the upload suffix. A host's own file of such a name was not written in place and
// is an ordinary file: listed, retrievable and kept.
int flash_is_working_file(const tfshdr* pHeader);
// Deletes the in-place working files that uploads cut short by a power cut left behind, their
// space going back to the flash; the number deleted. At start-up, before any port opens (no
// upload is open then).
int flash_remove_working_files();
