// The UART driver against the board's UART and board-control models: reads and writes on its
// rings, the transmit interrupts of a burst with the RS-485 turnaround in the register record,
// a full receive ring, port selection, a driver brought up twice, and bytes that arrive while a
// ring operation holds every interrupt masked.
#include "serial_fixture.h"

#include "Managers.h"
#include "board_control.h"
#include "uart_model.h"

#include <utility>

namespace
{

constexpr uint32_t kUart1 = 0xEF600400u;
// On a 16550-type UART, offset 0 takes the byte to send, offset 1 enables the interrupts and
// offset 4 drives the modem control lines, RTS among them.
constexpr uint32_t kThr = kUart1, kIer = kUart1 + 1, kMcr = kUart1 + 4;
constexpr uint32_t kCs3 = 0xF0200000u;

// The last field is the width of the access in bytes. A write of the right value with the wrong
// width therefore does not match the record.
board::RegisterWrite W8(uint32_t address, uint32_t value)
{
    return {false, address, value, 1};
}
board::RegisterWrite W16(uint32_t address, uint32_t value)
{
    return {false, address, value, 2};
}

} // namespace

TEST_F(SerialDriverTest, ReadCharStoresEachByteAndReturnsWhetherMoreWait)
{
    struct Case
    {
        std::string received;
        std::vector<std::pair<int, int>> reads; // (stored value, result)
    };
    // The result tells whether another byte waits after this one. For "xy" the reads give 'x' with
    // 1, 'y' with 0 and then -1 with 0, so only the stored value tells the last byte from an empty
    // ring. The 0xFF case must give 255, not -1.
    const Case cases[] = {
        {"", {{-1, 0}, {-1, 0}}},
        {"x", {{'x', 0}, {-1, 0}}},
        {"xy", {{'x', 1}, {'y', 0}, {-1, 0}}},
        {std::string("\xFF\x00", 2), {{0xFF, 1}, {0x00, 0}, {-1, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("received \"" + c.received + "\"");
        OwnedDriver driver;
        driver.Initialize(1, 19200, 8, 0x1121, 8);
        // The test calls the receive interrupt's handler itself. The cast keeps a byte such as
        // 0xFF at 255 where char is signed.
        for (char byte : c.received)
            driver.RxIsr(static_cast<unsigned char>(byte));
        for (const auto& [value, result] : c.reads)
        {
            // 1234 is neither a byte nor -1, so a ReadChar that stored nothing would be noticed.
            int stored = 1234;
            EXPECT_EQ(driver.ReadChar(&stored), result);
            EXPECT_EQ(stored, value);
        }
    }
}

TEST_F(SerialDriverTest, WritesBeyondAFullTransmitRingAreDroppedAndStillReturnOne)
{
    OwnedDriver driver;
    // 65535 is the largest capacity of a ring. The loop never calls this driver's TxIsr, so
    // nothing takes bytes out while it fills the ring.
    driver.Initialize(1, 19200, 8, 0x1121, 65535);
    std::string expected;
    int failures = 0;
    for (int i = 0; i < 65536; ++i)
    {
        // The byte that does not fit is 65535 % 251 = 24, while the first byte is 0. If the ring
        // overwrote its oldest byte instead of dropping the new one, the contents would differ.
        const auto byte = static_cast<unsigned char>(i % 251);
        if (driver.WriteChar(byte) != 1)
            ++failures;
        if (i < 65535)
            expected.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(driver.m_pTxRing->m_wCount, 65535);
    EXPECT_EQ(Contents(driver.m_pTxRing), expected) << "the 65,536th byte is the one dropped";
}

TEST_F(SerialDriverTest, FortyBytesLeaveInBurstsOfFifteenAndTheLastInterruptTurnsTheLineAround)
{
    OwnedDriver driver;
    driver.Initialize(1, 19200, 8, 0x1121, 256);
    std::string bytes;
    for (int i = 0; i < 40; ++i)
        bytes.push_back(static_cast<char>('A' + i % 26));
    for (char byte : bytes)
        driver.WriteChar(static_cast<unsigned char>(byte));
    // Writing has only filled the ring and set bit 1 of the interrupt enable register. The bytes
    // leave later, from TxIsr.
    EXPECT_EQ(bus_read8(kIer) & 0x02, 0x02) << "the transmit interrupt is asked for";
    const uint16_t cs3 = board::cs3_value();
    EXPECT_EQ(cs3 & 0x0100, 0) << "the RS-485 transmitter is off until the burst starts";
    // Throws away the register writes made so far, so that each take below holds those of a single
    // interrupt.
    board::register_trace_take();

    size_t next = 0;
    // The 40 bytes leave as 15, 15 and 10. The position in next runs on across the three passes,
    // so the bytes must also leave in the order they were written.
    for (int count : {15, 15, 10})
    {
        SCOPED_TRACE("the interrupt that sends " + std::to_string(count));
        driver.TxIsr();
        // RTS off and the transmitter on before the first byte goes out, then the bytes.
        std::vector<board::RegisterWrite> want = {W8(kMcr, 0x00), W16(kCs3, cs3 | 0x0100)};
        for (int i = 0; i < count; ++i)
            want.push_back(W8(kThr, static_cast<uint8_t>(bytes[next++])));
        EXPECT_EQ(board::register_trace_take(), want);
        // Not idle even after the last ten bytes: they may still be on their way out of the UART,
        // and the RS-485 transmitter must stay on until they have left.
        EXPECT_EQ(driver.m_bTxIdle, 0);
    }
    // The ring is empty now, and it is this fourth interrupt that ends the burst. The 0x01 it
    // writes to the interrupt enable register takes away the transmit interrupt and leaves the
    // receive interrupt on.
    driver.TxIsr();
    // No more transmit interrupts; once the transmitter is empty, RTS on and the transmitter off.
    EXPECT_EQ(board::register_trace_take(),
              (std::vector<board::RegisterWrite>{W8(kIer, 0x01), W8(kMcr, 0x02), W16(kCs3, cs3)}));
    EXPECT_EQ(driver.m_bTxIdle, 1);
    EXPECT_EQ(board::serial_take_output(1), bytes);
}

TEST_F(SerialDriverTest, AFullReceiveRingDropsBytesButSignalsEveryOneSoTheReaderDrains)
{
    OwnedDriver driver;
    driver.Initialize(1, 19200, 8, 0x1121, 4);
    driver.m_pRxEventFlags = &flags;
    // 'e' and 'f' find the ring of four full and are dropped, but they must still signal. A reader
    // waiting for the event would otherwise not be woken to make room.
    for (char byte : std::string("abcdef"))
    {
        driver.RxIsr(static_cast<unsigned char>(byte));
        EXPECT_TRUE(TakeRxEvent()) << "after '" << byte << "'";
    }
    EXPECT_EQ(Contents(driver.m_pRxRing), "abcd");
    std::string read;
    int value = 0;
    // Loops on the stored value and not on the result. The result is already 0 with 'd', the last
    // byte; the -1 after it shows that the ring is empty.
    do
    {
        driver.ReadChar(&value);
        if (value >= 0)
            read.push_back(static_cast<char>(value));
    } while (value >= 0);
    EXPECT_EQ(read, "abcd");
    driver.RxIsr('g');
    EXPECT_EQ(Contents(driver.m_pRxRing), "g") << "room again once drained";
}

TEST_F(SerialDriverTest, TheSilenceBeforeAByteThatFindsTheRingEmptyIsKept)
{
    OwnedDriver driver;
    driver.Initialize(1, 19200, 8, 0x1121, 8);
    int value = 0;
    driver.RxIsr('a');
    txhost::advance(70);
    // 'a' still waits: the reader could not tell this silence from its own delay.
    driver.RxIsr('b');
    EXPECT_NE(driver.m_dwRxPause, 70u);
    driver.ReadChar(&value);
    driver.ReadChar(&value);
    txhost::advance(30);
    // Both earlier bytes have been read, so 'c' finds the ring empty and the 30 ticks since 'b'
    // came are kept as the pause.
    driver.RxIsr('c');
    EXPECT_EQ(driver.m_dwRxPause, 30u);
    txhost::advance(5);
    driver.RxIsr('d');
    EXPECT_EQ(driver.m_dwRxPause, 30u) << "'c' still waits";
    // The time of the last arrival moves on even for a byte whose silence is not kept, so the next
    // silence counts from 'd'.
    EXPECT_EQ(driver.m_dwRxTick, tx_time_get());
}

TEST_F(SerialDriverTest, InitializeSelectsTheUartAndLeavesTheLineTurnedToReceive)
{
    struct Case
    {
        int port;
        uint32_t uart;
    };
    // Port 0 selects the first UART. Ports 1 and 2 both select the second.
    for (const Case c : {Case{0, UART0_BASE}, Case{1, UART1_BASE}, Case{2, UART1_BASE}})
    {
        SCOPED_TRACE("port " + std::to_string(c.port));
        // Both control bits start set, so the 0x0080 expected afterwards shows that Initialize
        // cleared 0x0100 alone and did not write the whole register anew.
        board::cs3_write(0x0180);
        // 0x03 sets DTR and RTS. Initialize must clear RTS, bit 1, and keep DTR, which leaves
        // 0x01.
        bus_write8(c.uart + 4, 0x03);
        OwnedDriver driver;
        EXPECT_EQ(driver.Initialize(c.port, 57600, 8, 0x1121, 100), 1);
        EXPECT_EQ(driver.m_pUart, c.uart);
        EXPECT_EQ(board::cs3_value(), 0x0080) << "RS-485 transmitter off, the modem line kept";
        EXPECT_EQ(bus_read8(c.uart + 4), 0x01) << "RTS off";
        EXPECT_EQ(driver.m_bTxIdle, 1);
        ASSERT_NE(driver.m_pRxRing, nullptr);
        ASSERT_NE(driver.m_pTxRing, nullptr);
        EXPECT_EQ(driver.m_pRxRing->m_nSize, 100u);
        EXPECT_EQ(driver.m_pTxRing->m_nSize, 100u);
    }
    EXPECT_EQ(board::serial_baud(0), 57600);
    EXPECT_EQ(board::serial_baud(1), 57600);
}

TEST_F(SerialDriverTest, ADriverBroughtUpAgainKeepsItsRingsAndTheBytesInThem)
{
    OwnedDriver driver;
    driver.Initialize(1, 19200, 8, 0x1121, 16);
    // The addresses are kept because equal contents would not show whether the rings were
    // replaced.
    CRingBuffer* rx = driver.m_pRxRing;
    CRingBuffer* tx = driver.m_pTxRing;
    for (char byte : std::string("abc"))
        driver.RxIsr(static_cast<unsigned char>(byte));
    driver.WriteChar('x');
    driver.WriteChar('y');

    // Another baud rate with the same capacity of 16: the line changes, and the rings stay where
    // they are with the bytes still waiting in them.
    driver.Initialize(1, 9600, 8, 0x1121, 16);
    EXPECT_EQ(driver.m_pRxRing, rx);
    EXPECT_EQ(driver.m_pTxRing, tx);
    EXPECT_EQ(Contents(driver.m_pRxRing), "abc");
    EXPECT_EQ(Contents(driver.m_pTxRing), "xy");

    // Another capacity: new rings, the bytes moved over.
    driver.Initialize(1, 9600, 8, 0x1121, 2);
    EXPECT_EQ(driver.m_pRxRing->m_nSize, 2u);
    // Only two of the three received bytes fit, and the oldest are kept: "abc" becomes "ab". The
    // two bytes waiting to be sent fit exactly.
    EXPECT_EQ(Contents(driver.m_pRxRing), "ab");
    EXPECT_EQ(Contents(driver.m_pTxRing), "xy");
}

namespace
{

// Bytes that arrive on UART1 whenever a ring operation has just masked every interrupt.
struct Arrivals
{
    std::string bytes;
    size_t next = 0;
    // The hook and the thread note what they find here and in the fields around it, and the test
    // body compares it all once the thread has finished.
    std::vector<std::string> problems;
    std::string ring_after_writes;
    std::string reads;
    bool done = false;
} g_Arrivals;

// Takes the place of the register write that ring operations use to mask interrupts, and lets one
// byte arrive at each masking. This puts the arrival inside the protected stretch on every run,
// without relying on timing.
void ArriveWhileMasked(uint32_t reg, uint32_t value)
{
    // The real write goes first, so the interrupts are already masked when the byte reaches the
    // UART.
    dcr_write(reg, value);
    // Only a zero written to the interrupt controller's enable register masks everything. Other
    // writes, such as the one that restores the mask, bring no byte, and neither does a masking
    // after all ten have come.
    if (reg != UIC_ER || value != 0 || g_Arrivals.next >= g_Arrivals.bytes.size())
        return;
    CRingBuffer* ring = g_Comm.m_SerialDriver[1].m_pRxRing;
    const uint16_t before = ring->m_wCount;
    const auto byte = static_cast<uint8_t>(g_Arrivals.bytes[g_Arrivals.next++]);
    board::serial_input(1, &byte, 1);
    if (ring->m_wCount != before)
        g_Arrivals.problems.push_back(std::string("delivered while masked: ") + static_cast<char>(byte));
    // The byte must not reach the ring yet, but its interrupt has to stand in the status register.
    // Otherwise nothing would fetch the byte once the mask is lifted.
    if ((dcr_read(UIC_SR) & board::kIrqUart1) == 0)
        g_Arrivals.problems.push_back(std::string("not pending: ") + static_cast<char>(byte));
}

void WriteAndReadThreadProc(ULONG_PTR)
{
    // Runs as a kernel thread. Five writes bring in "ABCDE"; then each of the five reads takes one
    // of these while one of "abcde" arrives behind them, so a lost or misplaced byte would show in
    // reads or in what is left in the ring.
    CFynSerialDriver& driver = g_Comm.m_SerialDriver[1];
    for (int i = 0; i < 5; ++i)
        driver.WriteChar('w');
    // The interrupt unmasked at the end of the last write is taken at the next preemption point.
    tx_thread_sleep(1);
    g_Arrivals.ring_after_writes = SerialDriverTest::Contents(driver.m_pRxRing);
    for (int i = 0; i < 5; ++i)
    {
        int value = -1;
        driver.ReadChar(&value);
        g_Arrivals.reads.push_back(static_cast<char>(value));
    }
    g_Arrivals.done = true;
}

} // namespace

TEST_F(SerialDriverTest, BytesArrivingWhileARingOperationMasksInterruptsReachTheRingAfterwardsInOrder)
{
    // The manager's own driver and not an OwnedDriver, because the interrupt dispatcher hands the
    // UART's bytes to the manager's drivers.
    CFynSerialDriver& driver = g_Comm.m_SerialDriver[1];
    driver.Initialize(1, 19200, 8, 0x1121, 64);
    driver.m_pRxEventFlags = &flags;
    g_Arrivals.bytes = "ABCDEabcde"; // five during the writes, five during the reads

    // The other accesses go straight to the board's models. Only the register write is replaced by
    // the hook.
    MonitorBoardBackend backend;
    backend.get_dcr = [](uint32_t reg) { return dcr_read(reg); };
    backend.set_dcr = ArriveWhileMasked;
    backend.read_cs3 = [] { return static_cast<uint32_t>(board::cs3_read()); };
    backend.write_cs3 = [](uint32_t value) { board::cs3_write(static_cast<uint16_t>(value)); };
    backend.cs3_pointer = [] { return board::cs3_pointer(); };
    monitor_set_board_backend(backend);

    // Static, so that the control block stays valid for as long as the kernel may refer to the
    // thread.
    static TX_THREAD thread;
    txhost::with_cpu(
        []
        {
            tx_thread_create(&thread, const_cast<char*>("ring user"), WriteAndReadThreadProc, 0, nullptr, 0,
                             5, 5, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    ASSERT_TRUE(txhost::advance_until([] { return g_Arrivals.done; }, 100));
    // The byte that came during the last read is still to be delivered after the mask is lifted,
    // so the clock moves on before the ring is checked.
    txhost::advance(2);

    EXPECT_EQ(g_Arrivals.next, 10u);
    EXPECT_EQ(g_Arrivals.problems, std::vector<std::string>{});
    EXPECT_EQ(g_Arrivals.ring_after_writes, "ABCDE");
    EXPECT_EQ(g_Arrivals.reads, "ABCDE");
    EXPECT_EQ(Contents(driver.m_pRxRing), "abcde");
    EXPECT_EQ(board::serial_take_output(1), "wwwww");
    EXPECT_TRUE(TakeRxEvent());
}
