// ICMP: the blocking echo (ping) on a host ICMP socket, IP send with a chosen time to live,
// and the hand-over of received ICMP messages to the routine the instance names.
#include "netstack_internal.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nxk;

namespace
{

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kIpHeader = 20;
constexpr uint8_t kIcmpProtocol = 1;
// The time to live and type of service of a plain ping's echo requests.
constexpr int kPingTtl = 128;
constexpr int kPingTos = 0;

uint16_t checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool valid_ip(NX_IP* ip)
{
    return ip != nullptr && ip->nx_ip_id == NX_IP_ID && ip_impl(ip) != nullptr;
}

// The instance's ICMP socket: raw where the host allows it (root, a namespace), else the
// host's unprivileged echo socket. Under the lock.
bool open_ping_socket(NxIpImpl* impl)
{
    if (impl == nullptr)
        return false;
    if (impl->ping_fd >= 0)
        return true;
    impl->ping_fd = open_socket(SOCK_RAW, IPPROTO_ICMP);
    impl->ping_raw = impl->ping_fd >= 0;
    if (impl->ping_fd < 0)
        impl->ping_fd = open_socket(SOCK_DGRAM, IPPROTO_ICMP);
    return impl->ping_fd >= 0;
}

uint16_t echo_identifier()
{
    return static_cast<uint16_t>(::getpid() & 0xFFFF);
}

struct Message
{
    std::vector<uint8_t> bytes;
    uint32_t source;
};

// Sends one ICMP message on the instance's ICMP socket. Every ping and trace shares the socket,
// so each send sets its own time to live and type of service: a trace's last TTL must not go
// out with the next ping. Under the lock; the bytes sent, or -1.
ssize_t send_icmp(NxIpImpl* impl, const uint8_t* bytes, size_t size, uint32_t destination, int ttl, int tos)
{
    if (::setsockopt(impl->ping_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(impl->ping_fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        return -1;
    sockaddr_in sa = make_sockaddr(destination, 0);
    const ssize_t n =
        ::sendto(impl->ping_fd, bytes, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n > 0)
        txhost::peer_traffic();
    return n;
}

// The sequence of the layer's own echo request that a time-exceeded message (of `size` bytes
// from its ICMP header on) quotes, when it quotes one that is still waiting for its answer.
bool quotes_pending_echo(const NxIpImpl* impl, const uint8_t* msg, size_t size, uint16_t& sequence)
{
    if (size < kIcmpHeader + kIpHeader + kIcmpHeader)
        return false;
    const uint8_t* quoted = msg + kIcmpHeader;
    const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if (ihl < kIpHeader || size < kIcmpHeader + ihl + kIcmpHeader || quoted[9] != kIcmpProtocol)
        return false;
    const uint8_t* echo = quoted + ihl;
    const uint16_t id = static_cast<uint16_t>(echo[4] << 8 | echo[5]);
    if (echo[0] != kEchoRequest || id != echo_identifier())
        return false;
    sequence = static_cast<uint16_t>(echo[6] << 8 | echo[7]);
    const uint32_t destination = static_cast<uint32_t>(quoted[16]) << 24 |
                                 static_cast<uint32_t>(quoted[17]) << 16 |
                                 static_cast<uint32_t>(quoted[18]) << 8 | quoted[19];
    auto it = impl->pings_pending.find(sequence);
    return it != impl->pings_pending.end() && it->second == destination;
}

// Reads everything the ICMP socket holds: echo replies of the layer's own pings, and routers'
// time-exceeded messages quoting their echo requests, are kept for them; the rest is collected
// for the instance's ICMP routine. Under the lock; true when an answer was kept.
bool read_icmp(NX_IP* ip, NxIpImpl* impl, std::vector<Message>& others)
{
    bool answered = false;
    uint8_t buf[65536];
    for (;;)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n =
            ::recvfrom(impl->ping_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n <= 0)
            return answered;
        txhost::peer_traffic();
        const uint8_t* msg = buf;
        size_t size = static_cast<size_t>(n);
        if (impl->ping_raw)
        {
            size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (size < ihl + kIcmpHeader)
            {
                ip->nx_ip_icmp_invalid_packets++;
                continue;
            }
            msg += ihl;
            size -= ihl;
        }
        if (size < kIcmpHeader)
        {
            ip->nx_ip_icmp_invalid_packets++;
            continue;
        }
        const uint32_t source = ntohl(sa.sin_addr.s_addr);
        ip->nx_ip_icmp_total_messages_received++;
        ip->nx_ip_total_packets_received++;
        ip->nx_ip_total_bytes_received += static_cast<ULONG>(size);
        const uint16_t id = static_cast<uint16_t>(msg[4] << 8 | msg[5]);
        const uint16_t seq = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
        const bool ours = !impl->ping_raw || id == echo_identifier();
        if (msg[0] == kEchoReply && ours)
        {
            auto it = impl->pings_pending.find(seq);
            if (it != impl->pings_pending.end() && it->second == source)
            {
                impl->ping_answers[seq] = {std::vector<uint8_t>(msg + kIcmpHeader, msg + size), source,
                                           NX_SUCCESS};
                impl->pings_pending.erase(it);
                answered = true;
                continue;
            }
        }
        // A router gave up on a ping's echo request (a routing loop, or a path too long for
        // its time to live): that echo's wait ends now, with the router's message as answer.
        uint16_t quoted_seq = 0;
        if (msg[0] == kTimeExceeded && impl->ping_raw && quotes_pending_echo(impl, msg, size, quoted_seq))
        {
            impl->ping_answers[quoted_seq] = {std::vector<uint8_t>(msg + kIcmpHeader, msg + size), source,
                                              NX_NO_RESPONSE};
            impl->pings_pending.erase(quoted_seq);
            answered = true;
            continue;
        }
        if (msg[0] == kEchoRequest)
            ip->nx_ip_pings_received++;
        // Only on a namespace link does the firmware see the link's ICMP; on plain loopback
        // the host answers for it.
        if (!nxhost::link_interface().empty() && ip->nx_ip_icmp_packet_receive != nullptr)
            others.push_back({std::vector<uint8_t>(msg, msg + size), source});
        else if (msg[0] != kEchoReply)
            ip->nx_ip_icmp_unhandled_messages++;
    }
}

void hand_over(NX_IP* ip, std::vector<Message>& messages)
{
    for (auto& m : messages)
    {
        auto routine = ip->nx_ip_icmp_packet_receive;
        if (routine == nullptr)
            break;
        NX_PACKET* p = nullptr;
        if (packet_from_bytes(ip->nx_ip_default_packet_pool, m.bytes.data(), m.bytes.size(), NX_IP_PACKET,
                              Deadline(NX_NO_WAIT), &p) != NX_SUCCESS)
        {
            ip->nx_ip_receive_packets_dropped++;
            continue;
        }
        p->nx_packet_ip_source = m.source;
        routine(ip, p);
    }
    messages.clear();
}

} // namespace

UINT nx_icmp_enable(NX_IP* ip)
{
    Lock lk(S().mu);
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    if (ip->nx_ip_enabled & NX_IP_ICMP_ENABLED)
        return NX_ALREADY_ENABLED;
    ip->nx_ip_enabled |= NX_IP_ICMP_ENABLED;
    if (!nxhost::link_interface().empty())
    {
        // On a namespace link the instance hears every ICMP message, and the host answers
        // echo requests until the firmware's own routine takes them.
        open_ping_socket(ip_impl(ip));
        set_echo_answers(true);
    }
    return NX_SUCCESS;
}

namespace nxk
{

void icmp_input(NX_IP* ip)
{
    std::vector<Message> others;
    txhost::WaitQueue* pings = nullptr;
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        if (impl == nullptr)
            return;
        impl->icmp_event_pending = false;
        if (impl->ping_fd < 0)
            return;
        if (read_icmp(ip, impl, others))
            pings = &impl->ping_waiting;
        if (!others.empty() && !impl->echo_taken_over)
        {
            // The firmware's routine answers echo requests itself from now on.
            impl->echo_taken_over = true;
            set_echo_answers(false);
        }
    }
    if (pings != nullptr)
        txhost::wake_all(*pings);
    hand_over(ip, others);
}

} // namespace nxk

UINT nx_icmp_ping(NX_IP* ip, ULONG address, CHAR* data, ULONG data_size, NX_PACKET** response,
                  ULONG wait_option)
{
    if (response == nullptr || (data == nullptr && data_size != 0))
        return NX_PTR_ERROR;
    *response = nullptr;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    if (address == 0)
        return NX_IP_ADDRESS_ERROR;
    NxIpImpl* impl = nullptr;
    uint16_t sequence = 0;
    {
        Lock lk(S().mu);
        if (!valid_ip(ip))
            return NX_PTR_ERROR;
        if (!(ip->nx_ip_enabled & NX_IP_ICMP_ENABLED))
            return NX_NOT_ENABLED;
        if (data_size + NX_ICMP_PACKET > ip->nx_ip_default_packet_pool->nx_packet_pool_payload_size)
            return NX_OVERFLOW;
        impl = ip_impl(ip);
        sequence = static_cast<uint16_t>(++ip->nx_ip_icmp_sequence);
        ip->nx_ip_pings_sent++;
    }
    if (address == ip->nx_ip_address)
    {
        // The instance's own address: the echo never leaves the stack, which answers it at
        // once, as it answers any echo request it receives.
        ip->nx_ip_pings_received++;
        ip->nx_ip_pings_responded_to++;
        ip->nx_ip_ping_responses_received++;
        static const uint8_t kNoData = 0;
        const uint8_t* bytes = data_size > 0 ? reinterpret_cast<const uint8_t*>(data) : &kNoData;
        UINT st = packet_from_bytes(ip->nx_ip_default_packet_pool, bytes, data_size, NX_ICMP_PACKET,
                                    Deadline(wait_option), response);
        if (st == NX_SUCCESS)
            (*response)->nx_packet_ip_source = address;
        return st;
    }
    if (!guard_allows(address, "ping"))
    {
        UINT st = wait_unanswered(wait_option, NX_NO_RESPONSE);
        if (st == NX_NO_RESPONSE)
            ip->nx_ip_ping_timeouts++;
        return st;
    }
    {
        Lock lk(S().mu);
        if (!open_ping_socket(impl))
        {
            ip->nx_ip_transmit_resource_errors_4++;
            return NX_NOT_SUCCESSFUL;
        }
        std::vector<uint8_t> msg(kIcmpHeader + data_size);
        msg[0] = kEchoRequest;
        const uint16_t id = echo_identifier();
        msg[4] = static_cast<uint8_t>(id >> 8);
        msg[5] = static_cast<uint8_t>(id);
        msg[6] = static_cast<uint8_t>(sequence >> 8);
        msg[7] = static_cast<uint8_t>(sequence);
        if (data_size > 0)
            std::memcpy(msg.data() + kIcmpHeader, data, data_size);
        uint16_t sum = checksum(msg.data(), msg.size());
        msg[2] = static_cast<uint8_t>(sum >> 8);
        msg[3] = static_cast<uint8_t>(sum);
        if (send_icmp(impl, msg.data(), msg.size(), address, kPingTtl, kPingTos) < 0)
        {
            // No route is an echo nobody answers.
            lk.unlock();
            UINT st = wait_unanswered(wait_option, NX_NO_RESPONSE);
            if (st == NX_NO_RESPONSE)
                ip->nx_ip_ping_timeouts++;
            return st;
        }
        impl->pings_pending[sequence] = address;
        ip->nx_ip_total_packets_sent++;
        ip->nx_ip_total_bytes_sent += static_cast<ULONG>(msg.size());
    }
    Deadline deadline(wait_option);
    for (;;)
    {
        std::vector<Message> others;
        NxPingAnswer answer;
        bool got = false;
        {
            Lock lk(S().mu);
            read_icmp(ip, impl, others);
            auto it = impl->ping_answers.find(sequence);
            if (it != impl->ping_answers.end())
            {
                answer = std::move(it->second);
                impl->ping_answers.erase(it);
                got = true;
            }
        }
        hand_over(ip, others);
        if (got)
        {
            if (answer.status == NX_SUCCESS)
                ip->nx_ip_ping_responses_received++;
            UINT st = packet_from_bytes(ip->nx_ip_default_packet_pool, answer.data.data(), answer.data.size(),
                                        NX_ICMP_PACKET, deadline, response);
            if (st != NX_SUCCESS)
                return st;
            (*response)->nx_packet_ip_source = answer.source;
            return answer.status;
        }
        ip->nx_ip_ping_threads_suspended++;
        UINT st = wait_for(impl->ping_waiting, impl->ping_waiters, deadline.remaining(), NX_NO_RESPONSE);
        if (st != NX_SUCCESS)
        {
            Lock lk(S().mu);
            impl->pings_pending.erase(sequence);
            impl->ping_answers.erase(sequence);
            if (st == NX_NO_RESPONSE)
                ip->nx_ip_ping_timeouts++;
            return st;
        }
    }
}

UINT nx_ip_packet_send(NX_IP* ip, NX_PACKET* packet, ULONG destination, ULONG type_of_service,
                       ULONG time_to_live, ULONG protocol)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    if (destination == 0)
        return NX_IP_ADDRESS_ERROR;
    if (protocol != IPPROTO_ICMP)
        return NX_NOT_SUCCESSFUL; // only ICMP is carried as raw IP
    {
        Lock lk(S().mu);
        if (!valid_ip(ip))
            return NX_PTR_ERROR;
    }
    if (!guard_allows(destination, "ICMP message"))
    {
        ip->nx_ip_send_packets_dropped++;
        nx_packet_release(packet);
        return NX_SUCCESS;
    }
    std::vector<uint8_t> bytes = packet_bytes(packet);
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        if (!open_ping_socket(impl))
            return NX_NOT_SUCCESSFUL;
        const int ttl = time_to_live == 0 ? kPingTtl : static_cast<int>(time_to_live);
        const int tos = static_cast<int>(type_of_service >> 16) & 0xFF;
        const ssize_t n = send_icmp(impl, bytes.data(), bytes.size(), destination, ttl, tos);
        if (n < 0)
        {
            ip->nx_ip_send_packets_dropped++;
            return NX_NOT_SUCCESSFUL;
        }
        ip->nx_ip_total_packets_sent++;
        ip->nx_ip_total_bytes_sent += static_cast<ULONG>(n);
    }
    nx_packet_release(packet);
    return NX_SUCCESS;
}
