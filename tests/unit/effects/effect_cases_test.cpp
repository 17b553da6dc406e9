// The effects' own cases: fall-backs to a plain change, the first and last steps of a push, the
// blinking and shaking holds, the patterns that complete early, the twinkle, the radar's end,
// the fade's values, the half-turn of a centre rotation and the slot machine's reels.
#include "Message.h"
#include "Render.h"
#include "effects_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using effectstest::OwnedImage;

namespace
{

// Old content A (and B), new content C, work image D over a W x H 8-bit image.
struct Scene
{
    Scene(int width, int height)
        : A(8, width, height), B(8, width, height), C(8, width, height), D(8, width, height)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                *A.At(x, y) = *B.At(x, y) = *D.At(x, y) = static_cast<uint8_t>(1 + (x + 3 * y) % 100);
                *C.At(x, y) = static_cast<uint8_t>(128 + (2 * x + y) % 100);
            }
    }
    int Do(unsigned int id, unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s,
           unsigned int d)
    {
        return render.DoEffect(id, x, y, h, w, s, d, &A.image, &B.image, &C.image, &D.image);
    }
    // B's window shows C shifted by (dx, dy): B(x, y) = C(x + dx, y + dy) where that lies inside.
    bool ShowsC(int x0, int y0, int w, int h, int dx = 0, int dy = 0)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                if (*B.At(x, y) != *C.At(x + dx, y + dy))
                    return false;
        return true;
    }
    CRender render{nullptr};
    OwnedImage A, B, C, D;
};

TEST(EffectCases, UnknownAndNonDrawingIdsChange)
{
    for (unsigned int id : {0u, 62u, 63u, 66u, 71u, 81u, 200u})
    {
        Scene scene(16, 8);
        scene.Do(id, 2, 1, 5, 9, 1, 1);
        EXPECT_TRUE(scene.ShowsC(2, 1, 9, 5)) << id;
        EXPECT_EQ(*scene.B.At(0, 0), *scene.A.At(0, 0)) << id;
    }
}

TEST(EffectCases, ScrollLeftFirstAndLastSteps)
{
    Scene scene(16, 4);
    scene.Do(11, 0, 0, 4, 16, 1, 1);
    for (int y = 0; y < 4; ++y)
    {
        for (int x = 0; x < 15; ++x)
            EXPECT_EQ(*scene.B.At(x, y), *scene.A.At(x + 1, y)) << x;
        EXPECT_EQ(*scene.B.At(15, y), *scene.C.At(0, y));
    }
    scene.Do(11, 0, 0, 4, 16, 16, 1);
    EXPECT_TRUE(scene.ShowsC(0, 0, 16, 4));
}

TEST(EffectCases, FlashOffAlternatesAndQuakeShakes)
{
    Scene scene(16, 8);
    for (unsigned int s = 0; s < 6; ++s)
    {
        scene.Do(73, 2, 1, 5, 9, s, 1);
        if (s % 2 == 0)
            EXPECT_TRUE(scene.ShowsC(2, 1, 9, 5)) << s;
        else
            EXPECT_EQ(*scene.B.At(6, 3), 0) << s;
    }
    for (unsigned int s : {3u, 6u})
    {
        scene.Do(80, 2, 1, 5, 9, s, 1);
        EXPECT_TRUE(scene.ShowsC(2, 1, 9, 5)) << s;
    }
    for (unsigned int s : {4u, 7u})
    {
        scene.Do(80, 2, 1, 5, 9, s, 1);
        EXPECT_TRUE(scene.ShowsC(2, 1, 8, 4, 1, 1)) << s;
        EXPECT_EQ(*scene.B.At(10, 5), 0) << "the freed column and row are off";
    }
}

// The small diamond is complete at step 7 (its step 8 adds nothing); coalesce after 8 steps.
TEST(EffectCases, PatternsCompleteEarly)
{
    Scene diamonds(32, 16);
    for (unsigned int s = 1; s <= 7; ++s)
        diamonds.Do(46, 0, 0, 16, 32, s, 1);
    EXPECT_TRUE(diamonds.ShowsC(0, 0, 32, 16));
    Scene last(32, 16);
    last.Do(46, 0, 0, 16, 32, 8, 1);
    EXPECT_EQ(last.B.pixels, last.A.pixels);

    Scene coalesce(32, 16);
    for (unsigned int s = 1; s <= 7; ++s)
        coalesce.Do(2, 0, 0, 16, 32, s, 1);
    EXPECT_FALSE(coalesce.ShowsC(0, 0, 32, 16));
    coalesce.Do(2, 0, 0, 16, 32, 8, 1);
    EXPECT_TRUE(coalesce.ShowsC(0, 0, 32, 16));
}

// Twinkle: C with two dark pixels in every 16-pixel row of each tile; the same step twice draws
// once.
TEST(EffectCases, TwinkleDarkensTwoOfSixteen)
{
    srand(7);
    Scene scene(48, 32);
    scene.Do(72, 0, 0, 32, 48, 1, 1);
    for (int y = 0; y < 32; ++y)
        for (int tile = 0; tile < 3; ++tile)
        {
            int dark = 0;
            for (int x = 16 * tile; x < 16 * tile + 16; ++x)
            {
                if (*scene.B.At(x, y) == 0)
                    ++dark;
                else
                    EXPECT_EQ(*scene.B.At(x, y), *scene.C.At(x, y));
            }
            EXPECT_EQ(dark, 2) << "row " << y << " tile " << tile;
        }
    const std::vector<uint8_t> first = scene.B.pixels;
    scene.B.pixels.assign(scene.B.pixels.size(), 0x55);
    scene.Do(72, 0, 0, 32, 48, 1, 1);
    EXPECT_EQ(scene.B.pixels, std::vector<uint8_t>(first.size(), 0x55));
    scene.Do(72, 0, 0, 32, 48, 2, 1);
    EXPECT_NE(scene.B.pixels, std::vector<uint8_t>(first.size(), 0x55));
}

