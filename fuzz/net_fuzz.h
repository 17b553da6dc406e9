// Helpers of the network fuzz targets: the kernel in virtual time with the network manager's IP
// instance and packet pool, firmware calls run in a kernel thread while a peer answers, datagram
// peers on loopback addresses, connections with a peer in memory, and the splitting of an input
// into the pieces a peer sends. Header-only, so that the test build's replay of the corpora
// needs nothing beside the target's own source.
#pragma once

#include "FynEnet.h"
#include "Managers.h"
#include "base64.h"
#include "md5.h"
#include "vlong.h"
#include "fuzz_common.h"
#include "fuzz_flash.h"
#include "mon_services.h"
#include "monitor.h"
#include "monitor_state.h"
#include "nx_api.h"
#include "nx_host.h"
#include "shared_buffers.h"
#include "tx_api.h"
#include "tx_host.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace netfuzz
{

using Bytes = std::vector<uint8_t>;

// Pieces of an input are separated by this mark: the segments of a reply, the datagrams of an
// exchange, the parts of a request.
inline const std::string kMark = "<<SEG>>";

inline std::vector<Bytes> Split(const uint8_t* data, size_t size)
{
    std::vector<Bytes> parts;
    if (size == 0)
        return {Bytes()};
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (;;)
    {
        const size_t next = text.find(kMark, at);
        const size_t end = next == std::string::npos ? text.size() : next;
        parts.emplace_back(data + at, data + end);
        if (next == std::string::npos)
            return parts;
        at = next + kMark.size();
    }
}

// Progress lines for a person checking that inputs get where they should (NETFUZZ_TRACE set).
template <typename... Args> void Trace(const char* format, Args... args)
{
    static const bool on = std::getenv("NETFUZZ_TRACE") != nullptr;
    if (on)
        std::fprintf(stderr, format, args...);
}

// The byte in front of a piece that says how the harness sends it, taken off the piece (0 for an
// empty piece).
inline uint8_t TakeHow(Bytes& piece)
{
    if (piece.empty())
        return 0;
    const uint8_t how = piece[0];
    piece.erase(piece.begin());
    return how;
}

inline std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// --- The process's network ---------------------------------------------------------------------

// Loopback addresses of the run. In a network namespace of the process's own every address and
// port is free; otherwise (no privilege for one) the addresses come from the process id, as the
// tests take theirs, so that runs side by side do not meet.
struct Addresses
{
    bool own_namespace = false;
    uint32_t controller = 0; // the firmware's own address (every bind of the stack)
    uint32_t peer = 0;       // the first peer; further peers are peer + 1, + 2, ...
};

inline bool EnterOwnNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    // A new namespace has its loopback interface down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up;
}

inline Addresses& Network()
{
    static Addresses a = []
    {
        Addresses n;
        n.own_namespace = EnterOwnNamespace();
        if (n.own_namespace)
        {
            n.controller = 0x7F000002u;
            n.peer = 0x7F000010u;
        }
        else
        {
            const uint32_t pid = static_cast<uint32_t>(::getpid());
            const uint32_t base =
                (127u << 24) | (245u << 16) | (((pid >> 5) & 0xFFu) << 8) | ((pid & 0x1Fu) << 3);
            n.controller = base;
            n.peer = base + 1;
        }
        return n;
    }();
    return a;
}

// --- The kernel and the IP instance --------------------------------------------------------------

constexpr ULONG kPayload = 1540; // the network manager's pool packets
constexpr UINT kJobPriority = 10;

struct Kernel
{
    alignas(8) uint8_t pool_memory[400000];
    uint8_t ip_stack[4096];
    TX_THREAD worker{};
    TX_SEMAPHORE job_ready{};
    std::function<void()> job;
    volatile bool job_done = true;
};

inline Kernel& K()
{
    static Kernel* k = new Kernel;
    return *k;
}

inline void WorkerEntry(ULONG_PTR)
{
    for (;;)
    {
        tx_semaphore_get(&K().job_ready, TX_WAIT_FOREVER);
        K().job();
        K().job_done = true;
    }
}

