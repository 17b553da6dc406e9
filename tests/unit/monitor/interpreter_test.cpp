// The console and its interpreter: registered command tables, mon_docommand, the output
// redirection, the monitor's own commands, the environment and "monrc", console devices and
// console input.
#include "monitor_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Words of the last record_args run. The tests share it, so each one clears it before a command
// whose words it checks; otherwise a command that never ran could pass on the words of the one
// before.
std::vector<std::string> g_args;
// Stands in for a firmware command. Returning argc lets a test see in mon_docommand's result both
// that the handler ran and how many words it got, and the printed line gives the redirection test
// some output that comes from inside a command.
int record_args(int argc, char** argv)
{
    g_args.assign(argv, argv + argc);
    // The word list must end with a null pointer after the last word, as main's argv does, because
    // a handler may walk it without looking at argc.
    EXPECT_EQ(argv[argc], nullptr);
    mon_printf("ran %s\n", argv[0]);
    return argc;
}

// Help is a null-terminated list: the first string is the summary shown in the command list, the
// second follows "Usage: " and the command's name, and further strings are printed as they stand,
// one per line.
const char* const kPlaylistHelp[] = {"View / Modify Playlist", "-[b:c:f:i:rs:] [filename]",
                                     " -b {adr}  specify buffer base address", nullptr};
