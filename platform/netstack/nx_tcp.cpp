// TCP sockets on host sockets: servers (listen, accept, unaccept, relisten: one connection
// served and one request held per port), clients (bind to a given port, connect), send,
// receive in segment-sized packets, orderly disconnect, and the status the printouts read.
#include "netstack_internal.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace nxk;

namespace
{

// A connect to a destination that never answers gives up as the host's own TCP would.
constexpr ULONG kConnectGiveUpTicks = 12700;

// Null is tested before the block is read. Call it under the lock: nx_tcp_socket_delete clears id
// and implementation there, so threads that look again after a wait notice a deleted socket.
bool valid_socket(NX_TCP_SOCKET* socket)
{
    return socket != nullptr && socket->nx_tcp_socket_id == NX_TCP_ID && tcp_impl(socket) != nullptr;
}

// Without this option the host may hold back a small write until earlier data is acknowledged,
// which slows short exchanges. A failure costs only that delay, so the result is not checked.
void set_nodelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// If the query fails, the recorded peer stays as it was. For a socket pair, whose ends have no
// name, only the family is filled in, so the zeroed structure yields address 0 and port 0.
void learn_peer(NX_TCP_SOCKET* socket, int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    {
        socket->nx_tcp_socket_connect_ip = ntohl(sa.sin_addr.s_addr);
        socket->nx_tcp_socket_connect_port = ntohs(sa.sin_port);
    }
}

// The connection's own address: the host's, which the bind address and the routes chose, not
// necessarily the IP instance's (0 for a peer in memory).
void learn_local(NX_TCP_SOCKET* socket, int fd, bool in_memory)
{
    // Cleared first, so a socket used again does not keep the address of its previous connection
    // when the query is skipped or fails.
    socket->nx_tcp_socket_local_ip = 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (!in_memory && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        sa.sin_family == AF_INET)
        socket->nx_tcp_socket_local_ip = ntohl(sa.sin_addr.s_addr);
}

// Hands an accepted connection (a host one, or a socket pair with a peer in memory) to a server
// socket (under the lock).
void hand_request(NX_TCP_SOCKET* socket, NxTcpImpl* impl, int fd, UINT port, bool in_memory)
{
    if (!in_memory)
        set_nodelay(fd);
    impl->in_memory = in_memory;
    // Server sockets serve one connection after another; bytes left from the last one must not be
    // read as the start of this one.
    impl->rx_buffer.clear();
    impl->rx_offset = 0;
    impl->fd = fd;
    impl->connected = true;
    impl->peer_closed = false;
    impl->disconnect_reported = false;
    // The connection exists on the host already but counts as a mere request until
    // nx_tcp_server_socket_accept clears this flag. Until then current_state leaves the recorded
    // NX_TCP_SYN_RECEIVED in place.
    impl->request_held = true;
    // Disconnect events carry this number. An event queued for connection 3 is dropped by
    // report_disconnect once the socket is on connection 4.
    impl->connection++;
    socket->nx_tcp_socket_state = NX_TCP_SYN_RECEIVED;
    socket->nx_tcp_socket_port = port;
    learn_peer(socket, fd);
    learn_local(socket, fd, in_memory);
}

// A client socket's connection is made (under the lock): a new connection on its descriptor.
void client_connected(NX_TCP_SOCKET* socket, NxTcpImpl* impl, bool in_memory)
{
    impl->rx_buffer.clear();
    impl->rx_offset = 0;
    impl->connected = true;
    impl->in_memory = in_memory;
    impl->peer_closed = false;
    impl->disconnect_reported = false;
    // A client has no accept step, so nothing is held back and the connection is counted right
    // here.
    impl->request_held = false;
    impl->connection++;
    socket->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
    learn_local(socket, impl->fd, in_memory);
    NX_IP* ip = socket->nx_tcp_socket_ip_ptr;
    ip->nx_ip_tcp_connections++;
    ip->nx_ip_tcp_active_connections++;
}

// Never blocks: with no request waiting it returns -1. peer_traffic is called only on success, so
// take_connection_request still finds the errno that accept4 left.
int accept_now(int listen_fd)
{
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        txhost::peer_traffic();
    return fd;
}

// The port's next connection request: one from a peer in memory first, else one the host has
// (-1: none). Under the lock.
int next_request(ListenPort& lp, bool& in_memory)
{
    // The flag is set on each path, even when the result is -1. Callers must look at it before
    // errno, which means nothing for a request from memory.
    in_memory = !lp.memory_requests.empty();
    if (!in_memory)
        return accept_now(lp.fd);
    // Once taken off the list, the descriptor belongs to the caller, and unlisten no longer closes
    // it.
    const int fd = lp.memory_requests.front();
    lp.memory_requests.pop_front();
    return fd;
}

// Closes a connection in order: what the peer sent and nobody read is taken off first, so
// the close sends a FIN rather than a reset.
void close_connection(int& fd)
{
    if (fd < 0)
        return;
    uint8_t sink[4096];
    // The loop ends at end of data, at an error, or as soon as nothing more is there; MSG_DONTWAIT
    // keeps it from blocking, since callers hold the lock.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
    {
    }
    ::shutdown(fd, SHUT_WR);
    close_fd(fd);
}

// Translates the host's connection state. A failed query and states without a counterpart both
// read as closed. A socket pair has no TCP state, which is why current_state does not ask for
// connections in memory.
UINT host_state(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return NX_TCP_CLOSED;
    switch (info.tcpi_state)
    {
    case TCP_ESTABLISHED:
        return NX_TCP_ESTABLISHED;
    case TCP_SYN_SENT:
        return NX_TCP_SYN_SENT;
    case TCP_SYN_RECV:
        return NX_TCP_SYN_RECEIVED;
    case TCP_FIN_WAIT1:
        return NX_TCP_FIN_WAIT_1;
    case TCP_FIN_WAIT2:
        return NX_TCP_FIN_WAIT_2;
    case TCP_TIME_WAIT:
        return NX_TCP_TIMED_WAIT;
    case TCP_CLOSE_WAIT:
        return NX_TCP_CLOSE_WAIT;
    case TCP_LAST_ACK:
        return NX_TCP_LAST_ACK;
    case TCP_LISTEN:
        return NX_TCP_LISTEN_STATE;
    case TCP_CLOSING:
        return NX_TCP_CLOSING;
    default:
        return NX_TCP_CLOSED;
    }
}

// The socket's state: the connection's own while it has one, else the recorded state.
UINT current_state(NX_TCP_SOCKET* socket, NxTcpImpl* impl)
{
    // A held request is left out because the host already calls it established, while callers must
    // see NX_TCP_SYN_RECEIVED until it is accepted. A noted end of the peer goes before the host's
    // answer.
    if (impl->fd >= 0 && impl->connected && !impl->request_held)
    {
        UINT s = impl->peer_closed ? NX_TCP_CLOSE_WAIT
                 : impl->in_memory ? NX_TCP_ESTABLISHED
                                   : host_state(impl->fd);
        socket->nx_tcp_socket_state = s;
    }
    return socket->nx_tcp_socket_state;
}

// The peer has gone (end of data or reset), found by a call: the disconnect callback is
// queued for the IP thread unless the poller queued it already. Under the lock; returns the
// queue to wake once the lock is released.
txhost::WaitQueue* note_peer_gone(NX_TCP_SOCKET* socket, NxTcpImpl* impl)
{
    impl->peer_closed = true;
    socket->nx_tcp_socket_state = NX_TCP_CLOSE_WAIT;
    // The flag limits the report to one per connection; hand_request and client_connected reset it
    // for the next one. Without a connection there is nothing to report, and null tells the caller
    // to wake nobody.
    if (!impl->connected || impl->disconnect_reported)
        return nullptr;
    impl->disconnect_reported = true;
    NxIpImpl* ip = ip_impl(socket->nx_tcp_socket_ip_ptr);
    if (ip == nullptr)
        return nullptr;
    post_event(ip, {IpEvent::Disconnect, socket->nx_tcp_socket_port, socket, impl->connection});
    return &ip->events_waiting;
}

// Accepts the null that note_peer_gone returns when no event was queued. Call it only after
// releasing the lock.
void wake_ip(txhost::WaitQueue* queue)
{
    if (queue != nullptr)
        txhost::wake_all(*queue);
}

} // namespace

