// Fuzzes what the controller's ICMP receive path makes of the messages a network sends it: a
// trace route (or a plain ping) runs in a kernel thread, its echo requests go out to a network
// that exists only as a TUN device in the process's own network namespace, and whenever an echo
// waits, the next message of the input comes in on that device as an IP datagram from the
// sender the input names: echo replies, time-exceeded messages quoting any datagram, echo
// requests, other types, in any length. The stack reads it from its ICMP socket as from any
// link (the IP header taken off, an answer to its own ping kept for it, the rest handed to the
// instance's ICMP routine in the IP thread) and the trace takes what the routine hands it.
// Checks: every message that came in was read before the input ends, no ping is left waiting,
// and every packet is back in the pool.
//
// Input: a flag byte (bit 0: the trace runs until it gives up, else it is stopped once the
// input's messages are used up; bit 1: a ping instead of a trace), then messages separated by
// "<<SEG>>". Each message begins with a byte saying how it is made (bit 0: the waiting echo's
// identifier and sequence written in, at the place the message's type gives them; bit 1: the
// checksum left as it is, else made right), then the four bytes of the sender's address, then the
// ICMP message itself. A message from a sender the host takes for a forged one (a loopback,
// multicast or own address) never comes in, as on a real link.
#include "TraceRoute.h"
#include "net_fuzz.h"
#include "nx_icmp_ttl.h"

#include <fstream>
#include <linux/if_tun.h>
#include <linux/route.h>
#include <poll.h>

