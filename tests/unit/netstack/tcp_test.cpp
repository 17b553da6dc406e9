// TCP on host sockets: a client against a Python echo peer, the one-served-one-queued server
// with relisten, and receive waits against virtual time, wait-abort and a closing peer.
#include "netstack_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

namespace
{

// Checks the stack's TCP services over host sockets: a bulk client, a server that relistens, the
// ways a blocking receive can end, refused calls and ports, and finally connections whose peer is
// a socket pair in this process. Blocking calls run in spawned threads that leave statuses, event
// strings and received bytes in globals. A test resets the globals it reads, starts the thread,
// drives it and then compares. settle lets host traffic run with the tick count standing still, so
// tick limits expire only where a test moves time itself.
NetstackTest* g_test = nullptr;
NX_TCP_SOCKET g_socket;
TX_THREAD g_thread;
std::vector<std::string> g_events;
// 0xFFFF marks a call that has not returned yet.
UINT g_status = 0xFFFF;
ULONG g_done_at = 0;
bool g_done = false;

// Input and result of one echo run. The test fills in the address, the port and the bytes to send
// before the thread starts, and reads the rest once g_done is set.
struct EchoJob
{
    ULONG address;
    UINT port;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
    UINT status = 0xFFFF;
    ULONG local = 0; // the connection's own address
} g_echo;

// Sends and reads in turn. Sending the whole megabyte first could stall both sides: the peer would
// block writing echoes that nobody reads, and would then stop reading what is sent.
void echo_client(ULONG_PTR)
{
    NX_TCP_SOCKET* s = &g_socket;
    UINT st = nx_tcp_client_socket_bind(s, NX_ANY_PORT, NX_NO_WAIT);
    if (st == NX_SUCCESS)
        st = nx_tcp_client_socket_connect(s, g_echo.address, g_echo.port, 500);
    // Read while the connection is up, before the disconnect below.
    g_echo.local = s->nx_tcp_socket_local_ip;
    size_t off = 0;
    // Send in segments of 1000 bytes and read back whatever has arrived between them.
    while (st == NX_SUCCESS && (off < g_echo.sent.size() || g_echo.received.size() < g_echo.sent.size()))
    {
        if (off < g_echo.sent.size())
        {
            NX_PACKET* p = nullptr;
            // Waits for a free packet because the pool is small: 40000 bytes at a payload of 1540
            // are at most 25 packets, so a megabyte depends on packets coming back.
            st = nx_packet_allocate(&g_test->pool_, &p, NX_TCP_PACKET, NX_WAIT_FOREVER);
            if (st != NX_SUCCESS)
                break;
            // 1048576 bytes make 1048 segments of 1000 and a last one of 576.
            ULONG n = static_cast<ULONG>(std::min<size_t>(1000, g_echo.sent.size() - off));
            nx_packet_data_append(p, g_echo.sent.data() + off, n, &g_test->pool_, NX_NO_WAIT);
            st = nx_tcp_socket_send(s, p, NX_WAIT_FOREVER);
            if (st != NX_SUCCESS)
            {
                // A packet belongs to the stack only after a successful send; after a failure the
                // caller still has to release it.
                nx_packet_release(p);
                break;
            }
            off += n;
        }
        for (;;)
        {
            NX_PACKET* r = nullptr;
            // While there is more to send, an empty queue must not hold up the sender. Once the
            // last byte is out there is nothing else to do, so the receive may block.
            ULONG wait = off < g_echo.sent.size() ? NX_NO_WAIT : NX_WAIT_FOREVER;
            UINT rs = nx_tcp_socket_receive(s, &r, wait);
            // Nothing has arrived yet, which is no error; the outer loop goes on sending.
            if (rs == NX_NO_PACKET)
                break;
            if (rs != NX_SUCCESS)
            {
                // The break leaves just the inner loop; the status stored in st ends the outer
                // one.
                st = rs;
                break;
            }
            // 1460 is an Ethernet frame's 1500 bytes less 20 for the IP header and 20 for the TCP
            // header.
            EXPECT_LE(r->nx_packet_length, 1460u);
            g_echo.received.insert(g_echo.received.end(), r->nx_packet_prepend_ptr, r->nx_packet_append_ptr);
            nx_packet_release(r);
            // After a blocking receive the outer condition has to be looked at again. Another
            // receive after the last byte would wait for ever.
            if (wait == NX_WAIT_FOREVER)
                break;
        }
    }
    // Reached on success and on failure alike, so the socket is left disconnected and unbound.
    nx_tcp_socket_disconnect(s, 100);
    nx_tcp_client_socket_unbind(s);
    g_echo.status = st;
    g_done = true;
}

} // namespace

