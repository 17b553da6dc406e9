// The I/O manager's steps with the frames it sends recorded at the monitor's CAN call: a port
// held on, a blinking port, two ports of one node, the 150-s refresh to each node, the table's
// limit and a divider of 0.
#include "IOManager.h"
#include "monitor.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

class IoManagerTest : public ::testing::Test
{
  protected:
    // A failed ASSERT_TRUE leaves SetUp at once, and googletest then skips the test body, so no
    // step runs without the scratch monitor.
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_settings, "io-test"));
        MonitorBoardBackend b;
        // The callback captures the fixture and appends to m_frames, so it must not run once the
        // fixture is gone; TearDown stops the monitor before that.
        b.can_tx = [this](uint32_t id, int, int, const uint8_t* d)
        {
            char text[64];
            snprintf(text, sizeof text, "%X:%02X %02X %02X %02X %02X %02X %02X %02X", id, d[0], d[1], d[2], d[3],
                     d[4], d[5], d[6], d[7]);
            m_frames.push_back(text);
            return 0;
        };
        monitor_set_board_backend(b);
    }
    void TearDown() override
    {
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    void Add(uint8_t number, uint32_t node, uint8_t bit)
    {
        CIOPort port;
        port.m_byPort = number;
        // This mask byte lands in the last of the frame's eight bytes: 0x02 gives a frame that
        // ends in "FF 02" while the port is on.
        port.m_byMask[4] = bit;
        port.m_dwNodeId = node;
        m_io.AddEntry(&port);
    }
    // Carries only the number and the two times, counted in steps. Node and mask come from the
    // entry that Add stored under the same number.
    void Directive(uint8_t number, uint32_t on, uint32_t off)
    {
        CIOPort port;
        port.m_byPort = number;
        port.m_dwOnTime = on;
        port.m_dwOffTime = off;
        m_io.InitPort(&port);
    }
    // One step per call (divider 0); the frames it sent, joined.
    std::string Step()
    {
        m_frames.clear();
        m_io.CheckIOPorts();
        std::string s;
        for (const std::string& f : m_frames)
            s += (s.empty() ? "" : " | ") + f;
        return s;
    }

    MonitorSettings m_settings;
    testsupport::ScratchMonitor m_scratch;
    std::vector<std::string> m_frames;
    CIOManager m_io;
};

} // namespace

TEST_F(IoManagerTest, APortHeldOnUntilTheNextMessage)
{
    Add(5, 0x42601, 0x01);
    Directive(5, 5, 0);
    EXPECT_EQ(Step(), "42601:01 01 01 00 00 00 FF 01");
    // The on time of 5 runs out within these ten steps and still no off frame follows: with an off
    // time of 0 the port stays on.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(Step(), "") << i;
    m_io.ClearPorts();
    EXPECT_EQ(Step(), "42601:01 01 01 00 00 00 FF 00");
    EXPECT_EQ(Step(), "");
}

TEST_F(IoManagerTest, APortBlinksOnThreeOffTwo)
{
    Add(1, 0x42601, 0x02);
    Directive(1, 3, 2);
    std::string turns;
    for (int i = 0; i < 15; i++)
    {
        const std::string s = Step();
        // "+" is a frame with the port's bit set, "-" any other frame, "." a silent step. Three
        // steps on and two off give "+..-.", sent only at the changes.
        turns += s.empty() ? "." : s.find("FF 02") != std::string::npos ? "+" : "-";
    }
    EXPECT_EQ(turns, "+..-.+..-.+..-.");
}

TEST_F(IoManagerTest, PortsOfOneNodeAreSentTogetherAndEachNodeIsRefreshed)
{
    Add(1, 0x42601, 0x01);
    Add(2, 0x42601, 0x02);
    Add(3, 0x42602, 0x04);
    Directive(1, 5, 0);
    EXPECT_EQ(Step(), "42601:01 01 01 00 00 00 FF 01");
    Directive(2, 5, 0);
    // A frame carries the state of the whole node, 0x01 | 0x02 = 0x03, so switching port 2 on does
    // not drop port 1.
    EXPECT_EQ(Step(), "42601:01 01 01 00 00 00 FF 03");
    Directive(3, 5, 0);
    EXPECT_EQ(Step(), "42602:01 01 01 00 00 00 FF 04");
    int quiet = 0;
    std::string refresh;
    // The refresh comes on the 1500th step after the last frame, for both nodes in one step. The
    // bound of 2000 ends the loop if none comes.
    while ((refresh = Step()).empty() && quiet < 2000)
        quiet++;
    EXPECT_EQ(quiet, 1499);
    EXPECT_EQ(refresh, "42601:01 01 01 00 00 00 FF 03 | 42602:01 01 01 00 00 00 FF 04");
}

TEST_F(IoManagerTest, TheTableHoldsFortyPortsAndANumberNamesItsEntry)
{
    for (int i = 1; i <= 41; i++)
        Add(static_cast<uint8_t>(i), 0x42601, 0x01);
    EXPECT_EQ(m_io.m_nPortCount, 40);
    // Number 7 is already in the table, so its entry at index 6 is replaced even though the table
    // is full.
    Add(7, 0x42603, 0x80);
    EXPECT_EQ(m_io.m_nPortCount, 40);
    EXPECT_EQ(m_io.m_Ports[6].m_dwNodeId, 0x42603u);
    EXPECT_EQ(m_io.m_Ports[6].m_bOn, 0);
    // A directive for a port that is not configured changes nothing.
    Directive(99, 5, 0);
    EXPECT_EQ(Step(), "");
}

TEST_F(IoManagerTest, ADividerCountsDisplayTicks)
{
    Add(1, 0x42601, 0x01);
    m_io.SetTickDivider(3);
    Directive(1, 2, 1);
    std::string pattern;
    for (int i = 0; i < 12; i++)
        pattern += Step().empty() ? "." : "x";
    // The first call acts at once, then every third call is a step: on for 2 steps is 6 calls, off
    // for 1 step is 3, so frames go out at calls 0, 6 and 9.
    EXPECT_EQ(pattern, "x.....x..x..");
}
