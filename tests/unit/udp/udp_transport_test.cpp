// The UDP transport against Python clients: replies reach each sender on its own port, two
// ports at most get a slot, a slot whose bind fails stays free, datagrams go out whole or not
// at all, a datagram longer than a packet is dropped, and a receive that keeps failing does not
// spin.
#include "../netstack/netstack_fixture.h"

#include "Managers.h"
#include "ProtocolStack.h"
#include "UDPDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>

namespace
{

// Answers "size N" with N bytes i % 251, anything else with "TAG:text"; then "end".
class CTestLayer : public CProtocol
{
  public:
    explicit CTestLayer(std::string tag) : m_tag(std::move(tag)) {}
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        return m_pLowerLayer->SendData(pData, dwLength);
    }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        m_received.push_back(dwLength);
        std::string text(reinterpret_cast<char*>(pData), dwLength);
        if (text.rfind("size ", 0) == 0)
        {
            std::vector<unsigned char> data(std::stoul(text.substr(5)));
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<unsigned char>(i % 251);
            m_sendResults.push_back(m_pLowerLayer->SendData(data.data(), data.size()));
        }
        else
        {
            std::string reply = m_tag + ":" + text;
            m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(reply.data()), reply.size());
        }
        m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>("end")), 3);
        return 0;
    }

    std::string m_tag;
    std::vector<unsigned long> m_received;
    std::vector<unsigned long> m_sendResults;
};

class CTestUdpStack : public CProtocolStack
{
  public:
    explicit CTestUdpStack(const std::string& tag) : m_App(tag) { WireLayers({&m_App, &m_Driver}); }
    int Poll() override { return 0; }
    int ConfigureDriver(unsigned short wPort) { return m_Driver.ConfigureDriver(wPort); }

    CTestLayer m_App;
    CUDPDriver m_Driver;
};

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

// udp_client.py, its output gathered while the kernel runs.
class Client
{
  public:
    explicit Client(const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::string script = testsupport::TestsPath("unit/udp/udp_client.py");
        std::string python = testsupport::PythonPath();
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::dup2(out[1], 1);
            std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(python.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads what is there; true once the client has ended its output.
    bool Finished()
    {
        char buf[4096];
        for (;;)
        {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0)
            {
                output_.append(buf, static_cast<size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    std::vector<std::string> Lines() const { return testsupport::Lines(output_); }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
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
        txhost::with_cpu([&] { EXPECT_EQ(udp_thread_initialize(&ip_, udp_stacks_, &pool_), TX_SUCCESS); });
    }

    // Runs fn in a kernel thread of its own (the transport's set-up takes a mutex).
    void InThread(std::function<void()> fn)
    {
        jobs_.push_back(std::move(fn));
        threads_.emplace_back();
        stacks_.emplace_back(4096);
        auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
        txhost::with_cpu(
            [&]
            {
                ASSERT_EQ(tx_thread_create(&threads_.back(), "test thread", entry,
                                           reinterpret_cast<ULONG_PTR>(&jobs_.back()), stacks_.back().data(),
                                           4096, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START),
                          TX_SUCCESS);
            });
        txhost::run_until_idle();
    }

    int Configure(CTestUdpStack& stack, unsigned short port)
    {
        int result = -1;
        InThread([&] { result = stack.ConfigureDriver(port); });
        return result;
    }

    // Runs the client to its end while the kernel serves its datagrams.
    std::vector<std::string> Exchange(const std::vector<std::string>& exchanges)
    {
        std::vector<std::string> args{address_text()};
        args.insert(args.end(), exchanges.begin(), exchanges.end());
        Client client(args);
        EXPECT_TRUE(settle([&] { return client.Finished(); }, 60000));
        return client.Lines();
    }

    static ULONG RunCount(TX_THREAD* thread)
    {
        ULONG runs = 0;
        txhost::with_cpu([&] { tx_thread_info_get(thread, nullptr, nullptr, &runs, nullptr, nullptr, nullptr, nullptr, nullptr); });
        return runs;
    }

    CaptureDriver console;
    alignas(8) uint8_t udp_stacks_[2 * UDP_THREAD_STACK_SIZE]{};
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
};

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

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
        txhost::with_cpu([&] { tx_thread_info_get(&slot.thread, nullptr, &state, nullptr, &priority, &threshold, nullptr, nullptr, nullptr); });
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