const char* const kXumHelp[] = {"Firmware Specific Debug Cmds", " -[d] arguments", nullptr};
// A row of nulls ends the table, since mon_addcommand is given no count.
const monCommand kTable[] = {
    {"playlist", record_args, kPlaylistHelp, 0},
    {"xum", record_args, kXumHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};
// A registered command under the name of one of the monitor's own: it is the one that runs.
const char* const kDateHelp[] = {"Set the clock the firmware's way", "[YYYY-MM-DD HH:MM:SS]", nullptr};
const monCommand kDateTable[] = {
    {"date", record_args, kDateHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Filled by sink, which is handed over as a plain function pointer and so cannot capture a test's
// local string.
std::string g_sink;
char sink(char c)
{
    g_sink += c;
    return c;
}

} // namespace

using MonitorInterpreter = MonitorTest;

TEST_F(MonitorInterpreter, RegisteredCommandsRunWithTheirWordsAndResult)
{
    ASSERT_EQ(mon_addcommand(kTable), 0);
    struct Case
    {
        const char* line;
        std::vector<std::string> args;
    };
    // Leading blanks, runs of blanks, tabs and the line end separate words and are dropped, while
    // quotes join a phrase and are themselves removed. The second line thus gives four words, and
    // the expected result is 4.
    const Case cases[] = {
        {"playlist", {"playlist"}},
        {"  xum   -d  sd  stat\r\n", {"xum", "-d", "sd", "stat"}},
        {"xum -d \"two words\" x", {"xum", "-d", "two words", "x"}},
        {"xum\ttab", {"xum", "tab"}},
    };
    for (const Case& c : cases)
    {
        g_args.clear();
        EXPECT_EQ(mon_docommand(c.line, 0), static_cast<int>(c.args.size())) << c.line;
        EXPECT_EQ(g_args, c.args) << c.line;
    }
    // Drops the "ran ..." lines of the cases above, so that the next comparison sees the error
    // message alone.
    take_output();
    // Only the first word is named in the message. A line that is empty or blank is no error: it
    // gives 0 and runs nothing.
    EXPECT_EQ(mon_docommand("nosuch arg", 0), -1);
    EXPECT_EQ(take_output(), "Command not found: nosuch\n");
    EXPECT_EQ(mon_docommand("", 0), 0);
    EXPECT_EQ(mon_docommand("   ", 0), 0);
}

TEST_F(MonitorInterpreter, HelpShowsEveryCommandAndTheUsageOfOne)
{
    ASSERT_EQ(mon_addcommand(kTable), 0);
    take_output();
    mon_docommand("help", 0);
    const std::string all = take_output();
    // Looks for pieces of text only, so the order and the column layout of the list may change
    // without breaking this test.
    for (const char* s : {"playlist", "View / Modify Playlist", "xum", "Firmware Specific Debug Cmds", "tfs",
                          "set", "date", "reset", "version", "flash", "idev", "help"})
        EXPECT_NE(all.find(s), std::string::npos) << s;
    mon_docommand("help playlist", 0);
    EXPECT_EQ(take_output(), "View / Modify Playlist\nUsage: playlist -[b:c:f:i:rs:] [filename]\n"
                             " -b {adr}  specify buffer base address\n");
}

// A name both a registered table and the monitor hold (the firmware's "date") is listed once,
// with the help of the command that runs under it.
TEST_F(MonitorInterpreter, HelpListsEachCommandNameOnce)
{
    ASSERT_EQ(mon_addcommand(kTable), 0);
    ASSERT_EQ(mon_addcommand(kDateTable), 0);
    take_output();
    mon_docommand("help", 0);
    std::vector<std::string> names;
    std::string dateLine;
    const std::string all = take_output();
    // Splits the listing into lines and takes the text before the first blank as the command's
    // name. A last line without a line end is still taken: find gives npos, substr runs to the end
    // of the text, and the loop stops there.
    for (size_t at = 0; at < all.size();)
    {
        const size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        names.push_back(line.substr(0, line.find(' ')));
        if (names.back() == "date")
            dateLine = line;
        at = end == std::string::npos ? all.size() : end + 1;
    }
    // Sorting brings equal names next to each other, so adjacent_find sees a name listed twice
    // wherever its two lines stood.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << all;
    EXPECT_NE(dateLine.find("Set the clock the firmware's way"), std::string::npos) << all;
    g_args.clear();
    // The result 1 is record_args' word count for a line of one word.
    EXPECT_EQ(mon_docommand("date", 0), 1);
    EXPECT_EQ(g_args, std::vector<std::string>{"date"}) << "the registered date runs";
}

TEST_F(MonitorInterpreter, RedirectionTakesEveryConsoleCharacterUntilRemoved)
{
    ASSERT_EQ(mon_addcommand(kTable), 0);
    take_output();
    g_sink.clear();
    // The sink travels as an untyped pointer; the same request with a null pointer further down
    // removes it again.
    mon_com(MON_COM_SET_OUTPUT_SINK, reinterpret_cast<void*>(sink), nullptr, nullptr);
    mon_printf("p%d,", 1);
    mon_putchar('c');
    mon_docommand("playlist", 0);
    mon_docommand("version", 0);
    mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr);
    mon_printf("back");
    // "p1,c" is 4 characters and "ran playlist" with its line end 13, together 17. Only this start
    // is compared, because the version text follows it in the sink.
    EXPECT_EQ(g_sink.substr(0, 17), "p1,cran playlist\n");
    EXPECT_NE(g_sink.find(mon_version()), std::string::npos);
    // An exact comparison: had any redirected character also gone to the normal output, it would
    // stand before "back".
    EXPECT_EQ(take_output(), "back");
}

TEST_F(MonitorInterpreter, SetAndEnvEditTheEnvironment)
{
    EXPECT_STREQ(mon_getenv("ETHERADD"), "02:00:00:53:46:01"); // fresh state
    EXPECT_EQ(mon_getenv("IPADD"), nullptr);
    EXPECT_EQ(mon_docommand("set IPADD 10.1.2.3", 0), 0);
    EXPECT_STREQ(mon_getenv("IPADD"), "10.1.2.3");
    // The value is the rest of the line, blanks included, and needs no quotes.
    EXPECT_EQ(mon_docommand("set MODEMINIT AT&F S0=1", 0), 0);
    EXPECT_STREQ(mon_getenv("MODEMINIT"), "AT&F S0=1");
    take_output();
    mon_docommand("env", 0);
    EXPECT_EQ(take_output(), "ETHERADD=02:00:00:53:46:01\nIPADD=10.1.2.3\nMODEMINIT=AT&F S0=1\n");
    // Naming a variable without a value removes it; mon_setenv with a null value does the same
    // below.
    EXPECT_EQ(mon_docommand("set IPADD", 0), 0);
    EXPECT_EQ(mon_getenv("IPADD"), nullptr);
    EXPECT_EQ(mon_setenv("GIPADD", "10.1.2.254"), 0);
    EXPECT_STREQ(mon_getenv("GIPADD"), "10.1.2.254");
    EXPECT_EQ(mon_setenv("GIPADD", nullptr), 0);
    EXPECT_EQ(mon_getenv("GIPADD"), nullptr);
    // Neither a blank nor an equals sign may be in a name: "set" ends the name at the blank, and
    // "env" prints NAME=value.
    EXPECT_NE(mon_setenv("BAD NAME", "x"), 0);
    EXPECT_NE(mon_setenv("A=B", "x"), 0);
    // A value handed out stays readable after the variable changes.
    ASSERT_EQ(mon_setenv("NETMASK", "255.255.0.0"), 0);
    // The pointer is kept across the change on purpose. A mon_setenv that freed or reused the old
    // value's storage would break callers that hold on to what mon_getenv gave them.
    const char* old = mon_getenv("NETMASK");
    ASSERT_EQ(mon_setenv("NETMASK", "255.0.0.0"), 0);
    EXPECT_STREQ(old, "255.255.0.0");
}

TEST_F(MonitorInterpreter, MonrcRunsAtStartAndSetsTheEnvironment)
{
    // Mixes plain and CR LF line ends, an empty line and a "#" note, all of which the script
    // reader has to accept without spoiling a value or stopping early.
    const std::string script =
        "set ETHERADD 00:11:22:33:44:55\nset IPADD 192.168.0.9\r\n\n# note\nset NETMASK 255.255.255.0\n";
    ASSERT_EQ(add_text("monrc", script, "e"), 0);
    ASSERT_TRUE(restart_monitor());
    EXPECT_STREQ(mon_getenv("ETHERADD"), "00:11:22:33:44:55");
    EXPECT_STREQ(mon_getenv("IPADD"), "192.168.0.9");
    EXPECT_STREQ(mon_getenv("NETMASK"), "255.255.255.0");
    // A monrc without the flag "e" is not a script.
    ASSERT_EQ(add_text("monrc", "set IPADD 1.1.1.1\n", nullptr), 0);
    take_output();
    ASSERT_TRUE(restart_monitor());
    EXPECT_STREQ(mon_getenv("IPADD"), "192.168.0.9");
    EXPECT_NE(take_output().find("monrc"), std::string::npos);
}

TEST_F(MonitorInterpreter, FlashAndTfsCommandsListShowAndDelete)
{
    // The flag "p" puts the file in the protected part of the flash, whose address is looked for
    // in the "flash info" output below.
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    EXPECT_EQ(mon_docommand("flash prot 63", 0), 0);
    take_output();
    mon_docommand("flash info", 0);
    const std::string info = take_output();
    EXPECT_NE(info.find("Protection: 63"), std::string::npos) << info;
    EXPECT_NE(info.find("0xFF840000"), std::string::npos) << info;
    mon_docommand("tfs ls", 0);
    const std::string list = take_output();
    EXPECT_NE(list.find("CONFIG.XML"), std::string::npos) << list;
    EXPECT_NE(list.find("RW7305916.EXE"), std::string::npos) << list;
    // A fresh state folder already holds RW7305916.EXE, so the one file added here makes two.
    EXPECT_NE(list.find("2 files"), std::string::npos) << list;
    mon_docommand("tfs cat CONFIG.XML", 0);
    EXPECT_EQ(take_output(), "<CFG/>");
    EXPECT_EQ(mon_docommand("tfs rm CONFIG.XML", 0), 0);
    EXPECT_EQ(mon_tfsstat("CONFIG.XML"), nullptr);
    // The same command fails the second time, because the file is gone.
    EXPECT_EQ(mon_docommand("tfs rm CONFIG.XML", 0), -1);
    EXPECT_EQ(mon_docommand("tfs bogus", 0), -1);
    EXPECT_EQ(mon_docommand("flash prot x", 0), -1);
}

TEST_F(MonitorInterpreter, DateShowsAndSetsTheClock)
{
    take_output();
    mon_docommand("date", 0);
    // The text can be compared to the second: the fixture starts the clock at kTestEpoch, and
    // virtual time does not move unless a test advances it.
    EXPECT_EQ(take_output(), "2024-03-01 12:00:00\n");
    EXPECT_EQ(mon_docommand("date 2025-12-31 23:59:58", 0), 0);
    struct tm t = {};
    mon_gettime(&t);
    // struct tm counts years from 1900 and months from 0, so 2025 is 125 and December is 11.
    EXPECT_EQ(t.tm_year, 125);
    EXPECT_EQ(t.tm_mon, 11);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_sec, 58);
    EXPECT_EQ(mon_docommand("date 2025-13-01 00:00:00", 0), -1);
}

