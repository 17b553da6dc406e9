// The stack on a real link: the controller's side of a namespace pair, a peer namespace with
// Python listeners, and the guard, which must keep everything else off the link.
#include "net_namespaces.h"
#include "netstack_fixture.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace
{

// Runs the TCP/IP stack over a real link between two network namespaces and compares what the
// stack reports with what `ip`, dnsmasq and Python peers see on the other side. The fixture enters
// the controller's namespace before the base set-up creates the IP instance, so the instance lives
// on that link. Blocking calls run in spawned threads whose entries are plain functions; they get
// the instance through globals and leave results in string lists that a test clears first. Virtual
// time is moved with txhost::advance, while host traffic is awaited in real time with settle or
// WaitForText.
std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text instead of failing, which lets WaitForText
    // poll a log before its writer has created it.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits (in real time) until the file holds the text.
bool WaitForText(const std::string& path, const std::string& text, int limit_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end)
    {
        // The whole file is read again on each pass, so text written before the call counts as
        // well.
        if (ReadFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Builds the namespace pair around the base fixture. pair_ has to exist before NetstackTest::SetUp
// runs and has to outlive the instance, because PrepareHost takes its addresses and link name from
// it.
class NamespaceTest : public NetstackTest
{
  public:
    void SetUp() override
    {
        // An empty reason means namespaces can be used. A skip returns from here and the test body
        // is not run, but googletest still calls TearDown, which therefore has to work with pair_
        // still null.
        std::string why = testsupport::NamespacePair::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        pair_ = std::make_unique<testsupport::NamespacePair>();
        ASSERT_TRUE(pair_->ok()) << pair_->error();
        ASSERT_TRUE(pair_->EnterController());
        // This comes last: it calls PrepareHost, which dereferences pair_, and it creates the
        // instance in the namespace just entered.
        NetstackTest::SetUp();
    }

    // The base set-up calls this after it has cleared the allowed networks and before nx_ip_create
    // reads address_ and mask_. Settings made earlier than this would be lost to that clearing,
    // and an address chosen later would not reach the instance.
    bool PrepareHost() override
    {
        address_ = pair_->controller_address();
        // 24 network bits, which is why the tests look for "/24" behind the address on the link.
        mask_ = 0xFFFFFF00u;
        nxhost::set_bind_address(0);
        nxhost::set_link_interface(pair_->controller_link());
        // An ASSERT_ macro needs a void function, so here a failure is recorded and the set-up
        // goes on.
        EXPECT_TRUE(nxhost::allow_network(pair_->subnet()));
        return true;
    }

    // Undoes the set-up in reverse: the kernel and the stack are reset while their link still
    // exists, and the namespaces go last. Resetting a null pair_ after a skip does nothing.
    void TearDown() override
    {
        NetstackTest::TearDown();
        nxhost::set_link_interface("");
        pair_.reset();
    }

    // Hands back just the output, so a command that fails shows up as a text mismatch in the
    // caller.
    std::string Shell(const std::string& command)
    {
        std::string out;
        testsupport::Shell(command, &out);
        return out;
    }

    std::unique_ptr<testsupport::NamespacePair> pair_;
};

// Entries are compared in order and in full, so one left over from an earlier test would fail the
// next; clear the list before use.
std::vector<std::string> g_seen;

// Reads the address from the instance rather than from an argument, so the entry also shows that
// the new address was already stored when the notification ran.
void address_changed(NX_IP* ip, VOID* context)
{
    g_seen.push_back("changed to " + nxhost::format_address(ip->nx_ip_address));
}

} // namespace

TEST_F(NamespaceTest, AddressGoesOnTheLinkAndTheGatewayBecomesTheDefaultRoute)
{
    const std::string ns = testsupport::Quote(pair_->controller_ns());
    const std::string show = "ip -n " + ns + " -4 -o addr show dev " + pair_->controller_link();
    EXPECT_NE(Shell(show).find(testsupport::NamespacePair::Text(address_) + "/24"), std::string::npos)
        << Shell(show);
    g_seen.clear();
    nx_ip_address_change_notify(&ip_, address_changed, nullptr);
    // The move changes just the host part, for example .1 to .6, so the peer stays on the same
    // subnet and can still be the gateway.
    const uint32_t moved = address_ + 5;
    txhost::with_cpu(
        [&]
        {
            EXPECT_EQ(nx_ip_address_set(&ip_, moved, 0xFFFFFF00u), NX_SUCCESS);
            // The same address again is no change.
            EXPECT_EQ(nx_ip_address_set(&ip_, moved, 0xFFFFFF00u), NX_SUCCESS);
            EXPECT_EQ(nx_ip_gateway_address_set(&ip_, pair_->peer_address()), NX_SUCCESS);
        });
    // One entry for three calls: the repeated address is not reported, and neither is the gateway.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"changed to " + nxhost::format_address(moved)}));
    const std::string addresses = Shell(show);
    EXPECT_NE(addresses.find(testsupport::NamespacePair::Text(moved) + "/24"), std::string::npos)
        << addresses;
    EXPECT_EQ(addresses.find(testsupport::NamespacePair::Text(address_) + "/24"), std::string::npos)
        << addresses;
    EXPECT_NE(Shell("ip -n " + ns + " route show default")
                  .find("default via " + testsupport::NamespacePair::Text(pair_->peer_address())),
              std::string::npos);
    // An address the firmware writes straight into the instance reaches the link within a second.
    ip_.nx_ip_address = address_ + 7;
    // The write above calls no service, so nothing can react to it until the kernel runs again;
    // these 100 ticks are the second it is given.
    txhost::advance(100);
    EXPECT_NE(Shell(show).find(testsupport::NamespacePair::Text(address_ + 7) + "/24"), std::string::npos)
        << Shell(show);
}

TEST_F(NamespaceTest, BroadcastReachesAPythonListenerInThePeerNamespace)
{
    const std::string log = pair_->dir() + "/listener.out";
    ASSERT_GT(pair_->StartInPeer({testsupport::PythonPath(), testsupport::TestsPath("unit/netstack/peer.py"),
                                  "udp-listen", "0.0.0.0", "6767"},
                                 log),
              0);
    // The listener's port line is awaited before sending, because a datagram that arrives before
    // the listener is bound is lost and is not sent again.
    ASSERT_TRUE(WaitForText(log, "6767\n")) << ReadFile(log);
    NX_UDP_SOCKET s{};
    ASSERT_EQ(nx_udp_socket_create(&ip_, &s, "udp", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5), NX_SUCCESS);
    // A fixed source port, so that the listener's log can be checked for the sender's port as well
    // as its address.
    ASSERT_EQ(nx_udp_socket_bind(&s, 6868, NX_NO_WAIT), NX_SUCCESS);
    txhost::with_cpu(
        [&]
        {
            NX_PACKET* p = nullptr;
            // An ASSERT_ inside the lambda leaves just the lambda; the test then goes on to the
            // log check, which fails as well.
            ASSERT_EQ(nx_packet_allocate(&pool_, &p, NX_UDP_PACKET, NX_NO_WAIT), NX_SUCCESS);
            nx_packet_data_append(p, const_cast<char*>("to everyone"), 11, &pool_, NX_NO_WAIT);
            EXPECT_EQ(nx_udp_socket_send(&s, p, 0xFFFFFFFFu, 6767), NX_SUCCESS);
        });
    EXPECT_TRUE(WaitForText(log, "FROM " + testsupport::NamespacePair::Text(address_) + ":6868 to everyone"))
        << ReadFile(log);
    // The limited broadcast address lies outside the allowed subnet, yet it stays on the link, so
    // the guard must not report it.
    EXPECT_TRUE(nxhost::refusal_lines().empty());
}

namespace
{

// spawn hands the same static stack to whatever thread it creates, so a test can have one spawned
// thread at a time.
TX_THREAD g_thread;
NX_TCP_SOCKET g_socket;
NetstackTest* g_test = nullptr;
bool g_done = false;

// Tries TCP, ping and UDP towards one outside address and notes each status. It runs as a thread
// because the connect and the pings block, and the ticks they take are part of what is checked.
void try_outside(ULONG_PTR)
{
    const ULONG outside = (198u << 24) | (51u << 16) | (100u << 8) | 7u;
    nx_tcp_client_socket_bind(&g_socket, NX_ANY_PORT, NX_NO_WAIT);
    ULONG start = tx_time_get();
    UINT st = nx_tcp_client_socket_connect(&g_socket, outside, 80, 300);
    g_seen.push_back("connect " + std::to_string(st) + " after " + std::to_string(tx_time_get() - start));
    NX_PACKET* answer = nullptr;
    start = tx_time_get();
    st = nx_icmp_ping(&g_test->ip_, outside, const_cast<char*>("abcdef"), 6, &answer, 100);
    g_seen.push_back("ping " + std::to_string(st) + " after " + std::to_string(tx_time_get() - start));
    // Again: no further line.
    st = nx_icmp_ping(&g_test->ip_, outside, const_cast<char*>("abcdef"), 6, &answer, 100);
    g_seen.push_back("ping " + std::to_string(st));
    // A datagram is dropped as into a network where nobody listens.
    NX_UDP_SOCKET u{};
    nx_udp_socket_create(&g_test->ip_, &u, "udp", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5);
    nx_udp_socket_bind(&u, NX_ANY_PORT, NX_NO_WAIT);
    NX_PACKET* p = nullptr;
    nx_packet_allocate(&g_test->pool_, &p, NX_UDP_PACKET, NX_NO_WAIT);
    nx_packet_data_append(p, const_cast<char*>("x"), 1, &g_test->pool_, NX_NO_WAIT);
    // The send reports success although the datagram goes nowhere; the refusal shows up in the
    // refusal lines instead.
    g_seen.push_back("datagram " + std::to_string(nx_udp_socket_send(&u, p, outside, 53)));
    nx_udp_socket_unbind(&u);
    // Set last, so a thread still stuck in one of the calls above leaves it false.
    g_done = true;
}

} // namespace

TEST_F(NamespaceTest, GuardRefusesOutsideDestinationsAndNothingLeavesTheLink)
{
    g_test = this;
    g_seen.clear();
    g_done = false;
    // With a default route in place the outside address would be reachable by routing, so the
    // refusals below come from the guard and not from a missing route.
    txhost::with_cpu([&] { nx_ip_gateway_address_set(&ip_, pair_->peer_address()); });
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_socket, "client", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 10000,
                                   nullptr, nullptr),
              NX_SUCCESS);
    const uint64_t before = pair_->ControllerTxPackets();
    // UINT64_MAX stands for a counter that could not be read. Without this check two failed reads
    // would compare equal at the end and pass.
    ASSERT_NE(before, UINT64_MAX);
    spawn(&g_thread, "client", try_outside, 0, 10);
    // More than the waits in try_outside add up to: 300 for the connect and 100 for each of two
    // pings, 500 in all.
    txhost::advance(1000);
    ASSERT_TRUE(g_done);
    // The refused connect and the first ping use up their whole waits, 300 and 100 ticks, just as
    // they would with a host that does not answer.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"connect 56 after 300", "ping 41 after 100", "ping 41",
                                                "datagram 0"}));
    const auto lines = nxhost::refusal_lines();
    // Four attempts give three lines, because the second ping to the same destination adds none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("TCP connect to 198.51.100.7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ping to 198.51.100.7"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("UDP datagram to 198.51.100.7"), std::string::npos) << lines[2];
    // Exact equality also rules out side traffic, such as an ARP request for the gateway on behalf
    // of a refused packet.
    EXPECT_EQ(pair_->ControllerTxPackets(), before);
}