TEST(EffectCases, RadarEndsByCopyingThePrevious)
{
    Scene scene(20, 12);
    for (uint8_t& p : scene.B.pixels)
        p = 0x77;
    scene.Do(44, 0, 0, 12, 20, 24, 1);
    EXPECT_EQ(scene.B.pixels, scene.A.pixels);
    // After all 24 steps (each copied back) the window shows C.
    Scene sweep(20, 12);
    for (unsigned int s = 1; s <= 23; ++s)
    {
        sweep.Do(44, 0, 0, 12, 20, s, 1);
        sweep.A.pixels = sweep.B.pixels;
    }
    EXPECT_TRUE(sweep.ShowsC(0, 0, 20, 12));
}

TEST(EffectCases, FadeValues)
{
    OwnedImage A(24, 4, 2, 0x00), B(24, 4, 2, 0x00), C(24, 4, 2, 0xFF);
    CRender render(nullptr);
    render.DoEffect(53, 0, 0, 2, 4, 2, 1, &A.image, &B.image, &C.image, nullptr);
    EXPECT_EQ(B.pixels, std::vector<uint8_t>(B.pixels.size(), 18)); // 255 / 14
    render.DoEffect(53, 0, 0, 2, 4, 31, 1, &A.image, &B.image, &C.image, nullptr);
    EXPECT_EQ(B.pixels, A.pixels);
    for (unsigned int s : {30u, 32u})
    {
        B.pixels.assign(B.pixels.size(), 0);
        render.DoEffect(53, 0, 0, 2, 4, s, 1, &A.image, &B.image, &C.image, nullptr);
        EXPECT_EQ(B.pixels, C.pixels) << s;
    }
    // With the previous result fed back, the even steps reach C by step 28.
    A.pixels.assign(A.pixels.size(), 0);
    for (unsigned int s = 1; s <= 28; ++s)
    {
        render.DoEffect(53, 0, 0, 2, 4, s, 1, &A.image, &B.image, &C.image, nullptr);
        A.pixels = B.pixels;
    }
    EXPECT_EQ(B.pixels, C.pixels);
    // Four steps a tick never carry a value past C.
    A.pixels.assign(A.pixels.size(), 0);
    for (unsigned int s = 4; s <= 28; s += 4)
    {
        render.DoEffect(53, 0, 0, 2, 4, s, 4, &A.image, &B.image, &C.image, nullptr);
        for (uint8_t b : B.pixels)
            EXPECT_GE(b, A.pixels[0]) << s;
        A.pixels = B.pixels;
    }
    EXPECT_EQ(B.pixels, C.pixels);
}

// Step 1 of the clockwise centre rotation is a half turn about the centre; step 36 shows C.
TEST(EffectCases, CentreRotationTurnsHalfAtFirst)
{
    Scene scene(16, 8);
    scene.Do(56, 0, 0, 8, 16, 1, 1);
    // Pivot (8, 4): pixel (c, r) shows C's column 17 - c and about row 9 - r; the truncations
    // toward zero and the sine of the not quite exact half turn move a row by one either way.
    for (int r = 2; r < 8; ++r)
        for (int c = 2; c < 16; ++c)
        {
            const uint8_t shown = *scene.B.At(c, r);
            bool found = false;
            for (int sy = 8 - r; sy <= 10 - r; ++sy)
                found = found || (sy < 8 && shown == *scene.C.At(17 - c, sy));
            EXPECT_TRUE(found) << c << "," << r;
        }
    EXPECT_EQ(*scene.B.At(0, 0), *scene.D.At(0, 0));
    scene.Do(56, 0, 0, 8, 16, 36, 1);
    EXPECT_TRUE(scene.ShowsC(0, 0, 16, 8));
}

// Reels of 32, 32, 32 columns on a 96-pixel window; 32, 40, 32 on 104 (13 columns of 8). At a
// time when only the left reel has stopped, exactly its columns show C.
TEST(EffectCases, SlotMachineReels)
{
    for (const auto& [width, left] : {std::pair{96, 32}, std::pair{104, 32}})
    {
        Scene scene(width, 16);
        // H = 16: the left reel stops at t = 6, the middle at 12.
        scene.Do(43, 0, 0, 16, width, 1, 1);
        scene.Do(43, 0, 0, 16, width, 7, 1);
        EXPECT_TRUE(scene.ShowsC(0, 0, left, 16)) << width;
        EXPECT_FALSE(scene.ShowsC(left, 0, 1, 16)) << width;
        scene.Do(43, 0, 0, 16, width, 16, 1);
        EXPECT_TRUE(scene.ShowsC(0, 0, width, 16)) << width;
    }
    // Too low to spin: the content at once.
    Scene low(16, 6);
    low.Do(43, 0, 0, 6, 16, 1, 1);
    EXPECT_TRUE(low.ShowsC(0, 0, 16, 6));
}

// In messages of the control-code form the horizontal venetians start from a blank window.
TEST(EffectCases, ControlCodeVenetianStartsBlank)
{
    Scene scene(16, 8);
    uint8_t controlCode = 1;
    scene.render.SetControlCodeFlag(&controlCode);
    scene.Do(3, 0, 0, 8, 16, 1, 1);
    EXPECT_EQ(*scene.B.At(0, 0), 0);
    EXPECT_EQ(*scene.B.At(7, 0), *scene.C.At(0, 0));
    scene.Do(5, 0, 0, 8, 16, 1, 1);
    EXPECT_EQ(*scene.B.At(0, 0), *scene.A.At(0, 0));
}

} // namespace
