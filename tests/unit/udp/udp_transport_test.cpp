// The UDP transport against Python clients: replies reach each sender on its own port, two
// ports at most get a slot, a slot whose bind fails stays free, datagrams go out whole or not
// at all, a datagram longer than a packet is dropped, and a receive that keeps failing does not
// spin.
#include "../netstack/netstack_fixture.h"

#include "Managers.h"
#include "udp_test_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>

namespace
{

using udptest::CTestUdpStack;
using udptest::EndsWith;

// The console print of the serial service console, kept for the test.
class CaptureDriver : public CSerialDriver
{
  public:
    int WriteChar(unsigned char byValue) override
    {
        text.push_back(static_cast<char>(byValue));
        return 1;
    }
    int ReadChar(int* pnValue) override
    {
        *pnValue = -1;
        return 0;
    }
    int Initialize(int, int, int, int, int) override { return 0; }
    std::string text;
};

class UdpTransportTest : public NetstackTest
{
  public:
    void SetUp() override
    {
        NetstackTest::SetUp();
        if (HasFatalFailure())
            return;
        g_Comm.m_MonitorSerialStack.ConfigureDriver(&console);
        console.text.clear(); // the console's prompt
        txhost::with_cpu([&] { EXPECT_EQ(udp_thread_initialize(&ip_, udp_stacks_, &pool_), TX_SUCCESS); });
    }

    int Configure(CTestUdpStack& stack, unsigned short port)
    {
        int result = -1;
        udptest::InThread([&] { result = stack.ConfigureDriver(port); }, jobs_, threads_, stacks_);
        return result;
    }

    std::vector<std::string> Exchange(const std::vector<std::string>& exchanges)
    {
        return udptest::Exchange(address_text(), exchanges);
    }

    static ULONG RunCount(TX_THREAD* thread)
    {
        ULONG runs = 0;
        txhost::with_cpu(
            [&] {
                tx_thread_info_get(thread, nullptr, nullptr, &runs, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
            });
        return runs;
    }

    CaptureDriver console;
    alignas(8) uint8_t udp_stacks_[2 * UDP_THREAD_STACK_SIZE]{};
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
};

// The reply lines of one socket: "OWNPORT FROMPORT LENGTH BODY" keyed by the socket's name.
std::map<std::string, std::vector<std::string>> Replies(const std::vector<std::string>& lines)
{
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : lines)
    {
        auto space = line.find(' ');
        out[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    return out;
}

} // namespace

TEST_F(UdpTransportTest, TheSlotsWaitSuspendedUntilABindStartsOne)
{
    const std::vector<std::string> created = txhost::created_objects();
    EXPECT_EQ(std::count(created.begin(), created.end(), "thread:udp thread"), 2);
    EXPECT_EQ(std::count(created.begin(), created.end(), "mutex:udp mutex"), 1);
    for (auto& slot : udp_thread_array)
    {
        UINT priority = 0, threshold = 0, state = 0;
        txhost::with_cpu(
            [&]
            {
                tx_thread_info_get(&slot.thread, nullptr, &state, nullptr, &priority, &threshold, nullptr,
                                   nullptr, nullptr);
            });
        EXPECT_EQ(priority, 8u);
        EXPECT_EQ(threshold, 8u);
        EXPECT_EQ(state, TX_SUSPENDED);
        EXPECT_EQ(slot.available, 1u);
        EXPECT_STREQ(slot.socket.nx_udp_socket_name, "udp thread socket");
        EXPECT_EQ(slot.socket.nx_udp_socket_queue_maximum, 1000u);
        EXPECT_EQ(slot.ip_ptr, &ip_);
    }
    EXPECT_EQ(udp_pool_ptr, &pool_);

    CTestUdpStack stack("A");
    ASSERT_EQ(Configure(stack, 3701), 0);
    EXPECT_GT(RunCount(&udp_thread_array[0].thread), 0u);
    EXPECT_EQ(RunCount(&udp_thread_array[1].thread), 0u);
    EXPECT_EQ(udp_thread_array[0].available, 0u);
    EXPECT_EQ(udp_thread_array[0].port, 3701u);
    EXPECT_EQ(udp_thread_array[0].owner, &stack.m_Driver);
    EXPECT_EQ(console.text, "");
}

TEST_F(UdpTransportTest, EachSenderGetsItsReplyOnItsOwnPort)
{
    CTestUdpStack first("A"), second("B");
    ASSERT_EQ(Configure(first, 3701), 0);
    ASSERT_EQ(Configure(second, 3702), 0);
    // Two sockets take turns on both ports: each reply goes to the sender of the datagram
    // answered, from the port it was sent to.
    auto lines = Exchange({"x:3701:one", "y:3701:two", "x:3702:three", "y:3702:four", "y:3701:five"});
    auto replies = Replies(lines);
    ASSERT_EQ(replies["x"].size(), 2u) << testing::PrintToString(lines);
    ASSERT_EQ(replies["y"].size(), 3u) << testing::PrintToString(lines);
    ASSERT_EQ(replies["DONE"].size(), 5u) << testing::PrintToString(lines);
    const std::string xport = testsupport::Fields(replies["x"][0])[0];
    const std::string yport = testsupport::Fields(replies["y"][0])[0];
    EXPECT_NE(xport, yport);
    EXPECT_EQ(replies["x"], (std::vector<std::string>{xport + " 3701 5 A:one", xport + " 3702 7 B:three"}));
    EXPECT_EQ(replies["y"], (std::vector<std::string>{yport + " 3701 5 A:two", yport + " 3702 6 B:four",
                                                      yport + " 3701 6 A:five"}));
    EXPECT_EQ(std::to_string(first.m_Driver.m_nSourcePort), yport);
    EXPECT_EQ(first.m_Driver.m_dwSourceAddress, 0x7F000001u);
}

TEST_F(UdpTransportTest, AThirdPortGetsNoSlotAndIsNeverBound)
{
    CTestUdpStack first("A"), second("B"), third("C");
    EXPECT_EQ(Configure(first, 3701), 0);
    EXPECT_EQ(Configure(second, 3702), 0);
    EXPECT_EQ(Configure(third, 3703), 1);
    auto lines = Exchange({"bind:3701", "bind:3702", "bind:3703", "z:3702:still"});
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "bind 3701 taken");
    EXPECT_EQ(lines[1], "bind 3702 taken");
    EXPECT_EQ(lines[2], "bind 3703 free");
    EXPECT_PRED2(EndsWith, lines[3], " 3702 7 B:still");
    EXPECT_EQ(lines[4], "DONE z");
    EXPECT_TRUE(third.m_App.m_received.empty());
    EXPECT_EQ(console.text, "");
}

TEST_F(UdpTransportTest, ASlotWhoseBindFailsStaysFreeForTheNextPort)
{
    // Another program holds port 3701 on the controller's address.
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address_);
    sa.sin_port = htons(3701);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    CTestUdpStack refused("R"), first("A"), second("B");
    EXPECT_EQ(Configure(refused, 3701), 1);
    // Both slots tried the port and took nothing.
    EXPECT_EQ(console.text, "Status 5 = 35\n\rStatus 5 = 35\n\r");
    for (auto& slot : udp_thread_array)
        EXPECT_EQ(slot.available, 1u);
    EXPECT_EQ(Configure(first, 3702), 0);
    EXPECT_EQ(Configure(second, 3703), 0);
    ::close(holder);
    auto replies = Replies(Exchange({"x:3702:one", "x:3703:two"}));
    ASSERT_EQ(replies["x"].size(), 2u);
    EXPECT_PRED2(EndsWith, replies["x"][0], " 3702 5 A:one");
    EXPECT_PRED2(EndsWith, replies["x"][1], " 3703 5 B:two");
    EXPECT_TRUE(refused.m_App.m_received.empty());
}

