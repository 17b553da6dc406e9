// The TCP server transport on the booted firmware, in virtual time: the network manager's
// start-up brings the IP instance and the server pool up on a loopback address of the test's
// own, the test binds echo stacks with ConfigureDriver; Python clients connect over the host's
// loopback.
#include "card_firmware_test.h"
#include "line_script.h"
#include "Comm.h"
#include "emac_phy.h"

#include "Managers.h"
#include "ProtocolStack.h"
#include "Server.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "network_status.h"
#include "nx_host.h"
#include "server_thread.h"
#include "shared_buffers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>

using namespace testsupport;

namespace
{

// Every write of the transport's log, with its stamp flag.
struct LogWrite
{
    std::string text;
    bool stamped;
};
std::vector<LogWrite> g_writes;

void CaptureLog(const char* szText, bool bTimestamp)
{
    g_writes.push_back({szText, bTimestamp});
}

std::string LogText()
{
    std::string all;
    for (const auto& w : g_writes)
        all += w.text;
    return all;
}

bool Logged(const std::string& piece)
{
    return LogText().find(piece) != std::string::npos;
}

int CountLogged(const std::string& piece)
{
    const std::string all = LogText();
    int n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1))
        n++;
    return n;
}

// Echoes what it receives. "S<n> M<mss>" instead sends n bytes with the link's segment size
// set to mss, and "B" takes shared buffer 1 and keeps it. With m_bRequests each '.' received
// ends a whole request, which the link is told of.
class EchoLayer : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        std::string text(reinterpret_cast<char*>(pData), dwLength);
        m_nBytes += static_cast<int>(dwLength);
        if (m_bRequests && text.find('.') != std::string::npos)
            m_pLowerLayer->RequestReceived();
        unsigned long n = 0, mss = 0;
        if (m_bCommands && sscanf(text.c_str(), "S%lu M%lu", &n, &mss) == 2)
        {
            CServer* pServer = static_cast<CServer*>(m_pLowerLayer);
            pServer->m_nMss = static_cast<uint32_t>(mss);
            const ULONG before = pServer->m_pSocket->nx_tcp_socket_packets_sent;
            std::vector<unsigned char> data(n);
            for (unsigned long i = 0; i < n; i++)
                data[i] = static_cast<unsigned char>(i % 251);
            m_dwSendResult = m_pLowerLayer->SendData(data.data(), n);
            m_dwSegments = pServer->m_pSocket->nx_tcp_socket_packets_sent - before;
            m_nCommands++;
            return 0;
        }
        if (m_bCommands && text == "B")
        {
            // A path that misses its release, twice over.
            m_pBuffer = GetBuffer1();
            GetBuffer1();
            m_nCommands++;
            return static_cast<int>(m_pLowerLayer->SendData(pData, dwLength));
        }
        return static_cast<int>(m_pLowerLayer->SendData(pData, dwLength));
    }
    void ResetReceive() override { m_nResets++; }

    bool m_bCommands = false;
    bool m_bRequests = false;
    int m_nBytes = 0;
    int m_nResets = 0;
    int m_nCommands = 0;
    unsigned long m_dwSendResult = 99;
    ULONG m_dwSegments = 0;
    uint8_t* m_pBuffer = nullptr;
};

class EchoTcpStack : public CProtocolStack
{
  public:
    EchoTcpStack() { WireLayers({&m_Echo, &m_Link}); }
    int ConfigureDriver(unsigned short wPort, bool bStart) { return m_Link.ConfigureDriver(wPort, bStart); }
    int Poll() override { return 1; }

    EchoLayer m_Echo;
    CServer m_Link;
};

// The Python client (tests/support/tcp_client.py), one connection at a time, driven line by
// line.
class Client : public LineScript
{
  public:
    Client() : LineScript("support/tcp_client.py") {}

    void Send(const std::string& command) { ASSERT_TRUE(Write(command)); }
    // Sends a command and returns its answer line ("" when none came in time).
    std::string Ask(const std::string& command, int limit_ms = 30000)
    {
        Send(command);
        return Line(limit_ms);
    }
};

