// Text: decoding, glyph drawing and clipping, the run's measure and its styles, and laid-out
// windows and travelling text with the probe font against the pixels text_reference.py expects.
#include "FynDisplay.h"
#include "Line.h"
#include "Message.h"
#include "OstrelFont.h"
#include "Render.h"
#include "TextFormat.h"
#include "Window.h"
#include "WindowState.h"
#include "render_support.h"
#include "text_layout.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

using rendertest::Fields;
using rendertest::FromHex;
using rendertest::OwnedImage;
using rendertest::RunPython;
using rendertest::TempDir;

namespace
{

const uint32_t kInk = COLOR_TYPE_MONO1 | 1;

// The probe font of the reference, held for a test.
struct Probe
{
    explicit Probe(int height = 7)
    {
        const std::string path = dir.path + "/probe.fnt";
        RunPython("text_reference.py", {"probe", path, std::to_string(height)});
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        font.LoadInternalFont(data.data(), "PROBE.FNT", static_cast<uint32_t>(data.size()));
    }
    TempDir dir;
    std::vector<uint8_t> data;
    COstrelFont font;
};

CWindow MakeWindow(int x, int y, int w, int h)
{
    CWindow window;
    window.m_wX = static_cast<uint16_t>(x);
    window.m_wY = static_cast<uint16_t>(y);
    window.m_wWidth = static_cast<uint16_t>(w);
    window.m_wHeight = static_cast<uint16_t>(h);
    return window;
}

int DrawRun(CRender& render, const std::string& text, CLine* line, CWindow* window, CTextFormat* format,
            CImage* image, COstrelFont* font, unsigned char* flash = nullptr)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return render.RenderTextString(buffer.data(), static_cast<unsigned int>(text.size()), line, window,
                                   format, image, 0, 0, flash, font);
}

} // namespace

