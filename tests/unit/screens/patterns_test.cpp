// The test patterns against the oracle (screens_oracle.py): each pattern's redraws at several
// depths with the counters the patterns share, the pacing of the redraws, the fan checks, the
// gradient's own pace, patterns above 19, the module diagnostic screens and the cursor.
#include "screens_support.h"

#include <sstream>

using namespace screens;

namespace
{

// Rows of hexadecimal values, one picture after another, each ended by an empty line.
std::vector<std::vector<std::vector<uint32_t>>> Pictures(const std::vector<std::string>& lines)
{
    std::vector<std::vector<std::vector<uint32_t>>> pictures(1);
    for (const std::string& line : lines)
    {
        if (line.empty())
        {
            pictures.emplace_back();
            continue;
        }
        std::vector<uint32_t> row;
        std::istringstream in(line);
        std::string field;
        while (in >> field)
            row.push_back(static_cast<uint32_t>(std::stoul(field, nullptr, 16)));
        pictures.back().push_back(row);
    }
    if (pictures.back().empty())
        pictures.pop_back();
    return pictures;
}

std::string Show(const std::vector<std::vector<uint32_t>>& picture)
{
    std::ostringstream out;
    for (const auto& row : picture)
    {
        for (uint32_t v : row)
            out << std::hex << v << ' ';
        out << '\n';
    }
    return out.str();
}

class PatternsTest : public ScreensTest
{
  protected:
    // One redraw of a pattern in mode 2, as right after the mode was chosen.
    void Redraw(uint8_t pattern)
    {
        display->SetMode(2, pattern, 0);
        display->DisplayTestPattern();
    }
};

TEST_F(PatternsTest, EachPatternMatchesTheOracleRedrawByRedraw)
{
    // Depths in turn on a display of 20 x 40; the counters run on from one pattern to the next.
    struct Step
    {
        uint8_t depth;
        std::vector<uint8_t> patterns;
    } steps[] = {
        {24, {1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 10, 14, 15, 16, 17, 19, 19, 19, 19, 19, 19, 19, 19, 19}},
        {15, {1, 2, 5, 10}},
        {8, {3, 4, 17}},
        {3, {6, 1, 2}},
        {1, {1, 5, 9, 19}},
    };
    std::vector<std::string> args = {"patterns", "40", "20"};
    for (const Step& step : steps)
        for (uint8_t p : step.patterns)
            args.push_back(std::to_string(step.depth) + ":" + std::to_string(p));
    const auto expected = Pictures(Oracle(args));
    size_t k = 0;
    for (const Step& step : steps)
    {
        display = std::make_unique<TestDisplay>();
        display->SetDisplayServices(&services);
        display->SetScreenServices(&screens);
        Configure(20, 40, step.depth);
        for (uint8_t p : step.patterns)
        {
            ASSERT_LT(k, expected.size());
            Redraw(p);
            EXPECT_TRUE(TakeFrameReady());
            EXPECT_EQ(Values(display->m_DisplayImage), expected[k])
                << "depth " << int(step.depth) << " pattern " << int(p) << " (redraw " << k << ")\n"
                << Show(expected[k]) << "got\n"
                << Show(Values(display->m_DisplayImage));
            k++;
        }
    }
}

TEST_F(PatternsTest, PatternZeroCyclesThroughItsSubPatterns)
{
    // At one bit every redraw wraps the colour index: sub-patterns 1-8 once, 9 and 10 eight
    // times each (moving), the glyph grid, the module address map, then 1 again.
    Configure(16, 32, 1);
    std::vector<std::string> args = {"patterns", "32", "16"};
    for (int i = 0; i < 28; i++)
        args.push_back("1:0");
    const auto expected = Pictures(Oracle(args));
    ASSERT_EQ(expected.size(), 28u);
    for (size_t i = 0; i < expected.size(); i++)
    {
        Redraw(0);
        EXPECT_EQ(Values(display->m_DisplayImage), expected[i]) << "redraw " << i << "\n"
                                                                << Show(expected[i]) << "got\n"
                                                                << Show(Values(display->m_DisplayImage));
    }
}

TEST_F(PatternsTest, RedrawsComeEveryOneAndAHalfSecondsAndPatternsAbove19KeepTheImage)
{
    Configure(8, 16, 24);
    const uint32_t pace = static_cast<uint32_t>(display->m_byFrameRate / 10) * 15;
    display->SetMode(2, 1, 0);
    display->DisplayTestPattern(); // drawn at once after the change of mode
    ASSERT_TRUE(TakeFrameReady());
    const auto first = Values(display->m_DisplayImage);
    // The next redraw comes once the old step has passed the pace: pace + 1 quiet ticks.
    for (uint32_t i = 0; i <= pace; i++)
    {
        display->DisplayTestPattern();
        ASSERT_FALSE(TakeFrameReady()) << "tick " << i;
    }
    display->DisplayTestPattern();
    EXPECT_TRUE(TakeFrameReady());
    EXPECT_NE(Values(display->m_DisplayImage), first) << "the next colour";

    // Above 19 nothing is drawn, yet the frame is ready.
    display->m_Render.PatBltIt(&display->m_DisplayImage, 0, 0, 16, 8, 0x123456);
    display->SetMode(2, 20, 0);
    display->DisplayTestPattern();
    EXPECT_TRUE(TakeFrameReady());
    for (const auto& row : Values(display->m_DisplayImage))
        for (uint32_t v : row)
            EXPECT_EQ(v, 0x123456u);
}

TEST_F(PatternsTest, FanPatternsForceOneZoneAtEachRedraw)
{
    Configure(8, 16, 1);
    const uint8_t patterns[] = {7, 7, 8, 7, 8, 7};
    for (uint8_t p : patterns)
        Redraw(p);
    ASSERT_EQ(screens.fans.size(), 6u);
    const uint8_t zones[] = {0, 1, 2, 3, 0, 1};
    for (size_t i = 0; i < 6; i++)
    {
        EXPECT_EQ(screens.fans[i].zone, zones[i]) << i;
        EXPECT_EQ(screens.fans[i].mask, 4) << i;
        EXPECT_EQ(screens.fans[i].on, patterns[i] == 8 ? 1 : 0) << i;
    }
}

TEST_F(PatternsTest, TheGradientStepsOnEveryThirdTickRegardlessOfThePace)
{
    Configure(4, 8, 24);
    display->SetMode(2, 18, 0);
    // Column 0 takes the next level every third tick while the older ones move right; the first
    // colour is red, from level 255 down.
    for (int tick = 1; tick <= 9; tick++)
    {
        display->DisplayTestPattern();
        EXPECT_TRUE(TakeFrameReady()) << "every tick";
    }
    const auto values = Values(display->m_DisplayImage);
    for (int y = 0; y < 4; y++)
    {
        EXPECT_EQ(values[y][0], 253u << 16);
        EXPECT_EQ(values[y][1], 254u << 16);
        EXPECT_EQ(values[y][2], 255u << 16);
    }
    // After 256 steps the next colour (green) begins at 255.
    for (int tick = 0; tick < 3 * 254; tick++)
        display->DisplayTestPattern();
    EXPECT_EQ(Values(display->m_DisplayImage)[0][0], 0xFF00u);
    EXPECT_EQ(Values(display->m_DisplayImage)[0][1], 0u);
}

TEST_F(PatternsTest, TheCursorIsAFrameWithFourArms)
{
    Configure(16, 32, 1);
    struct Case
    {
        uint32_t x, y;
        uint16_t w, h;
    } cases[] = {
        {10, 3, 4, 2},   // arms 4 long
        {10, 5, 2, 2},   // a cursor 2 wide still gets arms 4 long
        {20, 6, 12, 4},  // arms w / 2 long, cut at the edges
        {0, 0, 8, 8},    // at the corner
        {500, 900, 8, 8} // off the image: nothing
    };
    for (const Case& c : cases)
    {
        display->m_Render.PatBltIt(&display->m_DisplayImage, 0, 0, 32, 16, COLOR_FULL_ON);
        display->m_Calibrate.m_dwCursorX = c.x;
        display->m_Calibrate.m_dwCursorY = c.y;
        display->m_Calibrate.m_wCursorWidth = c.w;
        display->m_Calibrate.m_wCursorHeight = c.h;
        display->DrawCursor(&display->m_DisplayImage);
        EXPECT_EQ(Lit(display->m_DisplayImage),
                  Oracle({"cursor", "32", "16", std::to_string(c.x), std::to_string(c.y), std::to_string(c.w),
                          std::to_string(c.h)}))
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST_F(PatternsTest, DiagnosticScreensShowEachFacesModulesThenTheGlyphGrid)
{
    // Two faces of modules 8 high and 16 wide on a 16 x 32 display: face 0 from the directly
    // connected modules, face 1 from the link's.
    Configure(16, 32, 1);
    display->m_byFaceCount = 2;
    screens.zentrion[{1, 1}] = 0x1;                 // no answer
    screens.zentrion[{0, 1}] = 0x10 | (2 << 1);     // checksum, thermal trip 2
    screens.link[{0, 2}] = 0x2 | (3u << 18);        // checksum, thermal trip 3
    screens.link[{0, 3}] = (1u << 18) | (1u << 22); // thermal trip 1, inverted: 0xE
    // Titles at (1, 0) in boxes 40, 45 and 55 wide; grids with a separator column at each module's
    // left edge and its marker centred beside it. The oracle draws the texts.
    auto title = [](const char* text, int width) { return "1:0:" + std::to_string(width) + ":8:" + text; };
    auto grid = [](const std::vector<std::string>& markers)
    {
        std::string spec;
        for (int m = 0; m < 4; m++)
            spec += (m ? "|" : "") + std::to_string((m % 2) * 16 + 2) + ":" + std::to_string((m / 2) * 8) +
                    ":14:8:" + markers[static_cast<size_t>(m)];
        return spec;
    };
    const std::vector<std::string> specs = {
        title("F0 ModID", 40),      grid({"O", "O", "O", "X"}), title("F0 ChkSum", 45),
        grid({"O", "X", "O", "?"}), title("F0 ThrmTrip", 55),   grid({"0", "2", "0", "?"}),
        title("F1 ModID", 40),      grid({"O", "O", "O", "O"}), title("F1 ChkSum", 45),
        grid({"O", "O", "X", "O"}), title("F1 ThrmTrip", 55),   grid({"0", "0", "3", "e"}),
    };
    std::vector<std::string> args = {"centred", "32", "16"};
    args.insert(args.end(), specs.begin(), specs.end());
    std::vector<std::vector<std::string>> screensInOrder(1);
    for (const std::string& line : Oracle(args))
    {
        if (line.empty())
            screensInOrder.emplace_back();
        else
            screensInOrder.back().push_back(line);
    }
    screensInOrder.pop_back();
    ASSERT_EQ(screensInOrder.size(), specs.size());
    for (size_t s = 1; s < screensInOrder.size(); s += 2)
        for (int m = 0; m < 4; m++)
            for (int r = 0; r < 8; r++)
                screensInOrder[s][static_cast<size_t>((m / 2) * 8 + r)][static_cast<size_t>((m % 2) * 16)] =
                    '#';
    for (size_t s = 0; s < screensInOrder.size(); s++)
        for (int redraw = 0; redraw < 3; redraw++)
        {
            Redraw(11);
            EXPECT_EQ(Lit(display->m_DisplayImage), screensInOrder[s])
                << "screen " << s << " redraw " << redraw;
        }
    // Then the glyph grid in full on, three redraws, and face 0 again.
    std::vector<std::string> glyphs(16, std::string(32, '.'));
    const int cells[5][2] = {{1, 0x36}, {2, 0x3E}, {3, 0x36}, {4, 0x3E}, {5, 0x1C}};
    for (int y0 = 0; y0 < 16; y0 += 8)
        for (int x0 = 0; x0 < 32; x0 += 6)
            for (const auto& cell : cells)
                for (int dy = 0; dy < 8; dy++)
                    if ((cell[1] >> dy) & 1 && x0 + cell[0] < 32)
                        glyphs[static_cast<size_t>(y0 + dy)][static_cast<size_t>(x0 + cell[0])] = '#';
    for (int redraw = 0; redraw < 3; redraw++)
    {
        Redraw(11);
        EXPECT_EQ(Lit(display->m_DisplayImage), glyphs) << "glyph grid " << redraw;
    }
    Redraw(11);
    EXPECT_EQ(Lit(display->m_DisplayImage), screensInOrder[0]);
}

} // namespace
