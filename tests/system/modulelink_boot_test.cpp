// The module link's translation table at boot: CONFIG.XML names a table in flash, written by the
// tests' own generator; the link logic then holds exactly its words and the sign shows the
// frame through it (two module blocks swapped, a disabled port dark), checked with Pillow.
#include "firmware_fixture.h"

#include "Managers.h"
#include "display_logic.h"
#include "file_tools.h"
#include "link_logic.h"
#include "process_tools.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint32_t> Numbers(const std::string& line)
{
    std::istringstream in(line);
    std::string key;
    in >> key;
    std::vector<uint32_t> out;
    uint64_t v;
    while (in >> v)
        out.push_back(static_cast<uint32_t>(v));
    return out;
}

} // namespace

TEST_F(FirmwareTest, TranslationTableNamedByTheConfigurationLoadsAtBootAndMovesThePicture)
{
    const std::string dir = testsupport::MakeTempDir("modlink-boot");
    ASSERT_FALSE(dir.empty());
    const std::string table = dir + "/tt.hex";
    const auto lines = testsupport::RunPython("unit/modulelink/link_files.py", {"table", table, "good"});
    ASSERT_GE(lines.size(), 2u);

    Options options;
    options.card = true; // the board's state folder, where frame.png is written
    options.card_mb = 8;
    options.flash_files.push_back({"CONFIG.XML",
                                   "<CFG type=\"16x32RGB16M.PLARN.Xum\">\r\n"
                                   "<SK4 ttable=\"TRANSLATIONTABLE.HEX\" spd=\"120\"/>\r\n</CFG>",
                                   "p"});
    options.flash_files.push_back({"TRANSLATIONTABLE.HEX", ReadAll(table), ""});
    Boot(options);
    ASSERT_FALSE(HasFatalFailure());

    const CSarnikTranslation& tt = g_Display.m_DisplayDriver.m_SarnikTranslation;
    EXPECT_EQ(tt.m_byStatus, 0);
    EXPECT_EQ(board::link_translation(), Numbers(lines[0]));
    EXPECT_EQ(board::link_register(0x08), Numbers(lines[1]).at(0));
    EXPECT_EQ(board::link_register(0x2C), 0x01000000u);
    EXPECT_EQ(board::link_register(0x30), 0u);

    // A picture with something in the swapped blocks: the module address map.
    g_Display.SetMode(2, 12, 0);
    Advance(300);
    board::display_logic_flush(true);
    const auto frame = board::display_frame(0);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->width, 32);
    ASSERT_EQ(frame->height, 16);
    bool varied = false;
    for (size_t i = 3; i < frame->source_rgb.size() && !varied; i += 3)
        varied = frame->source_rgb[i] != frame->source_rgb[0];
    EXPECT_TRUE(varied) << "the frame shows nothing to move";
    {
        std::ofstream out(dir + "/source.rgb", std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame->source_rgb.data()),
                  static_cast<std::streamsize>(frame->source_rgb.size()));
    }
    const auto verdict = testsupport::RunPython(
        "unit/modulelink/link_files.py", {"picture", StateDir() + "/frame.png", dir + "/source.rgb", "good"});
    ASSERT_FALSE(verdict.empty());
    EXPECT_EQ(verdict[0], "ok");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
