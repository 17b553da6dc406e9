// Fuzzes the HTTP client's reply handling and what the network manager makes of the replies: the
// manager's dynamic-DNS update and its look at the address-check page (whose host a DNS server on
// a loopback address resolves), and the client's plain GET and PUT, run in a kernel thread;
// every reply comes from a server in memory, in any number of segments: status lines of any
// length and class, headers with or without their end, Content-Length values of any size, bodies
// shorter or longer than announced. Checks: the client is ready again after every exchange, no
// more content is handed out than the reply announced, the public address changes only to one
// the page wrote, and the pool is whole again.
//
// Input: a flag byte (bits 0-1: 0 the dynamic-DNS update, 1 the address-check page, 2 a GET read
// to its end, 3 a PUT of 3,000 bytes in three packets), then the replies (connections separated
// by "<<CONN>>", segments by "<<SEG>>").
#include "net_fuzz.h"
#include "nx_dns.h"
#include "nx_http_client.h"

namespace
{

using netfuzz::Bytes;

constexpr ULONG kServer = 0x7F000063; // 127.0.0.99: the update server, the page and the GET server

struct Setup
{
    netfuzz::MemoryPeer server;
    netfuzz::UdpPeer dns;
    alignas(8) uint8_t dns_area[NX_DNS_POOL_SIZE];
};

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    s->server.Install();
    const uint32_t peer = netfuzz::Network().peer;
    FUZZ_CHECK(s->dns.Open(peer, NX_DNS_PORT));
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            FUZZ_CHECK(_nxe_http_client_create(&g_Enet.m_HttpClient, "Fyn DNS Update Client", &g_Enet.m_IP,
                                               &g_Enet.m_PacketPool, 570) == NX_SUCCESS);
            FUZZ_CHECK(nx_dns_set_pool_area(&g_Enet.m_Dns, s->dns_area) == NX_SUCCESS);
            FUZZ_CHECK(nx_dns_create(&g_Enet.m_Dns, &g_Enet.m_IP, "DNS Instance") == NX_SUCCESS);
            FUZZ_CHECK(nx_dns_server_add(&g_Enet.m_Dns, peer) == NX_SUCCESS);
            FUZZ_CHECK(tx_mutex_create(&g_Enet.m_DnsMutex, const_cast<CHAR*>("DNS Mutex"), TX_INHERIT) ==
                       TX_SUCCESS);
        },
        1000));
    std::snprintf(g_Enet.m_szDynDnsHost, sizeof g_Enet.m_szDynDnsHost, "%s", "sign.dyndns.example");
    std::snprintf(g_Enet.m_szDynDnsUser, sizeof g_Enet.m_szDynDnsUser, "%s", "user");
    std::snprintf(g_Enet.m_szDynDnsPassword, sizeof g_Enet.m_szDynDnsPassword, "%s", "secret");
    g_Enet.m_dwDynDnsServer = kServer;
    return s;
}

// The DNS server answers every query with the page's address.
bool AnswerNames(const netfuzz::UdpPeer& dns)
{
    Bytes query;
    uint32_t from = 0;
    uint16_t port = 0;
    bool acted = false;
    while (dns.Receive(query, &from, &port))
    {
        acted = true;
        if (query.size() < 12)
            continue;
        Bytes reply = query;
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 1; // one answer
        const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 99};
        reply.insert(reply.end(), answer, answer + sizeof answer);
        dns.SendTo(from, port, reply);
    }
    return acted;
}

// Whether some "ress:" of the replies is followed, one character on, by the address: four decimal
// numbers read as the C library reads them (white space and a sign before each), with dots
// between them, ended by '<' or the text's end.
bool PageSays(const std::string& replies, const uint8_t* address)
{
    for (size_t at = replies.find("ress:"); at != std::string::npos; at = replies.find("ress:", at + 1))
    {
        std::string text = replies.substr(at + 6, 25);
        text = text.substr(0, text.find_first_of(std::string("<\0", 2)));
        const char* p = text.c_str();
        bool ok = true;
        for (int i = 0; i < 4 && ok; i++)
        {
            char* end = nullptr;
            const long value = std::strtol(p, &end, 10);
            ok = end != p && value == address[i] && *end == (i < 3 ? '.' : '\0');
            p = end + 1;
        }
        if (ok)
            return true;
    }
    return false;
}

