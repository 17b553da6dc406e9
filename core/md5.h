// MD5 message digest: the one-shot entry points used by the file cache, the Kest
// authentication and the web clients, over the three classic steps and the block transform.
#pragma once

#include <cstdint>

// Working state of one digest computation.
struct MD5_CTX
{
    uint32_t state[4];  // A, B, C, D
    uint64_t bitCount;  // message length in bits so far
    uint8_t buffer[64]; // bytes of the block not yet transformed
};

void MD5Init(MD5_CTX* pContext);
void MD5Update(MD5_CTX* pContext, const uint8_t* pData, uint32_t length);
void MD5Final(uint8_t digest[16], MD5_CTX* pContext);

// Digest of the length's bytes at pData into the 16 bytes of digest (binary, standard order).
void CalculateMD5(const uint8_t* pData, uint32_t length, uint8_t digest[16]);

// The same digest, with the digest first.
void MD5_H(uint8_t digest[16], uint8_t* pData, uint32_t length);
