// The sensor nodes on their own: the receive filter and the type report, the light curve and
// its jump filter, manual levels, the temperature and humidity readings and fields, counters
// and their real-time-data field, the real-time-data buffer's bounds.
#include "Counter.h"
#include "Humidity.h"
#include "Light.h"
#include "RTD.h"
#include "Temperature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A data frame (class 1) of the given code with five payload bytes.
std::vector<uint8_t> DataFrame(uint8_t code, std::vector<uint8_t> payload)
{
    // The class sits above the six code bits, so class 1 with code 2 gives 0x42. The payload
    // starts at byte 3; missing bytes stay 0 and those after the fifth are dropped.
    std::vector<uint8_t> f = {static_cast<uint8_t>(0x40 | code), 1, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < payload.size() && i < 5; i++)
        f[3 + i] = payload[i];
    return f;
}

// The reading travels high byte first in payload bytes 2 and 3: 500 is 0x01F4 and is sent as 01
// F4.
std::vector<uint8_t> LightFrame(uint16_t reading)
{
    return DataFrame(0, {0, 0, static_cast<uint8_t>(reading >> 8), static_cast<uint8_t>(reading)});
}

} // namespace

TEST(CanNode, TheFilterTakesItsOwnAnswersAndAGroupNodeItsGroup)
{
    struct Case
    {
        uint32_t own;
        uint32_t id;
        int taken;
    };
    // An answer has the node's own id with bit 0x80 set, so 0x42101 takes 0x42181 but not its own
    // id or a neighbour's answer. An own id whose low seven bits are 0 takes answers from its
    // whole group: 0x426A5 passes for 0x42600, while 0x42625 lacks the bit and 0x42780 belongs to
    // another group.
    const Case cases[] = {
        {0x42101, 0x42181, 1}, {0x42101, 0x42101, 0}, {0x42101, 0x42182, 0}, {0x42600, 0x42680, 1},
        {0x42600, 0x426A5, 1}, {0x42600, 0x42625, 0}, {0x42600, 0x42780, 0}, {0, 0x80, 1},
    };
    for (const Case& c : cases)
    {
        CTemperature node;
        node.Init(c.own);
        // Init leaves the count at 3, so it is zeroed here to make it show whether this one frame
        // was counted.
        node.m_dwFrameCount = 0;
        const std::vector<uint8_t> f = DataFrame(1, {});
        EXPECT_EQ(node.Process(c.id, true, 8, f.data()), c.taken) << std::hex << c.own << " " << c.id;
        EXPECT_EQ(node.m_dwFrameCount, static_cast<uint32_t>(c.taken));
    }
}

TEST(CanNode, ATypeReportSetsTypeAndVersionAndNothingElse)
{
    CLight light;
    light.Init(0x42002);
    // Type and version are two bytes each, high byte first: 00 05 is type 5 and 01 02 is version
    // 0x0102. The light level stays at 65535, its value while there is no reading.
    const std::vector<uint8_t> f = DataFrame(2, {0x00, 0x05, 0x01, 0x02, 0x00});
    EXPECT_EQ(light.Process(0x42082, true, 8, f.data()), 1);
    EXPECT_EQ(light.m_wDeviceType, 5);
    EXPECT_EQ(light.m_wDeviceVersion, 0x0102);
    EXPECT_EQ(light.m_bSkipNextPoll, 0);
    EXPECT_EQ(light.GetLightLevel(), 65535);
}

TEST(CanNode, TheConnectionCheckWantsThreeFramesAWindow)
{
    CTemperature node;
    node.Init(0x42101);
    node.UpdateCANConnectionStatus();
    EXPECT_EQ(node.m_bConnected, 1) << "the count starts at 3";
    // Each check also zeroes the count, so frames do not carry over: the 2 of the first window
    // cannot help the next one.
    for (int frames : {2, 3, 0})
    {
        for (int i = 0; i < frames; i++)
        {
            const std::vector<uint8_t> f = DataFrame(1, {});
            node.Process(0x42181, true, 8, f.data());
        }
        node.UpdateCANConnectionStatus();
        EXPECT_EQ(node.m_bConnected, frames >= 3 ? 1 : 0) << frames;
        EXPECT_EQ(node.m_dwFrameCount, 0u);
    }
}

