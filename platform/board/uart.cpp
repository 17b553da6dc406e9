// The two 16550-type UARTs. Each receives from and sends to a pseudo-terminal (a real serial
// client such as socat connects to its slave side) or, in tests, from serial_input(). In real
// time the line keeps its rate (baud / 10 bytes a second) both ways: what a client writes
// reaches the receive FIFO at that pace however fast the client writes it, and what the
// firmware sends reaches the client as the transmitter shifts it out. In virtual time a written
// byte leaves at once and the transmitter is empty again.
#include "board_internal.h"
#include "register_trace.h"
#include "uart_model.h"

#include "monitor.h"
#include "tx_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace board
{

namespace
{

constexpr size_t kRxFifo = 16;
constexpr size_t kOutputRecord = 1 << 20;
// The rates the boot monitor leaves the UARTs at before the firmware sets its own: those of the
// two serial ports' factory configuration (Kest on serial port 1, real-time data on port 2).
constexpr long kPowerOnBaud[2] = {115200, 19200};
constexpr int64_t kTickNs = int64_t{txhost::kTickMs} * 1000000;
// A line whose bytes the firmware did not take for a while (it was busy, or held its interrupts
// off) has carried them meanwhile, up to a second's worth: they reach the FIFO as fast as the
// firmware empties it.
constexpr int64_t kCatchUpNs = 1000000000;

int64_t host_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t (*g_line_clock)() = host_now_ns;

// A line's rate: a byte's time, ten bits (start, eight data, stop), and the chunk the model
// takes bytes off the line in: what the line carries in a tick, at least one byte, at most a
// FIFO's worth, so that a fast line costs one wake-up a FIFO's worth and a slow one never leaves
// a gap longer than a tick or a byte between its bytes.
struct LineRate
{
    int64_t byte_ns = 0; // 0: the rate is not known, nothing is paced
    size_t chunk = kRxFifo;

    void set(long baud)
    {
        byte_ns = baud > 0 ? int64_t{10} * 1000000000 / baud : 0;
        if (byte_ns > 0)
            chunk = static_cast<size_t>(std::clamp<int64_t>(kTickNs / byte_ns, 1, kRxFifo));
    }
    bool paced() const { return byte_ns > 0; }
};

// A receive line's pace: when the bytes a host wrote have come down the line, a chunk at a time.
class ReceiveLine
{
public:
    void set_baud(long baud) { rate_.set(baud); }
    bool paced() const { return rate_.paced(); }
    size_t chunk() const { return rate_.chunk; }

    // How many bytes, at most `room`, have come down the line by `now` and are not yet taken. A
    // line that was idle starts with its first chunk; one whose bytes wait catches up to a limit.
    size_t due(int64_t now, size_t room)
    {
        const int64_t earliest =
            now - (waiting_ ? kCatchUpNs : static_cast<int64_t>(rate_.chunk) * rate_.byte_ns);
        if (arrived_ns_ < earliest)
            arrived_ns_ = earliest;
        const int64_t carried = (now - arrived_ns_) / rate_.byte_ns;
        return carried < static_cast<int64_t>(room) ? static_cast<size_t>(carried) : room;
    }
    // The FIFO took n of the bytes due; whether the pseudo-terminal may hold more.
    void took(size_t n, bool more)
    {
        arrived_ns_ += static_cast<int64_t>(n) * rate_.byte_ns;
        waiting_ = more;
    }
    // The pseudo-terminal held nothing: the line is idle until the host writes again.
    void idle() { waiting_ = false; }
    // When the next chunk will have come.
    int64_t next_chunk_ns() const
    {
        return arrived_ns_ + static_cast<int64_t>(rate_.chunk) * rate_.byte_ns;
    }

private:
    LineRate rate_;
    int64_t arrived_ns_ = INT64_MIN / 2; // when the last byte taken had come
    bool waiting_ = false;               // the host has written more than the FIFO took
};

// A transmit line's pace: when the bytes handed to the transmitter have left it, ten bits a
// byte, one after the other. The line is kept as runs of bytes that leave back to back at one
// rate, so that a new rate, or a pause between two bursts, counts only for the bytes after it.
class TransmitLine
{
  public:
    void set_baud(long baud) { rate_.set(baud); }
    bool paced() const { return rate_.paced(); }

    // A byte handed over at `now`: it starts when the one before it has gone, or at once on an
    // idle line. One that refills the transmitter in answer to its report that it emptied
    // follows on from the byte before it, as on a board, where that interrupt is served at
    // once, even when the host woke the model late (up to a limit: the firmware was busy, or
    // held its interrupts off); the line then catches up as fast as the firmware refills it.
    void send(int64_t now, bool refill)
    {
        int64_t start = std::max(now, free_ns_);
        if (refill && now - free_ns_ <= kCatchUpNs)
            start = free_ns_;
        const int64_t end = start + rate_.byte_ns;
        if (!runs_.empty() && runs_.back().byte_ns == rate_.byte_ns && runs_.back().end_ns == start)
        {
            runs_.back().end_ns = end;
            ++runs_.back().count;
        }
        else
            runs_.push_back({end, rate_.byte_ns, 1});
        free_ns_ = end;
        ++on_line_;
    }

    // Takes off the line the bytes that have left it by `now`; how many.
    size_t take_left(int64_t now)
    {
        size_t left = 0;
        while (!runs_.empty())
        {
            Run& r = runs_.front();
            const int64_t first_end = r.first_end_ns();
            if (first_end > now)
                break;
            const size_t n = std::min(r.count, static_cast<size_t>((now - first_end) / r.byte_ns) + 1);
            left += n;
            r.count -= n;
            if (r.count > 0)
                break;
            runs_.pop_front();
        }
        on_line_ -= left;
        return left;
    }

    size_t on_line() const { return on_line_; }
    // When a whole chunk will have left, counted from the first byte on the line at its rate.
    int64_t full_chunk_ns() const
    {
        const Run& r = runs_.front();
        return r.first_end_ns() + static_cast<int64_t>(rate_.chunk - 1) * r.byte_ns;
    }
    // When the next chunk of the bytes on the line (what it carries in a tick, at least one
    // byte, at most a FIFO's worth) will have left: a fast line wakes the model a FIFO's worth
    // at a time, a slow one at least every tick.
    int64_t next_chunk_ns() const
    {
        size_t want = rate_.chunk;
        int64_t at = free_ns_;
        for (const Run& r : runs_)
        {
            if (r.count >= want)
                return r.end_ns - static_cast<int64_t>(r.count - want) * r.byte_ns;
            want -= r.count;
            at = r.end_ns;
        }
        return at;
    }

  private:
    struct Run
    {
        int64_t end_ns;  // when its last byte has left
        int64_t byte_ns; // a byte's time at its rate
        size_t count;

        int64_t first_end_ns() const { return end_ns - static_cast<int64_t>(count - 1) * byte_ns; }
    };
    LineRate rate_;
    std::deque<Run> runs_;            // the bytes still on the line, oldest first
    size_t on_line_ = 0;              // bytes in the runs
    int64_t free_ns_ = INT64_MIN / 2; // when the last byte handed over has left
};

// Register offsets.
enum : uint32_t
{
    kRbrThr = 0,
    kIer = 1,
    kIirFcr = 2,
    kLcr = 3,
    kMcr = 4,
    kLsr = 5,
    kMsr = 6,
    kScr = 7,
};

// Interrupt identification values.
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirModem = 0x00;
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirRx = 0x04;

// The line speed a pseudo-terminal can show for a rate (its clients read it with tcgetattr);
// B0 for a rate no terminal has.
speed_t terminal_speed(long baud)
{
    static const struct
    {
        long baud;
        speed_t speed;
    } kSpeeds[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& s : kSpeeds)
        if (s.baud == baud)
            return s.speed;
    return B0;
}

class Uart : public Device
{
public:
    Uart(int index, uint32_t irq_source, uint32_t base, bool record_output, long baud)
        : index_(index), irq_(irq_source), base_(base), record_output_(record_output)
    {
        set_baud(baud);
    }
    ~Uart() override
    {
        if (watch_ >= 0)
            txhost::io_watch_remove(watch_);
        if (wake_watch_ >= 0)
            txhost::io_watch_remove(wake_watch_);
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
        if (master_ >= 0)
            ::close(master_);
    }

    void open_pty(const std::string& link_dir)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        {
            std::fprintf(stderr, "board: no pseudo-terminal for UART%d: %s\n", index_, std::strerror(errno));
            if (master_ >= 0)
                ::close(master_);
            master_ = -1;
            return;
        }
        const char* name = ::ptsname(master_);
        pty_name_ = name != nullptr ? name : "";
        // Raw line: bytes pass unchanged in both directions. It shows the line's rate from the
        // start, before a client can find it.
        int slave = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0)
        {
            termios t{};
            if (::tcgetattr(slave, &t) == 0)
            {
                ::cfmakeraw(&t);
                ::cfsetispeed(&t, terminal_speed(baud_));
                ::cfsetospeed(&t, terminal_speed(baud_));
                ::tcsetattr(slave, TCSANOW, &t);
            }
            ::close(slave);
        }
        if (!link_dir.empty())
        {
            namespace fs = std::filesystem;
            std::error_code ec;
            fs::path link = fs::path(link_dir) / ("uart" + std::to_string(index_));
            fs::remove(link, ec);
            fs::create_symlink(pty_name_, link, ec);
        }
        // Arriving bytes wake the idle loop at once; the poller takes them as the FIFO frees.
        watch_ = txhost::io_watch_add(master_, EPOLLIN | EPOLLET,
                                      [this](uint32_t)
                                      {
                                          ModelLock lock(models_lock());
                                          readable_ = true;
                                          poll();
                                      });
        // Real time: the line's next chunk wakes the idle loop when it is due.
        wake_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (wake_fd_ >= 0)
            wake_watch_ = txhost::io_watch_add(wake_fd_, EPOLLIN,
                                               [this](uint32_t)
                                               {
                                                   uint64_t expirations = 0;
                                                   if (::read(wake_fd_, &expirations, sizeof expirations) < 0)
                                                   {
                                                       // Not expired after all: nothing to take.
                                                   }
                                                   line_wake();
                                               });
    }

    const std::string& pty_name() const { return pty_name_; }

    uint32_t read(uint32_t offset, int) override
    {
        switch (offset)
        {
        case kRbrThr: {
            uint8_t byte = 0;
            if (!rx_.empty())
            {
                byte = rx_.front();
                rx_.pop_front();
                refill();
                // In real time the firmware that empties the FIFO finds it filled again with
                // what the line has carried meanwhile, as a UART's receive interrupt would have
                // found it.
                if (rx_.empty() && pending_.empty() && readable_ && paced())
                    take_from_line();
            }
            update();
            return byte;
        }
        case kIer:
            return ier_;
        case kIirFcr: {
            send_due();
            uint8_t iir = identify();
            if (iir == kIirThre)
            {
                thre_pending_ = false; // reading the identification clears a THR-empty report
                update();
            }
            return iir;
        }
        case kLcr:
            return lcr_;
        case kMcr:
            return mcr_;
        case kLsr:
            // The holding register is reported empty with the whole transmitter, as its
            // interrupt is: the end of a burst finds the last byte gone at its first look.
            send_due();
            return (transmitter_empty() ? 0x60 : 0x00) | (rx_.empty() ? 0 : 0x01);
        case kMsr: {
            uint8_t msr = msr_;
            msr_ &= 0xF0; // reading clears the delta bits
            update();
            return msr;
        }
        case kScr:
            return index_ == 0 ? monitor_scratch_register() : scratch_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, int) override
    {
        const uint8_t v = static_cast<uint8_t>(value);
        register_trace_record(false, base_ + offset, v, 1);
        switch (offset)
        {
        case kRbrThr:
            // A write clears a THR-empty report; unpaced, the transmitter is empty again at once.
            thre_pending_ = !transmit_paced();
            note_sent(v, MonitorUartLine::OpenByTransmitter);
            put_on_line(v, refilling_);
            break;
        case kIer:
            // Enabling the THR-empty interrupt while the transmitter is empty reports it; while
            // it still sends, the report comes as it empties. Disabling it ends the burst.
            if ((v & 0x02) != 0 && (ier_ & 0x02) == 0)
            {
                send_due();
                thre_pending_ = transmitter_empty();
            }
            if ((v & 0x02) == 0)
            {
                refilling_ = false;
                if (!console_waiting_.empty())
                    wake_at(g_line_clock()); // the burst is over: the console's turn
            }
            ier_ = v & 0x0F;
            break;
        case kLcr:
            lcr_ = v;
            break;
        case kMcr:
            mcr_ = v;
            break;
        case kScr:
            if (index_ == 0)
                monitor_set_scratch_register(v);
            else
                scratch_ = v;
            break;
        default:
            break; // FIFO control, divisor latch: nothing to model
        }
        update();
    }

    void input(const uint8_t* data, size_t length)
    {
        pending_.insert(pending_.end(), data, data + length);
        refill();
        update();
    }

    // Host side: bytes from the pseudo-terminal, as input arrives, once a tick and whenever the
    // processor is idle in virtual time; in real time also as the line carries them. Only as
    // much as the receive FIFO takes is read, so nothing is lost while the firmware is slow; the
    // pseudo-terminal holds the rest.
    bool poll()
    {
        if (!console_waiting_.empty() && (ier_ & 0x02) == 0)
        {
            for (uint8_t byte : console_waiting_)
                put_on_line(byte, false);
            console_waiting_.clear();
            update();
        }
        send_due();
        if (sent_ > 0)
            flush_backlog(); // what the client had no room for
        if (master_ >= 0 && readable_ && pending_.empty() && rx_.size() < kRxFifo)
            return take_from_line();
        return false;
    }

    // The line's next chunk is due, either way (real time).
    void line_wake()
    {
        ModelLock lock(models_lock());
        wake_armed_ = false;
        poll();
    }
    int64_t line_wake_ns() const { return wake_armed_ ? wake_ns_ : INT64_MAX; }

    std::string take_output()
    {
        std::string out;
        out.swap(output_);
        return out;
    }

    void set_carrier(bool present)
    {
        const bool had = (msr_ & 0x80) != 0;
        if (had != present)
            msr_ = static_cast<uint8_t>((present ? 0x80 : 0x00) | (msr_ & 0x70) | 0x08);
        update();
    }

    void enable_receive(long baud)
    {
        set_baud(baud);
        ier_ |= 0x01;
        update();
    }

    // A new line rate: recorded, and shown on the pseudo-terminal. A rate no terminal knows
    // changes nothing.
    bool set_baud(long baud)
    {
        const speed_t speed = terminal_speed(baud);
        if (speed == B0)
            return false;
        baud_ = baud;
        receive_line_.set_baud(baud);
        transmit_line_.set_baud(baud);
        termios t{};
        // The master's attributes are those of the slave side that clients open.
        if (master_ >= 0 && ::tcgetattr(master_, &t) == 0)
        {
            ::cfsetispeed(&t, speed);
            ::cfsetospeed(&t, speed);
            ::tcsetattr(master_, TCSANOW, &t);
        }
        return true;
    }

    long baud() const { return baud_; }

    // The monitor console on this UART: characters straight to the line. In real time they
    // wait for a burst of the firmware's transmit interrupt to end, as the monitor's polled
    // output waits for an empty transmitter that the interrupt refills first; the model's next
    // look at the line after the burst puts them on it.
    void console_put(char c)
    {
        const uint8_t byte = static_cast<uint8_t>(c);
        note_sent(byte, MonitorUartLine::OpenByConsole);
        if (transmit_paced() && ((ier_ & 0x02) != 0 || !console_waiting_.empty()))
        {
            if (tx_backlog_.size() + console_waiting_.size() < kOutputRecord)
                console_waiting_.push_back(byte);
            return;
        }
        put_on_line(byte, false);
        update();
    }
    MonitorUartLine line() const { return sent_line_; }
    // Received bytes go to the console (taken) or raise the receive interrupt (given back).
    // What the console looked at without reading goes back to the front of the FIFO.
    void console_take(bool taken, int unread)
    {
        taken_ = taken;
        if (!taken && unread >= 0)
            rx_.push_front(static_cast<uint8_t>(unread));
        update();
    }
    int console_get()
    {
        // The console reads what already waits on the line, not only what the idle processor
        // has moved into the FIFO.
        if (rx_.empty() && pending_.empty() && master_ >= 0)
        {
            readable_ = true;
            poll();
        }
        if (rx_.empty())
            return -1;
        uint8_t byte = rx_.front();
        rx_.pop_front();
        refill();
        update();
        return byte;
    }

private:
    uint8_t identify() const
    {
        if ((ier_ & 0x01) != 0 && !rx_.empty() && !taken_)
            return kIirRx;
        if ((ier_ & 0x02) != 0 && thre_pending_)
            return kIirThre;
        if ((ier_ & 0x08) != 0 && (msr_ & 0x0F) != 0)
            return kIirModem;
        return kIirNone;
    }

    void update() { irq_set_level(irq_, identify() != kIirNone); }

    // Real time with a known rate: the pseudo-terminal's bytes reach the FIFO at the line's pace.
    bool paced() const
    {
        return master_ >= 0 && receive_line_.paced() && txhost::time_mode() == txhost::TimeMode::Real;
    }

    // Moves bytes from the pseudo-terminal into the FIFO: as many as it has room for and, when
    // paced, as the line has carried by now. Bytes held back wake the model when the line's next
    // chunk is due.
    bool take_from_line()
    {
        size_t want = kRxFifo - rx_.size();
        const bool pace = paced();
        if (pace)
        {
            want = receive_line_.due(g_line_clock(), want);
            if (want == 0)
            {
                wake_at(receive_line_.next_chunk_ns());
                return false;
            }
        }
        uint8_t buffer[kRxFifo];
        const ssize_t n = ::read(master_, buffer, want);
        if (n <= 0)
        {
            receive_line_.idle();
            if (watch_ >= 0)
                readable_ = false; // until the watch sees more arrive
            return false;
        }
        txhost::peer_traffic();
        const bool more = static_cast<size_t>(n) == want;
        receive_line_.took(static_cast<size_t>(n), more);
        if (pace && more)
            wake_at(receive_line_.next_chunk_ns());
        input(buffer, static_cast<size_t>(n));
        return true;
    }

    // Asks the idle loop to look at the line again at host time `at` (no later than a wake-up
    // already asked for).
    void wake_at(int64_t at)
    {
        if (wake_fd_ < 0 || (wake_armed_ && wake_ns_ <= at))
            return;
        wake_armed_ = true;
        wake_ns_ = at;
        const int64_t in = std::max<int64_t>(at - g_line_clock(), 1000);
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(in / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(in % 1000000000);
        ::timerfd_settime(wake_fd_, 0, &spec, nullptr);
    }

    void refill()
    {
        while (rx_.size() < kRxFifo && !pending_.empty())
        {
            rx_.push_back(pending_.front());
            pending_.pop_front();
        }
    }

    // Real time with a known rate: what is sent reaches the pseudo-terminal at the line's pace.
    bool transmit_paced() const
    {
        return master_ >= 0 && transmit_line_.paced() && txhost::time_mode() == txhost::TimeMode::Real;
    }

    bool transmitter_empty() const { return transmit_line_.on_line() == 0; }

    // sender: who sent the byte, as the line stands after it when it is no line end.
    void note_sent(uint8_t byte, MonitorUartLine sender)
    {
        sent_line_ = byte == '\r' || byte == '\n' ? MonitorUartLine::Closed : sender;
        if (record_output_ && output_.size() < kOutputRecord)
            output_.push_back(static_cast<char>(byte));
    }

    // refill: the byte answers the transmitter's report that it emptied.
    void put_on_line(uint8_t byte, bool refill)
    {
        if (master_ < 0)
            return;
        // A line that still holds a megabyte (a console printing far faster than its line
        // carries, or a client that stopped reading) drops what comes on top.
        if (tx_backlog_.size() >= kOutputRecord)
            return;
        tx_backlog_.push_back(byte);
        if (transmit_paced())
        {
            // A byte that starts a burst has the model look again once a chunk could have left
            // behind it: more bytes follow at once (the transmit interrupt fills the FIFO, the
            // console prints a text), and the dispatcher's next look at the identification,
            // after the burst is written, brings the look forward to the burst's own end.
            const bool starts = transmitter_empty();
            transmit_line_.send(g_line_clock(), refill);
            send_due(false);
            if (starts && !transmitter_empty())
                wake_at(transmit_line_.full_chunk_ns());
            return;
        }
        sent_ = tx_backlog_.size();
        flush_backlog();
    }

    // Hands the pseudo-terminal what has left the line by now; reports the transmitter's
    // emptying (once per burst) when its interrupt is on, and otherwise (look_again) asks to be
    // woken when the line's next chunk has gone.
    void send_due(bool look_again = true)
    {
        if (transmit_line_.on_line() == 0)
            return;
        const size_t left = transmit_line_.take_left(transmit_paced() ? g_line_clock() : INT64_MAX);
        sent_ += left;
        if (transmit_line_.on_line() > 0)
        {
            if (look_again)
                wake_at(transmit_line_.next_chunk_ns());
        }
        else if ((ier_ & 0x02) != 0)
        {
            // Emptied: the transmit interrupt reports it, and what the firmware writes in answer
            // follows on from the last byte.
            thre_pending_ = true;
            refilling_ = true;
            update();
        }
        if (left > 0)
            flush_backlog();
    }

    // Writes to the pseudo-terminal the bytes that have left the line.
    void flush_backlog()
    {
        while (sent_ > 0)
        {
            uint8_t chunk[256];
            size_t n = 0;
            while (n < sizeof chunk && n < sent_)
            {
                chunk[n] = tx_backlog_[n];
                ++n;
            }
            ssize_t written = ::write(master_, chunk, n);
            if (written > 0)
            {
                note_output();
                tx_backlog_.erase(tx_backlog_.begin(), tx_backlog_.begin() + written);
                sent_ -= static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno == EAGAIN && sent_ < kOutputRecord)
                return; // the client reads slowly: send the rest at the next poll
            // Nobody on the line (or it is hopelessly behind): the bytes are gone, as on a
            // serial cable with nothing plugged in.
            tx_backlog_.erase(tx_backlog_.begin(), tx_backlog_.begin() + static_cast<long>(sent_));
            sent_ = 0;
        }
    }

    // What the firmware sends is an exchange with a peer only while a client holds the line
    // open (the master side hangs up while nobody does); looked at no more than every 10 ms.
    void note_output()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - client_checked_ >= std::chrono::milliseconds(10))
        {
            client_checked_ = now;
            pollfd p{master_, POLLOUT, 0};
            client_on_line_ = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) == 0;
        }
        if (client_on_line_)
            txhost::peer_traffic();
    }

    int index_;
    uint32_t irq_;
    uint32_t base_;
    bool record_output_; // what is sent goes to output_ too
    int master_ = -1;
    int watch_ = -1;
    bool readable_ = true; // the pseudo-terminal may hold input
    ReceiveLine receive_line_;
    int wake_fd_ = -1; // a timer for the line's next chunk
    int wake_watch_ = -1;
    bool wake_armed_ = false;
    int64_t wake_ns_ = 0;
    std::string pty_name_;
    std::deque<uint8_t> rx_;      // the receive FIFO
    std::deque<uint8_t> pending_; // arrived but not yet in the FIFO
    TransmitLine transmit_line_;
    std::deque<uint8_t> tx_backlog_; // sent, not yet taken by the pseudo-terminal
    size_t sent_ = 0;                // the first of them, that have left the line
    bool refilling_ = false;         // the transmitter reported it emptied, its interrupt still on
    std::deque<uint8_t> console_waiting_; // the console's, until the transmit interrupt's burst ends
    std::string output_;
    uint8_t ier_ = 0;
    uint8_t lcr_ = 0x03;
    uint8_t mcr_ = 0;
    uint8_t msr_ = 0x80; // carrier present
    uint8_t scratch_ = 0;
    bool thre_pending_ = false;
    bool taken_ = false; // the monitor console reads the received bytes
    MonitorUartLine sent_line_ = MonitorUartLine::Closed; // how the last byte sent left the line
    long baud_ = 0;
    bool client_on_line_ = false;
    std::chrono::steady_clock::time_point client_checked_{};
};

