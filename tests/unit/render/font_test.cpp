// Fonts: the probe font written by text_reference.py read back glyph by glyph, the built-in
// fonts checked against an independent parse, loading from the boot monitor's flash and from a
// FAT card image made with mkfs.fat and mtools, refused files, and the manager's look-up rules.
#include "BuiltinFonts.h"
#include "FontFileServices.h"
#include "FynOstrelFontManager.h"
#include "OstrelFont.h"
#include "card_images.h"
#include "mon_services.h"
#include "monitor.h"
#include "render_support.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

using rendertest::Fields;
using rendertest::FromHex;
using rendertest::RunPython;
using rendertest::TempDir;

namespace
{

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A probe font file of the given height made by the reference script.
std::vector<uint8_t> ProbeFont(const TempDir& dir, int height, const std::string& name = "PROBE.FNT")
{
    const std::string path = dir.path + "/probe.fnt";
    RunPython("text_reference.py", {"probe", path, std::to_string(height), name});
    return ReadFile(path);
}

struct ParsedGlyph
{
    int width;
    std::vector<uint8_t> bytes;
    std::string pixels; // column after column, '1' lit
};

struct ParsedFont
{
    int height = 0, vsep = 0, hsep = 0;
    std::string name, desc;
    std::map<int, ParsedGlyph> glyphs;
};

// The reference's own reading of a font file.
ParsedFont ParseFont(const std::string& path)
{
    ParsedFont font;
    for (const std::string& line : RunPython("text_reference.py", {"fntinfo", path}))
    {
        const auto f = Fields(line);
        if (f[0] == "font")
        {
            font.height = std::stoi(f[1]);
            font.vsep = std::stoi(f[2]);
            font.hsep = std::stoi(f[3]);
            const std::string rest = line.substr(line.find(f[4]));
            font.name = rest.substr(0, rest.find('|'));
            font.desc = rest.substr(rest.find('|') + 1);
        }
        else
        {
            font.glyphs[std::stoi(f[1])] =
                ParsedGlyph{std::stoi(f[2]), FromHex(f[3]), f[4] == "-" ? "" : f[4]};
        }
    }
    return font;
}

// Every glyph of the font agrees with the reference: widths, sizes, bytes, every pixel.
void ExpectSameGlyphs(const COstrelFont& font, const ParsedFont& parsed)
{
    EXPECT_EQ(font.GetFontHeight(), parsed.height);
    EXPECT_EQ(font.GetLineSpacing(), parsed.vsep);
    EXPECT_EQ(font.GetCharacterSpacing(), parsed.hsep);
    EXPECT_STREQ(font.GetFontDesc(), parsed.desc.c_str());
    for (int c = 0; c < 256; ++c)
    {
        const uint8_t code = static_cast<uint8_t>(c);
        const auto it = parsed.glyphs.find(c);
        if (it == parsed.glyphs.end())
        {
            EXPECT_EQ(font.GetFontSize(code), 0) << c;
            EXPECT_EQ(font.GetFontWidth(code), 0) << c;
            EXPECT_EQ(font.GetPixel(code, 0, 0), 0) << c;
            continue;
        }
        const ParsedGlyph& g = it->second;
        ASSERT_EQ(font.GetFontWidth(code), g.width) << c;
        ASSERT_EQ(font.GetFontSize(code), g.bytes.size()) << c;
        EXPECT_EQ(std::vector<uint8_t>(font.GetFont(code), font.GetFont(code) + g.bytes.size()), g.bytes)
            << c;
        for (int x = 0; x < g.width; ++x)
            for (int y = 0; y < parsed.height; ++y)
                ASSERT_EQ(font.GetPixel(code, x, y),
                          g.pixels[static_cast<size_t>(x * parsed.height + y)] == '1')
                    << "glyph " << c << " at " << x << "," << y;
        EXPECT_EQ(font.GetPixel(code, g.width, 0), 0);
        EXPECT_EQ(font.GetPixel(code, 0, parsed.height), 0);
        EXPECT_EQ(font.GetPixel(code, -1, 0), 0);
    }
}

// The card as tests want it: ready or not, on a media the test opened.
class TestFontFiles : public CFontFileServices
{
  public:
    int CardReady() override
    {
        ++asked;
        return ready;
    }
    FX_MEDIA* CardMedia() override { return media; }

