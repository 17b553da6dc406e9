// The IP instance: its thread ("NetX IP Instance 0") that runs the stack's callbacks one at a
// time, the link driver's requests, address, gateway and status, and the one poller that
// watches every host descriptor of the stack and wakes the kernel waits they serve.
#include "netstack_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nxk;

namespace nxk
{

Stack& S()
{
    static Stack s;
    return s;
}

NxPoolImpl* pool_impl(NX_PACKET_POOL* pool)
{
    auto it = S().pools.find(pool);
    return it == S().pools.end() ? nullptr : it->second.get();
}

NxIpImpl* ip_impl(NX_IP* ip)
{
    auto it = S().ips.find(ip);
    return it == S().ips.end() ? nullptr : it->second.get();
}

NxUdpImpl* udp_impl(NX_UDP_SOCKET* socket)
{
    auto it = S().udp.find(socket);
    return it == S().udp.end() ? nullptr : it->second.get();
}

NxTcpImpl* tcp_impl(NX_TCP_SOCKET* socket)
{
    auto it = S().tcp.find(socket);
    return it == S().tcp.end() ? nullptr : it->second.get();
}

Deadline::Deadline(ULONG wait_option)
    : wait(wait_option), end(wait_option == NX_WAIT_FOREVER ? UINT64_MAX : txhost::ticks() + wait_option)
{
}

ULONG Deadline::remaining() const
{
    if (wait == NX_WAIT_FOREVER)
        return NX_WAIT_FOREVER;
    if (wait == NX_NO_WAIT)
        return 0;
    uint64_t now = txhost::ticks();
    return now >= end ? 0 : static_cast<ULONG>(end - now);
}

bool may_wait(ULONG wait_option)
{
    return wait_option == NX_NO_WAIT || txhost::current_context() == txhost::Context::Thread;
}

UINT wait_status(UINT kernel_status, UINT timeout_status)
{
    if (kernel_status == TX_SUCCESS)
        return NX_SUCCESS;
    if (kernel_status == TX_WAIT_ABORTED)
        return NX_WAIT_ABORTED;
    return kernel_status == timeout_status ? timeout_status : kernel_status;
}

UINT wait_for(txhost::WaitQueue& queue, int& waiters, ULONG wait_option, UINT timeout_status)
{
    if (wait_option == NX_NO_WAIT)
        return timeout_status;
    {
        Lock lk(S().mu);
        waiters++;
    }
    UINT st = txhost::wait_on(queue, wait_option, timeout_status);
    {
        Lock lk(S().mu);
        waiters--;
    }
    return wait_status(st, timeout_status);
}

UINT wait_unanswered(ULONG wait_option, UINT timeout_status)
{
    static txhost::WaitQueue nobody;
    if (wait_option == NX_NO_WAIT)
        return timeout_status;
    return wait_status(txhost::wait_on(nobody, wait_option, timeout_status), timeout_status);
}

int open_socket(int type, int protocol)
{
    return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

sockaddr_in make_sockaddr(uint32_t address, UINT port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

bool bind_socket(int fd, uint32_t address, UINT port)
{
    sockaddr_in sa = make_sockaddr(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

void close_fd(int& fd)
{
    if (fd >= 0)
    {
        forget_descriptor(fd);
        ::close(fd);
    }
    fd = -1;
}

void forget_descriptor(int fd)
{
    auto it = S().readiness.find(fd);
    if (it == S().readiness.end())
        return;
    if (it->second.watch >= 0)
        txhost::io_watch_remove(it->second.watch);
    S().readiness.erase(it);
}

void mark_ready(int fd, uint32_t events)
{
    auto it = S().readiness.find(fd);
    if (it != S().readiness.end())
        it->second.events |= events;
}

void post_event(NxIpImpl* ip, const IpEvent& event)
{
    ip->events.push_back(event);
}

} // namespace nxk

namespace
{

// On a namespace link the IP thread looks at the link once a second: an address the firmware
// wrote straight into the instance goes onto the interface, and the ARP list is renewed.
constexpr ULONG kLinkRefreshTicks = 100;

NxIpImpl* ip_impl_locked(NX_IP* ip)
{
    Lock lk(S().mu);
    return ip_impl(ip);
}

void put_address_on_link(NX_IP* ip, NxIpImpl* impl)
{
    if (impl == nullptr)
        return;
    const std::string link = nxhost::link_interface();
    const uint32_t address = ip->nx_ip_address;
    const uint32_t mask = ip->nx_ip_network_mask;
    if (link.empty() || (address == impl->link_address && mask == impl->link_mask))
        return;
    link_set_address(link, impl->link_address, impl->link_mask, address, mask);
    impl->link_address = address;
    impl->link_mask = mask;
}

// Once the firmware has its own ICMP routine, it answers echo requests and the host on the
// namespace link no longer does.
void take_over_echo(NX_IP* ip, NxIpImpl* impl)
{
    Lock lk(S().mu);
    if (impl->echo_taken_over || ip->nx_ip_icmp_packet_receive == nullptr ||
        !(ip->nx_ip_enabled & NX_IP_ICMP_ENABLED))
        return;
    impl->echo_taken_over = true;
    set_echo_answers(false);
}

// One round of the poller: every descriptor somebody waits for, with what the idle loop last
// reported of it. A descriptor is watched from the kernel's idle loop (edge-triggered) from the
// first round that wants it until it is closed; the poller acts on what arrived and what it
// acted on is used up, so a socket with nothing arriving costs no system call. Waiting callers
// try their socket before they wait, so an event that arrived before them wakes them at most
// once in vain.
bool poll_round()
{
    enum class Kind
    {
        Tcp,
        Udp,
        Listen,
        IcmpEvent,
        PingWaiters,
        Arp,
    };
    struct Watch
    {
        int fd;
        uint32_t events; // what the poller looks for (poll bits, which equal epoll's)
        Kind kind;
        void* owner;
        NxIpImpl* ip;
    };
    // The list is kept from round to round (it is used under the lock only): a round that finds
    // nothing allocates nothing.
    static std::vector<Watch> watches;
    std::vector<txhost::WaitQueue*> wake;
    bool posted = false;
    Lock lk(S().mu);
    watches.clear();
    for (auto& [socket, t] : S().tcp)
    {
        NxTcpImpl* impl = t.get();
        if (impl->fd < 0)
            continue;
        uint32_t ev = 0;
        if (impl->rx_waiters > 0)
            ev |= POLLIN;
        if (impl->tx_waiters > 0)
            ev |= POLLOUT;
        if (impl->connected && !impl->disconnect_reported)
            ev |= POLLRDHUP;
        if (ev != 0)
            watches.push_back({impl->fd, ev, Kind::Tcp, socket, nullptr});
    }
    for (auto& [socket, u] : S().udp)
    {
        NxUdpImpl* impl = u.get();
        if (impl->fd >= 0 && impl->rx_waiters > 0)
            watches.push_back({impl->fd, POLLIN, Kind::Udp, impl, nullptr});
    }
    for (auto& [ip, i] : S().ips)
    {
        NxIpImpl* impl = i.get();
        for (auto& [port, lp] : impl->ports)
        {
            // A request is taken in when a socket listens for it or the one queue place is free.
            const bool room = (lp.socket != nullptr) || lp.queued_fd < 0;
            if (lp.fd < 0 || lp.event_pending || !room)
                continue;
            if (!lp.memory_requests.empty())
            {
                // A peer in memory asks: no descriptor to look at.
                lp.event_pending = true;
                post_event(impl, {IpEvent::Listen, lp.port, nullptr, 0});
                posted = true;
                continue;
            }
            watches.push_back({lp.fd, POLLIN, Kind::Listen, &lp, impl});
        }
        // On a namespace link the IP thread reads every ICMP message for the firmware's
        // routine; otherwise a waiting ping reads its own answer.
        const bool icmp_for_thread =
            !nxhost::link_interface().empty() && ip->nx_ip_icmp_packet_receive != nullptr;
        if (impl->ping_fd >= 0 && icmp_for_thread && !impl->icmp_event_pending)
            watches.push_back({impl->ping_fd, POLLIN, Kind::IcmpEvent, nullptr, impl});
        else if (impl->ping_fd >= 0 && !icmp_for_thread && impl->ping_waiters > 0)
            watches.push_back({impl->ping_fd, POLLIN, Kind::PingWaiters, nullptr, impl});
        if (impl->arp_fd >= 0 && !impl->arp_event_pending)
            watches.push_back({impl->arp_fd, POLLIN, Kind::Arp, nullptr, impl});
    }
    bool any = posted;
    for (const Watch& w : watches)
    {
        Readiness& r = S().readiness[w.fd];
        if (r.watch < 0)
        {
            // Epoll reports what is there already when the watch is added.
            const int fd = w.fd;
            r.watch = txhost::io_watch_add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                           [fd](uint32_t events) { descriptor_ready(fd, events); });
            if (r.watch >= 0)
                continue;
            // A descriptor the idle loop cannot watch is looked at here, at every round.
            pollfd p{fd, static_cast<short>(w.events), 0};
            r.events = ::poll(&p, 1, 0) > 0 ? static_cast<uint16_t>(p.revents) : 0;
        }
        // Hang-up and error stay as they are; what was looked for is used up by acting on it.
        const uint32_t re = r.events & (w.events | POLLHUP | POLLERR);
        if (re == 0)
            continue;
        r.events &= ~(re & (POLLIN | POLLOUT));
        switch (w.kind)
        {
        case Kind::Tcp:
        {
            auto* s = static_cast<NX_TCP_SOCKET*>(w.owner);
            NxTcpImpl* impl = tcp_impl(s);
            if ((re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) && impl->rx_waiters > 0)
            {
                wake.push_back(&impl->rx);
                any = true;
            }
            if ((re & (POLLOUT | POLLHUP | POLLERR)) && impl->tx_waiters > 0)
            {
                wake.push_back(&impl->tx);
                any = true;
            }
            if ((re & (POLLRDHUP | POLLHUP | POLLERR)) && impl->connected && !impl->disconnect_reported)
            {
                impl->disconnect_reported = true;
                if (NxIpImpl* ip = ip_impl(s->nx_tcp_socket_ip_ptr))
                    post_event(ip, {IpEvent::Disconnect, s->nx_tcp_socket_port, s, impl->connection});
                any = true;
            }
            break;
        }
        case Kind::Udp:
            wake.push_back(&static_cast<NxUdpImpl*>(w.owner)->rx);
            any = true;
            break;
        case Kind::Listen:
        {
            auto* l = static_cast<ListenPort*>(w.owner);
            l->event_pending = true;
            post_event(w.ip, {IpEvent::Listen, l->port, nullptr, 0});
            any = true;
            break;
        }
        case Kind::IcmpEvent:
            w.ip->icmp_event_pending = true;
            post_event(w.ip, {IpEvent::Icmp, 0, nullptr, 0});
            any = true;
            break;
        case Kind::PingWaiters:
            wake.push_back(&w.ip->ping_waiting);
            any = true;
            break;
        case Kind::Arp:
            w.ip->arp_event_pending = true;
            post_event(w.ip, {IpEvent::Arp, 0, nullptr, 0});
            any = true;
            break;
        }
    }
    // The IP threads are woken while their event queues hold work (also when an earlier wake
    // found the thread busy).
    for (auto& [ip, i] : S().ips)
        if (!i->events.empty())
            wake.push_back(&i->events_waiting);
    lk.unlock();
    for (txhost::WaitQueue* q : wake)
        txhost::wake_all(*q);
    list_ports_when_up();
    return any;
}

// ARP frames of a namespace link: the conflict handler hears of another host claiming the
// watched address.
void arp_event(NX_IP* ip)
{
    int fd;
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        if (impl == nullptr)
            return;
        impl->arp_event_pending = false;
        fd = impl->arp_fd;
    }
    if (fd < 0 || !arp_input(ip, fd, nxhost::link_interface()))
        return;
    VOID (*handler)(VOID*) = ip->nx_ip_arp_collision_notify;
    if (handler != nullptr)
        handler(ip->nx_ip_arp_collision_record);
}

// The instance's link-driver entry: the firmware's driver; without one, on a namespace link the
// ARP messages go out on the link itself.
void link_driver_entry(NX_IP_DRIVER* request)
{
    NX_IP* ip = request->nx_ip_driver_ptr;
    NxIpImpl* impl = ip_impl_locked(ip);
    if (impl == nullptr)
    {
        request->nx_ip_driver_status = NX_PTR_ERROR;
        return;
    }
    const UINT command = request->nx_ip_driver_command;
    const std::string link = nxhost::link_interface();
    if (!link.empty() && impl->firmware_driver == nullptr &&
        (command == NX_LINK_ARP_SEND || command == NX_LINK_ARP_RESPONSE_SEND))
    {
        if (link_arp_send(impl->arp_fd, link, request))
        {
            request->nx_ip_driver_status = NX_SUCCESS;
            if (command == NX_LINK_ARP_SEND)
                ip->nx_ip_arp_requests_sent++;
            else
                ip->nx_ip_arp_responses_sent++;
        }
        else
        {
            request->nx_ip_driver_status = NX_NOT_SUCCESSFUL;
            ip->nx_ip_send_packets_dropped++;
        }
        if (request->nx_ip_driver_packet != nullptr)
            nx_packet_transmit_release(request->nx_ip_driver_packet);
        return;
    }
    if (impl->firmware_driver != nullptr)
    {
        impl->firmware_driver(request);
        return;
    }
    request->nx_ip_driver_status = command == NX_LINK_GET_STATUS || command <= NX_LINK_MULTICAST_LEAVE
                                       ? NX_SUCCESS
                                       : NX_UNHANDLED_COMMAND;
    if (command == NX_LINK_GET_STATUS && request->nx_ip_driver_return_ptr != nullptr)
        *request->nx_ip_driver_return_ptr = ip->nx_ip_driver_link_up;
    if ((command == NX_LINK_PACKET_SEND || command == NX_LINK_PACKET_BROADCAST ||
         command == NX_LINK_ARP_SEND || command == NX_LINK_ARP_RESPONSE_SEND ||
         command == NX_LINK_RARP_SEND) &&
        request->nx_ip_driver_packet != nullptr)
        nx_packet_transmit_release(request->nx_ip_driver_packet);
}

void ip_thread_entry(ULONG_PTR input)
{
    auto* ip = reinterpret_cast<NX_IP*>(input);
    // Bring the link up through the driver, as the board's stack does when its thread starts.
    if (ip_impl_locked(ip) != nullptr && ip_impl_locked(ip)->firmware_driver != nullptr)
    {
        NX_IP_DRIVER req{};
        req.nx_ip_driver_ptr = ip;
        req.nx_ip_driver_command = NX_LINK_INITIALIZE;
        ip->nx_ip_link_driver_entry(&req);
        req = {};
        req.nx_ip_driver_ptr = ip;
        req.nx_ip_driver_command = NX_LINK_ENABLE;
        ip->nx_ip_link_driver_entry(&req);
    }
    else
    {
        ip->nx_ip_driver_link_up = 1;
    }
    ip->nx_ip_enabled |= NX_IP_INITIALIZE_DONE;
    for (;;)
    {
        NxIpImpl* impl = nullptr;
        IpEvent ev{};
        bool have = false;
        {
            Lock lk(S().mu);
            impl = ip_impl(ip);
            if (impl == nullptr)
                return;
            if (!impl->events.empty())
            {
                ev = impl->events.front();
                impl->events.pop_front();
                have = true;
            }
        }
        if (!have)
        {
            const bool on_link = !nxhost::link_interface().empty();
            UINT st = txhost::wait_on(impl->events_waiting, on_link ? kLinkRefreshTicks : TX_WAIT_FOREVER,
                                      NX_NO_PACKET);
            if (st == NX_NO_PACKET && on_link)
            {
                put_address_on_link(ip, impl);
                if (ip->nx_ip_enabled & NX_IP_ARP_ENABLED)
                    refresh_arp_list(ip);
                take_over_echo(ip, impl);
            }
            continue;
        }
        switch (ev.kind)
        {
        case IpEvent::Listen:
            take_connection_request(ip, ev.port);
            break;
        case IpEvent::Disconnect:
            report_disconnect(ev);
            break;
        case IpEvent::Icmp:
            icmp_input(ip);
            break;
        case IpEvent::Arp:
            arp_event(ip);
            break;
        }
    }
}

} // namespace

namespace nxk
{

// Kept for the poller, which acts at once.
void descriptor_ready(int fd, uint32_t events)
{
    {
        Lock lk(S().mu);
        mark_ready(fd, events);
    }
    poll_round();
}

void ensure_poller()
{
    {
        Lock lk(S().mu);
        if (S().poller_added)
            return;
        S().poller_added = true;
    }
    txhost::poll_hook_add(poll_round);
}

} // namespace nxk

VOID nx_system_initialize(VOID)
{
    ensure_poller();
}

UINT nx_ip_create(NX_IP* ip, const CHAR* name, ULONG address, ULONG mask, NX_PACKET_POOL* pool,
                  VOID (*driver)(NX_IP_DRIVER*), VOID* stack, ULONG stack_size, UINT priority)
{
    if (ip == nullptr || pool == nullptr || stack == nullptr)
        return NX_PTR_ERROR;
    UINT fault = NX_SUCCESS;
    if (take_fault(nxhost::Fault::IpCreate, fault))
        return fault;
    ensure_poller();
    {
        Lock lk(S().mu);
        if (ip_impl(ip) != nullptr && ip->nx_ip_id == NX_IP_ID)
            return NX_PTR_ERROR;
        if (pool_impl(pool) == nullptr)
            return NX_POOL_ERROR;
        std::memset(ip, 0, sizeof *ip);
        ip->nx_ip_id = NX_IP_ID;
        ip->nx_ip_name = name;
        ip->nx_ip_address = address;
        ip->nx_ip_network_mask = mask;
        ip->nx_ip_default_packet_pool = pool;
        ip->nx_ip_link_driver_entry = link_driver_entry;
        ip->nx_ip_driver_mtu = 1500;
        auto impl = std::make_unique<NxIpImpl>();
        impl->firmware_driver = driver;
        const std::string link = nxhost::link_interface();
        if (!link.empty())
        {
            // The link is the instance's alone: what an earlier run set there goes, so that
            // only this run's addresses are on it (and a DHCP start finds it without one).
            link_remove_own_addresses(link);
            impl->arp_fd = open_arp_socket(link);
            // The host answers no echo request until ICMP is enabled.
            set_echo_answers(false);
        }
        ip->nx_impl = impl.get();
        S().ips[ip] = std::move(impl);
    }
    UINT st = tx_mutex_create(&ip->nx_ip_protection, "NetX IP Protection Mutex", TX_NO_INHERIT);
    if (st == TX_SUCCESS)
        st = tx_thread_create(&ip->nx_ip_thread, name, ip_thread_entry, reinterpret_cast<ULONG_PTR>(ip),
                              stack, stack_size, priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
    if (st != TX_SUCCESS)
    {
        Lock lk(S().mu);
        S().ips.erase(ip);
        ip->nx_ip_id = 0;
        ip->nx_impl = nullptr;
        return st;
    }
    put_address_on_link(ip, ip_impl_locked(ip));
    return NX_SUCCESS;
}

namespace
{

bool valid_ip(NX_IP* ip)
{
    Lock lk(S().mu);
    return ip != nullptr && ip->nx_ip_id == NX_IP_ID && ip_impl(ip) != nullptr;
}

UINT driver_request(NX_IP* ip, UINT command, ULONG msw, ULONG lsw, ULONG* result)
{
    NxIpImpl* impl = ip_impl_locked(ip);
    if (impl == nullptr || impl->firmware_driver == nullptr)
        return NX_SUCCESS;
    NX_IP_DRIVER req{};
    req.nx_ip_driver_ptr = ip;
    req.nx_ip_driver_command = command;
    req.nx_ip_driver_physical_address_msw = msw;
    req.nx_ip_driver_physical_address_lsw = lsw;
    req.nx_ip_driver_return_ptr = result;
    ip->nx_ip_link_driver_entry(&req);
    return req.nx_ip_driver_status;
}

} // namespace

UINT nx_ip_address_set(NX_IP* ip, ULONG address, ULONG mask)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    const ULONG old_address = ip->nx_ip_address;
    const ULONG old_mask = ip->nx_ip_network_mask;
    ip->nx_ip_address = address;
    ip->nx_ip_network_mask = mask;
    put_address_on_link(ip, ip_impl_locked(ip));
    // The change callback runs in the calling thread, and only for a change.
    if ((old_address != address || old_mask != mask) && ip->nx_ip_address_change_notify != nullptr)
        ip->nx_ip_address_change_notify(ip, ip->nx_ip_address_change_notify_context);
    return NX_SUCCESS;
}

UINT nx_ip_address_get(NX_IP* ip, ULONG* address, ULONG* mask)
{
    if (!valid_ip(ip) || address == nullptr || mask == nullptr)
        return NX_PTR_ERROR;
    *address = ip->nx_ip_address;
    *mask = ip->nx_ip_network_mask;
    return NX_SUCCESS;
}

UINT nx_ip_address_change_notify(NX_IP* ip, VOID (*callback)(NX_IP*, VOID*), VOID* context)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    ip->nx_ip_address_change_notify = callback;
    ip->nx_ip_address_change_notify_context = context;
    return NX_SUCCESS;
}

UINT nx_ip_gateway_address_set(NX_IP* ip, ULONG address)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    ip->nx_ip_gateway_address = address;
    if (!nxhost::link_interface().empty())
        link_set_gateway(nxhost::link_interface(), address);
    return NX_SUCCESS;
}

