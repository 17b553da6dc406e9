// The link of a test namespace, through route netlink: the instance's address on the
// interface, the gateway as the default route, and the dynamic ARP list taken from the
// interface's neighbour table. The addresses the stack puts on the link carry the label
// "<link>:signfw", so that a later run knows them for its own and takes them off again.
#include "netstack_internal.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// One netlink message with room for its attributes. The union is as large as its largest members,
// 12 bytes, while ifaddrmsg takes 8, so attributes of an address request start inside the union
// rather than at `attributes`. nlmsg_len, not the field, marks where the next one goes.
struct Request
{
    nlmsghdr header;
    union
    {
        ifaddrmsg addr;
        rtmsg route;
        ndmsg neigh;
    };
    uint8_t attributes[256];
};

// Appends one attribute at the aligned end of the message, so nlmsg_len must already cover the
// fixed part. There is no bounds check: callers have to keep the sum within the buffer.
void add_attribute(Request& r, uint16_t type, const void* data, size_t len)
{
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
    rta->rta_type = type;
    // rta_len holds the unpadded length while the message grows by the padded one. The 13 bytes of
    // "wlan0:signfw" with its NUL give rta_len 17, and nlmsg_len moves on by 20.
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    r.header.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(rta->rta_len));
}

// For IPv4 addresses: callers keep them in host order, netlink carries them in network order.
void add_u32_be(Request& r, uint16_t type, uint32_t host_order)
{
    uint32_t v = htonl(host_order);
    add_attribute(r, type, &v, sizeof v);
}

// Sends one request and reads its acknowledgement; true when the kernel reported success.
bool transact(Request& r)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // The flags are or-ed in, so that NLM_F_CREATE and NLM_F_REPLACE set by the caller survive.
    // Without NLM_F_ACK the kernel would not answer a successful change and the recv below would
    // wait.
    r.header.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    r.header.nlmsg_seq = 1;
    bool ok = false;
    if (::send(fd, &r, r.header.nlmsg_len, 0) == static_cast<ssize_t>(r.header.nlmsg_len))
    {
        uint8_t buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
        {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            // The kernel acknowledges with the same message type it uses for failures; error 0
            // means success, a negative errno means refusal.
            if (NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == NLMSG_ERROR)
                ok = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Sends a dump request and hands every message of the answer to `each`, until the dump ends.
template <class Each> void dump(Request& r, Each each)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    // Unlike in transact, the flags are overwritten, so whatever the caller put there is lost.
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (::send(fd, &r, r.header.nlmsg_len, 0) == static_cast<ssize_t>(r.header.nlmsg_len))
    {
        uint8_t buf[16384];
        bool done = false;
        while (!done)
        {
            // A dump may span several datagrams, each with several messages, hence the two loops.
            // `each` gets a pointer into buf, which the next recv overwrites, so it has to copy
            // what it wants to keep.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            size_t len = static_cast<size_t>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
            {
                // An error ends the dump like a regular end does; the caller is not told and keeps
                // the entries it has seen so far.
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                {
                    done = true;
                    break;
                }
                each(h);
            }
        }
    }
    ::close(fd);
}

int prefix_length(uint32_t mask)
{
    int n = 0;
    while (mask & 0x80000000u)
    {
        n++;
        mask <<= 1;
    }
    return n;
}

// The label of the addresses the stack sets ("" when the link's name leaves no room for it).
std::string own_label(const std::string& ifname)
{
    // IFNAMSIZ is 16 with the NUL, and the suffix takes 7 characters, so interface names of up to
    // 8 characters get a label.
    const std::string label = ifname + ":signfw";
    return label.size() < IFNAMSIZ ? label : "";
}

// Adds or deletes one IPv4 address, depending on `type`. Address and mask are in host order; with
// an empty label no label attribute is sent.
bool change_address(uint16_t type, uint16_t flags, unsigned index, uint32_t address, uint32_t mask,
                    const std::string& label = "")
{
    Request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    r.header.nlmsg_type = type;
    r.header.nlmsg_flags = flags;
    r.addr.ifa_family = AF_INET;
    r.addr.ifa_prefixlen = static_cast<uint8_t>(prefix_length(mask));
    r.addr.ifa_index = index;
    add_u32_be(r, IFA_LOCAL, address);
    add_u32_be(r, IFA_ADDRESS, address);
    if (mask != 0xFFFFFFFFu && mask != 0)
        add_u32_be(r, IFA_BROADCAST, address | ~mask);
    if (!label.empty())
        add_attribute(r, IFA_LABEL, label.c_str(), label.size() + 1);
    return transact(r);
}

} // namespace

