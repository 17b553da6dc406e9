// The DHCP start-up and refresh of the booted firmware on a namespace link, in virtual time,
// with the scripted DHCP server (tests/unit/dhcp/dhcp_server.py) in the peer namespace: no
// lease falls back to a link-local address claimed through "thread 2", and a lease that the
// refresh (schedule action 22) gets later replaces it; a lease without DNS servers is read 50
// times before the options count as failed.
#include "../unit/dhcp/scripted_peer.h"
#include "../unit/netstack/netstack_fixture.h"
#include "card_firmware_test.h"

#include "Managers.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "nx_host.h"

#include <memory>
#include <string>

using namespace testsupport;

namespace
{

// The scripted DHCP server.
class DhcpServer : public ScriptedPeer
{
  public:
    explicit DhcpServer(const std::vector<std::string>& args)
        : ScriptedPeer("unit/dhcp/dhcp_server.py", "MSG", args)
    {
    }
};

int CountOf(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

class DhcpFallback : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        CardFirmwareTest::SetUp();
        std::string why = NamespacePair::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        pair_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(pair_->ok()) << pair_->error();
        ASSERT_TRUE(pair_->EnterController());
        nxhost::set_link_interface(pair_->controller_link());
        ASSERT_TRUE(nxhost::allow_network(pair_->subnet()));
        g_Comm.m_pfnEthernetLink = nullptr;
        image_ = dir_ + "/card.img";
        BootMounted(image_, 64);
        if (HasFatalFailure())
            return;
        // The boot binds the stack to a loopback address; on the link it binds to any.
        nxhost::set_bind_address(0);
        server_ = std::make_unique<DhcpServer>(std::vector<std::string>{
            pair_->peer_ns(), pair_->peer_link(), NamespacePair::Text(pair_->peer_address()), Offered()});
        ASSERT_EQ(server_->line(), "READY");
        ASSERT_TRUE(InThread([&] {
            mon_setenv("ETHERADD", "00:11:22:33:44:55");
            mon_setenv("IPADD", "0.0.0.0");
            mon_setenv("NETMASK", "255.255.255.0");
        }));
    }

    void TearDown() override
    {
        server_.reset();
        CardFirmwareTest::TearDown();
        nxhost::set_link_interface("");
        pair_.reset();
    }

    std::string Offered() const { return NamespacePair::Text((pair_->peer_address() & 0xFFFFFF00u) | 77u); }

    // Sends the server a command and waits until it is in force ("OK word").
    bool Command(const std::string& text)
    {
        return server_->send(text);
    }

    // Lets the firmware run until the predicate holds: host I/O settles in real time, virtual
    // time moves on a little at a time.
    static bool Until(const std::function<bool()>& done, int steps = 3000)
    {
        for (int i = 0; i < steps && !done(); i++)
            if (!NetstackTest::settle(done, 30))
                txhost::advance(10);
        return done();
    }

    std::string LinkAddresses() const
    {
        std::string out;
        Shell("ip -n " + pair_->controller_ns() + " -4 -o addr show dev " + pair_->controller_link(), &out);
        return out;
    }

    std::unique_ptr<NamespacePair> pair_;
    std::unique_ptr<DhcpServer> server_;
    std::string image_;
};