namespace nxk
{

// Takes one request off the port and either hands it to the listening socket or parks it in the
// port until a socket relistens. The callback is copied under the lock and run after it, because
// it may call functions of this layer that take the lock themselves.
void take_connection_request(NX_IP* ip, UINT port)
{
    NX_TCP_SOCKET* socket = nullptr;
    VOID (*callback)(NX_TCP_SOCKET*, UINT) = nullptr;
    NxTcpImpl* woken = nullptr;
    {
        Lock lk(S().mu);
        NxIpImpl* impl = ip_impl(ip);
        if (impl == nullptr)
            return;
        auto it = impl->ports.find(port);
        if (it == impl->ports.end())
            return;
        ListenPort& lp = it->second;
        lp.event_pending = false;
        // The request stays for the poller until there is room for it.
        if (lp.fd < 0 || (lp.socket == nullptr && lp.queued_fd >= 0))
        {
            if (lp.fd >= 0)
                mark_ready(lp.fd, POLLIN);
            return;
        }
        bool in_memory = false;
        int fd = next_request(lp, in_memory);
        // Another request may wait behind this one (or behind one that failed): the poller
        // looks again until the port has none.
        if (!in_memory && (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)))
            mark_ready(lp.fd, POLLIN);
        // Looked at only after the port was marked again, so a failed accept does not leave
        // requests behind it unnoticed.
        if (fd < 0)
            return;
        if (lp.socket != nullptr && tcp_impl(lp.socket) != nullptr)
        {
            socket = lp.socket;
            woken = tcp_impl(socket);
            hand_request(socket, woken, fd, port, in_memory);
            // A listening socket serves one connection. With the slot empty, the next request is
            // parked until nx_tcp_server_socket_relisten puts a socket back.
            lp.socket = nullptr;
            callback = lp.callback;
        }
        else
        {
            // The port owns the parked descriptor now; relisten passes it to a socket, and
            // unlisten closes it.
            lp.queued_fd = fd;
            lp.queued_in_memory = in_memory;
        }
    }
    // A thread waiting in nx_tcp_server_socket_accept sleeps on this queue. It is woken once the
    // socket's fields are complete and the lock is free, so its next look finds the connection.
    if (woken != nullptr)
        txhost::wake_all(woken->rx);
    if (socket != nullptr && callback != nullptr)
        callback(socket, port);
}

// The event may be older than the socket's present state. If the socket was disconnected, deleted
// or connected anew since, the callback is skipped; otherwise it runs without the lock, so it may
// disconnect the socket itself.
void report_disconnect(const IpEvent& event)
{
    VOID (*callback)(NX_TCP_SOCKET*) = nullptr;
    {
        Lock lk(S().mu);
        NxTcpImpl* impl = tcp_impl(event.socket);
        if (impl == nullptr || !impl->connected || impl->connection != event.connection)
            return;
        callback = event.socket->nx_tcp_disconnect_callback;
    }
    if (callback != nullptr)
        callback(event.socket);
}

} // namespace nxk