class TcpServerTransport : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        CardFirmwareTest::SetUp();
        g_writes.clear();
        // The test starts the stack itself: "Comm Tasks" leaves the link alone.
        g_Comm.m_pfnEthernetLink = nullptr;
        if (UseDebugLog())
        {
            image_ = dir_ + "/card.img";
            BootMounted(image_, 64);
            g_Log.m_DebugLogger.m_bEnabled = 1;
        }
        else
        {
            g_pfnServerLogWrite = CaptureLog;
            Boot();
        }
        if (HasFatalFailure())
            return;
        address_ = OwnLoopbackAddress();
        nxhost::set_bind_address(address_);
        // The network manager's start-up brings the stack and the server pool up on the boot
        // environment's address.
        int started = 99;
        ASSERT_TRUE(InThread(
            [&]
            {
                mon_setenv("IPADD", nxhost::format_address(address_).c_str());
                mon_setenv("NETMASK", "255.0.0.0");
                started = g_Enet.InitNX();
            }));
        ASSERT_EQ(started, 0);
        ASSERT_EQ(g_Enet.IpInstance()->nx_ip_address, address_);
        ASSERT_EQ(server_thread_array[0].ip_ptr, g_Enet.IpInstance());
    }
    void TearDown() override
    {
        g_pfnServerLogWrite = nullptr;
        CardFirmwareTest::TearDown();
    }

    // Binds the stack's port from a kernel thread, as the communications manager does.
    int Bind(EchoTcpStack& stack, unsigned short port, bool start)
    {
        int result = 99;
        EXPECT_TRUE(InThread([&] { result = stack.ConfigureDriver(port, start); }));
        return result;
    }

    static bool Settle(const std::function<bool()>& done, int limit_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;)
        {
            txhost::advance(0);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(200);
        }
    }

    std::string Host() const { return nxhost::format_address(address_); }
    std::string Connect(Client& client, unsigned short port)
    {
        return client.Ask("connect " + Host() + " " + std::to_string(port));
    }

    // The transport's lines go to the card's Debug.log rather than to the test.
    virtual bool UseDebugLog() const { return false; }

    uint32_t address_ = 0;
    std::string image_;
};

class TcpServerTransportOnTheCard : public TcpServerTransport
{
  protected:
    bool UseDebugLog() const override { return true; }
};

TEST_F(TcpServerTransport, TwoHundredKilobytesInOddPiecesComeBackByteExact)
{
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    EXPECT_EQ(client.Ask("echo 204800 26").rfind("echo ok ", 0), 0u);
    // The loopback's own large segment is cut to what one pool packet carries.
    EXPECT_TRUE(Logged("3001: TCP mss=1460 timeout=60s\r\n")) << LogText();
    EXPECT_TRUE(Logged("3001: Waiting for commands...\r\n"));
    // The thread was idle in its one-second sleeps when the request came.
    EXPECT_TRUE(Logged("3001: SYN RECEIVED. Thread is sleeping, waking.\r\n"));
    EXPECT_EQ(client.Ask("close"), "closed");
    ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nResets == 1; }));
    // Every segment went back to the pool.
    ASSERT_TRUE(Settle([&] { return CountLogged("3001: Ready for next connection...\r\n\n") == 2; }));
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&g_Enet.m_PacketPool, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
    EXPECT_EQ(total, ENET_PACKET_POOL_SIZE / (ENET_PACKET_SIZE + NX_PACKET_BOARD_HEADER));
}

TEST_F(TcpServerTransport, SendDataCutsRepliesIntoSegmentsOfOnePacketAtMost)
{
    EchoTcpStack stack;
    stack.m_Echo.m_bCommands = true;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    struct Case
    {
        unsigned long length, mss;
        ULONG segments;
    };
    const Case cases[] = {
        {0, 536, 0},
        {536, 536, 1},
        {537, 536, 2},
        {1500, 536, 3},
        // A peer segment larger than a pool packet: 1484 bytes a segment.
        {1484, 65483, 1},
        {1485, 65483, 2},
        {4000, 65483, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("length " + std::to_string(c.length) + " mss " + std::to_string(c.mss));
        const int before = stack.m_Echo.m_nCommands;
        client.Send("send S" + std::to_string(c.length) + " M" + std::to_string(c.mss));
        ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nCommands == before + 1; }));
        EXPECT_EQ(stack.m_Echo.m_dwSegments, c.segments);
        EXPECT_EQ(stack.m_Echo.m_dwSendResult, 0u);
        const std::string expected = "got " + std::to_string(c.length);
        EXPECT_EQ(client.Ask("recvn " + std::to_string(c.length) + " 0.2"), expected);
    }
}

