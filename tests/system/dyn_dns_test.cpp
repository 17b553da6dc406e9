// Dynamic DNS and the router watch on the booted firmware, in virtual time, on the host's
// loopback: dnsmasq resolves the provider's two host names to a Python HTTP server that plays
// the provider (its requests checked with Python's base64), IP_LOG.dat is read from the flash,
// and the provider's reply words reach the event log.
#include "../unit/netclient/netclient_fixture.h"
#include "card_firmware_test.h"

#include "Managers.h"
#include "mon_services.h"
#include "nx_host.h"

#include <cstring>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

const char kIpLog[] = "IP_LOG.dat";

uint32_t ProviderAddress()
{
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    return (127u << 24) | (251u << 16) | (((pid >> 8) & 0xFFu) << 8) | (1u + pid % 254u);
}

std::string Http(const std::string& status, const std::string& body)
{
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

int CountOf(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

uint32_t Now()
{
    return g_Peripheral.m_Clock.GetLocalTime(false);
}

// IP_LOG.dat's written data (up to the first erased byte); "-" when there is no such file and
// "size N" when it is not 20,000 bytes.
std::string IpLog()
{
    const tfshdr* h = mon_tfsstat(kIpLog);
    if (h == nullptr)
        return "-";
    if (tfshdr_size(h) != 20000)
        return "size " + std::to_string(tfshdr_size(h));
    const unsigned char* d = tfshdr_data(h);
    size_t n = 0;
    while (n < 20000 && d[n] != 0xFF)
        n++;
    return std::string(reinterpret_cast<const char*>(d), n);
}

// Makes IP_LOG.dat of the given size holding the text, erased after it.
void WriteIpLog(const std::string& text, int size = 20000)
{
    mon_tfsunlink(kIpLog);
    std::vector<unsigned char> data(static_cast<size_t>(size), 0xFF);
    memcpy(data.data(), text.data(), std::min(text.size(), data.size()));
    ASSERT_EQ(mon_tfsadd(kIpLog, nullptr, "i", data.data(), size), 0);
}

class DynDns : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        CardFirmwareTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the provider's servers take ports 53 and 80: root (CI runs as root)";
        g_Comm.m_pfnEthernetLink = nullptr;
        image_ = dir_ + "/card.img";
        BootMounted(image_, 64);
        if (HasFatalFailure())
            return;
        address_ = OwnLoopbackAddress();
        nxhost::set_bind_address(address_);
        provider_ = ProviderAddress();
        const std::string provider = nxhost::format_address(provider_);
        dns_ = std::make_unique<NetPeer>(std::vector<std::string>{
            "dnsmasq", provider, dir_, std::string(DYN_DNS_UPDATE_HOST) + "=" + provider,
            std::string(DYN_DNS_CHECK_HOST) + "=" + provider});
        ASSERT_EQ(dns_->port(), 53);
        ASSERT_TRUE(InThread([&] {
            mon_setenv("ETHERADD", "00:11:22:33:44:55");
            mon_setenv("IPADD", nxhost::format_address(address_).c_str());
            mon_setenv("NETMASK", "255.0.0.0");
        }));
        g_Enet.SetDnsAddress(provider.c_str(), 0);
        int result = 99;
        ASSERT_TRUE(InThread([&] { result = g_Enet.InitNX(); }));
        ASSERT_EQ(result, 0);
        // The account after the bring-up, so that its own first update does not run.
        strcpy(g_Enet.m_szDynDnsHost, "sign.example");
        strcpy(g_Enet.m_szDynDnsUser, "fyn");
        strcpy(g_Enet.m_szDynDnsPassword, "s3cret");
    }

    void TearDown() override
    {
        http_.reset();
        dns_.reset();
        CardFirmwareTest::TearDown();
    }

    // The provider's server: one reply per connection, in order.
    void Serve(const std::vector<std::string>& replies)
    {
        std::vector<std::string> args = {"tcp", nxhost::format_address(provider_) + ":80"};
        for (const std::string& r : replies)
            args.push_back("http:0:" + ::ToHex(Bytes(r.begin(), r.end())));
        http_.reset();
        http_ = std::make_unique<NetPeer>(args);
        ASSERT_EQ(http_->port(), 80);
    }
    // The next request the provider got, as text.
    std::string Request()
    {
        const Bytes b = ::FromHex(http_->expect("REQ "));
        return std::string(b.begin(), b.end());
    }

    // Runs fn in a kernel thread: host I/O settles in real time, and virtual time moves on
    // only when nothing has happened for a little while.
    static bool Run(const std::function<void()>& fn)
    {
        static std::function<void()> s_fn;
        static volatile bool s_done;
        static TX_THREAD s_thread;
        static uint8_t s_stack[16384];
        s_fn = fn;
        s_done = false;
        txhost::with_cpu([] {
            if (s_thread.tx_thread_id != 0)
                tx_thread_delete(&s_thread);
            s_thread = TX_THREAD{};
            tx_thread_create(
                &s_thread, "dyndns test",
                [](ULONG_PTR) {
                    s_fn();
                    s_done = true;
                },
                0, s_stack, sizeof s_stack, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
        const uint64_t end = txhost::ticks() + 100000;
        while (!s_done && txhost::ticks() < end)
        {
            NetstackTest::settle([] { return s_done; }, 30);
            if (!s_done)
                txhost::advance(10);
        }
        return s_done;
    }

    std::string Events() const { return Mtype(image_, "/LOG.XML"); }

    void SetPublic(const char* text) { ASSERT_EQ(CFynEnet::Address_to_long(text, g_Enet.m_abPublicIp), 0); }

    std::string image_;
    uint32_t address_ = 0;
    uint32_t provider_ = 0;
    std::unique_ptr<NetPeer> dns_;
    std::unique_ptr<NetPeer> http_;
};

// When an update is due: the last line of IP_LOG.dat against the public address and the clock.
TEST_F(DynDns, UpdateDueFromTheLastLineOfTheLog)
{
    SetPublic("1.2.3.4");
    struct Case
    {
        const char* what;
        int age;          // seconds before now in the last line
        const char* head; // lines before the last one
        const char* last; // the last line's address part (null: no file; "" with age < 0: no '&')
        int size;
        int due;
    };
    const Case cases[] = {
        {"no file", 0, "", nullptr, 20000, 1},
        {"just within the period", 2419000, "", "1.2.3.4", 20000, 0},
        {"one second past it", 2419001, "", "1.2.3.4", 20000, 1},
        {"after other lines", 100, "9.9.9.9&5\n\r", "1.2.3.4", 20000, 0},
        {"another address", 100, "1.2.3.4&5\n\r", "1.2.3.45", 20000, 1},
        {"file of another size", 100, "", "1.2.3.4", 19999, 1},
        {"no ampersand", -1, "", "1.2.3.4", 20000, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        int due = -1;
        // The clock may pass a second boundary between writing and deciding: then again.
        for (int attempt = 0; attempt < 3; attempt++)
        {
            uint32_t before = 0, after = 0;
            ASSERT_TRUE(InThread([&] {
                before = Now();
                mon_tfsunlink(kIpLog);
                if (c.last != nullptr)
                {
                    std::string line = c.age < 0 ? std::string(c.last) + " 123456\n\r"
                                                 : std::string(c.last) + "&" + std::to_string(before - c.age) + "\n\r";
                    WriteIpLog(std::string(c.head) + line, c.size);
                }
                due = g_Enet.IsDynDnsUpdateNeeded();
                after = Now();
            }));
            if (before == after)
                break;
        }
        EXPECT_EQ(due, c.due);
    }
    EXPECT_EQ(CountOf(Events(), "code=\"11\" ds=\"Error, IP_Log-Please Delete file\""), 1) << Events();

    // The router watch: a ping to the public address (an address the test's network does not
    // reach never answers).
    const struct
    {
        std::string address;
        int answered;
    } pings[] = {{nxhost::format_address(address_), 1}, {"10.1.2.3", 0}};
    for (const auto& p : pings)
    {
        SetPublic(p.address.c_str());
        int answered = -1;
        ASSERT_TRUE(Run([&] { answered = g_Enet.PingRouter(); }));
        EXPECT_EQ(answered, p.answered) << p.address;
    }
}

// The update request, the provider's reply words and what each leaves in IP_LOG.dat and the
// event log; the check page's address; a full log made anew.
TEST_F(DynDns, ProviderRepliesAndTheCheckPage)
{
    const std::string own = nxhost::format_address(address_);
    Serve({Http("200 OK", "good " + own), Http("200 OK", "nochg " + own), Http("401 Unauthorized", "badauth"),
           Http("200 OK", "numhost"), Http("200 OK", "what?"),
           Http("200 OK", "<html><body>Current IP Address: 10.77.0.1</body></html>"),
           Http("200 OK", "<html><body>no address here</body></html>"), Http("200 OK", "good 10.77.0.1")});

    // The first request resolves the update server, makes the client and updates from the
    // controller's own address, as no log exists.
    int result = 99;
    uint32_t t = 0;
    ASSERT_TRUE(Run([&] {
        result = g_Enet.DYN_DNS_Server_Request();
        t = Now();
    }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_Enet.m_dwDynDnsServer, provider_);
    const std::string request = Request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /nic/update?system=dyndns&hostname=sign.example&myip=" + own + "&wildcard=NOCHG HTTP/1.0 ");
    EXPECT_NE(request.find("\r\nHost: " DYN_DNS_UPDATE_HOST "\r\n"), std::string::npos) << request;
    // The credentials, as Python's base64 reads them.
    const size_t auth = request.find("Authorization: Basic ");
    ASSERT_NE(auth, std::string::npos);
    const std::string token = request.substr(auth + 21, request.find("\r\n", auth) - auth - 21);
    std::string decoded;
    Shell(PythonPath() + " -c 'import base64, sys; print(base64.b64decode(sys.argv[1]).decode(), end=\"\")' " + token,
          &decoded);
    EXPECT_EQ(decoded, "fyn:s3cret");
    const std::string log = IpLog();
    ASSERT_EQ(log.rfind(own + "&", 0), 0u) << log;
    const long stamp = std::stol(log.substr(own.size() + 1));
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(t), 1.0);
    EXPECT_EQ(log.substr(log.size() - 2), "\n\r");

    // The reply words: nochg appends and returns 0; the others log their word.
    const struct
    {
        const char* word;
        const char* event;
        bool appended;
    } replies[] = {
        {"nochg", "code=\"16\" ds=\"NO_CHANGE_ABUSE\"", true},
        {"badauth", "code=\"16\" ds=\"badauth\"", false},
        {"numhost", "code=\"16\" ds=\"numhost\"", false},
        {"what?", "code=\"15\" ds=\"GET ERROR-0\"", false},
    };
    for (const auto& r : replies)
    {
        SCOPED_TRACE(r.word);
        const int lines = CountOf(IpLog(), "\n\r");
        ASSERT_TRUE(Run([&] { result = g_Enet.DYN_DNS_Update(); }));
        EXPECT_EQ(result, 0);
        Request();
        EXPECT_EQ(CountOf(IpLog(), "\n\r"), lines + (r.appended ? 1 : 0));
        EXPECT_EQ(CountOf(Events(), r.event), 1) << Events();
    }

    // The check page: the address after "ress: ", asked for with the page's own host.
    g_Enet.m_bUseRouter = 1;
    ASSERT_TRUE(Run([&] { result = g_Enet.GetRouterAddress(); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nxhost::format_address((uint32_t(g_Enet.m_abPublicIp[0]) << 24) | (g_Enet.m_abPublicIp[1] << 16) |
                                     (g_Enet.m_abPublicIp[2] << 8) | g_Enet.m_abPublicIp[3]),
              "10.77.0.1");
    const std::string check = Request();
    EXPECT_NE(check.find("\r\nHost: " DYN_DNS_CHECK_HOST "\r\n"), std::string::npos) << check;
    EXPECT_NE(check.find("Authorization: Basic MTox\r\n"), std::string::npos) << check; // "1:1"
    // A page without an address changes nothing.
    ASSERT_TRUE(Run([&] { result = g_Enet.GetRouterAddress(); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_Enet.m_abPublicIp[0], 10);
    Request();

    // A full log is made anew with the one new line.
    ASSERT_TRUE(InThread([] { WriteIpLog(std::string(19990, 'x')); }));
    ASSERT_TRUE(Run([&] { result = g_Enet.DYN_DNS_Update(); }));
    EXPECT_EQ(result, 1);
    const std::string fresh = IpLog();
    EXPECT_EQ(fresh.rfind("10.77.0.1&", 0), 0u) << fresh.substr(0, 40);
    EXPECT_EQ(CountOf(fresh, "\n\r"), 1);

    // Nobody answers: the start's failure is logged.
    http_.reset();
    ASSERT_TRUE(Run([&] { result = g_Enet.DYN_DNS_Update(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(CountOf(Events(), "code=\"15\" ds=\"GET_START ERROR-224\""), 1) << Events();
    // Every packet went back to the pool.
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&g_Enet.m_PacketPool, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
}

} // namespace
