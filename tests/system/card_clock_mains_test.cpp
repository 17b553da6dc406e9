// The card's clock, which stamps the files the controller writes, follows the controller's clock
// when the mains discipline corrects it. The board's mains runs at 50 Hz while the clock counts 60
// cycles a second: at each of the schedule engine's clock syncs (every 600 s) the controller's
// clock is set back to the cycles counted, and a file written afterwards carries that time, read
// from the card image by a listing written from the FAT format (tests/unit/fatfs/fat_listing.py).
// A sync that set the real-time clock alone would leave the card's clock running on by the ticks:
// after 1,300 s on such mains a file's stamp ran over 3 minutes ahead of the controller's clock.
#include "card_firmware_test.h"

#include "Managers.h"
#include "card_files.h"

#include <ctime>

using namespace testsupport;

namespace
{

class CardClockOnMains : public CardFirmwareTest
{
  protected:
    // The UTC seconds of a card file's stamp ("/NAME" from the root), as the listing of the image
    // gives it (0 without).
    static uint32_t CardStamp(const std::string& image, const std::string& path)
    {
        std::string out;
        Shell(Quote(PythonPath()) + " " + Quote(TestsPath("unit/fatfs/fat_listing.py")) + " " + Quote(image) +
                  " " + std::to_string(PartitionStart(image)),
              &out);
        for (const std::string& line : Lines(out))
        {
            struct tm t = {};
            if (line.rfind(path + "|", 0) == 0 &&
                strptime(line.substr(line.find('|', path.size() + 1) + 1).c_str(), "%Y-%m-%d %H:%M:%S", &t) !=
                    nullptr)
                return static_cast<uint32_t>(timegm(&t));
        }
        return 0;
    }
};

} // namespace

TEST_F(CardClockOnMains, FilesCarryTheTimeTheMainsDisciplineKeeps)
{
    const std::string image = dir_ + "/card.img";
    Options options;
    options.card = true;
    options.card_image = image;
    options.mains_hz = 60;
    Boot(options);
    ASSERT_EQ(g_SystemManager.IsCardReady(), 1) << ConsoleText();
    CClock& clock = g_Peripheral.m_Clock;
    clock.SetTimeZoneOffset(0);
    clock.EnableDaylightSavings(false);
    clock.SetClockSource(CLOCK_SOURCE_AUTO);
    ASSERT_TRUE(InThread([&] { clock.Init(); }));
    ASSERT_EQ(clock.m_byCurrentClockSource, CLOCK_SOURCE_MAINS_60);

    const uint32_t start = 1784116800u; // 2026-07-15 12:00:00 UTC
    ASSERT_TRUE(InThread([&] { clock.SetGMTime(start); }));
    board::set_mains_hz(50);
    // Two syncs at least; the last one T seconds after the setting put the clock at 5/6 of T,
    // and the clock ran on at the controller's pace since.
    const uint32_t elapsed = 1300;
    Advance(elapsed * 100);
    uint32_t now = 0;
    bool written = false;
    ASSERT_TRUE(InThread(
        [&]
        {
            now = clock.GetGMTime(true);
            written = card_rewrite_file("STAMPED.TXT", reinterpret_cast<const uint8_t*>("stamped"), 7) ==
                      FX_SUCCESS;
        }));
    ASSERT_TRUE(written);
    EXPECT_GE(now, start + elapsed - 1300 / 6) << "the discipline did not hold the clock back";
    EXPECT_LE(now, start + elapsed - 700 / 6) << "the discipline did not hold the clock back";
    // Stamps count 2-second steps.
    EXPECT_NEAR(static_cast<double>(CardStamp(image, "/STAMPED.TXT")), static_cast<double>(now), 2.0)
        << "the card's clock did not follow the controller's";
}
