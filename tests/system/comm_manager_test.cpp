// The communications manager on the booted firmware, in virtual time: what runs on each serial
// port for a stored configuration and the unit's address, the exchange of the two UARTs, and the
// Kest TCP ports, bound the way "Comm Tasks" binds them once the network is up, answered to the
// Python Kest client (tests/support/kest_line_client.py) over the host's loopback.
#include "firmware_fixture.h"
#include "line_script.h"

#include "Managers.h"
#include "ScreenServices.h"
#include "board.h"
#include "kernel_jobs.h"
#include "monitor_console.h"
#include "network_status.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "process_tools.h"
#include "firmware_state.h"
#include "server_thread.h"
#include "UDPThread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace
{

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes)
    {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s;
}

std::string Bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();)
    {
        if (hex[i] == ' ')
        {
            i++;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

bool InThread(const std::function<void()>& job)
{
    return testsupport::RunInThread(job, 2000, {"comm test", 20, false});
}

std::string Config(const std::string& body, const std::string& cfg_attributes = "")
{
    return "<CFG" + cfg_attributes + ">\r\n" + body + "</CFG>";
}

class CommManagerTest : public FirmwareTest
{
  protected:
    // network_test: wait for the boot's network self-test (a firmware that brings its link up
    // itself, at an address other than 0) to have had its say on the console.
    void BootWith(const std::string& config, int address = 1, bool card = false, bool network_test = true)
    {
        Options options;
        options.address = address;
        options.card = card;
        if (!config.empty())
            options.flash_files.push_back({"CONFIG.XML", config, "p"});
        Boot(options);
        if (HasFatalFailure())
            return;
        // Address 0 starts no network.
        if (address != 0 && network_test)
        {
            ASSERT_TRUE(WaitForTheNetworkTest());
        }
        // "Comm Tasks" has brought the serial ports up once the port table's rates are settled
        // and the watchdog is back on.
        ASSERT_TRUE(AdvanceUntil([] { return g_Comm.m_SerialDriver[1].m_pRxRing != nullptr; }, 1000));
        Advance(300);
        board::serial_take_output(0);
        board::serial_take_output(1);
    }

    // Bytes on a UART's receive line; what the firmware sent back within a second.
    static std::string Exchange(int uart, const std::string& hex)
    {
        const std::string request = Bytes(hex);
        board::serial_input(uart, reinterpret_cast<const uint8_t*>(request.data()), request.size());
        std::string reply;
        for (int i = 0; i < 100; i++)
        {
            Advance(1);
            reply += board::serial_take_output(uart);
        }
        return Hex(reply);
    }
};

const char kPing[] = "55 AA 01 00 03 FD";
const char kPingReply[] = "55 AA 01 02 03 FB 02 FF FF";

} // namespace

TEST_F(CommManagerTest, WithoutPortsKestRunsOnSerialOneAndTheRealTimeDataPortOnSerialTwo)
{
    BootWith("");
    EXPECT_EQ(board::serial_baud(0), 115200);
    EXPECT_EQ(board::serial_baud(1), 19200);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
    EXPECT_EQ(Exchange(1, kPing), "") << "serial 2 is not a Kest port";
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.Driver(), nullptr);
    // The display-driver link never gets a driver; its thread's stack is taken only when one
    // is attached.
    EXPECT_EQ(g_Comm.m_DDSerialStack.m_AppLayer.m_pThreadStack, nullptr);
    EXPECT_EQ(g_Comm.m_DDSerialStack.m_SerialProtocol.m_pDriver, nullptr);
    EXPECT_EQ(g_Comm.m_DDSerialStack.Poll(), 0);
    EXPECT_EQ(g_DiagDB.m_bDDTunnel, 0);
    // No modem answered: a modem port shows as failed on the start-up pages.
    EXPECT_TRUE(CScreenServices().IsModemFailed());
    g_Comm.m_bModemPresent = 1;
    EXPECT_FALSE(CScreenServices().IsModemFailed());
}

TEST_F(CommManagerTest, DisplayModeEightMovesKestToUartOne)
{
    BootWith("");
    ASSERT_TRUE(InThread([] { g_Display.SetMode(8, 0, 0); }));
    EXPECT_EQ(g_Comm.m_bConsoleSwapped, 1);
    EXPECT_EQ(Exchange(1, kPing), kPingReply);
    EXPECT_EQ(Exchange(0, kPing), "");
}

