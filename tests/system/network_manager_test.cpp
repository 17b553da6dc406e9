// The network manager's bring-up on the booted firmware, in virtual time, on the host's
// loopback: each failing step with its result and event-log entry (the kernel and the stack
// fail on request), the address, the host name, the DNS client's server list, the multicast
// group, SYSTEM.XML as Python reads it, and the DHCP start-up.
#include "card_firmware_test.h"
#include "Comm.h"

#include "Managers.h"
#include "emac_phy.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "nx_ppc405_ether.h"

#include "board_bus.h"

#include <algorithm>
#include <vector>

using namespace testsupport;

namespace
{

int CountOf(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

int Created(const std::string& object)
{
    const auto all = txhost::created_objects();
    return static_cast<int>(std::count(all.begin(), all.end(), object));
}

std::vector<ULONG> DnsServers()
{
    std::vector<ULONG> servers;
    for (int i = 0; i < 6; i++)
        servers.push_back(g_Enet.GetNetx_DNS_Server(i));
    return servers;
}

// The service console's print, kept for the test.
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

class NetworkManager : public CardFirmwareTest
{
  protected:
    void SetUp() override
    {
        CardFirmwareTest::SetUp();
        // The test brings the network up itself: "Comm Tasks" leaves the link alone.
        g_Comm.m_pfnEthernetLink = nullptr;
        image_ = dir_ + "/card.img";
        BootMounted(image_, 64);
        if (HasFatalFailure())
            return;
        address_ = OwnLoopbackAddress();
        nxhost::set_bind_address(address_);
        SetEnv("ETHERADD", "00:11:22:33:44:55");
        SetEnv("IPADD", nxhost::format_address(address_));
        SetEnv("NETMASK", "255.0.0.0");
    }

    static void SetEnv(const char* name, const std::string& value)
    {
        ASSERT_TRUE(InThread([&] { mon_setenv(name, value.c_str()); }));
    }

    static int Init()
    {
        int result = 99;
        EXPECT_TRUE(InThread([&] { result = g_Enet.InitNX(); }));
        return result;
    }

    std::string Events() const { return Mtype(image_, "/LOG.XML"); }

    // An attribute of SYSTEM.XML's ADDR element on the card, as Python's XML parser reads it.
    std::string SystemAddr(const std::string& attribute) const
    {
        const std::string path = dir_ + "/SYSTEM.XML";
        {
            FILE* f = fopen(path.c_str(), "wb");
            const std::string text = Mtype(image_, "/SYSTEM.XML");
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        std::string out;
        Shell(PythonPath() +
                  " -c 'import sys, xml.etree.ElementTree as E; "
                  "print(E.parse(sys.argv[1]).getroot().find(\"ADDR\").get(sys.argv[2]), end=\"\")' " +
                  Quote(path) + " " + attribute,
              &out);
        return out;
    }

    std::string image_;
    uint32_t address_ = 0;
};

// Every step that can fail, one after the other: its result, its event-log entry (none for -1
// and -8), and the next call going on with what the failed ones made.
TEST_F(NetworkManager, EachFailingStepGivesItsResultAndTheNextTryGoesOn)
{
    struct Case
    {
        const char* what;
        std::function<void()> fail;
        int result;
        const char* event; // type and text of the entry; null: no entry
    };
    const Case cases[] = {
        {"data relocation off", [] { ASSERT_TRUE(InThread([] { msr_write(msr_read() & ~0x10u); })); }, -1,
         nullptr},
        {"stack block",
         [] { txhost::inject_fault(txhost::Fault::ByteAllocate, "byte pool 0", TX_NO_MEMORY); }, -2,
         "code=\"11\" ds=\"BYTE ALLOCATION ERROR -16\""},
        {"thread 0", [] { txhost::inject_fault(txhost::Fault::ThreadCreate, "thread 0", TX_THREAD_ERROR); },
         -3, "code=\"11\" ds=\"DHCP THREAD CREATE ERROR -14\""},
        {"thread 1", [] { txhost::inject_fault(txhost::Fault::ThreadCreate, "thread 1", TX_THREAD_ERROR); },
         -4, "code=\"11\" ds=\"DNS THREAD CREATE ERROR -14\""},
        {"thread 2", [] { txhost::inject_fault(txhost::Fault::ThreadCreate, "thread 2", TX_THREAD_ERROR); },
         -5, "code=\"11\" ds=\"AUTO-IP THREAD CREATE ERROR -14\""},
        {"main pool", [] { nxhost::inject_fault(nxhost::Fault::PacketPoolCreate, NX_POOL_ERROR); }, -6,
         "code=\"17\" ds=\"PACKET POOL ERROR-2\""},
        {"IP instance", [] { nxhost::inject_fault(nxhost::Fault::IpCreate, NX_PTR_ERROR); }, -7,
         "code=\"17\" ds=\"IP ERROR-7\""},
        {"link-local record",
         [] { txhost::inject_fault(txhost::Fault::ThreadCreate, "NetX AutoIP", TX_THREAD_ERROR); }, -8,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int entries_before = CountOf(Events(), "code=");
        c.fail();
        EXPECT_EQ(Init(), c.result);
        const std::string events = Events();
        if (c.event != nullptr)
        {
            EXPECT_EQ(CountOf(events, c.event), 1) << events;
        }
        else
        {
            EXPECT_EQ(CountOf(events, "code="), entries_before) << events;
        }
        EXPECT_EQ(g_Enet.m_bAddressValid, 0);
        if (c.result == -1)
        {
            ASSERT_TRUE(InThread([] { msr_write(msr_read() | 0x10u); }));
        }
    }
    EXPECT_EQ(Init(), 0);
    // Each object was made once, by the call that got past its step.
    for (const char* object : {"thread:thread 0", "thread:thread 1", "thread:thread 2", "thread:NetX AutoIP"})
        EXPECT_EQ(Created(object), 1) << object;
    EXPECT_EQ(Created("thread:server thread"), 10);
    EXPECT_EQ(g_Enet.IpInstance()->nx_ip_address, address_);
    EXPECT_EQ(g_Enet.IpInstance()->nx_ip_default_packet_pool, &g_Enet.m_PacketPool);
    EXPECT_EQ(g_Enet.m_bAddressValid, 1);
    // Once up, another call makes nothing.
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(Created("thread:server thread"), 10);
}

// A static address with a gateway and no DNS server: the gateway serves as DNS server twice,
// SYSTEM.XML records the address, the host name comes from the MAC address, the discovery group
// is joined, and the configured link codes reach the next negotiation.
TEST_F(NetworkManager, StaticAddressWithAGateway)
{
    const uint32_t gateway = (address_ & 0xFF000000u) | 1u;
    SetEnv("GIPADD", nxhost::format_address(gateway));
    g_Enet.m_dwSpeed = 101;
    g_Enet.m_dwDuplex = 20;
    ASSERT_EQ(Init(), 0);
    EXPECT_STREQ(g_Enet.m_szHostName, "morv334455");
    EXPECT_EQ(g_Enet.m_bDhcpInUse, 0);
    EXPECT_EQ(g_Enet.m_bDnsCreated, 1);
    EXPECT_EQ(DnsServers(), (std::vector<ULONG>{gateway, gateway, 0, 0, 0, 0}));
    EXPECT_STREQ(g_Enet.GetDnsAddress(nullptr, 0), nxhost::format_address(gateway).c_str());
    EXPECT_EQ(SystemAddr("ip"), nxhost::format_address(address_));
    EXPECT_EQ(SystemAddr("dhcp"), "morv334455");
    EXPECT_EQ(SystemAddr("pri"), nxhost::format_address(gateway));
    EXPECT_EQ(SystemAddr("rtime"), "0");

    // The discovery group: joined once; a second call leaves and joins again.
    NX_IP* ip = g_Enet.IpInstance();
    EXPECT_NE(ip->nx_ip_enabled & NX_IP_IGMP_ENABLED, 0u);
    EXPECT_EQ(ip->nx_ip_igmp_groups_joined, 1u) << ConsoleText();
    ASSERT_TRUE(InThread([] { g_Enet.EnableMulticast(); }));
    EXPECT_EQ(ip->nx_ip_igmp_groups_joined, 1u) << ConsoleText();

    // 100 Mbit/s full duplex, as CONFIG.XML asked, once the link is negotiated again.
    int negotiated = 99;
    ASSERT_TRUE(InThread([&] { negotiated = nx_negotiate_link_speed_and_configure(); }));
    EXPECT_EQ(negotiated, 0);
    EXPECT_EQ(board::emac_register(board::kEmacMr1 - board::kEmacBase), 0x81780000u);
}

// Neither DNS server nor gateway: no DNS client, and look-ups fail in the client. Then the
// client's set-up from each kind of configuration.
TEST_F(NetworkManager, DnsClientFromWhatIsConfigured)
{
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(g_Enet.m_bDnsCreated, 0);
    ULONG found = 1;
    int status = 99;
    ASSERT_TRUE(InThread([&] { status = g_Enet.dns_host_by_name_get("sign.test", &found, 200); }));
    EXPECT_EQ(status, static_cast<int>(NX_PTR_ERROR));

    struct Case
    {
        const char* what;
        std::vector<uint8_t> primary, secondary, dhcp_list;
        uint8_t dhcp_failed;
        std::vector<ULONG> servers;
    };
    const Case cases[] = {
        {"primary and secondary",
         {10, 0, 0, 53},
         {10, 0, 0, 54},
         {},
         1,
         {0x0A000035, 0x0A000036, 0, 0, 0, 0}},
        {"secondary only", {0, 0, 0, 0}, {10, 0, 0, 54}, {}, 1, {0x0A000036, 0, 0, 0, 0, 0}},
        {"DHCP list of two",
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {10, 0, 0, 1, 10, 0, 0, 2},
         0,
         {0x0A000001, 0x0A000002, 0, 0, 0, 0}},
        // The client holds five: the sixth is left out and the client is ready.
        {"DHCP list of six",
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 10, 0, 0, 4, 10, 0, 0, 5, 10, 0, 0, 6},
         0,
         {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0x0A000005, 0}},
        {"DHCP list without a lease", {0, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 1}, 1, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int entries_before = CountOf(Events(), "code=");
        if (g_Enet.m_Dns.nx_dns_id == NX_DNS_ID)
        {
            ASSERT_TRUE(InThread([] { nx_dns_delete(&g_Enet.m_Dns); }));
        }
        g_Enet.m_bDnsCreated = 0;
        std::copy(c.primary.begin(), c.primary.end(), g_Enet.m_abPrimaryDns);
        std::copy(c.secondary.begin(), c.secondary.end(), g_Enet.m_abSecondaryDns);
        std::fill(std::begin(g_Enet.m_abDhcpDnsList), std::end(g_Enet.m_abDhcpDnsList), 0);
        std::copy(c.dhcp_list.begin(), c.dhcp_list.end(), g_Enet.m_abDhcpDnsList);
        g_Enet.m_bDhcpFailed = c.dhcp_failed;
        int ready = 99;
        ASSERT_TRUE(InThread([&] { ready = g_Enet.Init_DNS_Client(); }));
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(g_Enet.m_bDnsCreated, 1);
        EXPECT_EQ(DnsServers(), c.servers);
        EXPECT_EQ(CountOf(Events(), "code="), entries_before);
        // Once ready, another call changes nothing.
        ASSERT_TRUE(InThread([&] { ready = g_Enet.Init_DNS_Client(); }));
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(DnsServers(), c.servers);
    }

    // A look-up waits at least 500 ticks for the look-up lock.
    ASSERT_TRUE(
        InThread([] { tx_mutex_get(&g_Enet.m_DnsMutex, TX_NO_WAIT); })); // held by a thread that ended
    ULONG waited = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            const ULONG start = tx_time_get();
            status = g_Enet.dns_host_by_name_get("sign.test", &found, 200);
            waited = tx_time_get() - start;
        }));
    EXPECT_EQ(status, -1);
    EXPECT_EQ(waited, 500u);
}

// IPADD 0.0.0.0: DHCP. The instance starts without an address, the start-up thread records
// SYSTEM.XML once it is through (no lease comes: DHCP counts as failed), each bound lease
// records it again, and the address callback follows the instance's address.
TEST_F(NetworkManager, DhcpModeStartsWithoutAnAddress)
{
    SetEnv("IPADD", "0.0.0.0");
    ASSERT_EQ(Init(), 0);
    NX_IP* ip = g_Enet.IpInstance();
    EXPECT_EQ(ip->nx_ip_address, 0u);
    EXPECT_EQ(g_Enet.m_bDhcpInUse, 1);
    // No server answers: the start-up waits 20 s for a lease, then counts DHCP as failed.
    ASSERT_TRUE(AdvanceUntil([] { return g_Enet.m_bDhcpStartDone != 0; }, 3000));
    EXPECT_EQ(g_Enet.m_bDhcpFailed, 1);
    EXPECT_EQ(g_Enet.m_bAddressValid, 0);
    EXPECT_EQ(ip->nx_ip_igmp_groups_joined, 0u);
    EXPECT_EQ(SystemAddr("ip"), "0.0.0.0");
    EXPECT_EQ(SystemAddr("dhcp"), "morv334455");

    // A bound lease: SYSTEM.XML again.
    strcpy(g_Enet.m_szHostName, "renamed");
    ASSERT_TRUE(InThread([] { dhcp_state_changed(&g_Enet.m_Dhcp, NX_DHCP_STATE_BOUND); }));
    Advance(10);
    EXPECT_EQ(SystemAddr("dhcp"), "renamed");

    // A link-local address comes: valid, the group joined; when it goes, the claim restarts
    // at it.
    const ULONG local = 0xA9FE0708; // 169.254.7.8
    ASSERT_TRUE(InThread([&] { nx_ip_address_set(ip, local, 0xFFFF0000u); }));
    EXPECT_EQ(g_Enet.m_bAddressValid, 1);
    EXPECT_EQ(ip->nx_ip_igmp_groups_joined, 1u) << ConsoleText();
    ASSERT_TRUE(InThread([&] { nx_ip_address_set(ip, 0, 0xFFFF0000u); }));
    EXPECT_EQ(g_Enet.m_AutoIp.nx_auto_ip_current_local_address, local);
}

// Malformed boot values: the warnings on the service console, the defaults kept, and the host
// name still made of the MAC address text.
TEST_F(NetworkManager, MalformedBootValuesWarnAndKeepTheDefaults)
{
    CaptureDriver console;
    g_Comm.m_MonitorSerialStack.ConfigureDriver(&console);
    console.text.clear(); // the console's prompt
    SetEnv("ETHERADD", "00:11:22:33:44:zz");
    SetEnv("IPADD", "10.1.2");
    SetEnv("NETMASK", "255.255.0");
    SetEnv("GIPADD", "10.1.2.3x");
    ASSERT_EQ(Init(), 0);
    g_Comm.m_MonitorSerialStack.ConfigureDriver(nullptr);
    EXPECT_EQ(console.text, "Warning: Misformed MAC addr - Using Default\n\r"
                            "Warning: Misformed IP addr - Using Default\n\r"
                            "Warning: Misformed GIP addr - No Gateway\n\r"
                            "Warning: Misformed Net Mask addr - Using Default\n\r");
    EXPECT_EQ(g_Enet.m_dwIpAddress, 0xAC10C019u);
    EXPECT_EQ(g_Enet.m_dwNetMask, 0xFFFF0000u);
    EXPECT_EQ(g_Enet.m_dwGateway, 0u);
    EXPECT_EQ(g_Enet.IpInstance()->nx_ip_address, 0xAC10C019u);
    EXPECT_EQ(g_Enet.IpInstance()->nx_ip_gateway_address, 0u);
    EXPECT_STREQ(g_Enet.m_szHostName, "morv3344zz");
    EXPECT_EQ(g_Enet.m_bDnsCreated, 0);
}

} // namespace
