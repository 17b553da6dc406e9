// Working state of the TCP/IP stack layer, shared by its source files. Firmware calls run on
// the simulated CPU; the poller runs on the kernel's driver thread. Both take the layer's
// lock around this state, never across a kernel wait or a firmware callback.
#pragma once

#include "nx_api.h"
#include "nx_host.h"
#include "tx_host.h"

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace nxk
{

// Received TCP data is handed up in segment-sized pieces.
constexpr ULONG kSegmentSize = 1460;
// The largest datagram a UDP receive takes in.
constexpr size_t kMaxDatagram = 65536;
// How much a TCP receive reads from the host at once.
constexpr size_t kReadAhead = 65536;

struct Deadline
{
    explicit Deadline(ULONG wait_option);
    // Ticks left (NX_WAIT_FOREVER stays so; 0 once passed).
    ULONG remaining() const;
    ULONG wait;
    uint64_t end;
};

} // namespace nxk

struct NxPoolImpl
{
    txhost::WaitQueue waiters;
    std::unique_ptr<uint8_t[]> storage;
};

struct NxUdpImpl
{
    int fd = -1;
    txhost::WaitQueue rx;
    int rx_waiters = 0;
};

struct NxTcpImpl
{
    int fd = -1;                      // the connection, or a client socket's bound descriptor
    bool connected = false;           // fd is an established connection
    bool peer_closed = false;         // end of the peer's data seen
    bool disconnect_reported = false; // the disconnect callback was queued for this connection
    uint64_t connection = 0;          // counts connections, so a stale event is recognised
    UINT listen_port = 0;             // server socket: the port it listens on (0: none)
    UINT bound_port = 0;              // client socket: its bound local port (0: unbound)
    bool request_held = false;        // a connection request was handed to the socket
    bool in_memory = false;           // fd is a socket pair with a peer in memory
    // Bytes read from the host ahead of the firmware's receives (one host read fills many
    // segment-sized packets).
    std::vector<uint8_t> rx_buffer;
    size_t rx_offset = 0;
    txhost::WaitQueue rx; // receive and accept
    txhost::WaitQueue tx; // send and connect
    int rx_waiters = 0;
    int tx_waiters = 0;
};

namespace nxk
{

// A listening TCP port: one host listening descriptor, the socket now listening on it, and
// at most one connection request held for the next socket.
struct ListenPort
{
    UINT port = 0;
    int fd = -1;
    NX_TCP_SOCKET* socket = nullptr; // listening socket without a request (or null)
    VOID (*callback)(NX_TCP_SOCKET*, UINT) = nullptr;
    int queued_fd = -1; // a request waiting for a relisten
    bool queued_in_memory = false;
    bool event_pending = false;      // the IP thread has been told to take a request
    std::deque<int> memory_requests; // requests from peers in memory, not yet taken
};

struct IpEvent
{
    enum Kind
    {
        Listen,     // a listening port has a connection request
        Disconnect, // the peer of a connection closed or reset it
        Icmp,       // ICMP messages wait for the instance's ICMP routine
        Arp,        // ARP frames arrived on a namespace link
    } kind;
    UINT port = 0;
    NX_TCP_SOCKET* socket = nullptr;
    uint64_t connection = 0;
};

} // namespace nxk

// What ended a plain ping's wait: the pinged host's echo reply, or a router's time-exceeded
// message quoting the echo request.
struct NxPingAnswer
{
    std::vector<uint8_t> data; // behind the ICMP header
    uint32_t source = 0;
    UINT status = 0; // NX_SUCCESS for the reply, NX_NO_RESPONSE for an error message
};

struct NxIpImpl
{
    txhost::WaitQueue events_waiting;
    std::deque<nxk::IpEvent> events;
    std::map<UINT, nxk::ListenPort> ports;
    int membership_fd = -1; // joins multicast groups for the instance
    int ping_fd = -1;
    bool ping_raw = false;
    txhost::WaitQueue ping_waiting;
    int ping_waiters = 0;
    std::map<uint16_t, NxPingAnswer> ping_answers; // by sequence, for pings waiting
    std::map<uint16_t, uint32_t> pings_pending;    // sequence -> address pinged
    bool icmp_event_pending = false;
    bool echo_taken_over = false; // the firmware's ICMP routine answers echo requests
    int arp_fd = -1;              // ARP frames of a namespace link
    bool arp_event_pending = false;
    VOID (*firmware_driver)(NX_IP_DRIVER*) = nullptr;
    // The address and mask last put on a namespace link (the firmware may write the
    // instance's address field directly).
    uint32_t link_address = 0;
    uint32_t link_mask = 0;
};

