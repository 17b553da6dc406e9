// The UART model's line in real time. Receiving: a client that writes to the pseudo-terminal
// faster than the line carries gets every byte to the firmware, in order, at the line's rate
// (baud / 10 bytes a second), whether the firmware empties the FIFO at once or only now and then,
// and at a new rate once the baud changes. Sending: what the firmware's transmit interrupt or the
// monitor console puts on the line reaches the client whole, in order and at the line's rate, also
// when the model is woken late; a polled writer, which waits for the line status to say the
// transmitter is empty, keeps the line's pace. The line runs on a clock of the test's own: the model is woken
// when it asks to be, and the firmware's interrupts are served as its driver serves them.
#include "board_fixture.h"

#include "uart_model.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace
{

int64_t g_line_now = 0;
int64_t LineNow()
{
    return g_line_now;
}

constexpr int64_t kSecond = 1000000000;
constexpr size_t kFifo = 16;

// Nanoseconds a byte takes on the line: ten bits.
int64_t ByteNs(long baud)
{
    return 10 * kSecond / baud;
}

class UartLineTest : public BoardModelTest
{
  public:
    void SetUp() override
    {
        BoardModelTest::SetUp();
        txhost::set_time_mode(txhost::TimeMode::Real);
        settings.serial.ptys = true;
        board::uart_set_line_clock(LineNow);
    }

    void TearDown() override
    {
        CloseLine();
        board::uart_set_line_clock(nullptr);
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        BoardModelTest::TearDown();
    }

    // New UARTs on new pseudo-terminals, a client on UART 0's, the line's clock at 0 and UART 0
    // receiving at the rate, as the firmware's driver sets it up.
    void OpenLine(long baud)
    {
        CloseLine();
        Start();
        g_line_now = 0;
        got_.clear();
        client_ = ::open(board::serial_pty_name(0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(client_, 0);
        board::uart_enable_receive(0, baud);
    }

    void CloseLine()
    {
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
    }

    // The firmware's receive interrupt: takes bytes while the line status says data is ready.
    size_t Drain()
    {
        size_t n = 0;
        while ((bus_read8(board::kUart0Base + 5) & 0x01) != 0)
        {
            got_.push_back(bus_read8(board::kUart0Base));
            ++n;
        }
        return n;
    }

    struct Pass
    {
        int64_t at;   // line time
        size_t total; // bytes the firmware had by then
        size_t taken; // in this pass
    };

    static bool FifoEmpty() { return (bus_read8(board::kUart0Base + 5) & 0x01) == 0; }

    // Writes the bytes on the client's side and runs the line until the firmware has them all:
    // the model is woken whenever it asks to be, and the firmware empties the FIFO after every
    // wake-up (look_every 0) or only every look_every of line time. `change` runs once, when the
    // firmware has `change_after` bytes.
    std::vector<Pass> Run(const std::vector<uint8_t>& bytes, int64_t look_every,
                          size_t change_after = SIZE_MAX, void (*change)() = nullptr)
    {
        EXPECT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::vector<Pass> passes;
        auto record = [&](size_t n)
        {
            if (n > 0)
                passes.push_back({g_line_now, got_.size(), n});
        };
        int64_t next_look = look_every > 0 ? look_every : INT64_MAX;
        auto host_looked_since = std::chrono::steady_clock::now();
        while (got_.size() < bytes.size())
        {
            const int64_t wake = board::uart_line_wake_ns(0);
            if (wake == INT64_MAX && FifoEmpty())
            {
                // The model holds nothing back: it has taken what the pseudo-terminal held. The
                // test looks at the host as the idle loop does until more comes (the
                // pseudo-terminal hands bytes over in the host's own time), the line's clock
                // standing meanwhile. The limit is on a wait for the host, never on the pace.
                txhost::advance(0);
                if (!FifoEmpty())
                {
                    if (look_every == 0)
                        record(Drain());
                    host_looked_since = std::chrono::steady_clock::now();
                    continue;
                }
                if (std::chrono::steady_clock::now() - host_looked_since > std::chrono::seconds(20))
                {
                    ADD_FAILURE() << "the line stopped with " << got_.size() << " of " << bytes.size()
                                  << " bytes at line time " << g_line_now;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            g_line_now = std::max(g_line_now, std::min(wake, next_look));
            if (wake <= g_line_now)
                board::uart_line_wake(0);
            if (look_every == 0)
                record(Drain());
            else if (g_line_now >= next_look)
            {
                record(Drain());
                next_look += look_every;
            }
            if (change != nullptr && got_.size() >= change_after)
            {
                change();
                change = nullptr;
                change_at_ = g_line_now;
                change_total_ = got_.size();
            }
        }
        return passes;
    }

    static std::vector<uint8_t> Pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return v;
    }

    // The firmware's transmit interrupt, as its driver serves it while the identification says
    // the holding register is empty: up to 15 of the bytes still to send into it; with none
    // left, the transmit interrupt off and the transmitter looked at once (it must be empty
    // then: the driver would wait in its interrupt for it).
    void ServeTransmit(const std::vector<uint8_t>& bytes)
    {
        while ((bus_read8(board::kUart0Base + 2) & 0x0F) == 0x02)
        {
            if (to_send_ == bytes.size())
            {
                bus_write8(board::kUart0Base + 1,
                           static_cast<uint8_t>(bus_read8(board::kUart0Base + 1) & ~0x02));
                EXPECT_NE(bus_read8(board::kUart0Base + 5) & 0x40, 0)
                    << "a burst ended before its last byte left";
                burst_over_ = true;
                return;
            }
            for (int i = 0; i < 15 && to_send_ < bytes.size(); ++i)
                bus_write8(board::kUart0Base, bytes[to_send_++]);
        }
    }

    // What the client has been handed so far.
    size_t ReadClient()
    {
        uint8_t buffer[4096];
        size_t n = 0;
        for (ssize_t r; (r = ::read(client_, buffer, sizeof buffer)) > 0;)
        {
            got_.insert(got_.end(), buffer, buffer + r);
            n += static_cast<size_t>(r);
        }
        return n;
    }

    // Sends the bytes at line time 0, through the transmit interrupt (the interrupt switched on
    // and served at every wake-up) or the monitor console (all at once), and runs the line until
    // the client has them all. The model is woken `late` after each time it asks to be. The
    // console prints `meanwhile` once the transmit interrupt's burst has begun.
    std::vector<Pass> Send(const std::vector<uint8_t>& bytes, bool console, int64_t late,
                           const std::string& meanwhile = "")
    {
        to_send_ = 0;
        burst_over_ = console;
        if (console)
            for (uint8_t byte : bytes)
                board::uart_console_put(0, static_cast<char>(byte));
        else
        {
            bus_write8(board::kUart0Base + 1, static_cast<uint8_t>(bus_read8(board::kUart0Base + 1) | 0x02));
            ServeTransmit(bytes);
            for (char c : meanwhile)
                board::uart_console_put(0, c);
        }
        std::vector<Pass> passes;
        auto host_looked_since = std::chrono::steady_clock::now();
        while (got_.size() < bytes.size() + meanwhile.size())
        {
            if (const size_t n = ReadClient(); n > 0)
            {
                passes.push_back({g_line_now, got_.size(), n});
                host_looked_since = std::chrono::steady_clock::now();
            }
            const int64_t wake = board::uart_line_wake_ns(0);
            if (wake == INT64_MAX)
            {
                // The model holds nothing back: the rest is on its way through the
                // pseudo-terminal, in the host's own time; the line's clock stands meanwhile.
                if (!burst_over_ ||
                    std::chrono::steady_clock::now() - host_looked_since > std::chrono::seconds(20))
                {
                    ADD_FAILURE() << "the line stopped with " << got_.size() << " of "
                                  << bytes.size() + meanwhile.size() << " bytes at line time " << g_line_now;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            g_line_now = std::max(g_line_now, wake + late);
            board::uart_line_wake(0);
            if (!console)
                ServeTransmit(bytes);
        }
        return passes;
    }

    int client_ = -1;
    std::vector<uint8_t> got_;
    size_t to_send_ = 0;
    bool burst_over_ = false;
    int64_t change_at_ = 0;
    size_t change_total_ = 0;
};

} // namespace

TEST_F(UartLineTest, BytesWrittenFasterThanTheLineReachTheFirmwareWholeAtTheLinesRate)
{
    struct Case
    {
        long baud;
        size_t chunk;       // the line's bytes a tick, at most a FIFO's worth
        int64_t look_every; // 0: the firmware empties the FIFO at every interrupt
    } cases[] = {
        {115200, kFifo, 0},
        {19200, kFifo, 0},
        {2400, 2, 0},
        {115200, kFifo, 25 * 1000000}, // a firmware busy for 25 ms at a time
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, firmware looks every " + std::to_string(c.look_every) +
                     " ns");
        OpenLine(c.baud);
        const int64_t byte = ByteNs(c.baud);
        const size_t size = c.baud >= 19200 ? 3000 : 300;
        const std::vector<uint8_t> sent = Pattern(size);
        const std::vector<Pass> passes = Run(sent, c.look_every);
        EXPECT_EQ(got_, sent);
        ASSERT_FALSE(passes.empty());
        // Never ahead of the line: by line time t it has carried its first chunk and t / byte.
        const auto ahead =
            std::find_if(passes.begin(), passes.end(),
                         [&](const Pass& p) { return p.total > c.chunk + static_cast<size_t>(p.at / byte); });
        EXPECT_TRUE(ahead == passes.end()) << ahead->total << " bytes at line time " << ahead->at;
        // Not behind it either: the last byte came when the line had carried the file. A busy
        // firmware takes at its next look what the line carried meanwhile, the FIFO filling
        // again as the firmware empties it.
        EXPECT_LE(passes.back().at, static_cast<int64_t>(size) * byte + c.look_every);
        if (c.look_every > 0)
        {
            for (size_t i = 0; i + 1 < passes.size(); ++i)
                EXPECT_GT(passes[i].taken, kFifo) << "pass " << i << " at " << passes[i].at;
        }
    }
}

TEST_F(UartLineTest, ANewBaudRateTakesEffectForTheBytesStillToCome)
{
    struct Case
    {
        long before, after;
    } cases[] = {{19200, 115200}, {115200, 19200}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after) + " baud");
        OpenLine(c.before);
        static long s_after;
        s_after = c.after;
        const std::vector<uint8_t> sent = Pattern(2000);
        const std::vector<Pass> passes = Run(sent, 0, 1000, [] { board::uart_set_baud(0, s_after); });
        EXPECT_EQ(got_, sent);
        ASSERT_FALSE(passes.empty());
        // The bytes after the change took their count of the new rate's byte times, give or
        // take a FIFO's worth of either rate.
        const int64_t took = passes.back().at - change_at_;
        const int64_t rest = static_cast<int64_t>(sent.size() - change_total_);
        const int64_t slack = static_cast<int64_t>(kFifo) * (ByteNs(c.before) + ByteNs(c.after));
        EXPECT_GE(took, rest * ByteNs(c.after) - slack);
        EXPECT_LE(took, rest * ByteNs(c.after) + slack);
    }
}

TEST_F(UartLineTest, WhatTheFirmwareSendsReachesTheClientWholeAtTheLinesRate)
{
    struct Case
    {
        long baud;
        bool console; // the monitor console's characters, else the transmit interrupt's
        int64_t late; // how long after it asked the model is woken
    } cases[] = {
        {115200, false, 0},
        {19200, false, 0},
        {2400, false, 0},
        {115200, true, 0},
        {2400, true, 0},
        // A host that wakes the model late: the firmware's refill follows on from the last
        // byte, as a board's interrupt served at once would have it.
        {115200, false, 500 * 1000},
        {19200, false, 3 * 1000000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + (c.console ? "console" : "transmit interrupt") +
                     ", woken " + std::to_string(c.late) + " ns late");
        OpenLine(c.baud);
        const int64_t byte = ByteNs(c.baud);
        const size_t size = c.baud >= 19200 ? 3000 : 300;
        const std::vector<uint8_t> sent = Pattern(size);
        const std::vector<Pass> passes = Send(sent, c.console, c.late);
        EXPECT_EQ(got_, sent);
        ASSERT_FALSE(passes.empty());
        // Never ahead of the line: by line time t it has carried t / byte bytes.
        const auto ahead =
            std::find_if(passes.begin(), passes.end(),
                         [&](const Pass& p) { return p.total > static_cast<size_t>(p.at / byte); });
        EXPECT_TRUE(ahead == passes.end()) << ahead->total << " bytes at line time " << ahead->at;
        // Nor behind it: the last byte came when the line had carried them all (and the model
        // looked), however late each refill came.
        EXPECT_LE(passes.back().at, static_cast<int64_t>(size) * byte + c.late);
    }
}

TEST_F(UartLineTest, TheConsolesTextFollowsTheTransmitInterruptsBurst)
{
    // The console prints while the firmware's interrupt sends a burst (as a command's answer
    // comes while the serial console's echo of the command is still on its way): the text
    // follows the burst whole, as the monitor's polled output follows an interrupt that keeps
    // its transmitter full.
    OpenLine(115200);
    const std::vector<uint8_t> burst = Pattern(100);
    const std::string text = "\r\nthe console's answer\r\n";
    const std::vector<Pass> passes = Send(burst, false, 0, text);
    std::vector<uint8_t> expected = burst;
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(std::string(got_.begin(), got_.end()), std::string(expected.begin(), expected.end()));
    ASSERT_FALSE(passes.empty());
    EXPECT_LE(passes.back().at, static_cast<int64_t>(expected.size()) * ByteNs(115200));
}

TEST_F(UartLineTest, APolledWriterWaitsForTheLineStatusAndKeepsTheLinesPace)
{
    // A writer without the transmit interrupt (polled output, as a boot monitor's) writes each
    // byte once the line status says the transmitter is empty, looking at it as its clock runs.
    // The status says so only once the line has carried the byte before: the writer keeps the
    // line's pace, a byte's time between two writes.
    for (long baud : {115200L, 19200L})
    {
        SCOPED_TRACE(std::to_string(baud) + " baud");
        OpenLine(baud);
        const int64_t byte = ByteNs(baud);
        const int64_t step = byte / 8; // the writer's clock between two looks
        const std::vector<uint8_t> sent = Pattern(200);
        std::vector<int64_t> written_at;
        for (uint8_t value : sent)
        {
            while ((bus_read8(board::kUart0Base + 5) & 0x20) == 0)
                g_line_now += step;
            bus_write8(board::kUart0Base, value);
            written_at.push_back(g_line_now);
            ASSERT_EQ(bus_read8(board::kUart0Base + 5) & 0x60, 0)
                << "the line status says empty with byte " << written_at.size() << " just written";
        }
        for (size_t k = 1; k < written_at.size(); ++k)
        {
            const int64_t gap = written_at[k] - written_at[k - 1];
            ASSERT_GE(gap, byte) << "byte " << k << " written before the line carried the one before it";
            ASSERT_LT(gap, byte + step) << "byte " << k << " waited past the line's emptying";
        }
        // The client has them all, in order, once the last one has left.
        g_line_now += byte;
        EXPECT_NE(bus_read8(board::kUart0Base + 5) & 0x60, 0) << "the line carried the last byte";
        const auto since = std::chrono::steady_clock::now();
        while (got_.size() < sent.size() && std::chrono::steady_clock::now() - since < std::chrono::seconds(20))
            if (ReadClient() == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(got_, sent);
    }
}