TEST_F(DhcpFallback, NoLeaseGivesALinkLocalAddressThatALaterLeaseReplaces)
{
    // No server answers: after 20 s DHCP is stopped and "thread 2" claims a link-local address.
    // Nothing on the link answers either, so virtual time need not wait for the host.
    int result = 99;
    ASSERT_TRUE(InThread([&] { result = g_Enet.InitNX(); }));
    ASSERT_EQ(result, 0);
    NX_IP* ip = g_Enet.IpInstance();
    ASSERT_TRUE(AdvanceUntil([&] { return (ip->nx_ip_address & 0xFFFF0000u) == 0xA9FE0000u; }, 30000));
    const ULONG local = ip->nx_ip_address;
    EXPECT_GE(local, 0xA9FE0100u);
    EXPECT_LE(local, 0xA9FEF5FEu);
    EXPECT_EQ(ip->nx_ip_network_mask, 0xFFFF0000u);
    EXPECT_EQ(g_Enet.m_bDhcpFailed, 1);
    EXPECT_EQ(g_Enet.m_AutoIp.nx_auto_ip_bound, 1u);
    ASSERT_TRUE(Until([&] { return LinkAddresses().find(nxhost::format_address(local) + "/16") != std::string::npos; },
                      300))
        << LinkAddresses();

    // The refresh with a server that leases without DNS servers: the lease replaces the
    // link-local address, the DNS option is read 50 times, and the options count as failed.
    ASSERT_TRUE(Command("serve 3600 1800 nodns"));
    volatile bool refreshed = false;
    uint64_t started = 0;
    uint32_t now = 0;
    ASSERT_TRUE(InThread([&] {
        static TX_THREAD s_thread;
        static uint8_t s_stack[16384];
        static volatile bool* s_done;
        s_done = &refreshed;
        tx_thread_create(
            &s_thread, "refresh",
            [](ULONG_PTR) {
                g_Enet.DHCPRefresh();
                *s_done = true;
            },
            0, s_stack, sizeof s_stack, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
    }));
    started = txhost::ticks();
    // The exchange with the server in host time; then the reads of the lease's options, which
    // wait on nothing but the clock.
    ASSERT_TRUE(
        Until([&] { return refreshed || nxhost::format_address(ip->nx_ip_address) == Offered(); }, 6000))
        << ConsoleText();
    ASSERT_TRUE(AdvanceUntil([&] { return refreshed; }, 60000)) << ConsoleText();
    now = g_Peripheral.m_Clock.GetLocalTime(false);
    EXPECT_EQ(nxhost::format_address(ip->nx_ip_address), Offered());
    EXPECT_GE(txhost::ticks() - started, 50u * 50u);
    const std::string console = ConsoleText();
    EXPECT_EQ(CountOf(console, "Failed to retrieve DNS address from dhcp response-144\n"), 1) << console;
    EXPECT_EQ(CountOf(console, "failed to retrieve options\n"), 1) << console;
    EXPECT_NEAR(static_cast<double>(g_Enet.m_lRenewTime), static_cast<double>(now) + 300.0, 30.0);
    // The refresh began by stopping the client that the fall-back had stopped already: that
    // failure counts the lease as failed, so the client is stopped again, keeping the address.
    EXPECT_EQ(g_Enet.m_bDhcpFailed, 1);
    EXPECT_EQ(CountOf(Mtype(image_, "/LOG.XML"), "code=\"13\" ds=\"DHCP STOP ERROR-150\""), 1);
    // The claim stays stopped while the lease holds.
    txhost::advance(2000);
    EXPECT_EQ(nxhost::format_address(ip->nx_ip_address), Offered());

    // Renewal times from option 58: 0 counts the lease as failed and asks again in a minute.
    const struct
    {
        uint8_t bytes[4];
        int32_t after;
        uint8_t failed;
    } cases[] = {{{0, 0, 14, 16}, 3600, 0}, {{0, 0, 0, 0}, 60, 1}};
    for (const auto& c : cases)
    {
        g_Enet.m_bDhcpFailed = 0;
        int32_t before = 0;
        ASSERT_TRUE(InThread([&] {
            before = static_cast<int32_t>(g_Peripheral.m_Clock.GetLocalTime(false));
            g_Enet.SetRenewTime(c.bytes);
        }));
        EXPECT_NEAR(g_Enet.m_lRenewTime - before, c.after, 1) << c.after;
        EXPECT_EQ(g_Enet.m_bDhcpFailed, c.failed) << c.after;
    }
}

} // namespace