TEST_F(CommManagerTest, WhileTheTcpConsoleTunnelsToSerialTwoItsStackLeavesTheAnswersInTheRing)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"));
    ASSERT_EQ(g_Comm.m_MonitorSerialStack.Driver(), &g_Comm.m_SerialDriver[1]);
    EXPECT_EQ(Exchange(1, "61 62"), "61 62") << "the console echoes what it is typed";
    g_DiagDB.m_bDDTunnel = 1;
    EXPECT_EQ(Exchange(1, "63"), "");
    EXPECT_EQ(g_Comm.m_SerialDriver[1].m_pRxRing->m_wCount, 1) << "the answer waits for the tunnel";
    g_DiagDB.m_bDDTunnel = 0;
    EXPECT_EQ(Exchange(1, "64"), "63 64");
}

TEST_F(CommManagerTest, AKestPortAtAnUnknownRateRunsAt115200)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"1\" protocol=\"Kest\" baud=\"14400\"/>\r\n"));
    EXPECT_EQ(g_Comm.GetEntry(0)->m_dwBaud, 115200u);
    EXPECT_EQ(board::serial_baud(0), 115200);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
}

TEST_F(CommManagerTest, ConsoleOnSerialTwoAlwaysRunsAt19200)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"));
    EXPECT_EQ(board::serial_baud(1), 19200);
    EXPECT_EQ(g_Comm.GetEntry(1)->m_dwBaud, 9600u) << "the record keeps its rate";
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.Driver(), &g_Comm.m_SerialDriver[1]);
    EXPECT_EQ(monhost::console().device(), 1);
    EXPECT_EQ(Exchange(0, kPing), kPingReply) << "Kest stays on serial 1";
}

TEST_F(CommManagerTest, AddressZeroPutsTheConsoleOnSerialOneAndLeavesSerialTwoToRealTimeData)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"1\" protocol=\"Kest\" baud=\"57600\"/>\r\n"
                    "<PORT type=\"DIRECT\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"),
             0);
    EXPECT_EQ(g_Comm.GetEntry(0)->m_byProtocol, COMM_PROTOCOL_DEBUG);
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.Driver(), &g_Comm.m_SerialDriver[0]);
    EXPECT_EQ(monhost::console().device(), 0);
    EXPECT_EQ(board::serial_baud(0), 57600);
    EXPECT_EQ(board::serial_baud(1), 9600) << "serial 2 runs real-time data at its own rate";
    EXPECT_EQ(g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver, nullptr);
    EXPECT_EQ(Exchange(0, kPing), kPing) << "the console echoes the bytes; no Kest reply";
}

TEST_F(CommManagerTest, AFurtherRecordForAnOpenPortChangesNothingAndPortThreeIsDisabled)
{
    BootWith(Config("<PORT type=\"MODEM\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"
                    "<PORT type=\"DIRECT\" num=\"3\" protocol=\"Kest\" baud=\"9600\"/>\r\n"),
             2);
    ASSERT_EQ(g_Comm.m_nEntries, 6);
    EXPECT_EQ(g_Comm.GetEntry(4)->m_byType, COMM_TYPE_MODEM);
    EXPECT_EQ(g_Comm.GetEntry(5)->m_byType, COMM_TYPE_NONE) << "serial port 3 does not exist";
    // Serial 2 stays as its first record opened it: real-time data at 19200, no console.
    EXPECT_EQ(board::serial_baud(1), 19200);
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.Driver(), nullptr);
    EXPECT_NE(monhost::console().device(), 1);
    // Station 2 answers on serial 1.
    EXPECT_EQ(Exchange(0, "55 AA 02 00 03 FC"), "55 AA 02 02 03 FA 02 FF FF");
}

TEST_F(CommManagerTest, DebugSerialPortExchangesTheUartsOnceThenKestAnswersOnUartOne)
{
    BootWith("");
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(false); }));
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(false); }));
    EXPECT_EQ(g_Comm.m_bConsoleSwapped, 1);
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pUart, 0xEF600400u);
    EXPECT_EQ(g_Comm.m_SerialDriver[1].m_pUart, 0xEF600300u);
    EXPECT_EQ(monhost::console().device(), 0);
    EXPECT_EQ(Exchange(1, kPing), kPingReply);
    EXPECT_EQ(Exchange(0, kPing), "");
    // Put back (twice: the second does nothing), Kest is on UART0 again.
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(true); }));
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(true); }));
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pUart, 0xEF600300u);
    EXPECT_EQ(monhost::console().device(), 1);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
}

