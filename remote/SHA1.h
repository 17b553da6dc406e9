// SHA-1 message digest with a raw and a text result.
#pragma once

#include <cstdint>

#define SHA1_DIGEST_SIZE 20
// Text form: 20 pairs of upper-case hexadecimal digits joined by "-".
#define SHA1_TEXT_LENGTH 59

class CSHA1
{
  public:
    // Reset must be called before the first Build.
    CSHA1() {}
    virtual ~CSHA1() {}

    void Reset();
    // Appends bytes to the message.
    void Build(const uint8_t* pData, uint32_t dwLength);
    // Text input is not hashed; returns 1.
    int Build(const char* szText);
    // Pads the message, stores the digest and clears the working state.
    void Final();
    // The 20 digest bytes.
    void FetchRawDigest(uint8_t* pOut) const;
    // The digest as text, 59 characters; no terminating zero is written, so the caller passes a
    // zeroed buffer of at least 60 bytes.
    void Fetch(char* szOut) const;

    static void Upper(uint8_t byValue, char* pFirst, char* pSecond);
    static void Lower(uint8_t byValue, char* pFirst, char* pSecond);

  private:
    // The compression function over the state and one 64-byte block.
    static void Build(uint32_t* pState, const uint8_t* pBlock);

    uint32_t m_dwState[5] = {};
    uint32_t m_dwCount[2] = {}; // message bits: low word, high word
    uint8_t m_byBlock[64] = {};
    uint8_t m_byDigest[SHA1_DIGEST_SIZE] = {};
};
