// The UART models' entry points for the rest of the board layer.
#pragma once

#include "board.h"
#include "monitor.h"

namespace board
{

constexpr uint32_t kUart0Base = 0xEF600300u;
constexpr uint32_t kUart1Base = 0xEF600400u;

void uarts_start(const SerialSettings& settings);
void uarts_stop();
bool uarts_poll();
void uart_enable_receive(int uart, long baud);
// "idev -dN baud R": false (and nothing changed) for a rate no terminal knows.
bool uart_set_baud(int uart, long baud);
void uart_console_put(int uart, char c);
// Whether the last byte UART N sent left its line open (no CR or LF), and who sent it.
MonitorUartLine uart_line(int uart);
int uart_console_get(int uart);
// The monitor console takes UART N's received bytes from its receive interrupt, or gives them
// back (with a byte it looked at but did not read, or -1).
void uart_console_take(int uart, bool taken, int unread);

// Tests: the clock the lines keep pace with in real time (the host's monotonic clock in
// nanoseconds by default; null gives it back), when UART N next looks at its line for bytes it
// holds back either way (INT64_MAX: none held back), and that look itself.
void uart_set_line_clock(int64_t (*now_ns)());
int64_t uart_line_wake_ns(int uart);
void uart_line_wake(int uart);

} // namespace board