// Prepares the control block and its implementation but opens no host socket; binding a client or
// listening on a port does that. The options are recorded in the block.
UINT nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* socket, const CHAR* name, ULONG type_of_service,
                          ULONG fragment, UINT time_to_live, ULONG window_size,
                          VOID (*urgent_callback)(NX_TCP_SOCKET*),
                          VOID (*disconnect_callback)(NX_TCP_SOCKET*))
{
    if (ip == nullptr || socket == nullptr)
        return NX_PTR_ERROR;
    Lock lk(S().mu);
    if (ip_impl(ip) == nullptr)
        return NX_PTR_ERROR;
    if (auto it = S().tcp.find(socket); it != S().tcp.end())
    {
        // A socket created before is left alone; a block the caller wiped is made anew.
        if (socket->nx_tcp_socket_id == NX_TCP_ID)
            return NX_PTR_ERROR;
        close_fd(it->second->fd);
        S().tcp.erase(it);
    }
    std::memset(socket, 0, sizeof *socket);
    socket->nx_tcp_socket_id = NX_TCP_ID;
    socket->nx_tcp_socket_name = name;
    socket->nx_tcp_socket_ip_ptr = ip;
    socket->nx_tcp_socket_state = NX_TCP_CLOSED;
    socket->nx_tcp_socket_type_of_service = type_of_service;
    socket->nx_tcp_socket_fragment_enable = fragment;
    socket->nx_tcp_socket_time_to_live = time_to_live;
    socket->nx_tcp_socket_rx_window_default = window_size;
    socket->nx_tcp_urgent_data_callback = urgent_callback;
    socket->nx_tcp_disconnect_callback = disconnect_callback;
    auto impl = std::make_unique<NxTcpImpl>();
    // The block keeps a plain pointer and the map becomes the owner, so the pointer is taken
    // before the move.
    socket->nx_impl = impl.get();
    S().tcp[socket] = std::move(impl);
    return NX_SUCCESS;
}

// Refuses a socket that still has a descriptor, a port or a listening role: a client must be
// unbound first, and a server socket unaccepted or its port unlistened. doomed is declared outside
// the locked block, so the implementation is destroyed after the lock is released.
UINT nx_tcp_socket_delete(NX_TCP_SOCKET* socket)
{
    std::unique_ptr<NxTcpImpl> doomed;
    {
        Lock lk(S().mu);
        if (!valid_socket(socket))
            return NX_NOT_CREATED;
        NxTcpImpl* impl = tcp_impl(socket);
        if (impl->fd >= 0 || impl->listen_port != 0 || impl->bound_port != 0)
            return NX_NOT_CLOSED;
        auto it = S().tcp.find(socket);
        doomed = std::move(it->second);
        S().tcp.erase(it);
        socket->nx_tcp_socket_id = 0;
        socket->nx_impl = nullptr;
    }
    return NX_SUCCESS;
}

UINT nx_tcp_socket_transmit_configure(NX_TCP_SOCKET* socket, ULONG max_queue_depth, ULONG timeout,
                                      ULONG max_retries, ULONG timeout_shift)
{
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    // Recorded; the host's TCP does its own retransmission.
    socket->nx_tcp_socket_transmit_queue_maximum = max_queue_depth;
    socket->nx_tcp_socket_timeout_rate = timeout;
    socket->nx_tcp_socket_timeout_retries = max_retries;
    socket->nx_tcp_socket_timeout_shift = timeout_shift;
    return NX_SUCCESS;
}

UINT nx_tcp_server_socket_listen(NX_IP* ip, UINT port, NX_TCP_SOCKET* socket, UINT listen_queue_size,
                                 VOID (*listen_callback)(NX_TCP_SOCKET*, UINT))
{
    if (port == 0 || port > 0xFFFF)
        return NX_INVALID_PARAMETERS;
    Lock lk(S().mu);
    NxIpImpl* ipi = ip_impl(ip);
    if (ipi == nullptr || !valid_socket(socket))
        return NX_PTR_ERROR;
    if (!(ip->nx_ip_enabled & NX_IP_TCP_ENABLED))
        return NX_NOT_ENABLED;
    // A port has one entry, and that entry holds the host's listening descriptor. Further sockets
    // join an existing port through nx_tcp_server_socket_relisten.
    if (ipi->ports.count(port) != 0)
        return NX_DUPLICATE_LISTEN;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->fd >= 0 || impl->listen_port != 0 || impl->bound_port != 0)
        return NX_ALREADY_BOUND;
    int fd = open_socket(SOCK_STREAM, 0);
    if (fd < 0)
    {
        ip->nx_ip_transmit_resource_errors_7++;
        return NX_NOT_SUCCESSFUL;
    }
    // Lets the port be bound again while connections of an earlier run are still in time-wait on
    // the host.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bind_socket(fd, nxhost::bind_address(), port) ||
        ::listen(fd, listen_queue_size == 0 ? 1 : static_cast<int>(listen_queue_size)) != 0)
    {
        // Another program holds the port on this address (two controllers on one --bind
        // address), or the host refuses it: the port stays without a server, which the user
        // should hear of.
        report_unbound_port("TCP", port, errno, "not listening");
        // Closed only after the report, because closing may change the errno that the report
        // reads.
        close_fd(fd);
        return NX_PORT_UNAVAILABLE;
    }
    // The listening descriptor belongs to the port entry, not to the socket. The socket's own
    // descriptor is set by hand_request when a connection arrives, so it can come and go while the
    // port stays open.
    ListenPort lp;
    lp.port = port;
    lp.fd = fd;
    lp.socket = socket;
    lp.callback = listen_callback;
    ipi->ports[port] = lp;
    impl->listen_port = port;
    socket->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
    // The entry is complete at this point; the note about the port is made without holding the
    // lock.
    lk.unlock();
    note_bound_port("TCP", port);
    return NX_SUCCESS;
}