namespace nxk
{

// A descriptor the poller watches from the kernel's idle loop: the watch, and what the idle loop
// reported of it that the poller has not acted on yet (poll bits).
struct Readiness
{
    int watch = -1;
    uint32_t events = 0;
};

struct Stack
{
    std::mutex mu;
    std::map<NX_PACKET_POOL*, std::unique_ptr<NxPoolImpl>> pools;
    std::map<NX_IP*, std::unique_ptr<NxIpImpl>> ips;
    std::map<NX_UDP_SOCKET*, std::unique_ptr<NxUdpImpl>> udp;
    std::map<NX_TCP_SOCKET*, std::unique_ptr<NxTcpImpl>> tcp;
    std::map<int, Readiness> readiness; // by descriptor
    bool poller_added = false;
    // Failures asked for by a test (nxhost::inject_fault): status and calls left, by kind.
    std::map<nxhost::Fault, std::pair<UINT, int>> faults;
    nxhost::ConnectHook connect_hook; // peers in memory (nxhost::set_connect_hook)
};

Stack& S();
using Lock = std::unique_lock<std::mutex>;

NxPoolImpl* pool_impl(NX_PACKET_POOL* pool);
NxIpImpl* ip_impl(NX_IP* ip);
NxUdpImpl* udp_impl(NX_UDP_SOCKET* socket);
NxTcpImpl* tcp_impl(NX_TCP_SOCKET* socket);

// A wait of the calling thread is allowed (thread context, or no wait asked for).
bool may_wait(ULONG wait_option);
// Waits on a queue while the poller watches a descriptor for the caller (count names the
// waiters it looks at). Returns 0 when woken, timeout_status or NX_WAIT_ABORTED.
UINT wait_for(txhost::WaitQueue& queue, int& waiters, ULONG wait_option, UINT timeout_status);
// Waits for nothing: a destination the guard refused acts as one that never answers.
UINT wait_unanswered(ULONG wait_option, UINT timeout_status);
// Maps a kernel wait's status onto the stack's.
UINT wait_status(UINT kernel_status, UINT timeout_status);

// Allocates a packet (or a chain) holding the given bytes from the pool, waiting until the
// deadline for free packets.
UINT packet_from_bytes(NX_PACKET_POOL* pool, const uint8_t* data, size_t size, ULONG header_room,
                       const Deadline& deadline, NX_PACKET** out);
// Copies a packet chain's data out.
std::vector<uint8_t> packet_bytes(const NX_PACKET* packet);

// Takes one injected failure of the kind: true with its status while the test's count lasts.
bool take_fault(nxhost::Fault fault, UINT& status);

// The guard, with its one standard-error line per refused destination.
bool guard_allows(uint32_t address, const char* what);

// Ports the user hears of (nx_guard.cpp). A port the host would not bind gets one line on
// standard error (protocol, port, bind address, the reason and what follows); a port bound
// is listed on standard output (when the program asks for it) once the threads that bound
// ports have gone on to wait. note_bound_port is called in thread context and outside the
// stack's lock; list_ports_when_up from the poller.
void report_unbound_port(const char* protocol, UINT port, int error, const char* consequence);
void note_bound_port(const char* protocol, UINT port);
void list_ports_when_up();
void forget_port_reports();

// The poller (added once per kernel run) and the IP thread's queue.
void ensure_poller();
// The idle loop saw a watched descriptor ready (epoll events): the poller acts on it at once.
void descriptor_ready(int fd, uint32_t events);
// Under the lock: a descriptor about to be closed is watched no more; one may hold more than a
// caller took from it (a listening socket with further requests), which the poller looks at
// again.
void forget_descriptor(int fd);
void mark_ready(int fd, uint32_t events);
void post_event(NxIpImpl* ip, const IpEvent& event);

// Link work of a test namespace (nx_link.cpp).
bool link_set_address(const std::string& ifname, uint32_t old_address, uint32_t old_mask, uint32_t address,
                      uint32_t mask);
bool link_set_gateway(const std::string& ifname, uint32_t gateway);
// Takes the addresses an earlier run of the stack left on the link off it (theirs by label).
void link_remove_own_addresses(const std::string& ifname);
void refresh_arp_list(NX_IP* ip);
int open_arp_socket(const std::string& ifname);
bool link_arp_send(int fd, const std::string& ifname, const NX_IP_DRIVER* request);
// Reads the ARP frames that arrived; true when another host claims the watched address.
bool arp_input(NX_IP* ip, int fd, const std::string& ifname);
bool set_echo_answers(bool host_answers);

// ICMP (nx_icmp.cpp): reads what the ICMP socket holds, keeping echo replies of pending pings
// and handing everything else to the instance's ICMP routine (on a namespace link).
void icmp_input(NX_IP* ip);

// TCP work the IP thread does for a listening port (defined with the TCP calls).
void take_connection_request(NX_IP* ip, UINT port);
void report_disconnect(const IpEvent& event);

// Socket helpers.
int open_socket(int type, int protocol);
bool bind_socket(int fd, uint32_t address, UINT port);
void close_fd(int& fd);
// Host sockaddr from a stack address and port.
struct sockaddr_in make_sockaddr(uint32_t address, UINT port);

} // namespace nxk
