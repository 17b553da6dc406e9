// Reading attribute values and digit runs out of message text. Every reader stops at the end
// of the text it is given: values in the text buffer are not zero-terminated.
#pragma once

#include <cstdint>

// Characters of a quoted value, up to its closing quote or the end.
uint32_t value_length(const char* pValue, const char* pEnd);
// Copies a value into a zero-terminated buffer, cut to the buffer's size.
void value_copy(char* pszDest, uint32_t dwSize, const char* pValue, const char* pEnd);
// A decimal integer as atoi reads it (blanks, sign, digits), held within 32 bits.
int32_t value_to_int(const char* pValue, const char* pEnd);
// A decimal number with a fraction (seconds) times the factor, rounded, 0 when negative.
uint32_t value_to_scaled(const char* pValue, const char* pEnd, uint32_t dwFactor);
// Whether the value begins with the text.
bool value_begins(const char* pValue, const char* pEnd, const char* pszText);
// The number that up to n leading digits give (as atoi over n characters, no blanks or sign).
uint32_t digits_value(const char* p, uint32_t n);
// Saturating narrowings.
uint8_t clamp_u8(int64_t n);
uint16_t clamp_u16(int64_t n);
int16_t clamp_i16(int64_t n);
