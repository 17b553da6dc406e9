// Ping and trace route of the booted firmware over a chain of namespaces: the controller (ctl)
// behind two forwarding routers (r1, r2) and a target (tgt). traceroute -I -n from the
// controller's namespace is the reference hop list; nftables silences a router; iputils-ping
// from r1 checks that the controller answers echoes; r1 and r2 route a network to each other,
// a loop that no echo survives. The namespaces are removed after every test, also after a
// failure.
#include "card_firmware_test.h"
#include "Comm.h"

#include "Managers.h"
#include "TraceRoute.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "nx_icmp_ttl.h"

#include <future>
#include <memory>
#include <regex>
#include <vector>

using namespace testsupport;

namespace
{

// Three links: ctl-r1 (the pair's own net), r1-r2 and r2-tgt.
const char* const kMidNet = "172.31.1";
const char* const kFarNet = "172.31.2";
// Routed from r1 to r2 and back again.
const char* const kLoopNet = "172.31.9";

// Builds the routed path on top of a NamespacePair, whose peer namespace serves as r1. A failure
// is kept in error rather than thrown, so the object counts as constructed and its destructor
// still removes whatever a half-finished build left behind.
class RouterChain
{
  public:
    RouterChain()
    {
        if (!pair.ok())
        {
            error = pair.error();
            return;
        }
        // The names go into shell command lines, so r1, r2 and tgt hold the quoted forms, and r2ns
        // and tgtns the plain ones. Both added names derive from the pair's peer name.
        r1 = Quote(pair.peer_ns());
        r2ns = pair.peer_ns() + "-r2";
        tgtns = pair.peer_ns() + "-t";
        r2 = Quote(r2ns);
        tgt = Quote(tgtns);
        // The order matters: a namespace must exist before a veth end is put into it, and a
        // gateway is accepted only once the interface leading to it has an address and is up, so
        // the routes come last. The default routes of r2 and tgt carry the replies back. r2 has no
        // route of its own for kLoopNet, so its default returns those packets to r1, which closes
        // the loop.
        const std::vector<std::string> steps = {
            "ip netns add " + r2,
            "ip netns add " + tgt,
            "ip link add ra netns " + r1 + " type veth peer name rb netns " + r2,
            "ip link add rc netns " + r2 + " type veth peer name td netns " + tgt,
            "ip -n " + r1 + " addr add " + std::string(kMidNet) + ".1/24 dev ra",
            "ip -n " + r2 + " addr add " + std::string(kMidNet) + ".2/24 dev rb",
            "ip -n " + r2 + " addr add " + std::string(kFarNet) + ".1/24 dev rc",
            "ip -n " + tgt + " addr add " + std::string(kFarNet) + ".2/24 dev td",
            "ip -n " + r1 + " link set ra up",
            "ip -n " + r2 + " link set lo up",
            "ip -n " + r2 + " link set rb up",
            "ip -n " + r2 + " link set rc up",
            "ip -n " + tgt + " link set lo up",
            "ip -n " + tgt + " link set td up",
            "ip netns exec " + r1 + " sysctl -qw net.ipv4.ip_forward=1",
            "ip netns exec " + r2 + " sysctl -qw net.ipv4.ip_forward=1",
            "ip -n " + r1 + " route add " + std::string(kFarNet) + ".0/24 via " + kMidNet + ".2",
            "ip -n " + r1 + " route add " + std::string(kLoopNet) + ".0/24 via " + kMidNet + ".2",
            "ip -n " + r2 + " route add default via " + std::string(kMidNet) + ".1",
            "ip -n " + tgt + " route add default via " + std::string(kFarNet) + ".1",
        };
        // Stops at the first failing command and keeps its text and output, which SetUp prints as
        // the reason for the failure.
        for (const auto& step : steps)
        {
            std::string out;
            if (Shell(step, &out) != 0)
            {
                error = step + ": " + out;
                return;
            }
        }
    }
    // Deleting a namespace also destroys the veth ends in it, and with them their peers, so no
    // link needs removing by hand. This body runs before the pair member is destroyed, so r1 is
    // still there at this point.
    ~RouterChain()
    {
        Shell("ip netns delete " + tgt + " 2>/dev/null");
        Shell("ip netns delete " + r2 + " 2>/dev/null");
    }

