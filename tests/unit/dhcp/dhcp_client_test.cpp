// The DHCP client on a real link: the controller's side of a namespace pair, a scripted server
// (dhcp_server.py) in the peer namespace, and virtual time for the back-offs. Send times are
// taken from the client's socket, the messages' contents from what the server received.
#include "nx_dhcp.h"
#include "scripted_peer.h"

#include <deque>
#include <map>
#include <memory>
#include <sstream>

namespace
{

// The scripted server (dhcp_server.py).
class ScriptedServer : public ScriptedPeer
{
  public:
    explicit ScriptedServer(const std::vector<std::string>& args)
        : ScriptedPeer("unit/dhcp/dhcp_server.py", "MSG", args)
    {
    }
};

std::vector<UCHAR> g_states;

void state_changed(NX_DHCP*, UCHAR state)
{
    g_states.push_back(state);
}

class DhcpClientTest : public NetstackTest
{
  public:
    void SetUp() override
    {
        std::string why = testsupport::NamespacePair::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        g_states.clear();
        pair_ = std::make_unique<testsupport::NamespacePair>();
        ASSERT_TRUE(pair_->ok()) << pair_->error();
        ASSERT_TRUE(pair_->EnterController());
        NetstackTest::SetUp();
        ip_.nx_ip_driver_physical_address_msw = 0x0002;
        ip_.nx_ip_driver_physical_address_lsw = 0xAB123456;
        server_ = std::make_unique<ScriptedServer>(std::vector<std::string>{
            pair_->peer_ns(), pair_->peer_link(), Server(), Offered()});
        ASSERT_EQ(server_->line(), "READY");
        ASSERT_TRUE(InThread([this] {
            ASSERT_EQ(nx_dhcp_set_pool_area(&dhcp_, area_), NX_SUCCESS);
            ASSERT_EQ(nx_dhcp_create(&dhcp_, &ip_, "morv123456"), NX_SUCCESS);
            ASSERT_EQ(nx_dhcp_state_change_notify(&dhcp_, state_changed), NX_SUCCESS);
        }));
    }

    bool PrepareHost() override
    {
        // No address at start.
        address_ = 0;
        mask_ = 0;
        nxhost::set_bind_address(0);
        nxhost::set_link_interface(pair_->controller_link());
        EXPECT_TRUE(nxhost::allow_network(pair_->subnet()));
        return true;
    }

    void TearDown() override
    {
        server_.reset();
        NetstackTest::TearDown();
        nxhost::set_link_interface("");
        pair_.reset();
    }

    std::string Server() const { return testsupport::NamespacePair::Text(pair_->peer_address()); }
    std::string Offered() const
    {
        return testsupport::NamespacePair::Text((pair_->peer_address() & 0xFFFFFF00u) | 77u);
    }

    // Runs fn in a kernel thread (priority 10) until it returns.
    bool InThread(std::function<void()> fn)
    {
        static std::function<void()> s_fn;
        static volatile bool s_done;
        static TX_THREAD s_thread;
        static uint8_t s_stack[16384];
        s_fn = std::move(fn);
        s_done = false;
        if (s_thread.tx_thread_id != 0)
            tx_thread_delete(&s_thread);
        s_thread = TX_THREAD{};
        if (tx_thread_create(
                &s_thread, "dhcp test", [](ULONG_PTR) {
                    s_fn();
                    s_done = true;
                }, 0, s_stack, sizeof s_stack,
                10, 10, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS)
            return false;
        return settle([] { return s_done; }, 10000);
    }

    ULONG Sent() const { return dhcp_.nx_dhcp_socket.nx_udp_socket_packets_sent; }

    // Moves virtual time on until the client sends its next message; its virtual send time in
    // seconds (negative when none came within the limit).
    double NextSend(uint64_t max_ticks = 400000)
    {
        const ULONG before = Sent();
        if (!txhost::advance_until([&] { return Sent() != before; }, max_ticks))
            return -1;
        return static_cast<double>(txhost::ticks()) / 100.0;
    }

    // Lets the exchange with the server run until the predicate holds: the pause after each
    // pass needs virtual time, the server's answers real time, so virtual time moves on only
    // a little at a time while the answers may still be on their way.
    bool Exchange(const std::function<bool()>& done)
    {
        for (int step = 0; step < 400 && !done(); step++)
            if (!settle(done, 50))
                txhost::advance(10);
        return done();
    }
    bool Bind()
    {
        return Exchange([&] { return dhcp_.nx_dhcp_state == NX_DHCP_STATE_BOUND; });
    }

    std::unique_ptr<testsupport::NamespacePair> pair_;
    std::unique_ptr<ScriptedServer> server_;
    NX_DHCP dhcp_{};
    alignas(8) uint8_t area_[NX_DHCP_POOL_AREA_SIZE]{};
};

TEST_F(DhcpClientTest, DiscoversWithTheBroadcastFlagAndBacksOffToEveryMinute)
{
    const double start = static_cast<double>(txhost::ticks()) / 100.0;
    ASSERT_TRUE(InThread([this] { EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_SUCCESS); }));
    std::vector<double> sends;
    settle([&] { return Sent() != 0; }, 5000);
    sends.push_back(static_cast<double>(txhost::ticks()) / 100.0 - start);
    for (int i = 0; i < 8; i++)
        sends.push_back(NextSend() - start);

