// The serial path on the running firmware: bytes written on a UART's pseudo-terminal travel
// through the UART model, the interrupt dispatcher and the driver into a protocol stack polled
// as the "Comm Tasks" thread polls its stacks, and the stack's replies leave on the same
// pseudo-terminal. Also the line rate a client sees after "idev -dN baud R" on the console.
#include "firmware_fixture.h"

#include "KestSerialProtocol.h"
#include "Managers.h"
#include "Protocol.h"
#include "ProtocolStack.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Sends back whatever it receives.
class EchoLayer : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        return static_cast<int>(m_pLowerLayer->SendData(pData, dwLength));
    }
};

class EchoSerialStack : public CProtocolStack
{
  public:
    EchoSerialStack() { WireLayers({&m_Echo, &m_Link}); }
    void ConfigureDriver(CSerialDriver* pDriver) { m_Link.m_pDriver = pDriver; }
    int Poll() override { return m_Link.Poll() != 0 ? 1 : 0; }

    EchoLayer m_Echo;
    CKestSerialProtocol m_Link;
};

EchoSerialStack g_Echo;
TX_THREAD g_EchoThread;

// Waits for the receive event (or a tick, since "Comm Tasks" takes the same event) and polls
// the stack until nothing more waits.
void EchoThreadProc(ULONG_PTR)
{
    for (;;)
    {
        ULONG actual = 0;
        tx_event_flags_get(&g_Comm.m_RxEventFlags, 0x1, TX_OR_CLEAR, &actual, 1);
        while (g_Echo.Poll() != 0)
        {
        }
    }
}

class SerialPathTest : public FirmwareTest
{
  protected:
    void SetUp() override
    {
        Options options;
        options.ptys = true;
        Boot(options);
        ASSERT_TRUE(WaitForTheNetworkTest());
        // "Comm Tasks" brings the serial ports up, at address 1 after asking port 1 for a modem
        // (about 2 s when nothing answers).
        ASSERT_TRUE(AdvanceUntil(
            []
            {
                return g_Comm.m_SerialDriver[1].m_pRxRing != nullptr &&
                       g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver != nullptr;
            },
            400));
        // These tests read the drivers themselves: the real-time-data stack lets port 2 alone.
        txhost::with_cpu([] { g_Comm.m_ERTDSerialStack.m_SerialProtocol.m_pDriver = nullptr; });
    }

    void TearDown() override
    {
        for (int fd : fds_)
            ::close(fd);
        FirmwareTest::TearDown();
    }

    static void StartEcho(CSerialDriver* driver)
    {
        g_Echo.ConfigureDriver(driver);
        txhost::with_cpu(
            []
            {
                tx_thread_create(&g_EchoThread, "echo", EchoThreadProc, 0, nullptr, 0, 9, 9, TX_NO_TIME_SLICE,
                                 TX_AUTO_START);
            });
    }

    // A client on the UART's pseudo-terminal.
    int Open(int uart)
    {
        const std::string pty = board::serial_pty_name(uart);
        int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return fd;
        fds_.push_back(fd);
        // The line starts clean: what the start-up sent (the modem check on port 1) is dropped.
        ::tcflush(fd, TCIFLUSH);
        return fd;
    }

    // Writes the bytes while the firmware runs and reads until `expect` bytes came back (or
    // nothing more comes for a while).
    static std::string Exchange(int fd, const std::string& out, size_t expect)
    {
        size_t sent = 0;
        std::string got;
        auto last_progress = std::chrono::steady_clock::now();
        while (got.size() < expect || sent < out.size())
        {
            bool progress = false;
            if (sent < out.size())
            {
                const ssize_t n = ::write(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 4096));
                if (n > 0)
                {
                    sent += static_cast<size_t>(n);
                    progress = true;
                }
            }
            Advance(1);
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
            {
                got.append(buffer, static_cast<size_t>(n));
                progress = true;
            }
            else
            {
                // The pseudo-terminal hands bytes over in the host's own time.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 2);
            }
            const auto now = std::chrono::steady_clock::now();
            if (progress)
                last_progress = now;
            else if (now - last_progress > std::chrono::seconds(10))
                break;
        }
        return got;
    }

    // Index of the first difference, or -1.
    static long FirstDifference(const std::string& a, const std::string& b)
    {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return static_cast<long>(i);
        return a.size() == b.size() ? -1 : static_cast<long>(n);
    }

    std::vector<int> fds_;
};

} // namespace

