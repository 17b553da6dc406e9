// The TCP client module against Python servers on loopback: segments, local ports, how
// receives end, peers that stall, close or reset, and one connection at a time.
#include "netclient_fixture.h"
#include "tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace
{

// The receive callback of the records under test.
std::string g_received;
// The value Receive hands back through done. While it is false the callback never ends an
// exchange, which leaves the receive wait, the peer's close and the timer to end it.
bool g_doneOnData = true;
ULONG g_sleepInCallback = 0;

// Appends, so a reply that comes in several segments adds up in g_received until a test or SetUp
// clears it. The length is passed on because the data need not end in a zero byte.
VOID Receive(UCHAR* data, ULONG length, ULONG* done)
{
    g_received.append(reinterpret_cast<char*>(data), length);
    if (g_sleepInCallback != 0)
        tx_thread_sleep(g_sleepInCallback);
    *done = g_doneOnData ? 1 : 0;
}

class TcpClientTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        // The module's settings live as long as the program: every case starts with the local port
        // range and the time-out the program starts with, and no port chosen yet.
        tcp_client_set_port_low(51000);
        tcp_client_set_port_high(53000);
        tcp_client_set_next_port(0);
        tcp_client_set_timeout(60);
        // The callback's globals outlive a case too. A case that leaves g_doneOnData false or a
        // sleep set would otherwise change how the next case's receives end.
        g_received.clear();
        g_doneOnData = true;
        g_sleepInCallback = 0;
    }
    // Initialisation comes first because it resets the fields; configured values set before it
    // would not be sure to last. The caller keeps `c` alive for as long as exchanges run on it.
    void Prepare(TCP_CLIENT_STRUCT& c, int port)
    {
        with_cpu([&] {
            tcp_client_initialize(&c, &ip_, 0, &pool_, Receive);
            tcp_client_configure(&c, 1700, address_, static_cast<ULONG>(port));
        });
    }
    static void with_cpu(const std::function<void()>& fn) { txhost::with_cpu(fn); }
};

// The expected count is the length divided by 1000, rounded up: 1000 bytes give 1 segment, 1001
// give 2 (1000 + 1), and 2500 give 3 (1000 + 1000 + 500).
TEST_F(TcpClientTest, RequestsLeaveInSegmentsOfAtMost1000Bytes)
{
    struct Case
    {
        ULONG length;
        ULONG segments;
    };
    const std::vector<Case> cases = {{1000, 1}, {1001, 2}, {2500, 3}, {1, 1}};
    std::vector<std::string> actions;
    for (const Case& c : cases)
        actions.push_back("ack:" + std::to_string(c.length));
    // The peer gets one action for each case, in the order of the cases, because every exchange
    // takes a connection of its own. A new case therefore brings its own action with it.
    std::vector<std::string> args = {"tcp", address_text()};
    args.insert(args.end(), actions.begin(), actions.end());
    NetPeer peer(args);
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    for (const Case& c : cases)
    {
        std::vector<UCHAR> request(c.length);
        for (size_t i = 0; i < request.size(); i++)
            request[i] = static_cast<UCHAR>(i % 251);
        // One client serves all the cases and its socket's counters are not reset by the test, so
        // only the difference across one exchange is compared.
        const ULONG before = client.socket.nx_tcp_socket_packets_sent;
        const ULONG bytes = client.socket.nx_tcp_socket_bytes_sent;
        g_received.clear();
        ASSERT_TRUE(run([&] { tcp_client_send_data(&client, request.data(), c.length); }));
        EXPECT_EQ(peer.expect("GOT "), std::to_string(c.length));
        EXPECT_EQ(client.status, 0) << c.length;
        EXPECT_EQ(g_received, "OK");
        EXPECT_EQ(client.socket.nx_tcp_socket_packets_sent - before, c.segments) << c.length;
        EXPECT_EQ(client.socket.nx_tcp_socket_bytes_sent - bytes, c.length);
        EXPECT_EQ(client.socket.nx_tcp_socket_state, NX_TCP_CLOSED);
    }
}

// Four exchanges give four local ports: p somewhere in the range, then p + 1, then 53000 and
// finally 51000.
TEST_F(TcpClientTest, LocalPortsStartInTheRangeRunOnAndWrap)
{
    NetPeer peer({"tcp", address_text(), "ack:1", "ack:1", "ack:1", "ack:1"});
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    UCHAR byte = 'a';
    std::vector<int> ports;
    for (int i = 0; i < 4; i++)
    {
        // Moves the third exchange to the top of the range, so that the fourth shows the wrap
        // without running through all 2001 ports.
        if (i == 2)
            tcp_client_set_next_port(53000);
        ASSERT_TRUE(run([&] { tcp_client_send_data(&client, &byte, 1); }));
        EXPECT_EQ(client.status, 0);
        std::string conn = peer.expect("CONN ");
        // The line goes on after the port with a space and a count; stoi stops at that space.
        ports.push_back(std::stoi(conn));
    }
    EXPECT_GE(ports[0], 51000);
    EXPECT_LE(ports[0], 53000);
    // A first port of 51007 is followed by 51008. Only 53000, the inclusive upper bound, is
    // followed by 51000.
    EXPECT_EQ(ports[1], ports[0] == 53000 ? 51000 : ports[0] + 1);
    EXPECT_EQ(ports[2], 53000);
    EXPECT_EQ(ports[3], 51000);
}