    int ready = 0;
    FX_MEDIA* media = nullptr;
    int asked = 0; // font files tried
};

// The boot monitor on a fresh state folder, for the flash path.
class FlashFontTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        settings.state_dir = dir.path;
        settings.virtual_epoch = 1709294400;
        settings.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(monitor_start(settings));
        monConnect(monitor_entry_point(), nullptr, nullptr);
    }
    void TearDown() override
    {
        monitor_stop();
        txhost::reset_for_tests();
    }

    static void AddFlash(const char* name, const std::vector<uint8_t>& data, const char* flags = nullptr,
                         intptr_t info = 0)
    {
        ASSERT_EQ(mon_tfsadd(name, reinterpret_cast<const char*>(info), flags, data.data(),
                             static_cast<int>(data.size())),
                  0);
    }

    TempDir dir;
    MonitorSettings settings;
    TestFontFiles files;
};

} // namespace

// The probe font's glyphs read back exactly, at 7 and 15 rows; in the 15-row font row 9 of
// column 3 is bit 1 of byte 7 of the glyph; a glyph of size 0 has width 0.
TEST(OstrelFont, ProbeGlyphsReadBackAsWritten)
{
    TempDir dir;
    for (int height : {7, 15})
    {
        const auto data = ProbeFont(dir, height);
        COstrelFont font;
        ASSERT_EQ(font.LoadInternalFont(data.data(), "PROBE.FNT", static_cast<uint32_t>(data.size())), 1);
        EXPECT_STREQ(font.GetFontName(), "PROBE.FNT");
        EXPECT_EQ(font.GetBytesHigh(), (height + 7) / 8);
        ExpectSameGlyphs(font, ParseFont(dir.path + "/probe.fnt"));
        EXPECT_EQ(font.GetFontWidth('D'), 0);
        EXPECT_EQ(font.GetMaxGlyphWidth(OFONT_DIGITS), 4);    // "7"
        EXPECT_EQ(font.GetMaxGlyphWidth(OFONT_NONDIGITS), 9); // "W"
        EXPECT_EQ(font.GetMaxGlyphWidth(OFONT_ALL), 9);
        // The base's view: offsets are the sums of the sizes before.
        EXPECT_EQ(font.GetFont('B') - font.GetFont(0), static_cast<long>(font.GetOffset('B')));
        if (height == 15)
        {
            EXPECT_EQ(font.GetFont('x')[7], 0x02);
            EXPECT_EQ(font.GetPixel('x', 3, 9), 1);
        }
    }
}

// Files that are not whole fonts are refused: no height, a glyph table longer than the file,
// no room for the headers. Exactly whole is accepted.
TEST(OstrelFont, BrokenFilesAreRefused)
{
    TempDir dir;
    const auto good = ProbeFont(dir, 7);
    COstrelFont font;
    EXPECT_EQ(font.LoadInternalFont(good.data(), "X", static_cast<uint32_t>(good.size())), 1);
    auto zero = good;
    zero[160] = 0;
    EXPECT_EQ(font.LoadInternalFont(zero.data(), "X", static_cast<uint32_t>(zero.size())), 0);
    EXPECT_EQ(font.LoadInternalFont(good.data(), "X", static_cast<uint32_t>(good.size() - 1)), 0);
    EXPECT_EQ(font.LoadInternalFont(good.data(), "X", 431), 0);
    EXPECT_EQ(font.LoadInternalFont(nullptr, "X", 1000), 0);
    // A refused image leaves the font empty, so nothing divides by zero.
    COstrelFont empty;
    EXPECT_EQ(empty.LoadInternalFont(zero.data(), "X", static_cast<uint32_t>(zero.size())), 0);
    EXPECT_EQ(empty.GetFontWidth('A'), 0);
    EXPECT_EQ(empty.GetPixel('A', 0, 0), 0);
    EXPECT_EQ(static_cast<const COstrelFontBase&>(empty).GetFontWidth('A'), 0);
}