UINT nx_ip_status_check(NX_IP* ip, ULONG needed_status, ULONG* actual_status, ULONG wait_option)
{
    if (!valid_ip(ip) || actual_status == nullptr)
        return NX_PTR_ERROR;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    for (;;)
    {
        ULONG actual = ip->nx_ip_enabled;
        if (ip->nx_ip_address != 0)
            actual |= NX_IP_ADDRESS_RESOLVED;
        ULONG link = ip->nx_ip_driver_link_up;
        NxIpImpl* impl = ip_impl_locked(ip);
        if (impl != nullptr && impl->firmware_driver != nullptr && (actual & NX_IP_INITIALIZE_DONE))
        {
            ULONG reported = link;
            if (driver_request(ip, NX_LINK_GET_STATUS, 0, 0, &reported) == NX_SUCCESS)
                link = reported;
        }
        if (link != 0)
            actual |= NX_IP_LINK_ENABLED;
        *actual_status = actual;
        if ((actual & needed_status) == needed_status)
            return NX_SUCCESS;
        // The state changes through other flows: look again every tick until the wait ends.
        if (deadline.remaining() == 0)
            return NX_NOT_SUCCESSFUL;
        UINT st = tx_thread_sleep(1);
        if (st != TX_SUCCESS)
            return NX_WAIT_ABORTED;
    }
}

