// An image of the renderer whose pixel buffer the test owns, exactly as large as the picture, so
// that AddressSanitizer sees any write past it.
#pragma once

#include "Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

struct OwnedImage
{
    // An image of the given depth filled with a byte, or holding the picture's bytes.
    OwnedImage(uint8_t bits, uint16_t width, uint16_t height, uint8_t fill = 0);
    OwnedImage(uint8_t bits, uint16_t width, uint16_t height, const std::vector<uint8_t>& data);
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;

    uint8_t* At(int x, int y)
    {
        return pixels.data() + (static_cast<size_t>(y) * image.m_wWidth + x) * bytes;
    }
    void Assign(const std::vector<uint8_t>& data) { pixels.assign(data.begin(), data.end()); }
    std::string Hex() const;
    // The image as rows of characters: '.' for the background byte, '#' for anything else
    // (one-byte pixels only).
    std::vector<std::string> Rows(uint8_t background = 0) const;

    CImage image;
    uint32_t bytes;
    std::vector<uint8_t> pixels;
};

} // namespace testsupport
