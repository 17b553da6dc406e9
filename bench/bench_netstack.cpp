// TCP/IP stack benchmark: 64 MB of bulk TCP on loopback through the stack (a kernel thread
// sending, then one receiving, in segments of 1460 bytes) against plain host sockets moving
// the same bytes in the same segments. Prints MB/s, medians of five runs, and the ratio.
#include "nx_api.h"
#include "nx_host.h"
#include "tx_api.h"
#include "tx_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// 67,108,864 bytes make 45,964 full segments of 1460 and a last one of 1424, which is why the
// senders below take the smaller of the segment and the rest.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kSegment = 1460;
constexpr int kRuns = 5;
constexpr UINT kPort = 3101;

// Port 0 lets the host choose a free port, which port_of then reads back. A failure ends the
// program, so callers get a listening socket.
int listen_on(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0)
    {
        std::perror("bench_netstack: listen");
        std::exit(1);
    }
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// TCP_NODELAY keeps a short last segment from being held back for an acknowledgement. The listener
// must exist already, but the connection can complete from its backlog before accept is called.
int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        std::perror("bench_netstack: connect");
        std::exit(1);
    }
    return fd;
}

// Ends when the peer closes or on an error, so the sending side has to close its socket before
// anyone joins the thread that runs this.
void drain(int fd, std::atomic<size_t>& got)
{
    std::vector<char> buf(1 << 16);
    for (;;)
    {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
}

// A send may take fewer bytes than offered, so progress follows its return value. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would kill the benchmark.
void pour(int fd)
{
    std::vector<char> buf(kSegment, 'x');
    for (size_t sent = 0; sent < kTotal;)
    {
        size_t n = std::min(kSegment, kTotal - sent);
        ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        sent += static_cast<size_t>(w);
    }
}

double mb_per_s(size_t bytes, double seconds)
{
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

// The time runs from before the connect until the sink has read to the end, so bytes still in
// socket buffers are not counted as delivered early. The rate uses the bytes received, not those
// sent.
double raw_run()
{
    int l = listen_on(0);
    std::atomic<size_t> got{0};
    std::thread sink(
        [&]
        {
            int c = ::accept(l, nullptr, nullptr);
            drain(c, got);
            ::close(c);
        });
    auto t0 = Clock::now();
    int fd = connect_to(port_of(l));
    pour(fd);
    ::close(fd);
    sink.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(l);
    return mb_per_s(got, s);
}

// --- Through the stack --------------------------------------------------------------------------

NX_PACKET_POOL g_pool;
// Packets of 1540 bytes leave 80 bytes beside a 1460-byte segment for headers. At most 25 fit in
// this area, so packets have to be returned for a 64 MB transfer to go on.
alignas(8) uint8_t g_pool_area[40000];
NX_IP g_ip;
uint8_t g_ip_stack[2048];
NX_TCP_SOCKET g_socket;
TX_THREAD g_thread;
uint16_t g_sink_port = 0;
// Set by the kernel thread as its last act and polled by run_stack; the plain g_moved is read by
// the host only after this flag is seen.
std::atomic<bool> g_done{false};
size_t g_moved = 0;

// Builds a fresh kernel and stack for each run. The order matters: the IP instance needs the pool,
// and the socket needs the instance with TCP enabled.
void set_up_stack()
{
    txhost::reset_for_tests();
    nxhost::reset_for_tests();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    nxhost::set_bind_address(INADDR_LOOPBACK);
    nx_system_initialize();
    nx_packet_pool_create(&g_pool, "main pool", 1540, g_pool_area, sizeof g_pool_area);
    nx_ip_create(&g_ip, "NetX IP Instance 0", INADDR_LOOPBACK, 0xFF000000u, &g_pool, nullptr, g_ip_stack,
                 sizeof g_ip_stack, 4);
    nx_tcp_enable(&g_ip);
    nx_tcp_socket_create(&g_ip, &g_socket, "bench", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 8191, nullptr,
                         nullptr);
    g_done = false;
    g_moved = 0;
}

// The connect may wait 500 ticks. Whatever happens, the disconnect comes before g_done, since
// run_stack stops driving the kernel once it sees the flag and the sink needs the close to finish.
void sender(ULONG_PTR)
{
    // Static, so that the 1460 bytes do not sit on the thread's stack.
    static char data[kSegment];
    std::memset(data, 'x', sizeof data);
    nx_tcp_client_socket_bind(&g_socket, NX_ANY_PORT, NX_NO_WAIT);
    if (nx_tcp_client_socket_connect(&g_socket, INADDR_LOOPBACK, g_sink_port, 500) == NX_SUCCESS)
    {
        while (g_moved < kTotal)
        {
            NX_PACKET* p = nullptr;
            nx_packet_allocate(&g_pool, &p, NX_TCP_PACKET, NX_WAIT_FOREVER);
            ULONG n = static_cast<ULONG>(std::min(kSegment, kTotal - g_moved));
            nx_packet_data_append(p, data, n, &g_pool, NX_WAIT_FOREVER);
            if (nx_tcp_socket_send(&g_socket, p, NX_WAIT_FOREVER) != NX_SUCCESS)
            {
                // A successful send hands the packet to the stack; after a failed one it still
                // belongs to this thread and must be released here.
                nx_packet_release(p);
                break;
            }
            g_moved += n;
        }
    }
    nx_tcp_socket_disconnect(&g_socket, 100);
    nx_tcp_client_socket_unbind(&g_socket);
    g_done = true;
}

void receiver(ULONG_PTR)
{
    if (nx_tcp_server_socket_accept(&g_socket, NX_WAIT_FOREVER) == NX_SUCCESS)
    {
        for (;;)
        {
            NX_PACKET* p = nullptr;
            // The peer's close surfaces as a failed receive, which is the normal end of the
            // transfer. Each received packet is released below, or the small pool would run dry.
            if (nx_tcp_socket_receive(&g_socket, &p, NX_WAIT_FOREVER) != NX_SUCCESS)
                break;
            g_moved += p->nx_packet_length;
            nx_packet_release(p);
        }
    }
    nx_tcp_socket_disconnect(&g_socket, 100);
    g_done = true;
}

// Asks for zero ticks each time: the loop keeps the kernel thread and its sockets going without
// requesting virtual time, so the figure reflects work and not timer waits.
void run_stack()
{
    txhost::start_scheduler();
    while (!g_done)
        txhost::advance(0);
}

double stack_send_run()
{
    set_up_stack();
    int l = listen_on(0);
    // Must be set before the sender thread is created, because that thread connects to it.
    g_sink_port = port_of(l);
    std::atomic<size_t> got{0};
    std::thread sink(
        [&]
        {
            int c = ::accept(l, nullptr, nullptr);
            drain(c, got);
            ::close(c);
        });
    tx_thread_create(&g_thread, "sender", sender, 0, nullptr, 0, 7, 7, TX_NO_TIME_SLICE, TX_AUTO_START);
    auto t0 = Clock::now();
    run_stack();
    sink.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(l);
    if (got != kTotal)
        std::fprintf(stderr, "bench_netstack: the sink got %zu bytes\n", got.load());
    return mb_per_s(got, s);
}

double stack_receive_run()
{
    set_up_stack();
    // Listening starts before the host thread exists, so its connect finds the port open. Unlike
    // the sending run, this one uses a fixed port, and a port already in use ends the program.
    if (nx_tcp_server_socket_listen(&g_ip, kPort, &g_socket, 1, nullptr) != NX_SUCCESS)
    {
        std::fprintf(stderr, "bench_netstack: port %u is taken\n", kPort);
        std::exit(1);
    }
    tx_thread_create(&g_thread, "receiver", receiver, 0, nullptr, 0, 7, 7, TX_NO_TIME_SLICE, TX_AUTO_START);
    auto t0 = Clock::now();
    std::thread source(
        []
        {
            int fd = connect_to(kPort);
            pour(fd);
            ::close(fd);
        });
    run_stack();
    source.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (g_moved != kTotal)
        std::fprintf(stderr, "bench_netstack: the stack got %zu bytes\n", g_moved);
    return mb_per_s(g_moved, s);
}

// Takes a copy, so the caller's order is kept. It needs at least one value; with five runs it
// returns the third smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::vector<double> raw, send, receive;
    // The three kinds of run alternate, so a slow spell of the host tends to touch all three
    // instead of skewing one ratio.
    for (int i = 0; i < kRuns; ++i)
    {
        raw.push_back(raw_run());
        send.push_back(stack_send_run());
        receive.push_back(stack_receive_run());
    }
    const double r = median(raw), s = median(send), v = median(receive);
    std::printf("64 MB bulk TCP on loopback in 1460-byte segments, medians of %d runs\n", kRuns);
    std::printf("  host sockets            %8.1f MB/s\n", r);
    std::printf("  stack sending           %8.1f MB/s  (%.2f of host sockets)\n", s, s / r);
    std::printf("  stack receiving         %8.1f MB/s  (%.2f of host sockets)\n", v, v / r);
    txhost::reset_for_tests();
    nxhost::reset_for_tests();
    return 0;
}