namespace
{

// The Python Kest client on TCP, one command line at a time.
class KestTcpClient : public testsupport::LineScript
{
  public:
    KestTcpClient() : LineScript("support/kest_line_client.py") {}

    std::string Ask(const std::string& command)
    {
        if (!Write(command))
            return "write failed";
        return Line(30000);
    }
};

alignas(8) uint8_t g_server_stacks[SERVER_THREAD_COUNT * SERVER_THREAD_STACK_SIZE];
alignas(8) uint8_t g_ip_stack[4096];
alignas(8) uint8_t g_udp_stacks[UDP_THREAD_COUNT * UDP_THREAD_STACK_SIZE];
std::string g_server_log;

void CaptureServerLog(const char* szText, bool)
{
    g_server_log += szText;
}

alignas(8) uint8_t g_pool_memory[ENET_PACKET_POOL_SIZE];

// What a successful Ethernet bring-up leaves: the IP instance on the address, TCP on, the server
// pool, UDP on with the listener slots; 0, or the step that failed.
int StartNetwork(uint32_t address)
{
    nx_system_initialize();
    if (nx_packet_pool_create(&g_Enet.m_PacketPool, ENET_PACKET_POOL_NAME, ENET_PACKET_SIZE,
                              g_pool_memory, sizeof g_pool_memory) != NX_SUCCESS)
        return 1;
    if (nx_ip_create(reinterpret_cast<NX_IP*>(&g_Enet), "NetX IP Instance 0", address, 0xFF000000u,
                     &g_Enet.m_PacketPool, nullptr, g_ip_stack, sizeof g_ip_stack, 3) != NX_SUCCESS)
        return 2;
    if (nx_tcp_enable(g_Enet.IpInstance()) != NX_SUCCESS)
        return 3;
    if (server_thread_initialize(g_Enet.IpInstance(), g_server_stacks, &g_Enet.m_PacketPool) != TX_SUCCESS)
        return 4;
    if (nx_udp_enable(g_Enet.IpInstance()) != NX_SUCCESS ||
        udp_thread_initialize(g_Enet.IpInstance(), g_udp_stacks, &g_Enet.m_PacketPool) != TX_SUCCESS)
        return 5;
    return 0;
}

// A link that comes up at the fourth attempt; the local time of each attempt.
std::mutex g_attempts_lock;
std::vector<uint32_t> g_attempts;
uint32_t g_link_address = 0;

int LinkUpAtTheFourthTry()
{
    size_t n;
    {
        std::lock_guard<std::mutex> lock(g_attempts_lock);
        g_attempts.push_back(g_Comm.m_nLocalTime);
        n = g_attempts.size();
    }
    if (n < 4)
        return -3;
    return StartNetwork(g_link_address) == 0 ? 0 : -2;
}

std::vector<uint32_t> Attempts()
{
    std::lock_guard<std::mutex> lock(g_attempts_lock);
    return g_attempts;
}

// The network as the Ethernet bring-up leaves it (the IP instance on this test's loopback
// address, TCP on, the server pool), then the network ports bound as "Comm Tasks" binds them.
class CommNetworkTest : public CommManagerTest
{
  protected:
    void BootNetwork(const std::string& config, bool card = false)
    {
        g_pfnServerLogWrite = CaptureServerLog;
        // The test starts the stack itself: "Comm Tasks" leaves the link alone.
        g_Comm.m_pfnEthernetLink = nullptr;
        BootWith(config, 1, card, false);
        if (HasFatalFailure())
            return;
        address_ = testsupport::OwnLoopbackAddress();
        int status = 99;
        ASSERT_TRUE(InThread([&] { status = StartNetwork(address_); }));
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(InThread([] { g_Comm.InitNetworkPorts(); }));
    }
    void TearDown() override
    {
        g_pfnServerLogWrite = nullptr;
        CommManagerTest::TearDown();
    }