TEST_F(NamespaceTest, PingReachesThePeerAndItsArpEntryIsListed)
{
    std::vector<uint8_t> arp_memory(1024);
    ASSERT_EQ(nx_arp_enable(&ip_, arp_memory.data(), static_cast<ULONG>(arp_memory.size())), NX_SUCCESS);
    NX_PACKET* answer = nullptr;
    // A value that means no result yet; the settle below waits for it to change.
    UINT st = 0xFFFF;
    std::string data;
    // The thread entry is a plain function pointer, so its lambda cannot capture. These statics
    // carry the test's locals to it and are valid only while this test runs.
    static UINT* s_st;
    static NX_PACKET** s_answer;
    static NX_IP* s_ip;
    static ULONG s_peer;
    s_st = &st;
    s_answer = &answer;
    s_ip = &ip_;
    s_peer = pair_->peer_address();
    spawn(
        &g_thread, "pinger",
        [](ULONG_PTR) { *s_st = nx_icmp_ping(s_ip, s_peer, const_cast<char*>("signfw"), 6, s_answer, 500); },
        0, 10);
    // settle leaves virtual time still, so the ping's 500-tick wait cannot run out. A lost reply
    // shows up as settle giving up after 20 real seconds.
    ASSERT_TRUE(settle([&] { return st != 0xFFFF; }));
    ASSERT_EQ(st, NX_SUCCESS);
    ASSERT_NE(answer, nullptr);
    // The answer starts at the echoed data, with the headers already stripped, and holds exactly
    // the six bytes sent.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer->nx_packet_prepend_ptr), answer->nx_packet_length),
              "signfw");
    // The answer belongs to the caller and has to go back to the pool.
    txhost::with_cpu([&] { nx_packet_release(answer); });
    EXPECT_EQ(ip_.nx_ip_pings_sent, 1u);
    EXPECT_EQ(ip_.nx_ip_ping_responses_received, 1u);
    // The IP thread renews the ARP list from the link's neighbour table.
    txhost::advance(100);
    // An ASSERT_, because the next lines dereference the head of the list.
    ASSERT_EQ(ip_.nx_ip_arp_dynamic_active_count, 1u);
    NX_ARP* e = ip_.nx_ip_arp_dynamic_list;
    EXPECT_EQ(e->nx_arp_ip_address, pair_->peer_address());
    std::string mac =
        Shell("ip -n " + testsupport::Quote(pair_->peer_ns()) + " -o link show " + pair_->peer_link());
    char expected[20];
    // The upper two bytes of the hardware address are in msw and the lower four in lsw:
    // 02:00:5e:10:20:30 would be msw 0x0200 and lsw 0x5E102030. The text needs 17 characters and a
    // terminator.
    std::snprintf(expected, sizeof expected, "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(e->nx_arp_physical_address_msw >> 8) & 0xFF,
                  static_cast<unsigned>(e->nx_arp_physical_address_msw) & 0xFF,
                  static_cast<unsigned>(e->nx_arp_physical_address_lsw >> 24) & 0xFF,
                  static_cast<unsigned>(e->nx_arp_physical_address_lsw >> 16) & 0xFF,
                  static_cast<unsigned>(e->nx_arp_physical_address_lsw >> 8) & 0xFF,
                  static_cast<unsigned>(e->nx_arp_physical_address_lsw) & 0xFF);
    EXPECT_NE(mac.find(std::string("link/ether ") + expected), std::string::npos) << mac;
}

