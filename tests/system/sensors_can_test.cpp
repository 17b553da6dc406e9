// The sensors in the booted firmware, fed by the board's CAN device models: the frames on the
// bus byte for byte, the brightness the light readings give the display, the temperature and
// humidity fields, the GPS setting the clock, the DCIO input, the I/O outputs and counters.
#include "config_helpers.h"

#include "can_bus.h"
#include "display_logic.h"

#include "DisplayServices.h"
#include "ScheduleManager.h"

#include <string>
#include <vector>

using namespace config_test;

namespace
{

void BootWithSchedule(FirmwareTest& test)
{
    test.Boot();
    ASSERT_TRUE(test.AdvanceUntil([] { return g_ScheduleManager.m_dwTickCount > 0; }, 10000));
}

void Command(const std::string& line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size())
    {
        const size_t end = line.find(' ', pos);
        words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? line.size() : end + 1;
    }
    ASSERT_EQ(board::can_command(words), "") << line;
}

std::string Hex(const board::CanFrame& f)
{
    char text[64];
    snprintf(text, sizeof text, "%X:%02X %02X %02X %02X %02X %02X %02X %02X", f.id, f.data[0], f.data[1], f.data[2],
             f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
    return text;
}

std::vector<std::string> Sent()
{
    std::vector<std::string> out;
    for (const board::CanFrame& f : board::can_sent_frames())
        out.push_back(Hex(f));
    return out;
}

int Count(const std::vector<std::string>& frames, const std::string& prefix)
{
    int n = 0;
    for (const std::string& f : frames)
        n += f.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

int Brightness()
{
    const std::optional<board::DisplayFrame> f = board::display_frame(0);
    return f ? f->brightness : -1;
}

std::string TemperatureField(const char* tmpl)
{
    char out[50];
    CDisplayServices::Default().GetTemperatureField(tmpl, out, sizeof out, nullptr);
    return out;
}

} // namespace

TEST_F(FirmwareTest, SensorsAreAskedForTheirTypeThenPolledAndAReadingSkipsOnePoll)
{
    BootWithSchedule(*this);
    const std::vector<std::string> boot = Sent();
    ASSERT_GE(boot.size(), 2u);
    EXPECT_EQ(boot[0], "42002:02 01 01 00 00 00 00 00");
    EXPECT_EQ(boot[1], "42101:02 01 01 00 00 00 00 00");

    board::can_clear_sent();
    Advance(2000); // 20 s
    std::vector<std::string> polls = Sent();
    EXPECT_EQ(Count(polls, "42101:00 01 01 00 00 00 00 00"), 4);
    EXPECT_EQ(Count(polls, "42002:00 01 01 00 00 00 00 00"), 4);
    EXPECT_EQ(Count(polls, "42901:00 01 01 00 00 00 00 00"), 4);
    EXPECT_EQ(Count(polls, "42801:00 01 01 03 00 00 00 00"), 2);
    EXPECT_EQ(polls.size(), 14u);

    // A temperature sensor that answers: after each accepted reading one poll is skipped.
    Command("temp 20");
    board::can_clear_sent();
    Advance(2000);
    polls = Sent();
    EXPECT_EQ(Count(polls, "42101:"), 2);
    EXPECT_EQ(Count(polls, "42002:"), 4);
    EXPECT_EQ(g_Peripheral.m_Temperature.GetCelsiusTemp(), 20);
}

TEST_F(FirmwareTest, APayloadGoesOutInFramesOfFiveBytes)
{
    BootWithSchedule(*this);
    struct Case
    {
        uint8_t length;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {0, {"42600:01 01 01 00 00 00 00 00"}},
        {5, {"42600:01 01 01 01 02 03 04 05"}},
        {6, {"42600:01 01 02 01 02 03 04 05", "42600:01 02 02 06 00 00 00 00"}},
        {10, {"42600:01 01 02 01 02 03 04 05", "42600:01 02 02 06 07 08 09 0A"}},
    };
    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Case& c : cases)
    {
        board::can_clear_sent();
        ASSERT_TRUE(RunInThread([&] { g_Peripheral.m_Diagnostics.Poll(0x42600, 1, payload, c.length); }));
        std::vector<std::string> frames;
        for (const std::string& f : Sent())
            if (f.rfind("42600:", 0) == 0)
                frames.push_back(f);
        EXPECT_EQ(frames, c.frames) << int(c.length);
    }
    // Devices 0 and 7 are no devices.
    board::can_clear_sent();
    ASSERT_TRUE(RunInThread([] { g_Peripheral.Poll(7, 0x42700, 0, 0); g_Peripheral.Poll(0, 0x42700, 0, 0); }));
    EXPECT_EQ(Count(Sent(), "42700:"), 0);
}

