// Helpers of the effect tests: the Python reference beside them, images that own their pixels,
// and a stepping loop that drives the effects as the window stepping does.
#pragma once

#include "Image.h"
#include "Render.h"

#include <cstdint>
#include <string>
#include <vector>

namespace effectstest
{

// Output lines of `python3 tests/unit/effects/effect_reference.py <args...>`; fails the test
// (and returns nothing) when the script cannot run or exits non-zero.
std::vector<std::string> RunReference(const std::vector<std::string>& args);

std::vector<std::string> Fields(const std::string& line);
std::vector<uint8_t> FromHex(const std::string& hex);

// An image of the given depth whose pixel buffer it owns, exactly as large as the picture, so
// that AddressSanitizer sees any write past it.
struct OwnedImage
{
    OwnedImage(uint8_t bits, uint16_t width, uint16_t height, uint8_t fill = 0);
    OwnedImage(uint8_t bits, uint16_t width, uint16_t height, const std::vector<uint8_t>& data);
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;

    uint8_t* At(int x, int y)
    {
        return pixels.data() + (static_cast<size_t>(y) * image.m_wWidth + x) * bytes;
    }
    void Assign(const std::vector<uint8_t>& data) { pixels.assign(data.begin(), data.end()); }

    CImage image;
    uint32_t bytes;
    std::vector<uint8_t> pixels;
};

struct Window
{
    int x, y, w, h;
};

// The positions the window stepping reaches at step size d: d, 2d, ... cut to the step count for
// entry and exit effects; hold effects run on (here for `holdTicks` ticks).
std::vector<unsigned int> TickPositions(unsigned int count, unsigned int d, bool hold,
                                        unsigned int holdTicks = 6);

// Copies the window of the display image back into the previous image.
void CopyBack(CRender& render, CImage* previous, CImage* display, const Window& win);

} // namespace effectstest