TEST_F(TcpServerTransport, ReplyCutShortByAFailedSegmentLeavesNoHole)
{
    EchoTcpStack stack;
    stack.m_Echo.m_bCommands = true;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    // A reply far larger than the host's buffers, to a client that does not read yet: the
    // serving thread waits for room in the middle of a segment.
    const unsigned long length = 32u << 20;
    client.Send("send S" + std::to_string(length) + " M65483");
    NX_TCP_SOCKET* socket = &server_thread_array[0].socket;
    ULONG sent = 0;
    ASSERT_TRUE(Settle(
        [&]
        {
            const ULONG now = socket->nx_tcp_socket_packets_sent;
            const bool still = now != 0 && now == sent;
            sent = now;
            usleep(20000);
            return still;
        }));
    // That send fails: the rest of the reply is dropped.
    ASSERT_TRUE(InThread([] { tx_thread_wait_abort(&server_thread_array[0].thread); }));
    ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nCommands == 1; }));
    EXPECT_EQ(stack.m_Echo.m_dwSendResult, 0u);
    const std::string drained = client.Ask("drain 0.5");
    EXPECT_EQ(drained.substr(drained.rfind(' ') + 1), "prefix") << drained;
    const unsigned long got = std::stoul(drained.substr(std::strlen("drained ")));
    EXPECT_LT(got, length);
    EXPECT_EQ(stack.m_Echo.m_dwSegments, sent);
    // The connection still serves.
    client.Send("send again");
    EXPECT_EQ(client.Ask("recv 100 5"), "data again");
}

TEST_F(TcpServerTransport, StartFalsePortWakesOnTheFirstRequestAndHoldsTheSecondClient)
{
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3002, false), 0);
    Client first;
    ASSERT_EQ(Connect(first, 3002).rfind("connected ", 0), 0u);
    first.Send("send one");
    EXPECT_EQ(first.Ask("recv 100 5"), "data one");
    EXPECT_TRUE(Logged("3002: SYN RECEIVED. Thread is suspended, resuming.\r\n")) << LogText();
    EXPECT_TRUE(Logged("3002: Pending connection detected, process.\r\n\n"));

    Client second;
    ASSERT_EQ(Connect(second, 3002).rfind("connected ", 0), 0u);
    second.Send("send two");
    EXPECT_EQ(second.Ask("recv 100 0.3"), "timeout");
    const int pending = CountLogged("3002: Pending connection detected, process.\r\n\n");
    EXPECT_EQ(first.Ask("close"), "closed");
    EXPECT_EQ(second.Ask("recv 100 5"), "data two");
    EXPECT_EQ(CountLogged("3002: Pending connection detected, process.\r\n\n"), pending + 1) << LogText();
    EXPECT_TRUE(Logged("3002: Disconnect received from the the client\r\n"));
    // The held request was handed over by the relisten, in the serving thread itself.
    EXPECT_TRUE(
        Logged("3002: SYN RECEIVED. Thread isn't sleeping. Pending connection added, don't sleep. (0x"))
        << LogText();
}

TEST_F(TcpServerTransport, SilentClientGetsFinAfterTheTcpTimeout)
{
    g_Enet.m_dwTcpTimeout = 200; // tcp_timeout 2
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    ASSERT_TRUE(Settle([] { return Logged("3001: Waiting for commands...\r\n"); }));
    const ULONG start = tx_time_get();
    ASSERT_TRUE(AdvanceUntil(
        [] { return Logged("TCP Receive Timeout! Controller is closing the connection.\r\n"); }, 1000));
    EXPECT_EQ(tx_time_get() - start, 200u);
    EXPECT_EQ(client.Ask("recv 10 5"), "eof");
    EXPECT_EQ(stack.m_Echo.m_nResets, 1);
    EXPECT_TRUE(Logged("3001: TCP mss=1460 timeout=2s\r\n"));
}

