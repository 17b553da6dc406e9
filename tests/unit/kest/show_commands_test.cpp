// The commands that control what the sign shows, over a recording lower layer: the refusals that
// leave the sign as it was (the clean-up screen, a GPS clock, calibration values out of range or
// while calibration frames are still going out) and the real-time-data bounds.
#include "kest_app_stack.h"

#include "Managers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kesttest::Bytes;
using kesttest::Stack;

// Each test hands raw request bytes to the application layer and compares the whole recorded
// reply, so a wrong status, echo or length all fail. The requests act on the globals g_Display and
// g_Peripheral, which outlive the fixture; a test sets the mode, clock source, face count or
// calibration state it needs, and the fixture puts these four back afterwards. The stack itself is
// new for each test.
class KestShowCommands : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        txhost::start_scheduler();
        s.app.m_bAuthenticated = 1;
        s.link.m_bAuthenticated = 1;
        // Saved before a test body can change them, because TearDown writes all four back
        // unconditionally.
        savedMode = g_Display.m_byMode;
        savedSource = g_Peripheral.m_Clock.m_byCurrentClockSource;
        savedFaces = g_Display.m_byFaceCount;
        savedCalState = g_Display.m_byCalState;
    }
    void TearDown() override
    {
        g_Display.m_byMode = savedMode;
        g_Peripheral.m_Clock.m_byCurrentClockSource = savedSource;
        g_Display.m_byFaceCount = savedFaces;
        g_Display.m_byCalState = savedCalState;
        txhost::reset_for_tests();
    }

    // Hands the payload up as the link does: followed by its checksum byte, in a buffer of zeros.
    Bytes Command(const Bytes& payload)
    {
        // The zeros also supply the checksum byte that the length below counts, and 512 leaves
        // room for the longest request here, 123 bytes.
        std::vector<uint8_t> buffer(512, 0);
        memcpy(buffer.data(), payload.data(), payload.size());
        // Earlier replies are dropped so that the one returned belongs to this command. If nothing
        // is answered, the empty result matches no expected reply and the test fails.
        s.link.replies.clear();
        s.app.ProcessData(buffer.data(), payload.size() + 1);
        return s.link.replies.empty() ? Bytes{} : s.link.replies.back();
    }
    // Pads the head with zeros to the full request length; size must not be below the head's
    // length, or resize would cut it.
    static Bytes Request(std::initializer_list<uint8_t> head, size_t size)
    {
        Bytes request(head);
        request.resize(size, 0);
        return request;
    }

    Stack s;
    uint8_t savedMode = 0;
    uint8_t savedSource = 0;
    uint8_t savedFaces = 0;
    uint8_t savedCalState = 0;
};

TEST_F(KestShowCommands, TheCleanUpScreenRefusesEveryCommandThatChangesTheSign)
{
    g_Display.m_byMode = 3;
    const uint8_t level = g_Peripheral.m_Light.m_byManualLevel;
    struct Case
    {
        // The reply length is part of the case because sub-command 7 answers with 16 bytes even
        // when refused, the others with 8.
        Bytes request;
        size_t replySize;
    };
    const Case cases[] = {
        {Request({0x80, 7, 0, 'A', '.', 'F', 'Y', 'M'}, 123), 16},
        {Request({0x80, 8, 0, 'A', '.', 'F', 'Y', 'M'}, 117), 8},
        {Request({0x80, 9, 0, 'A', '.', 'F', 'Y', 'M'}, 118), 8},
        {Request({0x80, 10}, 2), 8},
        {Request({0x80, 11, 0, 2}, 4), 8},
        {Request({0x80, 12, 0, 'S', '.', 'F', 'Y', 'Q'}, 113), 8},
        {Request({0x80, 13}, 2), 8},
        {Request({0x80, 14, 0, 77}, 4), 8},
        {Request({0x80, 15, 0, 1, 2, 3, 4}, 7), 8},
        {Request({0x80, 16, 1, 0}, 4), 8},
    };
    for (const Case& c : cases)
    {
        // A refusal is the command byte, the echoed sub-command and status 5, with zeros to the
        // end.
        Bytes expected(c.replySize, 0);
        expected[0] = 0x80;
        expected[1] = c.request[1];
        expected[2] = 5;
        EXPECT_EQ(Command(c.request), expected) << "sub-command " << int(c.request[1]);
    }
    EXPECT_EQ(g_Display.m_byMode, 3);
    EXPECT_EQ(g_Peripheral.m_Light.m_byManualLevel, level);
}