// Waits until take_connection_request or relisten has handed the socket a connection, checking the
// state again after each wake-up. A connection already accepted gives success at once.
UINT nx_tcp_server_socket_accept(NX_TCP_SOCKET* socket, ULONG wait_option)
{
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    for (;;)
    {
        NxTcpImpl* impl = nullptr;
        {
            Lock lk(S().mu);
            if (!valid_socket(socket))
                return NX_PTR_ERROR;
            impl = tcp_impl(socket);
            if (impl->fd >= 0 && impl->connected)
            {
                // The connection is counted when its request is accepted, not when it arrives.
                // Clearing the flag keeps a repeated accept from counting it twice.
                if (impl->request_held)
                {
                    impl->request_held = false;
                    socket->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
                    NX_IP* ip = socket->nx_tcp_socket_ip_ptr;
                    ip->nx_ip_tcp_connections++;
                    ip->nx_ip_tcp_passive_connections++;
                }
                return NX_SUCCESS;
            }
            // A socket that is not listening is refused here rather than left to wait for a
            // request.
            if (impl->listen_port == 0)
                return NX_NOT_LISTEN_STATE;
        }
        UINT st = wait_for(impl->rx, impl->rx_waiters, deadline.remaining(), NX_NOT_CONNECTED);
        if (st != NX_SUCCESS)
            return st;
    }
}

// Detaches the socket from its port and closes its connection, but keeps the port's entry and its
// listening descriptor. Requests can therefore still arrive, and a later relisten with this or
// another socket picks them up.
UINT nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* socket)
{
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->listen_port == 0)
        return NX_NOT_LISTEN_STATE;
    if (NxIpImpl* ipi = ip_impl(socket->nx_tcp_socket_ip_ptr))
    {
        auto it = ipi->ports.find(impl->listen_port);
        // Another socket may have relistened on the port in the meantime; its place must not be
        // cleared.
        if (it != ipi->ports.end() && it->second.socket == socket)
            it->second.socket = nullptr;
    }
    if (impl->fd >= 0)
        close_connection(impl->fd);
    impl->connected = false;
    impl->request_held = false;
    impl->listen_port = 0;
    socket->nx_tcp_socket_port = 0;
    socket->nx_tcp_socket_state = NX_TCP_CLOSED;
    return NX_SUCCESS;
}

// Puts a socket back on a port that is already open. It ends in one of two ways: with no request
// at hand the socket listens and the result is NX_SUCCESS; otherwise the request is handed over at
// once and the result is NX_CONNECTION_PENDING.
UINT nx_tcp_server_socket_relisten(NX_IP* ip, UINT port, NX_TCP_SOCKET* socket)
{
    VOID (*callback)(NX_TCP_SOCKET*, UINT) = nullptr;
    {
        Lock lk(S().mu);
        NxIpImpl* ipi = ip_impl(ip);
        if (ipi == nullptr || !valid_socket(socket))
            return NX_PTR_ERROR;
        auto it = ipi->ports.find(port);
        if (it == ipi->ports.end())
            return NX_NOT_LISTEN_STATE;
        ListenPort& lp = it->second;
        NxTcpImpl* impl = tcp_impl(socket);
        if (lp.socket == socket)
            return NX_SUCCESS;
        if (lp.socket != nullptr)
            return NX_ALREADY_BOUND;
        // A socket that was disconnected but not unaccepted still records its port, and may return
        // to that same port. A client socket, or one with an open descriptor, may not.
        if (impl->fd >= 0 || impl->bound_port != 0 || (impl->listen_port != 0 && impl->listen_port != port))
            return NX_NOT_CLOSED;
        impl->listen_port = port;
        socket->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
        // A request may have reached the host after the poller last looked; another may wait
        // behind it.
        if (lp.queued_fd < 0)
        {
            lp.queued_fd = next_request(lp, lp.queued_in_memory);
            if (lp.queued_fd >= 0 && !lp.queued_in_memory)
                mark_ready(lp.fd, POLLIN);
        }
        if (lp.queued_fd < 0)
        {
            lp.socket = socket;
            return NX_SUCCESS;
        }
        // The port's socket slot stays empty here, because this socket is already taken by the
        // request; the next request will be parked.
        hand_request(socket, impl, lp.queued_fd, port, lp.queued_in_memory);
        // The descriptor now belongs to the socket. Left in the entry, it would be closed by
        // unlisten under a live connection.
        lp.queued_fd = -1;
        callback = lp.callback;
    }
    // The held request is announced in the relistening thread itself.
    if (callback != nullptr)
        callback(socket, port);
    return NX_CONNECTION_PENDING;
}

// Closes the listening descriptor, the parked request and the requests from memory. A connection
// already handed to a socket lives on, because that socket left the slot at the handover. The
// entry is erased last, since lp refers into it.
UINT nx_tcp_server_socket_unlisten(NX_IP* ip, UINT port)
{
    Lock lk(S().mu);
    NxIpImpl* ipi = ip_impl(ip);
    if (ipi == nullptr)
        return NX_PTR_ERROR;
    auto it = ipi->ports.find(port);
    if (it == ipi->ports.end())
        return NX_ENTRY_NOT_FOUND;
    ListenPort& lp = it->second;
    if (lp.socket != nullptr)
        if (NxTcpImpl* impl = tcp_impl(lp.socket))
        {
            impl->listen_port = 0;
            lp.socket->nx_tcp_socket_state = NX_TCP_CLOSED;
        }
    close_fd(lp.fd);
    close_fd(lp.queued_fd);
    for (int& fd : lp.memory_requests)
        close_fd(fd);
    ipi->ports.erase(it);
    return NX_SUCCESS;
}

