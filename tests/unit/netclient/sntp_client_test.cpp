// The SNTP client against a scripted NTP server (peers.py) and against chronyd found through
// dnsmasq: the request on the wire, the offset rule, answers that must leave the clock alone,
// fail-over to the second server and the poll cadence.
#include "Managers.h"
#include "file_tools.h"
#include "netclient_fixture.h"
#include "nx_dns.h"
#include "scratch_monitor.h"

#include <ctime>
#include <string>
#include <vector>

namespace
{

uint32_t Get32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void Put32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kNtpOffset = 2208988800u;

// A server answer to the request: LI 0, version 3, mode 4, stratum 2; originate = the request's
// transmit stamp; receive and transmit seconds as given (fractions 0x8000_0000).
Bytes Answer(const Bytes& request, uint32_t receive, uint32_t transmit)
{
    Bytes a(48, 0);
    a[0] = 0x1C;
    a[1] = 2;
    std::copy(request.begin() + 40, request.begin() + 48, a.begin() + 24);
    Put32(a, 32, receive);
    Put32(a, 36, 0x80000000u);
    Put32(a, 40, transmit);
    Put32(a, 44, 0x80000000u);
    return a;
}

NX_DNS* g_dns = nullptr;
int g_lookups = 0;

UINT Lookup(const char* name, ULONG* address, ULONG wait)
{
    g_lookups++;
    if (g_dns == nullptr)
        return NX_DNS_NO_SERVER;
    return nx_dns_host_by_name_get(g_dns, name, address, wait);
}

class SntpTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the servers take ports 53, 80 and 123: root (CI runs as root)";
        MonitorSettings monitor;
        monitor.virtual_epoch = 1772366400; // 2026-03-01 12:00:00 UTC
        monitor.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(scratch_.Start(monitor, "sntp-test"));
        clock().SetTimeZoneOffset(0);
        clock().EnableDaylightSavings(false);
        memset(clock().m_szTimeServer1, 0, sizeof clock().m_szTimeServer1);
        memset(clock().m_szTimeServer2, 0, sizeof clock().m_szTimeServer2);
        g_lookups = 0;
        CSNTP_Client::SetNameLookup(Lookup);
        // The client keeps its poll count, its choice of server and the address it looked up for
        // the program's life: every case starts as the program does.
        client().m_dwCountdown = SNTP_FIRST_COUNTDOWN;
        client().m_dwPollPeriod = SNTP_DEFAULT_PERIOD;
        client().m_dwServerChoice = 0;
        CSNTP_Client::ForgetServerAddress();
        ASSERT_TRUE(run([this] {
            client().Init(&ip_, 0, &pool_);
            client().Configure(SNTP_MODE_UNICAST, 0);
        }));
    }
    void TearDown() override
    {
        scratch_.Stop();
        NetClientTest::TearDown();
    }

    static CClock& clock() { return g_Peripheral.m_Clock; }
    static CSNTP_Client& client() { return g_Peripheral.m_Clock.m_SNTPClient; }
    static void Name(char* field, const std::string& text)
    {
        memset(field, 0, CLOCK_SERVER_NAME_SIZE);
        strncpy(field, text.c_str(), CLOCK_SERVER_NAME_SIZE - 1);
    }
    uint32_t Now()
    {
        uint32_t t = 0;
        txhost::with_cpu([&] { t = clock().GetGMTime(); });
        return t;
    }
    void Poll()
    {
        ASSERT_TRUE(run([] { g_Peripheral.m_Clock.m_SNTPClient.Poll(); }));
    }
    // Polls with the countdown run out, so that a request goes out; the request as the server
    // saw it (empty when none came).
    Bytes Request(NetPeer& server)
    {
        client().m_dwCountdown = 0;
        Poll();
        std::string q = server.expect("Q ", 3000);
        if (q.empty())
            return {};
        return FromHex(testsupport::Fields(q)[2]);
    }
    // Hands the answer to the client: it reaches the socket, then one poll takes it.
    void Deliver(NetPeer& server, const Bytes& answer, uint64_t ticks_before_poll = 0)
    {
        server.send("R " + ToHex(answer));
        settle([] { return false; }, 150);
        if (ticks_before_poll != 0)
            txhost::advance(ticks_before_poll);
        Poll();
    }

    testsupport::ScratchMonitor scratch_;
};