TEST_F(MonitorInterpreter, IdevMovesTheConsoleToAUartAndSetsItsRate)
{
    std::string uart[2];
    std::string input = "AT";
    long baud[2] = {0, 0};
    MonitorBoardBackend b;
    b.uart_put = [&](int u, char c) { uart[u] += c; };
    // Gives the next waiting character, or -1 when there is none. Only UART 0 has input, and a
    // character handed out is gone from here.
    b.uart_get = [&](int u) -> int
    {
        if (u != 0 || input.empty())
            return -1;
        const int c = input[0];
        input.erase(0, 1);
        return c;
    };
    b.uart_baud = [&](int u, long r) { baud[u] = r; };
    monitor_set_board_backend(b);
    // With the mirror on, UART console output would be copied to the captured output too, and the
    // check for empty output at the end would fail.
    settings.mirror_uart_console = false;
    ASSERT_TRUE(restart_monitor());
    monitor_set_board_backend(b);
    take_output();

    EXPECT_EQ(mon_docommand("idev -d0 console", 0), 0);
    mon_printf("on0");
    // The backend has already given up the "A" once the monitor looks, so the monitor must hold it
    // for the second look and for the read that follows.
    EXPECT_NE(mon_gotachar(), 0);
    EXPECT_NE(mon_gotachar(), 0); // looking does not consume
    EXPECT_EQ(mon_getchar(), 'A');
    EXPECT_EQ(mon_getchar(), 'T');
    EXPECT_EQ(mon_gotachar(), 0);
    EXPECT_EQ(mon_getchar(), -1); // outside a thread it cannot wait
    EXPECT_EQ(mon_docommand("idev -d1 console", 0), 0);
    mon_putchar('x');
    EXPECT_EQ(mon_docommand("idev -d0 baud 9600", 0), 0);
    EXPECT_EQ(uart[0], "on0");
    EXPECT_EQ(uart[1], "x");
    EXPECT_EQ(baud[0], 9600);
    EXPECT_EQ(take_output(), ""); // no mirror
    // The board has UARTs 0 and 1 only, so 2 is refused, as is "baud" without a rate.
    EXPECT_EQ(mon_docommand("idev -d2 console", 0), -1);
    EXPECT_EQ(mon_docommand("idev -d0 baud", 0), -1);
}

