// The monitor console: character output to standard output or to a UART (after "idev -dN
// console"), the output redirection of mon_com 300, and console input (typed lines for the
// interpreter, characters for mon_getchar).
#pragma once

#include "monitor_abi.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace monhost
{

constexpr int kConsoleStdio = -1;

class Console
{
  public:
    using Writer = std::function<void(const char* data, size_t length)>;

    // Back to standard I/O, no redirection, no pending input.
    void reset(Writer stdout_writer, bool mirror_uart);

    // Output. Every character goes to the redirection sink when one is installed, else to the
    // console device. Safe from any flow of the simulated CPU: no lock is held while a
    // character is handed on. Single characters go on the line as it stands (progress marks, a
    // text sent a character at a time); longer text that would go on a line left open by single
    // characters, by another flow (a prompt, another's line printed in pieces) or by the
    // firmware's own transmitter on the UART starts on a line of its own: a line end goes first.
    void write(const char* data, size_t length);
    // A line of the host program's own on standard output (never redirected), as a line of its
    // own.
    void host_line(const std::string& text);
    void put(char c) { write(&c, 1); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);
    void line(const std::string& text); // text and "\n"

    void set_sink(MonCharSink sink) { m_sink.store(sink); }
    MonCharSink sink() const { return m_sink.load(); }
    // Moves the console; a UART the console had taken for its input is given back.
    void set_device(int device);
    int device() const { return m_device.load(); }

    // Input from standard input (any host thread).
    void input(const char* data, size_t length);
    // The next complete typed line, while the firmware has not taken the console's characters.
    bool take_line(std::string& line);
    // Character input of mon_gotachar / mon_getchar from the console device. Reading standard
    // input this way hands its characters to the firmware from then on; reading a UART this way
    // takes its received bytes from the UART's receive interrupt until the console moves.
    bool char_waiting();
    int get_char(); // -1 when none waits

  private:
    void to_stdout(const char* data, size_t length);
    // Standard output and the UARTs, each text starting a line when another flow left one open.
    void stdout_text(const char* data, size_t length, const void* flow);
    void uart_text(int dev, const char* data, size_t length, const void* flow);
    void take_uart(int dev);
    void give_back_uart();

    std::atomic<MonCharSink> m_sink{nullptr};
    std::atomic<int> m_device{kConsoleStdio};
    std::atomic<int> m_uart_peek[2] = {-1, -1};
    std::atomic<int> m_taken{kConsoleStdio}; // the UART whose input the console has taken
    Writer m_stdout;
    bool m_mirror = true;
    // Who wrote last on a line: the flow (null: at a line start on standard output; on a UART
    // the UART itself says whether its line is open) and whether it wrote a single character.
    struct LineWriter
    {
        std::atomic<const void*> flow{nullptr};
        std::atomic<bool> single{false};
    };
    LineWriter m_stdout_line;
    LineWriter m_uart_line[2];

    std::mutex m_input_mutex;
    std::string m_input;
    bool m_char_mode = false;
};

Console& console();

} // namespace monhost