TEST_F(SntpTest, RequestLayoutAndTheOffsetRule)
{
    const uint32_t a = ServerAddress(0);
    NetPeer server({"udp", nxhost::format_address(a), "123"});
    ASSERT_EQ(server.port(), 123);
    Name(clock().m_szTimeServer1, nxhost::format_address(a));

    const uint32_t T0 = Now();
    Bytes req = Request(server);
    ASSERT_EQ(req.size(), 48u);
    EXPECT_EQ(req[0], 0x1B);
    EXPECT_TRUE(std::equal(req.begin() + 24, req.begin() + 32, req.begin() + 40));
    for (size_t i = 1; i < 48; i++)
    {
        if (i < 24 || (i >= 32 && i < 40))
        {
            EXPECT_EQ(req[i], 0) << "byte " << i;
        }
    }
    const uint32_t t1 = Get32(req, 40);
    EXPECT_EQ(t1, T0 + kNtpOffset);
    EXPECT_EQ(g_lookups, 0) << "a dotted name is not looked up";

    // t1, t2 = t1 + 10, t3 = t1 + 11, t4 = t1 + 3: offset 18, the clock goes to T + 9.
    Deliver(server, Answer(req, t1 + 10, t1 + 11), 300);
    EXPECT_EQ(Now(), T0 + 3 + 9);
    EXPECT_EQ(client().m_bAnswered, 1);

    // Offset -3: T - 1 (the half truncates toward zero).
    req = Request(server);
    const uint32_t T = Now();
    const uint32_t s1 = Get32(req, 40);
    Deliver(server, Answer(req, s1, T + kNtpOffset - 3));
    EXPECT_EQ(Now(), T - 1);
}

// Answers that must leave the clock as it is; the one after them is taken.
TEST_F(SntpTest, AnswersThatDoNotMatchOrCarryNoTimeLeaveTheClock)
{
    const uint32_t a = ServerAddress(0);
    NetPeer server({"udp", nxhost::format_address(a), "123"});
    ASSERT_EQ(server.port(), 123);
    Name(clock().m_szTimeServer1, nxhost::format_address(a));
    const uint32_t kShift = 5000;

    Bytes first = Request(server);
    Bytes taken = Answer(first, Get32(first, 40) + kShift, Get32(first, 40) + kShift);
    Deliver(server, taken);
    const uint32_t shifted = Now();
    EXPECT_GE(shifted, Get32(first, 40) - kNtpOffset + kShift - 1);

    struct Case
    {
        const char* what;
        std::function<Bytes(const Bytes& req)> answer;
    };
    const std::vector<Case> cases = {
        {"the same answer again", [&](const Bytes&) { return taken; }},
        {"another originate stamp",
         [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, Get32(req, 40) + kShift + 1);
             b[31] ^= 1;
             return b;
         }},
        {"mode 3", [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, Get32(req, 40) + kShift + 2);
             b[0] = 0x1B;
             return b;
         }},
        {"leap indicator 3", [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, Get32(req, 40) + kShift + 3);
             b[0] = 0xDC;
             return b;
         }},
        {"kiss-of-death (stratum 0)", [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, Get32(req, 40) + kShift + 4);
             b[1] = 0;
             b[12] = 'R', b[13] = 'A', b[14] = 'T', b[15] = 'E';
             return b;
         }},
        {"a zero transmit time", [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, 0);
             Put32(b, 44, 0);
             return b;
         }},
        {"a zero receive time", [&](const Bytes& req) {
             Bytes b = Answer(req, 0, Get32(req, 40) + kShift + 5);
             Put32(b, 36, 0);
             return b;
         }},
        {"20 bytes", [&](const Bytes& req) {
             Bytes b = Answer(req, Get32(req, 40) + kShift, Get32(req, 40) + kShift + 6);
             b.resize(20);
             return b;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes req = Request(server);
        ASSERT_EQ(req.size(), 48u);
        const uint32_t before = Now();
        Deliver(server, c.answer(req));
        EXPECT_EQ(Now(), before);
        EXPECT_EQ(client().m_bAnswered, 0);
    }
    Bytes req = Request(server);
    const uint32_t before = Now();
    Deliver(server, Answer(req, Get32(req, 40) + 100, Get32(req, 40) + 100));
    EXPECT_EQ(Now(), before + 100);
    EXPECT_EQ(client().m_bAnswered, 1);
}

TEST_F(SntpTest, ASilentFirstServerMovesRequestsToTheSecondForGood)
{
    const uint32_t a = ServerAddress(0), b = ServerAddress(1);
    NetPeer sa({"udp", nxhost::format_address(a), "123"});
    NetPeer sb({"udp", nxhost::format_address(b), "123"});
    ASSERT_EQ(sa.port(), 123);
    ASSERT_EQ(sb.port(), 123);
    Name(clock().m_szTimeServer1, nxhost::format_address(a));
    Name(clock().m_szTimeServer2, nxhost::format_address(b));
    EXPECT_EQ(Request(sa).size(), 48u);
    Bytes req = Request(sb);
    ASSERT_EQ(req.size(), 48u) << "the unanswered request moves the next one to B";
    Deliver(sb, Answer(req, Get32(req, 40), Get32(req, 40)));
    EXPECT_EQ(client().m_bAnswered, 1);
    for (int i = 0; i < 2; i++)
    {
        req = Request(sb);
        ASSERT_EQ(req.size(), 48u) << "B keeps the requests";
        // Each answer with a transmit time of its own (a repeat would not count).
        Deliver(sb, Answer(req, Get32(req, 40), Get32(req, 40) + 1 + static_cast<uint32_t>(i)));
        EXPECT_EQ(client().m_bAnswered, 1);
    }
    EXPECT_EQ(sa.line(100), "");
}

