// The video input front end on the IIC model: the start-up bytes, the receiver tables by type,
// the clock synthesizer for DVI and VGA, the television standard, and the EDID table written into
// the EEPROM (decoded by edid-decode), left alone when it is there already, and given up on when
// the EEPROM does not take writes.
#include "screens_support.h"

#include "bootloader.h"
#include "iic_video.h"
#include "video_input.h"

#include <numeric>

using namespace screens;
using board::IicWrite;

namespace
{

class VideoInputTest : public ScreensTest
{
  protected:
    static std::vector<IicWrite> WritesTo(uint8_t device)
    {
        std::vector<IicWrite> out;
        for (const IicWrite& w : board::iic_writes())
            if (w.device == device)
                out.push_back(w);
        return out;
    }

    // The receiver's registers 0x00-0x27: 0x00, the PLL divider and the other per-resolution
    // values in registers 1, 2, 3 and 5, the rest common to every resolution.
    static std::vector<uint8_t> ReceiverTable(uint8_t r1, uint8_t r2, uint8_t r3, uint8_t r5)
    {
        return {0x00, r1,   r2,   r3,   0x80, r5,   0x0A, 0x60, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                0x48, 0x50, 0x30, 0x18, 0xE9, 0x20, 0x11, 0x20, 0x80, 0x01, 0x01, 0x80, 0x83, 0x10,
                0x29, 0x00, 0xFF, 0x84, 0x00, 0x04, 0x00, 0x2A, 0x00, 0xF0, 0xFF, 0x0F};
    }
};

TEST_F(VideoInputTest, StartUpSendsItsBytesAndTheReceiverGetsTheTableOfItsType)
{
    i2c_init();
    EXPECT_EQ(board::iic_start_bytes(), (std::vector<uint8_t>{0x20, 0x00, 0x00}));

    const std::vector<uint8_t> k800 = ReceiverTable(0x41, 0xF0, 0xA8, 0x2C);
    const std::vector<uint8_t> k1024 = ReceiverTable(0x53, 0xF0, 0xAC, 0x50);
    const std::vector<uint8_t> k1280 = ReceiverTable(0x67, 0x10, 0xC8, 0x98);
    struct Case
    {
        unsigned type;
        const std::vector<uint8_t>* table;
    } cases[] = {{0, &k800}, {1, &k1024}, {2, &k1280}, {3, &k1280}, {7, &k800}, {2, &k1280}};
    const std::vector<IicWrite> clock = {{0x4C, 0, 0x01},  {0x4C, 1, 0x33},  {0x4C, 2, 0x18},
                                         {0x4C, 3, 0x03},  {0x4C, 4, 0x00},  {0x4C, 5, 0x01},
                                         {0x4C, 6, 0x02},  {0x4C, 7, 0x00},  {0x4C, 8, 0x5A},
                                         {0x4C, 10, 0x00}, {0x4C, 11, 0x00}, {0x4C, 12, 0x00}};
    for (size_t i = 0; i < std::size(cases); i++)
    {
        board::iic_clear_writes();
        if (i + 1 == std::size(cases))
            Init_DVI(); // 1280 x 720
        else
            Init_DVI_Type(cases[i].type);
        std::vector<IicWrite> expected;
        for (uint8_t r = 0; r < 40; r++)
            expected.push_back({0x98, r, (*cases[i].table)[r]});
        expected.insert(expected.end(), clock.begin(), clock.end());
        EXPECT_EQ(board::iic_writes(), expected) << "type " << cases[i].type;
        for (uint8_t r = 0; r < 40; r++)
            EXPECT_EQ(board::iic_register(0x98, r), (*cases[i].table)[r]) << "read back " << int(r);
    }
}

TEST_F(VideoInputTest, TheVgaClockAndTheTelevisionStandard)
{
    i2c_init();
    struct Case
    {
        unsigned mode;
        std::vector<uint8_t> row;
        uint8_t reg7;
    } cases[] = {{0, {0x40, 0x14, 0x11, 0x00, 0x00, 0x01}, 0x99},
                 {1, {0x40, 0x14, 0x3C, 0x01, 0x00, 0x01}, 0xEA}};
    for (const Case& c : cases)
    {
        board::iic_clear_writes();
        Set_ICS_VGA(c.mode);
        std::vector<IicWrite> expected;
        for (uint8_t r = 0; r < 6; r++)
            expected.push_back({0x4C, r, c.row[r]});
        expected.push_back({0x4C, 6, 0x00});
        expected.push_back({0x4C, 7, c.reg7});
        expected.push_back({0x4C, 8, 0x5A});
        expected.push_back({0x88, 0xC4, 0x00});
        expected.push_back({0x4C, 6, 0x02});
        EXPECT_EQ(board::iic_writes(), expected) << "mode " << c.mode;
    }
    board::iic_clear_writes();
    Set_ICS_VGA(2);
    EXPECT_TRUE(board::iic_writes().empty()) << "only modes 0 and 1";

    board::iic_clear_writes();
    Set_NTSC_PAL(1);
    const std::vector<IicWrite> pal = {{0x88, 0xBA, 0xA0}, {0x88, 0xB8, 0x01}, {0x88, 0xC6, 0x83},
                                       {0x4C, 6, 0x00},    {0x88, 0xC4, 0x01}, {0x88, 0xBA, 0x20}};
    EXPECT_EQ(board::iic_writes(), pal);
}

TEST_F(VideoInputTest, LoadingTheVgaEmulatorLogicSetsItsClock)
{
    i2c_init();
    board::iic_clear_writes();
    get_logic("QF20103.RBF");
    const auto writes = WritesTo(0x4C);
    ASSERT_EQ(writes.size(), 10u);
    EXPECT_EQ(writes[7], (IicWrite{0x4C, 7, 0x99})) << "VGA mode 0";
    board::iic_clear_writes();
    get_logic("KM4069185.RBF");
    EXPECT_TRUE(board::iic_writes().empty());
}

TEST_F(VideoInputTest, ABlankEepromGetsTheEdidTableThatEdidDecodeReads)
{
    ASSERT_EQ(board::edid_memory(), std::vector<uint8_t>(128, 0xFF));
    i2c_init();
    board::iic_clear_writes();
    init_EDID();
    const std::vector<uint8_t> edid = board::edid_memory();
    // Every byte but the first header byte (already 0xFF) differed and was written, the checksum
    // last; nothing is reported.
    const auto writes = WritesTo(0xA0);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (IicWrite{0xA0, 0, 0x00}));
    EXPECT_EQ(writes.back(), (IicWrite{0xA0, 127, 0x6E}));
    EXPECT_EQ(m_console.find("EDID ERROR"), std::string::npos) << m_console;
    EXPECT_EQ(std::accumulate(edid.begin(), edid.end(), 0u) % 256, 0u);

