// The display logic's frame-memory layouts and their decoding.
#include "frame_layout.h"

#include <algorithm>
#include <cstring>

namespace board::layout
{

// Every interleaved size and the decoding below start from this band split. The count is height /
// rows rounded down, then corrected per code. A code outside 1-5 or a height of zero or less gives
// no bands and zero rows, so callers test the code before dividing by anything here.
Bands bands_of(int code, int height)
{
    Bands b;
    if (height <= 0)
        return b;
    int limit = 0; // odd band counts up to this get one band more
    switch (code)
    {
    case 1:
        b.rows = 8;
        limit = 15;
        break;
    case 2:
        b.rows = 4;
        break;
    case 3:
        b.rows = 16;
        limit = 7;
        break;
    case 4:
        b.rows = 24;
        limit = 7;
        break;
    case 5:
        b.rows = 7;
        limit = 15;
        break;
    default:
        return b;
    }
    b.count = height / b.rows;
    // Only code 2 keeps a partial last band by itself: height 10 gives 3 bands of 4 rows. With the
    // other codes leftover rows are lost unless the parity band covers them: code 1 at height 20
    // has 2 bands, and rows 16-19 are not carried.
    if (code == 2 && height % b.rows != 0)
        b.count++;
    // Code 1 at height 120 has 15 bands and becomes 16; at height 136 it has 17, above the limit,
    // and stays odd.
    if (limit != 0 && b.count % 2 == 1 && b.count <= limit)
    {
        b.count++;
        b.added = true;
    }
    return b;
}

size_t stored_bytes(int code, int height, int width, int linear_bytes)
{
    if (height <= 0 || width <= 0 || no_layout(code))
        return 0;
    if (interleaved(code))
    {
        const Bands b = bands_of(code, height);
        return static_cast<size_t>(b.count) * static_cast<size_t>(b.rows) * static_cast<size_t>(width);
    }
    return static_cast<size_t>(height) * static_cast<size_t>(width) * static_cast<size_t>(linear_bytes);
}

size_t counted_bytes(int code, int height, int width, int linear_bytes)
{
    if (height <= 0 || width <= 0 || no_layout(code))
        return 0;
    if (interleaved(code))
    {
        const Bands b = bands_of(code, height);
        // Without an added band the plain height counts, even where the bands hold more: code 2 at
        // height 10 and width 10 stores 120 bytes but counts 100.
        const size_t rows = b.added ? static_cast<size_t>(b.count) * static_cast<size_t>(b.rows)
                                    : static_cast<size_t>(height);
        return rows * static_cast<size_t>(width);
    }
    return stored_bytes(code, height, width, linear_bytes);
}

std::vector<uint8_t> decode(int code, int height, int width, int linear_bytes, const uint8_t* stored,
                            size_t length)
{
    if (height <= 0 || width <= 0)
        return {};
    const size_t pixels = static_cast<size_t>(height) * static_cast<size_t>(width);
    if (!interleaved(code))
    {
        const size_t bytes = no_layout(code) ? 1 : static_cast<size_t>(linear_bytes);
        std::vector<uint8_t> out(pixels * bytes, 0);
        if (!no_layout(code) && length != 0)
            std::memcpy(out.data(), stored, std::min(out.size(), length));
        return out;
    }
    std::vector<uint8_t> out(pixels, 0);
    const Bands b = bands_of(code, height);
    const size_t w = static_cast<size_t>(width);
    const size_t band_bytes = static_cast<size_t>(b.rows) * w;
    const size_t count = static_cast<size_t>(b.count);
    // Byte p of every band lies together: band j of the emission order at p x count + j. Code 5
    // emits the even bands first, then the odd ones.
    std::vector<size_t> order;
    // With 4 bands the order is 0, 2, 1, 3, so the byte at j = 1 belongs to band 2.
    if (code == 5)
    {
        for (size_t j = 0; j < count; j += 2)
            order.push_back(j);
        for (size_t j = 1; j < count; j += 2)
            order.push_back(j);
    }
    else
        for (size_t j = 0; j < count; ++j)
            order.push_back(j);
    for (size_t p = 0; p < band_bytes; ++p)
    {
        for (size_t j = 0; j < count; ++j)
        {
            const size_t at = p * count + j;
            // The position grows by one with each step, so the first one past the delivered bytes
            // ends the whole decoding.
            if (at >= length)
                return out;
            const size_t row = order[j] * static_cast<size_t>(b.rows) + p / w;
            // A rounded-up or added band reaches below the frame; its extra rows must be dropped,
            // as out has no room for them.
            if (row < static_cast<size_t>(height))
                out[row * w + p % w] = stored[at];
        }
    }
    return out;
}

} // namespace board::layout
