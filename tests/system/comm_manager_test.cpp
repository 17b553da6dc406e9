// The communications manager on the booted firmware, in virtual time: what runs on each serial
// port for a stored configuration and the unit's address, the exchange of the two UARTs, and the
// Kest TCP ports, bound the way "Comm Tasks" binds them once the network is up, answered to the
// Python Kest client (tests/support/kest_line_client.py) over the host's loopback.
#include "firmware_fixture.h"

#include "Managers.h"
#include "board.h"
#include "kernel_jobs.h"
#include "monitor_console.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "process_tools.h"
#include "server_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace
{

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes)
    {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s;
}

std::string Bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();)
    {
        if (hex[i] == ' ')
        {
            i++;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

bool InThread(const std::function<void()>& job)
{
    return testsupport::RunInThread(job, 2000, {"comm test", 20, false});
}

std::string Config(const std::string& body, const std::string& cfg_attributes = "")
{
    return "<CFG" + cfg_attributes + ">\r\n" + body + "</CFG>";
}

class CommManagerTest : public FirmwareTest
{
  protected:
    void BootWith(const std::string& config, int address = 1)
    {
        Options options;
        options.address = address;
        if (!config.empty())
            options.flash_files.push_back({"CONFIG.XML", config, "p"});
        Boot(options);
        if (HasFatalFailure())
            return;
        // "Comm Tasks" has brought the serial ports up once the port table's rates are settled
        // and the watchdog is back on.
        ASSERT_TRUE(AdvanceUntil([] { return g_Comm.m_SerialDriver[1].m_pRxRing != nullptr; }, 1000));
        Advance(300);
        board::serial_take_output(0);
        board::serial_take_output(1);
    }

    // Bytes on a UART's receive line; what the firmware sent back within a second.
    static std::string Exchange(int uart, const std::string& hex)
    {
        const std::string request = Bytes(hex);
        board::serial_input(uart, reinterpret_cast<const uint8_t*>(request.data()), request.size());
        std::string reply;
        for (int i = 0; i < 100; i++)
        {
            Advance(1);
            reply += board::serial_take_output(uart);
        }
        return Hex(reply);
    }
};

const char kPing[] = "55 AA 01 00 03 FD";
const char kPingReply[] = "55 AA 01 02 03 FB 02 FF FF";

} // namespace

TEST_F(CommManagerTest, WithoutPortsKestRunsOnSerialOneAndTheRealTimeDataPortOnSerialTwo)
{
    BootWith("");
    EXPECT_EQ(board::serial_baud(0), 115200);
    EXPECT_EQ(board::serial_baud(1), 19200);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
    EXPECT_EQ(Exchange(1, kPing), "") << "serial 2 is not a Kest port";
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.m_pDriver, nullptr);
}

TEST_F(CommManagerTest, AKestPortAtAnUnknownRateRunsAt115200)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"1\" protocol=\"Kest\" baud=\"14400\"/>\r\n"));
    EXPECT_EQ(g_Comm.GetEntry(0)->m_dwBaud, 115200u);
    EXPECT_EQ(board::serial_baud(0), 115200);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
}

TEST_F(CommManagerTest, ConsoleOnSerialTwoAlwaysRunsAt19200)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"));
    EXPECT_EQ(board::serial_baud(1), 19200);
    EXPECT_EQ(g_Comm.GetEntry(1)->m_dwBaud, 9600u) << "the record keeps its rate";
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.m_pDriver, &g_Comm.m_SerialDriver[1]);
    EXPECT_EQ(monhost::console().device(), 1);
    EXPECT_EQ(Exchange(0, kPing), kPingReply) << "Kest stays on serial 1";
}

TEST_F(CommManagerTest, AddressZeroPutsTheConsoleOnSerialOneAndLeavesSerialTwoToRealTimeData)
{
    BootWith(Config("<PORT type=\"DIRECT\" num=\"1\" protocol=\"Kest\" baud=\"57600\"/>\r\n"
                    "<PORT type=\"DIRECT\" num=\"2\" protocol=\"DE\" baud=\"9600\"/>\r\n"),
             0);
    EXPECT_EQ(g_Comm.GetEntry(0)->m_byProtocol, COMM_PROTOCOL_DEBUG);
    EXPECT_EQ(g_Comm.m_MonitorSerialStack.m_pDriver, &g_Comm.m_SerialDriver[0]);
    EXPECT_EQ(monhost::console().device(), 0);
    EXPECT_EQ(board::serial_baud(0), 57600);
    EXPECT_EQ(board::serial_baud(1), 9600) << "serial 2 runs real-time data at its own rate";
    EXPECT_EQ(g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver, nullptr);
    EXPECT_EQ(Exchange(0, kPing), "");
}

TEST_F(CommManagerTest, DebugSerialPortExchangesTheUartsOnceThenKestAnswersOnUartOne)
{
    BootWith("");
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(false); }));
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(false); }));
    EXPECT_EQ(g_Comm.m_bConsoleSwapped, 1);
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pUart, 0xEF600400u);
    EXPECT_EQ(g_Comm.m_SerialDriver[1].m_pUart, 0xEF600300u);
    EXPECT_EQ(monhost::console().device(), 0);
    EXPECT_EQ(Exchange(1, kPing), kPingReply);
    EXPECT_EQ(Exchange(0, kPing), "");
    // Put back (twice: the second does nothing), Kest is on UART0 again.
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(true); }));
    ASSERT_TRUE(InThread([] { g_Comm.DebugSerialPort(true); }));
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_pUart, 0xEF600300u);
    EXPECT_EQ(monhost::console().device(), 1);
    EXPECT_EQ(Exchange(0, kPing), kPingReply);
}
