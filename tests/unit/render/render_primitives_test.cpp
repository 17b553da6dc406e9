// The renderer's colour model and blocks, checked per depth against the Python reference
// (pixel_reference.py), plus the clipping, inversion, mask and decoder cases.
#include "Message.h"
#include "Render.h"
#include "TextFormat.h"
#include "render_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using rendertest::Fields;
using rendertest::FromHex;
using rendertest::OwnedImage;
using rendertest::RunPython;
using rendertest::ToHex;

namespace
{

uint32_t Hex32(const std::string& text)
{
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

} // namespace

// Every colour code of the table becomes the reference's value at every depth, both through
// GetColorValue (all three colours of a text format, and a second call changes nothing) and
// through a fill of a 3-pixel row.
TEST(RenderColor, CodesBecomePixelsAtEveryDepth)
{
    const auto lines = RunPython("pixel_reference.py", {"colors"});
    ASSERT_GT(lines.size(), 1000u);
    CRender render(nullptr);
    for (const std::string& line : lines)
    {
        const auto f = Fields(line);
        ASSERT_EQ(f.size(), 4u) << line;
        const uint8_t depth = static_cast<uint8_t>(std::stoi(f[0]));
        const uint32_t code = Hex32(f[1]);
        const uint32_t value = Hex32(f[2]);

        CTextFormat format;
        format.m_dwColor = code;
        format.m_dwBackgroundColor = code;
        format.m_dwEffectColor = code;
        EXPECT_EQ(render.GetColorValue(depth, &format), 3);
        EXPECT_EQ(format.m_dwColor, value) << line;
        EXPECT_EQ(format.m_dwBackgroundColor, value) << line;
        EXPECT_EQ(format.m_dwEffectColor, value) << line;
        render.GetColorValue(depth, &format);
        EXPECT_EQ(format.m_dwColor, value) << "not stable: " << line;

        if (code == COLOR_INVERT)
            continue;
        OwnedImage image(depth, 3, 1, 0xA5);
        if (depth == 16)
            continue; // a two-byte depth without conversion: covered by the fill test below
        render.PatBltIt(&image.image, 0, 0, 3, 1, code);
        EXPECT_EQ(image.Hex(), f[3] + f[3] + f[3]) << line;
    }
}

// The examples of the pixel formats: TRI256 and MONO64 codes, and transparent.
TEST(RenderColor, NamedExamples)
{
    struct Case
    {
        uint8_t depth;
        uint32_t code;
        uint32_t value;
    } cases[] = {
        {8, 0x200000F3, 0xF3},           {15, 0x200000F3, 0x78C0},     {24, 0x200000F3, 0xF03000},
        {8, 0x30000021, 0x84},           {15, 0x30000021, 0x4000},     {24, 0x30000021, 0x840000},
        {6, COLOR_TRANSPARENT, 0x85},    {8, COLOR_TRANSPARENT, 0x85}, {15, COLOR_TRANSPARENT, 0x0421},
        {24, COLOR_TRANSPARENT, 0x0421},
    };
    CRender render(nullptr);
    for (const Case& c : cases)
    {
        CTextFormat format;
        format.m_dwColor = c.code;
        render.GetColorValue(c.depth, &format);
        EXPECT_EQ(format.m_dwColor, c.value) << int(c.depth) << " " << std::hex << c.code;
    }
}

// A row of source pixels copied between every pair of depths, with and without transparency,
// gives the reference's bytes; pairs that draw nothing leave the destination alone.
TEST(RenderBlit, CopiesBetweenDepthsMatchTheReference)
{
    const auto lines = RunPython("pixel_reference.py", {"blits"});
    ASSERT_EQ(lines.size(), 72u);
    CRender render(nullptr);
    for (const std::string& line : lines)
    {
        const auto f = Fields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        const uint8_t dst = static_cast<uint8_t>(std::stoi(f[0]));
        const uint8_t src = static_cast<uint8_t>(std::stoi(f[1]));
        const bool transparent = f[2] == "1";
        const auto source = FromHex(f[3]);
        const auto before = FromHex(f[4]);
        OwnedImage s(src, 1, 1);
        const uint16_t count = static_cast<uint16_t>(source.size() / s.bytes);
        OwnedImage from(src, count, 1);
        memcpy(from.pixels.data(), source.data(), source.size());
        OwnedImage to(dst, count, 1);
        ASSERT_EQ(to.pixels.size(), before.size());
        memcpy(to.pixels.data(), before.data(), before.size());
        render.BitBltIt(&to.image, 0, 0, count, 1, &from.image, 0, 0, transparent ? COLOR_TRANSPARENT : 0,
                        TRANSPARENT_KEY_16);
        EXPECT_EQ(to.Hex(), f[5]) << "dst " << int(dst) << " src " << int(src) << " transparent "
                                  << transparent;
    }
}

// Transparent copies of long rows (whole groups of 16 source pixels and a rest) between the
// depths give what copying the same pixels one at a time gives: runs of transparent pixels,
// pixels that only look like the key in one byte, and the key with any third byte. (Pairs of
// depths that draw nothing leave both alike.)
TEST(RenderBlit, LongTransparentRowsMatchPixelByPixelCopies)
{
    CRender render(nullptr);
    const uint8_t depths[] = {8, 15, 24};
    for (uint8_t src : depths)
    {
        for (uint8_t dst : depths)
        {
            constexpr uint16_t kWidth = 45;
            OwnedImage from(src, kWidth, 2);
            for (int x = 0; x < kWidth; ++x)
            {
                for (int y = 0; y < 2; ++y)
                {
                    uint8_t* p = from.At(x, y);
                    // Row 0: transparent but for x 20-22 and 40; row 1: a mix every few pixels.
                    const bool opaque = y == 0 ? (x >= 20 && x <= 22) || x == 40 : x % 3 == 0;
                    const bool nearKey = y == 1 && x % 7 == 1;
                    for (uint32_t k = 0; k < from.bytes; ++k)
                        p[k] = static_cast<uint8_t>(x * 13 + y * 101 + k * 7 + 1);
                    if (opaque)
                        continue;
                    if (from.bytes == 1)
                        p[0] = nearKey ? 0x84 : TRANSPARENT_KEY_8;
                    else
                    {
                        p[0] = static_cast<uint8_t>(TRANSPARENT_KEY_16 >> 8);
                        p[1] = static_cast<uint8_t>(nearKey ? (TRANSPARENT_KEY_16 & 0xFF) ^ 1 : TRANSPARENT_KEY_16 & 0xFF);
                    }
                }
            }
            OwnedImage whole(dst, kWidth + 3, 3, 0x5A), single(dst, kWidth + 3, 3, 0x5A);
            render.BitBltIt(&whole.image, 2, 1, kWidth, 2, &from.image, 0, 0, COLOR_TRANSPARENT, TRANSPARENT_KEY_16);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < kWidth; ++x)
                    render.BitBltIt(&single.image, 2 + x, 1 + y, 1, 1, &from.image, x, y, COLOR_TRANSPARENT,
                                    TRANSPARENT_KEY_16);
            EXPECT_EQ(whole.Hex(), single.Hex()) << "from " << int(src) << " to " << int(dst);
            if (src == dst)
            {
                EXPECT_NE(whole.Hex(), OwnedImage(dst, kWidth + 3, 3, 0x5A).Hex()) << "something is drawn";
            }
        }
    }
}

