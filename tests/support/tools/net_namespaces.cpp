// Network namespace pairs for tests: made with iproute2, entered with setns, removed always.
#include "net_namespaces.h"

#include "file_tools.h"
#include "process_tools.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport
{

namespace
{

// Builds two network namespaces joined by a veth link, one for the controller and one for its
// peer, and runs programs such as dnsmasq and chronyd in the peer. The constructor does the whole
// setup and records a failure in error_; EnterController and StartInPeer refuse to work when ok()
// is false. The pid in the namespace names keeps test processes apart and lets RemoveStalePairs
// find what dead ones left behind. Started processes are remembered, and the destructor ends them
// before it deletes the namespaces and the scratch folder.
constexpr const char* kPrefix = "sfwns-";

bool Run(const std::string& command, std::string* output = nullptr)
{
    std::string out;
    int rc = Shell(command, &out);
    if (output != nullptr)
        *output = out;
    return rc == 0;
}

// Pairs whose test process has died are removed (their names carry the pid).
void RemoveStalePairs()
{
    std::string list;
    if (!Run("ip netns list", &list))
        return;
    for (const auto& line : Lines(list))
    {
        auto fields = Fields(line);
        if (fields.empty() || fields[0].rfind(kPrefix, 0) != 0)
            continue;
        const std::string& name = fields[0];
        size_t start = std::string(kPrefix).size();
        size_t dash = name.find('-', start);
        // In "sfwns-1234-0-c" the digits run from index 6 to the dash at 10, giving 1234. Text
        // that is no number gives 0, which the test below skips.
        pid_t pid = static_cast<pid_t>(std::atoi(name.substr(start, dash - start).c_str()));
        // Signal 0 only probes. ESRCH alone proves the process gone; with EPERM it exists under
        // another user, and its pair must stay.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            Run("ip netns delete " + Quote(name));
    }
}

// Gives the process 200 waits of 10 ms, about two seconds, to end on SIGTERM before SIGKILL. The
// pid must be a child of this process, as waitpid reaps no other.
void KillAndReap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i)
    {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

uint32_t OwnLoopbackAddress()
{
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    // The pid's low 6 bits, the next 8 and the rest fill the last three octets in turn: pid 12345
    // gives 127.10.192.59. The last octet stays within 2 to 65, clear of 0, 1 and 255.
    return (127u << 24) | ((10u + (pid >> 14) % 200u) << 16) | (((pid >> 6) & 0xFFu) << 8) |
           (2u + (pid & 0x3Fu));
}

std::string NamespacePair::Unavailable()
{
    if (::geteuid() != 0)
        return "network namespace tests need root (CI runs them as root)";
    if (Shell("ip netns list >/dev/null 2>&1") != 0)
        return "network namespace tests need iproute2's ip netns";
    return "";
}

std::string NamespacePair::Text(uint32_t a)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

std::string NamespacePair::subnet() const
{
    return Text(network_) + "/24";
}

NamespacePair::NamespacePair()
{
    static int count = 0;
    const int pid = static_cast<int>(::getpid());
    // The counter keeps several pairs of one process apart. The network below depends on the pid
    // alone, so they share one subnet, each inside its own namespaces.
    const std::string id = std::to_string(pid) + "-" + std::to_string(count++);
    controller_ns_ = std::string(kPrefix) + id + "-c";
    peer_ns_ = std::string(kPrefix) + id + "-p";
    // Link names live inside the namespaces, so short fixed names do.
    controller_link_ = "sfw0";
    peer_link_ = "sfw1";
    network_ = (10u << 24) | ((200u + static_cast<uint32_t>(pid) % 50u) << 16) |
               ((static_cast<uint32_t>(pid) / 50u % 250u + 1u) << 8);
    error_ = Unavailable();
    if (!error_.empty())
        return;
    RemoveStalePairs();
    char tmpl[] = "/tmp/sfwns-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
    {
        error_ = "no scratch folder";
        return;
    }
    dir_ = tmpl;
    const std::string c = Quote(controller_ns_), p = Quote(peer_ns_);
    const std::vector<std::string> steps = {
        "ip netns add " + c,
        "ip netns add " + p,
        // No IPv6 chatter (router solicitations, duplicate-address probes) on the link, so
        // every packet counted on it is the controller's own.
        "ip netns exec " + c +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip netns exec " + p +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip link add " + controller_link_ + " netns " + c + " type veth peer name " + peer_link_ + " netns " +
            p,
        "ip -n " + c + " link set lo up",
        "ip -n " + p + " link set lo up",
        "ip -n " + p + " addr add " + Text(peer_address()) + "/24 dev " + peer_link_,
        "ip -n " + c + " link set " + controller_link_ + " up",
        "ip -n " + p + " link set " + peer_link_ + " up",
    };
    // The steps build on one another, so the first failure ends them; the destructor still runs
    // and deletes the namespaces already made.
    for (const auto& step : steps)
    {
        std::string out;
        if (!Run(step, &out))
        {
            error_ = "'" + step + "' failed: " + out;
            return;
        }
    }
}

NamespacePair::~NamespacePair()
{
    // Processes go first: a running one would keep its namespace alive after the name is deleted,
    // and may still write in the scratch folder.
    for (pid_t pid : started_)
        KillAndReap(pid);
    if (!controller_ns_.empty())
        Run("ip netns delete " + Quote(controller_ns_) + " 2>/dev/null");
    if (!peer_ns_.empty())
        Run("ip netns delete " + Quote(peer_ns_) + " 2>/dev/null");
    if (!dir_.empty())
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool NamespacePair::EnterController()
{
    if (!ok())
        return false;
    int fd = ::open(("/run/netns/" + controller_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // setns moves only the calling thread. Threads it starts afterwards inherit the namespace, but
    // those already running stay outside.
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

pid_t NamespacePair::StartInPeer(const std::vector<std::string>& argv, const std::string& log_file)
{
    if (!ok())
        return -1;
    std::vector<std::string> full = {"ip", "netns", "exec", peer_ns_};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = ::fork();
    if (pid == 0)
    {
        int out =
            ::open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
        {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (auto& a : full)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp("ip", args.data());
        ::_exit(127);
    }
    if (pid > 0)
        started_.push_back(pid);
    return pid;
}

pid_t NamespacePair::StartDnsmasq(const std::vector<std::string>& host_names)
{
    const std::string peer = Text(peer_address());
    // The host's own configuration, resolvers and hosts file are shut out, so the answers rest on
    // the options given here. Leases run from .50 to .99 of the subnet.
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--interface=" + peer_link_,
                                     "--bind-interfaces",
                                     "--pid-file=" + dir_ + "/dnsmasq.pid",
                                     "--dhcp-leasefile=" + dir_ + "/leases",
                                     "--dhcp-range=" + Text(network_ | 50u) + "," + Text(network_ | 99u) +
                                         ",255.255.255.0,1h",
                                     "--dhcp-option=option:router," + peer,
                                     "--dhcp-option=option:dns-server," + peer,
                                     "--log-facility=" + dir_ + "/dnsmasq.log"};
    for (const auto& name : host_names)
        argv.push_back("--address=/" + name + "/" + peer);
    return StartInPeer(argv, dir_ + "/dnsmasq.out");
}

pid_t NamespacePair::StartChronyd()
{
    const std::string conf = dir_ + "/chrony.conf";
    std::ofstream f(conf);
    // With `local` chronyd serves time though it has no source, and cmdport 0 and the path /
    // switch its command sockets off.
    f << "local stratum 8\n"
      << "allow all\n"
      << "bindaddress " << Text(peer_address()) << "\n"
      << "cmdport 0\n"
      << "bindcmdaddress /\n"
      << "pidfile " << dir_ << "/chronyd.pid\n"
      << "driftfile " << dir_ << "/chrony.drift\n";
    // Closing writes out the buffered text, so chronyd finds the whole file when it starts.
    f.close();
    // -x: serve time without touching the host's clock.
    return StartInPeer({"chronyd", "-d", "-x", "-f", conf}, dir_ + "/chronyd.out");
}

uint64_t NamespacePair::ControllerTxPackets() const
{
    std::string out;
    if (!Run("ip -n " + Quote(controller_ns_) + " -s -o link show " + controller_link_, &out))
        return UINT64_MAX;
    // One line: "... TX: bytes packets errors ...\    <bytes> <packets> ..."
    auto fields = Fields(out);
    for (size_t i = 0; i + 1 < fields.size(); ++i)
        if (fields[i] == "TX:")
        {
            // The values follow the header names after a "\" field.
            size_t j = i + 1;
            while (j < fields.size() && fields[j] != "\\")
                ++j;
            // Counted from the backslash, the bytes are one field on and the packets two: a
            // backslash followed by 90 and 1 gives 1.
            if (j + 2 < fields.size())
                return std::stoull(fields[j + 2]);
        }
    return UINT64_MAX;
}

} // namespace testsupport
