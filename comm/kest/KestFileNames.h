// File names of the Kest file commands: the 110-byte name fields of the requests, and the check
// that refuses names no store should be given. The store a name addresses ("_FLASH\" and
// "VOLATILE\" the boot monitor's flash, in any case) is message_files.h's rule.
#pragma once

#include "message_files.h"
#include "name_suffix.h"

#include <cstddef>

// Bytes of a name field in a request (zero-padded, folders separated by '\').
#define KEST_NAME_FIELD_SIZE 110
// A name held as a string: the field and its terminator.
#define KEST_NAME_SIZE (KEST_NAME_FIELD_SIZE + 1)

// Copies the name field at pField into szName (KEST_NAME_SIZE bytes), always terminated.
void KestCopyNameField(const unsigned char* pField, char* szName);
// Writes a text into a field of nSize bytes: cut to the field, the bytes after it zero (a text
// that fills the field has no terminator there).
void KestPutTextField(char* pField, size_t nSize, const char* szText);

// A name a host may give a file command: not empty, no separator at its start or end, no empty
// part, no part ending in a dot or a blank (so no "." or ".." part), printable ASCII without
// the characters " * / : < > ? |, not ending in the suffix of the controller's working copies
// (CARD_WORKING_SUFFIX). After the "_FLASH\" prefix the rest must be such a name. A name refused
// has the rule it broke written into szWhy (nWhy bytes) when one is given.
bool KestNameIsValid(const char* szName, char* szWhy = nullptr, size_t nWhy = 0);
