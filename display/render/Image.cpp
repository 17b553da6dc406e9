// Image descriptor: reset and copy of pixel data into the destination's own buffer.
#include "Image.h"

#include <cstring>

// Holds a picture's description and copies pixels between images. The image neither allocates nor
// frees its buffer: AttachBuffer stores the caller's pointer, Reset leaves it in place and
// assignment writes into it, so a buffer must be attached before an assignment can bring pixels
// across.
CImage::CImage()
    : m_byBitsPerPixel(0), m_byBytesPerPixel(0), m_wWidth(0), m_wHeight(0), m_byOptions(0), m_bEmpty(1),
      m_byFlag(0), m_pData(nullptr), m_dwDataSize(0), m_dwBufferSize(0)
{
    memset(m_szId, 0, sizeof(m_szId));
}

void CImage::Reset()
{
    m_byBitsPerPixel = 0;
    m_wWidth = 0;
    m_wHeight = 0;
    m_byOptions = 0;
    m_bEmpty = 1;
}

void CImage::AttachBuffer(uint8_t* pData, uint32_t dwCapacity)
{
    m_pData = pData;
    m_dwBufferSize = pData != nullptr ? dwCapacity : 0;
}

CImage& CImage::operator=(const CImage& source)
{
    if (&source == this)
        return *this;
    m_byBitsPerPixel = source.m_byBitsPerPixel;
    m_byBytesPerPixel = source.m_byBytesPerPixel;
    m_wWidth = source.m_wWidth;
    m_wHeight = source.m_wHeight;
    m_byOptions = source.m_byOptions;
    m_bEmpty = source.m_bEmpty;
    m_byFlag = source.m_byFlag;
    memcpy(m_szId, source.m_szId, sizeof(m_szId));
    m_szId[sizeof(m_szId) - 1] = 0;

    uint32_t dwCopy = source.m_dwDataSize;
    // A capacity of 0 means unknown and sets no limit; the attached buffer must then hold all the
    // source's bytes.
    if (m_dwBufferSize != 0 && dwCopy > m_dwBufferSize)
        dwCopy = m_dwBufferSize;
    if (m_pData == nullptr || source.m_pData == nullptr)
        dwCopy = 0;
    // Images sharing one buffer need no copy; memmove allows for buffers that partly overlap.
    if (dwCopy != 0 && m_pData != source.m_pData)
        memmove(m_pData, source.m_pData, dwCopy);
    m_dwDataSize = dwCopy;
    return *this;
}
