// Fuzzes the DHCP client and what the network manager takes from its replies: the manager's own
// lease step (RenewDHCP: the client started or renewed, the address awaited, the DNS servers and
// the renewal time read from the reply) runs in a kernel thread, the client's thread runs its
// state machine, and a DHCP server on a loopback address answers with the datagrams of the input
// whenever the client waits: offers, acks, naks and force-renews of any shape, options that run
// past the end of the datagram, datagrams too short or too long. Then the manager fills the DNS
// client's list from what it read. Checks: the kept reply stays within its buffer; a bound lease
// has its renewal before its rebinding before its end; the DNS servers the manager read are the
// reply's option 6, and only they reach the DNS client; the pool is whole again.
//
// Input: a flag byte (bit 0 start without an address, so with DISCOVER and an offer; bit 1 renew
// once more after the first lease), then datagrams separated by "<<SEG>>". Each datagram's first
// byte says how it is sent (bit 0 made a reply to this client: op, transaction, hardware address
// and magic cookie written in; bit 1 from a port other than 67); the rest is the datagram.
#include "net_fuzz.h"
#include "nx_dhcp.h"
#include "nx_dns.h"

namespace
{

using netfuzz::Bytes;

constexpr ULONG kMacHigh = 0x0002;
constexpr ULONG kMacLow = 0xAB123456;

struct Setup
{
    alignas(8) uint8_t dhcp_area[NX_DHCP_POOL_AREA_SIZE];
    alignas(8) uint8_t dns_area[NX_DNS_POOL_SIZE];
    netfuzz::UdpPeer server;
    netfuzz::UdpPeer stranger;
};

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    const uint32_t peer = netfuzz::Network().peer;
    FUZZ_CHECK(s->server.Open(peer, NX_DHCP_SERVER_PORT));
    FUZZ_CHECK(s->stranger.Open(peer + 1, 6767));
    NX_IP& ip = g_Enet.m_IP;
    ip.nx_ip_driver_physical_address_msw = kMacHigh;
    ip.nx_ip_driver_physical_address_lsw = kMacLow;
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            FUZZ_CHECK(nx_dns_set_pool_area(&g_Enet.m_Dns, s->dns_area) == NX_SUCCESS);
            FUZZ_CHECK(tx_mutex_create(&g_Enet.m_DnsMutex, const_cast<CHAR*>("DNS Mutex"), TX_INHERIT) ==
                       TX_SUCCESS);
        },
        1000));
    return s;
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Option 6 of a reply, read here on its own: the addresses as the manager should have taken them.
std::vector<uint32_t> DnsOption(const uint8_t* reply, size_t length)
{
    std::vector<uint32_t> servers;
    length = std::min<size_t>(length, NX_DHCP_MESSAGE_SIZE);
    size_t at = 240;
    while (at < length)
    {
        const uint8_t code = reply[at];
        if (code == 255)
            break;
        if (code == 0)
        {
            at++;
            continue;
        }
        if (at + 1 >= length || at + 2 + reply[at + 1] > length)
            break;
        const size_t n = reply[at + 1];
        if (code == 6)
        {
            for (size_t i = 0; i + 4 <= n; i += 4)
            {
                const uint8_t* a = reply + at + 2 + i;
                const uint32_t address = static_cast<uint32_t>(a[0]) << 24 |
                                         static_cast<uint32_t>(a[1]) << 16 |
                                         static_cast<uint32_t>(a[2]) << 8 | a[3];
                if (address == 0)
                    break;
                servers.push_back(address);
            }
            return servers;
        }
        at += 2 + n;
    }
    return servers;
}

