// The Ethernet bring-up on the booted firmware, in virtual time: the PHY model decides what the
// link checks see, the lines are read back from Debug.log on the card, and once the stack runs
// a Kest stack on TCP 3001 answers a Python client over the host's loopback.
#include "card_firmware_test.h"
#include "Comm.h"

#include "EthernetLink.h"
#include "KestTcpStack.h"
#include "Managers.h"
#include "emac_phy.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "nx_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

using namespace testsupport;

namespace
{

const char kResetLine[] = "Ethernet Init: Successfully reset the EMAC registers\n";
const char kLinkLine[] = "Ethernet Init: Valid Link Detected - Initializing NetX Stack\n";
const char kStartedLine[] = "Ethernet Init: stack initialized\n";
// A ping of station 1 and the answer the Kest link gives it.
const char kPingReply[] = "reply 55aa010203fb02ffff";


// Runs tests/support/kest_tcp_ping.py against the address and port while the kernel serves it
// (virtual time stands still meanwhile); its output line.
std::string PingOverTcp(uint32_t address, unsigned short port)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "pipe";
    const std::string python = PythonPath();
    const std::string script = TestsPath("support/kest_tcp_ping.py");
    const std::string host = nxhost::format_address(address);
    const std::string port_text = std::to_string(port);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out[1], 1);
        ::execl(python.c_str(), python.c_str(), script.c_str(), host.c_str(), port_text.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0)
        {
            output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || std::chrono::steady_clock::now() > end)
            break;
        txhost::advance(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
    return output;
}

// Whether a plain host connection to the address and port is refused (nothing listens).
bool ConnectionRefused(uint32_t address, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int error = errno;
    ::close(fd);
    return rc != 0 && error == ECONNREFUSED;
}

int CountOf(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

int CreatedThreads(const std::string& name)
{
    const auto all = txhost::created_objects();
    return static_cast<int>(std::count(all.begin(), all.end(), "thread:" + name));
}

class EthernetLink : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        CardFirmwareTest::SetUp();
        // The test starts the stack itself: "Comm Tasks" leaves the link alone.
        g_Comm.m_pfnEthernetLink = nullptr;
        image_ = dir_ + "/card.img";
        BootMounted(image_, 64);
        if (HasFatalFailure())
            return;
        g_Log.m_DebugLogger.m_bEnabled = 1;
        address_ = OwnLoopbackAddress();
        nxhost::set_bind_address(address_);
        SetEnv("IPADD", nxhost::format_address(address_));
        SetEnv("NETMASK", "255.0.0.0");
    }

    static void SetEnv(const char* name, const std::string& value)
    {
        ASSERT_TRUE(InThread([&] { mon_setenv(name, value.c_str()); }));
    }

    static int Bring()
    {
        int result = 99;
        EXPECT_TRUE(InThread([&] { result = Init_Ethernet_Link(); }));
        return result;
    }

    std::string DebugLog() const { return Mtype(image_, "/Debug.log"); }

    // The debug log's lines written since the last call, without their time stamps; every one
    // of them must carry one.
    std::vector<std::string> NewLines()
    {
        const std::string log = DebugLog();
        const std::string fresh = log.size() > seen_ ? log.substr(seen_) : "";
        seen_ = log.size();
        static const std::regex stamped(
            "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d   (Ethernet Init: [^\n]*\n)");
        std::vector<std::string> lines;
        for (std::sregex_iterator it(fresh.begin(), fresh.end(), stamped), end; it != end; ++it)
            lines.push_back((*it)[1]);
        EXPECT_EQ(static_cast<int>(lines.size()), CountOf(fresh, "Ethernet Init: ")) << fresh;
        return lines;
    }

    int BindKest(CKestTcpStack& stack, unsigned short port)
    {
        int result = 99;
        EXPECT_TRUE(InThread([&] { result = stack.ConfigureDriver(port, true); }));
        return result;
    }

    std::string image_;
    uint32_t address_ = 0;
    size_t seen_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(EthernetLink, LinkDownIsSilentAndTheNextTryWithALinkStartsTheStack)
{
    board::phy_set_link(false);
    NewLines();
    EXPECT_EQ(Bring(), -3);
    EXPECT_EQ(NewLines(), Lines{});
    EXPECT_EQ(g_Enet.m_bAddressValid, 0);
    EXPECT_EQ(CreatedThreads("server thread"), 0);
    EXPECT_TRUE(ConnectionRefused(address_, 3001));

    // The cable goes in; "Comm Tasks" tries again ten seconds later.
    Advance(1000);
    board::phy_set_link(true);
    EXPECT_EQ(Bring(), 0);
    EXPECT_EQ(NewLines(), (Lines{kLinkLine, kStartedLine}));
    // The Ethernet driver's initialisation resets the controller once.
    EXPECT_EQ(board::emac_soft_resets(), 1);

    // The instance holds the boot environment's address and mask, with its link up.
    NX_IP* ip = g_Enet.IpInstance();
    EXPECT_EQ(ip->nx_ip_address, address_);
    EXPECT_EQ(ip->nx_ip_network_mask, 0xFF000000u);
    EXPECT_EQ(ip->nx_ip_gateway_address, 0u);
    EXPECT_EQ(g_Enet.m_bAddressValid, 1);
    const ULONG wanted =
        NX_IP_ARP_ENABLED | NX_IP_TCP_ENABLED | NX_IP_UDP_ENABLED | NX_IP_ICMP_ENABLED | NX_IP_LINK_ENABLED;
    ULONG actual = 0;
    UINT status = 99;
    ASSERT_TRUE(InThread([&] { status = nx_ip_status_check(ip, wanted, &actual, 100); }));
    EXPECT_EQ(status, NX_SUCCESS) << std::hex << actual;
    EXPECT_EQ(CreatedThreads("server thread"), 10);
    EXPECT_EQ(CreatedThreads("udp thread"), 2);

    // TCP ports can now be bound: Kest answers on 3001.
    CKestTcpStack kest;
    ASSERT_EQ(BindKest(kest, 3001), 0);
    EXPECT_EQ(PingOverTcp(address_, 3001), kPingReply);

    // Another call finds the stack running and makes nothing twice.
    EXPECT_EQ(Bring(), 0);
    EXPECT_EQ(CreatedThreads("server thread"), 10);
    EXPECT_EQ(PingOverTcp(address_, 3001), kPingReply);
}

