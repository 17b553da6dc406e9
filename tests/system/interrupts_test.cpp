// Interrupts on the running firmware: serial bytes from a pseudo-terminal into the driver's
// ring, the frequency input that switches itself off, the power-failure stop, and the monitor
// lock that threads respect and interrupt handlers pass.
#include "firmware_fixture.h"

#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"
#include "ppc405.h"
#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Each test boots the firmware, moves its tick clock on with Advance or AdvanceUntil, and then
// compares what the drivers, the board or the test's own threads have left behind. Input comes
// from outside, through a pseudo-terminal, an interrupt pulse or a raised interrupt, while calls
// into firmware or kernel code go through txhost::with_cpu. The lock test collects its events in
// one shared list, whose order is the result; the power-failure test runs in a child process
// because the firmware does not return from it.
std::string RingContents(CRingBuffer* ring)
{
    std::string out;
    if (ring == nullptr)
        return out;
    // Starts at the oldest unread byte and wraps at the ring's size: with size 8, read index 6 and
    // count 4 it visits 6, 7, 0, 1. Index and count stay as they were, so looking consumes
    // nothing.
    for (uint16_t i = 0, at = ring->m_wReadIndex; i < ring->m_wCount; ++i, at = (at + 1) % ring->m_nSize)
        out.push_back(static_cast<char>(ring->m_pData[at]));
    return out;
}

} // namespace

TEST_F(FirmwareTest, BytesWrittenToUart1sPseudoTerminalReachItsDriverInOrder)
{
    Options options;
    options.ptys = true;
    Boot(options);
    Advance(10); // the "Comm Tasks" thread brings the serial ports up
    // The ring is looked at here, so the real-time-data stack must not read it.
    txhost::with_cpu([] { g_Comm.m_ERTDSerialStack.m_SerialProtocol.m_pDriver = nullptr; });
    const std::string pty = board::serial_pty_name(1);
    ASSERT_FALSE(pty.empty());
    int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 0; i < 300; ++i)
        sent.push_back(static_cast<char>('A' + i % 26));
    // The explicit length keeps the leading zero byte, at which a plain literal would end; 304
    // bytes are sent in all.
    sent += std::string("\x00\xFF\r\n", 4);
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The burst arrives in FIFO-sized pieces as the idle processor polls the line.
    EXPECT_TRUE(AdvanceUntil(
        [&] { return g_Comm.m_SerialDriver[1].m_pRxRing != nullptr &&
                     g_Comm.m_SerialDriver[1].m_pRxRing->m_wCount >= sent.size(); },
        500));
    ::close(fd);
    EXPECT_EQ(RingContents(g_Comm.m_SerialDriver[1].m_pRxRing), sent);
    EXPECT_EQ(RingContents(g_Comm.m_SerialDriver[0].m_pRxRing), "") << "UART0 stayed idle";
}

TEST_F(FirmwareTest, DriverSendsThroughTheUartAndTurnsTheRs485TransmitterOffAfterwards)
{
    Boot();
    // "Comm Tasks" brings the serial ports up, at address 1 after asking port 1 for a modem.
    ASSERT_TRUE(
        AdvanceUntil([] { return g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver != nullptr; }, 400));
    // Taking the modem check out here leaves only the greeting for the comparison further down.
    EXPECT_EQ(board::serial_take_output(0), "AT\r\n") << "the modem check, unanswered";
    txhost::with_cpu([] { g_Comm.m_SerialDriver[0].WriteString("hello, sign\r\n"); });
    Advance(5);
    EXPECT_EQ(board::serial_take_output(0), "hello, sign\r\n");
    EXPECT_EQ(board::cs3_value() & 0x0100, 0) << "RS-485 transmitter off once the burst has left";
    EXPECT_EQ(g_Comm.m_SerialDriver[0].m_bTxIdle, 1);
}

TEST_F(FirmwareTest, FrequencyInputSwitchesItselfOffAfterAThousandInterrupts)
{
    Boot();
    Advance(5);
    // Five pulses more than the limit, so a count that stays at 1000 shows that the last ones were
    // no longer taken.
    for (int i = 0; i < 1005; ++i)
    {
        board::irq_pulse(board::kIrqFrequency);
        Advance(1);
    }
    EXPECT_EQ(gdwFrequencyCnt, 1000u);
    EXPECT_EQ(board::irq_enabled_mask() & board::kIrqFrequency, 0u);
    EXPECT_NE(board::irq_enabled_mask() & board::kIrqUart0, 0u) << "other sources stay enabled";
}

namespace
{
TX_THREAD g_holder;
TX_THREAD g_contender;
std::vector<std::string> g_events;

void HoldMonitorLock(ULONG_PTR)
{
    monLock();
    g_events.push_back("holder locked");
    // Sleeps with the lock held, so that the interrupt and the other thread both make their calls
    // meanwhile.
    tx_thread_sleep(20);
    g_events.push_back("holder unlocks");
    monUnlock();
}

void CallMonitor(ULONG_PTR)
{
    mon_getdcr(0xC2);
    g_events.push_back("thread call done @" + std::to_string(tx_time_get()));
}

void IsrCallsMonitor()
{
    mon_getdcr(0xC2);
    g_events.push_back("isr call done @" + std::to_string(tx_time_get()));
}
} // namespace

TEST_F(FirmwareTest, MonitorCallsFromInterruptsPassTheLockThatThreadsWaitFor)
{
    Boot();
    Advance(5);
    const uint64_t start = txhost::ticks();
    txhost::isr_register(3, IsrCallsMonitor);
    txhost::with_cpu([] {
        tx_thread_create(&g_holder, "holder", HoldMonitorLock, 0, nullptr, 0, 5, 5, 0, TX_AUTO_START);
        // Created suspended and resumed only after the holder has had two ticks to take the lock.
        tx_thread_create(&g_contender, "contender", CallMonitor, 0, nullptr, 0, 6, 6, 0, TX_DONT_START);
    });
    Advance(2);
    txhost::with_cpu([] { tx_thread_resume(&g_contender); });
    txhost::isr_raise(3);
    Advance(30);
    // The interrupt's call finishes at start + 2, inside the holder's sleep; the thread's call
    // waits until that sleep ends at start + 20.
    EXPECT_EQ(g_events, (std::vector<std::string>{"holder locked", "isr call done @" + std::to_string(start + 2),
                                                  "holder unlocks",
                                                  "thread call done @" + std::to_string(start + 20)}));
}

TEST_F(FirmwareTest, PowerFailureLowersTheDisplayPinAndLeavesToTheMonitor)
{
    Boot();
    Advance(5);
    monitor_set_restart_hook([](const MonitorRestartRequest& request) {
        std::fprintf(stderr, "left to the monitor: kind %d, pin 18 %s\n", static_cast<int>(request.kind),
                     monitor_pio_level(0, 18) ? "high" : "low");
        // _Exit need not flush stdio, so the message is pushed out first.
        std::fflush(stderr);
        std::_Exit(request.kind == MonitorRestartKind::AppExit ? 42 : 1);
    });
    // Pin 18 is set beforehand, so reading it low in the hook shows that the stop lowered it. Exit
    // code and message must both match.
    EXPECT_EXIT(
        {
            txhost::with_cpu([] { mon_pioset(0, 18); });
            board::raise_power_failure();
            Advance(1);
        },
        ::testing::ExitedWithCode(42), "left to the monitor: kind 1, pin 18 low");
}
