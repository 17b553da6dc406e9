// The PHY's link, speed, duplex and cable-length reports and the Ethernet controller's soft
// reset, over the board's controller and PHY model: a PHY that answers, one that does not, a
// management interface that stays busy, a reset that never completes.
#include "board.h"
#include "emac_phy.h"
#include "monitor.h"
#include "nx_ppc405_ether.h"
#include "scratch_monitor.h"
#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace
{

class PhyTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        monitor_settings.stdout_writer = [this](const char* data, size_t length)
        { console.append(data, length); };
        ASSERT_TRUE(scratch.Start(monitor_settings, "phy"));
        board_settings.state_dir = scratch.Dir();
        board_settings.serial.ptys = false;
        board::start(board_settings);
        txhost::start_scheduler();
    }

    void TearDown() override
    {
        board::stop();
        scratch.Stop();
        txhost::reset_for_tests();
    }

    // Starts fn in a kernel thread of its own and runs until every thread waits.
    void InThread(std::function<void()> fn)
    {
        jobs_.push_back(std::move(fn));
        threads_.emplace_back();
        stacks_.emplace_back(4096);
        auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
        txhost::with_cpu(
            [&]
            {
                ASSERT_EQ(tx_thread_create(&threads_.back(), "test thread", entry,
                                           reinterpret_cast<ULONG_PTR>(&jobs_.back()), stacks_.back().data(),
                                           4096, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START),
                          TX_SUCCESS);
            });
        txhost::run_until_idle();
    }

    struct Reports
    {
        int link, speed, duplex, cable;
        bool operator==(const Reports&) const = default;
    };

    Reports Read()
    {
        Reports r{99, 99, 99, 99};
        InThread(
            [&r]
            {
                r.link = nx_get_phy_link_status();
                r.speed = nx_get_phy_speed();
                r.duplex = nx_get_phy_duplex();
                r.cable = nx_get_phy_estimated_cable_length();
            });
        return r;
    }

    testsupport::ScratchMonitor scratch;
    MonitorSettings monitor_settings;
    board::Settings board_settings;
    std::string console;
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
};

std::ostream& operator<<(std::ostream& out, const PhyTest::Reports& r)
{
    return out << "link " << r.link << " speed " << r.speed << " duplex " << r.duplex << " cable " << r.cable;
}

} // namespace

TEST_F(PhyTest, ReportsFollowTheRegistersOfAPhyThatAnswers)
{
    struct Case
    {
        const char* name;
        uint16_t control, status, cable;
        PhyTest::Reports expected;
    };
    const Case cases[] = {
        {"as it powers up",
         board::phy_register(0),
         board::phy_register(1),
         board::phy_register(20),
         {4, 101, 20, 1}},
        {"link down", 0x3100, 0x7809, 0x0010, {0, 101, 20, 1}},
        {"10 Mbit/s half duplex", 0x0000, 0x782D, 0x0000, {4, 102, 10, 0}},
        {"100 Mbit/s half duplex", 0x2000, 0x0004, 0x0050, {4, 101, 10, 5}},
        {"10 Mbit/s full duplex", 0x0100, 0xFFFB, 0x00F0, {0, 102, 20, 15}},
        {"only bits 4-7 give the length", 0xFFFF, 0x0004, 0xFF0F, {4, 101, 20, 0}},
        {"a long cable", 0x2100, 0x0004, 0x00A5, {4, 101, 20, 10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        board::phy_set_register(0, c.control);
        board::phy_set_register(1, c.status);
        board::phy_set_register(20, c.cable);
        EXPECT_EQ(Read(), c.expected);
    }
    board::phy_set_link(false);
    EXPECT_EQ(Read().link, 0);
    board::phy_set_link(true);
    board::phy_set_cable_code(7);
    EXPECT_EQ(Read().cable, 7);
    EXPECT_EQ(console, "");
}

TEST_F(PhyTest, APhyThatCannotBeReadGivesNegativeReports)
{
    board::phy_set_access(board::PhyAccess::NoAnswer);
    EXPECT_EQ(Read(), (PhyTest::Reports{-3, -1, -1, -1}));
    EXPECT_EQ(console, "phy_read err3\nphy_read err3\nphy_read err3\nphy_read err3\n");
    // It answers again.
    board::phy_set_access(board::PhyAccess::Answers);
    console.clear();
    EXPECT_EQ(Read(), (PhyTest::Reports{4, 101, 20, 1}));
    EXPECT_EQ(console, "");
    // A management interface that never completes: the first read waits for its own command
    // (register 1), the later ones for the interface to come free of it.
    board::phy_set_access(board::PhyAccess::Busy);
    EXPECT_EQ(Read(), (PhyTest::Reports{-2, -1, -1, -1}));
    EXPECT_EQ(console,
              "phy_read err2 0x1421\nphy_read err1 0x1421\nphy_read err1 0x1421\nphy_read err1 0x1421\n");
}

TEST_F(PhyTest, TheControllerResetReportsWhetherItCompleted)
{
    struct Case
    {
        bool sticks;
        int result;
        uint64_t ticks; // how long the reset waited
    };
    const Case cases[] = {{false, 0, 0}, {true, -1, 100}, {false, 0, 0}};
    int resets = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sticks ? "the reset sticks" : "the reset completes");
        board::emac_set_reset_sticks(c.sticks);
        int result = 99;
        uint64_t done = 0;
        const uint64_t start = txhost::ticks();
        InThread(
            [&]
            {
                result = nx_reset_emac();
                done = txhost::ticks();
            });
        ASSERT_TRUE(txhost::advance_until([&] { return result != 99; }, 1000));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(done - start, c.ticks);
        EXPECT_EQ(board::emac_soft_resets(), ++resets);
    }
}

// A management interface that has hung until the controller is reset: a reset that sticks
// leaves it hung, one that completes brings the PHY's answers back.
TEST_F(PhyTest, AHungInterfaceAnswersAgainAfterACompletedReset)
{
    struct Case
    {
        const char* what;
        bool sticks;
        int reset;
        int link;
    };
    const Case cases[] = {
        {"reset sticks", true, -1, -1},
        {"reset completes", false, 0, 4},
        {"reset again", false, 0, 4},
    };
    board::phy_set_access(board::PhyAccess::BusyUntilReset);
    int before = 99;
    InThread([&] { before = nx_get_phy_link_status(); });
    EXPECT_EQ(before, -2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        board::emac_set_reset_sticks(c.sticks);
        int reset = 99, link = 99;
        InThread(
            [&]
            {
                reset = nx_reset_emac();
                link = nx_get_phy_link_status();
            });
        ASSERT_TRUE(txhost::advance_until([&] { return link != 99; }, 1000));
        EXPECT_EQ(reset, c.reset);
        EXPECT_EQ(link, c.link);
    }
}