// The boot monitor on a state folder of the run's own (removed when the run ends; one left by a
// run that crashed is removed by the next), its console output dropped, its clock at a fixed time
// so that runs repeat.
inline void StartMonitor()
{
    static std::string dir;
    // In memory when it can be: the monitor writes its clock and flash files through at times.
    for (const char* base : {"/dev/shm", "/tmp"})
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base, ignored))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("netfuzz-", 0) != 0)
                continue;
            const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(entry.path(), ignored);
        }
        std::string pattern = std::string(base) + "/netfuzz-" + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
        {
            dir = pattern;
            break;
        }
    }
    FUZZ_CHECK(!dir.empty());
    std::atexit(
        []
        {
            monitor_stop();
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
    MonitorSettings settings;
    settings.state_dir = dir;
    settings.virtual_epoch = 1718000000; // June 2024
    // The console is shown only while tracing.
    settings.stdout_writer = [](const char* text, size_t length)
    {
        static const bool on = std::getenv("NETFUZZ_TRACE") != nullptr;
        if (on)
            std::fwrite(text, 1, length, stderr);
    };
    FUZZ_CHECK(monitor_start(settings));
    monConnect(monitor_entry_point(), nullptr, nullptr);
}

inline void StoreControllerKey();

// The controller's clock when the kernel and monitor had started (local standard seconds), and
// its flash's files then.
inline int64_t& StartClock()
{
    static int64_t seconds = 0;
    return seconds;
}

inline fuzzflash::Snapshot& StartFlash()
{
    static fuzzflash::Snapshot flash;
    return flash;
}

// Once per process: the kernel in virtual time, the boot monitor, the shared buffers, the network
// manager's IP instance and pool (TCP, UDP and ICMP enabled) on the run's own address, and the
// thread that runs the targets' jobs.
inline void Start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    const Addresses& net = Network();
    txhost::reset_for_tests();
    nxhost::reset_for_tests();
    nxhost::clear_allowed_networks();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    nxhost::set_bind_address(net.controller);
    StartMonitor();
    StoreControllerKey();
    Kernel& k = K();
    txhost::with_cpu(
        [&]
        {
            InitBuffers();
            nx_system_initialize();
            FUZZ_CHECK(nx_packet_pool_create(&g_Enet.m_PacketPool, "NetX Main Packet Pool", kPayload,
                                             k.pool_memory, sizeof k.pool_memory) == NX_SUCCESS);
            FUZZ_CHECK(nx_ip_create(&g_Enet.m_IP, "NetX IP Instance 0", net.controller, 0xFF000000u,
                                    &g_Enet.m_PacketPool, nullptr, k.ip_stack, sizeof k.ip_stack,
                                    4) == NX_SUCCESS);
            nx_tcp_enable(&g_Enet.m_IP);
            nx_udp_enable(&g_Enet.m_IP);
            nx_icmp_enable(&g_Enet.m_IP);
            FUZZ_CHECK(tx_semaphore_create(&k.job_ready, "fuzz job", 0) == TX_SUCCESS);
            FUZZ_CHECK(tx_thread_create(&k.worker, "fuzz job", WorkerEntry, 0, nullptr, 0, kJobPriority,
                                        kJobPriority, TX_NO_TIME_SLICE, TX_AUTO_START) == TX_SUCCESS);
        });
    txhost::start_scheduler();
    txhost::run_until_idle();
    StartClock() = monhost::state()->rtc.local_seconds();
    StartFlash().Take();
}

// Each input starts at the same time of the controller's clock (which the input's exchanges moved
// on, or an answer set), with the flash's files as at the start (a log an earlier input wrote is
// no file to upload) and the C library's random numbers (the firmware's transaction ids and seeds)
// drawn anew, so that what an input does does not depend on the inputs before it.
inline void NewInput()
{
    monhost::state()->rtc.set_local_seconds(StartClock());
    StartFlash().Restore();
    std::srand(1);
}

