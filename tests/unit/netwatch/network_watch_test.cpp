// The idle wait of a server thread over the board's Ethernet controller and PHY model, in
// virtual time: the counter watch, the link renegotiation with its cable-length judgement, and
// the network self-test with scripted echo answers.
#include "board.h"
#include "emac_phy.h"
#include "Managers.h"
#include "monitor.h"
#include "network_status.h"
#include "network_watch.h"
#include "nx_ppc405_ether.h"
#include "scratch_monitor.h"
#include "server_thread.h"
#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The tests run WaitForConnection, ReconfigureEthernet and the counter comparisons against a
// modelled board, and judge them by what they log, whom they ping and how often the link
// negotiates. SetUp puts capturing functions into the log, ping and trace hooks, which fill
// globals that the tests compare, often word for word. Code that may sleep runs in a kernel thread
// of its own, and time passes only as a test advances the clock, at 100 ticks a second. Between
// steps a test changes counters, PHY state or scripted answers, and Connect ends a running wait.
// Hooks, flags and settings are global, so SetUp puts them back to known values.
struct LogWrite
{
    std::string text;
    bool stamped;
};
std::vector<LogWrite> g_writes;

void CaptureLog(const char* szText, bool bTimestamp)
{
    // The text is copied into a string, so the caller may reuse its buffer after the call.
    g_writes.push_back({szText, bTimestamp});
}

// The scripted network: which addresses answer, and every address pinged in order.
std::map<unsigned long, bool> g_answers;
std::vector<unsigned long> g_pinged;
std::vector<unsigned long> g_traced;
std::function<void()> g_onPing; // runs inside each ping

// Answers from g_answers, with 1 for an answer and 0 for silence. The address is noted before
// anything else, so a ping that is then aborted still shows in g_pinged.
int ScriptedPing(unsigned long dwAddress, const bool& bAbort)
{
    g_pinged.push_back(dwAddress);
    if (g_onPing)
        g_onPing();
    // Read after g_onPing has run. As bAbort is a reference, a hook that raises the flag it refers
    // to cuts short this very ping.
    if (bAbort)
        return 0;
    // An address missing from the map counts as silent, like one mapped to false.
    auto it = g_answers.find(dwAddress);
    return it != g_answers.end() && it->second ? 1 : 0;
}

void ScriptedTrace(unsigned long dwAddress, const bool&)
{
    g_traced.push_back(dwAddress);
}

constexpr uint32_t kOwn = 0x0A000002;     // 10.0.0.2
constexpr uint32_t kPingIp = 0x0A000009;  // 10.0.0.9
constexpr uint32_t kGateway = 0x0A000001; // 10.0.0.1

