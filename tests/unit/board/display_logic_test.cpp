// The display-logic model: registers as the driver relies on them (status follows the control
// register's type, the revision follows the loaded image), the decoding of frame memory by the
// layout codes against a forward reference written in Python, whole-display and section frames
// told apart, and the pictures in frame.png and the frames folder read back with Pillow.
#include "board_fixture.h"

#include "frame_layout.h"
#include "logic_image.h"
#include "file_tools.h"
#include "process_tools.h"

#include <fstream>

namespace
{

constexpr uint32_t kBase = board::kDisplayLogicBase;

std::vector<uint8_t> Image(uint8_t revision, uint8_t refresh)
{
    std::vector<uint8_t> image(200, 0xA5);
    logic_image::write_header(image.data(), "TEST.RBF", revision, refresh);
    return image;
}

int CountFiles(const std::string& dir, const std::string& suffix)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().string().ends_with(suffix))
            n++;
    return n;
}

} // namespace

TEST_F(BoardModelTest, StatusFollowsTheControlTypeAndTheRevisionFollowsTheImage)
{
    board::display_set_memory_map(0x21);
    bus_write16(kBase, 0x1237);
    EXPECT_EQ(bus_read16(kBase + 8), 0x1221); // type byte mirrored, codes below
    EXPECT_EQ(bus_read16(kBase), 0x1237);

    struct Case
    {
        std::vector<uint8_t> image;
        uint16_t revision_register;
    } cases[] = {
        {Image(34, 60), 0x3C22},
        {Image(5, 0), 0x0005},
        {std::vector<uint8_t>(100, 0x11), 0x0000}, // not an image of this board: revision 0
    };
    for (const Case& c : cases)
    {
        board::display_logic_program("X.RBF", c.image.data(), c.image.size());
        EXPECT_EQ(bus_read16(kBase + 0x0E), c.revision_register);
        EXPECT_EQ(bus_read8(kBase + 0x0F), c.revision_register & 0xFF); // the full revision byte
        EXPECT_EQ(bus_read8(kBase + 0x0E), c.revision_register >> 8);
    }
    // Registers that only keep what is written, and the first size as the display's size.
    bus_write16(kBase + 0x32, 0x000A);
    EXPECT_EQ(bus_read16(kBase + 0x32), 0x000A);
    SetDisplaySize(32, 96);
    SetDisplaySize(0x0F0F, 0x1F1F);
    EXPECT_EQ(bus_read16(kBase + 0x0C), 32);
    EXPECT_EQ(bus_read16(kBase + 0x0A), 96);
    EXPECT_EQ(bus_read16(kBase + 4), 0x0F0F);
}

TEST_F(BoardModelTest, InterleavedLayoutsDecodeAgainstTheForwardReference)
{
    struct Case
    {
        int code, height, width;
    } cases[] = {
        {1, 24, 16},             // 3 bands become 4: the fourth lies past the frame
        {1, 20, 16},             // 2 bands: rows 16-19 are not carried
        {1, 136, 2},             // 17 bands: odd, but above the limit
        {2, 10, 8},              // 3 bands, the last one half past the frame
        {3, 32, 5},  {3, 48, 3}, // 3 bands become 4
        {4, 24, 3},              // 1 band becomes 2
        {5, 28, 4},              // 4 bands, sent 0, 2, 1, 3
        {5, 21, 3},              // 3 bands become 4
    };
    std::vector<std::string> args;
    for (size_t i = 0; i < std::size(cases); ++i)
        args.push_back(std::to_string(cases[i].code) + "," + std::to_string(cases[i].height) + "," +
                       std::to_string(cases[i].width) + "," + std::to_string(i + 1));
    const auto lines = testsupport::RunPython("unit/board/layout_reference.py", args);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto f = testsupport::Fields(lines[i]);
        ASSERT_EQ(f.size(), 3u);
        const std::vector<uint8_t> memory = testsupport::FromHex(f[1]);
        const std::vector<uint8_t> expect = testsupport::FromHex(f[2]);
        const Case& c = cases[i];
        EXPECT_EQ(memory.size(), board::layout::stored_bytes(c.code, c.height, c.width, 1))
            << c.code << " " << c.height;
        EXPECT_EQ(board::layout::decode(c.code, c.height, c.width, 1, memory.data(), memory.size()), expect)
            << c.code << " " << c.height;
    }
    // What the firmware counts toward the transfer: the height, or the bands when one was added.
    EXPECT_EQ(board::layout::counted_bytes(1, 24, 16, 1), 512u);
    EXPECT_EQ(board::layout::counted_bytes(1, 20, 16, 1), 320u);
    EXPECT_EQ(board::layout::counted_bytes(2, 10, 8, 1), 80u);
}

