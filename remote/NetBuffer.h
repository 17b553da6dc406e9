// The request builder of the diagnostics client's larger requests: one 2 MB area holding a body
// region and, behind it, a header region. A request is built body first; the header is then
// formatted at the start of its region, so that the body's final size (after compression) is
// known when the header is written.
#pragma once

#include <cstdint>

#define NET_BUFFER_SIZE 2097152u

class CNetBuffer
{
  public:
    CNetBuffer();
    virtual ~CNetBuffer() {}

    // Forgets any previous content, clears the area and makes the whole of it free. 1.
    uint32_t UseNetBuffer3();
    // Forgets the area and every position: 0 when it was not in use, else 1.
    uint32_t ReleaseNetBuffer3();
    // Starts the body (or header) region at the write position, one byte further when the
    // buffer already holds something, with length 0.
    void UseBodyBuffer();
    void UseHttpBuffer();
    // Appends to the body: a length of 0 takes the text's own length. 1, or 0 when the data is
    // not shorter than the free space (nothing is then written).
    uint32_t UseBodyBuffer(const char* pData, unsigned long dwLength);

    // Room left for a header formatted at the start of the header region.
    uint32_t HttpRoom() const;
    // Sets the header's length after it was formatted into its region (bounded by the room).
    void SetHttpLength(uint32_t dwLength);
    // Replaces the body with the bytes given (the compressed body): 1, or 0 when they do not
    // fit the area behind the body's start (the body is then left as it was).
    uint32_t ReplaceBody(const uint8_t* pData, uint32_t dwLength);

    uint8_t* m_pData;       // start of the area while in use, null when released
    uint32_t m_dwSize;      // capacity
    uint8_t* m_pHttp;       // header region
    uint32_t m_dwHttpLength;
    uint8_t* m_pBody;       // body region
    uint32_t m_dwBodyLength;
    uint8_t* m_pWrite;      // next free byte
    uint32_t m_dwFree;      // free bytes
    uint8_t m_Area[NET_BUFFER_SIZE];

  private:
    void StartRegion(uint8_t*& rpRegion, uint32_t& rdwLength);
};
