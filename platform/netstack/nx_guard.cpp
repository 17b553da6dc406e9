// The outgoing-traffic guard and the layer's host settings: the bind address, the allowed
// networks and the link of a test namespace. A refused destination gets one line on standard
// error and is treated as one that never answers.
#include "netstack_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <set>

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
    if (!named && (::stat("/proc/1/ns/net", &first) != 0 || (own.st_dev == first.st_dev && own.st_ino == first.st_ino)))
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

} // namespace nxk
