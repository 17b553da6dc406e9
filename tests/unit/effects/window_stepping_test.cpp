// Window effect stepping: pacing of rates into steps and waits, random effects, travelling text,
// the hold-flash signal, the frame's pending effect, entry followed by exit returning the
// background exactly, and every effect on every window size at the image's edges staying inside
// its window (under AddressSanitizer in the test build).
#include "FynDisplay.h"
#include "Message.h"
#include "Render.h"
#include "WindowState.h"
#include "effects_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using effectstest::OwnedImage;
using effectstest::Window;

namespace
{

const uint8_t kEntry = 2, kHold = 3, kExit = 4;

// The display whose render rate the renderer reads; one for the process, as its construction
// creates a kernel object.
CDisplay& SharedDisplay()
{
    static CDisplay* display = new CFynDisplay();
    return *display;
}

// A small display's four images and a renderer at a chosen render rate.
struct Stage
{
    explicit Stage(int width = 40, int height = 24, uint8_t bits = 8, uint8_t renderRate = 120)
        : display(SharedDisplay()), render(&display), A(bits, width, height), B(bits, width, height),
          C(bits, width, height), D(bits, width, height)
    {
        display.m_byFrameRate = renderRate;
        render.SetFrameEffectPendingFlag(&pending);
        Paint(A, 0);
        Paint(B, 0);
        Paint(C, 1);
    }

    // P0 (1-97) and P1 (128-227), as the reference draws them.
    static void Paint(OwnedImage& image, int which)
    {
        for (int y = 0; y < image.image.m_wHeight; ++y)
            for (int x = 0; x < image.image.m_wWidth; ++x)
                for (uint32_t k = 0; k < image.bytes; ++k)
                    image.At(x, y)[k] = static_cast<uint8_t>(which == 0 ? (x * 5 + y * 11) % 97 + 1
                                                                        : 128 + (x * 3 + y * 7 + k) % 100);
    }

    int Tick(const Window& win, uint8_t effect, int rate, CWindowState& state, uint8_t phase,
             CImage* travel = nullptr, bool window = true)
    {
        return render.RenderEffect(static_cast<short>(win.x), static_cast<short>(win.y),
                                   static_cast<unsigned short>(win.w), static_cast<unsigned short>(win.h),
                                   effect, rate, &state, phase, &A.image, &B.image, &C.image, &D.image,
                                   travel, window);
    }

    // Ticks until the effect reports it has finished; the ticks taken, or -1 past the limit.
    int RunPhase(const Window& win, uint8_t effect, int rate, CWindowState& state, uint8_t phase,
                 int limit = 20000)
    {
        for (int ticks = 1; ticks <= limit; ++ticks)
            if (Tick(win, effect, rate, state, phase) == 1)
                return ticks;
        return -1;
    }

