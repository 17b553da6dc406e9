// UDP sockets on host datagram sockets: bind to a real port, send (broadcast included, within
// the guard), receive one datagram per packet with its sender and the tick it arrived.
#include "netstack_internal.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

using namespace nxk;

namespace
{

bool valid_socket(NX_UDP_SOCKET* socket)
{
    return socket != nullptr && socket->nx_udp_socket_id == NX_UDP_ID && udp_impl(socket) != nullptr;
}

// Whether the pool has packets enough, all free, to hold a datagram of the given size.
bool fits_pool(NX_PACKET_POOL* pool, size_t size)
{
    Lock lk(S().mu);
    if (pool == nullptr || pool->nx_packet_pool_id != NX_PACKET_POOL_ID)
        return true; // the allocation reports the bad pool
    const size_t payload = pool->nx_packet_pool_payload_size;
    return size <= payload * pool->nx_packet_pool_total;
}

// The tick a datagram the host stamped on arrival reached the socket: its age in the host's
// clock counted back from now. Now when the host gave no stamp. SO_TIMESTAMPNS stamps datagrams
// on the host's real-time clock, so a step of that clock between the arrival and this read
// tells a wrong age: a step forward makes the datagram look that much older (discovery drops a
// Probe that looks older than a second), a step back makes it look new.
ULONG arrival_tick(const timespec* stamp)
{
    const uint64_t now = txhost::ticks();
    if (stamp == nullptr)
        return static_cast<ULONG>(now);
    timespec host{};
    ::clock_gettime(CLOCK_REALTIME, &host);
    const int64_t age_ns = (static_cast<int64_t>(host.tv_sec) - stamp->tv_sec) * 1000000000 +
                           (static_cast<int64_t>(host.tv_nsec) - stamp->tv_nsec);
    const uint64_t age = age_ns > 0 ? static_cast<uint64_t>(age_ns) / (txhost::kTickMs * 1000000ull) : 0;
    return static_cast<ULONG>(age < now ? now - age : 0);
}

// Under the lock: a UDP socket of the firmware is bound to the port.
bool held_by_firmware(UINT port)
{
    for (const auto& [socket, impl] : S().udp)
        if (impl->fd >= 0 && socket->nx_udp_socket_port == port)
            return true;
    return false;
}

} // namespace

UINT nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* socket, const CHAR* name, ULONG type_of_service,
                          ULONG fragment, UINT time_to_live, ULONG queue_maximum)
{
    if (ip == nullptr || socket == nullptr)
        return NX_PTR_ERROR;
    Lock lk(S().mu);
    if (ip_impl(ip) == nullptr)
        return NX_PTR_ERROR;
    if (auto it = S().udp.find(socket); it != S().udp.end())
    {
        if (socket->nx_udp_socket_id == NX_UDP_ID)
            return NX_PTR_ERROR;
        close_fd(it->second->fd);
        S().udp.erase(it);
    }
    std::memset(socket, 0, sizeof *socket);
    socket->nx_udp_socket_id = NX_UDP_ID;
    socket->nx_udp_socket_name = name;
    socket->nx_udp_socket_ip_ptr = ip;
    socket->nx_udp_socket_type_of_service = type_of_service;
    socket->nx_udp_socket_fragment_enable = fragment;
    socket->nx_udp_socket_time_to_live = time_to_live;
    socket->nx_udp_socket_queue_maximum = queue_maximum;
    auto impl = std::make_unique<NxUdpImpl>();
    socket->nx_impl = impl.get();
    S().udp[socket] = std::move(impl);
    return NX_SUCCESS;
}

