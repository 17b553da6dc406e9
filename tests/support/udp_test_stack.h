// For the UDP transport's tests: a two-layer UDP stack whose top layer answers every datagram,
// and tests/unit/udp/udp_client.py run as a client while the kernel serves it.
#pragma once

#include "ProtocolStack.h"
#include "UDPThread.h"
#include "process_tools.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace udptest
{

// Answers "size N" with N bytes i % 251, anything else with "TAG:text"; then "end".
class CTestLayer : public CProtocol
{
  public:
    explicit CTestLayer(std::string tag) : m_tag(std::move(tag)) {}
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        return m_pLowerLayer->SendData(pData, dwLength);
    }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        m_received.push_back(dwLength);
        std::string text(reinterpret_cast<char*>(pData), dwLength);
        if (text.rfind("size ", 0) == 0)
        {
            std::vector<unsigned char> data(std::stoul(text.substr(5)));
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<unsigned char>(i % 251);
            m_sendResults.push_back(m_pLowerLayer->SendData(data.data(), data.size()));
        }
        else
        {
            std::string reply = m_tag + ":" + text;
            m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(reply.data()), reply.size());
        }
        m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>("end")), 3);
        return 0;
    }

    std::string m_tag;
    std::vector<unsigned long> m_received;
    std::vector<unsigned long> m_sendResults;
};

class CTestUdpStack : public CProtocolStack
{
  public:
    explicit CTestUdpStack(const std::string& tag) : m_App(tag) { WireLayers({&m_App, &m_Driver}); }
    int Poll() override { return 0; }
    int ConfigureDriver(unsigned short wPort) { return m_Driver.ConfigureDriver(wPort); }

    CTestLayer m_App;
    CUDPDriver m_Driver;
};

// udp_client.py, its output gathered while the kernel runs.
class Client
{
  public:
    explicit Client(const std::vector<std::string>& args)
    {
        pid_ = testsupport::SpawnPython("unit/udp/udp_client.py", args, nullptr, &fd_);
        if (fd_ >= 0)
            ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads what is there; true once the client has ended its output.
    bool Finished()
    {
        char buf[4096];
        for (;;)
        {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0)
            {
                output_.append(buf, static_cast<size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    std::vector<std::string> Lines() const { return testsupport::Lines(output_); }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

// Runs the client (destination address, then its exchanges) to its end while the kernel serves
// its datagrams without moving virtual time; its output lines.
inline std::vector<std::string> Exchange(const std::string& destination,
                                         const std::vector<std::string>& exchanges)
{
    std::vector<std::string> args{destination};
    args.insert(args.end(), exchanges.begin(), exchanges.end());
    Client client(args);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool finished = false;
    while (!(finished = client.Finished()) && std::chrono::steady_clock::now() < end)
    {
        txhost::advance(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(finished) << "the UDP client did not end";
    return client.Lines();
}

inline bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs fn in a kernel thread of its own (priority 10) and runs until every thread waits. The
// caller keeps the three stores alive as long as the kernel runs.
inline void InThread(std::function<void()> fn, std::deque<std::function<void()>>& jobs,
                     std::deque<TX_THREAD>& threads, std::deque<std::vector<uint8_t>>& stacks)
{
    jobs.push_back(std::move(fn));
    threads.emplace_back();
    stacks.emplace_back(4096);
    auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
    txhost::with_cpu(
        [&]
        {
            ASSERT_EQ(tx_thread_create(&threads.back(), "test thread", entry,
                                       reinterpret_cast<ULONG_PTR>(&jobs.back()), stacks.back().data(), 4096,
                                       10, 10, TX_NO_TIME_SLICE, TX_AUTO_START),
                      TX_SUCCESS);
        });
    txhost::run_until_idle();
}

} // namespace udptest
