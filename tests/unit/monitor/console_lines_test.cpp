// Each console line starts on a line of its own: text that would go on a line another writer
// left open (a prompt, progress marks, another thread's line in pieces) gets a line end first;
// single characters and one writer's pieces go on as they are. On standard output and on a
// UART that the firmware's transmitter shares with the console.
#include "monitor_console.h"
#include "monitor_fixture.h"

#include <string>
#include <thread>
#include <vector>

namespace
{

// Who writes a step: the test's own flow, another host thread, the host program's own line, or
// (on a UART) the firmware's transmitter beside the console.
enum class LineWriter
{
    Own,
    Other,
    Host,
    Transmitter,
};

struct LineStep
{
    LineWriter writer;
    const char* text;
};

struct LineCase
{
    const char* what;
    std::vector<LineStep> steps;
    const char* expected; // with "\n" (standard output) or "\r\n" (a UART) for a line end put first
};

// The console's text as one writer writes it: a single character through mon_putchar, longer
// text through mon_printf (as the firmware prints).
void ConsoleWrite(const char* text)
{
    if (text[1] == '\0')
        mon_putchar(text[0]);
    else
        mon_printf("%s", text);
}

const LineCase kLineCases[] = {
    {"one writer's pieces make one line",
     {{LineWriter::Own, "Pinging ["}, {LineWriter::Own, "10.1.2.3]\r\n"}},
     "Pinging [10.1.2.3]\r\n"},
    {"progress marks go on the line they follow",
     {{LineWriter::Own, "Executing RW7305916"}, {LineWriter::Other, "."}, {LineWriter::Other, "."}},
     "Executing RW7305916.."},
    {"a message after progress marks starts a line",
     {{LineWriter::Own, "."}, {LineWriter::Own, "."}, {LineWriter::Own, "failed:0x04\r\n"}},
     "..|failed:0x04\r\n"},
    {"another writer's line after an open one",
     {{LineWriter::Own, "Xum>"}, {LineWriter::Other, "link enabled\n\r"}},
     "Xum>|link enabled\n\r"},
    {"text that brings its own line end",
     {{LineWriter::Own, "Xum>"}, {LineWriter::Other, "\r\nlink enabled\r\n"}},
     "Xum>\r\nlink enabled\r\n"},
    {"a closed line needs nothing",
     {{LineWriter::Own, "done\r\n"}, {LineWriter::Other, "next\r\n"}},
     "done\r\nnext\r\n"},
    {"a line ended by CR alone is closed too",
     {{LineWriter::Own, "Moving X...\n\r"}, {LineWriter::Other, "Executing"}},
     "Moving X...\n\rExecuting"},
};

} // namespace

using ConsoleLines = MonitorTest;

TEST_F(ConsoleLines, TextOnALineAnotherLeftOpenStartsALineOfItsOwnOnStandardOutput)
{
    std::vector<LineCase> cases(std::begin(kLineCases), std::end(kLineCases));
    cases.push_back({"the host's line after progress marks",
                     {{LineWriter::Own, "."},
                      {LineWriter::Host, "TCP 3001, UDP 3702 on 127.0.0.1"},
                      {LineWriter::Own, "."}},
                     ".|TCP 3001, UDP 3702 on 127.0.0.1\n."});
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts on a closed line.
        mon_printf("\n");
        take_output();
        for (const LineStep& step : c.steps)
        {
            if (step.writer == LineWriter::Own)
                ConsoleWrite(step.text);
            else if (step.writer == LineWriter::Other)
                std::thread([&] { ConsoleWrite(step.text); }).join();
            else
                monhost::console().host_line(step.text);
        }
        std::string expected = c.expected;
        for (size_t at = expected.find('|'); at != std::string::npos; at = expected.find('|'))
            expected.replace(at, 1, "\n");
        EXPECT_EQ(take_output(), expected);
    }
}

TEST_F(ConsoleLines, OnAUartTheTransmittersOpenLineCountsAsAnotherWritersLine)
{
    // A UART shared by the console and the firmware's transmitter: the line stands as its last
    // byte left it.
    std::string sent;
    int line = 0; // 0 closed, 1 left open by the transmitter, 2 by the console
    auto send = [&](char ch, int sender)
    {
        sent += ch;
        line = ch == '\r' || ch == '\n' ? 0 : sender;
    };
    MonitorBoardBackend b;
    b.uart_put = [&](int u, char ch)
    {
        if (u == 0)
            send(ch, 2);
    };
    b.uart_line = [&](int u) { return static_cast<MonitorUartLine>(u == 0 ? line : 0); };
    monitor_set_board_backend(b);
    settings.mirror_uart_console = false;
    ASSERT_TRUE(restart_monitor());
    monitor_set_board_backend(b);
    ASSERT_EQ(mon_docommand("idev -d0 console", 0), 0);

    std::vector<LineCase> cases(std::begin(kLineCases), std::end(kLineCases));
    cases.push_back({"the prompt the transmitter left open",
                     {{LineWriter::Transmitter, "Xum>"}, {LineWriter::Own, "link enabled\n\r"}},
                     "Xum>|link enabled\n\r"});
    cases.push_back({"typing echoed by the transmitter, then a character of the console",
                     {{LineWriter::Transmitter, "Xum>pla"}, {LineWriter::Own, "."}},
                     "Xum>pla."});
    cases.push_back(
        {"the console's open line, then the transmitter's bytes",
         {{LineWriter::Own, "Executing"}, {LineWriter::Transmitter, "Xum>"}, {LineWriter::Own, "AT"}},
         "ExecutingXum>|AT"});
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        send('\n', 1);
        sent.clear();
        for (const LineStep& step : c.steps)
        {
            if (step.writer == LineWriter::Own)
                ConsoleWrite(step.text);
            else if (step.writer == LineWriter::Other)
                std::thread([&] { ConsoleWrite(step.text); }).join();
            else
                for (const char* p = step.text; *p != '\0'; ++p)
                    send(*p, 1);
        }
        std::string expected = c.expected;
        for (size_t at = expected.find('|'); at != std::string::npos; at = expected.find('|'))
            expected.replace(at, 1, "\r\n");
        EXPECT_EQ(sent, expected);
    }
    EXPECT_EQ(take_output(), "") << "no mirror";
}