UINT nx_udp_socket_bind(NX_UDP_SOCKET* socket, UINT port, ULONG wait_option)
{
    if (port > 0xFFFF)
        return NX_INVALID_PARAMETERS;
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxUdpImpl* impl = udp_impl(socket);
    if (impl->fd >= 0)
        return NX_ALREADY_BOUND;
    int fd = open_socket(SOCK_DGRAM, 0);
    if (fd < 0)
    {
        socket->nx_udp_socket_ip_ptr->nx_ip_transmit_resource_errors_7++;
        return NX_NOT_SUCCESSFUL;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Each datagram carries the host's time of its arrival.
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    int ttl =
        socket->nx_udp_socket_time_to_live == 0 ? 128 : static_cast<int>(socket->nx_udp_socket_time_to_live);
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    const std::string link = nxhost::link_interface();
    if (!link.empty())
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), static_cast<socklen_t>(link.size()));
    // A port another socket holds is refused (no address reuse). The user hears of a port the
    // host refuses, not of one a socket of the firmware's own holds.
    if (!bind_socket(fd, nxhost::bind_address(), port))
    {
        const int error = errno;
        close_fd(fd);
        if (port != NX_ANY_PORT && !held_by_firmware(port))
            report_unbound_port("UDP", port, error, "not bound");
        return NX_PORT_UNAVAILABLE;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    impl->fd = fd;
    socket->nx_udp_socket_port = ntohs(sa.sin_port);
    lk.unlock();
    note_bound_port("UDP", port);
    return NX_SUCCESS;
}

UINT nx_udp_socket_unbind(NX_UDP_SOCKET* socket)
{
    NxUdpImpl* impl = nullptr;
    {
        Lock lk(S().mu);
        if (!valid_socket(socket))
            return NX_PTR_ERROR;
        impl = udp_impl(socket);
        if (impl->fd < 0)
            return NX_NOT_BOUND;
        close_fd(impl->fd);
        socket->nx_udp_socket_port = 0;
    }
    txhost::wake_all(impl->rx, NX_NOT_BOUND);
    return NX_SUCCESS;
}

UINT nx_udp_socket_delete(NX_UDP_SOCKET* socket)
{
    std::unique_ptr<NxUdpImpl> doomed;
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    if (udp_impl(socket)->fd >= 0)
        return NX_STILL_BOUND;
    auto it = S().udp.find(socket);
    doomed = std::move(it->second);
    S().udp.erase(it);
    socket->nx_udp_socket_id = 0;
    socket->nx_impl = nullptr;
    return NX_SUCCESS;
}

UINT nx_udp_socket_send(NX_UDP_SOCKET* socket, NX_PACKET* packet, ULONG address, UINT port)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    if (address == 0)
        return NX_IP_ADDRESS_ERROR;
    if (port == 0 || port > 0xFFFF)
        return NX_INVALID_PARAMETERS;
    NX_IP* ip = nullptr;
    {
        Lock lk(S().mu);
        if (!valid_socket(socket))
            return NX_PTR_ERROR;
        if (udp_impl(socket)->fd < 0)
            return NX_NOT_BOUND;
        ip = socket->nx_udp_socket_ip_ptr;
    }
    if (!guard_allows(address, "UDP datagram"))
    {
        // Gone as into a network where nobody listens.
        ip->nx_ip_send_packets_dropped++;
        nx_packet_release(packet);
        return NX_SUCCESS;
    }
    std::vector<uint8_t> bytes = packet_bytes(packet);
    {
        Lock lk(S().mu);
        NxUdpImpl* impl = udp_impl(socket);
        if (impl == nullptr || impl->fd < 0)
            return NX_NOT_BOUND;
        sockaddr_in sa = make_sockaddr(address, port);
        ssize_t n = ::sendto(impl->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n != static_cast<ssize_t>(bytes.size()))
        {
            if (n < 0 && (errno == EAGAIN || errno == ENOBUFS))
                ip->nx_ip_transmit_resource_errors_5++;
            ip->nx_ip_send_packets_dropped++;
            return NX_NOT_SUCCESSFUL;
        }
        txhost::peer_traffic();
        socket->nx_udp_socket_packets_sent++;
        socket->nx_udp_socket_bytes_sent += static_cast<ULONG>(n);
        ip->nx_ip_udp_packets_sent++;
        ip->nx_ip_total_packets_sent++;
        ip->nx_ip_total_bytes_sent += static_cast<ULONG>(n);
    }
    nx_packet_release(packet);
    return NX_SUCCESS;
}