TEST_F(NetstackTest, ClientRoundTripsOneMegabyteThroughAPythonEchoPeer)
{
    g_test = this;
    Peer peer({"echo", "127.0.0.1"});
    int port = std::stoi(peer.line());
    g_echo = {};
    g_echo.address = 0x7F000001u;
    g_echo.port = static_cast<UINT>(port);
    // A fixed seed, so a failing run can be repeated with the same bytes.
    std::mt19937 rng(23);
    g_echo.sent.resize(1 << 20);
    for (auto& b : g_echo.sent)
        b = static_cast<uint8_t>(rng());
    g_done = false;
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_socket, "client", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 10000,
                                   nullptr, nullptr),
              NX_SUCCESS);
    spawn(&g_thread, "client", echo_client, 0, 10);
    // Allows 60 real seconds, as the whole transfer happens without virtual time moving.
    ASSERT_TRUE(settle([] { return g_done; }, 60000));
    EXPECT_EQ(g_echo.status, NX_SUCCESS);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two megabyte-long
    // lists.
    EXPECT_TRUE(g_echo.received == g_echo.sent) << "received " << g_echo.received.size() << " bytes";
    // The peer saw the connection come from the bind address.
    EXPECT_EQ(g_echo.local, address_);
    // Every packet went back to its pool.
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
}

// --- A server port: one connection served, one held, relisten hands the held one over -------