// The decoder: entities, UTF-8 of every length as Python encodes it, bytes that cannot start a
// character, and sequences cut short by the string's end.
TEST(TextDecode, EntitiesAndUtf8)
{
    struct Case
    {
        const char* text;
        int bytes;
        int code;
    } cases[] = {
        {"&amp;lt;", 5, '&'},
        {"lt;", 1, 'l'},
        {"&copy;", 1, '&'},
        {"&quot;x", 6, '"'},
        {"&lt;", 4, '<'},
        {"&gt;", 4, '>'},
        {"&am", 1, '&'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\x80", -1, 0},
        {"\xBF", -1, 0},
        {"\xFE", -1, 0},
        {"\xFF", -1, 0},
        {"A", 1, 'A'},
        {"\xC3", -1, 0},
        {"\xE2\x82", -1, 0},
        {"\xF8\x88\x80\x80\x80", 5, 0x200000},
        {"\xFC\x84\x80\x80\x80\x80", 6, 0x4000000},
        {"\xC3\x29", 2, 0xE9}, // following bytes are taken without testing their top bits
    };
    CRender render(nullptr);
    for (const Case& c : cases)
    {
        std::string text = c.text;
        int code = 0;
        EXPECT_EQ(ConvUTF8toUCS(text.data(), &code), c.bytes) << text;
        if (c.bytes > 0)
        {
            EXPECT_EQ(code, c.code) << text;
        }
        int member = 0;
        EXPECT_EQ(render.ConvertUTF8toUCS(text.data(), &member), c.bytes);
    }
    for (const std::string& line : RunPython("text_reference.py", {"utf8"}))
    {
        const auto f = Fields(line);
        const auto bytes = FromHex(f[0]);
        std::string text(bytes.begin(), bytes.end());
        int code = 0;
        EXPECT_EQ(ConvUTF8toUCS(text.data(), &code), static_cast<int>(bytes.size())) << line;
        EXPECT_EQ(code, std::stoi(f[1])) << line;
    }
}

// A glyph is cut at the window's right and bottom edges and at the image; one that starts at
// the right edge draws nothing; a negative position is clipped, not written before the image.
TEST(TextDraw, GlyphsAreClipped)
{
    Probe probe;
    CRender render(nullptr);
    CTextFormat format;
    format.m_dwColor = 1;
    CWindow window = MakeWindow(0, 0, 8, 5);
    OwnedImage image(1, 10, 8);
    render.RenderChar(&image.image, probe.font.GetFont('A'), 5, 0, 5, 7, &format, &window);
    // Column 0 of "A" is cut at the window's bottom (row 5); its dot at column 4 lies past the
    // window's right edge (8) and its bottom row below the window.
    EXPECT_EQ(image.Rows(),
              (std::vector<std::string>{".....#....", ".....#....", ".....#....", ".....#....", ".....#....",
                                        "..........", "..........", ".........."}));
    OwnedImage none(1, 10, 8);
    render.RenderChar(&none.image, probe.font.GetFont('A'), 8, 0, 5, 7, &format, &window);
    render.RenderChar(&none.image, probe.font.GetFont('A'), 0, 5, 5, 7, &format, &window);
    EXPECT_EQ(none.Rows(), std::vector<std::string>(8, ".........."));
    OwnedImage left(1, 10, 8);
    window = MakeWindow(0, 0, 10, 8);
    render.RenderChar(&left.image, probe.font.GetFont('A'), -4, -6, 5, 7, &format, &window);
    EXPECT_EQ(left.Rows()[0], "#.........");
    EXPECT_EQ(left.Rows()[1], "..........");
}

// Measuring with a null image grows the line exactly as drawing does and leaves images alone;
// bold adds a pixel per character (also for width 0); outline and shadow add to width and
// height; italic adds half the height; the control-code form drops one separator.
TEST(TextRun, MeasureGrowsTheLineAsDrawingDoes)
{
    Probe probe;
    CRender render(nullptr);
    struct Case
    {
        uint8_t style;
        bool control;
        int width, height;
    } cases[] = {
        {0, false, 6 + 6 + 2, 7},
        {CTextFormat::STYLE_BOLD, false, 6 + 6 + 2 + 4, 7}, // "ABCD": D has width 0 but still +1
        {CTextFormat::STYLE_OUTLINE, false, 14 + 2, 9},
        {CTextFormat::STYLE_SHADOW, false, 14 + 1, 8},
        {CTextFormat::STYLE_ITALIC, false, 14 + 3, 7},
        {0, true, 14 - 1, 7},
    };
    for (const Case& c : cases)
    {
        uint8_t control = c.control ? 1 : 0;
        render.SetControlCodeFlag(&control);
        for (bool draw : {false, true})
        {
            CTextFormat format;
            format.m_dwColor = kInk;
            format.m_byStyle = c.style;
            CLine line;
            line.m_wY = 20;
            line.m_wHeight = c.control ? 7 : 0;
            CWindow window = MakeWindow(0, 0, 40, 30);
            OwnedImage image(1, 40, 30);
            DrawRun(render, "ABCD", &line, &window, &format, draw ? &image.image : nullptr, &probe.font);
            EXPECT_EQ(line.m_wWidth, c.width) << int(c.style) << " draw " << draw;
            EXPECT_EQ(line.m_wHeight, c.height) << int(c.style) << " draw " << draw;
            if (!draw)
                EXPECT_EQ(image.Rows(), std::vector<std::string>(30, std::string(40, '.')));
            else
                EXPECT_NE(image.Rows(), std::vector<std::string>(30, std::string(40, '.')));
        }
    }
    // A UTF-8 sequence cut short at the run's end is skipped, not read past.
    CTextFormat format;
    CLine line;
    CWindow window = MakeWindow(0, 0, 40, 30);
    render.SetControlCodeFlag(nullptr);
    char text[] = {'A', '\xC3'};
    render.RenderTextString(text, 2, &line, &window, &format, nullptr, 0, 0, nullptr, &probe.font);
    EXPECT_EQ(line.m_wWidth, 6);
}

// Flash with on = 3 and off = 3 tenths at a render rate of 5: one tick each; counter 1 shows
// the text, 2 hides it (the advance still counts), 3 sets the counter back to 1 and shows it.
TEST(TextRun, FlashFollowsTheCounter)
{
    txhost::reset_for_tests();
    Probe probe;
    auto display = std::make_unique<CFynDisplay>();
    display->m_byFrameRate = 5;
    CRender render(display.get());
    struct Step
    {
        unsigned char counter, after;
        bool shown;
    } steps[] = {{1, 1, true}, {2, 2, false}, {3, 1, true}};
    for (const Step& s : steps)
    {
        CTextFormat format;
        format.m_dwColor = kInk;
        format.m_byStyle = CTextFormat::STYLE_FLASH;
        CLine line;
        line.m_wY = 7;
        CWindow window = MakeWindow(0, 0, 32, 8);
        OwnedImage image(1, 32, 8);
        unsigned char counter = s.counter;
        DrawRun(render, "A", &line, &window, &format, &image.image, &probe.font, &counter);
        EXPECT_EQ(counter, s.after) << int(s.counter);
        EXPECT_EQ(image.Rows()[0][0] == '#', s.shown) << int(s.counter);
        EXPECT_EQ(line.m_wWidth, 6);
        EXPECT_EQ((format.m_byStyle & CTextFormat::STYLE_FLASH) != 0, !s.shown);
    }
}

// Styled runs go pixel by pixel: a shadow is drawn first and the ink over it in a second pass;
// outline rings each pixel in the effect colour; italic slants half a pixel per row.
TEST(TextRun, ShadowOutlineAndItalicPixels)
{
    Probe probe;
    CRender render(nullptr);
    const uint32_t ink = COLOR_TYPE_MONO256 | 0x11, effect = COLOR_TYPE_MONO256 | 0x22;
    auto draw = [&](uint8_t style, CLine& line)
    {
        auto image = std::make_unique<OwnedImage>(8, 12, 14);
        CTextFormat format;
        format.m_dwColor = ink;
        format.m_dwEffectColor = effect;
        format.m_byStyle = style;
        CWindow window = MakeWindow(0, 0, 12, 14);
        DrawRun(render, "C", &line, &window, &format, &image->image, &probe.font);
        return image;
    };
    {
        CLine line;
        line.m_wX = 2;
        line.m_wY = 10; // shadow: the glyph's top is 10 - 1 - 7 = 2
        auto image = draw(CTextFormat::STYLE_SHADOW, line);
        for (int y = 2; y < 9; ++y)
        {
            EXPECT_EQ(*image->At(2, y), 0x11) << y;
            EXPECT_EQ(*image->At(3, y), 0x22) << y;
        }
        EXPECT_EQ(*image->At(2, 9), 0x22);
        EXPECT_EQ(*image->At(3, 9), 0x22);
        EXPECT_EQ(*image->At(1, 5), 0);
        EXPECT_EQ(*image->At(2, 1), 0);
    }
    {
        CLine line;
        line.m_wX = 2; // outline moves the pen one right: the column is at x 3, rows 2-8
        line.m_wY = 10;
        auto image = draw(CTextFormat::STYLE_OUTLINE, line);
        for (int y = 1; y <= 9; ++y)
        {
            EXPECT_EQ(*image->At(2, y), 0x22) << y;
            EXPECT_EQ(*image->At(4, y), 0x22) << y;
            EXPECT_EQ(*image->At(3, y), y == 1 || y == 9 ? 0x22 : 0x11) << y;
        }
        EXPECT_EQ(*image->At(5, 5), 0);
        EXPECT_EQ(line.m_wX, 3);
    }
    {
        CLine line;
        line.m_wX = 2;
        line.m_wY = 9; // the glyph's top is 2
        auto image = draw(CTextFormat::STYLE_ITALIC, line);
        // Row cy of the column goes to x = 2 + 1 + (0 - cy + 7) / 2.
        for (int cy = 0; cy < 7; ++cy)
            EXPECT_EQ(*image->At(3 + (7 - cy) / 2, 2 + cy), 0x11) << cy;
    }
}

// Laid-out windows: lines measured, justified left, centre or right and top, middle or bottom
// (with the right-justified line's separator given back), then drawn; the pixels are those
// the reference lays out from the same rules.
TEST(TextLayout, JustifiedWindowsMatchTheReference)
{
    Probe probe;
    CRender render(nullptr);
    const auto lines = RunPython("text_reference.py", {"layout", "7"});
    ASSERT_FALSE(lines.empty());
    size_t at = 0;
    int cases = 0;
    while (at < lines.size())
    {
        const auto f = Fields(lines[at++]);
        ASSERT_EQ(f[0], "case");
        const int iw = std::stoi(f[1]), ih = std::stoi(f[2]);
        CWindow window = MakeWindow(std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]));
        window.m_byLineSpacing = static_cast<uint8_t>(std::stoi(f[7]));
        window.m_byVJustification = static_cast<uint8_t>(std::stoi(f[8]));
        const int count = std::stoi(f[9]);
        std::vector<std::string> texts;
        for (int k = 0; k < count; ++k)
        {
            const std::string& field = f[10 + k];
            window.m_Lines[k].m_byHJustification = static_cast<uint8_t>(std::stoi(field.substr(0, 1)));
            const auto bytes = FromHex(field.substr(2));
            texts.emplace_back(bytes.begin(), bytes.end());
        }
        std::vector<std::string> expected(lines.begin() + static_cast<long>(at),
                                          lines.begin() + static_cast<long>(at) + ih);
        at += static_cast<size_t>(ih);

        CTextFormat format;
        format.m_dwColor = kInk;
        // Measuring pass, with the line break's separator rule, then the justification.
        for (int k = 0; k < count; ++k)
        {
            DrawRun(render, texts[k], &window.m_Lines[k], &window, &format, nullptr, &probe.font);
            TakeBackLineSeparator(&window, &window.m_Lines[k], &probe.font);
        }
        SetVerticalJustification(&window, window.m_Lines);
        for (int k = 0; k < count; ++k)
            SetHorizontalJustification(&window, &window.m_Lines[k]);
        // Drawing pass.
        OwnedImage image(1, static_cast<uint16_t>(iw), static_cast<uint16_t>(ih));
        for (int k = 0; k < count; ++k)
            DrawRun(render, texts[k], &window.m_Lines[k], &window, &format, &image.image, &probe.font);
        EXPECT_EQ(image.Rows(), expected) << "case " << cases;
        ++cases;
    }
    EXPECT_EQ(cases, 10);
}

