// The TCP console's link against a peer that stops reading: the first send that finds no room
// waits a bounded time, later ones none at all, and sending resumes once the peer reads.
#include "../netstack/netstack_fixture.h"
#include "MonitorTcpStack.h"
#include "server_thread.h"
#include "udp_test_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <vector>

namespace
{

constexpr UINT kPort = 3017;

class ConsoleLink : public NetstackTest
{
  public:
    void TearDown() override
    {
        if (client_ >= 0)
            ::close(client_);
        NetstackTest::TearDown();
    }

    void InThread(std::function<void()> fn) { udptest::InThread(std::move(fn), jobs_, threads_, stacks_); }

    // Sends in a kernel thread, with virtual time moved on while it waits; the ticks it took.
    ULONG TimedSend(const std::vector<unsigned char>& data, int times)
    {
        bool done = false;
        ULONG ticks = 0;
        InThread([&] {
            const ULONG start = tx_time_get();
            for (int i = 0; i < times; i++)
                server_.SendData(const_cast<unsigned char*>(data.data()), data.size());
            ticks = tx_time_get() - start;
            done = true;
        });
        for (int i = 0; i < 1000 && !done; i++)
            txhost::advance(1);
        EXPECT_TRUE(done);
        return ticks;
    }

    NX_TCP_SOCKET socket_{};
    CMonitorServer server_;
    int client_ = -1;
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
};

TEST_F(ConsoleLink, APeerThatStopsReadingHoldsOneSendBrieflyAndTheNextOnesNotAtAll)
{
    pool_ptr = &pool_;
    bool accepted = false;
    InThread([&] {
        ASSERT_EQ(nx_tcp_socket_create(&ip_, &socket_, "console", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8192,
                                       nullptr, nullptr),
                  NX_SUCCESS);
        ASSERT_EQ(nx_tcp_server_socket_listen(&ip_, kPort, &socket_, 1, nullptr), NX_SUCCESS);
        accepted = nx_tcp_server_socket_accept(&socket_, NX_WAIT_FOREVER) == NX_SUCCESS;
    });
    // A peer with the smallest receive buffer, which reads nothing for now.
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(address_);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(settle([&] { return accepted; }));
    server_.m_pSocket = &socket_;

    // More than the host's buffers take: the sender gives up after one bounded wait.
    const std::vector<unsigned char> block(64 * 1024, 'x');
    const ULONG first = TimedSend(block, 200);
    EXPECT_EQ(server_.m_bStalled, 1);
    EXPECT_GE(first, 100u);
    EXPECT_LE(first, 110u);
    EXPECT_EQ(TimedSend(block, 50), 0u) << "while the peer stays stalled nothing waits";

    // The peer reads again: the next text goes out whole.
    std::vector<char> sink(1 << 20);
    while (::recv(client_, sink.data(), sink.size(), MSG_DONTWAIT) > 0)
    {
    }
    const std::vector<unsigned char> text = {'o', 'k', '\r', '\n'};
    EXPECT_EQ(TimedSend(text, 1), 0u);
    EXPECT_EQ(server_.m_bStalled, 0);
    std::string tail;
    ASSERT_TRUE(settle([&] {
        char buf[65536];
        const ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            tail.append(buf, static_cast<size_t>(n));
        return tail.size() >= 4 && tail.compare(tail.size() - 4, 4, "ok\r\n") == 0;
    }));
}

} // namespace