    auto discover = server_->message();
    EXPECT_EQ(discover["type"], "1");
    EXPECT_EQ(discover["flags"], "0x8000");
    EXPECT_EQ(discover["ciaddr"], "0.0.0.0");
    EXPECT_EQ(discover["src"], "0.0.0.0");
    EXPECT_EQ(discover["dst"], "255.255.255.255");
    EXPECT_EQ(discover["len"], "576");
    EXPECT_EQ(discover["opts"], "53,51,12,55");
    EXPECT_EQ(discover["o51"], "4294967295");
    EXPECT_EQ(discover["o12"], "morv123456");
    EXPECT_EQ(discover["o55"], "1,3,6");

    // Each gap is the pause between passes (1 s) and a wait randomised by up to a second.
    const double gaps[] = {5, 9, 17, 33, 65, 65, 65, 65};
    EXPECT_LT(sends[0], 0.5);
    for (size_t i = 0; i < 8; i++)
    {
        const double gap = sends[i + 1] - sends[i];
        EXPECT_GE(gap, gaps[i] - 1.01) << "gap " << i;
        EXPECT_LT(gap, gaps[i] + 1.0) << "gap " << i;
    }
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_SELECTING_SLOW);
}

TEST_F(DhcpClientTest, BindsRenewsWithHalvingWaitsThenRebindsAndStartsOver)
{
    server_->send("serve 3600");
    ASSERT_TRUE(InThread([this] { EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_SUCCESS); }));
    ASSERT_TRUE(Bind());
    const std::string offered = Offered();
    EXPECT_EQ(nxhost::format_address(ip_.nx_ip_address), offered);
    EXPECT_EQ(ip_.nx_ip_network_mask, 0xFFFFFF00u);
    EXPECT_EQ(nxhost::format_address(ip_.nx_ip_gateway_address), Server());
    EXPECT_EQ(dhcp_.nx_dhcp_renewal_time, 1800u);
    EXPECT_EQ(dhcp_.nx_dhcp_rebind_time, 3150u);
    auto discover = server_->message();
    auto request = server_->message();
    EXPECT_EQ(discover["type"], "1");
    EXPECT_EQ(request["type"], "3");
    EXPECT_EQ(request["o50"], offered);
    EXPECT_EQ(request["o54"], Server());
    EXPECT_EQ(request["flags"], "0x8000");

    // Option queries read the ACK.
    ASSERT_TRUE(InThread([this] {
        UCHAR dns[8] = {};
        UINT size = sizeof dns;
        EXPECT_EQ(nx_dhcp_user_option_retrieve(&dhcp_, 6, dns, &size), NX_SUCCESS);
        EXPECT_EQ(size, 4u);
        UCHAR small[3] = {};
        size = sizeof small;
        EXPECT_EQ(nx_dhcp_user_option_retrieve(&dhcp_, 51, small, &size), NX_DHCP_DEST_TO_SMALL);
        size = sizeof dns;
        EXPECT_EQ(nx_dhcp_user_option_retrieve(&dhcp_, 59, dns, &size), NX_DHCP_ERROR);
    }));

    server_->send("silent");
    const double bound = static_cast<double>(txhost::ticks()) / 100.0;
    double last = NextSend();
    EXPECT_NEAR(last - bound, 1801, 1.01);
    const double gaps[] = {676, 338, 169, 85, 61};
    for (size_t i = 0; i < 5; i++)
    {
        auto renew = server_->message();
        EXPECT_EQ(renew["type"], "3");
        EXPECT_EQ(renew["ciaddr"], offered);
        EXPECT_EQ(renew["dst"], Server()) << "renewal " << i;
        EXPECT_EQ(renew["flags"], "0x0000");
        EXPECT_EQ(renew.count("o50"), 0u);
        EXPECT_EQ(renew.count("o54"), 0u);
        const double now = NextSend();
        EXPECT_NEAR(now - last, gaps[i], 1.01) << "gap " << i;
        last = now;
    }
    auto rebind = server_->message();
    EXPECT_EQ(rebind["ciaddr"], offered);
    EXPECT_EQ(rebind["dst"], "255.255.255.255");
    EXPECT_EQ(rebind["flags"], "0x8000");
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_REBINDING);

    // Rebinding waits 225, 112 and 60 s, then the client starts over without the address.
    for (int i = 0; i < 3; i++)
        NextSend();
    EXPECT_EQ(ip_.nx_ip_address, 0u);
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_SELECTING);
    EXPECT_EQ(g_states.back(), NX_DHCP_STATE_SELECTING);
}

