// Console output of the modem handling.
#pragma once

// Writes a zero-terminated string to the boot monitor's console, one character at a time.
void puts2(const char* szText);