// Word wrapping: the cut falls after the last space before the overflow, or at the overflow.
TEST(TextLayout, WordWrapCutsAtTheLastSpace)
{
    Probe probe;
    CTextFormat format;
    CLine line;
    CWindow window = MakeWindow(0, 0, 20, 8);
    struct Case
    {
        const char* text;
        uint8_t style;
        unsigned int fits;
    } cases[] = {
        {"AB", 0, 2},      // 12 of 20
        {"AB AB", 0, 3},   // the second A overflows: cut after the space
        {"ABAB", 0, 3},    // no space: cut at the overflow
        {"A A A A", 0, 4}, // the third A (index 4) overflows: cut after the space before it
        {"AB", CTextFormat::STYLE_BOLD, 2},
        {"ABC", CTextFormat::STYLE_OUTLINE, 3}, // 8 + 8 + 4 = 20 fits exactly
    };
    for (const Case& c : cases)
    {
        format.m_byStyle = c.style;
        std::string text = c.text;
        const unsigned int fits = WordWrap(text.data(), static_cast<unsigned int>(text.size()), &line,
                                           &window, &format, nullptr, 0, 0, nullptr, &probe.font);
        // Independent count: sum of (separator + width + style extra) from the pen position.
        const int extra =
            (c.style & CTextFormat::STYLE_OUTLINE ? 2 : 0) + (c.style & CTextFormat::STYLE_BOLD ? 2 : 0);
        int sum = 0;
        unsigned int expected = static_cast<unsigned int>(text.size());
        for (size_t i = 0; i < text.size(); ++i)
        {
            sum += 1 + probe.font.GetFontWidth(static_cast<uint8_t>(text[i])) + extra;
            if (sum > 20)
            {
                expected = static_cast<unsigned int>(i);
                for (size_t j = i; j >= 1; --j)
                    if (text[j] == ' ')
                    {
                        expected = static_cast<unsigned int>(j + 1);
                        break;
                    }
                break;
            }
        }
        EXPECT_EQ(fits, expected) << c.text;
        EXPECT_EQ(fits, c.fits) << c.text;
    }
}