// The PHY as the checks find it, the lines they write and what they return, when no stack gets
// started. Each case follows the one before on the same controller.
TEST_F(EthernetLink, LinkChecksThatStartNothing)
{
    struct Case
    {
        const char* what;
        board::PhyAccess access;
        bool link;
        bool reset_sticks;
        int result;
        Lines lines;
        int resets;
    };
    using board::PhyAccess;
    const Case cases[] = {
        {"readable, no link", PhyAccess::Answers, false, false, -3, {}, 0},
        // The reset works and the PHY still gives no answer: no link, silently.
        {"unreadable after a reset", PhyAccess::NoAnswer, true, false, -3, {kResetLine}, 1},
        // The PHY answers with an error (-3); the controller's reset never completes.
        {"PHY error, reset sticks",
         PhyAccess::NoAnswer,
         true,
         true,
         -1,
         {"Ethernet Init: Error Resetting the EMAC registers. link status = -3\n"},
         1},
        // The management interface never completes the read (-2).
        {"PHY busy, reset sticks",
         PhyAccess::Busy,
         true,
         true,
         -1,
         {"Ethernet Init: Error Resetting the EMAC registers. link status = -2\n"},
         1},
    };
    NewLines();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        board::phy_set_access(c.access);
        board::phy_set_link(c.link);
        board::emac_set_reset_sticks(c.reset_sticks);
        const int resets_before = board::emac_soft_resets();
        EXPECT_EQ(Bring(), c.result);
        EXPECT_EQ(NewLines(), c.lines);
        EXPECT_EQ(board::emac_soft_resets() - resets_before, c.resets);
    }
    EXPECT_NE(g_Enet.IpInstance()->nx_ip_id, NX_IP_ID);
    EXPECT_EQ(CreatedThreads("server thread"), 0);
    EXPECT_TRUE(ConnectionRefused(address_, 3001));
}