    CDisplay& display;
    CRender render;
    uint8_t pending = 0;
    OwnedImage A, B, C, D;
};

bool WindowEquals(OwnedImage& a, OwnedImage& b, const Window& win)
{
    for (int y = win.y; y < win.y + win.h && y < a.image.m_wHeight; ++y)
        for (int x = win.x; x < win.x + win.w && x < a.image.m_wWidth; ++x)
            for (uint32_t k = 0; k < a.bytes; ++k)
                if (a.At(x, y)[k] != b.At(x, y)[k])
                    return false;
    return true;
}

// The pacing of rates at render rate 120: steps per step tick and ticks waited between them.
TEST(WindowStepping, RatesBecomeStepsAndWaits)
{
    struct
    {
        int rate;
        uint8_t phase;
        uint32_t steps, wait;
    } cases[] = {
        {120, kEntry, 1, 0}, {40, kEntry, 1, 2}, {240, kEntry, 2, 0},     {45, kEntry, 3, 7},
        {40, kHold, 1, 2},   {240, kHold, 1, 0}, {30720, kEntry, 255, 0},
    };
    for (const auto& c : cases)
    {
        Stage stage(300, 8);
        CWindowState state;
        const Window win{0, 0, 300, 8};
        const uint8_t effect = c.phase == kHold ? 71 : 11;
        stage.Tick(win, effect, c.rate, state, c.phase);
        EXPECT_EQ(state.m_dwEffectPosition, c.steps) << "rate " << c.rate;
        EXPECT_EQ(state.m_dwWaitCounter, c.wait) << "rate " << c.rate;
        // The waits pass, then the next step.
        for (uint32_t i = 0; i < c.wait; ++i)
            stage.Tick(win, effect, c.rate, state, c.phase);
        EXPECT_EQ(state.m_dwEffectPosition, c.steps) << "rate " << c.rate;
        stage.Tick(win, effect, c.rate, state, c.phase);
        EXPECT_EQ(state.m_dwEffectPosition, c.phase == kHold ? 2 : (2 * c.steps > 300 ? 300 : 2 * c.steps))
            << "rate " << c.rate;
    }
}

// A rate of 0 or below would never advance: it steps at the default rate and finishes.
TEST(WindowStepping, RateZeroStillFinishes)
{
    for (int rate : {0, -5})
    {
        Stage stage;
        CWindowState state;
        const Window win{3, 2, 21, 13};
        EXPECT_EQ(stage.RunPhase(win, 11, rate, state, kEntry), 22) << rate; // 21 steps and the closing tick
        EXPECT_TRUE(WindowEquals(stage.B, stage.C, win));
    }
}

TEST(WindowStepping, ChangeFinishesAtItsFirstStepTravelAsEntryAtOnce)
{
    Stage stage;
    CWindowState state;
    const Window win{3, 2, 21, 13};
    EXPECT_EQ(stage.Tick(win, 0, 120, state, kEntry), 1);
    EXPECT_TRUE(WindowEquals(stage.B, stage.C, win));

    for (uint8_t effect : {63, 64, 65, 66})
        for (uint8_t phase : {kEntry, kExit})
        {
            Stage travelling;
            CWindowState fresh;
            EXPECT_EQ(travelling.Tick(win, effect, 120, fresh, phase), 1);
            EXPECT_TRUE(WindowEquals(travelling.B, travelling.A, win)) << "drew nothing";
        }
}

// Travelling text as a hold: the travel runs the window's width plus the background image's.
TEST(WindowStepping, TravelEndsAfterWindowAndImage)
{
    Stage stage(100, 8);
    OwnedImage travel(8, 40, 8, 0x33);
    CWindowState state;
    const Window win{0, 0, 100, 8};
    int ticks = 0;
    while (stage.Tick(win, 64, 120, state, kHold, &travel.image) == 0 && ticks < 1000)
        ++ticks;
    EXPECT_EQ(ticks, 140);
    EXPECT_EQ(state.m_dwTravelPosition, 140u);

    // Top to bottom with neither an image nor a measured length: nothing to travel.
    CWindowState empty;
    EXPECT_EQ(stage.Tick(win, 65, 120, empty, kHold), 1);
}

TEST(WindowStepping, RandomEffectsChooseFromTheirRanges)
{
    for (unsigned int seed = 1; seed <= 300; ++seed)
    {
        srand(seed);
        Stage stage;
        const Window win{0, 0, 16, 8};
        CWindowState entry, hold, holdRandom;
        stage.Tick(win, 62, 120, entry, kEntry);
        EXPECT_LT(entry.m_byChosenEffect, 69);
        EXPECT_NE(entry.m_byChosenEffect, 62);
        stage.Tick(win, 81, 120, hold, kHold);
        EXPECT_GE(hold.m_byChosenEffect, 71);
        EXPECT_LE(hold.m_byChosenEffect, 79);
        stage.Tick(win, 62, 120, holdRandom, kHold);
        EXPECT_GE(holdRandom.m_byChosenEffect, 71);
        EXPECT_LE(holdRandom.m_byChosenEffect, 79);
        // A random entry or exit effect 81 stays 81 and draws as a change.
        CWindowState stays;
        EXPECT_EQ(stage.Tick(win, 81, 120, stays, kExit), 0);
        EXPECT_EQ(stays.m_byChosenEffect, 81);
    }
}

// Slow effects chosen at random wait longer: wait 0 becomes 3, wait 6 becomes 29.
TEST(WindowStepping, SlowRandomEffectsWaitLonger)
{
    struct
    {
        uint8_t renderRate;
        int rate;
        uint8_t expected;
    } cases[] = {{120, 120, 3}, {70, 10, 29}};
    for (const auto& c : cases)
    {
        bool sawSlow = false;
        for (unsigned int seed = 1; seed <= 50 && !sawSlow; ++seed)
        {
            srand(seed);
            Stage stage(40, 24, 8, c.renderRate);
            CWindowState state;
            stage.Tick(Window{0, 0, 16, 8}, 81, c.rate, state, kHold);
            if (state.m_byChosenEffect == 71)
                continue; // hold still is not slow
            sawSlow = true;
            EXPECT_EQ(state.m_byRandomWait, c.expected);
            EXPECT_EQ(state.m_dwWaitCounter, c.expected);
        }
        EXPECT_TRUE(sawSlow);
    }
}

// A centre rotation chosen at random turns over the old content too.
TEST(WindowStepping, RandomCentreRotationKeepsTheOldContent)
{
    bool seen = false;
    for (unsigned int seed = 1; seed <= 5000 && !seen; ++seed)
    {
        srand(seed);
        Stage stage;
        Stage::Paint(stage.D, 1);
        CWindowState state;
        const Window win{3, 2, 21, 13};
        stage.Tick(win, 62, 120, state, kEntry);
        if (state.m_byChosenEffect != 56 && state.m_byChosenEffect != 57)
            continue;
        seen = true;
        // The work image holds the old window; the rotated picture shows it, never the stale work.
        Stage reference;
        EXPECT_TRUE(WindowEquals(stage.D, reference.A, win));
    }
    EXPECT_TRUE(seen);
}

TEST(WindowStepping, FlashHoldRestartsWhenItsTimeRunsOut)
{
    Stage stage;
    CWindowState state;
    const Window win{3, 2, 21, 13};
    EXPECT_EQ(stage.Tick(win, 73, 120, state, kHold), 1); // position 1: blank
    EXPECT_EQ(stage.B.At(3, 2)[0], 0);
    stage.render.HoldTimeExpired(true);
    EXPECT_EQ(stage.Tick(win, 73, 120, state, kHold), 0); // back to position 0: the content
    EXPECT_EQ(state.m_dwEffectPosition, 0u);
    EXPECT_TRUE(WindowEquals(stage.B, stage.C, win));
    EXPECT_EQ(stage.Tick(win, 73, 120, state, kHold), 1); // the flag was consumed
    EXPECT_EQ(state.m_dwEffectPosition, 1u);
}

TEST(WindowStepping, FinishedFrameEffectDrawsNothingMore)
{
    Stage stage;
    stage.pending = 1;
    CWindowState state;
    const Window win{0, 0, 40, 24};
    EXPECT_GT(stage.RunPhase(win, 11, 120, state, kEntry, 100), 0);
    stage.B.At(0, 0)[0] = 0xEE;
    EXPECT_EQ(stage.Tick(win, 11, 120, state, kEntry, nullptr, false), 1);
    EXPECT_EQ(stage.B.At(0, 0)[0], 0xEE);
}

TEST(WindowStepping, MissingImagesDrawNothing)
{
    Stage stage;
    CWindowState state;
    EXPECT_EQ(stage.render.RenderEffect(0, 0, 8, 8, 11, 120, &state, kEntry, nullptr, &stage.B.image,
                                        &stage.C.image, &stage.D.image, nullptr, true),
              0);
    EXPECT_EQ(state.m_dwEffectPosition, 0u);
}

// A pushing effect paced with waits shows the same picture in its waiting ticks as at its step.
TEST(WindowStepping, WaitingTicksOfPushingEffectsHoldStill)
{
    for (uint8_t effect : {11, 23, 27, 42, 55, 53})
    {
        Stage stage;
        CWindowState state;
        const Window win{3, 2, 21, 13};
        stage.Tick(win, effect, 40, state, kEntry);
        const std::vector<uint8_t> atStep = stage.B.pixels;
        stage.Tick(win, effect, 40, state, kEntry);
        EXPECT_EQ(stage.B.pixels, atStep) << int(effect);
    }
}

// Entry followed by exit returns the background exactly, for every entry and exit effect, at
// normal speed, with waits and with several steps a tick; the entry ends showing the content.
TEST(WindowStepping, EntryThenExitRestoresTheBackground)
{
    for (unsigned int id = 0; id <= 70; ++id)
    {
        if (id == 1 || id == 62)
            continue; // blank shows off, random is some other effect
        for (const Window& win : {Window{3, 2, 21, 13}, Window{29, 15, 11, 9}, Window{0, 0, 40, 24}})
            for (int rate : {120, 40, 360})
            {
                Stage stage;
                Stage background;
                CWindowState state;
                const uint8_t effect = static_cast<uint8_t>(id);
                ASSERT_GT(stage.RunPhase(win, effect, rate, state, kEntry), 0) << id;
                const bool travelling = id >= 63 && id <= 66;
                EXPECT_TRUE(WindowEquals(stage.B, travelling ? background.A : stage.C, win))
                    << "entry " << id << " rate " << rate << " window " << win.x << "," << win.y;
                state.ResetWindowState(false);
                Stage::Paint(stage.C, 0);
                ASSERT_GT(stage.RunPhase(win, effect, rate, state, kExit), 0) << id;
                EXPECT_EQ(stage.B.pixels, background.B.pixels) << "exit " << id << " rate " << rate;
                EXPECT_TRUE(WindowEquals(stage.A, background.A, win)) << "previous " << id;
            }
    }
}

// Every effect on windows from 1 x 1 to the whole image, at its corners and hanging over its
// edges, through entry, hold and exit at two speeds: nothing outside the window changes (the
// fade excepted, which works on the whole images), and nothing is written outside the images.
class EffectBounds : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(EffectBounds, StaysInsideItsWindow)
{
    const unsigned int id = GetParam();
    const int W = 24, H = 16;
    OwnedImage travel(8, 5, 3, 0x44);
    for (int w : {1, 2, 3, 8, 9, 17, 24})
        for (int h : {1, 2, 7, 9, 16})
            for (const auto& [x, y] : {std::pair{0, 0}, std::pair{W - w, H - h}, std::pair{W - 1, H - 1},
                                       std::pair{W - w / 2 - 1, H - h / 2 - 1}})
                for (int rate : {120, 360})
                {
                    Stage stage(W, H);
                    const std::vector<uint8_t> before = stage.B.pixels;
                    const Window win{x, y, w, h};
                    CWindowState state;
                    const uint8_t effect = static_cast<uint8_t>(id);
                    EXPECT_GT(stage.RunPhase(win, effect, rate, state, kEntry, 2000), 0) << id;
                    state.ResetWindowState(false);
                    for (int i = 0; i < 9; ++i)
                        stage.Tick(win, effect, rate, state, kHold, id == 64 ? &travel.image : nullptr);
                    state.ResetWindowState(true);
                    EXPECT_GT(stage.RunPhase(win, effect, rate, state, kExit, 2000), 0) << id;
                    // Positions past the step count and step sizes of 0 and 255 stay inside too.
                    for (auto [s, d] : {std::pair{0u, 0u}, std::pair{1000u, 255u}, std::pair{3u, 7u}})
                        stage.render.DoEffect(id, x, y, h, w, s, d, &stage.A.image, &stage.B.image,
                                              &stage.C.image, &stage.D.image);
                    // Empty windows draw nothing (and divide by nothing).
                    for (auto [eh, ew] :
                         {std::pair{0u, 0u}, std::pair{unsigned(h), 0u}, std::pair{0u, unsigned(w)}})
                        stage.render.DoEffect(id, x, y, eh, ew, 1, 1, &stage.A.image, &stage.B.image,
                                              &stage.C.image, &stage.D.image);
                    if (id == 53 || id == 62)
                        continue; // the fade, also as a random choice, works on the whole images
                    for (int py = 0; py < H; ++py)
                        for (int px = 0; px < W; ++px)
                        {
                            if (px >= x && px < x + w && py >= y && py < y + h)
                                continue;
                            ASSERT_EQ(stage.B.pixels[py * W + px], before[py * W + px])
                                << "effect " << id << " window " << x << "," << y << " " << w << "x" << h
                                << " pixel " << px << "," << py;
                        }
                }
}

std::vector<unsigned int> AllIds()
{
    std::vector<unsigned int> ids;
    for (unsigned int id = 0; id < 83; ++id)
        ids.push_back(id);
    return ids;
}

INSTANTIATE_TEST_SUITE_P(AllIds, EffectBounds, ::testing::ValuesIn(AllIds()));

TEST(Backgrounds, GradientBandsRunFromOneColourToTheOther)
{
    Stage stage(32, 4, 15);
    CRender& render = stage.render;
    // Red 0 to 31 across 32 columns: 31 bands of one column, the last taking the rest; red rises
    // from 0 to 31 a step at a time, nothing else is set.
    EXPECT_EQ(render.GradientBackground(0, 0, 32, 4, true, 0x0000, 0x7C00, &stage.B.image), 1);
    int previous = -1;
    for (int x = 0; x < 32; ++x)
    {
        const int pixel = stage.B.At(x, 2)[0] | (stage.B.At(x, 2)[1] << 8);
        EXPECT_EQ(pixel & 0x83FF, 0) << x;
        const int red = pixel >> 10;
        EXPECT_GE(red, previous) << x;
        EXPECT_LE(red - previous, x == 0 ? 1 : 2) << x;
        previous = red;
    }
    EXPECT_EQ(stage.B.At(0, 0)[1] >> 2, 0);
    EXPECT_EQ(stage.B.At(31, 3)[1] >> 2, 31);
    // Blue 0 to 31 down 4 rows: 4 bands, first and last the two colours.
    EXPECT_EQ(render.GradientBackground(0, 0, 32, 4, false, 0x001F, 0x0000, &stage.B.image), 1);
    EXPECT_EQ(stage.B.At(5, 0)[0], 0x1F);
    EXPECT_EQ(stage.B.At(5, 3)[0], 0x00);
    EXPECT_EQ(render.GradientBackground(0, 0, 32, 4, false, 0x1234, 0x1234, &stage.B.image), 1);
    EXPECT_EQ(render.GradientBackground(0, 0, 32, 4, false, 0, 1, nullptr), 0);
}

} // namespace