    std::string Connect(KestTcpClient& client, unsigned short port)
    {
        return client.Ask("connect " + nxhost::format_address(address_) + " " + std::to_string(port));
    }

    uint32_t address_ = 0;
};

} // namespace

TEST_F(CommNetworkTest, TwoKestTcpPortsRunTheConfiguredMultiplierAndSerialOneKeepsOne)
{
    BootNetwork(Config("<PORT type=\"TCPIP\" num=\"3001\" protocol=\"Kest\"/>\r\n"
                       "<PORT type=\"TCPIP\" num=\"3002\" protocol=\"Kest\"/>\r\n"
                       "<PORT type=\"TCPIP\" num=\"3003\" protocol=\"Kest\"/>\r\n",
                       " mult=\"4\""));
    EXPECT_EQ(g_Comm.m_byKestMultiplier, 4);
    // Bound at start, 3001's thread was already waiting for a connection.
    KestTcpClient first;
    ASSERT_EQ(Connect(first, 3001), "connected");
    EXPECT_EQ(first.Ask("request 3"), "reply 3 02ff");
    EXPECT_EQ(first.Ask("request 7"), "reply 7 02ff04");
    // A long request: its reply goes out long, in whole units of four bytes.
    EXPECT_EQ(first.Ask("request 5 8040 4"), "reply 6 8000400000000000");
    EXPECT_NE(g_server_log.find("3001: SYN RECEIVED. Thread is sleeping, waking."), std::string::npos)
        << g_server_log;

    // 3002's thread starts with its first connection.
    EXPECT_EQ(g_server_log.find("3002: SYN RECEIVED"), std::string::npos);
    KestTcpClient second;
    ASSERT_EQ(Connect(second, 3002), "connected");
    EXPECT_EQ(second.Ask("request 7"), "reply 7 02ff04");
    EXPECT_NE(g_server_log.find("3002: SYN RECEIVED. Thread is suspended, resuming."), std::string::npos)
        << g_server_log;

    // Two Kest stacks: a third TCP Kest port is kept in the table but not bound.
    ASSERT_NE(g_Comm.GetEntry(5), nullptr);
    EXPECT_EQ(g_Comm.GetEntry(5)->m_wNumber, 3003);
    KestTcpClient third;
    EXPECT_EQ(Connect(third, 3003).rfind("error", 0), 0u);

    // Serial port 1 always runs multiplier 1.
    EXPECT_EQ(Exchange(0, "55 AA 01 00 37 C9"), "55 AA 01 03 37 C6 02 FF 01 FE");
}

TEST_F(CommNetworkTest, ALoginOnTcpIsRequiredAndOutlivesTheConnection)
{
    BootNetwork(Config("<SCRTY user=\"Admin\" pswrd=\"abc\" auth=\"ON\"/>\r\n"));
    KestTcpClient client;
    ASSERT_EQ(Connect(client, 3001), "connected");
    EXPECT_EQ(client.Ask("request 0 800701020304"), "reply 1 8019070000000000");
    EXPECT_EQ(client.Ask("request 7"), "nak");
    EXPECT_EQ(client.Ask("request 3"), "reply 3 02ff");
    EXPECT_EQ(client.Ask("login abc 3600"), "status 0");
    EXPECT_EQ(client.Ask("request 0 8040"), "reply 1 8000400000000000");
    EXPECT_EQ(client.Ask("close"), "closed");

    KestTcpClient again;
    ASSERT_EQ(Connect(again, 3001), "connected");
    EXPECT_EQ(again.Ask("request 0 8040"), "reply 1 8000400000000000");
    EXPECT_EQ(again.Ask("request 7"), "reply 7 02ff01");
}