namespace
{

std::vector<std::string> g_heard;
NX_IP* g_ip = nullptr;
// Its value is not used; the handler compares the address to prove that the record pointer is
// passed through unchanged.
int g_record = 0;

// Notes the name of the thread it runs in, since the test expects the IP thread and not the thread
// that sent the probe.
void conflict_handler(VOID* record)
{
    TX_THREAD* me = tx_thread_identify();
    g_heard.push_back(std::string("conflict in ") + (me != nullptr ? me->tx_thread_name : "?") +
                      (record == &g_record ? " with the record" : ""));
}

// An ARP probe for the watched address, sent through the instance's link-driver entry as the
// link-local claim sends it.
void probe(ULONG_PTR)
{
    NX_PACKET* p = nullptr;
    if (nx_packet_allocate(g_ip->nx_ip_default_packet_pool, &p, NX_PHYSICAL_PACKET, NX_NO_WAIT) != NX_SUCCESS)
        return;
    // Taken from the instance, so the probed address and the watched address cannot differ.
    const ULONG target = g_ip->nx_ip_arp_collision_address;
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, operation 1
    // (request). The rest starts as zero, which already gives the empty sender address at 14 to 17
    // and the unknown target hardware address at 18 to 23.
    uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 1};
    // Sender hardware address: any of ours; sender address 0 (a probe); target the watched one.
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    std::memcpy(arp + 8, mac, 6);
    arp[24] = static_cast<uint8_t>(target >> 24);
    arp[25] = static_cast<uint8_t>(target >> 16);
    arp[26] = static_cast<uint8_t>(target >> 8);
    arp[27] = static_cast<uint8_t>(target);
    nx_packet_data_append(p, arp, sizeof arp, g_ip->nx_ip_default_packet_pool, NX_NO_WAIT);
    NX_IP_DRIVER request{};
    request.nx_ip_driver_command = NX_LINK_ARP_SEND;
    request.nx_ip_driver_ptr = g_ip;
    request.nx_ip_driver_packet = p;
    g_ip->nx_ip_link_driver_entry(&request);
    g_heard.push_back("sent " + std::to_string(request.nx_ip_driver_status));
}

