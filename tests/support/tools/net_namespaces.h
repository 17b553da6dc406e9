// A pair of network namespaces for tests that need a real link: the controller's namespace and
// a peer namespace joined by a veth pair on a private /24. Peers (dnsmasq, chronyd, Python) run
// in the peer namespace; the test enters the controller's namespace itself. Everything is
// removed when the pair goes, and pairs left by a test process that died are removed by the
// next one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

// A loopback address of this test process's own (127.x.y.z from its pid), so that every
// in-process controller binds the system's own port numbers without meeting another test's.
uint32_t OwnLoopbackAddress();

class NamespacePair
{
  public:
    // Why namespace tests cannot run here ("" when they can): they need root and iproute2.
    static std::string Unavailable();

    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& controller_ns() const { return controller_ns_; }
    const std::string& peer_ns() const { return peer_ns_; }
    const std::string& controller_link() const { return controller_link_; }
    const std::string& peer_link() const { return peer_link_; }
    // The private network ("10.x.y.0/24"), the peer's address on it (.1) and a free address
    // for the controller (.2). Addresses as host-order u32, first part most significant.
    std::string subnet() const;
    uint32_t peer_address() const { return network_ | 1u; }
    uint32_t controller_address() const { return network_ | 2u; }
    static std::string Text(uint32_t address);

    // Moves the calling host thread (and threads it creates afterwards) into the controller's
    // namespace.
    bool EnterController();

    // Starts a program in the peer namespace (in the foreground, so the pid is the program's);
    // it is ended by pid when the pair goes. Returns the pid, or -1.
    pid_t StartInPeer(const std::vector<std::string>& argv, const std::string& log_file = "");
    // dnsmasq on the peer link: DHCP leases .50-.99 with the peer as router and DNS server,
    // and DNS answering the given host names with the peer's address.
    pid_t StartDnsmasq(const std::vector<std::string>& host_names = {});
    // chronyd serving local-stratum NTP on the peer's address, leaving the host's clock alone.
    pid_t StartChronyd();
    // A scratch folder of the pair (leases, configuration, logs).
    const std::string& dir() const { return dir_; }

    // Packets the controller's side of the veth has sent (from `ip -s link`).
    uint64_t ControllerTxPackets() const;

  private:
    std::string controller_ns_, peer_ns_, controller_link_, peer_link_, dir_, error_;
    uint32_t network_ = 0;
    std::vector<pid_t> started_;
};

} // namespace testsupport