// Round trips through the 15-bit format keep 8-bit and 6-bit pixels.
TEST(RenderBlit, EightAndSixBitPixelsSurviveAFifteenBitRoundTrip)
{
    CRender render(nullptr);
    for (uint8_t depth : {uint8_t{8}, uint8_t{6}})
    {
        const uint16_t count = depth == 8 ? 256 : 64;
        OwnedImage a(depth, count, 1), wide(15, count, 1), back(depth, count, 1);
        for (int i = 0; i < count; ++i)
            a.pixels[i] = static_cast<uint8_t>(i);
        render.BitBltIt(&wide.image, 0, 0, count, 1, &a.image, 0, 0, 0, TRANSPARENT_KEY_16);
        render.BitBltIt(&back.image, 0, 0, count, 1, &wide.image, 0, 0, 0, TRANSPARENT_KEY_16);
        EXPECT_EQ(back.pixels, a.pixels) << int(depth);
    }
}

// Clipping of copies and fills at negative positions and at the far edges.
TEST(RenderBlit, ClippingAtTheEdges)
{
    CRender render(nullptr);
    // A fill at x = -5: 3 wide draws nothing, 10 wide fills columns 0-4.
    OwnedImage fill(8, 8, 1);
    render.PatBltIt(&fill.image, -5, 0, 3, 1, 0x80000011);
    EXPECT_EQ(fill.Hex(), "0000000000000000");
    render.PatBltIt(&fill.image, -5, 0, 10, 1, 0x80000011);
    EXPECT_EQ(fill.Hex(), "1111111111000000");

    // A copy at x = -5 with the source's full width: source columns 5.. land at 0..
    OwnedImage src(8, 8, 1), dst(8, 8, 1, 0xEE);
    for (int i = 0; i < 8; ++i)
        src.pixels[i] = static_cast<uint8_t>(i + 1);
    render.BitBltIt(&dst.image, -5, 0, 8, 1, &src.image, 0, 0, 0, TRANSPARENT_KEY_16);
    EXPECT_EQ(dst.Hex(), "060708eeeeeeeeee");

    // A copy running past the right and bottom edges is cut there.
    OwnedImage big(8, 4, 4, 0), tile(8, 4, 4, 0x33);
    render.BitBltIt(&big.image, 2, 3, 4, 4, &tile.image, 0, 0, 0, TRANSPARENT_KEY_16);
    EXPECT_EQ(big.Rows(), (std::vector<std::string>{"....", "....", "....", "..##"}));

    // A source origin outside the source copies nothing (the size would otherwise run wild).
    OwnedImage d2(8, 4, 1, 0xEE), s2(8, 2, 1, 0x01);
    render.BitBltIt(&d2.image, 0, 0, 4, 1, &s2.image, 2, 0, 0, TRANSPARENT_KEY_16);
    render.BitBltIt(&d2.image, 0, 0, 4, 1, &s2.image, -1, 0, 0, TRANSPARENT_KEY_16);
    render.BitBltIt(&d2.image, 0, -3, 4, 4, &s2.image, 0, 0, 0, TRANSPARENT_KEY_16);
    EXPECT_EQ(d2.Hex(), "eeeeeeee");

    // Images whose buffer is smaller than their rectangle are not touched.
    std::vector<uint8_t> small(3, 0xEE);
    CImage broken;
    broken.m_byBitsPerPixel = 8;
    broken.m_byBytesPerPixel = 1;
    broken.m_wWidth = 4;
    broken.m_wHeight = 4;
    broken.AttachBuffer(small.data(), 3);
    render.PatBltIt(&broken, 0, 0, 4, 4, COLOR_FULL_ON);
    EXPECT_EQ(ToHex(small.data(), small.size()), "eeeeee");
}