namespace
{

NX_TCP_SOCKET g_server;
TX_THREAD g_server_thread;
int g_served = 0;
std::vector<std::string> g_texts;

// Notes the running thread's name because it differs by case: a new request is announced by the IP
// thread, a held one by the thread that calls relisten.
void listen_callback(NX_TCP_SOCKET* socket, UINT port)
{
    TX_THREAD* me = tx_thread_identify();
    g_events.push_back(std::string("listen ") + std::to_string(port) + " in " +
                       (me != nullptr && me->tx_thread_name != nullptr ? me->tx_thread_name : "?"));
}

// Serves two connections on one socket and logs each step, so the test can check the exact order
// of events. The first round stops half-way, with its connection still open, until the test
// resumes the thread.
void server_loop(ULONG_PTR)
{
    NX_TCP_SOCKET* s = &g_server;
    for (int round = 0; round < 2; ++round)
    {
        UINT st = nx_tcp_server_socket_accept(s, NX_WAIT_FOREVER);
        g_events.push_back("accept " + std::to_string(st));
        ULONG peer_address = 0, peer_port = 0;
        if (nx_tcp_socket_peer_info_get(s, &peer_address, &peer_port) == NX_SUCCESS)
            g_events.push_back("peer " + nxhost::format_address(peer_address));
        NX_PACKET* p = nullptr;
        // The tests that use this loop do not move virtual time, so the 6000 ticks do not run out
        // while a client is slow.
        if (nx_tcp_socket_receive(s, &p, 6000) == NX_SUCCESS)
        {
            g_texts.emplace_back(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
            nx_packet_release(p);
        }
        g_served++;
        // Hold the first connection until the test lets it go.
        if (round == 0)
            tx_thread_suspend(tx_thread_identify());
        // The order matters: the connection is closed, unaccept detaches the socket from it, and
        // only then can relisten put the socket back on the port.
        nx_tcp_socket_disconnect(s, 100);
        nx_tcp_server_socket_unaccept(s);
        // A nonzero status is not a failure in the first round. It says that the held request was
        // given to this socket at once, and the next accept completes it.
        g_status = nx_tcp_server_socket_relisten(&g_test->ip_, 3001, s);
        g_events.push_back("relisten " + std::to_string(g_status));
    }
}

} // namespace

TEST_F(NetstackTest, ServerServesOneClientWhileASecondWaitsAndRelistenHandsItOver)
{
    g_test = this;
    g_events.clear();
    g_texts.clear();
    g_served = 0;
    g_done = false;
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_server, "server thread socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY,
                                   128, 8191, nullptr, nullptr),
              NX_SUCCESS);
    ASSERT_EQ(nx_tcp_server_socket_listen(&ip_, 3001, &g_server, 1, listen_callback), NX_SUCCESS);
    // The port is a real one of the host, on this test's loopback address.
    NX_TCP_SOCKET other{};
    nx_tcp_socket_create(&ip_, &other, "other", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8191, nullptr, nullptr);
    // The instance already has a listener on this port, so a second socket is refused even though
    // it is a different one.
    EXPECT_EQ(nx_tcp_server_socket_listen(&ip_, 3001, &other, 1, listen_callback), NX_DUPLICATE_LISTEN);
    spawn(&g_server_thread, "server thread", server_loop, 0, 7);

    Peer first({"connect", address_text(), "3001", "first"});
    ASSERT_FALSE(first.line().empty());
    ASSERT_TRUE(settle([] { return g_served == 1; }));
    Peer second({"connect", address_text(), "3001", "second"});
    // The second client gets its line although the server thread is still suspended: the host
    // completes the connection before the stack accepts it.
    ASSERT_FALSE(second.line().empty());
    // The second client is held, not served, while the first connection lasts.
    settle([] { return false; }, 300);
    // The predicate above is never true, so that settle runs for its full 300 ms and gives a
    // wrongly served second client time to show up. Its false result is expected.
    EXPECT_EQ(g_served, 1);
    txhost::with_cpu([] { tx_thread_resume(&g_server_thread); });
    ASSERT_TRUE(settle([] { return g_served == 2; }));
    // g_served reaches 2 before the second round has closed and relistened, so the eighth and last
    // event is awaited separately.
    ASSERT_TRUE(settle([] { return g_events.size() >= 8; }));
    // The held request was announced in the relistening thread itself.
    EXPECT_EQ(g_events[0], "listen 3001 in NetX IP Instance 0");
    EXPECT_EQ(g_events[1], "accept 0");
    // rfind with position 0 tests for a prefix; the last parts of the client's loopback address
    // are not fixed.
    EXPECT_EQ(g_events[2].rfind("peer 127.", 0), 0u) << g_events[2];
    EXPECT_EQ(g_events[3], "listen 3001 in server thread");
    EXPECT_EQ(g_events[4], "relisten 72"); // 0x48
    EXPECT_EQ(g_events[5], "accept 0");
    EXPECT_EQ(g_texts, (std::vector<std::string>{"first", "second"}));
    // Nobody was waiting any more, so the second relisten simply went back to listening.
    EXPECT_EQ(g_events.back(), "relisten 0");
    // The instance counted both connections and both disconnects.
    EXPECT_EQ(ip_.nx_ip_tcp_connections, 2u);
    EXPECT_EQ(ip_.nx_ip_tcp_passive_connections, 2u);
    EXPECT_EQ(ip_.nx_ip_tcp_disconnections, 2u);
    // 5 and 6 bytes.
    EXPECT_EQ(ip_.nx_ip_tcp_bytes_received, 11u); // "first" and "second"
    EXPECT_EQ(first.line(), "CLOSED");
    EXPECT_EQ(second.line(), "CLOSED");
}