// The packet starts at the ICMP header, so its first byte is the type: 8 for an echo request, 0
// for a reply. The routine owns the packet and must release it, or the pool drains.
void icmp_routine(NX_IP* ip, NX_PACKET* packet)
{
    const uint8_t* m = packet->nx_packet_prepend_ptr;
    g_heard.push_back("icmp type " + std::to_string(m[0]) + " from " +
                      nxhost::format_address(packet->nx_packet_ip_source));
    nx_packet_release(packet);
}

} // namespace

TEST_F(NamespaceTest, AnArpProbeThroughTheDriverEntryFindsTheHolderAndTheConflictHandlerHearsOfIt)
{
    g_heard.clear();
    g_ip = &ip_;
    ip_.nx_ip_arp_collision_record = &g_record;
    ip_.nx_ip_arp_collision_address = pair_->peer_address();
    // Set after the record and the address, so both are in place by the time the handler can run.
    ip_.nx_ip_arp_collision_notify = conflict_handler;
    // Priority 1 is ahead of the IP thread's 4, so the probe notes its "sent" entry before the IP
    // thread can report the conflict. The order of the two entries below depends on that.
    spawn(&g_thread, "NetX AutoIP", probe, 0, 1);
    ASSERT_TRUE(settle([] { return g_heard.size() >= 2; }, 5000)) << g_heard.size();
    EXPECT_EQ(g_heard[0], "sent 0");
    EXPECT_EQ(g_heard[1], "conflict in NetX IP Instance 0 with the record");
    EXPECT_EQ(ip_.nx_ip_arp_requests_sent, 1u);
    EXPECT_GE(ip_.nx_ip_arp_responses_received, 1u);
}