UINT nx_ip_info_get(NX_IP* ip, ULONG* total_packets_sent, ULONG* total_bytes_sent,
                    ULONG* total_packets_received, ULONG* total_bytes_received, ULONG* invalid_packets,
                    ULONG* receive_packets_dropped, ULONG* receive_checksum_errors,
                    ULONG* send_packets_dropped, ULONG* total_fragments_sent, ULONG* total_fragments_received)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    auto put = [](ULONG* out, ULONG v)
    {
        if (out != nullptr)
            *out = v;
    };
    put(total_packets_sent, ip->nx_ip_total_packets_sent);
    put(total_bytes_sent, ip->nx_ip_total_bytes_sent);
    put(total_packets_received, ip->nx_ip_total_packets_received);
    put(total_bytes_received, ip->nx_ip_total_bytes_received);
    put(invalid_packets, ip->nx_ip_invalid_packets);
    put(receive_packets_dropped, ip->nx_ip_receive_packets_dropped);
    put(receive_checksum_errors, ip->nx_ip_receive_checksum_errors);
    put(send_packets_dropped, ip->nx_ip_send_packets_dropped);
    put(total_fragments_sent, ip->nx_ip_total_fragments_sent);
    put(total_fragments_received, ip->nx_ip_total_fragments_received);
    return NX_SUCCESS;
}

