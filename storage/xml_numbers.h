// Numbers in the attribute values of the playlist, schedule and configuration files: decimal as
// the C library's atoi reads it, but held at the edges of the field instead of overflowing.
#pragma once

#include <cstdint>

// Leading blanks, a sign, the digits that follow (0 for none); saturates at 64-bit limits well
// beyond any field. The end of the digits goes to *ppEnd when asked (not for a null text).
int64_t xml_read_decimal(const char* s, const char** ppEnd = nullptr);
// A field of unsigned 32 bits: negative values of 32 bits are taken as the same bits (how a
// "%i" writer prints large values); anything beyond is held at the nearer end.
uint32_t xml_read_u32(const char* s);
int32_t xml_read_i32(const char* s);
uint16_t xml_read_u16(const char* s);
uint8_t xml_read_u8(const char* s);