// The thirteen built-in fonts: names, heights, separators and descriptions in manager order,
// 149 text glyphs or 94 graphic ones, every glyph as an independent parse reads it.
TEST(BuiltinFonts, AreWholeFontsOfTheTable)
{
    struct Expected
    {
        const char* name;
        int height, vsep, hsep;
        const char* desc;
    } table[BUILTIN_FONT_COUNT] = {
        {"07X04_1.FNT", 7, 1, 1, ""},
        {"07X06_2.FNT", 7, 1, 1, "San Serif Bold 7"},
        {"FW07X5_1.FNT", 7, 1, 1, "Fixed Width 7"},
        {"07GRAPH.FNT", 7, 0, 0, "Graphic 7"},
        {"08X06_2.FNT", 8, 1, 1, "San Serif Bold 8"},
        {"08X04_1.FNT", 8, 1, 1, "San Serif 8"},
        {"FW08X5_1.FNT", 8, 1, 1, "Fixed Width 8"},
        {"15X08_2.FNT", 15, 1, 1, "San Serif 15"},
        {"15GRAPH.FNT", 15, 0, 0, "Graphic 15"},
        {"16X08_2.FNT", 16, 1, 1, "San Serif 16"},
        {"FUJ23X15.FNT", 23, 2, 2, "Fuji 23"},
        {"FUJ31X13.FNT", 31, 2, 2, "Fuji 31"},
        {"FW15X9_2.FNT", 15, 1, 1, "Fixed Width 15"},
    };
    TempDir dir;
    CFynOstrelFontManager manager(nullptr);
    TestFontFiles files; // no card, and the flash has no such files: the built-ins answer
    CFynOstrelFontManager quiet(&files);
    for (int i = 0; i < BUILTIN_FONT_COUNT; ++i)
    {
        SCOPED_TRACE(table[i].name);
        EXPECT_STREQ(g_BuiltinFonts[i].pszName, table[i].name);
        const std::string path = dir.path + "/font.fnt";
        WriteFile(path, std::vector<uint8_t>(g_BuiltinFonts[i].pImage,
                                             g_BuiltinFonts[i].pImage + g_BuiltinFonts[i].dwSize));
        const ParsedFont parsed = ParseFont(path);
        EXPECT_EQ(parsed.name, table[i].name);
        EXPECT_EQ(parsed.height, table[i].height);
        EXPECT_EQ(parsed.vsep, table[i].vsep);
        EXPECT_EQ(parsed.hsep, table[i].hsep);
        EXPECT_EQ(parsed.desc, table[i].desc);
        const bool graphic = table[i].vsep == 0;
        EXPECT_EQ(parsed.glyphs.size(), graphic ? 94u : 149u);
        COstrelFont font;
        ASSERT_EQ(font.LoadInternalFont(g_BuiltinFonts[i].pImage, table[i].name, g_BuiltinFonts[i].dwSize),
                  1);
        ExpectSameGlyphs(font, parsed);
        if (!graphic)
        {
            // Text fonts draw letters: "A" has ink, space has width and no ink.
            EXPECT_GT(font.GetFontWidth('A'), 0);
            EXPECT_GT(font.GetFontWidth(' '), 0);
            EXPECT_EQ(parsed.glyphs.at(' ').pixels.find('1'), std::string::npos);
            EXPECT_NE(parsed.glyphs.at('A').pixels.find('1'), std::string::npos);
        }
    }
}

