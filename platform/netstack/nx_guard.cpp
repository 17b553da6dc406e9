// The outgoing-traffic guard and the layer's host settings: the bind address, the allowed
// networks and the link of a test namespace. A refused destination gets one line on standard
// error and is treated as one that never answers. Also what the user hears of the ports: one
// line for each port the host would not bind, and a listing of the ports once they are up.
#include "netstack_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace
{

struct Network
{
    uint32_t address;
    uint32_t mask;
};

struct Settings
{
    std::mutex mu;
    uint32_t bind_address = 0x7F000001u;
    std::vector<Network> allowed;
    std::set<std::pair<std::string, uint32_t>> refused; // what was refused, where to
    std::vector<std::string> lines;
    std::string link;
    // Ports: the failures told (protocol, port, error), the ports listed, those bound since the
    // last listing and the threads that bound them.
    bool list_ports = false;
    std::set<std::tuple<std::string, UINT, int>> unbound;
    std::set<std::pair<std::string, UINT>> listed;
    std::vector<std::pair<std::string, UINT>> to_list;
    std::vector<TX_THREAD*> binders;
    nxhost::LineSink line_sink;
};

Settings& G()
{
    static Settings g;
    return g;
}

bool in(const Network& n, uint32_t address)
{
    return (address & n.mask) == n.address;
}

bool is_loopback(uint32_t address)
{
    return (address >> 24) == 127;
}

// Whether a broadcast or multicast leaves only into an allowed network: some interface of
// this host has an address in a network the caller allowed, or the stack's namespace link has
// no address yet (a DHCP discovery on the test's own link).
bool link_into_allowed_network(const std::vector<Network>& allowed, const std::string& link)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    bool link_has_address = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next)
    {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (is_loopback(addr))
            continue;
        if (!link.empty() && link == a->ifa_name)
            link_has_address = true;
        for (const Network& n : allowed)
            if (n.mask != 0 && in(n, addr))
                found = true;
    }
    ::freeifaddrs(list);
    return found || (!link.empty() && !link_has_address && !allowed.empty());
}

// The ports clients of the firmware take at random (and take again when one is busy): neither
// told when busy nor listed.
bool random_client_port(const std::string& protocol, UINT port)
{
    return protocol == "UDP" && port >= 49152;
}

} // namespace

namespace nxhost
{

std::string format_address(uint32_t a)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

bool parse_address(const std::string& text, uint32_t& address)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

void set_bind_address(uint32_t address)
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().bind_address = address;
}

uint32_t bind_address()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().bind_address;
}

bool allow_network(const std::string& cidr, std::string* error)
{
    auto fail = [&](const std::string& why)
    {
        if (error != nullptr)
            *error = why;
        return false;
    };
    size_t slash = cidr.find('/');
    std::string addr_text = cidr.substr(0, slash);
    uint32_t address = 0;
    if (!parse_address(addr_text, address))
        return fail("'" + cidr + "' is not a network a.b.c.d/n");
    int bits = 32;
    if (slash != std::string::npos)
    {
        std::string b = cidr.substr(slash + 1);
        char* end = nullptr;
        long v = b.empty() ? -1 : std::strtol(b.c_str(), &end, 10);
        if (b.empty() || *end != '\0' || v < 0 || v > 32)
            return fail("'" + cidr + "' has a bad prefix length (0-32)");
        bits = static_cast<int>(v);
    }
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    std::lock_guard<std::mutex> lk(G().mu);
    G().allowed.push_back({address & mask, mask});
    return true;
}

void clear_allowed_networks()
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().allowed.clear();
    G().refused.clear();
    G().lines.clear();
}

bool destination_allowed(uint32_t address)
{
    if (is_loopback(address))
        return true;
    std::vector<Network> allowed;
    std::string link;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        allowed = G().allowed;
        link = G().link;
    }
    if (address == 0xFFFFFFFFu || (address >> 28) == 0xE)
        return link_into_allowed_network(allowed, link);
    for (const Network& n : allowed)
        if (in(n, address))
            return true;
    return false;
}

std::vector<std::string> refusal_lines()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().lines;
}

std::string bind_address_problem(uint32_t address)
{
    if (address == 0)
        return "";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int error = errno;
    ::close(fd);
    if (bound == 0)
        return "";
    if (error == EADDRNOTAVAIL)
        return "no interface of this host has this address";
    return std::strerror(error);
}

void set_port_listing(bool on)
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().list_ports = on;
}

void set_line_sink(LineSink sink)
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().line_sink = std::move(sink);
}