TEST_F(TcpServerTransport, OnlyWholeRequestsKeepTheConnectionPastTheTcpTimeout)
{
    g_Enet.m_dwTcpTimeout = 200; // tcp_timeout 2
    EchoTcpStack stack;
    stack.m_Echo.m_bRequests = true;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    ASSERT_TRUE(Settle([] { return Logged("3001: Waiting for commands...\r\n"); }));
    // Sends a piece and lets the controller take it, at the current tick.
    auto deliver = [&](const std::string& piece)
    {
        const int before = stack.m_Echo.m_nBytes;
        client.Send("send " + piece);
        ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nBytes == before + static_cast<int>(piece.size()); }));
    };
    const char* timeout = "TCP Receive Timeout! Controller is closing the connection.\r\n";
    // A whole request every 1.5 s keeps the connection for three time-outs and more.
    for (int i = 0; i < 4; i++)
    {
        deliver("request " + std::to_string(i) + ".");
        Advance(150);
    }
    EXPECT_FALSE(Logged(timeout)) << LogText();
    // A byte every half second that completes nothing: the connection ends 2 s after the last
    // whole request, bytes or not.
    deliver("last.");
    const ULONG last = tx_time_get();
    bool closed = false;
    for (int i = 0; i < 10 && !closed; i++)
    {
        closed = AdvanceUntil([&] { return Logged(timeout); }, 50);
        if (!closed)
            deliver("x");
    }
    ASSERT_TRUE(closed) << LogText();
    EXPECT_EQ(tx_time_get() - last, 200u);
    const std::string rest = client.Ask("recvn 100000 10");
    EXPECT_EQ(rest.substr(rest.size() - 4), " eof") << rest;
    EXPECT_EQ(stack.m_Echo.m_nResets, 1);
    // The next client has the whole time-out again.
    Client next;
    ASSERT_EQ(Connect(next, 3001).rfind("connected ", 0), 0u);
    next.Send("send again");
    EXPECT_EQ(next.Ask("recv 100 5"), "data again");
}

TEST_F(TcpServerTransport, ClosingOrResettingPeerEndsTheServeAtOnceWithoutALinkError)
{
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    for (const std::string how : {"close", "reset"})
    {
        SCOPED_TRACE(how);
        const int resets = stack.m_Echo.m_nResets;
        const int ready = CountLogged("3001: Ready for next connection...\r\n\n");
        Client client;
        ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
        client.Send("send hello");
        EXPECT_EQ(client.Ask("recv 100 5"), "data hello");
        const ULONG start = tx_time_get();
        EXPECT_EQ(client.Ask(how), "closed");
        ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nResets == resets + 1; }));
        ASSERT_TRUE(
            Settle([&] { return CountLogged("3001: Ready for next connection...\r\n\n") == ready + 1; }));
        EXPECT_LE(tx_time_get() - start, 1u);
    }
    // The idle wait finds no error to act on.
    Advance(300);
    EXPECT_FALSE(Logged("There was an error previously detected")) << LogText();
    EXPECT_FALSE(Logged("ERROR")) << LogText();
}

TEST_F(TcpServerTransport, FailedAcceptIsActedOnAtTheNextIdleWait)
{
    // No network self-test: the wait aborts below must find the thread in its sleep.
    g_Enet.m_dwPingInterval = 0;
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    TX_THREAD* thread = &server_thread_array[0].thread;
    ASSERT_TRUE(Settle([] { return Logged("3001: No detected pending connection."); }));
    // Woken without a request, the thread goes on to accept; that wait is cut short too.
    ASSERT_TRUE(InThread([&] { tx_thread_wait_abort(thread); }));
    ASSERT_TRUE(Settle([] { return Logged("3001: Sleeping thread woken by NetX.\r\n"); }));
    ASSERT_TRUE(InThread([&] { tx_thread_wait_abort(thread); }));
    ASSERT_TRUE(Settle([] { return Logged("3001: ERROR - TCP Failed to connect! err=26\r\n"); }))
        << LogText();
    ASSERT_TRUE(Settle(
        [] { return Logged("3001: There was an error previously detected. Reconfiguring Ethernet.\r\n"); }))
        << LogText();
    // Once: the wait clears the flag.
    Advance(300);
    EXPECT_EQ(CountLogged("There was an error previously detected"), 1);
    // The port listens again.
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    client.Send("send back");
    EXPECT_EQ(client.Ask("recv 100 5"), "data back");
}

