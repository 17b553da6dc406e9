// Fuzzes the SNTP client held by the clock: its polls run in a kernel thread as its own thread
// runs them (a request, then a look for an answer on every poll), and a time server on a loopback
// address answers each request with the datagrams of the input, in any shape: cut short,
// another mode, leap indicator 3, stratum 0, zero time stamps, another request's originate time,
// the same answer twice. Checks: the clock moves only for an answer that matches the request it
// answers and carries time (a whole server-mode message, synchronised, not a kiss-of-death, with
// its own transmit, originate and receive times), and the client keeps its message copies whole.
//
// Input: a flag byte (bit 0: the second server name set too), then datagrams separated by
// "<<SEG>>". Each datagram's first byte says how it is sent (bit 0 the last request's transmit
// time written in as the originate time; bit 1 from the other server); the rest is the datagram.
#include "SNTP_Client.h"
#include "net_fuzz.h"

namespace
{

using netfuzz::Bytes;

struct Setup
{
    netfuzz::UdpPeer servers[2];
};

uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    const uint32_t peer = netfuzz::Network().peer;
    FUZZ_CHECK(s->servers[0].Open(peer, SNTP_PORT));
    FUZZ_CHECK(s->servers[1].Open(peer + 1, SNTP_PORT));
    CSNTP_Client& sntp = g_Peripheral.m_Clock.m_SNTPClient;
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            sntp.Init(&g_Enet.m_IP, 0, &g_Enet.m_PacketPool);
            sntp.Configure(SNTP_MODE_UNICAST, 0);
        },
        1000));
    return s;
}

// Whether an answer may set the clock: a whole, synchronised server answer with time, to the
// request sent, and not the answer taken before.
bool Acceptable(const Bytes& m, const uint8_t* request, const uint8_t* last_response)
{
    if (m.size() < SNTP_MESSAGE_SIZE || (m[0] & 7) != 4 || (m[0] >> 6) == 3 || m[1] == 0)
        return false;
    const uint8_t* p = m.data();
    const bool transmit = Get32(p + 40) != 0 || Get32(p + 44) != 0;
    const bool originate = Get32(p + 24) != 0 || Get32(p + 28) != 0;
    const bool receive = Get32(p + 32) != 0 || Get32(p + 36) != 0;
    const bool matches = std::memcmp(p + 24, request + 40, 8) == 0;
    const bool repeated = std::memcmp(p + 40, last_response + 40, 8) == 0;
    return transmit && originate && receive && matches && !repeated;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 8192)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    std::vector<Bytes> datagrams = netfuzz::Split(data + 1, size - 1);
    CClock& clock = g_Peripheral.m_Clock;
    CSNTP_Client& sntp = clock.m_SNTPClient;
    const uint32_t peer = netfuzz::Network().peer;
    std::snprintf(clock.m_szTimeServer1, sizeof clock.m_szTimeServer1, "%s",
                  nxhost::format_address(peer).c_str());
    std::snprintf(clock.m_szTimeServer2, sizeof clock.m_szTimeServer2, "%s",
                  (flags & 1) ? nxhost::format_address(peer + 1).c_str() : "");
    CSNTP_Client::ForgetServerAddress();
    sntp.m_byMode = SNTP_MODE_UNICAST;
    sntp.m_dwCountdown = 0;
    sntp.m_bAnswered = 1;
    sntp.m_dwServerChoice = 0;
    std::memset(sntp.m_abLastResponse, 0, sizeof sntp.m_abLastResponse);
    for (auto& server : s->servers)
        server.Drain();

    size_t next = 0;
    bool sent = false; // a datagram waits for the next poll
    Bytes in_flight;   // the datagram sent last
    uint8_t request[SNTP_MESSAGE_SIZE] = {};
    // The servers answer a request with the next datagram, one for each poll.
    auto peer_step = [&]
    {
        bool acted = false;
        for (int i = 0; i < 2; i++)
        {
            Bytes got;
            uint32_t from = 0;
            uint16_t port = 0;
            while (s->servers[i].Receive(got, &from, &port))
            {
                FUZZ_CHECK(got.size() == SNTP_MESSAGE_SIZE && got[0] == 0x1B);
                FUZZ_CHECK(std::memcmp(&got[24], &got[40], 8) == 0);
                std::memcpy(request, got.data(), sizeof request);
                acted = true;
            }
        }
        if (sent || next >= datagrams.size())
            return acted;
        Bytes datagram = datagrams[next++];
        const uint8_t how = netfuzz::TakeHow(datagram);
        if ((how & 1) && datagram.size() >= 32)
            std::memcpy(&datagram[24], request + 40, 8);
        in_flight = datagram;
        (s->servers[(how & 2) ? 1 : 0]).SendTo(netfuzz::Network().controller, SNTP_PORT, datagram);
        sent = true;
        return true;
    };

    const bool ended = netfuzz::Run(
        [&]
        {
            sntp.Poll(); // the request
            for (size_t n = 0; n <= datagrams.size(); n++)
            {
                // Each poll takes the answer that came, if any.
                while (!sent && next < datagrams.size())
                    tx_thread_sleep(1);
                uint8_t last_response[SNTP_KEPT_SIZE];
                std::memcpy(last_response, sntp.m_abLastResponse, sizeof last_response);
                uint8_t last_request[SNTP_KEPT_SIZE];
                std::memcpy(last_request, sntp.m_abLastRequest, sizeof last_request);
                const uint32_t before = clock.GetGMTime();
                const bool acceptable = sent && Acceptable(in_flight, last_request, last_response);
                sent = false;
                sntp.m_dwCountdown = 1;
                sntp.Poll();
                const uint32_t after = clock.GetGMTime();
                netfuzz::Trace("acceptable %d answered %d clock %u -> %u\n", acceptable, sntp.m_bAnswered,
                               before, after);
                // Within the poll the clock moves by itself by a second at most.
                if (!acceptable)
                    FUZZ_CHECK(after - before <= 1);
                FUZZ_CHECK(sntp.m_abLastRequest[0] == 0x1B);
            }
        },
        100000, peer_step);
    FUZZ_CHECK(ended);
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