TEST_F(DhcpClientTest, ForcedRenewalUnicastsAndANakStartsOver)
{
    ASSERT_TRUE(server_->send("serve 3600 600"));
    ASSERT_TRUE(InThread([this] { EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_SUCCESS); }));
    ASSERT_TRUE(Bind());
    EXPECT_EQ(dhcp_.nx_dhcp_renewal_time, 600u); // option 58
    // How many DISCOVERs and REQUESTs it took does not matter here: the server may have been
    // slow to answer.
    ASSERT_FALSE(server_->next("3").empty());

    ASSERT_TRUE(server_->send("nak"));
    ASSERT_TRUE(InThread([this] {
        EXPECT_EQ(nx_dhcp_force_renew(&dhcp_), NX_SUCCESS);
        EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_DHCP_ALREADY_STARTED);
    }));
    // The renewal goes to the server itself; its NAK comes in real time.
    auto renew = server_->next("3", Server());
    EXPECT_EQ(renew["type"], "3");
    EXPECT_EQ(renew["dst"], Server());
    EXPECT_EQ(renew["ciaddr"], Offered());
    ASSERT_TRUE(Exchange([&] { return dhcp_.nx_dhcp_state != NX_DHCP_STATE_RENEWING; }));
    EXPECT_EQ(ip_.nx_ip_address, 0u);
    EXPECT_EQ(dhcp_.nx_dhcp_ip_address, 0u);
    NextSend();
    auto discover = server_->next("1");
    EXPECT_EQ(discover["type"], "1");

    ASSERT_TRUE(InThread([this] {
        EXPECT_EQ(nx_dhcp_force_renew(&dhcp_), NX_DHCP_NOT_BOUND);
        EXPECT_EQ(nx_dhcp_stop(&dhcp_), NX_SUCCESS);
        EXPECT_EQ(nx_dhcp_stop(&dhcp_), NX_DHCP_NOT_STARTED);
    }));
    const ULONG sent = Sent();
    txhost::advance(20000);
    EXPECT_EQ(Sent(), sent); // halted
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_INIT);
}

TEST_F(DhcpClientTest, DropsMalformedRepliesAndTakesAGoodOne)
{
    ASSERT_TRUE(InThread([this] { EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_SUCCESS); }));
    auto discover = server_->message();
    const std::string xid = discover["xid"];
    ASSERT_EQ(xid.size(), 8u);
    // An OFFER of 10.0.0.9 (yiaddr) from server 10.0.0.1, with its fixed part varied.
    auto offer = [&](int op, const std::string& chaddr, bool cookie, const std::string& options) {
        std::string hex = (op == 2 ? "02" : "01") + std::string("010600") + xid + "00000000" + "00000000" +
                          "0a000009" + "00000000" + "00000000" + chaddr + std::string(20, '0') +
                          std::string(128 * 2 + 64 * 2, '0') + (cookie ? "63825363" : "00000000") + options;
        return "raw " + hex;
    };
    const std::string mine = "0002ab123456";
    const std::string good = "350102" "3604" "0a000001" "ff";
    ASSERT_TRUE(server_->send(offer(1, mine, true, good)));                       // a request, not a reply
    ASSERT_TRUE(server_->send(offer(2, "0002ab123457", true, good)));             // another client
    ASSERT_TRUE(server_->send(offer(2, mine, false, good)));                      // no cookie
    ASSERT_TRUE(server_->send(offer(2, mine, true, "3501")));                     // option cut off
    ASSERT_TRUE(server_->send(offer(2, mine, true, "35ff02")));                   // length past the end
    ASSERT_TRUE(server_->send(offer(2, mine, true, "35010236c80a000001ff")));     // server id past the end
    ASSERT_TRUE(server_->send(offer(2, mine, true, "").substr(0, 4 + 2 * 200)));  // too short
    settle([] { return false; }, 300);
    txhost::advance(150); // past the pause into the wait, which reads and drops them
    settle([] { return false; }, 100);
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_SELECTING);
    EXPECT_EQ(Sent(), 1u);

    ASSERT_TRUE(server_->send(offer(2, mine, true, good)));
    settle([&] { return dhcp_.nx_dhcp_state == NX_DHCP_STATE_REQUESTING; }, 5000);
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_REQUESTING);
    auto request = server_->message();
    EXPECT_EQ(request["type"], "3");
    EXPECT_EQ(request["o50"], "10.0.0.9");
    EXPECT_EQ(request["o54"], "10.0.0.1");
}