namespace nxk
{

// Replaces the old address with the new one; address 0 means only take the old one off. False when
// the interface does not exist or the kernel refuses the new address.
bool link_set_address(const std::string& ifname, uint32_t old_address, uint32_t old_mask, uint32_t address,
                      uint32_t mask)
{
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0)
        return false;
    // A changed mask alone also calls for a delete, since the kernel keeps the same address with
    // another prefix as a separate entry. The result is ignored: the old address may already be
    // gone.
    if (old_address != 0 && (old_address != address || old_mask != mask))
        change_address(RTM_DELADDR, 0, index, old_address, old_mask);
    if (address == 0)
        return true;
    // NLM_F_REPLACE lets the request succeed when the same address and prefix are already set,
    // which is the case when nothing changed and the delete was skipped.
    return change_address(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, address, mask, own_label(ifname));
}

// Finds the addresses by their label. An interface whose name is too long for a label is left
// alone, because its addresses could not be told apart.
void link_remove_own_addresses(const std::string& ifname)
{
    const unsigned index = ::if_nametoindex(ifname.c_str());
    const std::string label = own_label(ifname);
    if (index == 0 || label.empty())
        return;
    Request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    r.header.nlmsg_type = RTM_GETADDR;
    r.addr.ifa_family = AF_INET;
    // Matches are gathered first and deleted after the dump, so the table does not change while
    // the kernel is still listing it.
    std::vector<std::pair<uint32_t, int>> own; // address, prefix length
    dump(r,
         [&](nlmsghdr* h)
         {
             auto* ifa = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
             // The request does not narrow the dump to one link, so entries of other interfaces
             // are dropped here.
             if (h->nlmsg_type != RTM_NEWADDR || ifa->ifa_index != index)
                 return;
             uint32_t address = 0;
             bool labelled = false;
             int alen = static_cast<int>(IFA_PAYLOAD(h));
             for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
             {
                 if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4)
                     address = ntohl(*static_cast<const uint32_t*>(RTA_DATA(a)));
                 else if (a->rta_type == IFA_LABEL)
                     labelled = label == static_cast<const char*>(RTA_DATA(a));
             }
             if (labelled && address != 0)
                 own.push_back({address, ifa->ifa_prefixlen});
         });
    // Turns the prefix back into a mask, 24 into 0xFFFFFF00. Prefix 0 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    for (const auto& [address, prefix] : own)
        change_address(RTM_DELADDR, 0, index, address, prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix));
}

// Sets the default route through `gateway`, or deletes the default route of this interface when
// `gateway` is 0. No destination attribute is added and rtm_dst_len stays 0, which is what makes
// it the default route.
bool link_set_gateway(const std::string& ifname, uint32_t gateway)
{
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0)
        return false;
    Request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    r.header.nlmsg_type = gateway != 0 ? RTM_NEWROUTE : RTM_DELROUTE;
    r.header.nlmsg_flags = gateway != 0 ? NLM_F_CREATE | NLM_F_REPLACE : 0;
    r.route.rtm_family = AF_INET;
    r.route.rtm_table = RT_TABLE_MAIN;
    // On a delete the kernel compares protocol, scope and type as well, so these values have to be
    // the same for setting and removing.
    r.route.rtm_protocol = RTPROT_BOOT;
    r.route.rtm_scope = RT_SCOPE_UNIVERSE;
    r.route.rtm_type = RTN_UNICAST;
    if (gateway != 0)
        add_u32_be(r, RTA_GATEWAY, gateway);
    // An interface index travels in native byte order, so it must not go through add_u32_be.
    uint32_t oif = index;
    add_attribute(r, RTA_OIF, &oif, sizeof oif);
    return transact(r);
}

