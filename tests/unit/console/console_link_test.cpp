// The TCP console's link against a peer that stops reading: the first send that finds no room
// waits a bounded time, later ones none at all, and sending resumes once the peer reads.
#include "../netstack/netstack_fixture.h"
#include "MonitorTcpStack.h"
#include "server_thread.h"
#include "udp_test_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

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

    // Waits until the host has settled the connection: for 100 ms the peer's count of what has
    // reached it stays the same. Loopback delivers and acknowledges in its own time, later on a
    // busy machine, and an acknowledgement that comes late makes room for the sender without the
    // peer reading.
    static void Quiet(const std::function<long long()>& reached)
    {
        long long seen = reached();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(100))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const long long now = reached();
            if (now != seen)
            {
                seen = now;
                since = std::chrono::steady_clock::now();
            }
        }
    }

    // What waits in the peer's receive queue.
    long long Queued() const
    {
        int queued = 0;
        ::ioctl(client_, FIONREAD, &queued);
        return queued;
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

    // More than the host's buffers take: the sender gives up after one bounded wait. Loopback
    // acknowledges in its own time (later on a busy machine), and room it makes that way takes the
    // sender out of its stall until the next send finds none: a few waits at most, never one per
    // send (which would be 100 ticks for each of these sends).
    const std::vector<unsigned char> block(64 * 1024, 'x');
    const ULONG first = TimedSend(block, 200);
    EXPECT_EQ(server_.m_bStalled, 1);
    EXPECT_GE(first, 100u);
    EXPECT_LE(first, 300u);
    Quiet([&] { return Queued(); });
    EXPECT_LE(TimedSend(block, 50), 200u) << "while the peer stays stalled sends do not wait";
    EXPECT_EQ(server_.m_bStalled, 1);

    // The peer reads again (everything the sender has queued): the next text goes out whole.
    std::vector<char> sink(1 << 20);
    long long read = 0;
    Quiet([&] {
        ssize_t n;
        while ((n = ::recv(client_, sink.data(), sink.size(), MSG_DONTWAIT)) > 0)
            read += n;
        return read;
    });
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