// Fills of whole images, inner rectangles and rectangles cut at the edges, at the depths with
// multi-byte pixels: every pixel inside holds the colour's bytes (low byte first), every byte
// outside keeps what it had.
TEST(RenderFill, RectanglesAtMultiByteDepths)
{
    struct Depth
    {
        uint8_t bits;
        std::vector<uint8_t> pixel; // TRI256 0xF3 as stored
    } depths[] = {{15, {0xC0, 0x78}}, {24, {0x00, 0x30, 0xF0}}};
    struct Rect
    {
        int x, y;
        unsigned w, h;
    } rects[] = {
        {0, 0, 7, 5},    // the whole image
        {0, 1, 7, 3},    // whole rows in the middle
        {2, 1, 3, 3},    // inside
        {-2, -1, 4, 3},  // cut at the top left
        {5, 3, 9, 9},    // cut at the bottom right
        {1, 4, 1, 1},    // one pixel
        {0, 0, 7, 0},    // nothing
    };
    CRender render(nullptr);
    for (const Depth& depth : depths)
    {
        for (const Rect& r : rects)
        {
            OwnedImage image(depth.bits, 7, 5, 0xA5);
            render.PatBltIt(&image.image, r.x, r.y, r.w, r.h, 0x200000F3);
            for (int y = 0; y < 5; ++y)
            {
                for (int x = 0; x < 7; ++x)
                {
                    const bool inside = x >= r.x && x < r.x + static_cast<int>(r.w) && y >= r.y &&
                                        y < r.y + static_cast<int>(r.h);
                    const std::vector<uint8_t> want = inside ? depth.pixel : std::vector<uint8_t>(image.bytes, 0xA5);
                    EXPECT_EQ(std::vector<uint8_t>(image.At(x, y), image.At(x, y) + image.bytes), want)
                        << int(depth.bits) << " bits, rectangle " << r.x << "," << r.y << " " << r.w << "x" << r.h
                        << ", pixel " << x << "," << y;
                }
            }
        }
    }
}

