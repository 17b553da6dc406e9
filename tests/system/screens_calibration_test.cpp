// Calibration images in the whole firmware on a 24-bit sign 8 x 16 with one face, its card made
// with mkfs.fat and mtools: the start-up pass sends the card's FACE0\INTENSITY.BIN to the display
// logic and writes it to the flash; a BMP made by Pillow and copied onto the card is converted
// (as the file-calibrate command asks), sent in 32 calibration frames and saved byte for byte;
// a BMP whose header places its rows beyond the file is refused; a save the flash has no room for
// changes neither store.
#include "card_firmware_test.h"
#include "firmware_state.h"

#include "Managers.h"
#include "display_logic.h"
#include "flash_room.h"
#include "mon_services.h"

#include <map>

using testsupport::InThread;

namespace
{

constexpr const char* kConfig = "<CFG type=\"8x16RGB16M.PLARN.Xum\" bseq=\"OFF\" fc=\"1\"></CFG>";
constexpr size_t kImageBytes = 8 * 16 * 3;

class ScreensCalibrationTest : public FirmwareTest
{
  protected:
    void SetUp() override { dir_ = testsupport::MakeTempDir("signfw-screens-cal"); }
    void TearDown() override
    {
        testsupport::RemoveTree(dir_);
        FirmwareTest::TearDown();
    }

    std::string Image() const { return dir_ + "/card.img"; }

    static std::vector<std::string> Oracle(const std::vector<std::string>& args)
    {
        return testsupport::RunPython("unit/screens/screens_oracle.py", args);
    }

    // The card with the files (names with one folder level), CONFIG.XML in the flash, the boot.
    void BootWith(const std::map<std::string, std::string>& files)
    {
        testsupport::MakeImage(Image(), 262144, 233, "-F 16");
        const std::string drive = testsupport::Mtools(Image());
        std::string out;
        for (const auto& [name, data] : files)
        {
            const std::string local = dir_ + "/put";
            testsupport::WriteFile(local, data);
            if (name.find('/') != std::string::npos)
                testsupport::Shell("mmd -D s " + drive + " " +
                                   testsupport::Quote("::/" + name.substr(0, name.find('/'))));
            ASSERT_EQ(testsupport::Shell("mcopy -o " + drive + " " + testsupport::Quote(local) + " " +
                                             testsupport::Quote("::/" + name),
                                         &out),
                      0)
                << out;
        }
        Options options;
        options.card = true;
        options.card_image = Image();
        options.until_steady = false;
        Boot(options);
        int result = -1;
        txhost::with_cpu([&] { result = testsupport::PutFlashFile("CONFIG.XML", kConfig, "p"); });
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(AdvanceUntil(BootCompleted, 200 * 100)) << ConsoleText();
        ASSERT_EQ(g_SystemManager.IsCardReady(), 1);
    }

    static std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

    static std::string FromHex(const std::string& hex)
    {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

    std::string dir_;
};

TEST_F(ScreensCalibrationTest, TheStartUpPassSendsTheCardsFileToTheLogicAndTheFlash)
{
    const std::string path = dir_ + "/intensity.bin";
    Oracle({"random", path, std::to_string(kImageBytes), "5"});
    const std::string data = testsupport::ReadFile(path);
    ASSERT_EQ(data.size(), kImageBytes);
    BootWith({{"FACE0/INTENSITY.BIN", data}});

    // The blank frame of the tick that enters calibration mode, then 32 of the image.
    EXPECT_EQ(board::display_calibration_frames(0), 33u);
    EXPECT_EQ(Bytes(board::display_calibration_data(0)), data) << "the logic took the file as it is";
    EXPECT_EQ(board::display_register(0x32) & 1, 1) << "face 0 marked valid";
    EXPECT_EQ(board::display_register(0x16), 0) << "back to normal frames";
    EXPECT_EQ(board::display_register(0x18), 0);
    EXPECT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), data) << "written to the flash";
    EXPECT_EQ(g_Display.m_byCalState, 0);
    EXPECT_EQ(g_Display.m_bBootDone, 1);
}

