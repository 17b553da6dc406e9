// Kest benchmark: round trips per second of a Kest ping (55 AA 01 00 t3 cs, station 1) and its
// answer over TCP port 3001 of the booted firmware, against a plain loopback TCP echo server
// that answers the same 6-byte request with 9 bytes. The firmware boots in virtual time and, as
// at every start, its communications manager brings the link up and binds Kest on 3001. Then
// the client runs twice: with the controller in real time (ticks of 10 ms, as signfw runs by
// default) and in virtual time (as `signfw --time virtual`, time following the work). Each
// timing runs for a fixed wall-clock time on one connection; medians of five runs and ratios
// are printed. Not a test.
#include "Managers.h"
#include "board.h"
#include "monitor.h"
#include "nx_host.h"
#include "startup.h"
#include "tx_api.h"
#include "tx_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr double kRunSeconds = 2.0;
constexpr uint16_t kKestPort = 3001;
constexpr uint64_t kBootTicks = 200 * 100;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A loopback address of this process's own, so that port 3001 meets no other program's.
uint32_t own_loopback()
{
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    return (127u << 24) | ((30u + (pid >> 14) % 200u) << 16) | (((pid >> 6) & 0xFFu) << 8) |
           (2u + (pid & 0x3Fu));
}

// --- The client, from the wire format -------------------------------------------------------------

// 55 AA, station, length, control (tag << 4 | type), and the two's complement of the sum of the
// five bytes before it. A ping (type 3) carries no payload.
void ping_frame(uint8_t tag, uint8_t* out)
{
    out[0] = 0x55;
    out[1] = 0xAA;
    out[2] = 0x01;
    out[3] = 0x00;
    out[4] = static_cast<uint8_t>((tag & 0xF) << 4 | 0x3);
    unsigned sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += out[i];
    out[5] = static_cast<uint8_t>(-sum);
}

bool read_exact(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One answer: a well-formed frame of the same tag, with its payload and payload checksum.
bool read_answer(int fd, uint8_t tag)
{
    uint8_t header[6];
    if (!read_exact(fd, header, sizeof header) || header[0] != 0x55 || header[1] != 0xAA)
        return false;
    unsigned sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += header[i];
    if ((sum & 0xFF) != 0 || (header[4] >> 4) != (tag & 0xF))
        return false;
    if (header[3] == 0)
        return true;
    uint8_t payload[256];
    if (!read_exact(fd, payload, header[3] + 1u))
        return false;
    sum = 0;
    for (unsigned i = 0; i <= header[3]; ++i)
        sum += payload[i];
    return (sum & 0xFF) == 0;
}

int connect_to(uint32_t address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Pings for kRunSeconds on one connection: round trips per second, or -1 on a failure.
double ping_run(uint32_t address, uint16_t port)
{
    const int fd = connect_to(address, port);
    if (fd < 0)
        return -1;
    uint64_t trips = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (seconds < kRunSeconds)
    {
        const uint8_t tag = static_cast<uint8_t>(trips & 0xF);
        uint8_t frame[6];
        ping_frame(tag, frame);
        if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame) ||
            !read_answer(fd, tag))
        {
            ::close(fd);
            return -1;
        }
        trips++;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    ::close(fd);
    return static_cast<double>(trips) / seconds;
}

// --- Raw loopback echo ------------------------------------------------------------------------

// Answers each 6-byte request with the 9 bytes a Kest ping answer has, until the peer closes.
double raw_run()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0)
        return -1;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread server(
        [listener]
        {
            const int c = ::accept(listener, nullptr, nullptr);
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            uint8_t request[6];
            while (read_exact(c, request, sizeof request))
            {
                uint8_t answer[9] = {0x55, 0xAA, 0x01, 0x02, request[4], 0, 0x02, 0xFF, 0xFF};
                unsigned sum = 0;
                for (int i = 0; i < 5; ++i)
                    sum += answer[i];
                answer[5] = static_cast<uint8_t>(-sum);
                if (::send(c, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer))
                    break;
            }
            ::close(c);
        });
    const double rate = ping_run(INADDR_LOOPBACK, ntohs(sa.sin_port));
    server.join();
    ::close(listener);
    return rate;
}

// --- The firmware -----------------------------------------------------------------------------

// Boots, waits for the Kest port and times the Kest pings in the given mode; the medians go to fd.
[[noreturn]] void firmware_child(const std::string& state, bool real_time, int fd)
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = state;
    monitor.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(monitor))
        _exit(2);
    board::Settings settings;
    settings.serial.ptys = false;
    settings.state_dir = state;
    settings.card_mb = 64;
    board::start(settings);
    const uint32_t address = own_loopback();
    nxhost::set_bind_address(address);
    firmware_main();
    if (!txhost::advance_until([] { return g_WebClientManager.m_szGuid[0] != '\0'; }, kBootTicks))
        _exit(3);

    // "Comm Tasks" brings the link up at start and binds the controller's own Kest port.
    if (!txhost::advance_until([] { return g_Comm.IsNetworkUp(); }, 1000))
    {
        std::fprintf(stderr, "bench_kest: the network did not come up\n");
        _exit(4);
    }

    if (real_time)
        txhost::set_time_mode(txhost::TimeMode::Real);
    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run)
    {
        std::atomic<bool> done{false};
        double rate = -1;
        std::thread client(
            [&]
            {
                rate = ping_run(address, kKestPort);
                done = true;
            });
        while (!done)
        {
            if (real_time)
                txhost::run_real_time_for(1);
            else
                txhost::advance(0);
        }
        client.join();
        if (rate < 0)
            _exit(5);
        rates.push_back(rate);
        // The server thread takes the connection's end and listens again.
        if (real_time)
            txhost::run_real_time_for(20);
        else
            txhost::advance(20);
    }
    const double result = median(rates);
    if (write(fd, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        _exit(6);
    std::fflush(nullptr);
    _exit(0);
}

// Kest round trips per second in a child process of its own (the firmware's managers are built
// once per process); -1 when it failed.
double firmware_rate(bool real_time)
{
    const std::string state =
        (std::filesystem::temp_directory_path() / ("bench-kest-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(state);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        close(fds[0]);
        firmware_child(state, real_time, fds[1]);
    }
    close(fds[1]);
    double rate = -1;
    if (read(fds[0], &rate, sizeof rate) != static_cast<ssize_t>(sizeof rate))
        rate = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(state);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rate : -1;
}

} // namespace

int main()
{
    std::vector<double> raw;
    for (int run = 0; run < kRuns; ++run)
        raw.push_back(raw_run());
    const double raw_rate = median(raw);
    const double real_rate = firmware_rate(true);
    const double virtual_rate = firmware_rate(false);
    std::printf("Kest ping round trips per second (median of %d runs of %.0f s, one connection each):\n",
                kRuns, kRunSeconds);
    std::printf("  raw loopback TCP echo:            %10.0f\n", raw_rate);
    std::printf("  TCP 3001, controller in real time: %9.0f  (ratio to raw %.5f)\n", real_rate,
                raw_rate > 0 ? real_rate / raw_rate : 0);
    std::printf("  TCP 3001, virtual time:            %9.0f  (ratio to raw %.4f)\n", virtual_rate,
                raw_rate > 0 ? virtual_rate / raw_rate : 0);
    return real_rate > 0 && virtual_rate > 0 && raw_rate > 0 ? 0 : 1;
}