// Travelling text right to left: the window's text is measured into the travel total, then
// fed one glyph column per tick at the right edge of the layer, which each travel step lays
// over the window and shifts left; at chosen ticks the window shows what the reference says.
TEST(TextTravel, RightToLeftMatchesTheReference)
{
    Probe probe;
    CRender render(nullptr);
    const auto lines = RunPython("text_reference.py", {"travel"});
    size_t at = 0;
    int runs = 0;
    while (at < lines.size())
    {
        const auto f = Fields(lines[at++]);
        ASSERT_EQ(f[0], "travel");
        const int ww = std::stoi(f[1]), wh = std::stoi(f[2]);
        const auto bytes = FromHex(f[3]);
        std::string text(bytes.begin(), bytes.end());
        const uint32_t total = static_cast<uint32_t>(std::stoul(f[4]));
        std::vector<int> ticks;
        for (size_t i = 5; i < f.size(); ++i)
            ticks.push_back(std::stoi(f[i]));

        CWindow window = MakeWindow(0, 0, ww, wh);
        window.m_dwEntryEffect = EFFECT_TRL;
        CTextFormat format;
        format.m_dwColor = kInk;
        CWindowState state;
        // Measuring pass, then the justification of the single line.
        render.RenderTravelText(text.data(), static_cast<unsigned int>(text.size()), &window.m_Lines[0],
                                &window, &format, nullptr, 0, 0, &state, &probe.font);
        EXPECT_EQ(state.m_dwTotal, total);
        EXPECT_EQ(state.m_dwTravelingEffect, EFFECT_TRL);
        SetVerticalJustification(&window, window.m_Lines);
        SetHorizontalJustification(&window, &window.m_Lines[0]);

        OwnedImage target(1, static_cast<uint16_t>(ww), static_cast<uint16_t>(wh), 0);
        OwnedImage previous(1, static_cast<uint16_t>(ww), static_cast<uint16_t>(wh), 0);
        OwnedImage layer(1, static_cast<uint16_t>(ww), static_cast<uint16_t>(wh), TRANSPARENT_KEY_8);
        // The start of the travel clears the layer but for the column the feed writes.
        render.RenderBackground(0, 0, static_cast<unsigned short>(ww - 1), static_cast<unsigned short>(wh),
                                COLOR_OFF, &layer.image, nullptr);
        for (int p = 1; p <= ticks.back(); ++p)
        {
            state.m_dwTextBase = 0; // the window starts again at every render tick
            render.RenderTravelText(text.data(), static_cast<unsigned int>(text.size()), &window.m_Lines[0],
                                    &window, &format, &layer.image, 0, 0, &state, &probe.font);
            state.m_byColumn = static_cast<uint8_t>(state.m_byColumn + 1);
            state.m_dwTravelPosition += 1;
            render.Travel(EFFECT_TRL, 0, 0, static_cast<unsigned short>(ww), static_cast<unsigned short>(wh),
                          static_cast<unsigned short>(p), 1, &target.image, nullptr, &previous.image,
                          &layer.image, 0);
            if (std::find(ticks.begin(), ticks.end(), p) == ticks.end())
                continue;
            const auto head = Fields(lines[at++]);
            ASSERT_EQ(head[0], "tick");
            ASSERT_EQ(std::stoi(head[1]), p);
            const std::vector<std::string> expected(lines.begin() + static_cast<long>(at),
                                                    lines.begin() + static_cast<long>(at) + wh);
            at += static_cast<size_t>(wh);
            EXPECT_EQ(target.Rows(), expected) << "tick " << p;
        }
        ++runs;
    }
    EXPECT_EQ(runs, 2);
}