// Rebuilds the list from scratch on each call. It is emptied first, so every early return leaves
// an empty list and a zero count instead of old entries.
void refresh_arp_list(NX_IP* ip)
{
    ip->nx_ip_arp_dynamic_list = nullptr;
    ip->nx_ip_arp_dynamic_active_count = 0;
    const std::string ifname = nxhost::link_interface();
    if (ifname.empty() || ip->nx_ip_arp_cache_memory == nullptr)
        return;
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0)
        return;
    Request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    r.header.nlmsg_type = RTM_GETNEIGH;
    r.neigh.ndm_family = AF_INET;
    std::vector<NX_ARP> found;
    dump(r,
         [&](nlmsghdr* h)
         {
             auto* nd = reinterpret_cast<ndmsg*>(NLMSG_DATA(h));
             // Keeps the states in which the kernel holds a usable hardware address; unresolved
             // and failed neighbours are left out.
             if (nd->ndm_ifindex != static_cast<int>(index) ||
                 !(nd->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)))
                 return;
             NX_ARP e{};
             bool have_ip = false, have_mac = false;
             int alen = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
             for (auto* a =
                      reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
                  RTA_OK(a, alen); a = RTA_NEXT(a, alen))
             {
                 const auto* d = static_cast<const uint8_t*>(RTA_DATA(a));
                 if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
                 {
                     // Both addresses are assembled from bytes into host-order numbers. The MAC is
                     // split 2 + 4: 02:11:22:33:44:55 becomes msw 0x0211 and lsw 0x22334455.
                     e.nx_arp_ip_address = static_cast<ULONG>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
                     have_ip = true;
                 }
                 else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6)
                 {
                     e.nx_arp_physical_address_msw = static_cast<ULONG>(d[0]) << 8 | d[1];
                     e.nx_arp_physical_address_lsw =
                         static_cast<ULONG>(d[2]) << 24 | d[3] << 16 | d[4] << 8 | d[5];
                     have_mac = true;
                 }
             }
             // An entry needs both halves; one without a 4-byte IP or a 6-byte MAC is dropped.
             if (have_ip && have_mac)
                 found.push_back(e);
         });
    // The list lives in the cache memory the firmware gave, as far as it reaches.
    NX_ARP* cache = ip->nx_ip_arp_cache_memory;
    // With 10 neighbours and room for 4, the first 4 in dump order are kept and the rest ignored.
    const size_t count = std::min<size_t>(found.size(), ip->nx_ip_arp_cache_entries);
    for (size_t i = 0; i < count; ++i)
    {
        cache[i] = found[i];
        // The links point into the cache itself, not into `found`, which is gone after the return.
        // The last entry ends the chain with null.
        cache[i].nx_arp_pool_next = i + 1 < count ? &cache[i + 1] : nullptr;
    }
    ip->nx_ip_arp_dynamic_list = count > 0 ? cache : nullptr;
    ip->nx_ip_arp_dynamic_active_count = static_cast<ULONG>(count);
}

} // namespace nxk

// --- ARP on a namespace link --------------------------------------------------------------------

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/ioctl.h>

#include <fstream>

namespace
{

// Length of an ARP message for Ethernet and IPv4: 8 fixed bytes plus two pairs of a 6-byte MAC and
// a 4-byte IP.
constexpr size_t kArpSize = 28;

// Reads the interface's hardware address; `mac` is written only on success. The socket carries no
// traffic, the ioctl just needs a descriptor.
bool own_mac(const std::string& ifname, uint8_t mac[6])
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    // Copies at most 15 characters into the zeroed struct, so the name stays terminated.
    std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    ::close(fd);
    if (ok)
        std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return ok;
}

} // namespace

namespace nxk
{

// Returns a non-blocking socket bound to this one interface, or -1; the caller has to close it.
// With SOCK_DGRAM the kernel adds and strips the Ethernet header, so buffers begin at the ARP
// message itself.
int open_arp_socket(const std::string& ifname)
{
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0)
        return -1;
    int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0)
        return -1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ARP);
    sll.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the ARP message held in the driver request's packet. Only the first 28 bytes go out,
// anything after them is cut off, and a shorter packet is refused. The packet is only read here,
// not released.
bool link_arp_send(int fd, const std::string& ifname, const NX_IP_DRIVER* request)
{
    const NX_PACKET* p = request->nx_ip_driver_packet;
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (fd < 0 || p == nullptr || index == 0)
        return false;
    std::vector<uint8_t> body = packet_bytes(p);
    if (body.size() < kArpSize)
        return false;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ARP);
    sll.sll_ifindex = static_cast<int>(index);
    sll.sll_halen = 6;
    const ULONG msw = request->nx_ip_driver_physical_address_msw;
    const ULONG lsw = request->nx_ip_driver_physical_address_lsw;
    // A response with a known target goes to that MAC alone; requests, and responses with an
    // all-zero target, are broadcast.
    if (request->nx_ip_driver_command == NX_LINK_ARP_RESPONSE_SEND && (msw != 0 || lsw != 0))
    {
        const uint8_t mac[6] = {static_cast<uint8_t>(msw >> 8),  static_cast<uint8_t>(msw),
                                static_cast<uint8_t>(lsw >> 24), static_cast<uint8_t>(lsw >> 16),
                                static_cast<uint8_t>(lsw >> 8),  static_cast<uint8_t>(lsw)};
        std::memcpy(sll.sll_addr, mac, 6);
    }
    else
    {
        std::memset(sll.sll_addr, 0xFF, 6);
    }
    txhost::peer_traffic();
    return ::sendto(fd, body.data(), kArpSize, 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) ==
           static_cast<ssize_t>(kArpSize);
}