TEST_F(SerialPathTest, EveryByteValueABurstAndSplitWritesComeBackOnUart1InOrder)
{
    const int fd = Open(1);
    ASSERT_GE(fd, 0);
    StartEcho(&g_Comm.m_SerialDriver[1]);

    std::string values;
    for (int i = 0; i < 256; ++i)
        values.push_back(static_cast<char>(i));
    EXPECT_EQ(Exchange(fd, values, values.size()), values);

    std::string burst(60 * 1024, '\0');
    uint32_t seed = 12345;
    for (char& c : burst)
    {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    const std::string echoed = Exchange(fd, burst, burst.size());
    EXPECT_EQ(echoed.size(), burst.size());
    EXPECT_EQ(FirstDifference(echoed, burst), -1);

    // A frame-like message with the bytes a terminal would otherwise eat, written in two
    // pieces split at every byte.
    static const char kMessage[] = "\x55\xAA\x00\x01\x03\x0D\x0A\x11\x13\x1A\x7F\xFF hello, sign \x55\xAA";
    const std::string message(kMessage, sizeof kMessage - 1);
    for (size_t split = 0; split <= message.size(); ++split)
    {
        SCOPED_TRACE("split at " + std::to_string(split));
        const std::string first = Exchange(fd, message.substr(0, split), split);
        const std::string second = Exchange(fd, message.substr(split), message.size() - split);
        EXPECT_EQ(first + second, message);
    }
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pRxRing->m_wCount, 0) << "nothing reached UART0's driver";
}

TEST_F(SerialPathTest, WithTheUartBasesExchangedUart0sBytesReachTheOtherDriverAndItsRepliesLeaveOnUart0)
{
    const int uart0 = Open(0);
    const int uart1 = Open(1);
    ASSERT_GE(uart0, 0);
    ASSERT_GE(uart1, 0);
    txhost::with_cpu([] { std::swap(g_Comm.m_SerialDriver[0].m_pUart, g_Comm.m_SerialDriver[1].m_pUart); });
    ASSERT_EQ(g_Comm.m_SerialDriver[1].m_pUart, 0xEF600300u);
    board::serial_take_output(0);
    board::serial_take_output(1);

    const std::string sent("exchanged \x00\xFF", 12);
    EXPECT_EQ(Exchange(uart0, sent, 0), "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_Comm.m_SerialDriver[1].m_pRxRing->m_wCount < sent.size() &&
           std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{uart0, POLLOUT, 0};
        ::poll(&p, 1, 2);
        Advance(1);
    }
    CRingBuffer* ring = g_Comm.m_SerialDriver[1].m_pRxRing;
    std::string held;
    for (uint32_t i = 0, at = ring->m_wReadIndex; i < ring->m_wCount; ++i, at = (at + 1) % ring->m_nSize)
        held.push_back(static_cast<char>(ring->m_pData[at]));
    EXPECT_EQ(held, sent) << "in the ring of the driver that now holds UART0";
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pRxRing->m_wCount, 0);

    StartEcho(&g_Comm.m_SerialDriver[1]);
    EXPECT_EQ(Exchange(uart0, "", sent.size()), sent) << "the replies leave through UART0";
    EXPECT_EQ(board::serial_take_output(1), "") << "nothing went out on UART1";
    char byte;
    EXPECT_EQ(::read(uart1, &byte, 1), -1);
}

TEST_F(SerialPathTest, IdevBaudOnTheConsoleSetsTheRateAClientSeesOnThePseudoTerminal)
{
    const int uart0 = Open(0);
    const int uart1 = Open(1);
    ASSERT_GE(uart0, 0);
    ASSERT_GE(uart1, 0);
    auto speeds = [&]
    {
        termios t0{}, t1{};
        EXPECT_EQ(::tcgetattr(uart0, &t0), 0);
        EXPECT_EQ(::tcgetattr(uart1, &t1), 0);
        return std::make_pair(::cfgetospeed(&t0), ::cfgetospeed(&t1));
    };
    // The rates the ports were brought up with.
    EXPECT_EQ(speeds(), std::make_pair(speed_t{B115200}, speed_t{B19200}));

    struct Case
    {
        const char* line;
        speed_t uart0;
        speed_t uart1;
    };
    const Case cases[] = {
        {"idev -d0 baud 19200", B19200, B19200},
        {"idev -d0 baud x", B19200, B19200},     // not a number: nothing changes
        {"idev -d0 baud -9600", B19200, B19200}, // nor a negative rate
        {"idev -d0 baud 12345", B19200, B19200}, // nor one no line can have
        {"idev -d1 baud 9600", B19200, B9600},
        {"idev -d0 baud 115200", B115200, B9600},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        const std::string line = std::string(c.line) + "\n";
        monitor_console_input(line.data(), line.size());
        Advance(1);
        EXPECT_EQ(speeds(), std::make_pair(c.uart0, c.uart1));
        termios t{};
        ::tcgetattr(uart0, &t);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the line stays raw";
    }
    EXPECT_EQ(board::serial_baud(0), 115200);
    EXPECT_EQ(board::serial_baud(1), 9600);
}