// "TBT" measures the window height into the total and the glyph widths into the line, and its
// feed clears the window of the layer to transparent at position 0.
TEST(TextTravel, BottomToTopMeasuresAndClears)
{
    Probe probe;
    CRender render(nullptr);
    CWindow window = MakeWindow(2, 1, 10, 6);
    window.m_dwEntryEffect = EFFECT_TBT;
    CTextFormat format;
    CWindowState state;
    std::string text = "AB";
    render.RenderTravelText(text.data(), 2, &window.m_Lines[0], &window, &format, nullptr, 0, 0, &state,
                            &probe.font);
    EXPECT_EQ(state.m_dwTotal, 6u);
    EXPECT_EQ(window.m_Lines[0].m_wWidth, 10);
    EXPECT_EQ(window.m_Lines[0].m_wHeight, 7);
    OwnedImage layer(8, 14, 8, 0);
    render.RenderTravelText(text.data(), 2, &window.m_Lines[0], &window, &format, &layer.image, 0, 0, &state,
                            &probe.font);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 14; ++x)
            EXPECT_EQ(*layer.At(x, y), x >= 2 && x < 12 && y >= 1 && y < 7 ? TRANSPARENT_KEY_8 : 0)
                << x << "," << y;
}

// Travel steps against the window table: right to left and left to right over a 100-wide
// window with a 40-wide travel image, bottom to top with an 8-high one.
TEST(TextTravel, TravelStepsFollowTheTable)
{
    CRender render(nullptr);
    auto horizontal = [&](uint8_t effect, int p)
    {
        auto target = std::make_unique<OwnedImage>(8, 120, 2, 0xEE);
        OwnedImage previous(8, 120, 2), travel(8, 40, 2), layer(8, 120, 2, TRANSPARENT_KEY_8);
        for (int y = 0; y < 2; ++y)
        {
            for (int x = 0; x < 120; ++x)
                *previous.At(x, y) = static_cast<uint8_t>(x);
            for (int x = 0; x < 40; ++x)
                *travel.At(x, y) = static_cast<uint8_t>(100 + x);
        }
        render.Travel(effect, 10, 0, 100, 2, static_cast<unsigned short>(p), 1, &target->image, &travel.image,
                      &previous.image, &layer.image, 0);
        return target;
    };
    auto expectRow = [](OwnedImage& image, const std::function<int(int)>& value, const std::string& what)
    {
        for (int x = 0; x < 120; ++x)
            ASSERT_EQ(*image.At(x, 1), x < 10 || x >= 110 ? 0xEE : value(x)) << what << " x " << x;
    };
    auto t = horizontal(EFFECT_TRL, 30);
    expectRow(
        *t, [](int x) { return x < 80 ? x + 30 : 100 + (x - 80); }, "TRL 30");
    t = horizontal(EFFECT_TRL, 50);
    expectRow(
        *t, [](int x) { return x >= 60 && x < 100 ? 100 + (x - 60) : 0; }, "TRL 50");
    t = horizontal(EFFECT_TRL, 120);
    expectRow(
        *t, [](int x) { return x < 30 ? 120 + (x - 10) : 0; }, "TRL 120");
    t = horizontal(EFFECT_TRL, 140);
    expectRow(
        *t, [](int) { return 0; }, "TRL 140");
    t = horizontal(EFFECT_TLR, 30);
    expectRow(
        *t, [](int x) { return x < 40 ? 110 + (x - 10) : x - 30; }, "TLR 30");
    t = horizontal(EFFECT_TLR, 60);
    expectRow(
        *t, [](int x) { return x >= 30 && x < 70 ? 100 + (x - 30) : 0; }, "TLR 60");

    // Bottom to top at P = 5: the old content moves up by 5, the first 5 rows of the travel
    // image come in at the bottom.
    OwnedImage target(8, 4, 30, 0xEE), previous(8, 4, 30), travel(8, 4, 8),
        layer(8, 4, 30, TRANSPARENT_KEY_8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 4; ++x)
            *previous.At(x, y) = static_cast<uint8_t>(y);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            *travel.At(x, y) = static_cast<uint8_t>(100 + y);
    render.Travel(EFFECT_TBT, 0, 2, 4, 20, 5, 1, &target.image, &travel.image, &previous.image, &layer.image,
                  0);
    for (int y = 0; y < 30; ++y)
        EXPECT_EQ(*target.At(1, y), y < 2 || y >= 22 ? 0xEE : y < 17 ? y + 5 : 100 + (y - 17)) << y;
}