TEST_F(ScreensCalibrationTest, ABmpOnTheCardIsConvertedSentAndSavedByteForByte)
{
    const std::string bmpPath = dir_ + "/image.bmp";
    Oracle({"bmp", bmpPath, "16", "8", "11"});
    const auto lines = Oracle({"calbytes", bmpPath});
    ASSERT_FALSE(lines.empty());
    const std::string expected = FromHex(lines[0]);
    ASSERT_EQ(expected.size(), kImageBytes);
    BootWith({{"FACE0/IMAGE.CAL", testsupport::ReadFile(bmpPath)}});
    // Without an intensity file the start-up pass sent only its blank frame.
    const uint32_t before = board::display_calibration_frames(0);
    ASSERT_LE(before, 1u);

    // What the file-calibrate command does: kind intensity, face 0, load with conversion, then
    // the display sends the image.
    int loaded = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            g_Display.m_Calibrate.m_byKind = CAL_KIND_INTENSITY;
            g_Display.m_Calibrate.SetFace(0, true);
            loaded = g_Display.m_Calibrate.LoadCalFile("FACE0\\IMAGE.CAL", true, false);
            if (loaded == 1)
                g_Display.m_byCalState = 2;
        }));
    ASSERT_EQ(loaded, 1);
    ASSERT_TRUE(AdvanceUntil([] { return g_Display.m_byCalState == 0; }, 500));
    EXPECT_EQ(board::display_calibration_frames(0) - before, 32u);
    EXPECT_EQ(Bytes(board::display_calibration_data(0)), expected);
    EXPECT_EQ(board::display_register(0x16), 0);

    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    EXPECT_EQ(testsupport::Mtype(Image(), "/FACE0/INTENSITY.BIN"), expected) << "saved on the card";
    EXPECT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), expected) << "and in the flash";
    EXPECT_TRUE(testsupport::FsckClean(Image()));
}

TEST_F(ScreensCalibrationTest, ASaveTheFlashRefusesGoesToNeitherStoreAndAnswers0)
{
    const std::string path = dir_ + "/intensity.bin";
    Oracle({"random", path, std::to_string(kImageBytes), "6"});
    const std::string old = testsupport::ReadFile(path);
    BootWith({{"FACE0/INTENSITY.BIN", old}});
    ASSERT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), old);

    int saved = -1;
    ASSERT_TRUE(InThread(
        [&]
        {
            // The standard drive filled past the room the controller keeps, a few hundred bytes
            // left: less than an image's record.
            const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
            const std::string fill(room.qwErased + room.qwDead - 256 - 400, 'f');
            ASSERT_EQ(testsupport::PutFlashFile("FILL.BIN", fill), 0);
            for (size_t i = 0; i < kImageBytes; ++i)
                g_Display.m_Calibrate.m_pImageData[i] = static_cast<uint8_t>(~old[i]);
            g_Display.m_Calibrate.m_byKind = CAL_KIND_INTENSITY;
            saved = g_Display.m_Calibrate.SaveCalData();
            g_FileSystem_SD.media_flush();
        }));
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), old) << "the flash's image changed";
    EXPECT_EQ(testsupport::Mtype(Image(), "/FACE0/INTENSITY.BIN"), old)
        << "the card took what the flash refused";
    EXPECT_EQ(testsupport::LogCount(11, "FLASH WRITE ERROR = -2 FACE0\\INTENSITY.BIN"), 1);
}

TEST_F(ScreensCalibrationTest, ABmpWhoseHeaderLiesAboutItsRowsIsRefused)
{
    const std::string bmpPath = dir_ + "/image.bmp";
    Oracle({"bmp", bmpPath, "16", "8", "12"});
    std::string bmp = testsupport::ReadFile(bmpPath);
    bmp[10] = static_cast<char>(0x80); // pixel data from offset 0x180: the last rows lie past the end
    bmp[11] = 0x01;
    BootWith({{"FACE0/IMAGE.CAL", bmp}, {"FACE0/SHORT.CAL", bmp.substr(0, 200)}});
    const int logged = testsupport::LogCount(11, "INTENSITY.BIN Size Invalid");
    int results[2] = {};
    ASSERT_TRUE(InThread(
        [&]
        {
            g_Display.m_Calibrate.m_byKind = CAL_KIND_INTENSITY;
            results[0] = g_Display.m_Calibrate.LoadCalFile("FACE0\\IMAGE.CAL", true, false);
            results[1] = g_Display.m_Calibrate.LoadCalFile("FACE0\\SHORT.CAL", true, false);
        }));
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(testsupport::LogCount(11, "INTENSITY.BIN Size Invalid"), logged + 2);
    EXPECT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), "<missing>") << "nothing saved";
    const uint8_t* data = g_Display.m_CalImage.m_pData;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), kImageBytes), std::string(kImageBytes, '\0'));
}

} // namespace