// Every packet of the main pool is free again (a job that ended must not keep any).
inline bool PoolWhole()
{
    ULONG total = 0, free_packets = 0, empty = 0, suspensions = 0, invalid = 0;
    nx_packet_pool_info_get(&g_Enet.m_PacketPool, &total, &free_packets, &empty, &suspensions, &invalid);
    return total == free_packets && invalid == 0;
}

// A restart the firmware asked the boot monitor for (a commanded reset) parks the asking thread
// for ever: the job thread is made anew, as the controller would start again.
inline void NewWorker()
{
    Kernel& k = K();
    txhost::with_cpu(
        [&]
        {
            tx_thread_terminate(&k.worker);
            tx_thread_delete(&k.worker);
            k.worker = TX_THREAD{};
            FUZZ_CHECK(tx_thread_create(&k.worker, "fuzz job", WorkerEntry, 0, nullptr, 0, kJobPriority,
                                        kJobPriority, TX_NO_TIME_SLICE, TX_AUTO_START) == TX_SUCCESS);
        });
    txhost::run_until_idle();
}

enum class Outcome
{
    Returned,  // the job returned
    Restarted, // the firmware restarted the controller (the job thread is parked)
    Hung,      // neither within the time given
};

// Runs fn in the job thread and lets virtual time move on (at most max_ticks) until it has
// returned. Whenever the CPU is idle, peer() may act (answer what the firmware sent); when it
// did (returns true) the firmware runs again before time moves.
inline Outcome RunJob(const std::function<void()>& fn, uint64_t max_ticks,
                      const std::function<bool()>& peer = {})
{
    Kernel& k = K();
    k.job = fn;
    k.job_done = false;
    const bool restarted_before = monitor_restart_request().has_value();
    txhost::with_cpu([&] { tx_semaphore_put(&k.job_ready); });
    const uint64_t end = txhost::ticks() + max_ticks;
    for (;;)
    {
        // Time moves on while nothing happens; the peer is asked whenever the CPU is idle, and
        // what it sent is taken in before time moves again.
        bool acted = false;
        const uint64_t now = txhost::ticks();
        txhost::advance_until(
            [&]
            {
                if (k.job_done)
                    return true;
                acted = peer && peer();
                return acted;
            },
            end > now ? end - now : 0);
        if (k.job_done)
            return Outcome::Returned;
        if (!acted && txhost::ticks() >= end)
            break;
    }
    TX_THREAD* suspended = nullptr;
    UINT state = 0;
    CHAR* name = nullptr;
    txhost::with_cpu(
        [&] {
            tx_thread_info_get(&k.worker, &name, &state, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &suspended);
        });
    // A restart parks the thread suspended; the monitor keeps the first request of the run.
    if (state == TX_SUSPENDED && (monitor_restart_request().has_value() || restarted_before))
    {
        NewWorker();
        return Outcome::Restarted;
    }
    return Outcome::Hung;
}

// The same for jobs that must return: false when fn did not.
inline bool Run(const std::function<void()>& fn, uint64_t max_ticks, const std::function<bool()>& peer = {})
{
    return RunJob(fn, max_ticks, peer) == Outcome::Returned;
}

// --- Datagram peers ------------------------------------------------------------------------------

// A peer's UDP socket on a loopback address and port.
class UdpPeer
{
  public:
    UdpPeer() = default;
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    ~UdpPeer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool Open(uint32_t address, uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        sa.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        address_ = address;
        port_ = port;
        return true;
    }
    bool IsOpen() const { return fd_ >= 0; }
    uint32_t Address() const { return address_; }

    void SendTo(uint32_t address, uint16_t port, const Bytes& bytes) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        sa.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // The next datagram that came (false when none), with its sender.
    bool Receive(Bytes& bytes, uint32_t* from = nullptr, uint16_t* from_port = nullptr) const
    {
        static uint8_t buffer[65536];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0)
        {
            bytes.clear();
            return false;
        }
        bytes.assign(buffer, buffer + n);
        if (from != nullptr)
            *from = ntohl(sa.sin_addr.s_addr);
        if (from_port != nullptr)
            *from_port = ntohs(sa.sin_port);
        return true;
    }
    // Throws away whatever is queued.
    void Drain() const
    {
        Bytes b;
        while (Receive(b))
        {
        }
    }

  private:
    int fd_ = -1;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
};