// Shifting a row in place: left by one gives b, c, d, transparent; right gives transparent,
// a, b, c; at 15 bits the two-byte key; a shift wider than the rectangle leaves it transparent.
TEST(TextTravel, ShiftMovesWholePixels)
{
    CRender render(nullptr);
    OwnedImage row(8, 4, 1);
    for (int i = 0; i < 4; ++i)
        row.pixels[i] = static_cast<uint8_t>(0xA + i);
    render.ShiftBltIt(&row.image, 0, 0, 4, 1, 1, 2);
    EXPECT_EQ(row.Hex(), "0b0c0d85");
    render.ShiftBltIt(&row.image, 0, 0, 4, 1, 1, 3);
    EXPECT_EQ(row.Hex(), "850b0c0d");
    render.ShiftBltIt(&row.image, 0, 0, 4, 1, 1, 0); // not a horizontal shift: nothing
    EXPECT_EQ(row.Hex(), "850b0c0d");

    OwnedImage wide(15, 3, 1);
    for (int i = 0; i < 6; ++i)
        wide.pixels[i] = static_cast<uint8_t>(i + 1);
    render.ShiftBltIt(&wide.image, 0, 0, 3, 1, 2, 2);
    EXPECT_EQ(wide.Hex(), "050621042104");
    render.ShiftBltIt(&wide.image, 1, 0, 9, 1, 200, 3);
    EXPECT_EQ(wide.Hex(), "050621042104");
    OwnedImage deep(24, 2, 1, 0x33);
    render.ShiftBltIt(&deep.image, -3, 0, 2, 5, 1, 3);
    EXPECT_EQ(deep.Hex(), "210400333333");
}
