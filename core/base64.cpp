// Base64 encoding and decoding. The tables are constant, so there is nothing to build on
// first use and no race between threads that convert at the same time.
#include "base64.h"

namespace
{

// The size of 65 leaves room for the literal's terminating zero; lookups mask with 63, so they
// never reach it.
constexpr char kEncodeTable[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable
{
    uint8_t value[256];
    // value() zeroes the whole array first, so bytes the loop does not set decode as 0.
    constexpr DecodeTable() : value()
    {
        for (uint32_t i = 0; i < 64; i++)
            value[static_cast<uint8_t>(kEncodeTable[i])] = static_cast<uint8_t>(i);
    }
};

// Indexed by any byte: everything outside the alphabet maps to 0.
constexpr DecodeTable kDecodeTable;

// Largest input whose encoding (plus terminator) still has a 32-bit length.
constexpr uint32_t kMaxEncodeLength = 3u * ((0xFFFFFFFFu - 1u) / 4u);

} // namespace

uint32_t encode_base64(const uint8_t* pIn, char* pOut, uint32_t length)
{
    // The upper limit also keeps i + 3 in the loop below from wrapping past 32 bits.
    if (length == 0 || pIn == nullptr || pOut == nullptr || length > kMaxEncodeLength)
        return 0;

    uint32_t out = 0;
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        // Three bytes form 24 bits, cut into four 6-bit indices from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, or "TWFu".
        const uint32_t group =
            (static_cast<uint32_t>(pIn[i]) << 16) | (static_cast<uint32_t>(pIn[i + 1]) << 8) | pIn[i + 2];
        pOut[out++] = kEncodeTable[(group >> 18) & 63];
        pOut[out++] = kEncodeTable[(group >> 12) & 63];
        pOut[out++] = kEncodeTable[(group >> 6) & 63];
        pOut[out++] = kEncodeTable[group & 63];
    }
    const uint32_t rest = length - i;
    if (rest == 1)
    {
        // The missing bytes count as zero bits, so "M" becomes "TQ==".
        const uint32_t group = static_cast<uint32_t>(pIn[i]) << 16;
        pOut[out++] = kEncodeTable[(group >> 18) & 63];
        pOut[out++] = kEncodeTable[(group >> 12) & 63];
        pOut[out++] = '=';
        pOut[out++] = '=';
    }
    else if (rest == 2)
    {
        // Sixteen bits need three characters, the last holding four data bits and two zero bits:
        // "Ma" becomes "TWE=".
        const uint32_t group =
            (static_cast<uint32_t>(pIn[i]) << 16) | (static_cast<uint32_t>(pIn[i + 1]) << 8);
        pOut[out++] = kEncodeTable[(group >> 18) & 63];
        pOut[out++] = kEncodeTable[(group >> 12) & 63];
        pOut[out++] = kEncodeTable[(group >> 6) & 63];
        pOut[out++] = '=';
    }
    pOut[out] = '\0';
    return out;
}

uint32_t decode_base64(const char* pIn, uint8_t* pOut, uint32_t length)
{
    if (length == 0 || pIn == nullptr || pOut == nullptr)
        return 0;

    // With fewer than 4 characters the loop is skipped and only the closing zero is written.
    const uint32_t groups = length / 4;
    uint32_t out = 0;
    for (uint32_t g = 0; g < groups; g++)
    {
        const char* p = pIn + 4 * g;
        // The casts to uint8_t matter where char is signed: a byte from 0x80 would otherwise be a
        // negative index.
        const uint32_t group = (static_cast<uint32_t>(kDecodeTable.value[static_cast<uint8_t>(p[0])]) << 18) |
                               (static_cast<uint32_t>(kDecodeTable.value[static_cast<uint8_t>(p[1])]) << 12) |
                               (static_cast<uint32_t>(kDecodeTable.value[static_cast<uint8_t>(p[2])]) << 6) |
                               kDecodeTable.value[static_cast<uint8_t>(p[3])];
        // Padding is not subtracted: "TQ==" yields 0x4D, 0, 0 and counts as 3 bytes, so a caller
        // needing the exact length must get it elsewhere.
        pOut[out++] = static_cast<uint8_t>(group >> 16);
        pOut[out++] = static_cast<uint8_t>(group >> 8);
        pOut[out++] = static_cast<uint8_t>(group);
    }
    pOut[out] = 0;
    return out;
}