TEST_F(TcpServerTransport, TenPortsListenAndTheEleventhGetsNoRecord)
{
    std::vector<std::unique_ptr<EchoTcpStack>> stacks;
    for (int i = 0; i < 12; i++)
        stacks.push_back(std::make_unique<EchoTcpStack>());
    // A port given twice fails without taking a record away from the pool.
    ASSERT_EQ(Bind(*stacks[0], 3001, false), 0);
    EXPECT_EQ(Bind(*stacks[11], 3001, false), 1);
    for (int i = 1; i < 10; i++)
        EXPECT_EQ(Bind(*stacks[i], static_cast<unsigned short>(3001 + i), false), 0) << i;
    EXPECT_EQ(Bind(*stacks[10], 3011, false), 1);

    std::string listening;
    ASSERT_EQ(Shell("ss -Hltn src " + Host(), &listening), 0);
    for (int i = 0; i < 10; i++)
        EXPECT_NE(listening.find(Host() + ":" + std::to_string(3001 + i)), std::string::npos) << listening;
    EXPECT_EQ(listening.find(Host() + ":3011"), std::string::npos) << listening;

    Client client;
    for (int i = 0; i < 10; i++)
    {
        const int port = 3001 + i;
        SCOPED_TRACE(port);
        ASSERT_EQ(Connect(client, static_cast<unsigned short>(port)).rfind("connected ", 0), 0u);
        client.Send("send port " + std::to_string(port));
        EXPECT_EQ(client.Ask("recv 100 5"), "data port " + std::to_string(port));
        EXPECT_EQ(client.Ask("close"), "closed");
    }
    EXPECT_EQ(CountLogged("SYN RECEIVED. Thread is suspended, resuming."), 10);
}

TEST_F(TcpServerTransport, RecordWhoseRelistenFailsGoesBackToThePool)
{
    std::vector<std::unique_ptr<EchoTcpStack>> stacks;
    for (int i = 0; i < 11; i++)
        stacks.push_back(std::make_unique<EchoTcpStack>());
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(Bind(*stacks[i], static_cast<unsigned short>(3001 + i), false), 0) << i;
    Client client;
    ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
    client.Send("send x");
    EXPECT_EQ(client.Ask("recv 100 5"), "data x");
    // The port goes away under the served connection, so its relisten fails.
    UINT unlisten = 99;
    ASSERT_TRUE(InThread([&] { unlisten = nx_tcp_server_socket_unlisten(g_Enet.IpInstance(), 3001); }));
    ASSERT_EQ(unlisten, NX_SUCCESS);
    EXPECT_EQ(client.Ask("close"), "closed");
    ASSERT_TRUE(Settle([&] { return server_thread_array[0].available == 1; }));
    EXPECT_EQ(server_thread_array[0].relisten_pending, 0u);
    // The record serves the next port given.
    EXPECT_EQ(Bind(*stacks[10], 3011, false), 0);
    Client next;
    ASSERT_EQ(Connect(next, 3011).rfind("connected ", 0), 0u);
    next.Send("send y");
    EXPECT_EQ(next.Ask("recv 100 5"), "data y");
    EXPECT_EQ(server_thread_array[0].port, 3011u);
}

// A connection whose layer left shared buffer 1 held (taken twice) ends: the buffer is given
// back at once, so another saver gets it, and Debug.log says so. A connection that held nothing
// says nothing.
TEST_F(TcpServerTransport, SharedBufferOneLeftHeldByAConnectionIsGivenBackAndSaid)
{
    EchoTcpStack stack;
    stack.m_Echo.m_bCommands = true;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    const std::string said = "3001: Shared buffer 1 was left held by the connection: given back\r\n";
    for (bool keep : {false, true})
    {
        Client client;
        ASSERT_EQ(Connect(client, 3001).rfind("connected ", 0), 0u);
        client.Send(keep ? "send B" : "send A");
        EXPECT_EQ(client.Ask("recv 100 5"), keep ? "data B" : "data A");
        EXPECT_EQ(client.Ask("close"), "closed");
        const int ready = keep ? 3 : 2;
        ASSERT_TRUE(Settle([&] { return CountLogged("3001: Ready for next connection...\r\n\n") == ready; }));
        EXPECT_EQ(CountLogged(said), keep ? 1 : 0);
    }
    ASSERT_NE(stack.m_Echo.m_pBuffer, nullptr);
    uint8_t* taken = nullptr;
    ASSERT_TRUE(InThread(
        [&]
        {
            taken = GetBuffer1();
            PutBuffer1();
        },
        5))
        << "another saver waits for the buffer";
    EXPECT_EQ(taken, stack.m_Echo.m_pBuffer);
}