UINT nx_arp_enable(NX_IP* ip, VOID* cache_memory, ULONG cache_size)
{
    if (!valid_ip(ip) || cache_memory == nullptr)
        return NX_PTR_ERROR;
    if (ip->nx_ip_enabled & NX_IP_ARP_ENABLED)
        return NX_ALREADY_ENABLED;
    if (cache_size < sizeof(NX_ARP))
        return NX_SIZE_ERROR;
    ip->nx_ip_arp_cache_memory = static_cast<NX_ARP*>(cache_memory);
    ip->nx_ip_arp_cache_entries = cache_size / sizeof(NX_ARP);
    std::memset(cache_memory, 0, cache_size);
    ip->nx_ip_enabled |= NX_IP_ARP_ENABLED;
    refresh_arp_list(ip);
    return NX_SUCCESS;
}

namespace
{

UINT enable_bit(NX_IP* ip, UINT bit)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    if (ip->nx_ip_enabled & bit)
        return NX_ALREADY_ENABLED;
    ip->nx_ip_enabled |= bit;
    return NX_SUCCESS;
}

} // namespace

UINT nx_tcp_enable(NX_IP* ip)
{
    return enable_bit(ip, NX_IP_TCP_ENABLED);
}
UINT nx_udp_enable(NX_IP* ip)
{
    return enable_bit(ip, NX_IP_UDP_ENABLED);
}
UINT nx_igmp_enable(NX_IP* ip)
{
    return enable_bit(ip, NX_IP_IGMP_ENABLED);
}