TEST_F(NamespaceTest, TheFirmwaresIcmpRoutineGetsEveryMessageAndTheHostStopsAnswering)
{
    g_heard.clear();
    ip_.nx_ip_icmp_packet_receive = icmp_routine;
    txhost::advance(100); // the IP thread's next look at the link
    const std::string ping = "ip netns exec " + testsupport::Quote(pair_->peer_ns()) + " " +
                             testsupport::Quote(testsupport::PythonPath()) + " " +
                             testsupport::Quote(testsupport::TestsPath("unit/netstack/peer.py")) + " ping " +
                             testsupport::NamespacePair::Text(address_);
    // The peer's script has to end without a reply first; the settle that follows then lets the IP
    // thread pass the waiting request to the routine.
    EXPECT_EQ(Shell(ping), "NO REPLY\n") << "the host answered the echo itself";
    ASSERT_TRUE(settle([] { return !g_heard.empty(); }, 5000));
    EXPECT_EQ(g_heard[0], "icmp type 8 from " + testsupport::NamespacePair::Text(pair_->peer_address()));
    // The request is counted even though the firmware's routine took it.
    EXPECT_EQ(ip_.nx_ip_pings_received, 1u);
}

// The counterpart of the test before. The base set-up has already called nx_icmp_enable, and no
// receive routine is set, so nothing more is needed before the ping.
TEST_F(NamespaceTest, WithoutARoutineTheHostAnswersEchoRequestsOnceIcmpIsEnabled)
{
    const std::string ping = "ip netns exec " + testsupport::Quote(pair_->peer_ns()) + " " +
                             testsupport::Quote(testsupport::PythonPath()) + " " +
                             testsupport::Quote(testsupport::TestsPath("unit/netstack/peer.py")) + " ping " +
                             testsupport::NamespacePair::Text(address_);
    EXPECT_EQ(Shell(ping), "REPLY\n");
}