void set_link_interface(const std::string& name)
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().link = name;
}

std::string link_interface()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().link;
}

std::string namespace_link()
{
    struct stat own
    {
    }, first{};
    if (::stat("/proc/self/ns/net", &own) != 0)
        return "";
    // A namespace made by `ip netns add` is a test namespace; so is any namespace other than
    // process 1's (which a sandbox may not let us look at).
    bool named = false;
    if (DIR* dir = ::opendir("/run/netns"))
    {
        while (struct dirent* e = ::readdir(dir))
        {
            struct stat st
            {
            };
            const std::string path = std::string("/run/netns/") + e->d_name;
            if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && st.st_dev == own.st_dev &&
                st.st_ino == own.st_ino)
                named = true;
        }
        ::closedir(dir);
    }
    if (!named &&
        (::stat("/proc/1/ns/net", &first) != 0 || (own.st_dev == first.st_dev && own.st_ino == first.st_ino)))
        return "";
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr)
        return "";
    std::string link;
    int links = 0;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
        if (std::string(n->if_name) != "lo")
        {
            link = n->if_name;
            ++links;
        }
    ::if_freenameindex(names);
    return links == 1 ? link : "";
}

} // namespace nxhost

namespace nxk
{

bool guard_allows(uint32_t address, const char* what)
{
    if (nxhost::destination_allowed(address))
        return true;
    std::string line;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        if (!G().refused.insert({what, address}).second)
            return false;
        line = "netstack: " + std::string(what) + " to " + nxhost::format_address(address) +
               " refused: outside loopback and the --net-allow networks";
        G().lines.push_back(line);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return false;
}

void report_unbound_port(const char* protocol, UINT port, int error, const char* consequence)
{
    if (random_client_port(protocol, port))
        return;
    const std::string address = nxhost::format_address(nxhost::bind_address());
    {
        std::lock_guard<std::mutex> lk(G().mu);
        if (!G().unbound.insert({protocol, port, error}).second)
            return;
    }
    if (error == EADDRINUSE)
        std::fprintf(stderr, "netstack: %s port %u on %s is in use by another program; %s\n", protocol, port,
                     address.c_str(), consequence);
    else
        std::fprintf(stderr, "netstack: %s port %u on %s cannot be bound (%s); %s\n", protocol, port,
                     address.c_str(), std::strerror(error), consequence);
    std::fflush(stderr);
}

void note_bound_port(const char* protocol, UINT port)
{
    if (port == 0 || random_client_port(protocol, port))
        return;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        if (!G().list_ports)
            return;
    }
    // The binding thread (null outside a thread) tells when this bring-up is over.
    TX_THREAD* binder = txhost::current_context() == txhost::Context::Thread ? tx_thread_identify() : nullptr;
    std::lock_guard<std::mutex> lk(G().mu);
    if (!G().list_ports || !G().listed.insert({protocol, port}).second)
        return;
    G().to_list.push_back({protocol, port});
    if (binder != nullptr)
        G().binders.push_back(binder);
}

void list_ports_when_up()
{
    std::vector<std::pair<std::string, UINT>> ports;
    std::vector<TX_THREAD*> binders;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        if (G().to_list.empty())
            return;
        binders = G().binders;
    }
    // The ports are up once every thread that bound some has gone on to wait (or ended): a
    // thread still ready may be in the middle of binding more.
    for (TX_THREAD* thread : binders)
    {
        UINT state = TX_COMPLETED;
        if (tx_thread_info_get(thread, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr) == TX_SUCCESS &&
            state == TX_READY)
            return;
    }
    std::string address;
    nxhost::LineSink sink;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        ports.swap(G().to_list);
        G().binders.clear();
        address = nxhost::format_address(G().bind_address);
        sink = G().line_sink;
    }
    // "TCP 3001 3017, UDP 3702 on 127.0.0.1", as the serial ports' lines name their terminals.
    std::sort(ports.begin(), ports.end());
    std::string line;
    for (size_t i = 0; i < ports.size(); ++i)
    {
        if (i == 0 || ports[i].first != ports[i - 1].first)
            line += (i == 0 ? "" : ", ") + ports[i].first;
        line += " " + std::to_string(ports[i].second);
    }
    line += " on " + address + (address == "0.0.0.0" ? " (every address)" : "");
    if (sink)
        sink(line);
    else
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

void forget_port_reports()
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().unbound.clear();
    G().listed.clear();
    G().to_list.clear();
    G().binders.clear();
}

} // namespace nxk