namespace
{

// Serves three connections one after another on port 3001: receive the client's text, close,
// listen again for the next.
void serve_three(ULONG_PTR)
{
    NX_TCP_SOCKET* s = &g_server;
    for (int round = 0; round < 3; ++round)
    {
        // A failed accept ends the loop, and the test then reports how many were served.
        if (nx_tcp_server_socket_accept(s, NX_WAIT_FOREVER) != NX_SUCCESS)
            break;
        NX_PACKET* p = nullptr;
        if (nx_tcp_socket_receive(s, &p, 6000) == NX_SUCCESS)
        {
            g_texts.emplace_back(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
            nx_packet_release(p);
        }
        g_served++;
        nx_tcp_socket_disconnect(s, 100);
        nx_tcp_server_socket_unaccept(s);
        // The status is not kept: with a request held it is nonzero, without one it is zero, and
        // the next accept works in both cases.
        nx_tcp_server_socket_relisten(&g_test->ip_, 3001, s);
    }
}

} // namespace

// The idle loop watches a listening port from the first time the poller looks at it: requests
// that reached the host before then are reported, and those behind the first are served in
// turn, with no further request to announce them.
TEST_F(NetstackTest, RequestsThatArriveTogetherAreEachServedInTurn)
{
    g_test = this;
    g_texts.clear();
    g_served = 0;
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_server, "server thread socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY,
                                   128, 8191, nullptr, nullptr),
              NX_SUCCESS);
    // A queue of 4 leaves room for the three clients. No callback is given, so nothing announces
    // them to the firmware.
    ASSERT_EQ(nx_tcp_server_socket_listen(&ip_, 3001, &g_server, 4, nullptr), NX_SUCCESS);
    // All three are in the host's queue before the server thread first looks.
    Peer a({"connect", address_text(), "3001", "a"});
    Peer b({"connect", address_text(), "3001", "b"});
    Peer c({"connect", address_text(), "3001", "c"});
    // Each client's line is awaited before the server thread exists, which makes sure that the
    // requests have reached the host first.
    ASSERT_FALSE(a.line().empty());
    ASSERT_FALSE(b.line().empty());
    ASSERT_FALSE(c.line().empty());
    spawn(&g_server_thread, "server thread", serve_three, 0, 7);
    ASSERT_TRUE(settle([] { return g_served == 3; })) << g_served << " served";
    // The three clients are separate processes, so the order in which they connected is not fixed.
    std::sort(g_texts.begin(), g_texts.end());
    EXPECT_EQ(g_texts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(a.line(), "CLOSED");
    EXPECT_EQ(b.line(), "CLOSED");
    EXPECT_EQ(c.line(), "CLOSED");
}

// --- Receive waits ----------------------------------------------------------------------------

namespace
{

NX_TCP_SOCKET g_listener;

// The accept entry tells a test that the connection is up and the receive comes next. The tick is
// taken right after the receive returns, so it measures the wait and nothing else.
void accept_then_receive(ULONG_PTR)
{
    UINT st = nx_tcp_server_socket_accept(&g_listener, NX_WAIT_FOREVER);
    g_events.push_back("accept " + std::to_string(st));
    NX_PACKET* p = nullptr;
    g_status = nx_tcp_socket_receive(&g_listener, &p, 6000);
    g_done_at = tx_time_get();
    // p stays null unless data arrived.
    if (p != nullptr)
        nx_packet_release(p);
    g_done = true;
}

void disconnect_callback(NX_TCP_SOCKET* socket)
{
    TX_THREAD* me = tx_thread_identify();
    g_events.push_back(std::string("disconnect in ") + (me != nullptr ? me->tx_thread_name : "?"));
}

// Starts a thread that accepts one connection and then waits up to 6000 ticks for data. Each test
// adds a client and one way for that wait to end: the limit, an abort or the peer's close.
class ReceiveWait : public NetstackTest
{
  public:
    void SetUp() override
    {
        NetstackTest::SetUp();
        g_test = this;
        g_events.clear();
        g_done = false;
        g_status = 0xFFFF;
        ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_listener, "server", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8191,
                                       nullptr, disconnect_callback),
                  NX_SUCCESS);
        ASSERT_EQ(nx_tcp_server_socket_listen(&ip_, 3001, &g_listener, 1, nullptr), NX_SUCCESS);
        spawn(&g_thread, "receiver", accept_then_receive, 0, 7);
    }
};

} // namespace

TEST_F(ReceiveWait, WithoutDataEndsWithNoPacketAtTick6000NotBefore)
{
    Peer client({"connect", address_text(), "3001", "", "30"});
    ASSERT_FALSE(client.line().empty());
    ASSERT_TRUE(settle([] { return !g_events.empty(); }));
    // settle has not moved the tick count since the accept, so the receive began at this same tick
    // and the wait can be measured from here.
    const ULONG start = tx_time_get();
    // One tick short of the limit the wait must still hold, and the single tick after it must end
    // it.
    txhost::advance(5999);
    EXPECT_FALSE(g_done);
    txhost::advance(1);
    EXPECT_TRUE(g_done);
    EXPECT_EQ(g_status, NX_NO_PACKET);
    EXPECT_EQ(g_done_at - start, 6000u);
}

