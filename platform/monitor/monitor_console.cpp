// Console output and input.
#include "monitor_console.h"

#include "monitor_state.h"
#include "tx_host.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace monhost
{

Console& console()
{
    static Console* c = new Console; // never destroyed: flows may print during process exit
    return *c;
}

// Puts the console back on standard I/O with no redirection, empty input and line mode. The writer
// is replaced without a lock, so no other flow may be printing. A UART still held is forgotten
// here, not handed back through the backend.
void Console::reset(Writer stdout_writer, bool mirror_uart)
{
    m_sink.store(nullptr);
    m_device.store(kConsoleStdio);
    m_uart_peek[0].store(-1);
    m_uart_peek[1].store(-1);
    m_taken.store(kConsoleStdio);
    for (LineWriter* line : {&m_stdout_line, &m_uart_line[0], &m_uart_line[1]})
    {
        line->flow.store(nullptr);
        line->single.store(false);
    }
    m_stdout = std::move(stdout_writer);
    m_mirror = mirror_uart;
    std::lock_guard<std::mutex> lk(m_input_mutex);
    m_input.clear();
    m_char_mode = false;
}

// Hands back a UART that is no longer the console's. The new one is not taken here but at the
// first read from it, so a console that only prints leaves UART input alone.
void Console::set_device(int device)
{
    if (m_taken.load() != device)
        give_back_uart();
    m_device.store(device);
}

// Called before every UART read, and does nothing when the device is already held. Any other UART
// is given back first, so the console holds one at most.
void Console::take_uart(int dev)
{
    if (m_taken.load() == dev)
        return;
    give_back_uart();
    m_taken.store(dev);
    const MonitorBoardBackend& b = backend();
    if (b.uart_take)
        b.uart_take(dev, true, -1);
}

void Console::give_back_uart()
{
    // The exchange lets only one of two concurrent callers see the device and return it.
    // kConsoleStdio has to be ruled out before dev is used as an index.
    const int dev = m_taken.exchange(kConsoleStdio);
    if (dev == kConsoleStdio)
        return;
    // A character that char_waiting read ahead goes back with the UART, or it would be lost to the
    // next reader; -1 says there is none.
    const int unread = m_uart_peek[dev].exchange(-1);
    const MonitorBoardBackend& b = backend();
    if (b.uart_take)
        b.uart_take(dev, false, unread);
}

void Console::to_stdout(const char* data, size_t length)
{
    if (m_stdout)
    {
        m_stdout(data, length);
        return;
    }
    size_t done = 0;
    // write() may accept only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is retried; on another error the rest is dropped.
    while (done < length)
    {
        ssize_t n = ::write(1, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

namespace
{

bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

// The flow standing for the host program's own lines.
const char kHostFlow = 0;

// Whether text by this flow, of this length, starts a new line on a line that is open.
bool starts_line(const void* last_flow, bool last_single, const void* flow, const char* data, size_t length)
{
    // Keeps different flows' texts from running together. After "abc" from flow A, "x=1" from B
    // starts a new line, while "def" from A continues it. Single characters never break the line,
    // but longer text after one does, even from the same flow. Text that starts with a line end
    // closes the line by itself.
    return length > 1 && !is_line_end(data[0]) && (last_single || last_flow != flow);
}

} // namespace

// Needs at least one character, since it looks at the last one; write() filters out empty text and
// host_line() always adds a line end.
void Console::stdout_text(const char* data, size_t length, const void* flow)
{
    const void* open = m_stdout_line.flow.load();
    if (open != nullptr && starts_line(open, m_stdout_line.single.load(), flow, data, length))
        to_stdout("\n", 1);
    to_stdout(data, length);
    // A null flow marks the line as closed, so the next text needs no break.
    m_stdout_line.flow.store(is_line_end(data[length - 1]) ? nullptr : flow);
    m_stdout_line.single.store(length == 1);
}

// The caller must have checked that uart_put exists. Whether the line is open is asked of the
// board, because others can transmit on the same UART; without that hook it counts as closed and
// no break is inserted.
void Console::uart_text(int dev, const char* data, size_t length, const void* flow)
{
    const MonitorBoardBackend& b = backend();
    const MonitorUartLine line = b.uart_line ? b.uart_line(dev) : MonitorUartLine::Closed;
    LineWriter& last = m_uart_line[dev];
    // A line the transmitter left open was left by a flow other than any of the console's.
    const bool bOurs = line == MonitorUartLine::OpenByConsole;
    if (line != MonitorUartLine::Closed &&
        starts_line(bOurs ? last.flow.load() : nullptr, bOurs && last.single.load(), flow, data, length))
    {
        b.uart_put(dev, '\r');
        b.uart_put(dev, '\n');
    }
    for (size_t i = 0; i < length; i++)
        b.uart_put(dev, data[i]);
    // Stored even after a line end, unlike on standard output, since the board's line state
    // decides whether this entry is consulted.
    last.flow.store(flow);
    last.single.store(length == 1);
}

// A redirection sink gets the text exclusively. Otherwise it goes to the selected device, and
// standard output also gets UART text when mirroring is on or the board has no transmit hook.
void Console::write(const char* data, size_t length)
{
    if (length == 0)
        return;
    // The sink is loaded once, so removing it meanwhile cannot leave a null pointer to call
    // halfway through the text.
    if (MonCharSink sink = m_sink.load())
    {
        for (size_t i = 0; i < length; i++)
            sink(data[i]);
        return;
    }
    const void* flow = txhost::current_flow();
    const int dev = m_device.load();
    if (dev == kConsoleStdio)
    {
        stdout_text(data, length, flow);
        return;
    }
    const MonitorBoardBackend& b = backend();
    if (b.uart_put)
        uart_text(dev, data, length, flow);
    if (m_mirror || !b.uart_put)
        stdout_text(data, length, flow);
}

void Console::host_line(const std::string& text)
{
    const std::string s = text + "\n";
    // Bypasses the sink and the selected device. The address of kHostFlow serves as the flow's
    // identity; its value is not used.
    stdout_text(s.data(), s.size(), &kHostFlow);
}

int Console::vprintf(const char* format, va_list args)
{
    if (format == nullptr)
        return 0;
    char small[512];
    va_list copy;
    // A va_list cannot be walked twice, so the first pass uses a copy and leaves args for the
    // larger buffer.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return n;
    // 511 characters still fit with the terminator; 512 do not and take the path below.
    if (static_cast<size_t>(n) < sizeof small)
    {
        write(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    write(big.data(), static_cast<size_t>(n));
    return n;
}

void Console::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void Console::line(const std::string& text)
{
    std::string s = text + "\n";
    // Unlike host_line, this follows the redirection and the selected device.
    write(s.data(), s.size());
}

void Console::input(const char* data, size_t length)
{
    std::lock_guard<std::mutex> lk(m_input_mutex);
    m_input.append(data, length);
}

bool Console::take_line(std::string& line)
{
    std::lock_guard<std::mutex> lk(m_input_mutex);
    // Once a caller has asked for single characters, input is no longer split into lines until
    // reset().
    if (m_char_mode)
        return false;
    const size_t end = m_input.find_first_of("\r\n");
    if (end == std::string::npos)
        return false;
    line = m_input.substr(0, end);
    size_t skip = end + 1;
    // CR LF counts as one line end: "a\r\nb" yields "a" and leaves "b".
    if (m_input[end] == '\r' && skip < m_input.size() && m_input[skip] == '\n')
        skip++;
    m_input.erase(0, skip);
    return true;
}

// Reading a UART consumes the character, so one found here is kept in m_uart_peek for get_char. On
// standard input the question alone switches to character mode.
bool Console::char_waiting()
{
    const int dev = m_device.load();
    if (dev == kConsoleStdio)
    {
        std::lock_guard<std::mutex> lk(m_input_mutex);
        m_char_mode = true;
        return !m_input.empty();
    }
    take_uart(dev);
    if (m_uart_peek[dev].load() >= 0)
        return true;
    const MonitorBoardBackend& b = backend();
    if (!b.uart_get)
        return false;
    const int c = b.uart_get(dev);
    if (c < 0)
        return false;
    m_uart_peek[dev].store(c & 0xFF);
    return true;
}

// Never waits: returns the next byte as 0 to 255, or -1 when there is none.
int Console::get_char()
{
    const int dev = m_device.load();
    if (dev == kConsoleStdio)
    {
        std::lock_guard<std::mutex> lk(m_input_mutex);
        m_char_mode = true;
        if (m_input.empty())
            return -1;
        // Without the cast a byte of 0xFF could come out as -1 and look like no input.
        const int c = static_cast<unsigned char>(m_input.front());
        m_input.erase(0, 1);
        return c;
    }
    take_uart(dev);
    // Takes the character kept by char_waiting before reading a new one, which preserves the
    // order; the exchange ensures it is delivered only once.
    const int peeked = m_uart_peek[dev].exchange(-1);
    if (peeked >= 0)
        return peeked;
    const MonitorBoardBackend& b = backend();
    if (!b.uart_get)
        return -1;
    const int c = b.uart_get(dev);
    return c < 0 ? -1 : (c & 0xFF);
}

} // namespace monhost
