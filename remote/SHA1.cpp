// SHA-1 message digest: the update step, the compression function and the padding.
#include "SHA1.h"

#include <cstring>

namespace
{

// n must lie between 1 and 31: at 0 the right shift would be by 32 bits, which is undefined for a
// 32-bit value.
uint32_t Rotate(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

} // namespace

void CSHA1::Reset()
{
    m_dwState[0] = 0x67452301u;
    m_dwState[1] = 0xEFCDAB89u;
    m_dwState[2] = 0x98BADCFEu;
    m_dwState[3] = 0x10325476u;
    m_dwState[4] = 0xC3D2E1F0u;
    m_dwCount[0] = 0;
    m_dwCount[1] = 0;
}

void CSHA1::Build(uint32_t* pState, const uint8_t* pBlock)
{
    // The block is read as 16 big-endian words whatever the processor's byte order, then stretched
    // to 80, one for each round below.
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (static_cast<uint32_t>(pBlock[4 * i]) << 24) |
               (static_cast<uint32_t>(pBlock[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(pBlock[4 * i + 2]) << 8) | pBlock[4 * i + 3];
    for (int i = 16; i < 80; i++)
        w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3], e = pState[4];
    for (int i = 0; i < 80; i++)
    {
        uint32_t f, k;
        if (i < 20)
        {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        }
        else if (i < 40)
        {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        }
        else if (i < 60)
        {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        }
        else
        {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = Rotate(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotate(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state instead of replacing it chains this block to the ones before it.
    pState[0] += a;
    pState[1] += b;
    pState[2] += c;
    pState[3] += d;
    pState[4] += e;
}

void CSHA1::Build(const uint8_t* pData, uint32_t dwLength)
{
    if (pData == nullptr || dwLength == 0)
        return;
    // The buffer's fill level comes from the bit count, so it must be taken before the count is
    // updated.
    uint32_t dwUsed = (m_dwCount[0] >> 3) & 63;
    const uint32_t dwLow = m_dwCount[0] + (dwLength << 3);
    // A sum smaller than the old low word means it wrapped: 0xFFFFFFF8 plus one byte (8 bits)
    // gives 0 and carries 1 into the high word. The bits shifted out of dwLength << 3 are added
    // separately as dwLength >> 29.
    if (dwLow < m_dwCount[0])
        m_dwCount[1]++;
    m_dwCount[0] = dwLow;
    m_dwCount[1] += dwLength >> 29;

    uint32_t i = 0;
    // With 60 bytes buffered and 10 arriving, 4 complete the block and the last 6 become the start
    // of the next one. Whole blocks in between are compressed straight from the caller's memory.
    if (dwUsed + dwLength >= 64)
    {
        i = 64 - dwUsed;
        memcpy(m_byBlock + dwUsed, pData, i);
        Build(m_dwState, m_byBlock);
        for (; i + 63 < dwLength; i += 64)
            Build(m_dwState, pData + i);
        dwUsed = 0;
    }
    memcpy(m_byBlock + dwUsed, pData + i, dwLength - i);
}

int CSHA1::Build(const char* szText)
{
    return 1;
}

void CSHA1::Final()
{
    // The length is saved first because the padding below also goes through Build and raises the
    // count.
    uint8_t byCount[8];
    for (int i = 0; i < 4; i++)
    {
        byCount[i] = static_cast<uint8_t>(m_dwCount[1] >> (24 - 8 * i));
        byCount[4 + i] = static_cast<uint8_t>(m_dwCount[0] >> (24 - 8 * i));
    }
    const uint8_t byFirst = 0x80;
    const uint8_t byZero = 0;
    Build(&byFirst, 1);
    // Zeros run until 56 bytes of a block are filled, leaving 8 for the length. A 3-byte message
    // takes 52 zeros; a 56-byte one has no room left after the 0x80 and takes 63, spilling into a
    // second block.
    while ((m_dwCount[0] & 511) != 448)
        Build(&byZero, 1);
    Build(byCount, 8);
    for (int i = 0; i < SHA1_DIGEST_SIZE; i++)
        m_byDigest[i] = static_cast<uint8_t>(m_dwState[i >> 2] >> (24 - 8 * (i & 3)));

    // Nothing of the message stays behind in the object.
    memset(m_dwState, 0, sizeof m_dwState);
    memset(m_dwCount, 0, sizeof m_dwCount);
    memset(m_byBlock, 0, sizeof m_byBlock);
    // This leaves non-zero values in m_dwState, so Reset is needed before another message. The
    // digest stays readable.
    Build(m_dwState, m_byBlock);
}

void CSHA1::FetchRawDigest(uint8_t* pOut) const
{
    if (pOut != nullptr)
        memcpy(pOut, m_byDigest, SHA1_DIGEST_SIZE);
}

void CSHA1::Fetch(char* szOut) const
{
    if (szOut == nullptr)
        return;
    for (int i = 0; i < SHA1_DIGEST_SIZE; i++)
    {
        Upper(m_byDigest[i], szOut + 3 * i, szOut + 3 * i + 1);
        if (i + 1 < SHA1_DIGEST_SIZE)
            szOut[3 * i + 2] = '-';
    }
}

void CSHA1::Upper(uint8_t byValue, char* pFirst, char* pSecond)
{
    *pFirst = kUpperDigits[byValue >> 4];
    *pSecond = kUpperDigits[byValue & 15];
}

void CSHA1::Lower(uint8_t byValue, char* pFirst, char* pSecond)
{
    *pFirst = kLowerDigits[byValue >> 4];
    *pSecond = kLowerDigits[byValue & 15];
}