// The range is tried whole: equal bounds give that one port; bounds set the wrong way round
// are used low to high; a range whose every port is taken gives -2.
TEST_F(TcpClientTest, PortRangesOfOneAndReversedBoundsWork)
{
    NetPeer peer({"tcp", address_text(), "ack:1", "ack:1", "ack:1"});
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    UCHAR byte = 'a';
    tcp_client_set_port_low(52100);
    tcp_client_set_port_high(52100);
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, &byte, 1); }));
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(peer.expect("CONN ").substr(0, 5), "52100");

    // Either port is accepted in both rounds, so the test does not fix which of the two comes
    // first.
    tcp_client_set_port_low(52201);
    tcp_client_set_port_high(52200);
    for (int i = 0; i < 2; i++)
    {
        ASSERT_TRUE(run([&] { tcp_client_send_data(&client, &byte, 1); }));
        EXPECT_EQ(client.status, 0);
        const int port = std::stoi(peer.expect("CONN "));
        EXPECT_TRUE(port == 52200 || port == 52201) << port;
    }
    // The bounds are put in order when they are used and are not written back, so the getter still
    // gives the larger value as the low one.
    EXPECT_EQ(tcp_client_get_port_low(), 52201u) << "the settings read back as set";

    // Every port of the range taken by another socket.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // address_ is in host byte order and the socket call wants network order. Binding alone takes
    // the port; the holder never listens.
    sa.sin_addr.s_addr = htonl(address_);
    sa.sin_port = htons(52300);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    tcp_client_set_port_low(52300);
    tcp_client_set_port_high(52300);
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, &byte, 1); }));
    EXPECT_EQ(client.status, TCP_CLIENT_BIND_FAILED);
    ::close(holder);
}

// How a receive ends when the callback never reports done, with a time-out of 1 s.
TEST_F(TcpClientTest, ReceivesEndByTheWaitThePeerOrTheTimer)
{
    struct Case
    {
        const char* action;
        ULONG sleep;
        LONG status;
    };
    // The two stall rows differ only in the sleep: with 0 the receive wait ends the exchange with
    // status 1, with 250 ticks in the callback the 1 s time-out has passed by then.
    const std::vector<Case> cases = {
        {"stall:4", 0, 1},                // nothing more within the receive wait
        {"close:4", 0, 56},               // the server closed and everything was read
        {"stall:4", 250, TCP_CLIENT_TIMED_OUT}, // the timer ran out while a segment was handled
    };
    std::vector<std::string> args = {"tcp", address_text()};
    for (const Case& c : cases)
        args.push_back(c.action);
    // One more action than there are cases, for the ordinary exchange after the loop.
    args.push_back("ack:4");
    NetPeer peer(args);
    tcp_client_set_timeout(1);
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    g_doneOnData = false;
    UCHAR request[4] = {'a', 'b', 'c', 'd'};
    for (const Case& c : cases)
    {
        g_sleepInCallback = c.sleep;
        // Started in the background, unlike the other cases' run, so that the test can read the
        // peer's line while the exchange is still waiting for its end.
        start([&] { tcp_client_send_data(&client, request, 4); });
        EXPECT_EQ(peer.expect("GOT "), "4");
        // The condition is never true, so settle uses its whole allowance of 200 before finish is
        // called.
        settle([] { return false; }, 200);
        ASSERT_TRUE(finish());
        EXPECT_EQ(client.status, c.status) << c.action << " sleep " << c.sleep;
        // However the receive ended, the socket must be closed again, because the next round opens
        // a connection on the same client.
        EXPECT_EQ(client.socket.nx_tcp_socket_state, NX_TCP_CLOSED);
    }
    // The next exchange works.
    g_doneOnData = true;
    g_sleepInCallback = 0;
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, request, 4); }));
    EXPECT_EQ(client.status, 0);
}

TEST_F(TcpClientTest, APeerThatResetsDuringALongSendEndsTheExchange)
{
    NetPeer peer({"tcp", address_text(), "reset:1000", "ack:3"});
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    // 8 MiB is 8389 segments of at most 1000 bytes, far more than the 1000 in the peer's action,
    // so the reset arrives with much still to send.
    std::vector<UCHAR> big(8 * 1024 * 1024, 'z');
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, big.data(), static_cast<ULONG>(big.size())); }));
    // Whether the client first sees the lost connection or a failing send depends on timing, so
    // both statuses count as right.
    EXPECT_TRUE(client.status == TCP_CLIENT_DISCONNECTED || client.status == TCP_CLIENT_SEND_FAILED)
        << client.status;
    EXPECT_EQ(client.socket.nx_tcp_socket_state, NX_TCP_CLOSED);
    UCHAR small[3] = {'a', 'b', 'c'};
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, small, 3); }));
    EXPECT_EQ(client.status, 0);
    ULONG total = 0, free_packets = 0;
    // Counted after both exchanges. Free equal to total means that the packets of the aborted send
    // went back to the pool too; otherwise each reset would shrink it.
    nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total) << "no packet is left out";
}