TEST_F(FirmwareTest, LightReadingsGiveTheDisplayItsBrightness)
{
    BootWithSchedule(*this);
    // No sensor at all: the board's own sensor reads 0, the minimum.
    ASSERT_TRUE(AdvanceUntil([] { return Brightness() == 6; }, 3000)) << Brightness();

    struct Case
    {
        int reading;
        int brightness;
    };
    // Steps of at most 40 reach the new reading at once; larger ones on their third reading.
    for (const Case& c : {Case{253, 50}, Case{7, 6}, Case{6, 6}, Case{499, 99}, Case{500, 100}})
    {
        Command("light " + std::to_string(c.reading));
        EXPECT_TRUE(AdvanceUntil([&] { return Brightness() == c.brightness; }, 4000))
            << c.reading << " gave " << Brightness();
    }

    // The CAN sensor falls silent: at the next 300-s check it counts as lost and the sign goes to
    // its minimum.
    Command("off light");
    EXPECT_TRUE(AdvanceUntil([] { return Brightness() == 6; }, 70000)) << Brightness();
    EXPECT_EQ(g_Peripheral.m_Light.m_dwDisconnections, 1u);
}

TEST_F(FirmwareTest, WithoutACanSensorTheBoardSensorGivesTheBrightness)
{
    BootWithSchedule(*this);
    // The level follows the mean of the last 120 samples, one every 5 s. The board's sensor read
    // 0 so far, so 3 gives the least level at its first sample; full brightness (400) comes once
    // 400 fills the ring, and then a single sample of 399 brings the mean down to 399.
    struct Case
    {
        int reading;
        int level;
        int brightness;
    };
    for (const Case& c : {Case{3, 1, 6}, Case{400, 100, 100}, Case{399, 99, 99}})
    {
        Command("onboard " + std::to_string(c.reading));
        EXPECT_TRUE(AdvanceUntil(
            [&] { return g_Peripheral.m_Light.m_byAutoLevel == c.level && Brightness() == c.brightness; },
            120 * 500 + 1000))
            << c.reading << ": level " << int(g_Peripheral.m_Light.m_byAutoLevel) << ", brightness "
            << Brightness();
    }
}

TEST_F(FirmwareTest, TemperatureAndHumidityFieldsShowTheReadingsOrNA)
{
    BootWithSchedule(*this);
    EXPECT_EQ(TemperatureField("%C/%F %% %X %"), "N/A");
    Command("temp 20");
    Command("humidity 45.7");
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_Temperature.HasReading(); }, 1500));
    EXPECT_EQ(TemperatureField("%C/%F %% %X %"), "20/68 %  %");
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_Humidity.HasReading(); }, 1500));
    char out[50];
    CDisplayServices::Default().GetHumidityField("%H", out, sizeof out);
    EXPECT_STREQ(out, "45.7");

    // The sensor falls silent: "N/A" after the next check, and the log does not make one up.
    Command("off temp");
    EXPECT_TRUE(AdvanceUntil([] { return TemperatureField("%C") == "N/A"; }, 70000));
    EXPECT_EQ(LogCount(10, "TEMP:-127"), 0);
}

TEST_F(FirmwareTest, GpsTimeSetsTheClockWhenItsSourceAllows)
{
    BootWithSchedule(*this);
    // Source 1 (the real-time clock) ignores the receiver.
    g_Peripheral.m_Clock.m_byClockSource = 1;
    Command("gps 2024-09-05 19:30:00");
    Advance(3000);
    EXPECT_EQ(g_Peripheral.m_GPS.m_dwLastGpsTime, 0u);

    // calendar.timegm((2024, 9, 5, 19, 30, 0)) = 1725564600
    g_Peripheral.m_Clock.m_byClockSource = 4;
    Command("gps 2024-09-05 19:30:00");
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_GPS.m_dwLastGpsTime != 0; }, 3000));
    EXPECT_LE(g_Peripheral.m_GPS.m_dwLastGpsTime - 1725564600u, 15u);
    EXPECT_LE(g_Peripheral.m_Clock.GetGMTime(true) - 1725564600u, 20u);
    EXPECT_EQ(g_Peripheral.m_Clock.m_byCurrentClockSource, 4);

    // Three hours on: the first pairs are doubted, the third pair in agreement is taken.
    Command("gps 2024-09-05 22:30:00");
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_GPS.m_dwLastGpsTime > 1725564600u + 10000; }, 5000));
    EXPECT_LE(g_Peripheral.m_Clock.GetGMTime(true) - (1725564600u + 3 * 3600), 40u);
}