TEST_F(TcpServerTransport, PrintoutsShowTheSocketStateAndTheClient)
{
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    ASSERT_TRUE(Settle([] { return Logged("3001: Ready for next connection...\r\n\n"); }));
    // The brief block is the one state line, stamped.
    ASSERT_FALSE(g_writes.empty());
    EXPECT_EQ(g_writes[0].text, "3001: tcp_socket_state         = LISTEN_STATE\r\n");
    EXPECT_TRUE(g_writes[0].stamped);

    Client client;
    const std::string connected = Connect(client, 3001);
    ASSERT_EQ(connected.rfind("connected ", 0), 0u);
    const std::string peer = connected.substr(std::strlen("connected "));
    ASSERT_TRUE(Settle([] { return Logged("3001: Waiting for commands...\r\n"); }));
    EXPECT_TRUE(Logged("3001: tcp_socket_state         = ESTABLISHED\r\n"));
    EXPECT_TRUE(Logged("3001: client = " + peer + "\r\n")) << LogText();

    // The full block of the served socket.
    g_writes.clear();
    ASSERT_TRUE(InThread([] { PrintSocketStats(&server_thread_array[0], false); }));
    ASSERT_EQ(g_writes.size(), 1u);
    std::istringstream lines(g_writes[0].text);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);)
        got.push_back(l.find(" = ") == std::string::npos ? l : l.substr(0, l.find(" = ") + 3));
    const std::vector<std::string> expected = {
        "3001: TCP Socket Stats\r",          "3001: tcp_socket_state         = ",
        "3001: tcp_packets_sent         = ", "3001: tcp_bytes_sent           = ",
        "3001: tcp_packets_received     = ", "3001: tcp_bytes_received       = ",
        "3001: tcp_retransmit_packets   = ", "3001: tcp_packets_queued       = ",
        "3001: tcp_checksum_errors      = ", "3001: tcp_transmit_queue_depth = ",
        "3001: tcp_transmit_window      = ", "3001: tcp_receive_window       = ",
    };
    EXPECT_EQ(got, expected) << g_writes[0].text;
    EXPECT_NE(g_writes[0].text.find("3001: tcp_socket_state         = ESTABLISHED\r\n"), std::string::npos);
    EXPECT_NE(g_writes[0].text.find("3001: tcp_receive_window       = 8191\r\n"), std::string::npos);
    EXPECT_TRUE(g_writes[0].stamped);

    // The IP instance's totals.
    g_writes.clear();
    ASSERT_TRUE(InThread([] { PrintIPStats(&server_thread_array[0]); }));
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].text.rfind("3001: Total TCP IP Stats\r\n3001: tcp_packets_sent            = ", 0),
              0u);
    EXPECT_NE(g_writes[0].text.find("3001: tcp_connections             = 1\r\n"), std::string::npos);
    EXPECT_TRUE(g_writes[0].stamped);
}