// Each thread makes two exchanges with a client of its own, so any exclusion must come from state
// the clients share and not from one TCP_CLIENT_STRUCT.
TEST_F(TcpClientTest, TwoThreadsNeverHoldTwoConnections)
{
    NetPeer peer({"tcp", address_text(), "slow:2", "slow:2", "slow:2", "slow:2"});
    const int port = peer.port();
    TCP_CLIENT_STRUCT a{}, b{};
    Prepare(a, port);
    Prepare(b, port);
    UCHAR req[2] = {'h', 'i'};
    start([&] {
        tcp_client_send_data(&a, req, 2);
        tcp_client_send_data(&a, req, 2);
    }, 12);
    start([&] {
        tcp_client_send_data(&b, req, 2);
        tcp_client_send_data(&b, req, 2);
    }, 11);
    // The peer's line holds a five-digit port, a space and the number of open connections: in
    // "51000 1", substr(6) leaves "1". A second connection opened too early would show as "2".
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(peer.expect("CONN ").substr(6), "1") << "one connection open at a time";
    ASSERT_TRUE(finish());
    EXPECT_TRUE(done(0));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
}

// The prepared request: header and body, and failures that land in `status`.
TEST_F(TcpClientTest, PreparedRequestsSendHeaderAndBodyAndReportFailures)
{
    NetPeer peer({"tcp", address_text(), "ack:9"});
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    static UCHAR header[] = "HEAD\r\n";
    static UCHAR body[] = "bod";
    client.header_ptr = header;
    // Six bytes are the four letters, \r and \n without the terminating zero. With the three of
    // the body they make the 9 the peer waits for.
    client.header_length = 6;
    client.body_ptr = body;
    client.body_length = 3;
    ASSERT_TRUE(run([&] { tcp_client_uses_http(&client); }));
    EXPECT_EQ(peer.expect("GOT "), "9");
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(g_received, "OK");

    // A server that is gone: the failed open is reported.
    client.server_port = 1;
    // Nothing is expected to listen on port 1, so the open fails before any data can be sent.
    ASSERT_TRUE(run([&] { tcp_client_uses_http(&client); }));
    EXPECT_EQ(client.status, TCP_CLIENT_CONNECT_FAILED);

    // Nothing to send: nothing at all happens.
    client.header_length = 0;
    // The failure checked here is left over from the call before: body_length is still 3, yet a
    // header length of 0 is enough to return without touching status.
    ASSERT_TRUE(run([&] { tcp_client_uses_http(&client); }));
    EXPECT_EQ(client.status, TCP_CLIENT_CONNECT_FAILED);
    // An empty tcp_client_send_data does set status, to 0. server_port is still 1, so an attempt
    // to connect would have shown as a failure.
    ASSERT_TRUE(run([&] { tcp_client_send_data(&client, header, 0); }));
    EXPECT_EQ(client.status, 0);
}

// Drives one exchange through the single steps that the callers above leave to
// tcp_client_send_data: open, send as often as needed, read, close.
TEST_F(TcpClientTest, StepByStepExchangeAndStatistics)
{
    NetPeer peer({"tcp", address_text(), "ack:6"});
    TCP_CLIENT_STRUCT client{};
    Prepare(client, peer.port());
    UCHAR part[3] = {'a', 'b', 'c'};
    ASSERT_TRUE(run([&] {
        tcpclient_open(&client);
        tcpclient_senddata(&client, part, 3);
        // An empty part in the middle must neither fail nor end the request; the peer still counts
        // 3 + 0 + 3 = 6 bytes.
        tcpclient_senddata(&client, part, 0);
        tcpclient_senddata(&client, part, 3);
        tcpclient_read(&client);
    }));
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(peer.expect("GOT "), "6");
    ASSERT_TRUE(run([&] { tcpclient_close(&client); }));
    EXPECT_EQ(client.socket.nx_tcp_socket_state, NX_TCP_CLOSED);
    // A second initialisation keeps the socket and resets the fields.
    client.status = 5;
    // The 5 put into status beforehand makes the reset visible, since the field already held 0
    // after the exchange.
    with_cpu([&] { tcp_client_initialize(&client, &ip_, 0, &pool_, Receive); });
    EXPECT_EQ(client.status, 0);
    ASSERT_TRUE(run([&] { print_client_info(&client); }));
}

} // namespace
