// The suffix test of file names (".OSC", "EXE", a working copy's ".$$$"), one rule for every
// store and protocol that picks a file by how its name ends.
#pragma once

// true when the name ends with the suffix, character for character (the flash's names, the
// protocols' extensions). A null name ends with nothing; every name ends with "".
bool NameEndsWith(const char* szName, const char* szSuffix);
// The same with letters compared in either case, as the SD card compares names.
bool NameEndsWithAnyCase(const char* szName, const char* szSuffix);