    // An independent decoder reads the table.
    testsupport::TempDir dir("screens-edid");
    const std::string path = dir.path + "/edid.bin";
    testsupport::WriteFile(path, edid);
    std::string out;
    testsupport::Shell("edid-decode " + testsupport::Quote(path), &out);
    for (const char* text :
         {"EDID Structure Version & Revision: 1.3", "Manufacturer: MRV", "Model: 16480",
          "Made in: week 1 of 2009", "Digital display", "Maximum image size: 52 cm x 33 cm", "Gamma: 2.20",
          "DMT 0x55:  1280x720    60.000000 Hz  16:9", "800x600    60.316541 Hz   4:3",
          "1024x768    60.003840 Hz   4:3", "DTD 1:  1280x720", "DTD 3:  1280x768",
          "108.000000 MHz (331 mm x 207 mm)", "Checksum: 0x6e"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(out.find("Checksum: 0x6e (should be"), std::string::npos) << out;
}

TEST_F(VideoInputTest, AnEepromThatHoldsTheTableIsLeftAloneAndOneThatTakesNoWritesIsGivenUp)
{
    i2c_init();
    init_EDID();
    const std::vector<uint8_t> table = board::edid_memory();

    // Again: nothing written, nothing printed.
    board::iic_clear_writes();
    m_console.clear();
    init_EDID();
    EXPECT_TRUE(WritesTo(0xA0).empty());
    EXPECT_EQ(m_console, "");

    // One byte off: only it is written.
    std::vector<uint8_t> changed = table;
    changed[60] ^= 0x5A;
    board::edid_set_memory(changed);
    board::iic_clear_writes();
    init_EDID();
    EXPECT_EQ(WritesTo(0xA0), (std::vector<IicWrite>{{0xA0, 60, table[60]}}));
    EXPECT_EQ(board::edid_memory(), table);

    // Write-protected and blank: the first write is read back (the verify flag was cleared by the
    // first run, so it is not: every byte is tried and the differences are printed).
    board::edid_set_memory(std::vector<uint8_t>(128, 0xFF));
    board::edid_set_writable(false);
    m_console.clear();
    init_EDID();
    EXPECT_NE(m_console.find("EDID ERROR 00 00 ff\r\n"), std::string::npos) << m_console;
    EXPECT_NE(m_console.find("EDID ERROR 08 36 ff\r\n"), std::string::npos) << m_console;
    EXPECT_EQ(board::edid_memory(), std::vector<uint8_t>(128, 0xFF));
}

TEST_F(VideoInputTest, AWriteProtectedEepromEndsTheUpdateAtItsFirstWrite)
{
    // The verify flag is set as at the program's start: the first write is read back.
    board::edid_set_writable(false);
    i2c_init();
    board::iic_clear_writes();
    init_EDID();
    EXPECT_EQ(WritesTo(0xA0), (std::vector<IicWrite>{{0xA0, 0, 0x00}}));
    EXPECT_EQ(m_console.find("EDID ERROR"), std::string::npos) << m_console;
}

TEST_F(VideoInputTest, TheDisplaysConfigurationSetsTheVideoInputUp)
{
    Configure(8, 32, 1);
    EXPECT_EQ(board::iic_start_bytes(), (std::vector<uint8_t>{0x20, 0x00, 0x00}));
    EXPECT_EQ(board::iic_register(0x98, 1), 0x67) << "1280 x 720";
    EXPECT_EQ(board::iic_register(0x4C, 8), 0x5A);
    const std::vector<uint8_t> edid = board::edid_memory();
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.begin() + 8),
              (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(edid[127], 0x6E);
}

} // namespace