// --- Connections with a peer in memory -----------------------------------------------------------

// One connection's far end: what the firmware sent, and the segments it is answered with once it
// waits (all of them, then the end of the connection).
struct MemoryConnection
{
    int fd = -1;
    uint32_t address = 0;
    uint32_t port = 0;
    Bytes received;
    std::vector<Bytes> replies;
    bool answered = false;
    bool closed = false;
};

// The peer of every connection the firmware opens while it is installed: each connection is
// answered with the next script of segments (an empty script: the connection is accepted and
// closed at once).
class MemoryPeer
{
  public:
    void Install()
    {
        nxhost::set_connect_hook(
            [this](uint32_t address, uint32_t port)
            {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
                    return -1;
                MemoryConnection c;
                c.fd = pair[1];
                c.address = address;
                c.port = port;
                if (next_ < scripts_.size())
                    c.replies = scripts_[next_];
                next_++;
                connections_.push_back(std::move(c));
                return pair[0];
            });
    }
    void Remove() { nxhost::set_connect_hook(nullptr); }

    // The replies of the next connections, in order; forgets the connections of before.
    void Script(std::vector<std::vector<Bytes>> scripts)
    {
        Close();
        scripts_ = std::move(scripts);
        next_ = 0;
    }
    // A connection the harness made itself (to a listening port).
    void Adopt(int fd, std::vector<Bytes> replies)
    {
        MemoryConnection c;
        c.fd = fd;
        c.replies = std::move(replies);
        connections_.push_back(std::move(c));
    }

    // Takes in what the firmware sent and, once it has stopped to wait, answers. True when
    // something happened.
    bool Step()
    {
        bool acted = false;
        for (MemoryConnection& c : connections_)
        {
            if (c.fd < 0)
                continue;
            static uint8_t buffer[65536];
            for (;;)
            {
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 && !c.closed)
                {
                    c.closed = true; // the firmware closed the connection
                    acted = true;
                }
                if (n <= 0)
                    break;
                c.received.insert(c.received.end(), buffer, buffer + n);
                acted = true;
            }
            if (!c.answered)
            {
                c.answered = true;
                for (const Bytes& segment : c.replies)
                    if (!segment.empty())
                        ::send(c.fd, segment.data(), segment.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(c.fd, SHUT_WR);
                acted = true;
            }
        }
        return acted;
    }
    void Close()
    {
        for (MemoryConnection& c : connections_)
            if (c.fd >= 0)
                ::close(c.fd);
        connections_.clear();
    }
    std::vector<MemoryConnection>& Connections() { return connections_; }
    size_t Opened() const { return next_; }

  private:
    std::vector<std::vector<Bytes>> scripts_;
    size_t next_ = 0;
    std::vector<MemoryConnection> connections_;
};

// --- The remote services' side ----------------------------------------------------------------

// The controller's key pair in KEY.XML (384 bits, made by make_net_seeds.py from its seed 7301),
// put in the flash so that no key is made during a run.
inline const char kControllerKeyXml[] =
    "<RSAKeyValue>\r\n<Modulus>66zU6OmRwEu69e69g+/nfSizyR/m5H62AG8lr4gtT91GFjY2xpFb9P/2Co8DryQT</Modulus>\r\n"
    "<Exponent>AQAB</Exponent>\r\n<P>7pHA4S9XFdG6GDeMne3H80GTP8b+fcZX</P>\r\n"
    "<Q>/OTxsD/8mWB++CBaO5xQKZ0PhVZWN2Kl</Q>\r\n"
    "<D>3+XkqBouhBfuWPMlTRFARWHD3BHY07+j6kBXbYKCTufyiV65ZCCAzfZrHBBzAb8R</D>\r\n</RSAKeyValue>\r\n";