// Sets up a fresh board, scratch monitor and virtual clock for each test, and keeps the storage of
// the kernel threads that the test starts.
class NetworkWatchTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        // The scratch directory has to exist before the board starts, because the board keeps its
        // state there.
        ASSERT_TRUE(scratch.Start(monitor_settings, "netwatch"));
        board_settings.state_dir = scratch.Dir();
        board_settings.serial.ptys = false;
        board::start(board_settings);
        txhost::start_scheduler();
        g_writes.clear();
        // The outside address is silent by default, so the tests that pass with these answers also
        // show that its silence does no harm.
        g_answers = {{kOwn, true}, {kPingIp, true}, {kGateway, true}, {NETWORK_OUTSIDE_ADDRESS, false}};
        g_pinged.clear();
        g_traced.clear();
        g_onPing = nullptr;
        g_pfnServerLogWrite = CaptureLog;
        g_pfnNetworkPing = ScriptedPing;
        g_pfnNetworkTraceRoute = ScriptedTrace;
        // Stays 1 until the first network test has run, and is then 0. The tests read it to tell
        // whether that has happened.
        first_network_test = 1;
        last_good_cable_length = 0;
        // In minutes. A test that wants the repeated network test within reach sets it to 1, and 0
        // turns network testing off.
        g_Enet.m_dwPingInterval = 60;
        g_Enet.m_bNetworkDebug = 0;
        g_Display.m_bBootDone = 0;
        // The port is the prefix of the wait's log lines and the counter rows, hence the "4001: "
        // in the expected texts.
        record_.port = 4001;
        record_.syn_received = 0;
        // The order matters: the addresses are pinged as listed, and the trace goes to the last
        // one.
        addresses_ = {kOwn, kPingIp, kGateway, NETWORK_OUTSIDE_ADDRESS};
        // This call appends to the list. It gives one set of rows here because GoogleTest builds a
        // new fixture, with an empty vars_, for each test.
        CreateDebugVars(vars_);
    }

    void TearDown() override
    {
        // Taken out first, so that nothing logged while the board stops reaches CaptureLog.
        g_pfnServerLogWrite = nullptr;
        board::stop();
        scratch.Stop();
        txhost::reset_for_tests();
    }

    // Starts fn in a kernel thread of its own and runs until every thread waits.
    TX_THREAD* InThread(std::function<void()> fn)
    {
        // The job is stored before the thread is created, since the thread gets only a pointer to
        // it and may run as soon as it exists.
        jobs_.push_back(std::move(fn));
        threads_.emplace_back();
        stacks_.emplace_back(16384);
        // Without captures the lambda converts to the plain function pointer the kernel wants. The
        // job's address travels in the thread's integer input.
        auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
        txhost::with_cpu(
            [&]
            {
                EXPECT_EQ(tx_thread_create(&threads_.back(), "test thread", entry,
                                           reinterpret_cast<ULONG_PTR>(&jobs_.back()), stacks_.back().data(),
                                           16384, 7, 7, TX_NO_TIME_SLICE, TX_AUTO_START),
                          TX_SUCCESS);
            });
        // A job that never sleeps has finished when this returns, so callers may let it write to
        // their locals and read them on the next line. One that sleeps goes on as the clock is
        // advanced.
        txhost::run_until_idle();
        return &threads_.back();
    }

    // Runs WaitForConnection in a thread of its own; done_ turns true when it returns.
    void StartWait()
    {
        // Cleared before the thread starts, because a wait that finds a request pending returns
        // inside InThread.
        done_ = false;
        wait_thread_ = InThread(
            [this]
            {
                WaitForConnection(&record_, addresses_, vars_, error_);
                done_ = true;
            });
    }
    // A connection request, as the listen callback signals it.
    void Connect()
    {
        // The flag must be up before the sleep is broken. Woken without it, the thread would find
        // no request and could go back to waiting.
        record_.syn_received = 1;
        txhost::with_cpu([this] { tx_thread_wait_abort(wait_thread_); });
        txhost::run_until_idle();
    }

    std::string LogText() const
    {
        std::string all;
        for (const auto& w : g_writes)
            all += w.text;
        return all;
    }
    // Counts how often a piece occurs in the joined log. The pieces may span two writes, since the
    // writes are joined without a separator.
    int Count(const std::string& piece) const
    {
        const std::string all = LogText();
        int n = 0;
        for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1))
            n++;
        return n;
    }

    testsupport::ScratchMonitor scratch;
    MonitorSettings monitor_settings;
    board::Settings board_settings;
    // Deques, because adding at the end leaves earlier elements where they are. The kernel and the
    // running threads hold pointers to these jobs, control blocks and stacks, which a growing
    // vector would move.
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
    SERVER_THREAD_STRUCT record_{};
    std::vector<uint32_t> addresses_;
    std::vector<DebugVar> vars_;
    // Handed to the wait by reference. It is true while the link counts as failed, and the tests
    // set or read it from outside.
    bool error_ = false;
    bool done_ = false;
    TX_THREAD* wait_thread_ = nullptr;
};