// The look-up rules: "" and "SYSTEM_FONT" give built-in 0; a built-in name with no file gives
// the built-in, and a second request takes it from the cache without trying a file again; a
// name that matches nothing gives built-in 0 and is tried again each time.
TEST(FontManager, BuiltinsAndTheCache)
{
    TestFontFiles files;
    CFynOstrelFontManager manager(&files);
    COstrelFont* system = manager.GetOstrelFont("");
    EXPECT_STREQ(system->GetFontName(), "07X04_1.FNT");
    EXPECT_EQ(manager.GetOstrelFont("SYSTEM_FONT"), system);
    EXPECT_EQ(manager.GetOstrelFont(nullptr), system);
    EXPECT_EQ(files.asked, 0);

    files.ready = 1; // a ready card without the file: no flash look-up either
    COstrelFont* graphic = manager.GetOstrelFont("15GRAPH.FNT");
    EXPECT_STREQ(graphic->GetFontName(), "15GRAPH.FNT");
    EXPECT_EQ(graphic->GetFontHeight(), 15);
    EXPECT_EQ(files.asked, 1);
    EXPECT_EQ(manager.GetOstrelFont("15GRAPH.FNT"), graphic);
    EXPECT_EQ(manager.GetOstrelFont("15graph.fnt"), graphic); // names compare as FAT names do
    EXPECT_EQ(files.asked, 1);

    EXPECT_EQ(manager.GetOstrelFont("NOSUCH.FNT"), system);
    EXPECT_EQ(manager.GetOstrelFont("NOSUCH.FNT"), system);
    EXPECT_EQ(files.asked, 3);
    EXPECT_EQ(manager.GetLoadedCount(), 0u);
}

// Fonts from the flash: a probe font stored as "07X04_1.FNT" takes the built-in's place the
// first time that name is asked for (while "" still gives the built-in itself); a data-length
// file is read with its data length; files with no height or cut short are refused as missing.
TEST_F(FlashFontTest, FlashFileReplacesTheBuiltinAndBrokenFilesAreRefused)
{
    const auto probe = ProbeFont(dir, 7, "07X04_1.FNT");
    AddFlash("07X04_1.FNT", probe);
    auto zero = probe;
    zero[160] = 0;
    AddFlash("ZERO.FNT", zero);
    AddFlash("SHORT.FNT", std::vector<uint8_t>(probe.begin(), probe.end() - 1));
    AddFlash("TINY.FNT", std::vector<uint8_t>(probe.begin(), probe.begin() + 200));
    // The stored bytes are whole, but the data length cuts the glyphs: refused.
    AddFlash("CUT.FNT", probe, "c", static_cast<intptr_t>(probe.size() - 5));
    // Stored with room behind the data: the data length is the font.
    auto padded = probe;
    padded.resize(probe.size() + 64, 0xFF);
    AddFlash("PADDED.FNT", padded, "c", static_cast<intptr_t>(probe.size()));

    CFynOstrelFontManager manager(&files);
    COstrelFont* builtin = manager.GetOstrelFont("SYSTEM_FONT");
    COstrelFont* replaced = manager.GetOstrelFont("07X04_1.FNT");
    ASSERT_NE(replaced, builtin);
    EXPECT_EQ(replaced->GetFontWidth('A'), 5);
    EXPECT_EQ(replaced->GetPixel('B', 4, 6), 1);
    EXPECT_STREQ(replaced->GetFontDesc(), "Probe");
    EXPECT_EQ(manager.GetLoadedCount(), 1u);
    EXPECT_EQ(manager.GetOstrelFont("07x04_1.fnt"), replaced);
    EXPECT_EQ(manager.GetOstrelFont(""), builtin);

    for (const char* name : {"ZERO.FNT", "SHORT.FNT", "TINY.FNT", "CUT.FNT"})
        EXPECT_EQ(manager.GetOstrelFont(name), builtin) << name;
    EXPECT_EQ(manager.GetLoadedCount(), 1u);

    COstrelFont* padded_font = manager.GetOstrelFont("PADDED.FNT");
    ASSERT_NE(padded_font, builtin);
    EXPECT_EQ(padded_font->GetFontWidth('W'), 9);
    EXPECT_EQ(manager.GetLoadedCount(), 2u);
}

