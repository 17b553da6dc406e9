// MD5 message digest as published in RFC 1321. Words are assembled from and written to bytes
// least significant byte first, whatever the processor's own byte order.
#include "md5.h"

#include <cstring>

namespace
{

// Computes 16-byte MD5 digests, either piecewise or in one call. MD5Init sets the starting state,
// MD5Update passes each complete 64-byte block to MD5Transform and buffers the rest, and MD5Final
// pads the message and writes out the state. They must run in that order on one context, and
// MD5Init is needed again before reuse because MD5Final zeroes it. CalculateMD5 runs the whole
// sequence on a context of its own.
uint32_t RotateLeft(uint32_t x, uint32_t n)
{
    return (x << n) | (x >> (32u - n));
}

uint32_t LoadLe32(const uint8_t* p)
{
    // Each byte is widened before shifting, since a byte promoted to signed int could overflow
    // when shifted by 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Per-step shift amounts and the sine-derived constants, round by round.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The block transform: one 64-byte block into the four state words.
void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (uint32_t i = 0; i < 16; i++)
        x[i] = LoadLe32(block + 4 * i);

    // The rounds work on copies because the old state is added back at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t i = 0; i < 64; i++)
    {
        uint32_t f;
        uint32_t g;
        if (i < 16)
        {
            f = (b & c) | (~b & d);
            g = i;
        }
        else if (i < 32)
        {
            f = (b & d) | (c & ~d);
            // Each later round visits all 16 words in its own order; this one starts 1, 6, 11, the
            // next 5, 8, 11 and the last 0, 7, 14.
            g = (5 * i + 1) & 15;
        }
        else if (i < 48)
        {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        }
        else
        {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The new value needs the old a and b, so it is computed before the four words move along.
        // Sums wrap modulo 2^32, as the algorithm requires.
        const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(MD5_CTX* pContext)
{
    pContext->state[0] = 0x67452301;
    pContext->state[1] = 0xefcdab89;
    pContext->state[2] = 0x98badcfe;
    pContext->state[3] = 0x10325476;
    pContext->bitCount = 0;
    memset(pContext->buffer, 0, sizeof(pContext->buffer));
}

void MD5Update(MD5_CTX* pContext, const uint8_t* pData, uint32_t length)
{
    // Null data leaves the context unchanged whatever the length, so it adds nothing to the
    // digest.
    if (length == 0 || pData == nullptr)
        return;
    // Bytes already buffered, taken before the count grows: after 70 bytes, 6 are waiting.
    uint32_t used = static_cast<uint32_t>((pContext->bitCount >> 3) & 63);
    // Widening before the shift keeps the bit count right for lengths of 512 MiB and more.
    pContext->bitCount += static_cast<uint64_t>(length) << 3;

    uint32_t offset = 0;
    if (used != 0)
    {
        const uint32_t room = 64 - used;
        // An exact fit goes on to the transform, so the buffer never holds a full block between
        // calls.
        if (length < room)
        {
            memcpy(pContext->buffer + used, pData, length);
            return;
        }
        memcpy(pContext->buffer + used, pData, room);
        MD5Transform(pContext->state, pContext->buffer);
        offset = room;
    }
    while (length - offset >= 64)
    {
        MD5Transform(pContext->state, pData + offset);
        offset += 64;
    }
    // The buffer is empty by now, so the tail of at most 63 bytes goes to its start.
    if (offset < length)
        memcpy(pContext->buffer, pData + offset, length - offset);
}

void MD5Final(uint8_t digest[16], MD5_CTX* pContext)
{
    // Pad with 0x80 and zeros to 56 bytes past a block boundary, then the bit count.
    uint8_t lengthBytes[8];
    // The count is saved before padding, because MD5Update would add the padding to it.
    const uint64_t bits = pContext->bitCount;
    StoreLe32(lengthBytes, static_cast<uint32_t>(bits));
    StoreLe32(lengthBytes + 4, static_cast<uint32_t>(bits >> 32));

    static const uint8_t kPadding[64] = {0x80};
    const uint32_t used = static_cast<uint32_t>((bits >> 3) & 63);
    // Three buffered bytes take 53 of padding, filling one block with the 8 length bytes. Sixty
    // take 60 and spill into a second block. The maximum is 64, the size of kPadding.
    const uint32_t padLength = (used < 56) ? (56 - used) : (120 - used);
    MD5Update(pContext, kPadding, padLength);
    MD5Update(pContext, lengthBytes, 8);

    for (uint32_t i = 0; i < 4; i++)
        StoreLe32(digest + 4 * i, pContext->state[i]);
    // Clearing must follow the digest output, which reads the state.
    memset(pContext, 0, sizeof(*pContext));
}

// The digest is written only after all input has been read, so it may overlap the data.
void CalculateMD5(const uint8_t* pData, uint32_t length, uint8_t digest[16])
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, pData, length);
    MD5Final(digest, &context);
}

void MD5_H(uint8_t digest[16], uint8_t* pData, uint32_t length)
{
    CalculateMD5(pData, length, digest);
}