TEST_F(MonitorInterpreter, ReadingTheConsoleOnAUartTakesItsInputUntilTheConsoleMoves)
{
    std::string input = "OK";
    std::vector<std::string> takes;
    MonitorBoardBackend b;
    b.uart_put = [](int, char) {};
    b.uart_get = [&](int u) -> int
    {
        if (u != 0 || input.empty())
            return -1;
        const int c = input[0];
        input.erase(0, 1);
        return c;
    };
    // Logs each hand-over as text. The last number is the code of a character the monitor had
    // looked at but not read, or -1 when there is none.
    b.uart_take = [&](int u, bool taken, int unread)
    { takes.push_back(std::to_string(u) + (taken ? " taken " : " given back ") + std::to_string(unread)); };
    monitor_set_board_backend(b);
    settings.mirror_uart_console = false;
    ASSERT_TRUE(restart_monitor());
    monitor_set_board_backend(b);

    // Moving the console alone takes nothing: the UART's driver keeps its bytes.
    EXPECT_EQ(mon_docommand("idev -d0 console", 0), 0);
    EXPECT_EQ(takes, std::vector<std::string>{});
    // The first look takes UART0's input, once.
    EXPECT_NE(mon_gotachar(), 0);
    EXPECT_EQ(mon_getchar(), 'O');
    EXPECT_NE(mon_gotachar(), 0); // the "K" is looked at, not read
    EXPECT_EQ(mon_docommand("idev -d0 console", 0), 0);
    EXPECT_EQ(takes, std::vector<std::string>{"0 taken -1"}) << "the same device again keeps it";
    // Moving away gives it back, with the character looked at but not read.
    EXPECT_EQ(mon_docommand("idev -d1 console", 0), 0);
    // 75 is the code of "K". Without this hand-back the UART's driver would lose a character that
    // the monitor had fetched only to look.
    EXPECT_EQ(takes, (std::vector<std::string>{"0 taken -1", "0 given back 75"}));
    EXPECT_EQ(mon_gotachar(), 0);
    // A look takes the UART's input even when it finds nothing there.
    EXPECT_EQ(takes.back(), "1 taken -1");
}

