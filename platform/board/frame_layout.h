// The display logic's frame-memory layouts, by memory-map code, as the logic reads them: five
// band-interleaved layouts of one byte per pixel (codes 1-5), no layout (6-8), and the linear
// layout (0 and 9 up) of one, two or three bytes per pixel. Decoding turns the bytes a frame
// transfer delivered back into row-major pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board::layout
{

inline bool interleaved(int code)
{
    return code >= 1 && code <= 5;
}
inline bool no_layout(int code)
{
    return code >= 6 && code <= 8;
}

// The bands of an interleaved layout: rows per band and the number of bands the frame
// occupies (a parity rule may add one past the frame's rows).
struct Bands
{
    int rows = 0;
    int count = 0;
    bool added = false; // the parity rule added a band
};
Bands bands_of(int code, int height);

// Bytes of one frame in frame memory, and the bytes the firmware counts toward the transfer
// for it (they differ for some interleaved heights). linear_bytes is the bytes per pixel of a
// linear frame (1, 2 or 3); interleaved frames have one.
size_t stored_bytes(int code, int height, int width, int linear_bytes);
size_t counted_bytes(int code, int height, int width, int linear_bytes);

// Row-major pixels (height x width x bytes per pixel) from the stored bytes; pixels that the
// layout does not carry, or that lie past the delivered bytes, are 0.
std::vector<uint8_t> decode(int code, int height, int width, int linear_bytes, const uint8_t* stored,
                            size_t length);

} // namespace board::layout