// The counter names as the sign's technicians know them, in display order.
const char* const kIpNames =
    "nx_ip_pings_received, nx_ip_pings_responded_to, nx_ip_pings_sent, nx_ip_ping_timeouts, "
    "nx_ip_ping_threads_suspended, nx_ip_ping_responses_received, nx_ip_packets_forwarded, "
    "nx_ip_packets_reassembled, nx_ip_reassembly_failures, nx_ip_invalid_packets, nx_ip_invalid_transmit_packets, "
    "nx_ip_invalid_receive_address, nx_ip_unknown_protocols_received, nx_ip_transmit_resource_errors_1, "
    "nx_ip_transmit_resource_errors_2, nx_ip_transmit_resource_errors_3, nx_ip_transmit_resource_errors_4, "
    "nx_ip_transmit_resource_errors_5, nx_ip_transmit_resource_errors_6, nx_ip_transmit_resource_errors_7, "
    "nx_ip_transmit_no_route_errors, nx_ip_receive_packets_dropped, nx_ip_receive_checksum_errors, "
    "nx_ip_send_packets_dropped, nx_ip_total_fragment_requests, nx_ip_successful_fragment_requests, "
    "nx_ip_fragment_failures, nx_ip_total_fragments_sent, nx_ip_total_fragments_received, "
    "nx_ip_arp_requests_sent, nx_ip_arp_requests_received, nx_ip_arp_responses_sent, "
    "nx_ip_arp_responses_received, nx_ip_arp_aged_entries, nx_ip_arp_invalid_messages, "
    "nx_ip_arp_static_entries, nx_ip_udp_packets_sent, nx_ip_udp_packets_received, nx_ip_udp_invalid_packets, "
    "nx_ip_udp_no_port_for_delivery, nx_ip_udp_receive_packets_dropped, nx_ip_udp_checksum_errors, "
    "nx_ip_tcp_packets_sent, nx_ip_tcp_packets_received, nx_ip_tcp_invalid_packets, "
    "nx_ip_tcp_receive_packets_dropped, nx_ip_tcp_checksum_errors, nx_ip_tcp_connections, "
    "nx_ip_tcp_passive_connections, nx_ip_tcp_active_connections, nx_ip_tcp_disconnections, "
    "nx_ip_tcp_connections_dropped, nx_ip_tcp_retransmit_packets, nx_ip_tcp_resets_received, "
    "nx_ip_tcp_resets_sent, nx_ip_icmp_total_messages_received, nx_ip_icmp_checksum_errors, "
    "nx_ip_icmp_invalid_packets, nx_ip_icmp_unhandled_messages, nx_ip_igmp_invalid_packets, "
    "nx_ip_igmp_reports_sent, nx_ip_igmp_queries_received, nx_ip_igmp_checksum_errors, "
    "nx_ip_igmp_groups_joined, nx_ip_rarp_requests_sent, nx_ip_rarp_responses_received, "
    "nx_ip_rarp_invalid_messages";

const char* const kDriverNames[] = {
    "EMAC RX: FIFO Overrun Error", "EMAC RX: Pause Packet Received", "EMAC RX: Bad Packet", "EMAC RX: Runt Packet",
    "EMAC RX: Short Event", "EMAC RX: Alignment Error", "EMAC RX: Bad FCS", "EMAC RX: Packet Too Long",
    "EMAC RX: Out of Range Error", "EMAC RX: In Range Error", "EMAC RX: Over Max MTU", "EMAC RX: Dropped Packet",
    "EMAC TX: Bad FCS", "EMAC TX: Bad Previous Packet", "EMAC TX: Loss of Carrier Sense",
    "EMAC TX: Excessive Deferral", "EMAC TX: Excessive Collisions", "EMAC TX: Late Collision",
    "EMAC TX: Multiple Collision", "EMAC TX: Single Collision", "EMAC TX: FIFO Underrun",
    "EMAC TX: Signal Quality Error", "EMAC IRQ: Overrun", "EMAC IRQ: Pause Packet", "EMAC IRQ: Bad Packet",
    "EMAC IRQ: Runt Packet", "EMAC IRQ: Short Event", "EMAC IRQ: Alignment Error", "EMAC IRQ: Bad FCS",
    "EMAC IRQ: Packet Too Long Error", "EMAC IRQ: Out of Range Error", "EMAC IRQ: In Range Error",
    "EMAC IRQ: Dead Bit Dependent Mode", "EMAC IRQ: Dead Bit 0", "EMAC IRQ: SQE Error 0",
    "EMAC IRQ: Transmit Error 0", "EMAC IRQ: Dead Bit 1", "EMAC IRQ: SQE Error 1", "EMAC IRQ: TransmitError 1",
    "EMAC IRQ: MMA Operation Succeeded", "EMAC IRQ: MMA Operation Failed", "MAL IRQ: TX Descriptor Error",
    "MAL IRQ: RX Descriptor Error", "MAL IRQ: RX System Error", "MAL IRQ: TX System Error",
    "MAL IRQ: System Error PLB", "PHY ERR: Remote Fault", "PHY ERR: Jabber Detect", "PHY ERR: RX Err Counter",
};