UINT nx_udp_socket_receive(NX_UDP_SOCKET* socket, NX_PACKET** packet, ULONG wait_option)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    *packet = nullptr;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    // Room for the datagram that came, made when one is there, of its size: a receive that waits
    // first, or finds nothing, costs no memory.
    std::unique_ptr<uint8_t[]> buffer;
    for (;;)
    {
        NxUdpImpl* impl = nullptr;
        ssize_t n = -1;
        sockaddr_in from{};
        timespec stamp{};
        bool stamped = false;
        NX_PACKET_POOL* pool = nullptr;
        {
            Lock lk(S().mu);
            if (!valid_socket(socket))
                return NX_PTR_ERROR;
            impl = udp_impl(socket);
            if (impl->fd < 0)
                return NX_NOT_BOUND;
            // The datagram stays queued until a packet holds it.
            const ssize_t size = ::recv(impl->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (size >= 0)
            {
                const size_t room = std::min(static_cast<size_t>(size), kMaxDatagram);
                buffer.reset(new uint8_t[room + 1]);
                iovec data{buffer.get(), room};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr message{};
                message.msg_name = &from;
                message.msg_namelen = sizeof from;
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                n = ::recvmsg(impl->fd, &message, MSG_PEEK | MSG_DONTWAIT);
                for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr;
                     c = CMSG_NXTHDR(&message, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    {
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        stamped = true;
                    }
            }
            pool = socket->nx_udp_socket_ip_ptr->nx_ip_default_packet_pool;
        }
        if (n < 0)
        {
            UINT st = wait_for(impl->rx, impl->rx_waiters, deadline.remaining(), NX_NO_PACKET);
            if (st != NX_SUCCESS)
                return st;
            continue;
        }
        // The datagram's packets, as a driver would have filled them: only the first is waited
        // for. The rest must be free at once, since waiting for them while holding some could
        // wait for ever (a datagram larger than the whole pool) and would starve every other
        // user of the pool meanwhile; a datagram they cannot hold is dropped.
        NX_PACKET* p = nullptr;
        UINT st = fits_pool(pool, static_cast<size_t>(n))
                      ? nx_packet_allocate(pool, &p, 0, deadline.remaining())
                      : NX_NO_PACKET;
        if (st == NX_SUCCESS && n > 0)
        {
            st = nx_packet_data_append(p, buffer.get(), static_cast<ULONG>(n), pool, NX_NO_WAIT);
            if (st != NX_SUCCESS)
            {
                nx_packet_release(p);
                p = nullptr;
            }
        }
        Lock lk(S().mu);
        if (!valid_socket(socket) || impl->fd < 0)
        {
            lk.unlock();
            if (p != nullptr)
                nx_packet_release(p);
            return NX_NOT_BOUND;
        }
        // Take the datagram off the queue; without packets for it, it is dropped.
        ::recv(impl->fd, buffer.get(), 0, MSG_DONTWAIT | MSG_TRUNC);
        txhost::peer_traffic();
        NX_IP* ip = socket->nx_udp_socket_ip_ptr;
        if (st != NX_SUCCESS)
        {
            ip->nx_ip_udp_receive_packets_dropped++;
            ip->nx_ip_receive_packets_dropped++;
            if (st == NX_POOL_ERROR || st == NX_WAIT_ABORTED)
                return st;
            // Within the caller's wait, the next datagram is taken.
            if (deadline.remaining() == 0)
                return NX_NO_PACKET;
            continue;
        }
        p->nx_packet_ip_source = ntohl(from.sin_addr.s_addr);
        p->nx_packet_port_source = ntohs(from.sin_port);
        p->nx_packet_arrival_tick = arrival_tick(stamped ? &stamp : nullptr);
        socket->nx_udp_socket_packets_received++;
        socket->nx_udp_socket_bytes_received += static_cast<ULONG>(n);
        ip->nx_ip_udp_packets_received++;
        ip->nx_ip_total_packets_received++;
        ip->nx_ip_total_bytes_received += static_cast<ULONG>(n);
        *packet = p;
        return NX_SUCCESS;
    }
}

UINT nx_udp_source_extract(NX_PACKET* packet, ULONG* address, UINT* port)
{
    if (packet == nullptr || address == nullptr || port == nullptr)
        return NX_PTR_ERROR;
    *address = packet->nx_packet_ip_source;
    *port = packet->nx_packet_port_source;
    return NX_SUCCESS;
}