TEST_F(EthernetLink, PhyThatAResetBringsBackWithALinkStartsTheStackInTheSameCall)
{
    board::phy_set_access(board::PhyAccess::BusyUntilReset);
    board::phy_set_link(true);
    NewLines();
    EXPECT_EQ(Bring(), 0);
    EXPECT_EQ(NewLines(), (Lines{kResetLine, kLinkLine, kStartedLine}));
    // The link check's reset, then the Ethernet driver's own at its initialisation.
    EXPECT_EQ(board::emac_soft_resets(), 2);
    CKestTcpStack kest;
    ASSERT_EQ(BindKest(kest, 3001), 0);
    EXPECT_EQ(PingOverTcp(address_, 3001), kPingReply);
}

// A start-up that fails is reported as -2 with its step's result; the next try starts the stack
// on what the failed one left.
TEST_F(EthernetLink, StackFailuresAreReportedAndTheNextTryStartsTheStack)
{
    struct Case
    {
        nxhost::Fault fault;
        UINT status;
        const char* failure_line;
        const char* event; // the event-log entry's type and text
    };
    const Case cases[] = {
        {nxhost::Fault::PacketPoolCreate, NX_POOL_ERROR, "Ethernet Init: stack failure = -6\n",
         "code=\"17\" ds=\"PACKET POOL ERROR-2\""},
        {nxhost::Fault::IpCreate, NX_PTR_ERROR, "Ethernet Init: stack failure = -7\n",
         "code=\"17\" ds=\"IP ERROR-7\""},
    };
    NewLines();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure_line);
        nxhost::inject_fault(c.fault, c.status);
        EXPECT_EQ(Bring(), -2);
        EXPECT_EQ(NewLines(), (Lines{kLinkLine, c.failure_line}));
        const std::string events = Mtype(image_, "/LOG.XML");
        EXPECT_EQ(CountOf(events, c.event), 1) << events;
        EXPECT_EQ(g_Enet.m_bAddressValid, 0);
    }
    // The pool the second try made is the one the stack now runs on.
    EXPECT_EQ(g_Enet.m_PacketPool.nx_packet_pool_id, NX_PACKET_POOL_ID);
    EXPECT_EQ(Bring(), 0);
    EXPECT_EQ(NewLines(), (Lines{kLinkLine, kStartedLine}));
    EXPECT_EQ(g_Enet.IpInstance()->nx_ip_default_packet_pool, &g_Enet.m_PacketPool);
    EXPECT_EQ(g_Enet.m_bAddressValid, 1);
    CKestTcpStack kest;
    ASSERT_EQ(BindKest(kest, 3001), 0);
    EXPECT_EQ(PingOverTcp(address_, 3001), kPingReply);
}

// The gateway of the boot environment, pings off, and SYSTEM.XML recording the address.
TEST_F(EthernetLink, StartUpTakesTheGatewayLeavesIcmpOffWhenPingsAreAndRecordsTheAddress)
{
    const uint32_t gateway = (address_ & 0xFF000000u) | 1u;
    SetEnv("GIPADD", nxhost::format_address(gateway));
    SetEnv("NETMASK", "255.255.0.0");
    g_Enet.m_bIcmp = 0;
    int result = 99;
    ASSERT_TRUE(InThread([&] { result = g_Enet.InitNX(); }));
    EXPECT_EQ(result, 0);
    NX_IP* ip = g_Enet.IpInstance();
    EXPECT_EQ(ip->nx_ip_gateway_address, gateway);
    EXPECT_EQ(ip->nx_ip_network_mask, 0xFFFF0000u);
    EXPECT_EQ(ip->nx_ip_enabled & NX_IP_ICMP_ENABLED, 0u);
    EXPECT_NE(ip->nx_ip_enabled & NX_IP_UDP_ENABLED, 0u);
    const std::string system = Mtype(image_, "/SYSTEM.XML");
    EXPECT_NE(system.find("ip=\"" + nxhost::format_address(address_) + "\""), std::string::npos) << system;
}

} // namespace