    NamespacePair pair;
    std::string error, r1, r2, tgt, r2ns, tgtns;
};

std::string Text(uint32_t a)
{
    return NamespacePair::Text(a);
}

// Boots the firmware inside the controller's namespace with r1 as its gateway. Tests then run
// firmware calls in a kernel thread through Run and judge them by the console text, the return
// value and the ticks taken.
class TraceRouteTest : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        std::string why = NamespacePair::Unavailable();
        // A machine without the tools or the namespaces skips the test. Once these are present, a
        // chain that cannot be built is a failure.
        if (why.empty() && Shell("command -v traceroute nft ping >/dev/null 2>&1") != 0)
            why = "needs traceroute, nftables and iputils-ping (scripts/install-deps)";
        if (!why.empty())
            GTEST_SKIP() << why;
        chain_ = std::make_unique<RouterChain>();
        ASSERT_TRUE(chain_->error.empty()) << chain_->error;
        // Entered before the boot, so that the firmware's network side comes up in the
        // controller's namespace. The traceroute command later started without "ip netns exec"
        // relies on this too.
        ASSERT_TRUE(chain_->pair.EnterController());
        CardFirmwareTest::SetUp();
        // Keeps "Comm Tasks" from bringing the link up by itself; InitNX below does it once the
        // environment and the ICMP setting are in place.
        g_Comm.m_pfnEthernetLink = nullptr;
        BootMounted(dir_ + "/card.img", 64);
        // A fatal assertion inside BootMounted returns only from that function, so SetUp has to
        // check for it before going on.
        if (HasFatalFailure())
            return;
        NamespacePair& pair = chain_->pair;
        nxhost::set_bind_address(0);
        nxhost::set_link_interface(pair.controller_link());
        // Each network a test addresses is listed, including the looped one that no host lives in.
        ASSERT_TRUE(nxhost::allow_network(pair.subnet()));
        ASSERT_TRUE(nxhost::allow_network(std::string(kMidNet) + ".0/24"));
        ASSERT_TRUE(nxhost::allow_network(std::string(kFarNet) + ".0/24"));
        ASSERT_TRUE(nxhost::allow_network(std::string(kLoopNet) + ".0/24"));
        SetEnv("ETHERADD", "00:11:22:33:44:55");
        SetEnv("IPADD", Text(pair.controller_address()));
        SetEnv("NETMASK", "255.255.255.0");
        // The gateway is r1, which is why r1 is hop 1 of each trace that leaves the controller's
        // own net.
        SetEnv("GIPADD", Text(pair.peer_address()));
        // Must precede InitNX. The call is virtual and made from SetUp, not from a constructor, so
        // a derived fixture's override takes effect.
        g_Enet.m_bIcmp = IcmpSetting();
        int result = 99;
        ASSERT_TRUE(InThread([&] { result = g_Enet.InitNX(); }));
        ASSERT_EQ(result, 0);
        // The link watch reports the link once; the tests' own lines come after it.
        AdvanceUntil([this] { return ConsoleText().find("link enabled") != std::string::npos; }, 3000);
        Advance(10);
    }

    // The firmware goes down first, while its interface still exists; only then is the link name
    // cleared and the chain with its namespaces destroyed.
    void TearDown() override
    {
        CardFirmwareTest::TearDown();
        nxhost::set_link_interface("");
        chain_.reset();
    }

    virtual uint8_t IcmpSetting() const { return 1; }

    static void SetEnv(const char* name, const std::string& value)
    {
        ASSERT_TRUE(InThread([&] { mon_setenv(name, value.c_str()); }));
    }

    // What the console printed while the job ran, and the ticks it took.
    std::string Run(const std::function<void()>& job, ULONG* ticks = nullptr)
    {
        // The console text only grows during a job, so its length beforehand marks where the job's
        // own output starts.
        const size_t before = ConsoleText().size();
        const ULONG start = tx_time_get();
        EXPECT_TRUE(InThread(job, 200000));
        if (ticks != nullptr)
            *ticks = tx_time_get() - start;
        return ConsoleText().substr(before);
    }

    // The hop addresses of the trace lines, in order.
    static std::vector<std::string> Hops(const std::string& text)
    {
        std::vector<std::string> hops;
        static const std::regex line(R"((\d+)  (<10ms|\d+ms)  (\d+\.\d+\.\d+\.\d+)\r\n)");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            hops.push_back((*it)[1].str() + " " + (*it)[3].str());
        return hops;
    }

    std::string Tgt() const { return std::string(kFarNet) + ".2"; }

    std::unique_ptr<RouterChain> chain_;
};

