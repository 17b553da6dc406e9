// File names of the Kest file commands: the 110-byte name fields of the requests, the choice of
// store a name makes ("_FLASH\" for the boot monitor's flash, "VOLATILE\" for the volatile flash
// files), the report names the retrieval makes on request, and the check that refuses names no
// store should be given.
#pragma once

#include "message_files.h"
#include "name_suffix.h"

#include <cstddef>

// Bytes of a name field in a request (zero-padded, folders separated by '\').
#define KEST_NAME_FIELD_SIZE 110
// A name held as a string: the field and its terminator.
#define KEST_NAME_SIZE (KEST_NAME_FIELD_SIZE + 1)
// Names that address the boot monitor's flash, whatever the SD card holds.
#define KEST_FLASH_PREFIX MESSAGE_FLASH_PREFIX
#define KEST_FLASH_PREFIX_LENGTH MESSAGE_FLASH_PREFIX_LENGTH

// Copies the name field at pField into szName (KEST_NAME_SIZE bytes), always terminated.
void KestCopyNameField(const unsigned char* pField, char* szName);
// Writes a text into a field of nSize bytes: cut to the field, the bytes after it zero (a text
// that fills the field has no terminator there).
void KestPutTextField(char* pField, size_t nSize, const char* szText);

// The name begins with "_FLASH\".
bool KestIsFlashName(const char* szName);
// The name after "_FLASH\" (the whole name when it has no such prefix).
const char* KestFlashPart(const char* szName);

// A name a host may give a file command: not empty, no separator at its start or end, no empty
// part, no part ending in a dot or a blank (so no "." or ".." part), printable ASCII without
// the characters " * / : < > ? |, not ending in the suffix of the controller's working copies
// (CARD_WORKING_SUFFIX). After the "_FLASH\" prefix the rest must be such a name. A name refused
// has the rule it broke written into szWhy (nWhy bytes) when one is given.
bool KestNameIsValid(const char* szName, char* szWhy = nullptr, size_t nWhy = 0);
