// Base64 text conversion with the standard alphabet and "=" padding, used for digests,
// signatures and key values.
#pragma once

#include <cstdint>

// Encodes length bytes; writes 4 x ceil(length / 3) characters and a terminating zero and
// returns the character count. A length of 0 returns 0 and writes nothing. pOut must hold
// 4 x ceil(length / 3) + 1 bytes.
uint32_t encode_base64(const uint8_t* pIn, char* pOut, uint32_t length);

// Decodes length characters in groups of 4, each group giving 3 bytes; returns
// 3 x floor(length / 4) and writes a zero byte at that position. Characters outside the
// alphabet ("=" among them, and every byte from 0x80) count as 0; characters past the last
// whole group are ignored. A length of 0 returns 0 and writes nothing. pOut must hold
// 3 x floor(length / 4) + 1 bytes.
uint32_t decode_base64(const char* pIn, uint8_t* pOut, uint32_t length);
