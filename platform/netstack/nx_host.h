// Host side of the TCP/IP stack: where firmware ports are bound, which destinations outgoing
// traffic may reach, and the link a test namespace gives the stack. Firmware code never
// includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct NX_IP_STRUCT;
struct NX_PACKET_STRUCT;

namespace nxhost
{

// Addresses are host-order u32 with the first dotted part in the most significant byte.
std::string format_address(uint32_t address);
bool parse_address(const std::string& text, uint32_t& address);

// Every firmware bind (TCP listen, TCP client, UDP) is a host bind on this address
// (127.0.0.1 by default; 0.0.0.0 inside a test namespace, where broadcasts must arrive).
void set_bind_address(uint32_t address);
uint32_t bind_address();
// Why the host cannot bind on an address ("" when it can; 0.0.0.0 always can).
std::string bind_address_problem(uint32_t address);
// The program lists the ports it serves once they are up ("TCP 3001, UDP 3702 on 127.0.0.1");
// each port once.
void set_port_listing(bool on);
// Where the stack's lines for the user (the port listing) go: the host program gives the
// console's. Without one they go to standard output.
using LineSink = std::function<void(const std::string& line)>;
void set_line_sink(LineSink sink);

// The guard: connects, datagrams, pings, broadcasts and multicasts go only to 127.0.0.0/8 and
// to the networks allowed here ("a.b.c.d/n"). Returns false with a reason for a bad text.
bool allow_network(const std::string& cidr, std::string* error = nullptr);
void clear_allowed_networks();
// Whether a destination may be reached. Limited broadcast and multicast are allowed when an
// allowed network holds an address of this host's interfaces, or the namespace link has no
// address yet while networks are allowed (DHCP discovery).
bool destination_allowed(uint32_t address);
// Lines written to standard error for refused destinations (one per kind of traffic and
// destination).
std::vector<std::string> refusal_lines();

// The link of a test namespace: when set, nx_ip_address_set puts the address on this
// interface and nx_ip_gateway_address_set makes the gateway its default route; the ARP list
// follows the interface's neighbour table.
void set_link_interface(const std::string& name);
std::string link_interface();
// The link of a test namespace the program was started in (`ip netns exec`): its one
// interface besides loopback, when the process's network namespace is not that of process 1.
// "" elsewhere, so a host's own interfaces are never configured.
std::string namespace_link();

// Failures a test asks for: the next `count` calls of the kind fail with the status before
// doing anything, as the board's stack fails when it runs out of a resource.
enum class Fault
{
    PacketPoolCreate, // nx_packet_pool_create
    IpCreate,         // nx_ip_create
};
void inject_fault(Fault fault, uint32_t status, int count = 1);

// Frames a link driver hands to the stack's receive entries. A hook, when set, sees each one
// (in interrupt context) and takes the packet when it returns true; otherwise the packet goes
// back to its pool.
enum class LinkFrame
{
    Ip,
    Arp,
    Rarp,
};
using LinkReceiveHook = std::function<bool(LinkFrame, NX_IP_STRUCT*, NX_PACKET_STRUCT*)>;
void set_link_receive_hook(LinkReceiveHook hook);

// Connections with a peer in memory, for fuzzing and for tests that play the far end themselves.
// While the hook is set, every client connect asks it first: a descriptor it returns (its own end
// being the peer's) becomes the connection, and the firmware's sends, receives and disconnect go
// through it; -1 lets the connect go to the network. A SOCK_SEQPACKET socket pair keeps each of
// the peer's writes one received segment.
using ConnectHook = std::function<int(uint32_t address, uint32_t port)>;
void set_connect_hook(ConnectHook hook);
// A connection request from a peer in memory to a TCP port the instance listens on: the peer's
// end of a SOCK_SEQPACKET socket pair whose other end the listening socket accepts (-1 when
// nothing listens on the port).
int connect_in_memory(NX_IP_STRUCT* ip, uint32_t port);

// Closes every host descriptor and forgets every stack object, for tests that run several
// cases in one process (after txhost::reset_for_tests).
void reset_for_tests();

} // namespace nxhost