namespace
{

// Where a group is joined: on the interface of the bind address only, for a join makes the
// host announce the membership (IGMP reports) on that interface. Bound to loopback (the
// default), nothing leaves the host, also in a namespace with a link of its own. Bound to every
// address: on the namespace link, or where the host routes the group when the guard lets
// multicast out, else on loopback.
ip_mreqn membership(ULONG group)
{
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(group);
    const uint32_t bound = nxhost::bind_address();
    const std::string link = nxhost::link_interface();
    if ((bound >> 24) == 127)
        req.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    else if (bound != 0)
        req.imr_address.s_addr = htonl(bound);
    else if (!link.empty())
        req.imr_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
    else if (!nxhost::destination_allowed(group))
        req.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    return req;
}

} // namespace

UINT nx_igmp_multicast_join(NX_IP* ip, ULONG group)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    if ((group >> 28) != 0xE)
        return NX_IP_ADDRESS_ERROR;
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        if (impl->membership_fd < 0)
            impl->membership_fd = open_socket(SOCK_DGRAM, 0);
        ip_mreqn req = membership(group);
        if (impl->membership_fd < 0 ||
            ::setsockopt(impl->membership_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
        {
            if (errno != EADDRINUSE)
                return NX_NOT_SUCCESSFUL;
        }
    }
    ip->nx_ip_igmp_groups_joined++;
    // The link driver hears of the group's MAC address (01:00:5E and the low 23 bits).
    driver_request(ip, NX_LINK_MULTICAST_JOIN, 0x0100u, 0x5E000000u | (group & 0x007FFFFFu), nullptr);
    return NX_SUCCESS;
}

