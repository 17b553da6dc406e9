// Fuzzes the receive side of the controller's ICMP additions: a trace route runs in a kernel
// thread (its echoes, with their time-to-live, go to an address nothing answers), and whenever
// an echo waits, the instance's ICMP routine gets the next message of the input, in the IP
// thread's place: echo replies, time-exceeded messages quoting any datagram, echo requests,
// other types, in any length. The trace takes what the routine hands it. Checks: every waiting
// ping has left the instance's list when the trace ends, and every packet is back in the pool.
//
// Input: a flag byte (bit 0: the trace runs until it gives up; else it is stopped once the input's
// messages are used up), then messages separated by "<<SEG>>". Each message begins with a byte
// saying how it is made (bit 0: the waiting echo's identifier and sequence written in, at the
// place the message's type gives them; bit 1: the checksum left as it is, else made right), then
// the four bytes of the sender's address, then the ICMP message itself.
#include "TraceRoute.h"
#include "net_fuzz.h"
#include "nx_icmp_ttl.h"

namespace
{

using netfuzz::Bytes;

constexpr unsigned long kTraced = 0x0A4D0001ul; // 10.77.0.1: refused by the guard, so silent

struct Setup
{
    TX_THREAD receiver{};
    TX_SEMAPHORE ready{};
    Bytes message;
    ULONG source = 0;
    volatile bool handed = true;
};

Setup* g_setup = nullptr;

// The IP thread's part: a message becomes a packet of the instance's pool for its ICMP routine.
void ReceiverEntry(ULONG_PTR)
{
    Setup& s = *g_setup;
    for (;;)
    {
        tx_semaphore_get(&s.ready, TX_WAIT_FOREVER);
        NX_PACKET* packet = nullptr;
        if (nx_packet_allocate(&g_Enet.m_PacketPool, &packet, NX_IP_PACKET, NX_NO_WAIT) == NX_SUCCESS)
        {
            if (s.message.empty() ||
                nx_packet_data_append(packet, s.message.data(), static_cast<ULONG>(s.message.size()),
                                      &g_Enet.m_PacketPool, NX_NO_WAIT) == NX_SUCCESS)
            {
                packet->nx_packet_ip_source = s.source;
                _nx_icmp_packet_process(&g_Enet.m_IP, packet);
            }
            else
                nx_packet_release(packet);
        }
        s.handed = true;
    }
}

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    g_setup = s;
    txhost::with_cpu(
        [&]
        {
            FUZZ_CHECK(tx_semaphore_create(&s->ready, "icmp in", 0) == TX_SUCCESS);
            FUZZ_CHECK(tx_thread_create(&s->receiver, "NetX IP stand-in", ReceiverEntry, 0, nullptr, 0, 4, 4,
                                        TX_NO_TIME_SLICE, TX_AUTO_START) == TX_SUCCESS);
        });
    g_Enet.m_IP.nx_ip_icmp_packet_receive = _nx_icmp_packet_process;
    return s;
}

void PutWord(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

unsigned Checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return ~sum & 0xFFFF;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 8192)
        return 0;
    const uint8_t flags = data[0];
    std::vector<Bytes> messages = netfuzz::Split(data + 1, size - 1);
    size_t next = 0;
    bool stop = false;
    NX_IP& ip = g_Enet.m_IP;

    // A waiting echo gets the next message.
    auto peer = [&]
    {
        if (!s->handed)
            return false;
        if (next >= messages.size())
        {
            if (!(flags & 1) && !stop)
            {
                stop = true;
                return true;
            }
            return false;
        }
        if (ip.nx_ip_icmp_ping_suspended_count == 0)
            return false;
        Bytes m = messages[next++];
        const uint8_t how = netfuzz::TakeHow(m);
        ULONG source = 0;
        for (size_t i = 0; i < 4 && i < m.size(); i++)
            source = (source << 8) | m[i];
        m.erase(m.begin(), m.begin() + std::min<size_t>(m.size(), 4));
        const unsigned id = static_cast<unsigned>(ip.nx_ip_address & 0xFFFF);
        const unsigned sequence = static_cast<unsigned>(ip.nx_ip_icmp_sequence & 0xFFFF);
        if ((how & 1) && m.size() >= 8)
        {
            if (m[0] == NX_ICMP_TIME_EXCEEDED_TYPE && m.size() >= 8 + 20 + 8)
            {
                // The quoted echo: behind the quoted IP header, whatever length it says.
                const size_t quoted = 8 + static_cast<size_t>(m[8] & 0x0F) * 4;
                if (quoted + 8 <= m.size())
                {
                    PutWord(&m[quoted + 4], id);
                    PutWord(&m[quoted + 6], sequence);
                }
            }
            else
            {
                PutWord(&m[4], id);
                PutWord(&m[6], sequence);
            }
        }
        if (!(how & 2) && m.size() >= 4)
        {
            PutWord(&m[2], 0);
            PutWord(&m[2], Checksum(m.data(), m.size()));
        }
        s->message = m;
        s->source = source;
        s->handed = false;
        txhost::with_cpu([&] { tx_semaphore_put(&s->ready); });
        return true;
    };

    const bool ended = netfuzz::Run([&] { g_TraceRoute.TraceRoute(kTraced, 1, stop); }, 10000000, peer);
    FUZZ_CHECK(ended);
    // Nothing may be left waiting, and every answer went back to the pool.
    FUZZ_CHECK(ip.nx_ip_icmp_ping_suspended_count == 0 && ip.nx_ip_icmp_ping_suspension_list == nullptr);
    FUZZ_CHECK(s->handed);
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