// Opens the host socket at once so that it holds the port until connect uses it. The port number
// outlives the descriptor: after a disconnect, connect opens a new one on the same port.
UINT nx_tcp_client_socket_bind(NX_TCP_SOCKET* socket, UINT port, ULONG wait_option)
{
    if (port > 0xFFFF)
        return NX_INVALID_PARAMETERS;
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->fd >= 0 || impl->bound_port != 0 || impl->listen_port != 0)
        return NX_ALREADY_BOUND;
    int fd = open_socket(SOCK_STREAM, 0);
    if (fd < 0)
    {
        socket->nx_tcp_socket_ip_ptr->nx_ip_transmit_resource_errors_7++;
        return NX_NOT_SUCCESSFUL;
    }
    // A port still held by another socket (or in time-wait) is not available.
    if (!bind_socket(fd, nxhost::bind_address(), port))
    {
        close_fd(fd);
        return NX_PORT_UNAVAILABLE;
    }
    // With port 0 the host picks a free port, so the number is read back from the socket rather
    // than taken from the argument.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    impl->fd = fd;
    impl->bound_port = ntohs(sa.sin_port);
    socket->nx_tcp_socket_port = impl->bound_port;
    socket->nx_tcp_socket_client_type = 1;
    return NX_SUCCESS;
}

// Tries three ways in order: a peer in memory, then the guard that may keep the call off the
// network, then a real connect that is watched until it succeeds, fails or runs out of time. The
// socket must be bound first and not be connected.
UINT nx_tcp_client_socket_connect(NX_TCP_SOCKET* socket, ULONG address, UINT port, ULONG wait_option)
{
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    if (address == 0)
        return NX_IP_ADDRESS_ERROR;
    if (port == 0 || port > 0xFFFF)
        return NX_INVALID_PARAMETERS;
    NxTcpImpl* impl = nullptr;
    {
        Lock lk(S().mu);
        if (!valid_socket(socket))
            return NX_PTR_ERROR;
        impl = tcp_impl(socket);
        if (impl->bound_port == 0)
            return NX_NOT_BOUND;
        if (impl->connected)
            return NX_NOT_CLOSED;
        if (impl->fd < 0)
        {
            // A socket that was connected before gets a fresh descriptor on its port.
            impl->fd = open_socket(SOCK_STREAM, 0);
            if (impl->fd < 0 || !bind_socket(impl->fd, nxhost::bind_address(), impl->bound_port))
            {
                close_fd(impl->fd);
                return NX_PORT_UNAVAILABLE;
            }
        }
        socket->nx_tcp_socket_connect_ip = address;
        socket->nx_tcp_socket_connect_port = port;
    }
    // A peer in memory takes the connection without the network.
    nxhost::ConnectHook hook;
    {
        // The hook is copied here and called without the lock, because it may use
        // nxhost::connect_in_memory, which takes the lock itself. A negative result means that no
        // peer in memory answers.
        Lock lk(S().mu);
        hook = S().connect_hook;
    }
    if (const int peer_fd = hook ? hook(address, port) : -1; peer_fd >= 0)
    {
        Lock lk(S().mu);
        // The host socket opened at bind is not needed for a peer in memory; the recorded port
        // number stays.
        close_fd(impl->fd);
        impl->fd = peer_fd;
        client_connected(socket, impl, true);
        return NX_SUCCESS;
    }
    if (!guard_allows(address, "TCP connect"))
    {
        // A destination the guard refuses looks like one that never answers: the state shows a
        // connect under way for the length of the wait, then closed. A wait without end is
        // replaced by the fixed limit, so the thread does come back.
        socket->nx_tcp_socket_state = NX_TCP_SYN_SENT;
        ULONG wait = wait_option == NX_WAIT_FOREVER ? kConnectGiveUpTicks : wait_option;
        UINT st = wait_unanswered(wait, NX_NOT_CONNECTED);
        socket->nx_tcp_socket_state = NX_TCP_CLOSED;
        return st;
    }
    int rc;
    {
        Lock lk(S().mu);
        sockaddr_in sa = make_sockaddr(address, port);
        rc = ::connect(impl->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        txhost::peer_traffic();
        if (rc != 0 && errno != EINPROGRESS)
        {
            close_fd(impl->fd);
            socket->nx_tcp_socket_state = NX_TCP_CLOSED;
            return NX_NOT_CONNECTED;
        }
        socket->nx_tcp_socket_state = NX_TCP_SYN_SENT;
    }
    Deadline deadline(wait_option);
    for (;;)
    {
        {
            Lock lk(S().mu);
            // SO_ERROR is 0 both when the connection is made and while the handshake still runs,
            // so the host's state has to confirm success. Reading the option also clears the
            // error, so its value is acted on in this same pass.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0 && host_state(impl->fd) == NX_TCP_ESTABLISHED)
            {
                set_nodelay(impl->fd);
                client_connected(socket, impl, false);
                return NX_SUCCESS;
            }
            if (err != 0 && err != EINPROGRESS)
            {
                close_fd(impl->fd);
                socket->nx_tcp_socket_state = NX_TCP_CLOSED;
                // A refusal is the peer's reset in answer to the connect, so it goes into the
                // reset counter.
                if (err == ECONNREFUSED)
                    socket->nx_tcp_socket_ip_ptr->nx_ip_tcp_resets_received++;
                return NX_NOT_CONNECTED;
            }
        }
        // The wait is on the transmit queue because a finished connect shows as the descriptor
        // becoming writable.
        UINT st = wait_for(impl->tx, impl->tx_waiters, deadline.remaining(), NX_NOT_CONNECTED);
        if (st != NX_SUCCESS)
        {
            // The unfinished attempt is given up by closing its descriptor. bound_port is kept, so
            // another connect can follow without a new bind.
            Lock lk(S().mu);
            close_fd(impl->fd);
            socket->nx_tcp_socket_state = NX_TCP_CLOSED;
            return st;
        }
    }
}

// Also closes a connection that is still open, so no disconnect is needed before it. With port and
// descriptor gone, the socket can be bound again or deleted.
UINT nx_tcp_client_socket_unbind(NX_TCP_SOCKET* socket)
{
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->bound_port == 0)
        return NX_NOT_BOUND;
    if (impl->fd >= 0)
        close_connection(impl->fd);
    impl->connected = false;
    impl->bound_port = 0;
    socket->nx_tcp_socket_port = 0;
    socket->nx_tcp_socket_state = NX_TCP_CLOSED;
    return NX_SUCCESS;
}