TEST_F(ReceiveWait, WaitAbortEndsItAtOnceWithAnotherStatus)
{
    Peer client({"connect", address_text(), "3001", "", "30"});
    ASSERT_FALSE(client.line().empty());
    ASSERT_TRUE(settle([] { return !g_events.empty(); }));
    // Puts the abort in the middle of the wait, at a tick different from the one where it began.
    txhost::advance(10);
    const ULONG start = tx_time_get();
    txhost::with_cpu([] { EXPECT_EQ(tx_thread_wait_abort(&g_thread), TX_SUCCESS); });
    // Lets the receiver run to its end without a tick passing, so g_done_at has to equal start.
    txhost::run_until_idle();
    EXPECT_TRUE(g_done);
    EXPECT_EQ(g_done_at, start);
    // The firmware must be able to tell an abort from a wait that ran out and from a closed
    // connection.
    EXPECT_NE(g_status, NX_NO_PACKET);
    EXPECT_NE(g_status, NX_NOT_CONNECTED);
    EXPECT_EQ(g_status, NX_WAIT_ABORTED);
}

TEST_F(ReceiveWait, PeerCloseGivesNotConnectedAndTheDisconnectCallbackInTheIpThread)
{
    {
        Peer client({"connect", address_text(), "3001", "", "0"});
        ASSERT_FALSE(client.line().empty());
        // The client has closed its side before the block ends and its process is stopped.
        EXPECT_EQ(client.line(), "CLOSED");
    }
    // The receive returns in the receiver thread while the callback runs in the IP thread, so both
    // are awaited.
    ASSERT_TRUE(settle([] { return g_done && g_events.size() >= 2; }));
    EXPECT_EQ(g_status, NX_NOT_CONNECTED);
    EXPECT_EQ(g_events[0], "accept 0");
    EXPECT_EQ(g_events[1], "disconnect in NetX IP Instance 0");
}

TEST_F(NetstackTest, ABlockingCallOutsideAThreadFailsWithTheContextStatus)
{
    NX_TCP_SOCKET s{};
    nx_tcp_socket_create(&ip_, &s, "s", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8191, nullptr, nullptr);
    NX_PACKET* p = nullptr;
    txhost::with_cpu(
        [&]
        {
            // The lambda runs outside any firmware thread, so there is nothing to suspend. The
            // call returns 17 at once instead of waiting 100 ticks.
            EXPECT_EQ(nx_tcp_socket_receive(&s, &p, 100), 17u);
            // The pool has free packets, so this call would not need to wait at all; asking for a
            // wait is enough to be refused.
            EXPECT_EQ(nx_packet_allocate(&pool_, &p, NX_TCP_PACKET, NX_WAIT_FOREVER), 17u);
            // Without a wait the call works in any context.
            EXPECT_EQ(nx_packet_allocate(&pool_, &p, NX_TCP_PACKET, NX_NO_WAIT), NX_SUCCESS);
            nx_packet_release(p);
        });
}

TEST_F(NetstackTest, BindingATakenTcpPortFails)
{
    NX_TCP_SOCKET a{}, b{};
    nx_tcp_socket_create(&ip_, &a, "a", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 10000, nullptr, nullptr);
    nx_tcp_socket_create(&ip_, &b, "b", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 10000, nullptr, nullptr);
    ASSERT_EQ(nx_tcp_client_socket_bind(&a, 51000, NX_NO_WAIT), NX_SUCCESS);
    EXPECT_EQ(a.nx_tcp_socket_port, 51000u);
    EXPECT_NE(nx_tcp_client_socket_bind(&b, 51000, NX_NO_WAIT), NX_SUCCESS);
    // The failed bind left the socket unbound, so it can still take another port.
    EXPECT_EQ(nx_tcp_client_socket_bind(&b, 51001, NX_NO_WAIT), NX_SUCCESS);
    // A second create of a live socket fails and leaves it as it was.
    EXPECT_NE(
        nx_tcp_socket_create(&ip_, &a, "a", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 10000, nullptr, nullptr),
        NX_SUCCESS);
    // Had the second create cleared the control block, the port would be gone.
    EXPECT_EQ(a.nx_tcp_socket_port, 51000u);
}