TEST(Light, ReadingsMapOntoTheCurve)
{
    // The curve runs from 6 to 500. 253 is halfway and gives 50; 499 gives 99 because fractions
    // are dropped; 7 still gives at least 1, and readings above 500 stay at 100.
    for (auto [reading, level] : std::vector<std::pair<uint16_t, int>>{{500, 100}, {6, 1}, {7, 1}, {253, 50}, {499, 99}, {9000, 100}})
    {
        // A new object for each reading keeps the jump filter out of the result, since a first
        // reading is taken at once.
        CLight light;
        light.Init(0x42002);
        const std::vector<uint8_t> f = LightFrame(reading);
        light.Process(0x42082, true, 8, f.data());
        EXPECT_EQ(light.m_byAutoLevel, level) << reading;
        EXPECT_EQ(light.m_bSkipNextPoll, 1);
    }
}

TEST(Light, TheThirdJumpInARowIsTakenAndFortyPassesAtOnce)
{
    CLight light;
    light.Init(0x42002);
    auto feed = [&](uint16_t r)
    {
        const std::vector<uint8_t> f = LightFrame(r);
        light.Process(0x42082, true, 8, f.data());
        return light.GetLightLevel();
    };
    EXPECT_EQ(feed(100), 100);
    // From 100 to 200 is a jump, so the old value is returned twice and the third 200 is taken.
    // The step of 40 to 240 needs no repeat.
    EXPECT_EQ(feed(200), 100);
    EXPECT_EQ(feed(200), 100);
    EXPECT_EQ(feed(200), 200);
    EXPECT_EQ(feed(240), 240);
}

TEST(Light, ManualLevelsAndBounds)
{
    struct Case
    {
        uint8_t min, max;
        uint8_t level;
        bool absolute;
        int result;
        int manual;
    };
    // A relative level is a percentage of the span between the bounds: 6 + 94 * 50 / 100 = 53, and
    // 10 + 70 * 50 / 100 = 45. An absolute level is moved to the nearer bound, 3 to 6 and 120 to
    // 100. Level 0 is refused with result 0.
    const Case cases[] = {
        {6, 100, 0, false, 0, 1}, {6, 100, 50, false, 1, 53}, {6, 100, 3, true, 1, 6},
        {6, 100, 120, true, 1, 100}, {10, 80, 50, false, 1, 45},
    };
    for (const Case& c : cases)
    {
        CLight light;
        light.m_byMinBrightness = c.min;
        light.m_byMaxBrightness = c.max;
        EXPECT_EQ(light.SetMode(false, c.level, c.absolute), c.result) << int(c.level);
        EXPECT_EQ(light.m_byManualLevel, c.manual) << int(c.level);
    }
    CLight bounded;
    bounded.m_byMinBrightness = 10;
    bounded.m_byMaxBrightness = 80;
    bounded.m_byAutoLevel = 90;
    EXPECT_EQ(bounded.GetSignBrightness(), 80);
    bounded.m_byAutoLevel = 5;
    EXPECT_EQ(bounded.GetSignBrightness(), 10);
    // Thermal dimming may go below the minimum.
    CLight thermal;
    thermal.SetMode(false, 6, true);
    thermal.m_byReducedLevel = 3;
    thermal.m_bThermalDimming = 1;
    EXPECT_EQ(thermal.GetSignBrightness(), 3);
    thermal.m_bThermalDimming = 0;
    // Written directly because SetMode would already raise 3 to 6; this way GetSignBrightness has
    // to apply the minimum itself.
    thermal.m_byManualLevel = 3;
    EXPECT_EQ(thermal.GetSignBrightness(), 6);
}

TEST(Light, DimStartAndStopKeepTheirOrder)
{
    CLight light;
    // The start is the upper end of the dimming range and the stop the lower. A start of 1 would
    // fall below the stop and a stop of 600 above the start, so neither value is kept.
    light.SetAutoDimStart(1);
    EXPECT_EQ(light.m_wAutoDimStart, 500);
    light.SetAutoDimStop(600);
    EXPECT_EQ(light.m_wAutoDimStop, 6);
}