namespace
{

ULONG g_peer = 0;

// An echo request sent through the stack's IP send with time to live 7, as the trace route
// sends its probes.
void send_probe(ULONG_PTR)
{
    NX_PACKET* p = nullptr;
    nx_packet_allocate(g_ip->nx_ip_default_packet_pool, &p, NX_IP_PACKET, NX_NO_WAIT);
    // Type 8, code 0, a checksum that must be zero while the sum is formed, identifier 0x1234,
    // sequence 1 and four bytes of data.
    uint8_t echo[12] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 't', 'r', 'a', 'c'};
    uint32_t sum = 0;
    // The Internet checksum: add the big-endian 16-bit words, fold the carries back in and store
    // the complement. Here 0x0800 + 0x1234 + 0x0001 + 0x7472 + 0x6163 gives 0xF00A, so 0x0F and
    // 0xF5 are stored.
    for (size_t i = 0; i < sizeof echo; i += 2)
        sum += static_cast<uint32_t>(echo[i] << 8 | echo[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    echo[2] = static_cast<uint8_t>(~sum >> 8);
    echo[3] = static_cast<uint8_t>(~sum);
    nx_packet_data_append(p, echo, sizeof echo, g_ip->nx_ip_default_packet_pool, NX_NO_WAIT);
    // 7 is the time to live that the peer's log must show, and 1 is the protocol number of ICMP.
    UINT st = nx_ip_packet_send(g_ip, p, g_peer, NX_IP_NORMAL, 7, 1);
    g_heard.push_back("sent " + std::to_string(st));
}

} // namespace

TEST_F(NamespaceTest, IpSendUsesTheChosenTimeToLiveAndTheAnswerReachesTheIcmpRoutine)
{
    g_heard.clear();
    g_ip = &ip_;
    g_peer = pair_->peer_address();
    ip_.nx_ip_icmp_packet_receive = icmp_routine;
    const std::string log = pair_->dir() + "/icmp.out";
    ASSERT_GT(pair_->StartInPeer({testsupport::PythonPath(), testsupport::TestsPath("unit/netstack/peer.py"),
                                  "icmp-listen", testsupport::NamespacePair::Text(address_)},
                                 log),
              0);
    // The listener has to be ready before the probe leaves, since the probe is sent once.
    ASSERT_TRUE(WaitForText(log, "ready\n"));
    spawn(&g_thread, "trace", send_probe, 0, 10);
    ASSERT_TRUE(settle([] { return g_heard.size() >= 2; }, 5000));
    // Still 7 on arrival, because there is no router between the two ends to lower it.
    EXPECT_TRUE(WaitForText(log, "TYPE 8 TTL 7\n")) << ReadFile(log);
    EXPECT_EQ(g_heard[0], "sent 0");
    EXPECT_EQ(g_heard[1], "icmp type 0 from " + testsupport::NamespacePair::Text(pair_->peer_address()));
}

namespace
{

// The controller's side before it has an address, as at a DHCP start.
class UnaddressedNamespaceTest : public NamespaceTest
{
  public:
    bool PrepareHost() override
    {
        // Called first for the link settings and the allowed network; it also sets address_, which
        // is why the zero has to come after it.
        NamespaceTest::PrepareHost();
        address_ = 0;
        return true;
    }
};

NX_UDP_SOCKET g_dhcp;
std::vector<uint8_t> g_offer;
ULONG g_offer_from = 0;
UINT g_offer_port = 0;
uint8_t g_mac[6];

void discover(ULONG_PTR)
{
    nx_udp_socket_create(g_ip, &g_dhcp, "NetX DHCP Client", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5);
    if (nx_udp_socket_bind(&g_dhcp, 68, NX_NO_WAIT) != NX_SUCCESS)
    {
        // With this single entry the test's wait for two entries runs out and fails.
        g_heard.push_back("bind failed");
        return;
    }
    // A DHCPDISCOVER asking for a broadcast answer.
    std::vector<uint8_t> m(240, 0);
    // A BOOTP request for Ethernet with 6-byte addresses; bytes 4 to 7 are the transaction number
    // and 28 to 33 the client's hardware address.
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    m[4] = 0x53;
    m[5] = 0x46;
    m[6] = 0x57;
    m[7] = 0x21;
    // The broadcast flag: a client without an address cannot be sent a unicast answer.
    m[10] = 0x80;
    std::memcpy(&m[28], g_mac, 6);
    // The first four bytes are the DHCP cookie, which ends the 240-byte fixed part. Option 53 of
    // length 1 with value 1 (discover) and the end mark 255 follow, for 244 bytes in total.
    const uint8_t tail[] = {99, 130, 83, 99, 53, 1, 1, 255};
    std::memcpy(&m[236], tail, 4);
    m.insert(m.end(), tail + 4, tail + sizeof tail);
    NX_PACKET* p = nullptr;
    nx_packet_allocate(g_ip->nx_ip_default_packet_pool, &p, NX_UDP_PACKET, NX_WAIT_FOREVER);
    nx_packet_data_append(p, m.data(), static_cast<ULONG>(m.size()), g_ip->nx_ip_default_packet_pool,
                          NX_WAIT_FOREVER);
    g_heard.push_back("sent " + std::to_string(nx_udp_socket_send(&g_dhcp, p, 0xFFFFFFFFu, 67)));
    NX_PACKET* answer = nullptr;
    // settle does not move virtual time, so a tick limit would not end this wait; the test's
    // real-time limit does.
    UINT st = nx_udp_socket_receive(&g_dhcp, &answer, NX_WAIT_FOREVER);
    g_heard.push_back("received " + std::to_string(st));
    if (st == NX_SUCCESS)
    {
        // A datagram may be spread over a chain of packets, so the bytes of each one are
        // collected.
        for (NX_PACKET* q = answer; q != nullptr; q = q->nx_packet_next)
            g_offer.insert(g_offer.end(), q->nx_packet_prepend_ptr, q->nx_packet_append_ptr);
        nx_udp_source_extract(answer, &g_offer_from, &g_offer_port);
        nx_packet_release(answer);
    }
}

} // namespace

TEST_F(UnaddressedNamespaceTest, ADhcpDiscoveryFromNoAddressGetsDnsmasqsOffer)
{
    g_heard.clear();
    g_offer.clear();
    g_ip = &ip_;
    ASSERT_GT(pair_->StartDnsmasq(), 0);
    // The discovery is sent once, so the server must have its address range ready before the
    // client starts.
    ASSERT_TRUE(WaitForText(pair_->dir() + "/dnsmasq.log", "DHCP, IP range"))
        << ReadFile(pair_->dir() + "/dnsmasq.log");
    const std::string link = Shell("ip -n " + testsupport::Quote(pair_->controller_ns()) + " -o link show " +
                                   pair_->controller_link());
    auto at = link.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 6; ++i)
        g_mac[i] = static_cast<uint8_t>(std::stoul(link.substr(at + 11 + 3 * i, 2), nullptr, 16));
    spawn(&g_thread, "thread 0", discover, 0, 3);
    ASSERT_TRUE(settle([] { return g_heard.size() >= 2; }, 10000)) << ReadFile(pair_->dir() + "/dnsmasq.log");
    EXPECT_EQ(g_heard[0], "sent 0");
    EXPECT_EQ(g_heard[1], "received 0");
    // Guards the fixed offsets read below.
    ASSERT_GE(g_offer.size(), 240u);
    EXPECT_EQ(g_offer[0], 2); // a reply
    // Bytes 16 to 19 hold the offered address, high byte first: 10, 0, 0, 57 would give
    // 0x0A000039. Its last byte must lie between 50 and 99 and the rest must match the peer's
    // subnet.
    const uint32_t offered =
        static_cast<uint32_t>(g_offer[16]) << 24 | g_offer[17] << 16 | g_offer[18] << 8 | g_offer[19];
    EXPECT_GE(offered & 0xFF, 50u);
    EXPECT_LE(offered & 0xFF, 99u);
    EXPECT_EQ(offered & 0xFFFFFF00u, pair_->peer_address() & 0xFFFFFF00u);
    EXPECT_EQ(g_offer_from, pair_->peer_address());
    EXPECT_EQ(g_offer_port, 67u);
    // The discovery left from no address at all.
    EXPECT_NE(ReadFile(pair_->dir() + "/dnsmasq.log").find("DHCPDISCOVER(" + pair_->peer_link() + ")"),
              std::string::npos);
    EXPECT_TRUE(nxhost::refusal_lines().empty());
}

