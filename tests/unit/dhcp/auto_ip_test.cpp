// The link-local claim on a real link: the controller's side of a namespace pair, an ARP peer
// (arp_peer.py) in the peer namespace that shows what the claim sends and answers or announces
// on request, and virtual time for the claim's waits. Send times are taken from the instance's
// ARP counter.
#include "nx_auto_ip.h"
#include "scripted_peer.h"

#include <deque>
#include <map>
#include <memory>
#include <sstream>

namespace
{

class ArpPeer : public ScriptedPeer
{
  public:
    explicit ArpPeer(const std::vector<std::string>& args)
        : ScriptedPeer("unit/dhcp/arp_peer.py", "ARP", args)
    {
    }
};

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
            &s_thread, "auto ip test",
            [](ULONG_PTR) {
                s_fn();
                s_done = true;
            },
            0, s_stack, sizeof s_stack, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS)
        return false;
    return NetstackTest::settle([] { return s_done; }, 10000);
}

const char kOwnMac[] = "02:00:ab:12:34:56";

class AutoIpTest : public NetstackTest
{
  public:
    void SetUp() override
    {
        std::string why = testsupport::NamespacePair::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        pair_ = std::make_unique<testsupport::NamespacePair>();
        ASSERT_TRUE(pair_->ok()) << pair_->error();
        ASSERT_TRUE(pair_->EnterController());
        NetstackTest::SetUp();
        ip_.nx_ip_driver_physical_address_msw = 0x0200;
        ip_.nx_ip_driver_physical_address_lsw = 0xAB123456;
        nx_arp_enable(&ip_, arp_cache_, sizeof arp_cache_);
        peer_ = std::make_unique<ArpPeer>(std::vector<std::string>{pair_->peer_ns(), pair_->peer_link()});
        ASSERT_EQ(peer_->line(), "READY");
        ASSERT_TRUE(InThread([this] {
            EXPECT_EQ(nx_auto_ip_create(&auto_ip_, "AutoIP 0", &ip_, stack_, sizeof stack_, 1), NX_SUCCESS);
        }));
    }

    bool PrepareHost() override
    {
        address_ = 0;
        mask_ = 0;
        nxhost::set_bind_address(0);
        nxhost::set_link_interface(pair_->controller_link());
        EXPECT_TRUE(nxhost::allow_network(pair_->subnet()));
        return true;
    }

    void TearDown() override
    {
        peer_.reset();
        NetstackTest::TearDown();
        nxhost::set_link_interface("");
        pair_.reset();
    }

    UINT Start(ULONG address)
    {
        UINT status = 99;
        EXPECT_TRUE(InThread([&] { status = nx_auto_ip_start(&auto_ip_, address); }));
        return status;
    }

    ULONG Sent() const { return ip_.nx_ip_arp_requests_sent; }

    // Moves virtual time on until the claim sends its next message: its send time in ticks
    // (0 when none came within the limit).
    uint64_t NextSend(uint64_t max_ticks = 2000)
    {
        const ULONG before = Sent();
        if (!txhost::advance_until([&] { return Sent() != before; }, max_ticks))
            return 0;
        return txhost::ticks();
    }

    // Moves virtual time on until the claim has set an address on the instance.
    bool Bound(uint64_t max_ticks = 5000)
    {
        return txhost::advance_until([&] { return ip_.nx_ip_address != 0; }, max_ticks);
    }

    static bool LinkLocal(ULONG address) { return address >= 0xA9FE0100u && address <= 0xA9FEF5FEu; }

    std::string LinkAddresses() const
    {
        std::string out;
        testsupport::Shell("ip -n " + pair_->controller_ns() + " -4 -o addr show dev " + pair_->controller_link(),
                           &out);
        return out;
    }

    std::unique_ptr<testsupport::NamespacePair> pair_;
    std::unique_ptr<ArpPeer> peer_;
    NX_AUTO_IP auto_ip_{};
    uint8_t stack_[4096]{};
    NX_ARP arp_cache_[16]{};
};