// The lease the client holds is in order, and the manager read the reply's DNS servers.
void CheckLease(const std::vector<uint32_t>& expected)
{
    const NX_DHCP& d = g_Enet.m_Dhcp;
    FUZZ_CHECK(d.nx_dhcp_reply_length <= sizeof d.nx_dhcp_reply);
    if (d.nx_dhcp_state != NX_DHCP_STATE_BOUND)
        return;
    if (d.nx_dhcp_lease_time != 0xFFFFFFFFul)
        FUZZ_CHECK(d.nx_dhcp_renewal_time <= d.nx_dhcp_rebind_time &&
                   d.nx_dhcp_rebind_time <= d.nx_dhcp_lease_time);
    std::vector<uint32_t> read;
    for (size_t i = 0; i + 4 <= sizeof g_Enet.m_abDhcpDnsList; i += 4)
    {
        const uint8_t* a = g_Enet.m_abDhcpDnsList + i;
        const uint32_t address = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                                 static_cast<uint32_t>(a[2]) << 8 | a[3];
        if (address == 0)
            break;
        read.push_back(address);
    }
    if (expected.size() * 4 <= sizeof g_Enet.m_abDhcpDnsList)
        FUZZ_CHECK(read == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 16384)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    std::vector<Bytes> datagrams = netfuzz::Split(data + 1, size - 1);
    size_t next = 0;
    NX_DHCP& d = g_Enet.m_Dhcp;
    const uint32_t controller = netfuzz::Network().controller;
    std::memset(g_Enet.m_abDhcpDnsList, 0, sizeof g_Enet.m_abDhcpDnsList);
    std::memset(g_Enet.m_abPrimaryDns, 0, sizeof g_Enet.m_abPrimaryDns);
    std::memset(g_Enet.m_abSecondaryDns, 0, sizeof g_Enet.m_abSecondaryDns);
    g_Enet.m_bDhcpFailed = 1;
    s->server.Drain();

    // The server answers a waiting client with the next datagram.
    auto peer = [&]
    {
        if (next >= datagrams.size() || d.nx_dhcp_waiting != 1)
            return false;
        Bytes datagram = datagrams[next++];
        const uint8_t how = netfuzz::TakeHow(datagram);
        if ((how & 1) && datagram.size() >= 240)
        {
            datagram[0] = 2;
            Put32(&datagram[4], d.nx_dhcp_xid);
            datagram[28] = static_cast<uint8_t>(kMacHigh >> 8);
            datagram[29] = static_cast<uint8_t>(kMacHigh);
            Put32(&datagram[30], kMacLow);
            Put32(&datagram[236], 0x63825363u);
        }
        ((how & 2) ? s->stranger : s->server).SendTo(controller, NX_DHCP_CLIENT_PORT, datagram);
        return true;
    };

    const bool ended = netfuzz::Run(
        [&]
        {
            // A client made anew: no lease, reply or server of an earlier input.
            if (d.nx_dhcp_id != 0)
                nx_dhcp_delete(&d);
            FUZZ_CHECK(nx_dhcp_set_pool_area(&d, s->dhcp_area) == NX_SUCCESS);
            FUZZ_CHECK(nx_dhcp_create(&d, &g_Enet.m_IP, "morv123456") == NX_SUCCESS);
            nx_ip_address_set(&g_Enet.m_IP, (flags & 1) ? 0 : controller, (flags & 1) ? 0 : 0xFF000000u);
            for (int round = 0; round < ((flags & 2) ? 2 : 1); round++)
            {
                const int renewed = g_Enet.RenewDHCP(round == 0);
                tx_mutex_get(&d.nx_dhcp_mutex, TX_WAIT_FOREVER);
                const std::vector<uint32_t> expected = DnsOption(d.nx_dhcp_reply, d.nx_dhcp_reply_length);
                if (renewed != 0)
                    CheckLease(expected);
                tx_mutex_put(&d.nx_dhcp_mutex);
                netfuzz::Trace("round %d renewed %d state %u lease %lu dns %zu\n", round, renewed,
                               d.nx_dhcp_state, d.nx_dhcp_lease_time, expected.size());
                // What the manager read becomes the DNS client's list.
                g_Enet.m_bDnsCreated = 0;
                g_Enet.Init_DNS_Client();
                int servers = 0;
                for (ULONG address : g_Enet.m_Dns.nx_dns_server_ip_array)
                    servers += address != 0;
                FUZZ_CHECK(servers <= NX_DNS_MAX_SERVERS && g_Enet.m_Dns.nx_dns_server_list_end == 0);
            }
            nx_dhcp_stop(&d);
            nx_ip_address_set(&g_Enet.m_IP, controller, 0xFF000000u);
            nx_ip_gateway_address_set(&g_Enet.m_IP, 0);
        },
        1000000, peer);
    FUZZ_CHECK(ended);
    FUZZ_CHECK(d.nx_dhcp_started == 0);
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