// The controller holds 10.1.2.3 at start, an address of another network than the server's.
class DhcpRebootTest : public DhcpClientTest
{
  public:
    bool PrepareHost() override
    {
        DhcpClientTest::PrepareHost();
        address_ = 0x0A010203u;
        mask_ = 0xFFFFFF00u;
        EXPECT_TRUE(nxhost::allow_network("10.1.2.0/24"));
        return true;
    }
};

TEST_F(DhcpRebootTest, AskedFirstForTheAddressItHolds)
{
    ASSERT_TRUE(InThread([this] { EXPECT_EQ(nx_dhcp_start(&dhcp_), NX_SUCCESS); }));
    auto request = server_->message();
    EXPECT_EQ(request["type"], "3");
    EXPECT_EQ(request["o50"], "10.1.2.3");
    EXPECT_EQ(request.count("o54"), 0u);
    EXPECT_EQ(request["flags"], "0x0000");
    EXPECT_EQ(request["ciaddr"], "0.0.0.0");
    EXPECT_EQ(request["src"], "10.1.2.3");
    EXPECT_EQ(request["dst"], "255.255.255.255");
    // Unanswered, it retransmits and then starts over with DISCOVERs.
    for (int i = 0; i < 5; i++)
        NextSend();
    EXPECT_EQ(ip_.nx_ip_address, 0u);
    EXPECT_EQ(dhcp_.nx_dhcp_state, NX_DHCP_STATE_SELECTING);
}

// Back-off steps and option reading need no link.
TEST(DhcpBackOff, StepsOfRetransmissionAndRenewal)
{
    const struct
    {
        ULONG in, retransmit, renewal;
    } cases[] = {
        {0, 0, 0},      {4, 8, 0},     {32, 64, 0},   {33, 64, 0},       {60, 64, 0},
        {61, 64, 60},   {63, 64, 60},  {64, 0, 60},   {120, 0, 60},      {121, 0, 60},
        {675, 0, 337},  {3000, 0, 1500},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(_nx_dhcp_update_timeout(c.in), c.retransmit) << c.in;
        EXPECT_EQ(_nx_dhcp_update_renewal_timeout(c.in), c.renewal) << c.in;
    }
}

TEST(DhcpOptions, ReadingStopsAtTheEndOfTheMessage)
{
    UCHAR m[NX_DHCP_MESSAGE_SIZE] = {};
    const UCHAR opts[] = {0, 0, 53, 1, 5, 3, 8, 10, 0, 0, 1, 10, 0, 0, 2, 12, 5, 'a', 'b', 'c', 'd', 'e', 51, 4};
    memcpy(m + 240, opts, sizeof opts);
    const ULONG length = 240 + sizeof opts;
    const struct
    {
        UINT code;
        ULONG length;
        UINT status;
        ULONG value;
    } cases[] = {
        {53, length, NX_SUCCESS, 5},
        {3, length, NX_SUCCESS, 0x0A000001},
        {12, length, NX_SIZE_ERROR, 0},
        {51, length, NX_OPTION_ERROR, 0}, // its value lies past the end
        {51, length + 4, NX_SUCCESS, 0},  // zero bytes within the message
        {3, 246, NX_OPTION_ERROR, 0},     // cut inside option 3
        {1, length, NX_OPTION_ERROR, 0},
    };
    for (const auto& c : cases)
    {
        ULONG value = 0xDEAD;
        EXPECT_EQ(_nx_dhcp_get_option_value(m, c.length, c.code, &value), c.status) << c.code << "/" << c.length;
        if (c.status == NX_SUCCESS)
        {
            EXPECT_EQ(value, c.value) << c.code;
        }
    }
}

} // namespace