TEST_F(AutoIpTest, ProbesThreeTimesAnnouncesTwiceAndSetsTheAddress)
{
    ASSERT_TRUE(InThread([this] {
        ULONG address = 1;
        EXPECT_EQ(nx_auto_ip_get_address(&auto_ip_, &address), NX_AUTO_IP_NO_LOCAL);
        EXPECT_EQ(address, 0u);
    }));
    const uint64_t start = txhost::ticks();
    ASSERT_EQ(Start(0), NX_SUCCESS);
    std::vector<uint64_t> sends;
    for (int i = 0; i < 5; i++)
        sends.push_back(NextSend());
    ASSERT_TRUE(Bound());
    const uint64_t bound = txhost::ticks();
    const ULONG claimed = ip_.nx_ip_address;
    EXPECT_TRUE(LinkLocal(claimed)) << nxhost::format_address(claimed);
    EXPECT_EQ(ip_.nx_ip_network_mask, 0xFFFF0000u);
    EXPECT_EQ(auto_ip_.nx_auto_ip_probes, 3u);
    EXPECT_EQ(auto_ip_.nx_auto_ip_announcements, 2u);
    EXPECT_EQ(auto_ip_.nx_auto_ip_bound, 1u);

    // A pause, three probes each followed by a wait of 100-199 ticks, then two announcements
    // 200 ticks apart and 200 ticks before the address is set.
    const uint64_t previous[] = {start, sends[0], sends[1], sends[2]};
    for (int i = 0; i < 4; i++)
    {
        EXPECT_GE(sends[i] - previous[i], 100u) << "send " << i;
        EXPECT_LT(sends[i] - previous[i], 200u) << "send " << i;
    }
    EXPECT_GE(sends[4] - sends[3], 200u);
    EXPECT_LE(sends[4] - sends[3], 201u);
    EXPECT_GE(bound - sends[4], 200u);
    EXPECT_LE(bound - sends[4], 201u);

    const std::string text = nxhost::format_address(claimed);
    for (int i = 0; i < 5; i++)
    {
        auto m = peer_->message();
        EXPECT_EQ(m["op"], "1") << i;
        EXPECT_EQ(m["smac"], kOwnMac) << i;
        EXPECT_EQ(m["sip"], i < 3 ? "0.0.0.0" : text) << i;
        EXPECT_EQ(m["tmac"], "00:00:00:00:00:00") << i;
        EXPECT_EQ(m["tip"], text) << i;
        EXPECT_EQ(m["dst"], "ff:ff:ff:ff:ff:ff") << i;
    }
    EXPECT_NE(LinkAddresses().find(text + "/16"), std::string::npos) << LinkAddresses();
    ASSERT_TRUE(InThread([&] {
        ULONG address = 0;
        EXPECT_EQ(nx_auto_ip_get_address(&auto_ip_, &address), NX_SUCCESS);
        EXPECT_EQ(address, claimed);
    }));
}

// A start at an address another host holds: the probe is answered, and a new candidate is
// probed and claimed.
TEST_F(AutoIpTest, AnAnsweredProbeMovesOnToANewCandidate)
{
    const ULONG taken = 0xA9FE0709; // 169.254.7.9
    ASSERT_TRUE(peer_->send("defend 169.254.7.9"));
    ASSERT_EQ(Start(taken), NX_SUCCESS);
    ASSERT_NE(NextSend(), 0u);
    auto probe = peer_->message();
    EXPECT_EQ(probe["tip"], "169.254.7.9");
    // The answer comes in real time, within the claim's wait.
    ASSERT_TRUE(settle([&] { return auto_ip_.nx_auto_ip_current_local_address != taken; }, 10000));
    EXPECT_EQ(auto_ip_.nx_auto_ip_conflicts, 1u);
    ASSERT_TRUE(Bound());
    EXPECT_NE(ip_.nx_ip_address, taken);
    EXPECT_TRUE(LinkLocal(ip_.nx_ip_address)) << nxhost::format_address(ip_.nx_ip_address);
}

