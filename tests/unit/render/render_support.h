// Helpers of the renderer's tests: the Python references beside them, images that own their
// pixels, and hex conversion.
#pragma once

#include "Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rendertest
{

// Output lines of `python3 tests/unit/render/<script> <args...>`; fails the test (and returns
// nothing) when the script cannot run or exits non-zero.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args);

// Whitespace-separated fields of a line.
std::vector<std::string> Fields(const std::string& line);

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t length);

// A fresh temporary folder, removed with the object.
struct TempDir
{
    TempDir();
    ~TempDir();
    std::string path;
};

// An image of the given depth whose pixel buffer it owns, filled with a byte.
struct OwnedImage
{
    OwnedImage(uint8_t bits, uint16_t width, uint16_t height, uint8_t fill = 0);
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;

    uint8_t* At(int x, int y)
    {
        return pixels.data() + (static_cast<size_t>(y) * image.m_wWidth + x) * bytes;
    }
    std::string Hex() const { return ToHex(pixels.data(), pixels.size()); }
    // The image as rows of characters: '.' for the fill byte, '#' for anything else (one-byte
    // pixels only).
    std::vector<std::string> Rows(uint8_t background = 0) const;

    CImage image;
    uint32_t bytes;
    std::vector<uint8_t> pixels;
};

} // namespace rendertest