TEST_F(CommNetworkTest, EthernetTriesComeTenSecondsApartUntilOneSucceedsThenTheKestPortAnswers)
{
    g_link_address = testsupport::OwnLoopbackAddress();
    address_ = g_link_address;
    g_Comm.m_pfnEthernetLink = LinkUpAtTheFourthTry;
    BootWith("", 1, false, false);
    // The first try comes before the clock is read, the second right after the first wake.
    ASSERT_TRUE(AdvanceUntil([] { return Attempts().size() >= 2; }, 2000));
    EXPECT_EQ(Attempts()[0], 0u);
    EXPECT_NE(Attempts()[1], 0u);
    EXPECT_FALSE(g_Comm.IsNetworkUp());
    // Received bytes wake "Comm Tasks" often; the tries still keep their distance.
    for (int i = 0; i < 40 && Attempts().size() < 4; i++)
    {
        EXPECT_EQ(Exchange(0, kPing), kPingReply);
        Advance(50);
    }
    ASSERT_TRUE(AdvanceUntil([] { return g_Comm.IsNetworkUp(); }, 3000));
    const std::vector<uint32_t> attempts = Attempts();
    ASSERT_EQ(attempts.size(), 4u);
    for (size_t i = 2; i < attempts.size(); i++)
        EXPECT_GE(attempts[i] - attempts[i - 1], 10u) << "try " << i;
    EXPECT_LE(attempts[3] - attempts[2], 11u) << "a try is not held back longer than one wait";

    KestTcpClient client;
    ASSERT_EQ(Connect(client, 3001), "connected");
    EXPECT_EQ(client.Ask("request 3"), "reply 3 02ff");
    // No try once the link is up.
    Advance(3000);
    EXPECT_EQ(Attempts().size(), 4u);
}

TEST_F(CommNetworkTest, ALoginTimeOutOnTcpLogsOutAndIsLogged)
{
    BootNetwork(
        Config("<SCRTY user=\"Admin\" pswrd=\"abc\" auth=\"ON\"/>\r\n", " dlog=\"ON\" dlogserial=\"ON\""),
        true);
    KestTcpClient client;
    ASSERT_EQ(Connect(client, 3001), "connected");
    EXPECT_EQ(client.Ask("login abc 2"), "status 0");
    EXPECT_EQ(client.Ask("request 0 8040"), "reply 1 8000400000000000");
    ASSERT_TRUE(AdvanceUntil(
        [this] { return ConsoleText().find("PROTOCOL TIMEOUT! closing!") != std::string::npos; }, 500))
        << ConsoleText();
    EXPECT_EQ(client.Ask("request 0 8040"), "reply 1 8019400000000000");
}

TEST_F(CommManagerTest, AddressTwoHundredFiftyFiveSwitchesTheLoginOffAndSavesIt)
{
    BootWith(Config("<SCRTY user=\"Admin\" pswrd=\"abc\" auth=\"ON\"/>\r\n"), 255);
    EXPECT_EQ(g_Enet.m_bAuthentication, 0);
    const std::string saved = testsupport::FlashFile("CONFIG.XML");
    EXPECT_NE(saved.find("auth=\"OFF\""), std::string::npos) << saved;
}

namespace
{

// Whether a UDP port of the address is free to bind.
bool UdpPortFree(uint32_t address, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    const bool bFree = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bFree;
}

} // namespace

TEST_F(CommNetworkTest, DiscoveryOffLeavesItsPortInTheTableAndUnbound)
{
    BootNetwork(Config("<PORT type=\"TCPIP\" num=\"3001\" protocol=\"Kest\"/>\r\n", " discovery=\"OFF\""));
    EXPECT_EQ(g_Comm.m_bDiscoveryEnabled, 0);
    bool bListed = false;
    for (int i = 0; g_Comm.GetEntry(i) != nullptr; i++)
        bListed = bListed || (g_Comm.GetEntry(i)->m_byProtocol == COMM_PROTOCOL_DSC &&
                              g_Comm.GetEntry(i)->m_wNumber == 3702);
    EXPECT_TRUE(bListed);
    EXPECT_TRUE(UdpPortFree(address_, 3702));
    EXPECT_EQ(udp_thread_array[0].available, 1u);
    EXPECT_EQ(udp_thread_array[1].available, 1u);
    // The Kest port is served all the same.
    KestTcpClient client;
    ASSERT_EQ(Connect(client, 3001), "connected");
    EXPECT_EQ(client.Ask("request 3"), "reply 3 02ff");
}

TEST_F(CommNetworkTest, DiscoveryOnBindsItsPort)
{
    BootNetwork(Config("<PORT type=\"TCPIP\" num=\"3001\" protocol=\"Kest\"/>\r\n"));
    EXPECT_FALSE(UdpPortFree(address_, 3702));
    EXPECT_EQ(udp_thread_array[0].port, 3702u);
}
