// TCP client module benchmark: a 4 MB request through tcp_client_send_data (segments of 1000
// bytes, the reply read through the callback) to a loopback sink that answers "OK" once it has
// everything, against a plain host socket doing the same exchange in the same segments. Prints
// MB/s, medians of five runs, and the ratio.
#include "nx_api.h"
#include "nx_host.h"
#include "tcp_client.h"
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
// The sink counts up to this size before it answers, so both clients must send exactly this much
// or the exchange stalls.
constexpr size_t kTotal = 4u << 20;
// A request is 4194 full segments and a last one of 304 bytes.
constexpr size_t kSegment = 1000;
constexpr int kRuns = 5;

// The sink: for each connection, reads kTotal bytes, answers "OK", waits for the close.
void sink(int listener, int connections)
{
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < connections; i++)
    {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        // The count ends this loop, not the end of the stream, since the client keeps its side
        // open while it waits for the answer.
        size_t got = 0;
        while (got < kTotal)
        {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ::send(c, "OK", 2, MSG_NOSIGNAL);
        // Reading on until the client closes means the sink does not close first, while the answer
        // may still be on its way.
        while (::recv(c, buf.data(), buf.size(), 0) > 0)
        {
        }
        ::close(c);
    }
}

int listen_any()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, which port_of then reads back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)
    {
        std::perror("bench_tcp_client: listen");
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

double mb_per_s(size_t bytes, double seconds)
{
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

// The reference exchange. The clock covers connecting, sending, the answer and the close.
double plain_run(uint16_t port, const std::vector<UCHAR>& data)
{
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY the system could hold back a small segment, such as the last 304 bytes,
    // until earlier ones are acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        std::perror("bench_tcp_client: connect");
        std::exit(1);
    }
    // send may take fewer bytes than offered, so the position moves on by what it took.
    for (size_t at = 0; at < data.size();)
    {
        ssize_t n = ::send(fd, data.data() + at, std::min(kSegment, data.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    // The answer comes only after the sink has everything, so waiting for it times the delivery
    // and not just the filling of the socket's buffer.
    char reply[2];
    ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    return mb_per_s(data.size(), std::chrono::duration<double>(Clock::now() - t0).count());
}

NX_PACKET_POOL g_pool;
// At 1540 bytes of payload no more than 25 packets fit, so a request of over four thousand
// segments has to reuse them.
alignas(8) uint8_t g_pool_area[40000];
NX_IP g_ip;
uint8_t g_ip_stack[2048];
TCP_CLIENT_STRUCT g_client;
TX_THREAD g_thread;
TX_SEMAPHORE g_go;
// Runs asked for and runs finished. They are atomic because the host's main thread and the kernel
// thread both use them.
std::atomic<int> g_runs{0};
std::atomic<int> g_done{0};
std::vector<UCHAR>* g_data = nullptr;

// Any data at all counts as the whole reply; the bytes are not looked at.
VOID on_reply(UCHAR*, ULONG, ULONG* done)
{
    *done = 1;
}

// One thread serves all runs, sending one request for each put of the semaphore.
void client_thread(ULONG_PTR)
{
    for (;;)
    {
        tx_semaphore_get(&g_go, TX_WAIT_FOREVER);
        tcp_client_send_data(&g_client, g_data->data(), static_cast<ULONG>(g_data->size()));
        if (g_client.status != 0)
            std::fprintf(stderr, "bench_tcp_client: status %d\n", static_cast<int>(g_client.status));
        // Counted even after a bad status, so that module_run does not wait forever.
        g_done++;
    }
}

// Starts one request and waits until the finished count catches up: the third run waits for g_done
// to reach 3.
double module_run()
{
    auto t0 = Clock::now();
    g_runs++;
    txhost::with_cpu([] { tx_semaphore_put(&g_go); });
    // Advancing by zero ticks lets the kernel's threads run without pushing virtual time on while
    // the exchange goes over real sockets.
    while (g_done.load() != g_runs.load())
        txhost::advance(0);
    return mb_per_s(g_data->size(), std::chrono::duration<double>(Clock::now() - t0).count());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::vector<UCHAR> data(kTotal);
    // A period of 251 does not divide the segment size, so segments start differently: the second
    // begins with 1000 % 251 = 247.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<UCHAR>(i % 251);
    g_data = &data;

    int listener = listen_any();
    const uint16_t port = port_of(listener);
    // Five plain and five module connections. The sink returns after the tenth, which is what lets
    // the join below finish.
    std::thread server(sink, listener, 2 * kRuns);

    // The plain runs come first, before any kernel thread exists to compete for the processor.
    std::vector<double> plain;
    for (int i = 0; i < kRuns; i++)
        plain.push_back(plain_run(port, data));

    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    nxhost::set_bind_address(INADDR_LOOPBACK);
    nx_system_initialize();
    nx_packet_pool_create(&g_pool, "main pool", 1540, g_pool_area, sizeof g_pool_area);
    nx_ip_create(&g_ip, "NetX IP Instance 0", INADDR_LOOPBACK, 0xFF000000u, &g_pool, nullptr, g_ip_stack,
                 sizeof g_ip_stack, 4);
    nx_tcp_enable(&g_ip);
    txhost::with_cpu([&] {
        // Starts at zero, so the client thread sleeps until the first run. It has to exist before
        // that thread is started.
        tx_semaphore_create(&g_go, "bench go", 0);
        tcp_client_initialize(&g_client, &g_ip, 0, &g_pool, on_reply);
        tcp_client_configure(&g_client, 0, INADDR_LOOPBACK, port);
    });
    tx_thread_create(&g_thread, "bench client", client_thread, 0, nullptr, 0, 10, 10, TX_NO_TIME_SLICE,
                     TX_AUTO_START);
    txhost::start_scheduler();
    std::vector<double> module;
    for (int i = 0; i < kRuns; i++)
        module.push_back(module_run());
    server.join();
    ::close(listener);

    // The ratio is module over plain: 0.50 would mean half the speed of the plain socket.
    const double m = median(module), p = median(plain);
    std::printf("tcp_client: 4 MB request, segments of %zu bytes, medians of %d runs\n", kSegment, kRuns);
    std::printf("  TCP client module  %8.1f MB/s\n", m);
    std::printf("  plain socket       %8.1f MB/s\n", p);
    std::printf("  ratio              %8.2f\n", m / p);
    // The client thread never returns, so the process leaves through _Exit, which does not flush
    // stdout itself.
    std::fflush(stdout);
    std::_Exit(0);
}