TEST_F(BoardModelTest, WholeDisplayAndSectionsAreToldApartByLength)
{
    // An 8 x 64 display whose codes say linear for the whole (0x11 = 17) and interleave code 1
    // for both sections of 8 x 32.
    board::display_set_memory_map(0x11);
    SetDisplaySize(8, 64);
    SetDisplaySize(0x0707, 0x1F1F);

    std::vector<uint8_t> whole(8 * 64 * 3);
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<uint8_t>(i * 7);
    StartSingle(0, whole);
    ASSERT_EQ(board::display_frames_received(0), 1u);
    EXPECT_EQ(board::display_frame(0)->pixels, whole);
    EXPECT_EQ(board::display_frame(0)->code, 0x11);

    // Two sections one after the other: 8 rows make one band and a second one past the frame.
    std::vector<uint8_t> sections(2 * 2 * 8 * 32, 0);
    for (size_t p = 0; p < 8 * 32; ++p)
    {
        sections[2 * p] = static_cast<uint8_t>(p % 8);             // section 1, band 0
        sections[512 + 2 * p] = static_cast<uint8_t>((p + 3) % 8); // section 2, band 0
    }
    StartSingle(0, sections);
    ASSERT_EQ(board::display_frames_received(1), 1u);
    ASSERT_EQ(board::display_frames_received(2), 1u);
    EXPECT_EQ(board::display_frames_received(0), 1u);
    const auto s1 = board::display_frame(1);
    const auto s2 = board::display_frame(2);
    EXPECT_EQ(s1->width, 32);
    EXPECT_EQ(s1->height, 8);
    EXPECT_EQ(s1->pixels[33], 33 % 8);
    EXPECT_EQ(s2->pixels[33], (33 + 3) % 8);

    // A length that fits neither is counted, not decoded.
    StartSingle(0, std::vector<uint8_t>(40, 1));
    EXPECT_EQ(board::display_transfers_not_decoded(), 1u);
}

TEST_F(BoardModelTest, NewestFrameIsFramePngAndEveryNewFrameGoesToTheFramesFolder)
{
    settings.frames_dir = dir + "/frames";
    Start();
    SetDisplaySize(2, 2);
    // Three bytes a pixel: blue, green, red.
    std::vector<uint8_t> a = {0, 0, 255, 0, 255, 0, 10, 20, 30, 200, 100, 50};
    std::vector<uint8_t> b(a.rbegin(), a.rend());
    StartSingle(0, a);
    StartSingle(0, a); // the same picture again: no new file
    StartSingle(0, b);
    EXPECT_EQ(board::display_frames_received(0), 3u);
    EXPECT_EQ(CountFiles(settings.frames_dir, ".png"), 2);

    const auto lines = testsupport::RunPython(
        "unit/board/png_pixels.py", {dir + "/frame.png", settings.frames_dir + "/frame-000001.png"});
    ASSERT_EQ(lines.size(), 2u);
    auto rgb_of = [](const std::vector<uint8_t>& bgr)
    {
        std::vector<uint8_t> rgb;
        for (size_t i = 0; i < bgr.size(); i += 3)
            rgb.insert(rgb.end(), {bgr[i + 2], bgr[i + 1], bgr[i]});
        return rgb;
    };
    ASSERT_EQ(testsupport::Fields(lines[0]).size(), 3u);
    EXPECT_EQ(testsupport::Fields(lines[0])[0], "2");
    EXPECT_EQ(testsupport::FromHex(testsupport::Fields(lines[0])[2]), rgb_of(b)); // the newest
    EXPECT_EQ(testsupport::FromHex(testsupport::Fields(lines[1])[2]), rgb_of(a)); // the first

    std::ifstream index(settings.frames_dir + "/frames.txt");
    std::string line;
    int entries = 0;
    while (std::getline(index, line))
        entries++;
    EXPECT_EQ(entries, 2);
}

TEST_F(BoardModelTest, OneBytePixelsBecomePlanesOrGreyLevelsByDepth)
{
    board::display_set_memory_map(0x01); // interleave code 1: one byte a pixel
    SetDisplaySize(8, 1);
    std::vector<uint8_t> memory(16, 0); // 1 band and one past the frame
    for (int r = 0; r < 8; ++r)
        memory[2 * r] = static_cast<uint8_t>(r);
    struct Case
    {
        int depth;
        uint8_t value;
        std::vector<uint8_t> rgb;
    } cases[] = {
        {3, 5, {255, 0, 255}}, // bit 0 red, bit 1 green, bit 2 blue
        {3, 2, {0, 255, 0}},
        {6, 5, {20, 20, 20}}, // 6-bit levels of 63
        {8, 5, {5, 5, 5}},
    };
    for (const Case& c : cases)
    {
        board::display_set_depth(0, c.depth);
        StartSingle(0, memory);
        const auto f = board::display_frame(0);
        ASSERT_TRUE(f.has_value());
        const std::vector<uint8_t> got(f->rgb.begin() + 3 * c.value, f->rgb.begin() + 3 * c.value + 3);
        EXPECT_EQ(got, c.rgb) << "depth " << c.depth << " value " << int(c.value);
    }
}
