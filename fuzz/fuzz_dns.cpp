// Fuzzes the DNS client's reply path: a look-up (by name, or by address) runs in a kernel thread
// against two servers on loopback addresses, and every query it sends is answered with the next
// datagram of the input, in any shape: cut short, with compression pointers that loop or point
// past the end, answers of any type and length, from the server asked or from somewhere else.
// Checks: the query is well formed; the result is one of the client's codes; a name found is
// terminated within the caller's buffer; the client's one packet and the main pool are free
// again.
//
// Input: one flag byte (bit 0 address look-up, bits 1-2 the name, bits 3-4 the name buffer's
// size), then datagrams separated by "<<SEG>>". Each datagram's first byte says how it is sent
// (bit 0 take the query's ID into the first two bytes, bit 1 from the other server, bit 2 from a
// port other than 53); the rest is the datagram.
#include "net_fuzz.h"
#include "nx_dns.h"

#include <memory>

namespace
{

using netfuzz::Bytes;

struct Setup
{
    NX_DNS dns{};
    alignas(8) uint8_t area[NX_DNS_POOL_SIZE]{};
    netfuzz::UdpPeer servers[2];
    netfuzz::UdpPeer stranger;
    bool ready = false;
};

Setup& S()
{
    static Setup* s = new Setup;
    return *s;
}

const char* const kNames[] = {"controller.example", "a.b", "x",
                              "very-long-label-of-sixty-three-characters-for-the-query-abcdefg.example"};
const UINT kSizes[] = {1, 8, 64, 256};

void Prepare()
{
    Setup& s = S();
    netfuzz::Start();
    const uint32_t base = netfuzz::Network().peer;
    FUZZ_CHECK(s.servers[0].Open(base, NX_DNS_PORT));
    FUZZ_CHECK(s.servers[1].Open(base + 1, NX_DNS_PORT));
    FUZZ_CHECK(s.stranger.Open(base + 2, 5353));
    const bool made = netfuzz::Run(
        [&]
        {
            FUZZ_CHECK(nx_dns_set_pool_area(&s.dns, s.area) == NX_SUCCESS);
            FUZZ_CHECK(nx_dns_create(&s.dns, &g_Enet.m_IP, "DNS Instance") == NX_SUCCESS);
            // The instance has no gateway: the list starts empty.
            FUZZ_CHECK(nx_dns_server_add(&s.dns, base) == NX_SUCCESS);
            FUZZ_CHECK(nx_dns_server_add(&s.dns, base + 1) == NX_SUCCESS);
        },
        1000);
    FUZZ_CHECK(made);
    s.ready = true;
}

// The query as it must be: the header, the name as labels, type and class IN.
void CheckQuery(const Bytes& q, const std::string& name, unsigned type)
{
    FUZZ_CHECK(q.size() >= 12 + 1 + 4);
    FUZZ_CHECK(q[2] == 0x01 && q[3] == 0x00 && q[4] == 0 && q[5] == 1);
    FUZZ_CHECK(q[6] == 0 && q[7] == 0 && q[8] == 0 && q[9] == 0 && q[10] == 0 && q[11] == 0);
    std::string decoded;
    size_t at = 12;
    while (at < q.size() && q[at] != 0)
    {
        const size_t label = q[at];
        FUZZ_CHECK(label <= 63 && at + 1 + label < q.size());
        if (!decoded.empty())
            decoded += '.';
        decoded.append(reinterpret_cast<const char*>(&q[at + 1]), label);
        at += 1 + label;
    }
    FUZZ_CHECK(at + 5 == q.size());
    std::string expected = name;
    if (!expected.empty() && expected.back() == '.')
        expected.pop_back();
    FUZZ_CHECK(decoded == expected);
    FUZZ_CHECK(q[at + 1] == 0 && q[at + 2] == type && q[at + 3] == 0 && q[at + 4] == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup& s = S();
    if (!s.ready)
        Prepare();
    if (size < 1 || size > 8192)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    const bool by_address = (flags & 1) != 0;
    const std::string name = kNames[(flags >> 1) & 3];
    const UINT name_size = kSizes[(flags >> 3) & 3];
    std::vector<Bytes> replies = netfuzz::Split(data + 1, size - 1);
    size_t next = 0;

    for (auto& server : s.servers)
        server.Drain();
    const uint32_t looked_up = 0x0A01020Bu; // 10.1.2.11 for the address look-up
    const std::string reverse = "11.2.1.10.IN-ADDR.ARPA";
    UINT status = 0xFFFF;
    ULONG address = 0xDEADBEEF;
    std::unique_ptr<CHAR[]> host(new CHAR[name_size]);
    std::memset(host.get(), 'Q', name_size);

    // The servers answer each query with the next datagram of the input.
    auto peer = [&]
    {
        bool acted = false;
        for (int i = 0; i < 2; i++)
        {
            Bytes query;
            uint32_t from = 0;
            uint16_t port = 0;
            while (s.servers[i].Receive(query, &from, &port))
            {
                acted = true;
                CheckQuery(query, by_address ? reverse : name,
                           by_address ? NX_DNS_RR_TYPE_PTR : NX_DNS_RR_TYPE_A);
                if (next >= replies.size())
                    continue;
                Bytes reply = replies[next++];
                const uint8_t how = netfuzz::TakeHow(reply);
                if ((how & 1) && reply.size() >= 2)
                {
                    reply[0] = query[0];
                    reply[1] = query[1];
                }
                const netfuzz::UdpPeer& sender =
                    (how & 4) ? s.stranger : ((how & 2) ? s.servers[1 - i] : s.servers[i]);
                sender.SendTo(from, port, reply);
            }
        }
        return acted;
    };
    const bool ended = netfuzz::Run(
        [&]
        {
            if (by_address)
                status = nx_dns_host_by_address_get(&s.dns, looked_up, host.get(), name_size, 50);
            else
                status = nx_dns_host_by_name_get(&s.dns, name.c_str(), &address, 50);
        },
        100000, peer);
    FUZZ_CHECK(ended);

    netfuzz::Trace("status %u address %lx name %s\n", status, address, by_address ? host.get() : "");
    FUZZ_CHECK(status == NX_SUCCESS || status == NX_DNS_ERROR || status == NX_DNS_QUERY_FAILED ||
               status == NX_DNS_BAD_NAME);
    if (by_address)
    {
        FUZZ_CHECK(strnlen(host.get(), name_size) < name_size);
        if (status != NX_SUCCESS && status != NX_DNS_BAD_NAME)
            FUZZ_CHECK(host[0] == 0);
    }
    else if (status != NX_SUCCESS)
        FUZZ_CHECK(address == 0);
    ULONG total = 0, free_packets = 0, empty = 0, suspensions = 0, invalid = 0;
    nx_packet_pool_info_get(&s.dns.nx_dns_pool, &total, &free_packets, &empty, &suspensions, &invalid);
    FUZZ_CHECK(total == 1 && free_packets == 1 && invalid == 0);
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