TEST_F(KestShowCommands, OptionAndClockRefusals)
{
    g_Display.m_byMode = 1;
    g_Peripheral.m_Clock.m_byCurrentClockSource = 4;
    EXPECT_EQ(Command({0x80, 15, 0, 1, 2, 3, 4}), (Bytes{0x80, 15, 11, 0, 0, 0, 0, 0}));
    // The clock source is still 4 here, yet the answer is 6 and not 11: a bad option is reported
    // ahead of the clock refusal.
    EXPECT_EQ(Command({0x80, 15, 1, 1, 2, 3, 4}), (Bytes{0x80, 15, 6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Command(Request({0x80, 8, 2, 'A'}, 117)), (Bytes{0x80, 8, 6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Command(Request({0x80, 9, 1, 'A'}, 118)), (Bytes{0x80, 9, 6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Command(Request({0x80, 12, 1, 'S'}, 113)), (Bytes{0x80, 12, 6, 0, 0, 0, 0, 0}));
}

TEST_F(KestShowCommands, CalibrationRefusesBadKindsFacesAndARunningCalibration)
{
    g_Display.m_byFaceCount = 2;
    g_Display.m_byCalState = 0;
    struct Case
    {
        Bytes request;
        uint8_t status;
    };
    const Case cases[] = {
        {{0x80, 28, 3, 0, 1, 2, 3}, 3},                    // kind 3 is none of the four
        {{0x80, 28, 0, 0, 1, 2, 3}, 3},                    // kind 0
        {{0x80, 28, 1, 4, 1, 2, 3}, 3},                    // face past the four a request can name
        {{0x80, 29, 9, 0, 'X', 0}, 3},                     // kind 9
        {{0x80, 29, 1, 200, 'X', 0}, 3},                   // face 200
        {{0x80, 29, 2, 0, 'X', '.', 'B', 'I', 'N', 0}, 1}, // red: only the intensity loads
        {{0x80, 32, 0, 2}, 3},                             // face count
        {{0x80, 32, 0, 1}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Command(c.request), (Bytes{0x80, c.request[1], c.status, 0, 0, 0, 0, 0}))
            << "sub-command " << int(c.request[1]) << " option " << int(c.request[2]);
    // Neither the refused requests nor the accepted face count may have started a calibration.
    EXPECT_EQ(g_Display.m_byCalState, 0);

    // While the frames of a calibration go out, a further one changes nothing.
    g_Display.m_byCalState = 2;
    // Kind 1 and face 0 are in range, so status 15 can only come from the running state.
    EXPECT_EQ(Command({0x80, 28, 1, 0, 1, 2, 3}), (Bytes{0x80, 28, 15, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Command({0x80, 29, 1, 0, 'X', 0}), (Bytes{0x80, 29, 15, 0, 0, 0, 0, 0}));
}

TEST_F(KestShowCommands, RealTimeDataMustLieInTheBufferAndInTheFrame)
{
    struct Case
    {
        uint16_t offset;
        uint16_t count;
        size_t sent; // bytes of data the frame carries
        uint8_t status;
    };
    // The accepted range ends at 20000: 19980 + 20 just fits, 19990 + 20 does not, and offset
    // 20000 is refused even with no data. A count of 30 with 10 bytes sent exceeds the frame. With
    // 65535, a 16-bit sum with offset 100 would wrap to 99 and look in range.
    const Case cases[] = {
        {19990, 20, 20, 2}, {19980, 20, 20, 0}, {20000, 0, 0, 2},
        {0, 0, 0, 0},       {100, 30, 10, 2},   {100, 65535, 10, 2},
    };
    for (const Case& c : cases)
    {
        Bytes request = Request({0x80, 17, 0}, 25);
        // Offset and count go low byte first: 19980 is 0x4E0C, sent as 0x0C, 0x4E.
        request[11] = static_cast<uint8_t>(c.offset);
        request[12] = static_cast<uint8_t>(c.offset >> 8);
        request[13] = static_cast<uint8_t>(c.count);
        request[14] = static_cast<uint8_t>(c.count >> 8);
        // Only the bytes past the 25-byte head become 'Z', so the data can be told from the zero
        // padding.
        request.resize(25 + c.sent, 'Z');
        EXPECT_EQ(Command(request), (Bytes{0x80, 17, c.status, 0, 0, 0, 0, 0}))
            << c.offset << " " << c.count << " " << c.sent;
    }
    // Only the accepted 19980 case may have written here.
    const uint8_t* pShown = g_Peripheral.m_RTD.Read(19980);
    ASSERT_NE(pShown, nullptr);
    EXPECT_EQ(memcmp(pShown, std::string(20, 'Z').data(), 20), 0);
}

} // namespace