// Drains the socket, counts what came in, and returns true if any message showed the watched
// address in use by another MAC. One hit is enough, but the loop goes on so that the counters
// cover all waiting messages.
bool arp_input(NX_IP* ip, int fd, const std::string& ifname)
{
    uint8_t mine[6] = {};
    own_mac(ifname, mine);
    bool claimed = false;
    for (;;)
    {
        uint8_t buf[256];
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // The normal way out: with nothing left to read, MSG_DONTWAIT makes recvfrom fail. Any
        // other receive error ends the loop too.
        if (n < 0)
            return claimed;
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        txhost::peer_traffic();
        // Bytes 4 and 5 are the hardware and protocol address lengths. The fixed offsets used
        // below hold only for 6 and 4.
        if (n < static_cast<ssize_t>(kArpSize) || buf[4] != 6 || buf[5] != 4)
        {
            ip->nx_ip_arp_invalid_messages++;
            continue;
        }
        const uint16_t op = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
        if (op == 1)
            ip->nx_ip_arp_requests_received++;
        else if (op == 2)
            ip->nx_ip_arp_responses_received++;
        // The sender's MAC is at bytes 8 to 13 and its IP at 14 to 17; C0 A8 01 0A reads as
        // 0xC0A8010A, host order like the watched address.
        const uint8_t* sender_mac = buf + 8;
        const uint32_t sender_ip =
            static_cast<uint32_t>(buf[14]) << 24 | buf[15] << 16 | buf[16] << 8 | buf[17];
        const uint32_t watched = ip->nx_ip_arp_collision_address;
        // Requests and responses both count as a claim, since each names its sender. A watched
        // address of 0 turns the check off.
        if (watched != 0 && sender_ip == watched && std::memcmp(sender_mac, mine, 6) != 0)
            claimed = true;
    }
}

bool set_echo_answers(bool host_answers)
{
    std::ofstream f("/proc/sys/net/ipv4/icmp_echo_ignore_all");
    // The kernel's switch says "ignore", so the flag is inverted: true writes 0. If the file
    // cannot be opened, the stream is in a failed state and the result is false.
    f << (host_answers ? "0\n" : "1\n");
    return static_cast<bool>(f);
}

} // namespace nxk

// --- Frames from a link driver's receive path --------------------------------------------------

namespace
{

// The one hook shared by all receive entry points, created on first use. Callers must hold the
// lock of nxk::S() while they use the reference.
nxhost::LinkReceiveHook& receive_hook()
{
    static nxhost::LinkReceiveHook hook;
    return hook;
}

// Offers the packet to the hook. A hook that returns true has taken the packet over; without a
// hook, or when it returns false, the packet is released here, so it must not release it itself in
// that case.
void link_receive(nxhost::LinkFrame kind, NX_IP* ip, NX_PACKET* packet)
{
    if (packet == nullptr)
        return;
    nxhost::LinkReceiveHook hook;
    {
        nxk::Lock lk(nxk::S().mu);
        // The hook is copied under the lock and called after it is dropped, so it may take the
        // lock itself, and replacing it meanwhile does not disturb a running call.
        hook = receive_hook();
    }
    if (hook && hook(kind, ip, packet))
        return;
    nx_packet_release(packet);
}

} // namespace

// Replaces the previous hook; an empty one makes link_receive release every packet. A call already
// under way finishes with the old hook.
void nxhost::set_link_receive_hook(LinkReceiveHook hook)
{
    nxk::Lock lk(nxk::S().mu);
    receive_hook() = std::move(hook);
}

// This and the two functions below differ only in the frame kind passed on. Each hands its packet
// over for good: the driver must not touch it afterwards.
VOID _nx_ip_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet)
{
    link_receive(nxhost::LinkFrame::Ip, ip, packet);
}

VOID _nx_arp_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet)
{
    link_receive(nxhost::LinkFrame::Arp, ip, packet);
}

VOID _nx_rarp_packet_deferred_receive(NX_IP* ip, NX_PACKET* packet)
{
    link_receive(nxhost::LinkFrame::Rarp, ip, packet);
}