// The service's key pair (512 bits, made by make_net_seeds.py from its seed 5507): its public half
// as a SecurityInit reply carries it, and the private exponent that signs the harness's replies.
inline const char kServicePublicKeyXml[] =
    "<RSAKeyValue><Modulus>rUdBWnPzh8XS+JhG0iT93hw75mH3T5S5nqPx3adSbGsPHenRN71yWw33zoW/"
    "5qbEI20rIOzAwA3IqoYcmHa2Sw=="
    "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
inline const char kServiceModulusHex[] = "ad47415a73f387c5d2f89846d224fdde1c3be661f74f94b99ea3f1dda7526c6b"
                                         "0f1de9d137bd725b0df7ce85bfe6a6c4236d2b20ecc0c00dc8aa861c9876b64b";
inline const char kServicePrivateHex[] = "2057545355a0f68e6dba0871ef77080b14a9f96dff82d2f7722c97500f92cab9"
                                         "41d947942ec2e1157f4f580a1694a04474aff80356a7e72e1b2ad70004e3fc41";

inline void StoreControllerKey()
{
    mon_tfsadd("KEY.XML", nullptr, "", reinterpret_cast<const unsigned char*>(kControllerKeyXml),
               static_cast<int>(std::strlen(kControllerKeyXml)));
    // The running image, whose hash the update client's polls carry (made once).
    static const unsigned char kImage[] = "\x7f"
                                          "ELF running image";
    mon_tfsadd("RW7305916.EXE", nullptr, "", kImage, static_cast<int>(sizeof kImage - 1));
}