Uart* g_uarts[2] = {nullptr, nullptr};

} // namespace

void uarts_start(const SerialSettings& settings)
{
    ModelLock lock(models_lock());
    for (int i = 0; i < 2; ++i)
    {
        delete g_uarts[i];
        g_uarts[i] = new Uart(i, i == 0 ? kIrqUart0 : kIrqUart1, i == 0 ? kUart0Base : kUart1Base,
                              settings.record_output, kPowerOnBaud[i]);
        if (settings.ptys)
            g_uarts[i]->open_pty(settings.link_dir);
    }
    map_window(kUart0Base, 8, g_uarts[0]);
    map_window(kUart1Base, 8, g_uarts[1]);
}

void uarts_stop()
{
    ModelLock lock(models_lock());
    for (auto& u : g_uarts)
    {
        delete u;
        u = nullptr;
    }
}

bool uarts_poll()
{
    ModelLock lock(models_lock());
    bool any = false;
    for (auto* u : g_uarts)
        if (u != nullptr)
            any = u->poll() || any;
    return any;
}

void uart_enable_receive(int uart, long baud)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->enable_receive(baud);
}

bool uart_set_baud(int uart, long baud)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->set_baud(baud);
    return false;
}

long serial_baud(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->baud();
    return 0;
}

void uart_console_put(int uart, char c)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->console_put(c);
}

void uart_console_take(int uart, bool taken, int unread)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->console_take(taken, unread);
}

MonitorUartLine uart_line(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->line();
    return MonitorUartLine::Closed;
}

int uart_console_get(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->console_get();
    return -1;
}

void uart_set_line_clock(int64_t (*now_ns)())
{
    ModelLock lock(models_lock());
    g_line_clock = now_ns != nullptr ? now_ns : host_now_ns;
}

int64_t uart_line_wake_ns(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->line_wake_ns();
    return INT64_MAX;
}

void uart_line_wake(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->line_wake();
}

std::string serial_pty_name(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->pty_name();
    return {};
}

void serial_input(int uart, const uint8_t* data, size_t length)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->input(data, length);
}

std::string serial_take_output(int uart)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        return g_uarts[uart]->take_output();
    return {};
}

void serial_set_carrier(int uart, bool present)
{
    ModelLock lock(models_lock());
    if (uart >= 0 && uart < 2 && g_uarts[uart] != nullptr)
        g_uarts[uart]->set_carrier(present);
}

} // namespace board