// Builds the line expected for one changed counter. The plus sign is fixed text, so a counter that
// fell by three ends in "(+-3)".
std::string Row(const std::vector<DebugVar>& vars, const std::string& name, uint32_t value, int difference)
{
    (void)vars;
    return "4001: " + name + " = " + std::to_string(value) + " (+" + std::to_string(difference) + ")\r\n";
}

} // namespace

TEST_F(NetworkWatchTest, TheWatchHoldsTheCountersInDisplayOrder)
{
    std::vector<std::string> expected;
    std::stringstream ip(kIpNames);
    // std::ws drops the blank after each comma. The last name ends with the text, and the read
    // after it fails and stops the loop.
    for (std::string name; std::getline(ip >> std::ws, name, ',');)
        expected.push_back(name);
    expected.insert(expected.end(), std::begin(kDriverNames), std::end(kDriverNames));
    // 67 stack counters and 49 driver counters. The check also guards the list above against a
    // lost name or comma before the rows are compared.
    ASSERT_EQ(expected.size(), 116u);
    ASSERT_EQ(vars_.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
    {
        EXPECT_EQ(vars_[i].name, expected[i]) << "row " << i;
        EXPECT_EQ(vars_[i].last_value, 0u);
    }
    // The seven transmit-resource rows sample the stack's seven counters in order; the driver's
    // rows its globals.
    EXPECT_EQ(vars_[13].counter, &g_Enet.m_IP.nx_ip_transmit_resource_errors_1);
    EXPECT_EQ(vars_[19].counter, &g_Enet.m_IP.nx_ip_transmit_resource_errors_7);
    // Row 67 is the first after the 67 stack rows, numbered from 0, and row 115 is the last.
    // Checking addresses matters because a right name over a wrong counter would still read 0
    // here.
    EXPECT_EQ(vars_[67].counter, &g_rxOverrunError);
    EXPECT_EQ(vars_[100].counter, &g_emacIsr_DeadBit0);
    EXPECT_EQ(vars_[115].counter, &g_phyReceiveErrorCounter);
    // Another call appends without emptying.
    CreateDebugVars(vars_);
    EXPECT_EQ(vars_.size(), 232u);
}

TEST_F(NetworkWatchTest, ComparisonsLogChangesOnlyWhenPrinting)
{
    auto it = vars_.begin() + 2; // nx_ip_pings_sent
    // The counter need not be zero after the board has started, so the cases count from what it
    // holds now.
    const uint32_t base = *it->counter;
    it->last_value = base;
    struct Case
    {
        const char* what;
        uint32_t value;
        bool print;
        std::string line;
        uint32_t stored;
    };
    // The cases depend on their order: each starts from the last_value the one before it left.
    // "Three lower" goes from base + 3 back to base, and so differs by -3.
    const Case cases[] = {
        {"unchanged", base, true, "", base},
        {"raised by three", base + 3, true, Row(vars_, "nx_ip_pings_sent", base + 3, 3), base + 3},
        {"three lower", base, true, Row(vars_, "nx_ip_pings_sent", base, -3), base},
        {"taken in silently", base + 7, false, "", base + 7},
        {"unchanged silently", base + 7, false, "", base + 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_writes.clear();
        *it->counter = c.value;
        // The return value is the number of characters written, thus 0 when nothing was logged.
        EXPECT_EQ(CompareDebugVar(&record_, it, c.print), c.line.size());
        EXPECT_EQ(LogText(), c.line);
        if (!c.line.empty())
        {
            EXPECT_TRUE(g_writes[0].stamped);
        }
        // The new value is stored even when printing is off, so a change taken in silently is not
        // reported by a later check.
        EXPECT_EQ(it->last_value, c.stored);
    }
    *it->counter = base;
}

TEST_F(NetworkWatchTest, CheckingTheListLogsInTableOrderOrOneNamedRow)
{
    // Takes the present values as the starting point, so that only the changes made below can be
    // logged.
    for (auto& v : vars_)
        v.last_value = *v.counter;
    const uint32_t bad = g_rxBadFCS, single = g_txSingleCollision;
    // The counters are raised in another order than the table's: the collision before the bad FCS.
    // The log must still follow the table.
    g_Enet.m_IP.nx_ip_tcp_connections += 2;
    g_txSingleCollision += 1;
    g_rxBadFCS += 5;
    const unsigned printed = CheckDebugVars(&record_, vars_, true, "");
    ASSERT_EQ(g_writes.size(), 3u) << LogText();
    EXPECT_EQ(g_writes[0].text, Row(vars_, "nx_ip_tcp_connections", g_Enet.m_IP.nx_ip_tcp_connections, 2));
    EXPECT_EQ(g_writes[1].text, Row(vars_, "EMAC RX: Bad FCS", bad + 5, 5));
    EXPECT_EQ(g_writes[2].text, Row(vars_, "EMAC TX: Single Collision", single + 1, 1));
    EXPECT_EQ(printed, g_writes[0].text.size() + g_writes[1].text.size() + g_writes[2].text.size());
    // The check before this one stored the new values, so a second look finds no difference.
    EXPECT_EQ(CheckDebugVars(&record_, vars_, true, ""), 0u);

    // A name compares that row only: not the longer name that begins the same.
    g_writes.clear();
    g_Enet.m_IP.nx_ip_tcp_connections += 1;
    g_Enet.m_IP.nx_ip_tcp_connections_dropped += 1;
    const unsigned named = CheckDebugVars(&record_, vars_, true, "nx_ip_tcp_connections");
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(named, g_writes[0].text.size());
    EXPECT_EQ(g_writes[0].text.find("4001: nx_ip_tcp_connections = "), 0u);
    // An unknown name matches no row. It writes nothing and returns 0, even though the raised
    // "dropped" counter is still waiting to be reported.
    EXPECT_EQ(CheckDebugVars(&record_, vars_, true, "no_such_counter"), 0u);
    // The check by name left this row's last_value alone, so its change is still there to be
    // logged now.
    const unsigned dropped = CheckDebugVars(&record_, vars_, true, "nx_ip_tcp_connections_dropped");
    ASSERT_EQ(g_writes.size(), 2u);
    EXPECT_EQ(dropped, g_writes[1].text.size());
}

TEST_F(NetworkWatchTest, RenegotiationJudgesTheCableAgainstTheLastGoodLength)
{
    struct Case
    {
        const char* what;
        int code, last_good;
        bool distrusted;
    };
    // A reading is distrusted when it is above the last good one and also 50 m or more. So 40 m
    // against 0 m passes because it is under 50, and 50 m against 50 m passes because it is no
    // greater.
    const Case cases[] = {
        {"60 m against 40 m", 6, 40, true}, {"50 m against 40 m", 5, 40, true}, {"70 m against 0 m", 7, 0, true},
        {"40 m against 0 m", 4, 0, false},  {"50 m against 50 m", 5, 50, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_writes.clear();
        g_pinged.clear();
        // The code counts steps of 10 m, so code 6 reads as 60 m.
        board::phy_set_cable_code(c.code);
        const int before = board::phy_negotiations();
        bool failed = false;
        InThread([&] { failed = ReconfigureEthernet(&record_, addresses_, c.last_good); });
        // One call negotiates exactly once, whether or not its result is believed.
        EXPECT_EQ(board::phy_negotiations(), before + 1);
        EXPECT_EQ(failed, c.distrusted);
        std::string expected = "Auto-negotiation says it succeeded...\r\n"
                               "Estimated Cable Length (resolution 10m) " +
                               std::to_string(10 * c.code) +
                               "m\r\n"
                               "Last Known Good Connection Estimated Cable Length was " +
                               std::to_string(c.last_good) + "m\r\n";
        if (c.distrusted)
            expected += "Don't trust a cable reading > the last known good one. If it is greater, check if it is "
                        "under 50. Seen this with false positives. Keep trying.\r\n\n";
        else
            expected += "Attempting to ping something...\r\nLink should be good...\r\n\n";
        EXPECT_EQ(LogText(), expected);
        // The outside address proves nothing about the link and is not pinged.
        const std::vector<unsigned long> pinged =
            c.distrusted ? std::vector<unsigned long>{} : std::vector<unsigned long>{kOwn, kPingIp, kGateway};
        EXPECT_EQ(g_pinged, pinged);
    }
}

TEST_F(NetworkWatchTest, RenegotiationFailuresAndASilentAddressKeepTheLinkFailed)
{
    // A silent configured address: the pings stop there.
    g_answers[kPingIp] = false;
    bool failed = false;
    InThread([&] { failed = ReconfigureEthernet(&record_, addresses_, 0); });
    EXPECT_TRUE(failed);
    // The gateway comes after the silent address and is never tried, as one missing answer already
    // settles the result.
    EXPECT_EQ(g_pinged, (std::vector<unsigned long>{kOwn, kPingIp}));
    EXPECT_EQ(Count("Link should be good"), 0);

    // An auto-negotiation that never completes.
    g_writes.clear();
    board::phy_set_endless_negotiation(true);
    InThread([&] { failed = ReconfigureEthernet(&record_, addresses_, 0); });
    EXPECT_TRUE(failed);
    // After the timeout no cable length is estimated and nothing is pinged, so this is the whole
    // log.
    EXPECT_EQ(LogText(), "Auto-negotiation has FAILED (timeout). Link should transition down.\r\n\r\n");
    board::phy_set_endless_negotiation(false);

    // A PHY that cannot be read.
    g_writes.clear();
    board::phy_set_access(board::PhyAccess::NoAnswer);
    // The cases before left this true, so it is cleared to make the check below prove something.
    failed = false;
    InThread([&] { failed = ReconfigureEthernet(&record_, addresses_, 0); });
    // Moves the clock on before the result is read, so that a call which sleeps between its tries
    // can finish.
    txhost::advance(1000);
    EXPECT_TRUE(failed);
    // A search from the end limited to position 0 means "starts with". The error number itself is
    // left open, only its minus sign is fixed.
    EXPECT_EQ(LogText().rfind("FAILED to Reconfigure Ethernet. err=-", 0), 0u) << LogText();
    EXPECT_EQ(LogText().substr(LogText().size() - 4), "\r\n\r\n");
}

TEST_F(NetworkWatchTest, WithoutAnIntervalTheWaitOnlySleeps)
{
    // Debugging is on and the boot is done, so the interval of 0 is the only thing that holds back
    // the network test and the counter watch.
    g_Enet.m_dwPingInterval = 0;
    g_Enet.m_bNetworkDebug = 1;
    g_Display.m_bBootDone = 1;
    board::phy_set_cable_code(3);
    StartWait();
    g_Enet.m_IP.nx_ip_tcp_connections += 1;
    // Five seconds, so the thread has woken several times. It logs the sleeping line once all the
    // same, and says nothing of the raised counter.
    txhost::advance(500);
    EXPECT_FALSE(done_);
    EXPECT_EQ(LogText(), "4001: No detected pending connection. SLEEPING thread and re-checking. 1s intervals.\r\n\n");
    Connect();
    ASSERT_TRUE(done_);
    EXPECT_EQ(LogText(), "4001: No detected pending connection. SLEEPING thread and re-checking. 1s intervals.\r\n\n"
                         "4001: Sleeping thread woken by NetX.\r\n"
                         "Estimated Cable Length (resolution 10m) 30m\r\n");
    EXPECT_TRUE(g_pinged.empty());
    EXPECT_EQ(first_network_test, 1);
    // The cable reading made when a connection arrives becomes the last good length, which later
    // readings are judged against.
    EXPECT_EQ(last_good_cable_length, 30);
}

TEST_F(NetworkWatchTest, ARequestAlreadyPendingEndsTheWaitAtOnceAndClearsTheError)
{
    // Raised before the wait starts, so the thread never sleeps and the log has neither the
    // sleeping nor the waking line.
    record_.syn_received = 1;
    error_ = true;
    board::phy_set_access(board::PhyAccess::NoAnswer);
    const int before = board::phy_negotiations();
    StartWait();
    ASSERT_TRUE(done_);
    // A PHY that cannot be read gives -10 m, unchanged.
    EXPECT_EQ(LogText(), "Estimated Cable Length (resolution 10m) -10m\r\n");
    // A pending request counts as proof of a working link, so the error is cleared without a
    // renegotiation.
    EXPECT_FALSE(error_);
    EXPECT_EQ(board::phy_negotiations(), before);
    // The failed reading is stored like any other, without a check for the negative value.
    EXPECT_EQ(last_good_cable_length, -10);
}

TEST_F(NetworkWatchTest, TheFirstTestComesOnceTheStartUpScreensAreDoneThenEveryInterval)
{
    g_Enet.m_dwPingInterval = 1;
    const int before = board::phy_negotiations();
    StartWait();
    txhost::advance(300);
    EXPECT_TRUE(g_pinged.empty()) << "no test before the start-up screens are done";
    g_Display.m_bBootDone = 1;
    txhost::advance(100);
    // Here the outside address is pinged too, unlike after a renegotiation, which leaves it out.
    EXPECT_EQ(g_pinged, (std::vector<unsigned long>{kOwn, kPingIp, kGateway, NETWORK_OUTSIDE_ADDRESS}));
    EXPECT_EQ(Count("4001: No activity for 0 mins. Running network testing.\r\n"), 1) << LogText();
    EXPECT_EQ(Count("4001: Network testing completed.\r\n\r\n"), 1);
    // The outside address's silence is noted and fails nothing.
    EXPECT_EQ(Count("TEST FAILED"), 0);
    EXPECT_EQ(board::phy_negotiations(), before);
    EXPECT_EQ(first_network_test, 0);
    EXPECT_FALSE(error_);

    // The next test after sixty idle seconds.
    g_pinged.clear();
    // The first test ran at some point in the last 100 ticks, so at most 6000 ticks have passed
    // since, and the minute is not yet over. The 200 ticks that follow carry the clock past it.
    txhost::advance(5900);
    EXPECT_TRUE(g_pinged.empty());
    txhost::advance(200);
    EXPECT_EQ(g_pinged.size(), 4u);
    EXPECT_EQ(Count("4001: No activity for 1 mins. Running network testing.\r\n"), 1);
    // The sleeping line comes once for the whole wait, not again after each network test.
    EXPECT_EQ(Count("No detected pending connection"), 1);
    Connect();
    EXPECT_TRUE(done_);
}

TEST_F(NetworkWatchTest, ASilentFarEndRenegotiatesEverySecondUntilItAnswers)
{
    g_Enet.m_dwPingInterval = 1;
    g_Display.m_bBootDone = 1;
    g_answers[kPingIp] = false;
    const int before = board::phy_negotiations();
    StartWait();
    txhost::advance(50);
    // With the start-up screens done, the first test runs as soon as the wait begins, and its
    // failure leads straight to a renegotiation.
    EXPECT_EQ(Count("4001: TEST FAILED. Reconfiguring Ethernet.\r\n"), 1) << LogText();
    EXPECT_EQ(board::phy_negotiations(), before + 1);
    EXPECT_TRUE(error_);
    txhost::advance(300);
    const int renegotiations = board::phy_negotiations() - before;
    EXPECT_GE(renegotiations, 3);
    // The first renegotiation is announced by the "TEST FAILED" line, and each later one by this
    // line, hence one fewer.
    EXPECT_EQ(Count("4001: There was an error previously detected. Reconfiguring Ethernet.\r\n"), renegotiations - 1);
    EXPECT_EQ(Count("Link should be good"), 0);
    // The far end comes back.
    g_answers[kPingIp] = true;
    // Two seconds take in at least one more try, whose pings now succeed and clear the error.
    txhost::advance(200);
    EXPECT_EQ(Count("Link should be good...\r\n\n"), 1);
    EXPECT_FALSE(error_);
    const int settled = board::phy_negotiations();
    // Five seconds, well inside the one-minute interval. A working link is left alone until the
    // next test is due.
    txhost::advance(500);
    EXPECT_EQ(board::phy_negotiations(), settled);
    Connect();
    EXPECT_TRUE(done_);
}

TEST_F(NetworkWatchTest, AConnectionDuringTheTestStopsThePingsAndIsServedAtOnce)
{
    g_Enet.m_dwPingInterval = 1;
    g_Display.m_bBootDone = 1;
    const int before = board::phy_negotiations();
    // The request comes while the configured address is being pinged.
    g_onPing = [this]
    {
        // ScriptedPing notes the address before it calls this hook, so a size of 2 means that the
        // second address, kPingIp, is being pinged.
        if (g_pinged.size() == 2)
            record_.syn_received = 1;
    };
    StartWait();
    // The clock was not advanced, so a single sleep after the test would have left this false.
    EXPECT_TRUE(done_) << "no sleep after the test";
    EXPECT_EQ(g_pinged, (std::vector<unsigned long>{kOwn, kPingIp}));
    // The ping that was broken off returned 0 like an unanswered one. With a request pending this
    // does not count as a failure, so nothing is renegotiated.
    EXPECT_EQ(Count("TEST FAILED"), 0);
    EXPECT_EQ(board::phy_negotiations(), before);
    EXPECT_EQ(Count("4001: Network testing completed.\r\n\r\n"), 1);
    EXPECT_FALSE(error_);
}

TEST_F(NetworkWatchTest, WithDebuggingCountersAreWatchedEverySecondAfterTheFirstTest)
{
    g_Enet.m_dwPingInterval = 1;
    g_Enet.m_bNetworkDebug = 1;
    StartWait();
    // Before the first test the counters are taken in silently.
    g_Enet.m_IP.nx_ip_udp_packets_sent += 4;
    txhost::advance(200);
    // The text " (+" stands in every counter row, so its absence shows that no change was logged.
    EXPECT_EQ(Count(" (+"), 0) << LogText();
    g_Display.m_bBootDone = 1;
    txhost::advance(100);
    ASSERT_EQ(first_network_test, 0);
    // The trace goes to the last test address.
    EXPECT_EQ(g_traced, std::vector<unsigned long>{NETWORK_OUTSIDE_ADDRESS});
    // Three counters within one second: three lines in table order, then one empty line.
    g_writes.clear();
    // Raised first but expected last, because the rows are compared in table order and not in the
    // order of change.
    g_phyJabberDetect += 1;
    g_Enet.m_IP.nx_ip_pings_received += 2;
    g_Enet.m_IP.nx_ip_arp_requests_sent += 1;
    // One second, so one round of the watch sees all three changes together and closes them with a
    // single empty line.
    txhost::advance(100);
    ASSERT_EQ(g_writes.size(), 4u) << LogText();
    EXPECT_EQ(g_writes[0].text.find("4001: nx_ip_pings_received = "), 0u);
    EXPECT_EQ(g_writes[1].text.find("4001: nx_ip_arp_requests_sent = "), 0u);
    EXPECT_EQ(g_writes[2].text.find("4001: PHY ERR: Jabber Detect = "), 0u);
    EXPECT_EQ(g_writes[3].text, "\r\n");
    EXPECT_FALSE(g_writes[3].stamped);
    // A quiet second logs nothing.
    g_writes.clear();
    txhost::advance(100);
    EXPECT_TRUE(g_writes.empty()) << LogText();
    Connect();
    EXPECT_TRUE(done_);
}