inline Bytes FromHex(const char* hex)
{
    Bytes b;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
    {
        const char pair[3] = {hex[i], hex[i + 1], 0};
        b.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return b;
}

// Standard base64 (padding allowed, nothing else); false for other text.
inline bool DecodeBase64(const std::string& text, Bytes& out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (char c : text)
    {
        if (c == '=')
        {
            padding++;
            continue;
        }
        const size_t v = alphabet.find(c);
        if (v == std::string::npos || padding > 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4)
        {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2)
        out.push_back(static_cast<uint8_t>(bits >> 4));
    else if (count == 3)
    {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return count != 1;
}

inline std::string Base64(const Bytes& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const uint32_t n =
        bytes.empty() ? 0 : encode_base64(bytes.data(), text.data(), static_cast<uint32_t>(bytes.size()));
    text.resize(n);
    return text;
}

inline std::string Md5Base64(const Bytes& bytes)
{
    uint8_t digest[16];
    CalculateMD5(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
    return Base64(Bytes(digest, digest + 16));
}

// The service's signature of a token (PKCS #1 v1.5 block with the SHA-1 DigestInfo around the
// token's own bytes), as base64.
inline std::string SignToken(const std::string& token);

// The same, remembered for the tokens met before (the exponentiation is slow).
inline std::string ServiceSignature(const std::string& token)
{
    static std::map<std::string, std::string> known;
    auto it = known.find(token);
    if (it != known.end())
        return it->second;
    if (known.size() > 1000)
        known.clear();
    return known[token] = SignToken(token);
}

inline std::string SignToken(const std::string& token)
{
    static const uint8_t kDigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    const Bytes n = FromHex(kServiceModulusHex);
    const Bytes d = FromHex(kServicePrivateHex);
    const size_t k = n.size();
    Bytes value;
    if (!DecodeBase64(token, value) || value.size() + sizeof kDigestInfo + 11 > k)
        return "AAAA";
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t tail = sizeof kDigestInfo + value.size();
    block[k - tail - 1] = 0x00;
    std::memcpy(&block[k - tail], kDigestInfo, sizeof kDigestInfo);
    if (!value.empty())
        std::memcpy(&block[k - value.size()], value.data(), value.size());
    vlong m, vn, vd;
    m.load_bytes(block.data(), static_cast<unsigned>(k));
    vn.load_bytes(n.data(), static_cast<unsigned>(n.size()));
    vd.load_bytes(d.data(), static_cast<unsigned>(d.size()));
    const vlong sig = modexp(m, vd, vn);
    Bytes out(k);
    sig.store_bytes(out.data(), static_cast<unsigned>(k));
    return Base64(out);
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// The value of a reply header line (name compared without case), or "" when there is none.
inline std::string HeaderValue(const std::string& header, const std::string& name)
{
    size_t line = 0;
    while (line < header.size())
    {
        const size_t end = header.find('\n', line);
        const std::string text =
            header.substr(line, end == std::string::npos ? std::string::npos : end - line);
        if (text.size() > name.size() && strncasecmp(text.c_str(), name.c_str(), name.size()) == 0)
        {
            const size_t blank = text.find(' ');
            if (blank != std::string::npos)
            {
                std::string value = text.substr(blank + 1);
                if (!value.empty() && value.back() == '\r')
                    value.pop_back();
                return value;
            }
        }
        if (end == std::string::npos)
            break;
        line = end + 1;
    }
    return "";
}

// A service's replies as an input gives them: connections separated by "<<CONN>>", each a list
// of segments. Values a fuzzer cannot work out are written as marks that the harness fills in:
// "@LEN@" the reply body's length, "@MD5@" its base64 MD5 (a chunk's hash), "@SIGN@" the
// service's signature of the reply's CallAuthorization token (of default_token when the reply
// carries none), "@IMAGESIZE@" and "@IMAGEMD5@" the length and base64 MD5 of the bodies of the
// replies whose header has the "@MD5@" mark, joined (an image offered in a poll reply and sent in
// chunks).
inline const std::string kConnectionMark = "<<CONN>>";

inline std::vector<std::vector<Bytes>> ServiceReplies(const uint8_t* data, size_t size,
                                                      const std::string& default_token)
{
    std::vector<std::vector<std::string>> connections;
    const std::string all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0;;)
    {
        const size_t next = all.find(kConnectionMark, at);
        const std::string part = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::vector<std::string> segments;
        for (const Bytes& b : Split(reinterpret_cast<const uint8_t*>(part.data()), part.size()))
            segments.push_back(Text(b));
        connections.push_back(std::move(segments));
        if (next == std::string::npos)
            break;
        at = next + kConnectionMark.size();
    }
    auto body_of = [](const std::vector<std::string>& segments)
    {
        std::string joined;
        for (const std::string& s : segments)
            joined += s;
        const size_t end = joined.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : joined.substr(end + 4);
    };
    std::string image;
    for (const std::vector<std::string>& segments : connections)
        if (segments[0].find("@MD5@") != std::string::npos)
            image += body_of(segments);
    const Bytes image_bytes(image.begin(), image.end());
    const std::string image_size = std::to_string(image.size());
    const std::string image_md5 = Md5Base64(image_bytes);
    std::vector<std::vector<Bytes>> replies;
    for (std::vector<std::string>& segments : connections)
    {
        for (std::string& s : segments)
        {
            ReplaceAll(s, "@IMAGESIZE@", image_size);
            ReplaceAll(s, "@IMAGEMD5@", image_md5);
        }
        const std::string body = body_of(segments);
        std::string& first = segments[0];
        if (first.find('@') != std::string::npos)
        {
            ReplaceAll(first, "@LEN@", std::to_string(body.size()));
            if (first.find("@MD5@") != std::string::npos)
                ReplaceAll(first, "@MD5@", Md5Base64(Bytes(body.begin(), body.end())));
            if (first.find("@SIGN@") != std::string::npos)
            {
                std::string token = HeaderValue(first, "callauthorization");
                if (token.empty())
                    token = default_token;
                ReplaceAll(first, "@SIGN@", ServiceSignature(token));
            }
        }
        std::vector<Bytes> out;
        for (const std::string& s : segments)
            out.emplace_back(s.begin(), s.end());
        replies.push_back(std::move(out));
    }
    return replies;
}

} // namespace netfuzz
