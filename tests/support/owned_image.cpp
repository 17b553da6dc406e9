// Images that own their pixels, for the renderer's and the effects' tests.
#include "owned_image.h"

#include "file_tools.h"

#include <gtest/gtest.h>

namespace testsupport
{

// The buffer's size needs bytes, so that member must stay declared before pixels. A 10 x 4 picture
// of 24 bits takes 10 * 4 * 3 = 120 bytes.
OwnedImage::OwnedImage(uint8_t bits, uint16_t width, uint16_t height, uint8_t fill)
    : bytes(bits == 15   ? 2
            : bits == 24 ? 3
                         : 1),
      pixels(static_cast<size_t>(width) * height * bytes, fill)
{
    image.m_byBitsPerPixel = bits;
    image.m_byBytesPerPixel = static_cast<uint8_t>(bytes);
    image.m_wWidth = width;
    image.m_wHeight = height;
    image.AttachBuffer(pixels.data(), static_cast<uint32_t>(pixels.size()));
    image.m_dwDataSize = static_cast<uint32_t>(pixels.size());
}

OwnedImage::OwnedImage(uint8_t bits, uint16_t width, uint16_t height, const std::vector<uint8_t>& data)
    : OwnedImage(bits, width, height)
{
    // With equal sizes the assignment refills the storage already attached to the image, so its
    // pointer stays good. Any other size fails the test and leaves the zero fill; the constructor
    // still finishes.
    if (data.size() == pixels.size())
        pixels.assign(data.begin(), data.end());
    else
        ADD_FAILURE() << "picture of " << data.size() << " bytes for " << pixels.size();
}

std::string OwnedImage::Hex() const
{
    return ToHex(pixels.data(), pixels.size());
}

std::vector<std::string> OwnedImage::Rows(uint8_t background) const
{
    std::vector<std::string> rows;
    for (int y = 0; y < image.m_wHeight; ++y)
    {
        std::string row;
        // One byte is one pixel here: at width 4, x = 1 and y = 2 read index 9.
        for (int x = 0; x < image.m_wWidth; ++x)
            row += pixels[static_cast<size_t>(y) * image.m_wWidth + x] == background ? '.' : '#';
        rows.push_back(row);
    }
    return rows;
}

} // namespace testsupport