// Sends the whole chain, keeping its place in part and offset across waits. If the host takes 1000
// bytes of a first packet of 1460, offset becomes 1000 and the next attempt sends the other 460.
// The packet is released only on success; after an error it still belongs to the caller.
UINT nx_tcp_socket_send(NX_TCP_SOCKET* socket, NX_PACKET* packet, ULONG wait_option)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    NX_PACKET* part = packet;
    ULONG offset = 0;
    ULONG sent = 0;
    for (;;)
    {
        NxTcpImpl* impl = nullptr;
        {
            Lock lk(S().mu);
            if (!valid_socket(socket))
                return NX_PTR_ERROR;
            impl = tcp_impl(socket);
            if (impl->fd < 0 || !impl->connected)
                return NX_NOT_CONNECTED;
            while (part != nullptr)
            {
                const ULONG len =
                    static_cast<ULONG>(part->nx_packet_append_ptr - part->nx_packet_prepend_ptr);
                // Reached when a packet has been sent in full, and also for one without data, so
                // no empty send is made.
                if (offset >= len)
                {
                    part = part->nx_packet_next;
                    offset = 0;
                    continue;
                }
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the process. MSG_DONTWAIT is needed because the lock is
                // held.
                ssize_t n = ::send(impl->fd, part->nx_packet_prepend_ptr + offset, len - offset,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                {
                    txhost::peer_traffic();
                    offset += static_cast<ULONG>(n);
                    sent += static_cast<ULONG>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (n < 0 && errno == EINTR)
                    continue;
                // Any other failure is taken as the loss of the connection. The lock is released
                // before the IP thread's queue is woken.
                txhost::WaitQueue* q = note_peer_gone(socket, impl);
                lk.unlock();
                wake_ip(q);
                return NX_NOT_CONNECTED;
            }
            // One call counts as one packet, however many packets the chain has or writes it took,
            // and its bytes are added only once all have gone.
            if (part == nullptr)
            {
                NX_IP* ip = socket->nx_tcp_socket_ip_ptr;
                socket->nx_tcp_socket_packets_sent++;
                socket->nx_tcp_socket_bytes_sent += sent;
                ip->nx_ip_tcp_packets_sent++;
                ip->nx_ip_tcp_bytes_sent += sent;
                ip->nx_ip_total_packets_sent++;
                ip->nx_ip_total_bytes_sent += sent;
                lk.unlock();
                // The release takes the lock itself, so the lock must be free by now.
                nx_packet_release(packet);
                return NX_SUCCESS;
            }
        }
        // The host's send buffer is full: wait for room as the board waits for its window.
        UINT st = wait_for(impl->tx, impl->tx_waiters, deadline.remaining(), NX_WINDOW_OVERFLOW);
        if (st != NX_SUCCESS)
        {
            // Only running out of time counts as a window error; an aborted wait does not.
            if (st == NX_WINDOW_OVERFLOW)
                socket->nx_tcp_socket_ip_ptr->nx_ip_transmit_resource_errors_5++;
            return st;
        }
    }
}

// Hands out the stream in packets, reading ahead into rx_buffer and cutting pieces from it. Each
// pass takes a packet without waiting, then looks for data. If only the packet is missing it waits
// on the pool, if the data is missing it waits on the connection, both within one deadline.
UINT nx_tcp_socket_receive(NX_TCP_SOCKET* socket, NX_PACKET** packet, ULONG wait_option)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    *packet = nullptr;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    NX_PACKET* p = nullptr;
    // Each exit that does not hand the packet to the caller has to give it back. The release takes
    // the lock, so this must be called without it.
    auto drop_packet = [&p]
    {
        if (p != nullptr)
            nx_packet_release(p);
        p = nullptr;
    };
    for (;;)
    {
        NX_PACKET_POOL* pool = nullptr;
        {
            Lock lk(S().mu);
            if (!valid_socket(socket))
                return NX_PTR_ERROR;
            pool = socket->nx_tcp_socket_ip_ptr->nx_ip_default_packet_pool;
        }
        // A free packet is taken first, so the data goes straight into it.
        if (p == nullptr && nx_packet_allocate(pool, &p, 0, NX_NO_WAIT) != NX_SUCCESS)
            p = nullptr;
        NxTcpImpl* impl = nullptr;
        ssize_t n = -1;
        int err = 0;
        {
            Lock lk(S().mu);
            // The lock was free while the packet was fetched, so the socket may have been
            // disconnected or deleted meanwhile and is checked again.
            impl = valid_socket(socket) ? tcp_impl(socket) : nullptr;
            if (impl == nullptr || impl->fd < 0 || !impl->connected || impl->peer_closed)
            {
                lk.unlock();
                drop_packet();
                return impl == nullptr ? NX_PTR_ERROR : NX_NOT_CONNECTED;
            }
            // The host is asked for more only when the buffer is used up, which keeps the bytes in
            // order.
            if (impl->rx_offset >= impl->rx_buffer.size())
            {
                impl->rx_buffer.resize(kReadAhead);
                n = ::recv(impl->fd, impl->rx_buffer.data(), kReadAhead, MSG_DONTWAIT);
                // Saved at once, because later calls may overwrite errno.
                err = n < 0 ? errno : 0;
                if (n > 0)
                    txhost::peer_traffic();
                // Cut to what arrived; after an error or end of data the buffer is empty, so the
                // block below is skipped and n keeps the result of the read.
                impl->rx_buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
                impl->rx_offset = 0;
            }
            if (impl->rx_offset < impl->rx_buffer.size())
            {
                // Set even without a packet at hand: a positive n after this block then means that
                // data waits and only a packet is missing.
                n = static_cast<ssize_t>(impl->rx_buffer.size() - impl->rx_offset);
                if (p != nullptr)
                {
                    ULONG room = static_cast<ULONG>(p->nx_packet_data_end - p->nx_packet_prepend_ptr);
                    // With segments of 1460 and 4000 bytes buffered, three calls return 1460, 1460
                    // and 1080 bytes, provided each packet has that much room.
                    size_t take = std::min<size_t>({static_cast<size_t>(n), room, kSegmentSize});
                    std::memcpy(p->nx_packet_prepend_ptr, impl->rx_buffer.data() + impl->rx_offset, take);
                    impl->rx_offset += take;
                    n = static_cast<ssize_t>(take);
                }
            }
            // A read of 0 is the peer's orderly end. Of the errors, only "nothing there yet" and
            // an interrupted call leave the connection standing.
            if (n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR))
            {
                if (err == ECONNRESET)
                    socket->nx_tcp_socket_ip_ptr->nx_ip_tcp_resets_received++;
                txhost::WaitQueue* q = note_peer_gone(socket, impl);
                lk.unlock();
                wake_ip(q);
                drop_packet();
                return NX_NOT_CONNECTED;
            }
            if (n > 0 && p != nullptr)
            {
                p->nx_packet_append_ptr = p->nx_packet_prepend_ptr + n;
                p->nx_packet_length = static_cast<ULONG>(n);
                NX_IP* ip = socket->nx_tcp_socket_ip_ptr;
                socket->nx_tcp_socket_packets_received++;
                socket->nx_tcp_socket_bytes_received += static_cast<ULONG>(n);
                ip->nx_ip_tcp_packets_received++;
                ip->nx_ip_tcp_bytes_received += static_cast<ULONG>(n);
                ip->nx_ip_total_packets_received++;
                ip->nx_ip_total_bytes_received += static_cast<ULONG>(n);
                *packet = p;
                return NX_SUCCESS;
            }
        }
        if (n > 0)
        {
            // Data is there but the pool is empty: wait for a packet within the same wait.
            UINT st = nx_packet_allocate(pool, &p, 0, deadline.remaining());
            if (st != NX_SUCCESS)
            {
                p = nullptr;
                if (st == NX_NO_PACKET)
                    socket->nx_tcp_socket_ip_ptr->nx_ip_transmit_resource_errors_6++;
                return st;
            }
            // The data stayed in rx_buffer during the wait. The next pass keeps this packet,
            // checks the socket again and copies into it.
            continue;
        }
        // Nothing yet: the packet goes back while the thread waits for data.
        drop_packet();
        UINT st = wait_for(impl->rx, impl->rx_waiters, deadline.remaining(), NX_NO_PACKET);
        if (st != NX_SUCCESS)
            return st;
    }
}