TEST_F(TcpServerTransport, ArpTableGoesOutInPiecesThatFitTheBlock)
{
    const std::string header = "\r\nInternet Address        Physical Address\r\n";
    ASSERT_EQ(header.size(), 44u);
    // An empty table: the header and the closing line end.
    g_writes.clear();
    ASSERT_TRUE(InThread([] { PrintArpCache(); }));
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].text, header + "\r\n");
    EXPECT_FALSE(g_writes[0].stamped);

    // Twenty entries: 10.0.0.1 .. 10.0.0.20 with made-up hardware addresses.
    NX_ARP entries[20]{};
    std::vector<std::string> rows;
    for (int i = 0; i < 20; i++)
    {
        entries[i].nx_arp_ip_address = 0x0A000001u + static_cast<ULONG>(i);
        entries[i].nx_arp_physical_address_msw = 0x001Bu;
        entries[i].nx_arp_physical_address_lsw = 0x210A0B0Cu + static_cast<ULONG>(i);
        entries[i].nx_arp_pool_next = i + 1 < 20 ? &entries[i + 1] : nullptr;
        char row[64];
        snprintf(row, sizeof row, " 10.  0.  0.%3d        00-1b-21-0a-0b-%02x\r\n", i + 1, 0x0C + i);
        rows.push_back(row);
    }
    EXPECT_EQ(rows[0], " 10.  0.  0.  1        00-1b-21-0a-0b-0c\r\n");
    NX_IP* ip = g_Enet.IpInstance();
    ip->nx_ip_arp_dynamic_list = &entries[0];
    ip->nx_ip_arp_dynamic_active_count = 20;
    g_writes.clear();
    ASSERT_TRUE(InThread([] { PrintArpCache(); }));
    ip->nx_ip_arp_dynamic_list = nullptr;
    ip->nx_ip_arp_dynamic_active_count = 0;
    ASSERT_EQ(g_writes.size(), 2u);
    std::string first = header, second;
    for (int i = 0; i < 11; i++)
        first += rows[i];
    for (int i = 11; i < 20; i++)
        second += rows[i];
    second += "\r\n";
    EXPECT_EQ(g_writes[0].text.size(), 44u + 11 * 42);
    EXPECT_EQ(g_writes[0].text, first);
    EXPECT_EQ(g_writes[1].text.size(), 9u * 42 + 2);
    EXPECT_EQ(g_writes[1].text, second);
}

TEST_F(TcpServerTransport, LinkSpeedAndDuplexAsText)
{
    // Register 0 holds the speed (0x2000) and duplex (0x100) bits.
    struct Case
    {
        board::PhyAccess access;
        uint16_t control;
        const char* speed;
        const char* duplex;
    };
    const Case cases[] = {
        {board::PhyAccess::Answers, 0x2100, "100Mbps", "Full"},
        {board::PhyAccess::Answers, 0x0000, "10Mbps", "Half"},
        {board::PhyAccess::Answers, 0x2000, "100Mbps", "Half"},
        {board::PhyAccess::NoAnswer, 0x2100, "Error -1", "Error -1"},
        {board::PhyAccess::Busy, 0x2100, "Error -1", "Error -1"},
    };
    const uint16_t saved = board::phy_register(0);
    for (const Case& c : cases)
    {
        board::phy_set_register(0, c.control);
        board::phy_set_access(c.access);
        std::string speed, duplex;
        ASSERT_TRUE(InThread([&] {
            speed = GetLinkSpeed();
            duplex = GetLinkDuplex();
        }));
        EXPECT_EQ(speed, c.speed) << "register 0 = " << c.control;
        EXPECT_EQ(duplex, c.duplex) << "register 0 = " << c.control;
    }
    board::phy_set_access(board::PhyAccess::Answers);
    board::phy_set_register(0, saved);
}

// Without a test's hand in between: the lines reach Debug.log on the card, stamped or not as
// each write asks.
TEST_F(TcpServerTransportOnTheCard, LinesReachTheDebugLog)
{
    EchoTcpStack stack;
    ASSERT_EQ(Bind(stack, 3001, true), 0);
    Client client;
    const std::string connected = Connect(client, 3001);
    ASSERT_EQ(connected.rfind("connected ", 0), 0u);
    client.Send("send hi");
    EXPECT_EQ(client.Ask("recv 100 5"), "data hi");
    EXPECT_EQ(client.Ask("close"), "closed");
    ASSERT_TRUE(Settle([&] { return stack.m_Echo.m_nResets == 1; }));
    ASSERT_TRUE(InThread([] { PrintArpCache(); }));
    const std::string log = Mtype(image_, "/Debug.log");
    // A stamp is "MM/DD/YYYY hh:mm:ss   " in front of a stamped write.
    const std::regex stamped(
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d   3001: tcp_socket_state         = LISTEN_STATE\r\n"
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d   3001: Ready for next connection...\r\n\n");
    EXPECT_TRUE(std::regex_search(log, stamped)) << log;
    EXPECT_NE(log.find("   3001: client = " + connected.substr(std::strlen("connected ")) + "\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("   3001: Disconnect received from the the client\r\n"), std::string::npos) << log;
    // The ARP table is written without stamps.
    const std::string arp = "\n\r\nInternet Address        Physical Address\r\n\r\n";
    ASSERT_GE(log.size(), arp.size());
    EXPECT_EQ(log.substr(log.size() - arp.size()), arp) << log;
}

} // namespace
