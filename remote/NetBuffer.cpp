// The diagnostics client's request builder.
#include "NetBuffer.h"

#include <cstring>

// Builds a request inside one fixed area, where the write position and the free count move
// together. UseNetBuffer3 must come first, since without it both regions start as null and appends
// are refused. The body is then started, filled and, if wanted, replaced before the header region
// starts, because ReplaceBody sets the write position back to the body's end.
CNetBuffer::CNetBuffer()
    : m_pData(nullptr), m_dwSize(NET_BUFFER_SIZE), m_pHttp(nullptr), m_dwHttpLength(0), m_pBody(nullptr),
      m_dwBodyLength(0), m_pWrite(nullptr), m_dwFree(0)
{
}

uint32_t CNetBuffer::UseNetBuffer3()
{
    memset(m_Area, 0, sizeof m_Area);
    m_pData = m_Area;
    m_pWrite = m_Area;
    m_dwFree = m_dwSize;
    m_pHttp = m_pBody = nullptr;
    m_dwHttpLength = m_dwBodyLength = 0;
    return 1;
}

uint32_t CNetBuffer::ReleaseNetBuffer3()
{
    const uint32_t dwWasUsed = m_pData != nullptr ? 1 : 0;
    m_pData = m_pWrite = m_pHttp = m_pBody = nullptr;
    m_dwHttpLength = m_dwBodyLength = m_dwFree = 0;
    return dwWasUsed;
}

void CNetBuffer::StartRegion(uint8_t*& rpRegion, uint32_t& rdwLength)
{
    rdwLength = 0;
    if (m_pData == nullptr)
    {
        rpRegion = nullptr;
        return;
    }
    // One byte of separation keeps the previous region's text terminated.
    if (m_pWrite != m_pData && m_dwFree > 0)
    {
        // After a 100-byte body at the start of the area, the header region begins at offset 101.
        m_pWrite++;
        m_dwFree--;
    }
    rpRegion = m_pWrite;
}

void CNetBuffer::UseBodyBuffer()
{
    StartRegion(m_pBody, m_dwBodyLength);
}

void CNetBuffer::UseHttpBuffer()
{
    StartRegion(m_pHttp, m_dwHttpLength);
}

uint32_t CNetBuffer::UseBodyBuffer(const char* pData, unsigned long dwLength)
{
    if (m_pData == nullptr || m_pBody == nullptr || pData == nullptr)
        return 0;
    if (dwLength == 0)
        dwLength = strlen(pData);
    // Refusing an exact fit leaves at least one byte behind the text: with 10 bytes free, 9 are
    // taken and 10 are refused.
    if (dwLength >= m_dwFree)
        return 0;
    memcpy(m_pWrite, pData, dwLength);
    m_pWrite += dwLength;
    m_dwBodyLength += static_cast<uint32_t>(dwLength);
    m_dwFree -= static_cast<uint32_t>(dwLength);
    return 1;
}

uint32_t CNetBuffer::HttpRoom() const
{
    if (m_pHttp == nullptr)
        return 0;
    return static_cast<uint32_t>((m_Area + sizeof m_Area) - m_pHttp);
}

void CNetBuffer::SetHttpLength(uint32_t dwLength)
{
    const uint32_t dwRoom = HttpRoom();
    // One byte is held back for the formatted text's terminator: in a room of 100, a length of 100
    // or more becomes 99.
    m_dwHttpLength = dwLength < dwRoom ? dwLength : (dwRoom > 0 ? dwRoom - 1 : 0);
    if (m_pHttp != nullptr)
    {
        // Formatting into the region does not move the write position, so it is worked out afresh
        // from the header's start.
        m_pWrite = m_pHttp + m_dwHttpLength;
        m_dwFree = static_cast<uint32_t>((m_Area + sizeof m_Area) - m_pWrite);
    }
}

uint32_t CNetBuffer::ReplaceBody(const uint8_t* pData, uint32_t dwLength)
{
    if (m_pBody == nullptr || pData == nullptr)
        return 0;
    const uint32_t dwRoom = static_cast<uint32_t>((m_Area + sizeof m_Area) - m_pBody);
    if (dwLength >= dwRoom)
        return 0;
    memmove(m_pBody, pData, dwLength);
    // Whatever the old body left behind the new one is cleared, so no stale bytes follow it.
    if (dwLength < m_dwBodyLength)
        memset(m_pBody + dwLength, 0, m_dwBodyLength - dwLength);
    m_dwBodyLength = dwLength;
    m_pWrite = m_pBody + dwLength;
    m_dwFree = dwRoom - dwLength;
    return 1;
}