TEST_F(FirmwareTest, TheDcioInputReturnsTheSignToNormalDisplay)
{
    BootWithSchedule(*this);
    g_Display.m_byMode = 4;
    Command("dcio 1");
    ASSERT_TRUE(RunInThread([] { g_Peripheral.Poll(6, 0x4222F, 0, 0); }));
    ASSERT_TRUE(AdvanceUntil([] { return g_Display.m_byMode == 0; }, 200));
    EXPECT_NE(FlashFile("SYSTEM.XML").find("<DSP mod=\"0\" tp=\"0\" src=\"3\"/>"), std::string::npos)
        << FlashFile("SYSTEM.XML");

    // Switched off by the configuration: nothing happens.
    g_Peripheral.m_bDsw = 0;
    g_Display.m_byMode = 4;
    ASSERT_TRUE(RunInThread([] { g_Peripheral.Poll(6, 0x4222F, 0, 0); }));
    Advance(200);
    EXPECT_EQ(g_Display.m_byMode, 4);
}

TEST_F(FirmwareTest, OutputDirectivesDriveTheIoNodes)
{
    BootWithSchedule(*this);
    const uint32_t node = 0x42601;
    ASSERT_TRUE(RunInThread(
        []
        {
            for (int i = 0; i < 41; i++)
            {
                CIOPort port;
                port.m_byPort = static_cast<uint8_t>(i + 1);
                port.m_byMask[4] = static_cast<uint8_t>(1u << (i % 8));
                port.m_dwNodeId = 0x42601;
                g_Peripheral.m_IOManager.AddEntry(&port);
            }
        }));
    EXPECT_EQ(g_Peripheral.m_IOManager.m_nPortCount, 40) << "a 41st port is ignored";

    CIOPort on;
    on.m_byPort = 1;
    on.m_dwOnTime = 5;
    ASSERT_TRUE(RunInThread([&] { g_Peripheral.m_IOManager.InitPort(&on); }));
    ASSERT_TRUE(AdvanceUntil([&] { return board::can_io_mask(node) == std::vector<uint8_t>{0, 0, 0, 0xFF, 1}; }, 100));
    const std::vector<std::string> frames = Sent();
    EXPECT_EQ(Count(frames, "42601:01 01 01 00 00 00 FF 01"), 1);

    // The next message load clears it.
    ASSERT_TRUE(RunInThread([] { g_Peripheral.m_IOManager.ClearPorts(); }));
    EXPECT_TRUE(AdvanceUntil([&] { return board::can_io_mask(node) == std::vector<uint8_t>{0, 0, 0, 0xFF, 0}; }, 100));
}

TEST_F(FirmwareTest, CounterAndTimerFieldsReadTheCounterRecords)
{
    BootWithSchedule(*this);
    // Counter 2 counts seconds up from 3,661; flag 4 writes its field, in time form (16).
    ASSERT_TRUE(RunInThread(
        []
        {
            g_Peripheral.m_Counters[1].Set(1, 3661, 100000, 4 | 16, 100);
            g_Peripheral.m_Counters[1].Start(true);
            g_Peripheral.m_Counters[1].Increment();
        }));
    int32_t value = 0;
    EXPECT_TRUE(CDisplayServices::Default().GetTimerValue(2, &value));
    EXPECT_EQ(value, 3662);
    EXPECT_TRUE(CDisplayServices::Default().GetCounterValue(2, &value));
    EXPECT_EQ(value, 3662);
    EXPECT_FALSE(CDisplayServices::Default().GetTimerValue(0, &value));
    const uint8_t* field = CDisplayServices::Default().ReadRTD(100, 13);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), 13), "+000 01:01.02");
    EXPECT_EQ(CDisplayServices::Default().ReadRTD(19990, 11), nullptr);
}