// Ends the connection but keeps the port: a client can connect again without a new bind, and a
// server socket can relisten. A socket without a connection also gets success.
UINT nx_tcp_socket_disconnect(NX_TCP_SOCKET* socket, ULONG wait_option)
{
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    NxTcpImpl* impl = nullptr;
    {
        Lock lk(S().mu);
        if (!valid_socket(socket))
            return NX_PTR_ERROR;
        impl = tcp_impl(socket);
        if (impl->fd >= 0 && impl->connected)
        {
            NX_IP* ip = socket->nx_tcp_socket_ip_ptr;
            ip->nx_ip_tcp_disconnections++;
            // A request that was handed over but never accepted counts as dropped.
            if (impl->request_held)
                ip->nx_ip_tcp_connections_dropped++;
            close_connection(impl->fd);
        }
        else if (impl->fd >= 0 && impl->bound_port == 0)
        {
            // Closes a leftover descriptor without a connection. A bound client is excluded by the
            // condition, because its descriptor is what holds its port on the host.
            close_fd(impl->fd);
        }
        impl->connected = false;
        impl->request_held = false;
        impl->peer_closed = false;
        socket->nx_tcp_socket_state = NX_TCP_CLOSED;
    }
    // Anyone still waiting on the connection learns that it is gone.
    txhost::wake_all(impl->rx, NX_NOT_CONNECTED);
    txhost::wake_all(impl->tx, NX_NOT_CONNECTED);
    return NX_SUCCESS;
}

// The state is read before the deadline is tested, so a call without waiting still gets one look.
// The lock is free during each sleep, so other threads can work on the socket meanwhile.
UINT nx_tcp_socket_state_wait(NX_TCP_SOCKET* socket, UINT desired_state, ULONG wait_option)
{
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    if (desired_state < NX_TCP_CLOSED || desired_state > NX_TCP_LAST_ACK)
        return NX_OPTION_ERROR;
    Deadline deadline(wait_option);
    for (;;)
    {
        {
            Lock lk(S().mu);
            if (!valid_socket(socket))
                return NX_PTR_ERROR;
            if (current_state(socket, tcp_impl(socket)) == desired_state)
                return NX_SUCCESS;
        }
        if (deadline.remaining() == 0)
            return NX_NOT_SUCCESSFUL;
        // The host's state moves on its own: look again every tick.
        if (tx_thread_sleep(1) != TX_SUCCESS)
            return NX_WAIT_ABORTED;
    }
}

UINT nx_tcp_socket_mss_peer_get(NX_TCP_SOCKET* socket, ULONG* mss)
{
    if (mss == nullptr)
        return NX_PTR_ERROR;
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->fd < 0 || !impl->connected)
        return NX_NOT_CONNECTED;
    int v = 0;
    socklen_t len = sizeof v;
    // If the query fails or yields nothing positive, *mss is left unchanged. Otherwise the smaller
    // value counts: a reported 536 is returned as it is, while a loopback value of 32768 is cut to
    // kSegmentSize.
    if (::getsockopt(impl->fd, IPPROTO_TCP, TCP_MAXSEG, &v, &len) != 0 || v <= 0)
        return NX_NOT_SUCCESSFUL;
    // Loopback reports its own large segments; on the board's Ethernet a peer's segment never
    // exceeds 1460 bytes, and callers size their packets by it.
    *mss = static_cast<ULONG>(v) < kSegmentSize ? static_cast<ULONG>(v) : kSegmentSize;
    return NX_SUCCESS;
}