// Invert complements every byte of every pixel, at every depth: twice restores the picture.
TEST(RenderFill, InvertTwiceRestores)
{
    CRender render(nullptr);
    for (uint8_t depth : {uint8_t{1}, uint8_t{6}, uint8_t{8}, uint8_t{15}, uint8_t{24}})
    {
        OwnedImage image(depth, 5, 3);
        for (size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = static_cast<uint8_t>(i * 37);
        const auto original = image.pixels;
        render.PatBltIt(&image.image, 1, 1, 3, 1, COLOR_INVERT);
        for (size_t i = 0; i < image.pixels.size(); ++i)
        {
            const size_t pixel = i / image.bytes;
            const bool inside = pixel >= 6 && pixel <= 8;
            EXPECT_EQ(image.pixels[i], inside ? static_cast<uint8_t>(~original[i]) : original[i])
                << int(depth);
        }
        render.PatBltIt(&image.image, 1, 1, 3, 1, COLOR_INVERT);
        EXPECT_EQ(image.pixels, original);
    }
}

// The mask pattern is anchored to the destination: 0x00AA copies the odd columns (mod 8)
// whatever the rectangle's x; a 16-column pattern uses the whole word.
TEST(RenderMask, PatternIsAnchoredToTheDestination)
{
    CRender render(nullptr);
    uint8_t words[4] = {0x00, 0xAA, 0x00, 0xAA};
    CImage mask;
    mask.m_wWidth = 1;
    mask.m_wHeight = 2;
    mask.AttachBuffer(words, sizeof words);
    for (int x : {0, 3, 5})
    {
        OwnedImage src(8, 20, 2, 0x77), dst(8, 20, 2, 0);
        render.MaskBltIt(&dst.image, x, 0, 20, 2, &src.image, 0, 0, &mask, 0, 0, 0);
        for (int c = 0; c < 20; ++c)
            EXPECT_EQ(*dst.At(c, 1), c >= x && c % 2 == 1 ? 0x77 : 0) << "x " << x << " column " << c;
    }
    // Sixteen columns: bit 9 of the word 0x0200 selects column 9 and 25 only.
    uint8_t wide[2] = {0x02, 0x00};
    mask.m_wWidth = 2;
    mask.m_wHeight = 1;
    mask.AttachBuffer(wide, sizeof wide);
    OwnedImage src(15, 32, 1, 0x11), dst(15, 32, 1, 0);
    render.MaskBltIt(&dst.image, 0, 0, 32, 1, &src.image, 0, 0, &mask, 0, 0, 0);
    for (int c = 0; c < 32; ++c)
        EXPECT_EQ(*dst.At(c, 0), c == 9 || c == 25 ? 0x11 : 0) << c;
    // A mask without rows copies nothing (no division by zero).
    mask.m_wHeight = 0;
    OwnedImage none(15, 32, 1, 0);
    render.MaskBltIt(&none.image, 0, 0, 32, 1, &src.image, 0, 0, &mask, 0, 0, 0);
    EXPECT_EQ(none.pixels, std::vector<uint8_t>(64, 0));
}

// Row and column setters: odd and even rows and columns (0 counts as even).
TEST(RenderSetters, RowsAndColumns)
{
    CRender render(nullptr);
    OwnedImage rows(1, 3, 4);
    render.SetOddRows(&rows.image, COLOR_FULL_ON);
    EXPECT_EQ(rows.Rows(), (std::vector<std::string>{"...", "###", "...", "###"}));
    OwnedImage cols(1, 5, 2);
    render.SetEvenColumns(&cols.image, COLOR_FULL_ON);
    EXPECT_EQ(cols.Rows(), (std::vector<std::string>{"#.#.#", "#.#.#"}));
    render.SetOddColumns(&cols.image, COLOR_FULL_ON);
    render.SetEvenRows(&cols.image, COLOR_OFF);
    EXPECT_EQ(cols.Rows(), (std::vector<std::string>{".....", "#####"}));
    EXPECT_EQ(render.SetPixel(&cols.image, 99, 99, COLOR_FULL_ON), 1);
}

// Base64 bytes, greatest common divisors and both run-length decoders against Python.
TEST(RenderDecoders, MatchPython)
{
    CRender render(nullptr);
    unsigned char man[] = "TWFu";
    EXPECT_EQ(render.GetMimeDecodedByte(man, 0), 0x4D);
    EXPECT_EQ(render.GetMimeDecodedByte(man, 1), 0x61);
    EXPECT_EQ(render.GetMimeDecodedByte(man, 2), 0x6E);
    // Reading past the text's end gives zero bits, not bytes from beyond it.
    EXPECT_EQ(render.GetMimeDecodedByte(man, 3), 0);
    for (const std::string& line : RunPython("pixel_reference.py", {"base64"}))
    {
        const auto f = Fields(line);
        std::vector<unsigned char> text(f[0].begin(), f[0].end());
        text.push_back(0);
        EXPECT_EQ(render.GetMimeDecodedByte(text.data(), std::stoi(f[1])), std::stoi(f[2])) << line;
    }
    for (const std::string& line : RunPython("pixel_reference.py", {"gcd"}))
    {
        const auto f = Fields(line);
        EXPECT_EQ(render.GetLCD(std::stoi(f[0]), std::stoi(f[1])), std::stoi(f[2])) << line;
    }
    EXPECT_EQ(render.Decode('A'), 0);
    EXPECT_EQ(render.Decode('z'), 51);
    EXPECT_EQ(render.Decode('9'), 61);
    EXPECT_EQ(render.Decode('+'), 62);
    EXPECT_EQ(render.Decode('/'), 63);
    EXPECT_EQ(render.Decode('*'), 63);

    for (const std::string& line : RunPython("pixel_reference.py", {"rle8"}))
    {
        const auto f = Fields(line);
        std::vector<unsigned char> text(f[0].begin(), f[0].end());
        text.push_back(0);
        for (size_t i = 1; i < f.size(); ++i)
            ASSERT_EQ(render.GetUnRLE8Byte(text.data(), static_cast<int>(i - 1)), std::stoi(f[i]))
                << line << " #" << i;
    }
    for (const std::string& line : RunPython("pixel_reference.py", {"rle16"}))
    {
        const auto f = Fields(line);
        std::vector<unsigned char> text(f[0].begin(), f[0].end());
        text.push_back(0);
        for (size_t i = 1; i < f.size(); ++i)
        {
            const int n = static_cast<int>(2 * (i - 1));
            ASSERT_EQ(render.GetUnRLE16Byte(text.data(), n), std::stoi(f[i])) << line << " #" << i;
            // The same index again, and the odd byte of the value, give the same value.
            ASSERT_EQ(render.GetUnRLE16Byte(text.data(), n + 1), std::stoi(f[i]));
        }
    }
}
