// Helpers of the display system tests: a one-bit sign 8 high and 32 wide configured in the flash,
// messages, the probe font and PLAYLIST.XML copied onto a card with mtools before the boot, the
// newest frame the display logic received, and the oracle's pictures
// (tests/unit/display_core/display_oracle.py).
#pragma once

#include "card_firmware_test.h"
#include "firmware_fixture.h"
#include "firmware_state.h"

#include "Managers.h"
#include "display_logic.h"
#include "mon_services.h"

#include <map>
#include <string>
#include <vector>

namespace displaytest
{

inline std::string Python()
{
    return testsupport::PythonPath();
}

inline std::string Oracle()
{
    return testsupport::TestsPath("unit/display_core/display_oracle.py");
}

// The oracle's picture of text in a window over the whole display (lines split at "|").
inline std::vector<std::string> TextPicture(int width, int height, const std::string& text, int hj = 0,
                                            int vj = 1)
{
    std::string out;
    testsupport::Shell(Python() + " " + Oracle() + " text " + std::to_string(width) + " " +
                           std::to_string(height) + " " + testsupport::Quote(text) + " " +
                           std::to_string(hj) + " " + std::to_string(vj),
                       &out);
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < out.size())
    {
        const size_t end = out.find('\n', at);
        rows.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return rows;
}

inline std::vector<std::string> Blank(int width, int height)
{
    return std::vector<std::string>(static_cast<size_t>(height),
                                    std::string(static_cast<size_t>(width), '.'));
}

// The newest whole-display frame as rows of "#" (lit) and "." (dark); empty before any frame.
inline std::vector<std::string> Shown()
{
    std::vector<std::string> rows;
    const auto frame = board::display_frame(0);
    if (!frame)
        return rows;
    for (int y = 0; y < frame->height; y++)
    {
        std::string row;
        for (int x = 0; x < frame->width; x++)
        {
            const uint8_t* p = &frame->rgb[(static_cast<size_t>(y) * frame->width + x) * 3];
            row += (p[0] | p[1] | p[2]) != 0 ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

inline std::string Text(const std::vector<std::string>& rows)
{
    std::string s;
    for (const std::string& r : rows)
        s += r + "\n";
    return s;
}

inline std::string Playlist(const std::vector<std::string>& names, uint32_t firstId = 101)
{
    std::string s = "<PL>\r\n";
    for (size_t i = 0; i < names.size(); i++)
        s += "<ENT name=\"" + names[i] + "\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"" +
             std::to_string(firstId + i) + "\" rot=\"0\" exp=\"0\"/>\r\n";
    return s + "</PL>";
}

// A one-line message in the probe font on the whole 8 x 32 sign.
inline std::string Message(const std::string& text, const std::string& hold = "0.5")
{
    return "<MS type=\"MONO1\"><FR ht=\"" + hold +
           "\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>" + text + "</WD></FR></MS>";
}

class DisplayTest : public FirmwareTest
{
  protected:
    void SetUp() override { dir_ = testsupport::MakeTempDir("signfw-display"); }
    void TearDown() override
    {
        testsupport::RemoveTree(dir_);
        FirmwareTest::TearDown();
    }

    std::string Image() const { return dir_ + "/card.img"; }

    // A card with the probe font and the files, the sign's CONFIG.XML in the flash, then the
    // boot to its steady state.
    void BootWithMessages(const std::map<std::string, std::string>& files,
                          const std::string& config = "<CFG type=\"8x32MONO1.PLARN.Xum\" bseq=\"OFF\"></CFG>")
    {
        testsupport::MakeImage(Image(), 262144, 233, "-F 16");
        std::string out;
        ASSERT_EQ(testsupport::Shell(Python() + " " + Oracle() + " font " +
                                         testsupport::Quote(dir_ + "/PROBE.FNT") + " PROBE.FNT",
                                     &out),
                  0)
            << out;
        ASSERT_EQ(testsupport::Shell("mcopy -o " + testsupport::Mtools(Image()) + " " +
                                         testsupport::Quote(dir_ + "/PROBE.FNT") + " ::/PROBE.FNT",
                                     &out),
                  0)
            << out;
        for (const auto& [name, data] : files)
            Put(name, data);
        Options options;
        options.card = true;
        options.card_image = Image();
        options.until_steady = false;
        Boot(options);
        int result = -1;
        txhost::with_cpu(
            [&]
            {
                result = mon_tfsadd("CONFIG.XML", nullptr, "p",
                                    reinterpret_cast<const unsigned char*>(config.data()),
                                    static_cast<int>(config.size()));
            });
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(AdvanceUntil(BootCompleted, 200 * 100)) << ConsoleText();
        ASSERT_EQ(g_SystemManager.IsCardReady(), 1);
    }

    void Put(const std::string& name, const std::string& data)
    {
        const std::string local = dir_ + "/put";
        testsupport::WriteFile(local, data);
        std::string out;
        ASSERT_EQ(testsupport::Shell("mcopy -o " + testsupport::Mtools(Image()) + " " +
                                         testsupport::Quote(local) + " " + testsupport::Quote("::/" + name),
                                     &out),
                  0)
            << out;
    }

    // Waits until the display logic's newest frame is this picture.
    static bool ShowsWithin(const std::vector<std::string>& rows, uint64_t ticks)
    {
        return AdvanceUntil([&] { return Shown() == rows; }, ticks);
    }

    std::string dir_;
};

} // namespace displaytest