TEST_F(NetstackTest, AServerPortAnotherProgramHoldsIsRefusedWithALine)
{
    // Another program listens on the instance's address and port first. It reuses the address
    // as servers do, so connections of earlier cases that linger in TIME_WAIT do not stop it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // address_ is kept in host byte order, while the socket address needs network order.
    sa.sin_addr.s_addr = htonl(address_);
    sa.sin_port = htons(3001);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    NX_TCP_SOCKET server{};
    nx_tcp_socket_create(&ip_, &server, "server", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8191, nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    // The capture spans just this call, so the text can be compared as a whole and any further
    // output would fail the test.
    const UINT status = nx_tcp_server_socket_listen(&ip_, 3001, &server, 1, nullptr);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NX_PORT_UNAVAILABLE);
    EXPECT_EQ(said, "netstack: TCP port 3001 on " + address_text() + " is in use by another program; not listening\n");
    // Once the other program lets the port go, the server gets it.
    ::close(holder);
    // This also shows that the refused listen left no entry behind, as that would give
    // NX_DUPLICATE_LISTEN now.
    EXPECT_EQ(nx_tcp_server_socket_listen(&ip_, 3001, &server, 1, nullptr), NX_SUCCESS);
}

// Connections with a peer in memory (the fuzz targets' service and listeners): a client connect
// that the hook takes, and a request to a listening port, each carry the peer's writes as
// segments of their own, the firmware's sends, and the peer's close.
namespace
{

// State shared by a test and its thread: the status of connecting, the segments as received, and
// the status that ended the receiving. The socket is a member, so assigning a fresh object also
// zeroes its control block before the next create.
struct MemoryExchange
{
    NX_TCP_SOCKET socket{};
    std::vector<std::vector<uint8_t>> segments;
    UINT connect = 0xFFFF, end = 0xFFFF;
    volatile bool done = false;
};
MemoryExchange g_memory;

// Receives until the connection ends, keeping each segment.
void receive_segments(MemoryExchange& m)
{
    for (;;)
    {
        NX_PACKET* r = nullptr;
        // Overwritten on each pass, so after the loop it holds the reason for the end:
        // NX_NOT_CONNECTED when the peer closed, or NX_NO_PACKET when it stayed silent for 100
        // ticks.
        m.end = nx_tcp_socket_receive(&m.socket, &r, 100);
        if (m.end != NX_SUCCESS)
            return;
        m.segments.emplace_back(r->nx_packet_prepend_ptr, r->nx_packet_append_ptr);
        nx_packet_release(r);
    }
}

// connect holds the bind status first and the connect status after that, so the first failure is
// the one kept. The clean-up runs either way, and done comes last.
void memory_client(ULONG_PTR)
{
    MemoryExchange& m = g_memory;
    m.connect = nx_tcp_client_socket_bind(&m.socket, NX_ANY_PORT, NX_NO_WAIT);
    if (m.connect == NX_SUCCESS)
        m.connect = nx_tcp_client_socket_connect(&m.socket, 0x0A010203, 8080, 100);
    if (m.connect == NX_SUCCESS)
    {
        NX_PACKET* p = nullptr;
        nx_packet_allocate(&g_test->pool_, &p, NX_TCP_PACKET, NX_WAIT_FOREVER);
        nx_packet_data_append(p, const_cast<char*>("hello"), 5, &g_test->pool_, NX_NO_WAIT);
        nx_tcp_socket_send(&m.socket, p, 100);
        receive_segments(m);
    }
    nx_tcp_socket_disconnect(&m.socket, 100);
    nx_tcp_client_socket_unbind(&m.socket);
    m.done = true;
}

// Takes the request that was made before this thread existed, and then collects segments until the
// peer's end.
void memory_server(ULONG_PTR)
{
    MemoryExchange& m = g_memory;
    m.connect = nx_tcp_server_socket_accept(&m.socket, 500);
    receive_segments(m);
    nx_tcp_socket_disconnect(&m.socket, 100);
    nx_tcp_server_socket_unaccept(&m.socket);
    m.done = true;
}

// Reads what is queued without blocking. An empty queue gives -1 and a closed peer 0, and both end
// the loop; separate messages are joined into one text.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace

TEST_F(NetstackTest, AConnectHookCarriesTheConnectionInMemory)
{
    g_test = this;
    g_memory = MemoryExchange{};
    int peer = -1;
    uint32_t asked = 0;
    // The hook captures this test's locals by reference, so it has to be removed again before they
    // go out of scope.
    nxhost::set_connect_hook(
        [&](uint32_t address, uint32_t port)
        {
            int pair[2];
            // SOCK_SEQPACKET keeps message boundaries. On a stream pair "first" and "second" could
            // arrive as one segment of 11 bytes.
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
            peer = pair[1];
            // Folds both arguments into one value to compare later; a wrong address or a wrong
            // port alone changes it.
            asked = address ^ port;
            ::send(peer, "first", 5, 0);
            ::send(peer, "second", 6, 0);
            ::shutdown(peer, SHUT_WR);
            // The stack gets this end with two messages and the end mark already queued. SHUT_WR
            // closes one direction only, so the peer's end can still receive the client's "hello".
            return pair[0];
        });
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_memory.socket, "memory client", NX_IP_NORMAL, NX_DONT_FRAGMENT, 128,
                                   10000, nullptr, nullptr),
              NX_SUCCESS);
    ASSERT_EQ(spawn(&g_thread, "memory client", memory_client, 0, 10), TX_SUCCESS);
    ASSERT_TRUE(txhost::advance_until([] { return g_memory.done; }, 1000));
    nxhost::set_connect_hook(nullptr);
    EXPECT_EQ(asked, 0x0A010203u ^ 8080u);
    EXPECT_EQ(g_memory.connect, NX_SUCCESS);
    EXPECT_EQ(g_memory.segments, (std::vector<std::vector<uint8_t>>{{'f', 'i', 'r', 's', 't'}, {'s', 'e', 'c', 'o', 'n', 'd'}}));
    // The peer's end is reported after both segments were delivered, so queued data is not lost to
    // the close.
    EXPECT_EQ(g_memory.end, NX_NOT_CONNECTED);
    EXPECT_EQ(ReadAll(peer), "hello");
    ::close(peer);
}