// Another host announcing the claimed address: the address is given up and a new one claimed.
TEST_F(AutoIpTest, AnotherHostAnnouncingTheAddressMakesItClaimANewOne)
{
    ASSERT_EQ(Start(0), NX_SUCCESS);
    ASSERT_TRUE(Bound());
    const ULONG claimed = ip_.nx_ip_address;
    const std::string text = nxhost::format_address(claimed);
    ASSERT_TRUE(peer_->send("defend " + text));
    ASSERT_TRUE(peer_->send("announce " + text));
    ASSERT_TRUE(settle([&] { return auto_ip_.nx_auto_ip_losses == 1; }, 10000));
    EXPECT_EQ(ip_.nx_ip_address, 0u);
    ASSERT_TRUE(Bound());
    EXPECT_NE(ip_.nx_ip_address, claimed);
    EXPECT_TRUE(LinkLocal(ip_.nx_ip_address));
}

// An address given by someone else (DHCP) while probing: the round is abandoned.
TEST_F(AutoIpTest, AnAddressFromElsewhereEndsTheRound)
{
    ASSERT_EQ(Start(0), NX_SUCCESS);
    ASSERT_NE(NextSend(), 0u);
    const ULONG leased = (pair_->peer_address() & 0xFFFFFF00u) | 77u;
    ASSERT_TRUE(InThread([&] { nx_ip_address_set(&ip_, leased, 0xFFFFFF00u); }));
    txhost::advance(3000);
    EXPECT_EQ(ip_.nx_ip_address, leased);
    EXPECT_LE(auto_ip_.nx_auto_ip_probes, 2u);
    EXPECT_EQ(auto_ip_.nx_auto_ip_announcements, 0u);
    EXPECT_EQ(auto_ip_.nx_auto_ip_bound, 0u);
}

// The checking wrappers need no link.
class AutoIpChecks : public NetstackTest
{
};

TEST_F(AutoIpChecks, WrappersRefuseBadRecordsAndCallers)
{
    static NX_AUTO_IP created{};
    static NX_AUTO_IP never{};
    static uint8_t stack[4096];
    ASSERT_TRUE(InThread([&] { EXPECT_EQ(nx_auto_ip_create(&created, "AutoIP 0", &ip_, stack, sizeof stack, 1), 0u); }));
    NX_IP foreign{};
    ULONG address = 0;
    const struct
    {
        const char* what;
        std::function<UINT()> call;
        UINT status;
    } cases[] = {
        {"create twice", [&] { return nx_auto_ip_create(&created, "x", &ip_, stack, sizeof stack, 1); }, NX_PTR_ERROR},
        {"create null", [&] { return nx_auto_ip_create(nullptr, "x", &ip_, stack, sizeof stack, 1); }, NX_PTR_ERROR},
        {"create foreign", [&] { return nx_auto_ip_create(&never, "x", &foreign, stack, sizeof stack, 1); },
         NX_PTR_ERROR},
        {"start never", [&] { return nx_auto_ip_start(&never, 0); }, NX_PTR_ERROR},
        {"stop null", [&] { return nx_auto_ip_stop(nullptr); }, NX_PTR_ERROR},
        {"get null out", [&] { return nx_auto_ip_get_address(&created, nullptr); }, NX_PTR_ERROR},
        {"get never", [&] { return nx_auto_ip_get_address(&never, &address); }, NX_PTR_ERROR},
        {"delete never", [&] { return nx_auto_ip_delete(&never); }, NX_PTR_ERROR},
        {"get unbound", [&] { return nx_auto_ip_get_address(&created, &address); }, NX_AUTO_IP_NO_LOCAL},
    };
    for (const auto& c : cases)
    {
        UINT status = 99;
        ASSERT_TRUE(InThread([&] { status = c.call(); }));
        EXPECT_EQ(status, c.status) << c.what;
    }
    // Outside a thread.
    EXPECT_EQ(nx_auto_ip_start(&created, 0), NX_CALLER_ERROR);
    EXPECT_EQ(nx_auto_ip_stop(&created), NX_CALLER_ERROR);
    EXPECT_EQ(nx_auto_ip_delete(&created), NX_CALLER_ERROR);
    // Deleted: the identifier is gone and the hooks are cleared.
    ASSERT_TRUE(InThread([&] { EXPECT_EQ(nx_auto_ip_delete(&created), NX_SUCCESS); }));
    EXPECT_EQ(created.nx_auto_ip_id, 0u);
    EXPECT_EQ(ip_.nx_ip_arp_collision_notify, nullptr);
}

