// Image descriptor: the pictures of a message, the display's work images and its output image.
// Pixels are row-major, one to three bytes each (1, 2, 3, 6, 8, 15 or 24 bits).
#pragma once

#include <cstdint>

class CImage
{
  public:
    CImage();
    CImage(const CImage&) = delete;

    // Back to "no picture": depth, size and options cleared, empty; the buffer is kept.
    void Reset();

    // Copies the scalars, the id and the pixel data into this image's own buffer, which is
    // kept. At most the buffer's capacity is copied when the capacity is known.
    CImage& operator=(const CImage& source);

    // Gives the image a pixel buffer of the given capacity in bytes.
    void AttachBuffer(uint8_t* pData, uint32_t dwCapacity);

    uint8_t m_byBitsPerPixel;
    uint8_t m_byBytesPerPixel;
    uint16_t m_wWidth;
    uint16_t m_wHeight;
    uint8_t m_byOptions; // "opt" of the image descriptor: 1 = zlib-compressed data
    uint8_t m_bEmpty;    // 1 until pixel data has been loaded
    uint8_t m_byFlag;
    uint8_t* m_pData;
    uint32_t m_dwDataSize; // bytes of pixel data held
    char m_szId[21];
    uint32_t m_dwBufferSize; // capacity of m_pData in bytes, 0 when not known
};
