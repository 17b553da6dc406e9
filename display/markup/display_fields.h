// Text of a message's counter fields: the field's format is used as a printf format of the
// counter's value only when it is a safe one.
#pragma once

#include <cstdint>

// Writes the counter value by the field's format into pOut (at most dwSize - 1 characters and
// a zero) and returns the length. A format is used when it holds one of the characters
// "diouxX" (as stored messages expect) and its conversions are at most one integer conversion
// (flags, a width and a precision of up to three digits, a length modifier, which is ignored)
// and "%%"; any other format leaves the field empty (0).
uint32_t FormatCounterField(const char* pszFormat, int32_t nValue, char* pOut, uint32_t dwSize);