// Traffic counts come from the control block, while queue, window and retransmissions are asked
// from the host when there is a connection. Null output pointers are skipped.
UINT nx_tcp_socket_info_get(NX_TCP_SOCKET* socket, ULONG* packets_sent, ULONG* bytes_sent,
                            ULONG* packets_received, ULONG* bytes_received, ULONG* retransmit_packets,
                            ULONG* packets_queued, ULONG* checksum_errors, ULONG* socket_state,
                            ULONG* transmit_queue_depth, ULONG* transmit_window, ULONG* receive_window)
{
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    ULONG queued = 0;
    ULONG window = 0;
    ULONG retransmits = socket->nx_tcp_socket_retransmit_packets;
    if (impl->fd >= 0 && impl->connected)
    {
        int outq = 0;
        // The host reports the bytes in its send queue, so the transmit queue depth is given in
        // bytes.
        if (::ioctl(impl->fd, SIOCOUTQ, &outq) == 0 && outq > 0)
            queued = static_cast<ULONG>(outq);
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(impl->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
        {
            // The congestion window counts segments, so it is multiplied by the segment size: 10
            // segments of 1460 make 14600 bytes.
            window = info.tcpi_snd_cwnd * info.tcpi_snd_mss;
            retransmits = info.tcpi_total_retrans;
        }
    }
    auto put = [](ULONG* out, ULONG v)
    {
        if (out != nullptr)
            *out = v;
    };
    put(packets_sent, socket->nx_tcp_socket_packets_sent);
    put(bytes_sent, socket->nx_tcp_socket_bytes_sent);
    put(packets_received, socket->nx_tcp_socket_packets_received);
    put(bytes_received, socket->nx_tcp_socket_bytes_received);
    put(retransmit_packets, retransmits);
    put(packets_queued, 0);
    put(checksum_errors, socket->nx_tcp_socket_checksum_errors);
    put(socket_state, current_state(socket, impl));
    put(transmit_queue_depth, queued);
    put(transmit_window, window);
    put(receive_window, socket->nx_tcp_socket_rx_window_default);
    return NX_SUCCESS;
}

// The values were recorded when the connection was made, for a client from the connect arguments.
// They remain in the block after a disconnect, so the connection is checked before they are given
// out.
UINT nx_tcp_socket_peer_info_get(NX_TCP_SOCKET* socket, ULONG* address, ULONG* port)
{
    if (address == nullptr || port == nullptr)
        return NX_PTR_ERROR;
    Lock lk(S().mu);
    if (!valid_socket(socket))
        return NX_PTR_ERROR;
    NxTcpImpl* impl = tcp_impl(socket);
    if (impl->fd < 0 || !impl->connected)
        return NX_NOT_CONNECTED;
    *address = socket->nx_tcp_socket_connect_ip;
    *port = socket->nx_tcp_socket_connect_port;
    return NX_SUCCESS;
}

// Reports the totals over the sockets of one IP instance, which the calls above keep up to date.
// Null output pointers are skipped, so callers can ask for single values.
UINT nx_tcp_info_get(NX_IP* ip, ULONG* packets_sent, ULONG* bytes_sent, ULONG* packets_received,
                     ULONG* bytes_received, ULONG* invalid_packets, ULONG* receive_packets_dropped,
                     ULONG* checksum_errors, ULONG* connections, ULONG* disconnections,
                     ULONG* connections_dropped, ULONG* retransmit_packets)
{
    Lock lk(S().mu);
    if (ip_impl(ip) == nullptr)
        return NX_PTR_ERROR;
    auto put = [](ULONG* out, ULONG v)
    {
        if (out != nullptr)
            *out = v;
    };
    put(packets_sent, ip->nx_ip_tcp_packets_sent);
    put(bytes_sent, ip->nx_ip_tcp_bytes_sent);
    put(packets_received, ip->nx_ip_tcp_packets_received);
    put(bytes_received, ip->nx_ip_tcp_bytes_received);
    put(invalid_packets, ip->nx_ip_tcp_invalid_packets);
    put(receive_packets_dropped, ip->nx_ip_tcp_receive_packets_dropped);
    put(checksum_errors, ip->nx_ip_tcp_checksum_errors);
    put(connections, ip->nx_ip_tcp_connections);
    put(disconnections, ip->nx_ip_tcp_disconnections);
    put(connections_dropped, ip->nx_ip_tcp_connections_dropped);
    put(retransmit_packets, ip->nx_ip_tcp_retransmit_packets);
    return NX_SUCCESS;
}

// An empty function switches the hook off, since connect tests it before calling. A connect that
// has already copied the old hook still uses that one.
void nxhost::set_connect_hook(ConnectHook hook)
{
    Lock lk(S().mu);
    S().connect_hook = std::move(hook);
}

// Gives a peer in the same process a connection to a listening port. One end joins the port's
// requests and belongs to the port until next_request takes it; the other is returned and belongs
// to the caller. The result is -1 if nothing listens on the port or no pair can be made.
int nxhost::connect_in_memory(NX_IP* ip, uint32_t port)
{
    Lock lk(S().mu);
    NxIpImpl* ipi = ip_impl(ip);
    if (ipi == nullptr)
        return -1;
    auto it = ipi->ports.find(port);
    if (it == ipi->ports.end())
        return -1;
    int pair[2];
    // This socket type is connection-based, so closing one end shows at the other as end of data,
    // as it does with TCP. Both ends are nonblocking.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // The poller tells the IP thread, as for a request the host has.
    it->second.memory_requests.push_back(pair[0]);
    return pair[1];
}