UINT nx_igmp_multicast_leave(NX_IP* ip, ULONG group)
{
    if (!valid_ip(ip))
        return NX_PTR_ERROR;
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        ip_mreqn req = membership(group);
        if (impl->membership_fd < 0 ||
            ::setsockopt(impl->membership_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req) != 0)
            return NX_ENTRY_NOT_FOUND;
    }
    if (ip->nx_ip_igmp_groups_joined > 0)
        ip->nx_ip_igmp_groups_joined--;
    driver_request(ip, NX_LINK_MULTICAST_LEAVE, 0x0100u, 0x5E000000u | (group & 0x007FFFFFu), nullptr);
    return NX_SUCCESS;
}

void nxhost::reset_for_tests()
{
    Lock lk(S().mu);
    for (auto& [s, t] : S().tcp)
        close_fd(t->fd);
    for (auto& [s, u] : S().udp)
        close_fd(u->fd);
    for (auto& [ip, i] : S().ips)
    {
        for (auto& [port, lp] : i->ports)
        {
            close_fd(lp.fd);
            close_fd(lp.queued_fd);
            for (int& fd : lp.memory_requests)
                close_fd(fd);
        }
        close_fd(i->membership_fd);
        close_fd(i->ping_fd);
        close_fd(i->arp_fd);
        ip->nx_ip_id = 0;
    }
    for (auto& [p, impl] : S().pools)
        p->nx_packet_pool_id = 0;
    S().tcp.clear();
    S().udp.clear();
    S().ips.clear();
    S().pools.clear();
    S().readiness.clear();
    S().poller_added = false;
    S().faults.clear();
    S().connect_hook = nullptr;
    lk.unlock();
    forget_port_reports();
}

bool nxk::take_fault(nxhost::Fault fault, UINT& status)
{
    Lock lk(S().mu);
    auto it = S().faults.find(fault);
    if (it == S().faults.end() || it->second.second <= 0)
        return false;
    status = it->second.first;
    if (--it->second.second == 0)
        S().faults.erase(it);
    return true;
}

void nxhost::inject_fault(Fault fault, uint32_t status, int count)
{
    Lock lk(S().mu);
    if (count > 0)
        S().faults[fault] = {status, count};
    else
        S().faults.erase(fault);
}