TEST_F(MonitorInterpreter, TypedLinesRunUntilTheFirmwareReadsTheConsole)
{
    // Typed lines run in the console's kernel thread once the kernel has run it.
    const auto type = [](const char* data, size_t length)
    {
        monitor_console_input(data, length);
        txhost::run_until_idle();
    };
    // Before the scheduler runs, the firmware's set-up owns the CPU: lines wait.
    monitor_console_input("set EARLY 1\n", 12);
    EXPECT_EQ(mon_getenv("EARLY"), nullptr);
    txhost::start_scheduler();
    // Adds no characters; it only lets the kernel run, so that the line waiting from before is
    // carried out.
    type(nullptr, 0);
    EXPECT_STREQ(mon_getenv("EARLY"), "1");

    // Two whole lines, one ending in CR LF, and the start of a third. The rest, " 3" and a line
    // end, comes in a later call and must be joined to it as "set PART 3".
    const std::string typed = "set TYPED yes\r\nset SECOND 2\nset PART";
    type(typed.data(), typed.size());
    EXPECT_STREQ(mon_getenv("TYPED"), "yes");
    EXPECT_STREQ(mon_getenv("SECOND"), "2");
    EXPECT_EQ(mon_getenv("PART"), nullptr); // no line end yet
    type(" 3\n", 3);
    EXPECT_STREQ(mon_getenv("PART"), "3");

    // Once the firmware reads the console, the characters are its own.
    EXPECT_EQ(mon_gotachar(), 0);
    type("set X 1\n", 8);
    EXPECT_EQ(mon_getenv("X"), nullptr);
    std::string got;
    while (mon_gotachar())
        got += static_cast<char>(mon_getchar());
    EXPECT_EQ(got, "set X 1\n");
}

TEST_F(MonitorInterpreter, UnusedServicesAndRequestsSaySo)
{
    take_output();
    // A service that is not supported returns to its caller after printing its number; an unknown
    // mon_com request also gives -1.
    mon_bbc("file.c", 10);
    EXPECT_EQ(take_output(), "unsupported monitor service 46\n");
    mon_memtrace("x");
    EXPECT_EQ(take_output(), "unsupported monitor service 47\n");
    EXPECT_EQ(mon_com(400, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(take_output(), "unsupported monitor request 400\n");
}

TEST_F(MonitorInterpreter, SettingsGiveVersionsAddressAndTemperature)
{
    settings.version = "Nov  1 2013 09:15:00";
    settings.mrv_version = "Version 2.3.4";
    settings.address = 254;
    settings.temperature = -12;
    ASSERT_TRUE(restart_monitor());
    EXPECT_STREQ(mon_version(), "Nov  1 2013 09:15:00");
    EXPECT_STREQ(mon_mrvversion(), "Version 2.3.4");
    // Only the low byte is compared with the setting, so the test says nothing about the higher
    // bits.
    EXPECT_EQ(mon_address() & 0xFF, 254);
    EXPECT_EQ(mon_gettemp(), -12);
    // The default version begins with the build date as "Mmm dd yyyy".
    settings.version.clear();
    ASSERT_TRUE(restart_monitor());
    const std::string v = mon_version();
    // The checks below index up to the year, so a shorter text must stop the test here. In "Nov  1
    // 2013", for example, index 4 is the blank that pads a one-digit day, 5 the digit, 6 a blank,
    // and 7 and 8 are "20".
    ASSERT_GE(v.size(), 11u);
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    EXPECT_NE(months.find(v.substr(0, 3)), std::string::npos) << v;
    EXPECT_EQ(v[3], ' ');
    EXPECT_TRUE(v[4] == ' ' || (v[4] >= '0' && v[4] <= '3')) << v;
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(v[5])) && v[6] == ' ') << v;
    EXPECT_EQ(v.substr(7, 2), "20") << v;
}