std::string Dotted(const uint8_t* a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 65536)
        return 0;
    netfuzz::NewInput();
    const int scenario = data[0] & 3;
    std::vector<std::vector<Bytes>> script = netfuzz::ServiceReplies(data + 1, size - 1, "");
    // All the server says, as one text.
    std::string replies;
    for (const auto& connection : script)
        for (const Bytes& segment : connection)
            replies += netfuzz::Text(segment);
    s->server.Script(std::move(script));
    NX_HTTP_CLIENT& client = g_Enet.m_HttpClient;
    const uint8_t public_ip[4] = {10, 0, 0, 1};
    std::memcpy(g_Enet.m_abPublicIp, public_ip, sizeof public_ip);
    ULONG delivered = 0;
    ULONG announced = 0;

    const bool ended = netfuzz::Run(
        [&]
        {
            switch (scenario)
            {
            case 0:
                g_Enet.DYN_DNS_Update();
                break;
            case 1:
                g_Enet.GetRouterAddress();
                break;
            case 2:
            {
                UINT status = _nxe_http_client_get_start(&client, kServer, "/status.txt", nullptr, 0, "user",
                                                         "secret", 200);
                // What the reply announced (a refused start leaves the count of an earlier one).
                announced = status == NX_SUCCESS ? client.nx_http_client_total_transfer_bytes : 0;
                while (status == NX_SUCCESS)
                {
                    NX_PACKET* packet = nullptr;
                    status = _nxe_http_client_get_packet(&client, &packet, 200);
                    if (status == NX_SUCCESS)
                    {
                        delivered += packet->nx_packet_length;
                        nx_packet_release(packet);
                    }
                }
                break;
            }
            default:
            {
                UINT status = _nxe_http_client_put_start(&client, kServer, "/upload/LOG.XML", "user",
                                                         "secret", 3000, 200);
                for (int i = 0; i < 3 && status == NX_SUCCESS; i++)
                {
                    NX_PACKET* packet = nullptr;
                    if (nx_packet_allocate(&g_Enet.m_PacketPool, &packet, NX_TCP_PACKET, NX_NO_WAIT) !=
                        NX_SUCCESS)
                        break;
                    // A caller that reads its content between packets lets the server answer early.
                    if (i > 0)
                        tx_thread_sleep(1);
                    Bytes part(1000, static_cast<uint8_t>('a' + i));
                    nx_packet_data_append(packet, part.data(), 1000, &g_Enet.m_PacketPool, NX_NO_WAIT);
                    status = _nxe_http_client_put_packet(&client, packet, 200);
                    // 226 and 235: the client sent or released the packet.
                    if (status != NX_SUCCESS && status != NX_HTTP_FAILED && status != NX_HTTP_AUTHENTICATION)
                        nx_packet_release(packet);
                }
                // A PUT cut short leaves the client to be ended as the manager ends its exchanges.
                if (client.nx_http_client_state != NX_HTTP_CLIENT_STATE_READY)
                {
                    nx_tcp_socket_disconnect(&client.nx_http_client_socket, 200);
                    nx_tcp_client_socket_unbind(&client.nx_http_client_socket);
                    client.nx_http_client_state = NX_HTTP_CLIENT_STATE_READY;
                }
                break;
            }
            }
        },
        1000000,
        [&]
        {
            // Both peers take their step, whatever the other did.
            const bool bServerStepped = s->server.Step();
            const bool bNamesAnswered = AnswerNames(s->dns);
            return bServerStepped || bNamesAnswered;
        });
    FUZZ_CHECK(ended);
    s->server.Step();
    netfuzz::Trace("scenario %d connections %zu delivered %lu of %lu public %s\n", scenario,
                   s->server.Opened(), delivered, announced, Dotted(g_Enet.m_abPublicIp).c_str());
    FUZZ_CHECK(client.nx_http_client_state == NX_HTTP_CLIENT_STATE_READY);
    FUZZ_CHECK(client.nx_http_client_first_packet == nullptr);
    if (scenario == 2)
        FUZZ_CHECK(delivered <= announced);
    if (std::memcmp(g_Enet.m_abPublicIp, public_ip, sizeof public_ip) != 0)
        FUZZ_CHECK(PageSays(replies, g_Enet.m_abPublicIp));
    for (const netfuzz::MemoryConnection& c : s->server.Connections())
    {
        FUZZ_CHECK(c.address == kServer && c.port == 80);
        const std::string request = netfuzz::Text(c.received);
        FUZZ_CHECK(request.find(" HTTP/1.0 \r\n") != std::string::npos);
    }
    s->server.Script({});
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