TEST_F(SntpTest, NamesResolveOrTheRequestWaits)
{
    struct Case
    {
        const char* name;
        int lookups;
    };
    const std::vector<Case> cases = {{"1.2.3.400", 0}, {"1.2.3", 0}, {"ntp.example.test", 1}};
    for (const Case& c : cases)
    {
        CSNTP_Client::ForgetServerAddress();
        Name(clock().m_szTimeServer1, c.name);
        g_lookups = 0;
        ULONG address = 1;
        ASSERT_TRUE(run([&] { address = client().GetServerAddress(); }));
        EXPECT_EQ(address, 0u) << c.name;
        EXPECT_EQ(g_lookups, c.lookups) << c.name;
    }
    EXPECT_EQ(CSNTP_Client::Is_DNS_Name(""), 0);
    EXPECT_EQ(CSNTP_Client::Is_DNS_Name("10.0.0.1"), 0);
    EXPECT_EQ(CSNTP_Client::Is_DNS_Name("10.0.0.1a"), 1);
}

// The web-client manager starts "Sntp Task"; its first request goes out on the 21st poll.
TEST_F(SntpTest, TheTaskSendsItsFirstRequestOnThe21stPoll)
{
    const uint32_t a = ServerAddress(0);
    NetPeer server({"udp", nxhost::format_address(a), "123"});
    ASSERT_EQ(server.port(), 123);
    Name(clock().m_szTimeServer1, nxhost::format_address(a));
    clock().m_bSNTPEnabled = 1;
    const uint64_t t0 = txhost::ticks();
    ASSERT_TRUE(run([] { g_WebClientManager.Initialize(); }));
    // The tick the request left is read from the stack's count of datagrams sent; the server
    // then shows it in its own time.
    const ULONG sent = ip_.nx_ip_udp_packets_sent;
    while (ip_.nx_ip_udp_packets_sent == sent && txhost::ticks() - t0 < 2000)
        txhost::advance(10);
    const uint64_t elapsed = txhost::ticks() - t0;
    ASSERT_FALSE(server.expect("Q ").empty());
    // The first poll runs as the task starts, the 21st twenty timer periods later.
    EXPECT_GE(elapsed, 20u * 50u);
    EXPECT_LE(elapsed, 20u * 50u + 20u);
    bool found = false;
    for (const std::string& o : txhost::created_objects())
        found = found || o == "thread:Sntp Task" || o == "timer:SNTP Timer";
    EXPECT_TRUE(found);
}

// Real daemons: "time.test" held by dnsmasq at chronyd's address; a clock three hours off is
// within a second of the host's after one exchange.
TEST_F(SntpTest, ChronydThroughDnsmasqSetsAClockThreeHoursOff)
{
    const uint32_t dns_address = ServerAddress(2), ntp_address = ServerAddress(3);
    const std::string folder = testsupport::MakeTempDir("netclient-ntp");
    ASSERT_FALSE(folder.empty());
    {
        NetPeer dnsmasq({"dnsmasq", nxhost::format_address(dns_address), folder,
                         "time.test=" + nxhost::format_address(ntp_address)});
        NetPeer chronyd({"chronyd", nxhost::format_address(ntp_address), folder});
        ASSERT_EQ(dnsmasq.port(), 53);
        ASSERT_EQ(chronyd.port(), 123);
        static NX_DNS dns{};
        alignas(8) static uint8_t area[NX_DNS_POOL_SIZE];
        nx_dns_set_pool_area(&dns, area);
        UINT status = 99;
        ASSERT_TRUE(run([&] {
            status = nx_dns_create(&dns, &ip_, "DNS Instance");
            if (status == NX_SUCCESS)
                status = nx_dns_server_add(&dns, dns_address);
            clock().SetGMTime(static_cast<uint32_t>(time(nullptr)) - 3 * 3600);
        }));
        ASSERT_EQ(status, NX_SUCCESS);
        g_dns = &dns;
        EXPECT_LT(Now(), static_cast<uint32_t>(time(nullptr)) - 3 * 3600 + 5);
        Name(clock().m_szTimeServer1, "time.test");
        client().m_dwCountdown = 0;
        ASSERT_TRUE(run([] {
            CSNTP_Client& c = g_Peripheral.m_Clock.m_SNTPClient;
            c.Poll();
            for (int i = 0; i < 400 && c.m_bAnswered == 0; i++)
            {
                tx_thread_sleep(1);
                c.ProcessResponses();
            }
        }));
        EXPECT_EQ(client().m_bAnswered, 1);
        EXPECT_EQ(g_lookups, 1);
        const int64_t diff = static_cast<int64_t>(Now()) - static_cast<int64_t>(time(nullptr));
        EXPECT_LE(std::llabs(diff), 1) << diff;
        g_dns = nullptr;
    }
    testsupport::Shell(std::string("rm -rf ") + folder);
}

} // namespace