TEST_F(MonitorInterpreter, BoardServicesUseTheBackendOrHarmlessDefaults)
{
    // Defaults without a board layer.
    EXPECT_EQ(mon_getdcr(0xC6), 0u);
    uint32_t id = 0;
    unsigned char ext = 0, len = 0, data[8];
    EXPECT_EQ(mon_canrx(&id, &ext, &len, data), 0);
    // A first argument of 0 writes the register and 1 reads it back. The pointer from
    // mon_getCS3ptr must show the same value.
    mon_readnwriteCS3(0, 0x180);
    EXPECT_EQ(mon_readnwriteCS3(1, 0), 0x180u);
    EXPECT_EQ(*mon_getCS3ptr(), 0x180);
    mon_pioset(0, 18);
    EXPECT_TRUE(monitor_pio_level(0, 18));
    mon_pioclr(0, 18);
    EXPECT_FALSE(monitor_pio_level(0, 18));

    std::vector<std::string> calls;
    MonitorBoardBackend b;
    // Answers with the register number plus one, so a reply from here cannot be mistaken for the
    // default 0: register 0x120 gives 0x121.
    b.get_dcr = [&](uint32_t r) { return r + 1; };
    b.set_dcr = [&](uint32_t r, uint32_t v)
    { calls.push_back("dcr " + std::to_string(r) + "=" + std::to_string(v)); };
    b.pio = [&](int p, int bit, bool l)
    { calls.push_back("pio " + std::to_string(p) + "." + std::to_string(bit) + "=" + std::to_string(l)); };
    b.can_tx = [&](uint32_t i, int, int n, const uint8_t* d)
    {
        calls.push_back("can " + std::to_string(i) + " " + std::to_string(n) + " " + std::to_string(d[0]));
        return 0;
    };
    b.can_rx = [&](uint32_t* i, uint8_t* e, uint8_t* n, uint8_t* d)
    {
        *i = 0x42002;
        *e = 0;
        *n = 8;
        d[0] = 9;
        return 1;
    };
    b.com_init = [&](int u, long r, int bits, int f)
    {
        calls.push_back("com " + std::to_string(u) + " " + std::to_string(r) + " " + std::to_string(bits) +
                        " " + std::to_string(f));
        return 0;
    };
    monitor_set_board_backend(b);
    EXPECT_EQ(mon_getdcr(0x120), 0x121u);
    mon_setdcr(0xC0, 5);
    mon_pioclr(0, 18);
    // can_tx logs the first data byte, so it needs a known value before the frame is sent.
    data[0] = 7;
    mon_cantx(0x42101, 0, 8, data);
    EXPECT_EQ(mon_canrx(&id, &ext, &len, data), 1);
    EXPECT_EQ(id, 0x42002u);
    EXPECT_EQ(len, 8);
    mon_cominit(1, 19200, 8, 0x1121);
    // The log is in decimal: 0xC0 is 192, 0x42101 is 270593 and 0x1121 is 4385. Comparing the
    // whole list also checks the order and that no call was made twice.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"dcr 192=5", "pio 0.18=0", "can 270593 8 7", "com 1 19200 8 4385"}));
}
