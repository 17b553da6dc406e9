// The PHY's link, speed, duplex and cable-length reports and the Ethernet controller's soft
// reset, over the board's controller and PHY model: a PHY that answers, one that does not, a
// management interface that stays busy, a reset that never completes.
#include "board.h"
#include "board_bus.h"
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

// Every register access here runs in a kernel thread of its own, because the calls under test may
// wait on kernel objects. SetUp starts the board on a scratch directory, InThread runs a job to
// its first wait, and the tests then move the clock on when the job needs time to pass.
class PhyTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        // Collects what the code under test prints, so that the tests can compare messages
        // exactly. An empty console is the proof that a case met no read or write error.
        monitor_settings.stdout_writer = [this](const char* data, size_t length)
        { console.append(data, length); };
        ASSERT_TRUE(scratch.Start(monitor_settings, "phy"));
        // The directory exists only once the scratch monitor has started, and board::start takes
        // the settings as they stand, so both have to come before it.
        board_settings.state_dir = scratch.Dir();
        board_settings.serial.ptys = false;
        board::start(board_settings);
        txhost::start_scheduler();
    }

    void TearDown() override
    {
        // The board stops before the scratch directory it was given goes away, and the kernel is
        // reset last, when nothing uses it any more.
        board::stop();
        scratch.Stop();
        txhost::reset_for_tests();
    }

    // Starts fn in a kernel thread of its own and runs until every thread waits.
    void InThread(std::function<void()> fn)
    {
        // The job, its control block and its stack all live in the fixture, because the thread may
        // still be waiting when this method returns.
        jobs_.push_back(std::move(fn));
        threads_.emplace_back();
        stacks_.emplace_back(4096);
        // A lambda without captures converts to the plain function pointer that the kernel wants.
        // The job itself travels as the address of its std::function in the thread's input word.
        auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
        txhost::with_cpu(
            [&]
            {
                // A failing ASSERT leaves only this lambda, not InThread. The 4096 here has to
                // match the size given to stacks_ above.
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
        // EXPECT_EQ compares whole reports with this, and the stream operator below prints them
        // when they differ.
        bool operator==(const Reports&) const = default;
    };

    Reports Read()
    {
        // 99 is not a value any test expects, so a report that was never filled in shows up as a
        // mismatch.
        Reports r{99, 99, 99, 99};
        InThread(
            [&r]
            {
                // The order of the four calls matters to the console checks. With a hung interface
                // the first read fails in another way than those after it, and that first one has
                // to be the link status.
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
    // Deques, not vectors: adding at the end leaves the existing elements where they are, and the
    // kernel holds pointers to the jobs, control blocks and stacks of earlier threads.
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
    // Link is 4 when status bit 0x0004 is set, else 0: 0x782D gives 4 and 0x7809 gives 0. Control
    // bit 0x2000 gives speed 101, otherwise 102; control bit 0x0100 gives duplex 20, otherwise 10.
    // The cable code is bits 4 to 7 of register 20, so 0x00A5 gives 10. The first row copies the
    // registers before the loop overwrites them, which pins the model's values at power-up.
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
    // From here the model's own setters change the registers, which checks that they move the same
    // bits as the raw values above.
    board::phy_set_link(false);
    EXPECT_EQ(Read().link, 0);
    board::phy_set_link(true);
    board::phy_set_cable_code(7);
    EXPECT_EQ(Read().cable, 7);
    EXPECT_EQ(console, "");
}

TEST_F(PhyTest, APhyThatCannotBeReadGivesNegativeReports)
{
    // The link report passes on the number of the read error, err3 as -3, while speed, duplex and
    // cable length turn any failed read into -1. Four console lines for four reports show one
    // register read each.
    board::phy_set_access(board::PhyAccess::NoAnswer);
    EXPECT_EQ(Read(), (PhyTest::Reports{-3, -1, -1, -1}));
    EXPECT_EQ(console, "phy_read err3\nphy_read err3\nphy_read err3\nphy_read err3\n");
    // It answers again.
    board::phy_set_access(board::PhyAccess::Answers);
    // Drops the four error lines, so that the next check sees only what the recovered PHY causes.
    console.clear();
    EXPECT_EQ(Read(), (PhyTest::Reports{4, 101, 20, 1}));
    EXPECT_EQ(console, "");
    // A management interface that never completes: the first read waits for its own command
    // (register 1), the later ones for the interface to come free of it.
    board::phy_set_access(board::PhyAccess::Busy);
    // The link report is -2 for err2. The other three fail with err1 and still give -1.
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
    // The third row repeats the first, to show that a reset that timed out does not spoil the next
    // one. A reset that sticks gives up after 100 ticks; one that completes takes none.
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
                // Taken inside the thread as soon as the reset returns, so that the difference
                // from start is the reset's own waiting time.
                done = txhost::ticks();
            });
        // InThread returns as soon as the thread waits, so a sticking reset is still under way
        // here and needs the clock moved on.
        ASSERT_TRUE(txhost::advance_until([&] { return result != 99; }, 1000));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(done - start, c.ticks);
        // An attempt that sticks counts as a soft reset too, so the count goes 1, 2, 3 over the
        // rows.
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
    // After the reset that sticks, the link read finds the interface still held by an earlier
    // command and gives -1. After a completed one the status register is readable and the link bit
    // gives 4.
    const Case cases[] = {
        {"reset sticks", true, -1, -1},
        {"reset completes", false, 0, 4},
        {"reset again", false, 0, 4},
    };
    board::phy_set_access(board::PhyAccess::BusyUntilReset);
    int before = 99;
    InThread([&] { before = nx_get_phy_link_status(); });
    // The first read on the hung interface gets its own command out and waits for it in vain,
    // which is err2. This also sets up the hang that the rows start from.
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
        // link is the last value the job writes, so waiting for it covers the reset as well.
        ASSERT_TRUE(txhost::advance_until([&] { return link != 99; }, 1000));
        EXPECT_EQ(reset, c.reset);
        EXPECT_EQ(link, c.link);
    }
}

namespace
{

// The four mode bits below together: 0x0100 + 0x0080 + 0x0040 + 0x0020 = 0x01E0.
constexpr uint16_t kEveryMode = 0x01E0;
// Bit positions as in the PHY's advertisement register 4 and partner register 5. What the PHY
// advertises also carries a 1 in the low bits, so every mode reads as 0x01E1 there.
constexpr uint16_t k100Full = 0x0100, k100Half = 0x0080, k10Full = 0x0040, k10Half = 0x0020;

// Adds to the PHY fixture a known value in the controller's mode register and a helper that runs
// one whole negotiation. A test sets up the partner or a fault, calls Negotiate, and compares the
// result with both ends: the controller's register and the PHY's reports.
class NegotiationTest : public PhyTest
{
  public:
    struct Outcome
    {
        // 0 after a completed negotiation, 1 after a time-out, -1 after a failure.
        int result;
        uint32_t mode; // the controller's mode register 1 afterwards
        int speed, duplex;
        bool operator==(const Outcome&) const = default;
    };

    void SetUp() override
    {
        PhyTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the write below would go to a board that was never started.
        if (HasFatalFailure())
            return;
        bus_write32(board::kEmacMr1, kModeBefore);
    }

    // Negotiates from the wishes in a thread and reads back what the PHY and controller show.
    Outcome Negotiate(ULONG speed, ULONG duplex)
    {
        Outcome o{99, 0, 99, 99};
        bool done = false;
        InThread(
            [&]
            {
                // The wishes are stored first; the negotiation then works from them and takes no
                // arguments of its own.
                nx_set_speed(speed, duplex);
                o.result = nx_negotiate_link_speed_and_configure();
                o.speed = nx_get_phy_speed();
                o.duplex = nx_get_phy_duplex();
                done = true;
            });
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(txhost::advance_until([&] { return done; }, 1000));
        // The board's accessor takes an offset from the controller's base, whereas bus_write32
        // takes the full address.
        o.mode = board::emac_register(board::kEmacMr1 - board::kEmacBase);
        return o;
    }

    // Differs from every mode value the tests expect, so a register that was left alone can be
    // told from one that was written.
    static constexpr uint32_t kModeBefore = 0x12345678u;
};

std::ostream& operator<<(std::ostream& out, const NegotiationTest::Outcome& o)
{
    // Hex sticks to the stream, so it goes back to decimal before the speed.
    return out << "result " << o.result << " MR1 0x" << std::hex << o.mode << std::dec << " speed " << o.speed
               << " duplex " << o.duplex;
}

} // namespace

// What is advertised follows the wishes: an automatic speed also asks for full duplex, a 10
// Mbit/s wish never offers 100 Mbit/s. Against a partner offering every mode the best common
// mode is chosen and written into the controller.
TEST_F(NegotiationTest, TheWishesDecideWhatIsAdvertisedAndChosen)
{
    struct Case
    {
        ULONG speed, duplex;
        uint16_t advertised;
        NegotiationTest::Outcome expected;
    };
    // 101 stands for 100 Mbit/s, 102 for 10 Mbit/s and 100 for automatic; 20 is full duplex and 10
    // half. The wish 101/10 advertises 0x00A1, which is 0x0080 + 0x0020 + 1. In the expected mode
    // word 0x80000000 goes with full duplex and 0x00400000 with 100 Mbit/s, so 0x81780000 is 100
    // full and 0x01380000 is 10 half.
    const Case cases[] = {
        {100, 10, 0x01E1, {0, 0x81780000u, 101, 20}},
        {100, 100, 0x01E1, {0, 0x81780000u, 101, 20}},
        {101, 20, 0x01E1, {0, 0x81780000u, 101, 20}},
        {101, 10, 0x00A1, {0, 0x01780000u, 101, 10}},
        {102, 20, 0x0061, {0, 0x81380000u, 102, 20}},
        {102, 10, 0x0021, {0, 0x01380000u, 102, 10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "speed " << c.speed << " duplex " << c.duplex);
        // The counter runs on through the rows, so only the difference tells that this call
        // negotiated exactly once.
        const int before = board::phy_negotiations();
        EXPECT_EQ(Negotiate(c.speed, c.duplex), c.expected);
        EXPECT_EQ(board::phy_register(4), c.advertised);
        EXPECT_EQ(board::phy_negotiations(), before + 1);
        // Auto-negotiation stays on and the restart bit does not stick.
        EXPECT_EQ(board::phy_register(0) & 0x1200, 0x1000);
    }
    EXPECT_EQ(console, "");
}

// The partner's offer limits the outcome, whatever was wished.
TEST_F(NegotiationTest, ThePartnerLimitsTheOutcome)
{
    struct Case
    {
        const char* partner_name;
        uint16_t partner;
        ULONG speed, duplex;
        NegotiationTest::Outcome expected;
    };
    // The row with k100Full | k10Half pins 10 Mbit/s half duplex as the outcome: the 100 full bit
    // without 100 half does not lead to 100 Mbit/s. In the last row the partner offers everything,
    // and it is the wish that holds the outcome to 100 half.
    const Case cases[] = {
        {"10 half", k10Half, 100, 100, {0, 0x01380000u, 102, 10}},
        {"10 half", k10Half, 101, 20, {0, 0x01380000u, 102, 10}},
        {"10 half", k10Half, 102, 20, {0, 0x01380000u, 102, 10}},
        {"100 half", k100Half | k10Half, 100, 100, {0, 0x01780000u, 101, 10}},
        {"10 both", k10Full | k10Half, 101, 20, {0, 0x81380000u, 102, 20}},
        {"100 full only", k100Full | k10Half, 100, 100, {0, 0x01380000u, 102, 10}},
        {"every mode", kEveryMode, 101, 10, {0, 0x01780000u, 101, 10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.partner_name << ", speed " << c.speed << " duplex " << c.duplex);
        board::phy_set_partner(c.partner);
        EXPECT_EQ(Negotiate(c.speed, c.duplex), c.expected);
    }
    EXPECT_EQ(console, "");
}

// A negotiation that never completes still sets the mode from what was read and reports 1; a
// remote fault or a PHY that cannot be reached leaves the controller's mode alone.
TEST_F(NegotiationTest, FailuresAndTimeOut)
{
    board::phy_set_endless_negotiation(true);
    board::phy_set_partner(k10Half); // shows in register 5 from the PHY's reset on
    EXPECT_EQ(Negotiate(101, 20), (NegotiationTest::Outcome{1, 0x01380000u, 102, 10}));
    EXPECT_EQ(console, "Autonegotiate: Timeout\n");
    board::phy_set_endless_negotiation(false);

    struct Case
    {
        const char* what;
        std::function<void()> fault;
        int result;
        std::string console_ends;
    };
    // The second row's text shows that the negotiation goes on after the failed PHY reset: a read,
    // a write and another read fail before it gives up on auto-negotiation.
    const Case cases[] = {
        {"remote fault", [] { board::phy_set_remote_fault(true); }, -1, "Autonegotiate: remote fault\n"},
        {"no answer", [] { board::phy_set_access(board::PhyAccess::NoAnswer); }, -1,
         "nx_negotiate_speed: nx_reset_phy FAILED\nphy_read err3\nphy_write err3\nphy_read err3\n"
         "AutoNegotiate: PHY does not support AUTO Negotiation\n"
         "phy_read err3\nphy_read err3\n"}, // the speed and duplex read back
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Back to a PHY in order and a marked mode register, so that each row shows only its own
        // fault. The time-out above has already replaced the marker.
        board::phy_set_access(board::PhyAccess::Answers);
        board::phy_set_remote_fault(false);
        bus_write32(board::kEmacMr1, kModeBefore);
        console.clear();
        c.fault();
        const Outcome o = Negotiate(101, 20);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.mode, kModeBefore);
        // The sizes are unsigned: if the console were shorter than the expected ending, the
        // subtraction below would wrap and substr would throw.
        ASSERT_GE(console.size(), c.console_ends.size()) << console;
        EXPECT_EQ(console.substr(console.size() - c.console_ends.size()), c.console_ends) << console;
    }
}

namespace
{

// The poll keeps the last link state between calls, and its counters are globals, so this fixture
// sets both ends of a test: counters at zero before it, link seen as down after it.
class LinkWatchTest : public PhyTest
{
  public:
    void SetUp() override
    {
        PhyTest::SetUp();
        // A value other than 0 makes the poll return -3 at once; the tests that want it to work
        // set 0.
        gbyEnetEnabled = 67;
        g_phyRemoteFault = 0;
        g_phyJabberDetect = 0;
        g_phyReceiveErrorCounter = 0;
    }
    void TearDown() override
    {
        // The watch remembers the link across tests: leave it down.
        if (gbyEnetEnabled == 0)
        {
            // The PHY has to answer first. A poll that cannot read leaves the remembered link as
            // it was.
            board::phy_set_access(board::PhyAccess::Answers);
            board::phy_set_link(false);
            Poll();
        }
        gbyEnetEnabled = 67;
        PhyTest::TearDown();
    }

    // Gives 1 for link up, 0 for link down, -1 for a failed read, -2 for a failed negotiation and
    // -3 while the driver is not enabled.
    int Poll()
    {
        int result = 99;
        InThread([&] { result = nx_poll_phy(); });
        EXPECT_TRUE(txhost::advance_until([&] { return result != 99; }, 1000));
        return result;
    }
};

} // namespace

TEST_F(LinkWatchTest, BeforeTheDriverIsEnabledNothingIsRead)
{
    // A silent PHY would put an error line on the console for any read, so the empty console below
    // proves that no register was touched.
    board::phy_set_access(board::PhyAccess::NoAnswer);
    EXPECT_EQ(Poll(), -3);
    board::phy_set_access(board::PhyAccess::Answers);
    EXPECT_EQ(Poll(), -3);
    EXPECT_EQ(board::phy_negotiations(), 0);
    EXPECT_EQ(console, "");
}

TEST_F(LinkWatchTest, ALinkThatComesUpIsNegotiatedOnce)
{
    gbyEnetEnabled = 0;
    board::phy_set_link(false);
    Poll(); // whatever an earlier test left
    console.clear();
    struct Step
    {
        const char* what;
        std::function<void()> change;
        int result;
        int negotiations; // added by this poll
        const char* console;
    };
    // The rows build on each other and cannot be reordered. A negotiation that fails does not
    // count the link as up, so the next poll negotiates again. A failed read changes nothing: once
    // the PHY answers, the link is still known as up and is not negotiated a second time.
    const Step steps[] = {
        {"down", [] {}, 0, 0, ""},
        {"comes up", [] { board::phy_set_link(true); }, 1, 1, "link enabled\n\r"},
        {"stays up", [] {}, 1, 0, ""},
        {"lost", [] { board::phy_set_link(false); }, 0, 0, "link down\n\r"},
        {"still lost", [] {}, 0, 0, ""},
        {"back, partner in fault", [] {
             board::phy_set_link(true);
             board::phy_set_remote_fault(true);
         }, -2, 1, "Autonegotiate: remote fault\n"},
        {"fault cleared: negotiates again", [] { board::phy_set_remote_fault(false); }, 1, 1, "link enabled\n\r"},
        {"PHY silent", [] { board::phy_set_access(board::PhyAccess::NoAnswer); }, -1, 0,
         "phy_read err3\nphy_read err3\nphy_read err3\nphy_read err3\nnx_poll_phy error reading register -3\n"},
        {"answers again, link still up", [] { board::phy_set_access(board::PhyAccess::Answers); }, 1, 0, ""},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        s.change();
        console.clear();
        const int before = board::phy_negotiations();
        EXPECT_EQ(Poll(), s.result);
        EXPECT_EQ(board::phy_negotiations() - before, s.negotiations);
        EXPECT_EQ(console, s.console);
    }
    // Coming up configured the controller from the negotiation.
    EXPECT_EQ(board::emac_register(board::kEmacMr1 - board::kEmacBase) & 0x01380000u, 0x01380000u);
}

TEST_F(LinkWatchTest, CountersFollowTheStatusRegisters)
{
    gbyEnetEnabled = 0;
    board::phy_set_link(true);
    // Gets the negotiation for the new link done while there is no fault. With the remote fault
    // already set this poll would fail with -2.
    Poll();
    struct Step
    {
        bool fault, jabber;
        uint16_t errors;
        ULONG remote_faults, jabbers, receive_errors;
    };
    // The fault and jabber counters grow by one for each poll that sees the condition: two polls
    // with a fault give 2. The receive error value is the last reading and not a sum: 7, 9, 3, 0.
    const Step steps[] = {
        {false, false, 0, 0, 0, 0},
        {true, false, 7, 1, 0, 7},
        {true, true, 9, 2, 1, 9},
        {false, true, 3, 2, 2, 3},
        {false, false, 0, 2, 2, 0},
    };
    for (const Step& s : steps)
    {
        board::phy_set_remote_fault(s.fault);
        board::phy_set_jabber(s.jabber);
        board::phy_set_receive_errors(s.errors);
        EXPECT_EQ(Poll(), 1);
        EXPECT_EQ(g_phyRemoteFault, s.remote_faults);
        EXPECT_EQ(g_phyJabberDetect, s.jabbers);
        EXPECT_EQ(g_phyReceiveErrorCounter, s.receive_errors);
    }
}

// A negotiation holds the management interface to itself: a read asked for while the PHY is
// still in reset waits until the negotiation is over, and neither sees the other's registers.
TEST_F(NegotiationTest, ANegotiationIsNotInterleavedWithOtherAccess)
{
    // Keeps the PHY in reset for a while, which opens the gap in which the second thread asks for
    // its read.
    board::phy_set_reset_reads(5);
    std::vector<std::string> order;
    int result = 99, link = 99;
    const uint64_t start = txhost::ticks();
    InThread(
        [&]
        {
            nx_set_speed(101, 20);
            result = nx_negotiate_link_speed_and_configure();
            order.push_back("negotiated");
        });
    // Still 99: InThread came back because the negotiating thread is waiting, not because it has
    // finished.
    EXPECT_EQ(result, 99) << "the negotiation waits for the PHY's reset";
    EXPECT_FALSE(monitor_watchdog_enabled()) << "the watchdog is off while it negotiates";
    InThread(
        [&]
        {
            link = nx_get_phy_link_status();
            order.push_back("link read");
        });
    ASSERT_TRUE(txhost::advance_until([&] { return order.size() == 2; }, 1000));
    EXPECT_EQ(order, (std::vector<std::string>{"negotiated", "link read"}));
    EXPECT_TRUE(monitor_watchdog_enabled());
    EXPECT_GE(txhost::ticks() - start, 5u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(link, 4);
    // The mode for a wish of 100 Mbit/s full duplex, so the waiting link read did not disturb the
    // negotiated values.
    EXPECT_EQ(board::emac_register(board::kEmacMr1 - board::kEmacBase), 0x81780000u);
    EXPECT_EQ(console, "");
}