// Two pings waiting at once, each in a kernel thread of its own.
struct Waiting
{
    TX_THREAD thread;
    char stack[16384];
    // A value the test does not expect from the ping, so a status that was never written stands
    // out.
    UINT status = 0xFF;
    NX_PACKET* answer = nullptr;
    bool done = false;
};
Waiting g_waiting[2];

void WaitingPing(ULONG_PTR i)
{
    // The payload length of 11 leaves out the terminating zero. The wait of 500 ticks is 5 s, at
    // 10 ms a tick. done is set last, so status and answer are valid once it is true.
    Waiting& w = g_waiting[i];
    char payload[] = "TRACE-ROUTE";
    w.status = _nxe_icmp_ping_ttl(g_Enet.IpInstance(), 0xAC1F0263ul /* 172.31.2.99 */, payload, 11, &w.answer,
                                  500, 0);
    w.done = true;
}

// A router's time-exceeded message quoting the echo request with the sequence.
void TimeExceeded(ULONG dwFrom, ULONG dwSequence)
{
    NX_IP* ip = g_Enet.IpInstance();
    NX_PACKET* p = nullptr;
    ASSERT_EQ(nx_packet_allocate(ip->nx_ip_default_packet_pool, &p, NX_IP_PACKET, NX_NO_WAIT), NX_SUCCESS);
    // 8 bytes of ICMP header (type 11, code 0), the quoted 20-byte IP header and the first 8 bytes
    // of the quoted echo: 36 in all.
    UCHAR m[8 + 20 + 8] = {11, 0};
    // IP version 4 with a header of 5 words, 20 bytes, which puts the quoted echo at offset 8 + 20
    // = 28.
    m[8] = 0x45;
    m[8 + 9] = 1; // ICMP
    UCHAR* echo = m + 28;
    echo[0] = 8;
    // The echo's identifier is the low half of the controller's address: an address ending in .1.2
    // gives 0x0102.
    echo[4] = static_cast<UCHAR>(ip->nx_ip_address >> 8);
    echo[5] = static_cast<UCHAR>(ip->nx_ip_address);
    echo[6] = static_cast<UCHAR>(dwSequence >> 8);
    echo[7] = static_cast<UCHAR>(dwSequence);
    // The Internet checksum over the whole message, with its own field still zero. With identifier
    // 0x0102 and sequence 5 the words 0x0B00, 0x4500, 0x0001, 0x0800, 0x0102 and 0x0005 add up to
    // 0x5908, and the complement 0xA6F7 goes into bytes 2 and 3. Carries above 16 bits are folded
    // back in first.
    ULONG sum = 0;
    for (size_t i = 0; i < sizeof m; i += 2)
        sum += static_cast<ULONG>(m[i] << 8 | m[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    m[2] = static_cast<UCHAR>(~sum >> 8);
    m[3] = static_cast<UCHAR>(~sum);
    ASSERT_EQ(nx_packet_data_append(p, m, sizeof m, ip->nx_ip_default_packet_pool, NX_NO_WAIT), NX_SUCCESS);
    // The message skips the IP layer and is handed straight to ICMP processing, so the source
    // address that layer would have filled in is set by hand.
    p->nx_packet_ip_source = dwFrom;
    _nx_icmp_packet_process(ip, p);
}

} // namespace

TEST_F(TraceRouteTest, TimeExceededWakesThePingItQuotes)
{
    const ULONG router = chain_->pair.peer_address();
    ASSERT_TRUE(InThread(
        [&]
        {
            NX_IP* ip = g_Enet.IpInstance();
            for (ULONG_PTR i = 0; i < 2; i++)
                tx_thread_create(&g_waiting[i].thread, "waiting ping", WaitingPing, i, g_waiting[i].stack,
                                 sizeof g_waiting[i].stack, 12, 12, 0, TX_AUTO_START);
            // Gives both threads time to send and suspend; the count checked next guarantees that
            // the list walk below finds a second entry.
            tx_thread_sleep(5);
            ASSERT_EQ(ip->nx_ip_icmp_ping_suspended_count, 2u);
            // The list is in order of suspension, so the entry after its head is the ping of
            // g_waiting[1]. Quoting the later one shows that the match goes by sequence and not by
            // who waited longest.
            const ULONG second = ip->nx_ip_icmp_ping_suspension_list->nx_icmp_ping_next->nx_icmp_ping_sequence;
            TimeExceeded(router, second);
            tx_thread_sleep(5);
            EXPECT_FALSE(g_waiting[0].done);
            EXPECT_TRUE(g_waiting[1].done);
            EXPECT_EQ(g_waiting[1].status, NX_NO_RESPONSE);
            ASSERT_NE(g_waiting[1].answer, nullptr);
            EXPECT_EQ(g_waiting[1].answer->nx_packet_ip_source, router);
            // One quoting a sequence nobody waits for wakes nobody.
            TimeExceeded(router, second + 100);
            tx_thread_sleep(5);
            EXPECT_FALSE(g_waiting[0].done);
            // Longer than the 500 ticks the first ping waits, so it has run into its own timeout
            // by now and returns without a packet.
            tx_thread_sleep(600);
            EXPECT_TRUE(g_waiting[0].done);
            EXPECT_EQ(g_waiting[0].status, NX_NO_RESPONSE);
            EXPECT_EQ(g_waiting[0].answer, nullptr);
            EXPECT_EQ(ip->nx_ip_icmp_ping_suspended_count, 0u);
            // The woken ping handed the router's packet to its caller, who has to give it back to
            // the pool.
            nx_packet_release(g_waiting[1].answer);
        }));
}

TEST_F(TraceRouteTest, TraceListsTheHopsTracerouteSees)
{
    std::string reference;
    // One probe per hop gives one line per hop. The heading does not start with a number and an
    // unanswered hop has no address, so the pattern below passes over both.
    Shell("traceroute -I -n -q 1 -w 2 " + Tgt(), &reference);
    std::vector<std::string> expected;
    static const std::regex hop(R"(^\s*(\d+)\s+(\d+\.\d+\.\d+\.\d+))");
    for (const auto& l : Lines(reference))
    {
        std::smatch m;
        if (std::regex_search(l, m, hop))
            expected.push_back(m[1].str() + " " + m[2].str());
    }
    // The reference is pinned as well: otherwise an empty list from a failed traceroute could
    // agree with an equally empty trace.
    ASSERT_EQ(expected, (std::vector<std::string>{"1 " + Text(chain_->pair.peer_address()),
                                                  "2 " + std::string(kMidNet) + ".2", "3 " + Tgt()}))
        << reference;

    std::string target = Tgt();
    const std::string out = Run([&] { g_TraceRoute.TraceRoute(target.data(), 1); });
    EXPECT_EQ(out.rfind("\rTracing route to [" + Tgt() + "]\n", 0), 0u) << out;
    EXPECT_EQ(Hops(out), expected) << out;
    EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
}

TEST_F(TraceRouteTest, PingGetsTheReplyAndADeadHostFourTimeouts)
{
    std::string target = Tgt();
    int answered = -1;
    std::string out = Run([&] { answered = g_TraceRoute.Ping(target.data(), 1, nullptr); });
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(std::regex_match(out, std::regex("Pinging \\[" + Tgt() +
                                                 "\\]\r\nReply from  " + Tgt() + "  Time (<10|\\d+)ms\r\n")))
        << out;

    // Nobody holds .99 behind r2.
    std::string dead = std::string(kFarNet) + ".99";
    ULONG ticks = 0;
    out = Run([&] { answered = g_TraceRoute.Ping(dead.data(), 1, nullptr); }, &ticks);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(out, "Pinging [" + dead + "]\r\nTimeout 0x29\r\nTimeout 0x29\r\nTimeout 0x29\r\nPing failed 0x29\r\n");
    // Four echoes of 500 ticks each make 2000; the other 200 are slack. The first three print
    // "Timeout" and the fourth "Ping failed".
    EXPECT_GE(ticks, 2000u);
    EXPECT_LT(ticks, 2200u);

    // A malformed address sends nothing; a trace to it is refused on every echo.
    char malformed[] = "10.1.2";
    out = Run([&] { answered = g_TraceRoute.Ping(malformed, 1, nullptr); });
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(out, "Pinging [0.0.0.0]\r\n");
    out = Run([&] { g_TraceRoute.TraceRoute(malformed, 1); });
    EXPECT_EQ(out, "\rTracing route to [0.0.0.0]\nTimeout 0x21\r\nTimeout 0x21\r\nTimeout 0x21\r\nTrace failed 0x21\r\n");
}

TEST_F(TraceRouteTest, ASilentRouterIsATimeoutAndTheTraceGoesOn)
{
    // The output hook sees only packets r1 creates itself. Echoes, replies and r2's time-exceeded
    // messages are forwarded, so they still pass and only hop 1 falls silent.
    ASSERT_EQ(Shell("ip netns exec " + chain_->r1 +
                    " nft 'add table inet quiet; add chain inet quiet out { type filter hook output priority 0; };"
                    " add rule inet quiet out icmp type time-exceeded drop'"),
              0);
    std::string target = Tgt();
    const std::string out = Run([&] { g_TraceRoute.TraceRoute(target.data(), 1); });
    EXPECT_NE(out.find("\nTimeout 0x29\r\n2  "), std::string::npos) << out;
    EXPECT_EQ(Hops(out), (std::vector<std::string>{"2 " + std::string(kMidNet) + ".2", "3 " + Tgt()})) << out;
}

TEST_F(TraceRouteTest, TheControllerAnswersEchoRequests)
{
    // The ping command blocks in real time while the firmware answers only as its virtual time
    // advances, so the command runs on another thread and this one keeps the clock going.
    auto ping = std::async(std::launch::async,
                           [this]
                           {
                               return Shell("ip netns exec " + chain_->r1 + " ping -c 1 -W 5 " +
                                            Text(chain_->pair.controller_address()) + " >/dev/null 2>&1");
                           });
    AdvanceUntil([&] { return ping.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
                 100000);
    EXPECT_EQ(ping.get(), 0);
}

// A trace sends its echoes with small times to live; a ping after it sends its own with the
// plain ping's, and reaches a target two hops away.
TEST_F(TraceRouteTest, APingAfterATraceStillReachesTheTarget)
{
    std::string target = Tgt();
    std::string router = Text(chain_->pair.peer_address());
    int answered = -1;
    std::string out = Run([&] { answered = g_TraceRoute.Ping(target.data(), 1, nullptr); });
    EXPECT_EQ(answered, 1) << out;
    // r1 is the first hop, so this trace ends with a time to live of 1. Were that value to stick,
    // the next ping's echoes would die at r1 and print timeouts.
    out = Run([&] { g_TraceRoute.TraceRoute(router.data(), 1); });
    EXPECT_EQ(Hops(out), (std::vector<std::string>{"1 " + router})) << out;
    out = Run([&] { answered = g_TraceRoute.Ping(target.data(), 1, nullptr); });
    EXPECT_EQ(answered, 1) << out;
    EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
}

// An echo caught in a routing loop comes back as a router's time-exceeded message, which ends
// that echo's wait at once: four echoes in well under the 20 s of four unanswered ones.
TEST_F(TraceRouteTest, ATimeExceededEndsAPlainPingsEchoAtOnce)
{
    std::string looped = std::string(kLoopNet) + ".1";
    int answered = -1;
    ULONG ticks = 0;
    const std::string out = Run([&] { answered = g_TraceRoute.Ping(looped.data(), 1, nullptr); }, &ticks);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(out, "Pinging [" + looped +
                       "]\r\nTimeout 0x29\r\nTimeout 0x29\r\nTimeout 0x29\r\nPing failed 0x29\r\n");
    // At 10 ms a tick this is under 1 s, where four echoes waiting out their 500 ticks would take
    // 2000. The printed status is the same 0x29 in both cases, so only the time tells them apart.
    EXPECT_LT(ticks, 100u);
}

namespace
{

// Pings of several threads at once: each in a kernel thread of its own.
struct Pinger
{
    TX_THREAD thread;
    char stack[16384];
    std::string host;
    // Doubles as the completion flag: -1 while the ping runs, then its result of 0 or 1.
    int answered = -1;
};
Pinger g_pingers[3];

void PingerEntry(ULONG_PTR i)
{
    Pinger& p = g_pingers[i];
    p.answered = g_TraceRoute.Ping(p.host.data(), 1, nullptr);
}

} // namespace

// A ping runs while others wait for their answers (the self-tests of several server threads,
// the console): each has its own round-trip timer, and each gets its own verdict.
TEST_F(TraceRouteTest, PingsOfSeveralThreadsRunSideBySide)
{
    g_pingers[0].host = std::string(kFarNet) + ".99"; // nobody
    g_pingers[1].host = Tgt();
    g_pingers[2].host = Text(chain_->pair.peer_address());
    for (Pinger& p : g_pingers)
        p.answered = -1;
    const std::string out = Run(
        [&]
        {
            for (ULONG_PTR i = 0; i < 3; i++)
                tx_thread_create(&g_pingers[i].thread, "pinger", PingerEntry, i, g_pingers[i].stack,
                                 sizeof g_pingers[i].stack, 12, 12, 0, TX_AUTO_START);
            // Sleeping between looks lets the pinger threads run. The thread with the dead host
            // finishes last, after its four full waits.
            while (g_pingers[0].answered < 0 || g_pingers[1].answered < 0 || g_pingers[2].answered < 0)
                tx_thread_sleep(10);
            for (Pinger& p : g_pingers)
                tx_thread_delete(&p.thread);
        });
    EXPECT_EQ(g_pingers[0].answered, 0) << out;
    EXPECT_EQ(g_pingers[1].answered, 1) << out;
    EXPECT_EQ(g_pingers[2].answered, 1) << out;
    EXPECT_EQ(out.find("Couldn't create timer"), std::string::npos) << out;
    // First and last occurrence coincide, so the failure line appears at most once: only the dead
    // host may print it.
    EXPECT_EQ(out.find("Ping failed"), out.rfind("Ping failed")) << out;
}

namespace
{

// Repeats the whole set-up with the ICMP setting at 0, which SetUp stores before InitNX.
class TraceRouteIcmpOff : public TraceRouteTest
{
  protected:
    uint8_t IcmpSetting() const override { return 0; }
};

} // namespace

// ping="OFF": nobody's echo is answered, and the controller's own echoes fail with 20.
TEST_F(TraceRouteIcmpOff, NoEchoIsAnsweredAndOwnEchoesFail)
{
    auto ping = std::async(std::launch::async,
                           [this]
                           {
                               return Shell("ip netns exec " + chain_->r1 + " ping -c 1 -W 2 " +
                                            Text(chain_->pair.controller_address()) + " >/dev/null 2>&1");
                           });
    AdvanceUntil([&] { return ping.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; },
                 100000);
    EXPECT_NE(ping.get(), 0);

    std::string target = Tgt();
    int answered = -1;
    std::string out = Run([&] { answered = g_TraceRoute.Ping(target.data(), 1, nullptr); });
    EXPECT_EQ(answered, 0);
    // 0x14 is 20, NetX's NX_NOT_ENABLED. Each echo is refused, yet the ping still makes its four
    // attempts.
    EXPECT_EQ(out, "Pinging [" + Tgt() + "]\r\nTimeout 0x14\r\nTimeout 0x14\r\nTimeout 0x14\r\nPing failed 0x14\r\n");
    out = Run([&] { g_TraceRoute.TraceRoute(target.data(), 1); });
    EXPECT_EQ(out, "\rTracing route to [" + Tgt() +
                       "]\nTimeout 0x14\r\nTimeout 0x14\r\nTimeout 0x14\r\nTrace failed 0x14\r\n");
}

TEST(TraceRouteNames, OnlyDigitsAndDotsMakeAnAddress)
{
    // One character other than a digit or a dot makes a name. The form of the address is not
    // checked, so "" and "..." count as no name.
    const struct
    {
        const char* text;
        int name;
    } cases[] = {{"10.1.2.3", 0}, {"", 0}, {"...", 0}, {"host", 1}, {"10.1.2.3a", 1}, {"my-sign.local", 1}};
    CTraceRoute trace;
    for (const auto& c : cases)
    {
        std::string text = c.text;
        EXPECT_EQ(trace.Is_DNS_Name(text.data()), c.name) << c.text;
    }
}