// Conflicts in a row, reported through the instance's hook as the stack's ARP input reports
// them, each on a candidate's first probe: the first ten start a new candidate after the usual
// pause, the eleventh and later ones wait a minute first. A start counts from 0 again.
TEST_F(AutoIpChecks, FromTheEleventhConflictInARowEachAttemptWaitsAMinute)
{
    static NX_AUTO_IP claim{};
    static uint8_t stack[4096];
    claim = NX_AUTO_IP{};
    ASSERT_TRUE(InThread([&] {
        EXPECT_EQ(nx_auto_ip_create(&claim, "AutoIP 0", &ip_, stack, sizeof stack, 1), 0u);
        // Nothing is claimed while the instance has an address.
        EXPECT_EQ(nx_ip_address_set(&ip_, 0, 0), NX_SUCCESS);
    }));
    // The probe counter moves when a candidate's first probe goes out: its tick.
    auto next_probe = [&](uint64_t max_ticks) -> uint64_t {
        const ULONG before = claim.nx_auto_ip_probes;
        if (!txhost::advance_until([&] { return claim.nx_auto_ip_probes != before; }, max_ticks))
            return 0;
        return txhost::ticks();
    };
    auto conflict = [&] {
        ASSERT_TRUE(InThread([&] {
            ASSERT_NE(ip_.nx_ip_arp_collision_notify, nullptr);
            ip_.nx_ip_arp_collision_notify(ip_.nx_ip_arp_collision_record);
        }));
    };
    const struct
    {
        int rounds;
        bool restart;
    } runs[] = {{13, false}, {3, true}};
    for (const auto& run : runs)
    {
        ASSERT_TRUE(InThread([&] { EXPECT_EQ(nx_auto_ip_start(&claim, 0), NX_SUCCESS); }));
        uint64_t probed = next_probe(1000);
        ASSERT_NE(probed, 0u);
        for (int n = 1; n < run.rounds; n++)
        {
            conflict();
            const uint64_t next = next_probe(8000);
            ASSERT_NE(next, 0u) << "conflict " << n;
            EXPECT_EQ(claim.nx_auto_ip_conflicts, static_cast<ULONG>(n)) << "conflict " << n;
            EXPECT_NE(claim.nx_auto_ip_current_local_address, 0u);
            // The pause before a first probe is 100-199 ticks; from the eleventh conflict on,
            // a minute comes first.
            const uint64_t minute = n > 10 ? 6000 : 0;
            EXPECT_GE(next - probed, minute + 100) << "conflict " << n;
            EXPECT_LE(next - probed, minute + 200) << "conflict " << n;
            probed = next;
        }
    }
    EXPECT_EQ(claim.nx_auto_ip_conflicts, 2u); // counted from the last start
    EXPECT_EQ(claim.nx_auto_ip_bound, 0u);
    ASSERT_TRUE(InThread([&] { EXPECT_EQ(nx_auto_ip_stop(&claim), NX_SUCCESS); }));
}

} // namespace