namespace
{

NX_UDP_SOCKET g_discovery;
// Empty means nothing received yet, so the test clears it before the thread starts.
std::string g_probe;

void receive_probe(ULONG_PTR)
{
    NX_PACKET* p = nullptr;
    if (nx_udp_socket_receive(&g_discovery, &p, NX_WAIT_FOREVER) == NX_SUCCESS)
    {
        g_probe.assign(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
        nx_packet_release(p);
    }
}

} // namespace

TEST_F(NamespaceTest, AJoinedMulticastGroupReachesTheDiscoverySocket)
{
    g_probe.clear();
    nx_igmp_enable(&ip_);
    txhost::with_cpu([&] { EXPECT_EQ(nx_igmp_multicast_join(&ip_, 0xEFFFFFFAu), NX_SUCCESS); });
    EXPECT_EQ(ip_.nx_ip_igmp_groups_joined, 1u);
    ASSERT_EQ(nx_udp_socket_create(&ip_, &g_discovery, "discovery", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5),
              NX_SUCCESS);
    ASSERT_EQ(nx_udp_socket_bind(&g_discovery, 3702, NX_NO_WAIT), NX_SUCCESS);
    spawn(&g_thread, "udp thread", receive_probe, 0, 8);
    // Lets the receiver reach its wait before the sender is started.
    txhost::run_until_idle();
    const std::string log = pair_->dir() + "/sender.out";
    pair_->StartInPeer({testsupport::PythonPath(), testsupport::TestsPath("unit/netstack/peer.py"),
                        "udp-send", testsupport::NamespacePair::Text(pair_->peer_address()),
                        "239.255.255.250", "3702", "Probe"},
                       log);
    EXPECT_TRUE(settle([] { return !g_probe.empty(); }, 10000)) << ReadFile(log);
    EXPECT_EQ(g_probe, "Probe");
}