TEST(Light, ALostCanSensorCountsADisconnectionInManualModeToo)
{
    CLight light;
    light.Init(0x42002);
    const std::vector<uint8_t> f = LightFrame(300);
    light.Process(0x42082, true, 8, f.data());
    light.SetMode(false, 40, true);
    light.UpdateConnectionStatus(); // 4 frames counted: connected
    EXPECT_EQ(light.m_dwDisconnections, 0u);
    light.UpdateConnectionStatus(); // none since
    EXPECT_EQ(light.m_dwDisconnections, 1u);
    EXPECT_EQ(light.GetLightLevel(), 300) << "manual mode keeps the reading";
    light.SetMode(true, 0, false);
    // No frame came since the last check, and the count still rises from 1 to 2. In automatic mode
    // the loss also discards the reading, which manual mode had kept at 300.
    light.UpdateConnectionStatus();
    EXPECT_EQ(light.m_dwDisconnections, 2u);
    EXPECT_EQ(light.GetLightLevel(), 65535);
    EXPECT_EQ(light.GetSignBrightness(), 6);
}

TEST(Temperature, JumpsAreDoubtedTwiceAndFieldsExpand)
{
    CTemperature t;
    t.Init(0x42101);
    char out[50];
    EXPECT_EQ(t.GetTemperatureField("%C", out, sizeof out, nullptr), 3);
    EXPECT_STREQ(out, "N/A");
    auto feed = [&](int c)
    {
        const std::vector<uint8_t> f = DataFrame(0, {static_cast<uint8_t>(c)});
        t.Process(0x42181, true, 8, f.data());
        return t.GetCelsiusTemp();
    };
    // The first reading is taken at once. The jump of 10 to 30 has to come three times, the step
    // of 4 to 34 only once, and the fall of 14 back to 20 three times again.
    EXPECT_EQ(feed(20), 20);
    EXPECT_EQ(feed(30), 20);
    EXPECT_EQ(feed(30), 20);
    EXPECT_EQ(feed(30), 30);
    EXPECT_EQ(feed(34), 34);
    EXPECT_EQ(feed(20), 34);
    EXPECT_EQ(feed(20), 34);
    EXPECT_EQ(feed(20), 20);

    struct Case
    {
        const char* tmpl;
        int size;
        const char* text;
    };
    // %F is 20 * 9 / 5 + 32 = 68. An unknown code such as %X vanishes, while a lone % at the end
    // is kept. The size includes the terminator, so 4 leaves room for "20/" and 1 for an empty
    // string. The return value is the text's length.
    const Case cases[] = {
        {"%C/%F %% %X %", 50, "20/68 %  %"}, {"%C/%F", 4, "20/"}, {"", 50, ""}, {"ABC", 1, ""},
    };
    for (const Case& c : cases)
    {
        char buf[50];
        const int n = t.GetTemperatureField(c.tmpl, buf, c.size, nullptr);
        EXPECT_STREQ(buf, c.text) << c.tmpl;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
    EXPECT_EQ(t.GetTemperatureField("%C", nullptr, 50, nullptr), 0);

    // The cache keeps the value until the caller resets it.
    int cache = -200;
    t.GetTemperatureField("%C", out, sizeof out, &cache);
    EXPECT_EQ(cache, 20);
    feed(22);
    t.GetTemperatureField("%C", out, sizeof out, &cache);
    EXPECT_STREQ(out, "20");

    // Offset 3 at -40: -37 and -34 (truncated toward zero).
    CTemperature cold;
    cold.Init(0x42101);
    cold.SetTemperatureOffset(3);
    // The payload byte is read as signed, so 0xD8 is -40. The offset is added in Celsius before
    // the conversion: -37 is -34.6 Fahrenheit, which becomes -34.
    const std::vector<uint8_t> f = DataFrame(0, {static_cast<uint8_t>(-40)});
    cold.Process(0x42181, true, 8, f.data());
    EXPECT_EQ(cold.GetCelsiusTemp(), -37);
    EXPECT_EQ(cold.GetFahrenheitTemp(), -34);

    // Lost: "N/A" again.
    t.UpdateConnectionStatus();
    t.UpdateConnectionStatus();
    EXPECT_EQ(t.GetTemperatureField("%C", out, sizeof out, nullptr), 3);
    EXPECT_STREQ(out, "N/A");
}

TEST(Humidity, AJumpIsTakenTheThirdTimeAndTheFieldShowsTenths)
{
    CHumidity h;
    h.Init(0x42901);
    char out[50];
    h.GetHumidityField("%H%%", out, sizeof out);
    EXPECT_STREQ(out, "N/A");
    auto feed = [&](int whole, int tenths)
    {
        const std::vector<uint8_t> f = DataFrame(0, {0, 0, static_cast<uint8_t>(whole), static_cast<uint8_t>(tenths)});
        h.Process(0x42981, true, 8, f.data());
        h.GetHumidityField("%H", out, sizeof out);
        return std::string(out);
    };
    EXPECT_EQ(feed(50, 0), "50.0");
    EXPECT_EQ(feed(60, 0), "50.0");
    // 57.5 is near enough to 50.0 to be taken at once, and it also ends the doubt begun by 60.
    // Without that reset the second 70 would already count as the third jump.
    EXPECT_EQ(feed(57, 5), "57.5");
    EXPECT_EQ(feed(70, 0), "57.5");
    EXPECT_EQ(feed(70, 0), "57.5");
    EXPECT_EQ(feed(70, 0), "70.0");
    EXPECT_EQ(feed(45, 7), "70.0");
    feed(45, 7);
    EXPECT_EQ(feed(45, 7), "45.7");
    h.GetHumidityField("%H %%", out, sizeof out);
    EXPECT_STREQ(out, "45.7 %");
}

TEST(Counter, StepsReachTheEndExactly)
{
    struct Case
    {
        int32_t start, end, increment;
        std::vector<int32_t> values;
    };
    // The last step is cut short at the end value: 4 + 2 gives 5 and 1 - 3 gives 0. The finished
    // flag is set on that step and not before.
    const Case cases[] = {{0, 5, 2, {2, 4, 5}}, {10, 0, -3, {7, 4, 1, 0}}};
    for (const Case& c : cases)
    {
        CCounter counter;
        counter.Set(c.increment, c.start, c.end, 0, 0);
        counter.Start(false);
        for (size_t i = 0; i < c.values.size(); i++)
        {
            counter.Increment();
            EXPECT_EQ(counter.m_nValue, c.values[i]);
            EXPECT_EQ(counter.m_bFinished, i + 1 == c.values.size() ? 1 : 0) << i;
        }
    }
}

TEST(Counter, FieldsOfThirteenCharacters)
{
    struct Case
    {
        int32_t value;
        uint8_t flags;
        const char* text;
    };
    // Flag 8 fills with zeros, 32 aligns left, and 0 aligns right behind the sign. Flag 16 shows
    // seconds as days and time: 90061 = 86400 + 3600 + 60 + 1, hence 001 01:01.01.
    const Case cases[] = {
        {42, 8, "+000000000042"},   {-42, 1 | 8, "-000000000042"}, {42, 32, "+42          "},
        {90061, 16, "+001 01:01.01"}, {42, 0, "+          42"},  {-42, 32, "+-42         "},
    };
    for (const Case& c : cases)
    {
        CCounter counter;
        // Set alone puts the start value into the field, so neither Start nor Increment is called.
        counter.Set(0, c.value, c.value, c.flags, 0);
        char text[COUNTER_FIELD_SIZE + 1];
        counter.FormatField(text);
        EXPECT_STREQ(text, c.text) << c.value << " " << int(c.flags);
    }
}

TEST(Rtd, WritesInsideTheBufferOnly)
{
    CRTD rtd;
    const std::string ten(10, 'x');
    // The buffer has 20000 bytes, so ten at 19990 just fit and eleven are refused whole. With
    // false as the last argument the bytes wait for UpdateRTD; with true they can be read at once.
    EXPECT_EQ(rtd.Write(19990, reinterpret_cast<const uint8_t*>(ten.data()), 10, false), 1);
    EXPECT_EQ(rtd.Read(19990)[0], ' ') << "deferred until the next frame";
    rtd.UpdateRTD();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rtd.Read(19990)), 10), ten);
    const std::string eleven(11, 'y');
    EXPECT_EQ(rtd.Write(19990, reinterpret_cast<const uint8_t*>(eleven.data()), 11, true), 0);
    // Offset 20000 is already outside, so even a write of no bytes is refused there.
    EXPECT_EQ(rtd.Write(20000, nullptr, 0, true), 0);
    EXPECT_EQ(rtd.Read(20000), nullptr);
    EXPECT_EQ(rtd.WriteAll(0, '*', 3, true), 1);
    // Reading one byte more than was filled shows that WriteAll stops after three; the fourth is
    // still the initial blank.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rtd.Read(0)), 4), "*** ");
}