TEST_F(NetstackTest, APeerInMemoryReachesAListeningPort)
{
    g_test = this;
    g_memory = MemoryExchange{};
    ASSERT_EQ(nx_tcp_socket_create(&ip_, &g_memory.socket, "memory server", NX_IP_NORMAL, NX_DONT_FRAGMENT, 128,
                                   8191, nullptr, nullptr),
              NX_SUCCESS);
    ASSERT_EQ(nx_tcp_server_socket_listen(&ip_, 8089, &g_memory.socket, 1, nullptr), NX_SUCCESS);
    EXPECT_EQ(nxhost::connect_in_memory(&ip_, 8090), -1); // nothing listens there
    // The request is made before the server thread is spawned, so it has to be held until the
    // accept.
    const int peer = nxhost::connect_in_memory(&ip_, 8089);
    ASSERT_GE(peer, 0);
    ::send(peer, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    ::shutdown(peer, SHUT_WR);
    ASSERT_EQ(spawn(&g_thread, "memory server", memory_server, 0, 10), TX_SUCCESS);
    ASSERT_TRUE(txhost::advance_until([] { return g_memory.done; }, 1000));
    EXPECT_EQ(g_memory.connect, NX_SUCCESS);
    // An ASSERT_, because the next line reads the first element. One send of 18 bytes gives
    // exactly one segment.
    ASSERT_EQ(g_memory.segments.size(), 1u);
    EXPECT_EQ(std::string(g_memory.segments[0].begin(), g_memory.segments[0].end()), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(g_memory.end, NX_NOT_CONNECTED);
    ::close(peer);
}
