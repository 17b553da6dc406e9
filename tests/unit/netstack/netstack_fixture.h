// Shared set-up for the TCP/IP stack's tests: a fresh kernel in virtual time, an IP instance
// bound to a loopback address of this test's own, Python peers started and ended by pid, and
// a driver that lets host I/O settle without moving virtual time.
#pragma once

#include "nx_api.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "process_tools.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A Python peer (tests/unit/netstack/peer.py) with its standard output read line by line.
class Peer
{
  public:
    explicit Peer(const std::vector<std::string>& args)
    {
        pid_ = testsupport::SpawnPython("unit/netstack/peer.py", args, nullptr, &fd_);
    }
    ~Peer()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line of output ("" when none came within the time).
    std::string line(int timeout_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos)
            {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0)
                return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

class NetstackTest : public ::testing::Test
{
  public:
    static constexpr ULONG kPayload = 1540;

    void SetUp() override
    {
        txhost::reset_for_tests();
        nxhost::reset_for_tests();
        nxhost::clear_allowed_networks();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        if (!PrepareHost())
            return;
        nx_system_initialize();
        ASSERT_EQ(nx_packet_pool_create(&pool_, "main pool", kPayload, pool_memory_, sizeof pool_memory_),
                  NX_SUCCESS);
        ASSERT_EQ(nx_ip_create(&ip_, "NetX IP Instance 0", address_, mask_, &pool_, nullptr, ip_stack_,
                               sizeof ip_stack_, 4),
                  NX_SUCCESS);
        nx_tcp_enable(&ip_);
        nx_udp_enable(&ip_);
        nx_icmp_enable(&ip_);
        txhost::start_scheduler();
        txhost::run_until_idle();
    }

    // Chooses the instance's address and the layer's host settings; false skips the test.
    virtual bool PrepareHost()
    {
        // Each test process has a loopback address of its own, so every test may use the
        // system's own port numbers.
        address_ = testsupport::OwnLoopbackAddress();
        nxhost::set_bind_address(address_);
        return true;
    }

    void TearDown() override
    {
        txhost::reset_for_tests();
        nxhost::reset_for_tests();
    }

    // Lets host I/O and the threads it wakes run without moving virtual time, until the
    // predicate holds (false after the real-time limit).
    static bool settle(const std::function<bool()>& done, int limit_ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;)
        {
            txhost::advance(0);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    static UINT spawn(TX_THREAD* t, const char* name, void (*entry)(ULONG_PTR), ULONG_PTR input, UINT prio)
    {
        static char stack[4096];
        return tx_thread_create(t, name, entry, input, stack, sizeof stack, prio, prio, TX_NO_TIME_SLICE,
                                TX_AUTO_START);
    }

    std::string address_text() const { return nxhost::format_address(address_); }

    uint32_t address_ = 0;
    ULONG mask_ = 0xFF000000u;
    NX_PACKET_POOL pool_{};
    NX_IP ip_{};
    alignas(8) uint8_t pool_memory_[40000]{};
    uint8_t ip_stack_[2048]{};
};