// After 200 loaded fonts a new name is not loaded: it falls back to the built-in of that name
// or to built-in 0.
TEST_F(FlashFontTest, TwoHundredLoadedFontsThenBuiltinsOnly)
{
    const auto probe = ProbeFont(dir, 7);
    for (int i = 0; i < 201; ++i)
        AddFlash(("F" + std::to_string(i) + ".FNT").c_str(), probe);
    AddFlash("08X04_1.FNT", probe);
    CFynOstrelFontManager manager(&files);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(manager.GetOstrelFont(("F" + std::to_string(i) + ".FNT").c_str())->GetFontWidth('W'), 9)
            << i;
    EXPECT_EQ(manager.GetLoadedCount(), 200u);
    COstrelFont* system = manager.GetOstrelFont("");
    EXPECT_EQ(manager.GetOstrelFont("F200.FNT"), system);
    COstrelFont* builtin = manager.GetOstrelFont("08X04_1.FNT");
    EXPECT_STREQ(builtin->GetFontName(), "08X04_1.FNT");
    EXPECT_EQ(builtin->GetFontHeight(), 8); // the built-in, not the probe file of that name
    EXPECT_EQ(manager.GetLoadedCount(), 200u);
}

// Fonts from the SD card through the FAT layer: a card image made by mkfs.fat with the files
// put in by mcopy. A file named like a built-in replaces it; a short file is refused; a file
// missing on a ready card is not looked for in the flash.
TEST_F(FlashFontTest, CardFilesThroughTheFatLayer)
{
    const auto probe = ProbeFont(dir, 7, "07X06_2.FNT");
    const std::string image = dir.path + "/card.img";
    WriteFile(dir.path + "/good.fnt", probe);
    WriteFile(dir.path + "/short.fnt", std::vector<uint8_t>(probe.begin(), probe.end() - 3));
    const std::string command = "mkfs.fat -C " + image + " 2048 >/dev/null && mcopy -i " + image + " " +
                                dir.path + "/good.fnt ::07X06_2.FNT && mcopy -i " + image + " " + dir.path +
                                "/short.fnt ::SHORT.FNT";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    AddFlash("FLASH.FNT", probe); // only in the flash

    fx_system_initialize();
    std::vector<uint8_t> disk = ReadFile(image);
    std::vector<uint8_t> memory(51200);
    FX_MEDIA media{};
    ASSERT_EQ(fx_media_open(&media, "SD CARD", testsupport::RamDiskDriver, &disk, memory.data(),
                            static_cast<ULONG>(memory.size())),
              FX_SUCCESS);
    files.ready = 1;
    files.media = &media;

    CFynOstrelFontManager manager(&files);
    COstrelFont* bold = manager.GetOstrelFont("07X06_2.FNT");
    EXPECT_EQ(bold->GetFontWidth('A'), 5);
    EXPECT_EQ(bold->GetFontWidth('W'), 9);
    EXPECT_EQ(manager.GetLoadedCount(), 1u);
    COstrelFont* system = manager.GetOstrelFont("");
    EXPECT_EQ(manager.GetOstrelFont("SHORT.FNT"), system);
    EXPECT_EQ(manager.GetOstrelFont("FLASH.FNT"), system);
    EXPECT_EQ(manager.GetLoadedCount(), 1u);

    // With the card not ready the flash answers.
    files.ready = 0;
    EXPECT_EQ(manager.GetOstrelFont("FLASH.FNT")->GetFontWidth('W'), 9);
    fx_media_close(&media);
}
