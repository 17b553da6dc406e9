// Byte-order helpers for every file, wire and hardware record: big-endian (flash headers,
// board registers, network byte order) and little-endian (Kest integers), field by field.
#pragma once

#include <cstdint>

// Reads and writes 16-bit and 32-bit integers one byte at a time, so the result depends neither on
// the processor's own byte order nor on the alignment of the pointer. Each get function undoes the
// put function of the same order and width. The caller must supply two or four accessible bytes; a
// null pointer is not tested for.
inline uint16_t get_be16(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((static_cast<uint16_t>(b[0]) << 8) | b[1]);
}

inline uint32_t get_be32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // The cast comes before the shift because a byte of 0x80 or more, shifted left by 24 as a
    // plain int, would reach the sign bit.
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

inline void put_be16(void* p, uint16_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void put_be32(void* p, uint32_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

inline uint16_t get_le16(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((static_cast<uint16_t>(b[1]) << 8) | b[0]);
}

inline uint32_t get_le32(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[1]) << 8) | b[0];
}

inline void put_le16(void* p, uint16_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(void* p, uint32_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}