namespace
{

using netfuzz::Bytes;

constexpr char kLink[] = "icmpfuzz";
constexpr uint32_t kLinkAddress = 0x0A4D0002u; // 10.77.0.2: the controller on the link
constexpr uint32_t kTraced = 0x0A4D0001u;      // 10.77.0.1: somewhere behind the link
constexpr size_t kIpHeader = 20;
constexpr size_t kIcmpHeader = 8;

sockaddr_in Address(uint32_t address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    return sa;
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

// The link: a TUN device with the controller's address, the default route through it (every
// answer the firmware sends stays in the namespace), and a socket that sees every ICMP message
// the host takes in, as the firmware's own ICMP socket sees it.
struct Link
{
    int tun = -1;
    int watch = -1;
    uint16_t echoId = 0; // of the newest echo request the firmware sent
    uint16_t echoSequence = 0;
    bool echoSent = false;
};

bool Configure(int fd, unsigned long request, ifreq& req)
{
    return ::ioctl(fd, request, &req) == 0;
}

Link* OpenLink()
{
    if (!netfuzz::Network().own_namespace)
    {
        std::fprintf(stderr, "fuzz_icmp: needs a network namespace of its own (run as root)\n");
        std::abort();
    }
    auto* link = new Link;
    link->tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(link->tun >= 0);
    ifreq req{};
    std::strncpy(req.ifr_name, kLink, IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    FUZZ_CHECK(::ioctl(link->tun, TUNSETIFF, &req) == 0);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in sa = Address(kLinkAddress);
    std::memcpy(&req.ifr_addr, &sa, sizeof sa);
    FUZZ_CHECK(Configure(fd, SIOCSIFADDR, req));
    sa = Address(0xFFFFFF00u);
    std::memcpy(&req.ifr_netmask, &sa, sizeof sa);
    FUZZ_CHECK(Configure(fd, SIOCSIFNETMASK, req));
    FUZZ_CHECK(Configure(fd, SIOCGIFFLAGS, req));
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    FUZZ_CHECK(Configure(fd, SIOCSIFFLAGS, req));
    rtentry route{};
    sa = Address(0);
    std::memcpy(&route.rt_dst, &sa, sizeof sa);
    std::memcpy(&route.rt_genmask, &sa, sizeof sa);
    route.rt_flags = RTF_UP;
    route.rt_dev = const_cast<char*>(kLink);
    FUZZ_CHECK(::ioctl(fd, SIOCADDRT, &route) == 0);
    ::close(fd);
    // The host leaves echo requests to the firmware, and takes no redirect from a message.
    for (const char* setting :
         {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "/proc/sys/net/ipv4/conf/all/accept_redirects",
          "/proc/sys/net/ipv4/conf/default/accept_redirects"})
    {
        std::ofstream file(setting);
        file << (std::strstr(setting, "redirects") != nullptr ? "0\n" : "1\n");
    }

    link->watch = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    FUZZ_CHECK(link->watch >= 0);
    return link;
}

// Takes what the firmware sent on the link; notes its newest echo request.
void DrainLink(Link& link)
{
    static uint8_t buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(link.tun, buffer, sizeof buffer);
        if (n <= 0)
            return;
        const size_t ihl = static_cast<size_t>(buffer[0] & 0x0F) * 4;
        if (static_cast<size_t>(n) < ihl + kIcmpHeader || buffer[9] != IPPROTO_ICMP ||
            buffer[ihl] != NX_ICMP_ECHO_REQUEST_TYPE)
            continue;
        link.echoId = static_cast<uint16_t>(buffer[ihl + 4] << 8 | buffer[ihl + 5]);
        link.echoSequence = static_cast<uint16_t>(buffer[ihl + 6] << 8 | buffer[ihl + 7]);
        link.echoSent = true;
    }
}

// Drops what the watching socket holds; true when something was there.
bool DrainWatch(const Link& link)
{
    static uint8_t buffer[65536];
    bool any = false;
    while (::recv(link.watch, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        any = true;
    return any;
}

// Senders the host drops as forged when a datagram from them comes in on a link: the zero
// network, loopback, multicast and above, its own address and the link's broadcast.
bool Forged(uint32_t source)
{
    const uint32_t first = source >> 24;
    return first == 0 || first == 127 || first >= 224 || source == kLinkAddress ||
           source == (kLinkAddress | 0xFF);
}

// The message comes in on the link from the sender; true when the host took it in (it is then
// in the firmware's ICMP socket too: the host hands an incoming ICMP message to every such
// socket at once).
bool Deliver(const Link& link, const Bytes& message, uint32_t source)
{
    if (Forged(source))
        return false;
    Bytes datagram(kIpHeader + message.size());
    datagram[0] = 0x45;
    PutWord(&datagram[2], static_cast<unsigned>(datagram.size()));
    datagram[8] = 64;
    datagram[9] = IPPROTO_ICMP;
    for (int i = 0; i < 4; i++)
    {
        datagram[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        datagram[16 + i] = static_cast<uint8_t>(kLinkAddress >> (24 - 8 * i));
    }
    PutWord(&datagram[10], Checksum(datagram.data(), kIpHeader));
    std::copy(message.begin(), message.end(), datagram.begin() + kIpHeader);
    DrainWatch(link);
    if (::write(link.tun, datagram.data(), datagram.size()) != static_cast<ssize_t>(datagram.size()))
        return false;
    // The host takes a datagram in as it is written; one it drops never shows.
    pollfd pfd{link.watch, POLLIN, 0};
    return ::poll(&pfd, 1, 100) > 0 && DrainWatch(link);
}

// What the stack has read from its ICMP socket (a message too short to be one counts as
// invalid there; the routine counts a bad checksum as invalid too).
ULONG MessagesRead(const NX_IP& ip)
{
    return ip.nx_ip_icmp_total_messages_received + ip.nx_ip_icmp_invalid_packets -
           ip.nx_ip_icmp_checksum_errors;
}

Link* Prepare()
{
    netfuzz::Start();
    Link* link = OpenLink();
    nxhost::set_link_interface(kLink);
    FUZZ_CHECK(nxhost::allow_network("0.0.0.0/0"));
    g_Enet.m_IP.nx_ip_icmp_packet_receive = _nx_icmp_packet_process;
    return link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Link* link = Prepare();
    if (size < 1 || size > 8192)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    std::vector<Bytes> messages = netfuzz::Split(data + 1, size - 1);
    size_t next = 0;
    bool stop = false;
    NX_IP& ip = g_Enet.m_IP;
    DrainLink(*link);
    link->echoSent = false;
    ULONG expected = MessagesRead(ip);

    // While an echo waits and the stack has read what came before, the next message comes in.
    // (The peer is asked at every tick the trace's clock makes: it looks at the link only when
    // a message is to come in.)
    auto peer = [&]
    {
        if (MessagesRead(ip) < expected)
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
        DrainLink(*link);
        if (!link->echoSent)
            return false;
        Bytes m = messages[next++];
        const uint8_t how = netfuzz::TakeHow(m);
        ULONG source = 0;
        for (size_t i = 0; i < 4 && i < m.size(); i++)
            source = (source << 8) | m[i];
        m.erase(m.begin(), m.begin() + std::min<size_t>(m.size(), 4));
        if ((how & 1) && m.size() >= kIcmpHeader)
        {
            if (m[0] == NX_ICMP_TIME_EXCEEDED_TYPE && m.size() >= kIcmpHeader + kIpHeader + kIcmpHeader)
            {
                // The quoted echo: behind the quoted IP header, whatever length it says.
                const size_t quoted = kIcmpHeader + static_cast<size_t>(m[8] & 0x0F) * 4;
                if (quoted + kIcmpHeader <= m.size())
                {
                    PutWord(&m[quoted + 4], link->echoId);
                    PutWord(&m[quoted + 6], link->echoSequence);
                }
            }
            else
            {
                PutWord(&m[4], link->echoId);
                PutWord(&m[6], link->echoSequence);
            }
        }
        if (!(how & 2) && m.size() >= 4)
        {
            PutWord(&m[2], 0);
            PutWord(&m[2], Checksum(m.data(), m.size()));
        }
        if (Deliver(*link, m, source))
            expected++;
        return true;
    };

    const bool ended = netfuzz::Run(
        [&]
        {
            if (flags & 2)
                g_TraceRoute.Ping(kTraced, 1, nullptr, stop);
            else
                g_TraceRoute.TraceRoute(kTraced, 1, stop);
        },
        10000000, peer);
    FUZZ_CHECK(ended);
    // Every message that came in was read (none is left for the next input), nothing is left
    // waiting, and every answer went back to the pool.
    txhost::advance_until([&] { return MessagesRead(ip) >= expected; }, 100);
    FUZZ_CHECK(MessagesRead(ip) == expected);
    FUZZ_CHECK(ip.nx_ip_icmp_ping_suspended_count == 0 && ip.nx_ip_icmp_ping_suspension_list == nullptr);
    FUZZ_CHECK(netfuzz::PoolWhole());
    DrainLink(*link);
    return 0;
}