TEST_F(UdpTransportTest, ADatagramGoesOutWholeOrNotAtAll)
{
    CTestUdpStack stack("A");
    ASSERT_EQ(Configure(stack, 3701), 0);
    struct Case
    {
        unsigned long length;
        bool sent; // the largest datagram that fits one pool packet behind its headers' room
    };
    const Case cases[] = {{1, true}, {1000, true}, {1496, true}, {1497, false}, {4000, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        stack.m_App.m_sendResults.clear();
        auto lines = Exchange({"x:3701:size " + std::to_string(c.length)});
        std::vector<std::string> expected;
        if (c.sent)
            expected.push_back(std::to_string(c.length) + " pattern");
        expected.push_back("DONE x");
        ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_PRED2(EndsWith, lines[i], expected[i]);
        // The layer above is always told the whole length went.
        EXPECT_EQ(stack.m_App.m_sendResults, std::vector<unsigned long>{c.length});
    }
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
}

TEST_F(UdpTransportTest, ADatagramLongerThanAPacketIsDropped)
{
    CTestUdpStack stack("A");
    ASSERT_EQ(Configure(stack, 3701), 0);
    // 1540 bytes fill one packet exactly (the reply to them is too long to go); 1541 and more
    // would need two.
    auto lines = Exchange({"x:3701:@1540", "x:3701:@1541:0", "x:3701:@3000:0", "x:3701:after"});
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "DONE x");
    EXPECT_PRED2(EndsWith, lines[1], " 3701 7 A:after");
    EXPECT_EQ(lines[2], "DONE x");
    EXPECT_EQ(stack.m_App.m_received, (std::vector<unsigned long>{1540, 5}));
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
}

TEST_F(UdpTransportTest, AReceiveThatKeepsFailingWaitsATickEachTime)
{
    CTestUdpStack stack("A");
    ASSERT_EQ(Configure(stack, 3701), 0);
    TX_THREAD* thread = &udp_thread_array[0].thread;
    // The socket loses its port under the waiting thread: every receive now fails at once.
    txhost::with_cpu(
        [&]
        {
            EXPECT_EQ(nx_udp_socket_unbind(&udp_thread_array[0].socket), NX_SUCCESS);
            tx_thread_wait_abort(thread);
        });
    txhost::run_until_idle();
    const ULONG before = RunCount(thread);
    const uint64_t start = txhost::ticks();
    txhost::advance(50);
    EXPECT_EQ(txhost::ticks() - start, 50u);
    const ULONG runs = RunCount(thread) - before;
    EXPECT_GE(runs, 45u);
    EXPECT_LE(runs, 55u);
}
