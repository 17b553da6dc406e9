// The service console layer over a recording link, with the boot monitor on a scratch folder:
// line editing, history recall, the TCP output paths and the file capture.
#include "ConsoleState.h"
#include "MonitorAppLayer.h"
#include "ProtocolStack.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "monitor_commands.h"
#include "scratch_monitor.h"

#include "Managers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// The link below the console: every send recorded as one piece.
class Wire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    // Copies the bytes, so the console may reuse its buffer after the call, and reports the full
    // length as sent. Keeping one entry for each call lets a test check how the output was cut,
    // not just its text.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        pieces.emplace_back(reinterpret_cast<char*>(pData), dwLength);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    std::string Take()
    {
        std::string all;
        for (const auto& p : pieces)
            all += p;
        pieces.clear();
        return all;
    }
    std::vector<std::string> pieces;
};

class Stack : public CProtocolStack
{
  public:
    // The console is the top layer and the recorder lies directly below it, so what the console
    // sends down arrives in wire.pieces.
    Stack() { WireLayers({&console, &wire}); }
    int Poll() override { return 0; }
    CMonitorAppLayer console;
    Wire wire;
};

// Commands that print what a test needs: "say" its words, "many" 1000 characters without a
// line end, "short" three characters and a line end.
int Say(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        mon_printf("%s\r\n", argv[i]);
    return 0;
}
// Prints one character per call and never a line end, so during the command its output can go out
// only when the console's buffer is full.
int Many(int, char**)
{
    for (int i = 0; i < 1000; i++)
        mon_printf("%c", 'a' + i % 26);
    return 0;
}
int Short(int, char**)
{
    mon_printf("abc\n");
    return 0;
}
const char* const kNoHelp[] = {"test", nullptr};
// mon_addcommand is given no count, so the entry of nulls marks the end of the list.
const monCommand kTestCommands[] = {
    {"say", Say, kNoHelp, 0},
    {"many", Many, kNoHelp, 0},
    {"short", Short, kNoHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};

class ConsoleLayer : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        // The TCP console's state is the program's own: every case starts with a console that
        // has not spoken yet and has nothing pending.
        bPromptSent = 0;
        pStack = nullptr;
        nPendingDataCount = 0;
        MonitorSettings settings;
        // The monitor's own output is collected in device, apart from what goes to the wire. The
        // writer holds a pointer to this fixture, so the monitor must be stopped before the
        // fixture goes, which TearDown does.
        settings.stdout_writer = [this](const char* p, size_t n) { device.append(p, n); };
        ASSERT_TRUE(m_monitor.Start(settings, "console-layer"));
        mon_addcommand(kTestCommands);
        mon_addcommand(FynMonitorCommands);
        txhost::start_scheduler();
    }
    void TearDown() override
    {
        txhost::reset_for_tests();
        m_monitor.Stop();
        // The layer it points to goes with this case.
        pStack = nullptr;
    }

    // Bytes handed to the console as one receive, in a kernel thread; what it sent back.
    std::string Type(const std::string& bytes)
    {
        EXPECT_TRUE(testsupport::RunInThread(
            [&] {
                s.console.ProcessData(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                      bytes.size());
            },
            100000, {"server thread"}));
        // Kept before Take joins the pieces and clears them, for the tests that check where the
        // output was cut.
        lastPieces = s.wire.pieces;
        return s.wire.Take();
    }
    std::vector<std::string> lastPieces;

    testsupport::ScratchMonitor m_monitor;
    std::string device; // the monitor's own console output
    Stack s;
};

TEST_F(ConsoleLayer, TheFirstDataOnATcpConsoleIsGreetedOnceAndTheSerialConsoleNever)
{
    // The serial console goes first: its data must neither be greeted nor set pStack. The first
    // TCP byte then gets the prompt before its echo and makes this layer the target of TCP output,
    // and the second byte gets only its echo.
    s.console.m_bTcp = 0;
    EXPECT_EQ(Type("x"), "x");
    EXPECT_EQ(pStack, nullptr);
    s.console.m_bTcp = 1;
    EXPECT_EQ(Type("y"), "Xum>y");
    EXPECT_EQ(pStack, &s.console);
    EXPECT_EQ(Type("z"), "z");
}

TEST_F(ConsoleLayer, EditingKeepsAtMost127CharactersAndRubsOutWithBackspaceSpaceBackspace)
{
    struct Case
    {
        std::string typed, echoed, line;
    };
    const std::string full(127, 'q');
    // Backspace on an empty line echoes nothing. Of 300 characters, 127 are kept and echoed and
    // the others are dropped without an echo. In the last case the backspace removes the 127th and
    // 'z' takes its place, which leaves 126 letters 'q' and the 'z'.
    const Case cases[] = {
        {"ab\b", "ab\b \b", "a"},
        {"\b", "", ""},
        {"a\b\b", "a\b \b", ""},
        {std::string(300, 'q'), full, full},
        {std::string(300, 'q') + "\bz", full + "\b \bz", std::string(126, 'q') + "z"},
    };
    // Marks the greeting as already given, so that no prompt is mixed into the echo of the first
    // case.
    bPromptSent = 1;
    for (const auto& c : cases)
    {
        // No case ends its line, so the typed text would otherwise carry over into the next one.
        s.console.m_nLineLength = 0;
        memset(s.console.m_szLine, 0, sizeof s.console.m_szLine);
        EXPECT_EQ(Type(c.typed), c.echoed) << c.typed.size();
        EXPECT_EQ(std::string(s.console.m_szLine), c.line);
        EXPECT_EQ(s.console.m_nLineLength, c.line.size());
    }
}

TEST_F(ConsoleLayer, EveryLineGetsOnePromptWhateverItsLineEndAndHoweverItIsCut)
{
    struct Case
    {
        std::vector<std::string> pieces; // the receives, in order
        int prompts;
    };
    // An LF directly after a CR belongs to the same line end, even when it comes with the next
    // receive, so the console has to remember the CR between calls. In the other order, LF CR,
    // both count.
    const Case cases[] = {
        {{"say a\rsay b\r"}, 2},
        {{"say a\nsay b\n"}, 2},
        {{"say a\r\nsay b\r\n"}, 2},
        {{"say a\r", "\nsay b\r", "\n"}, 2},
        {{"\r\n\r\n"}, 2}, // two empty lines
        {{"\n\r"}, 2},     // LF CR is two line ends
        {{"\r\r\n\n"}, 3}, // CR, CR LF, LF
    };
    s.console.m_bTcp = 1;
    // Brings out the greeting and rubs the 'x' out again. The loop then starts with an empty line
    // and counts no prompt of the greeting.
    Type("x\b");
    for (const auto& c : cases)
    {
        std::string sent;
        for (const auto& piece : c.pieces)
            sent += Type(piece);
        int prompts = 0;
        for (size_t at = sent.find("Xum>"); at != std::string::npos; at = sent.find("Xum>", at + 1))
            prompts++;
        EXPECT_EQ(prompts, c.prompts) << testing::PrintToString(c.pieces);
    }
}

TEST_F(ConsoleLayer, UpArrowsRecallTheLastFiveDistinctCommandsNewestFirstAndWrap)
{
    // What comes before each recalled command: the echo of the arrow's escape sequence, a new
    // line, 44 spaces that blank it, a return to its start and the prompt.
    const std::string recall = "\x1b[A\r\n" + std::string(44, ' ') + "\rXum>";
    // The empty line and the second "say 3" are not stored again. That leaves six commands for
    // five places, and "say 1", the oldest, is lost.
    for (const char* line : {"say 1", "say 2", "say 3", "", "say 3", "say 4", "say 5", "say 6"})
        Type(std::string(line) + "\r");
    std::vector<std::string> shown;
    // The sixth press goes past the oldest command, "say 2", and comes round to "say 6".
    for (int i = 0; i < 6; i++)
    {
        const std::string sent = Type("\x1b[A");
        ASSERT_EQ(sent.substr(0, recall.size()), recall);
        shown.push_back(sent.substr(recall.size()));
        // The recalled text must also be in the edit line, since that is where Enter takes the
        // command from.
        EXPECT_EQ(std::string(s.console.m_szLine), shown.back());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"say 6", "say 5", "say 4", "say 3", "say 2", "say 6"}));
}

TEST_F(ConsoleLayer, ATcpCommandsOutputComesInLinePiecesOrFullBuffersBeforeThePrompt)
{
    struct Case
    {
        const char* command;
        std::vector<std::string> pieces;
    };
    std::string letters;
    for (int i = 0; i < 1000; i++)
        letters += static_cast<char>('a' + i % 26);
    // The first piece answers Enter and the last is the prompt. "many" shows the size of a full
    // buffer: its 1000 characters go out as 400, 400 and, when the command has ended, the
    // remaining 200.
    const Case cases[] = {
        {"say one two", {"\n\r", "one\r\n", "two\r\n", "Xum>"}},
        // A line end after fewer than five characters waits for the flush after the command.
        {"short", {"\n\r", "abc\n", "Xum>"}},
        {"many", {"\n\r", letters.substr(0, 400), letters.substr(400, 400), letters.substr(800), "Xum>"}},
    };
    s.console.m_bTcp = 1;
    Type("x\b");
    for (const auto& c : cases)
    {
        // The command is typed without Enter first, so its echo is out of the way and lastPieces
        // later holds only what Enter set off.
        Type(c.command);
        s.wire.pieces.clear();
        Type("\r");
        EXPECT_EQ(lastPieces, c.pieces) << c.command;
    }
    // Between commands the monitor's output is its own again.
    mon_printf("after\n");
    EXPECT_NE(device.find("after"), std::string::npos);
}

TEST_F(ConsoleLayer, IpPrintfSendsNothingBeforeATcpConsoleSpokeAndCutsAt399)
{
    // No TCP console has spoken, so pStack is null and there is no layer to send through. The text
    // must not reach the wire.
    ASSERT_TRUE(testsupport::RunInThread([] { ip_printf("early %d", 1); }, 1000, {"trace"}));
    EXPECT_TRUE(s.wire.pieces.empty());
    s.console.m_bTcp = 1;
    Type("x");
    const std::string longText(500, 'L');
    ASSERT_TRUE(testsupport::RunInThread(
        [&]
        {
            // The 'p' waits in the buffer of tcp_putchar, while ip_printf sends its text at once
            // and does not take the waiting character along. Of the 500 letters 399 go out, and
            // the next call starts afresh with its own text.
            tcp_putchar('p');
            ip_printf("%s", longText.c_str());
            ip_printf("n=%d\r\n", 7);
        },
        1000, {"trace"}));
    EXPECT_EQ(s.wire.pieces, (std::vector<std::string>{std::string(399, 'L'), "n=7\r\n"}));
    EXPECT_EQ(nPendingDataCount, 1u) << "the character waiting for its line end is kept";
}

TEST_F(ConsoleLayer, TheFileCaptureKeepsOneLineEndPerLineAndRefusesWhatItCannotHold)
{
    struct Refused
    {
        std::string name;
        int capacity;
    };
    // A capacity of zero, a capacity equal to the maximum, which is therefore already too large,
    // and a name of 40 characters.
    const Refused refused[] = {
        {"CAP", 0},
        {"CAP", FILE_REDIRECT_MAX_CAPACITY},
        {std::string(40, 'N'), 10},
    };
    for (const auto& r : refused)
        EXPECT_EQ(EnableFileRedirect(r.name.c_str(), r.capacity), 0) << r.name.size() << " " << r.capacity;

    // Succeeds with the name refused above, so a refusal leaves no capture open.
    ASSERT_EQ(EnableFileRedirect("CAP", 10), 1);
    EXPECT_EQ(EnableFileRedirect("OTHER", 10), 0) << "one capture at a time";
    // With only the CR kept of each line end, the text is 3 + 3 + 5 = 11 characters long. Ten fit,
    // so the CR after "efgh" is the one left out.
    mon_printf("ab\r\ncd\r\nefgh\r\n");
    EndFileRedirect();
    tfshdr* hdr = mon_tfsstat("CAP");
    ASSERT_NE(hdr, nullptr);
    // The length comes from the file's header, so the comparison would also show extra bytes
    // behind the text.
    const std::string stored(reinterpret_cast<const char*>(tfshdr_data(hdr)), tfshdr_size(hdr));
    EXPECT_EQ(stored, "ab\rcd\refgh");
    mon_printf("later\n");
    EXPECT_NE(device.find("later"), std::string::npos) << "the capture has ended";
}

TEST_F(ConsoleLayer, PlaylistRefusesAMissingExtraOrOverlongNameAndIgnoresOtherWords)
{
    struct Case
    {
        std::vector<std::string> words;
        int result;
    };
    // The command's own name counts as a word, so add and rm take exactly three. A name of 111
    // characters is refused like a missing one, while an unknown word such as "show" does nothing
    // and returns 0.
    const Case cases[] = {
        {{"playlist", "add"}, -2},
        {{"playlist", "add", "A", "B"}, -2},
        {{"playlist", "rm"}, -2},
        {{"playlist", "add", std::string(111, 'N')}, -2},
        {{"playlist", "rm", std::string(111, 'N')}, -2},
        {{"playlist", "show", "A"}, 0},
    };
    for (const auto& c : cases)
    {
        std::vector<char*> argv;
        for (const auto& w : c.words)
            argv.push_back(const_cast<char*>(w.c_str()));
        device.clear();
        EXPECT_EQ(Playlist(static_cast<int>(argv.size()), argv.data()), c.result) << c.words.size();
        // In none of these cases may the output say that a name was added or removed.
        EXPECT_EQ(device.find("add"), std::string::npos);
        EXPECT_EQ(device.find("remove"), std::string::npos);
    }
}

TEST_F(ConsoleLayer, HelpSaysWhatEachFirmwareCommandDoes)
{
    bPromptSent = 1;
    device.clear();
    Type("help\r");
    std::vector<std::string> descriptions;
    for (const char* name : {"playlist", "DD", "quit", "nx_arp", "xum"})
    {
        // The line end before the name and the space after it make sure that the name starts a
        // line of the list and is not a word inside another command's description.
        const size_t at = device.find("\n" + std::string(name) + " ");
        ASSERT_NE(at, std::string::npos) << name << " is not listed:\n" << device;
        const size_t text = device.find_first_not_of(' ', at + 1 + strlen(name));
        descriptions.push_back(device.substr(text, device.find('\n', text) - text));
    }
    // Sorting puts equal descriptions side by side, where unique finds them. It returns the end of
    // the list only if no two commands share a text.
    std::sort(descriptions.begin(), descriptions.end());
    EXPECT_EQ(std::unique(descriptions.begin(), descriptions.end()), descriptions.end())
        << testing::PrintToString(descriptions);
}

TEST_F(ConsoleLayer, DDOpensTheTunnelAndQuitClosesIt)
{
    bPromptSent = 1;
    // Quit without an open tunnel must leave the flag at 0, so the 1 seen later comes from DD.
    Type("quit\r");
    EXPECT_EQ(g_DiagDB.m_bDDTunnel, 0);
    Type("DD\r");
    EXPECT_EQ(g_DiagDB.m_bDDTunnel, 1);
    EXPECT_EQ(Type("quit\r"), "quit\n\rXum>") << "the serial console stays in normal mode";
    EXPECT_EQ(g_DiagDB.m_bDDTunnel, 0);
}

} // namespace

namespace
{

TEST_F(ConsoleLayer, NxArpPrintsTheHeadingAndOneLinePerActiveDynamicEntry)
{
    NX_IP* ip = g_Enet.IpInstance();
    NX_ARP entries[3] = {};
    entries[0].nx_arp_ip_address = 0xC0A80102; // 192.168.1.2
    entries[0].nx_arp_physical_address_msw = 0x0011;
    entries[0].nx_arp_physical_address_lsw = 0x2233445A;
    entries[0].nx_arp_pool_next = &entries[1];
    entries[1].nx_arp_ip_address = 0x0A000001; // 10.0.0.1
    // Only the low 16 bits of the upper word belong to the physical address. The FFFF above them
    // must not be printed: the line shows aa-bb, followed by the four bytes of the lower word.
    entries[1].nx_arp_physical_address_msw = 0xFFFFAABB;
    entries[1].nx_arp_physical_address_lsw = 0xCCDDEEFF;
    entries[1].nx_arp_pool_next = &entries[2];
    // Linked behind the second entry but not counted as active. The command has to stop at the
    // count and not at the end of the chain.
    entries[2].nx_arp_ip_address = 0x01020304; // beyond the active count
    const std::string heading = "Internet Address\t\tPhysical Address\r\n";
    struct Case
    {
        ULONG active;
        std::string printed;
    };
    const Case cases[] = {
        {0, heading},
        {2, heading + "192.168.1.2\t\t\t00-11-22-33-44-5a\n\r" + "10.0.0.1\t\t\taa-bb-cc-dd-ee-ff\n\r"},
    };
    ip->nx_ip_arp_dynamic_list = &entries[0];
    for (const auto& c : cases)
    {
        ip->nx_ip_arp_dynamic_active_count = c.active;
        device.clear();
        char name[] = "nx_arp";
        char* argv[] = {name};
        EXPECT_EQ(Arp(1, argv), 0);
        EXPECT_EQ(device, c.printed) << c.active;
    }
    // The entries are locals of this test, while the IP instance belongs to the program. The list
    // is detached so that no later user follows pointers into a stack frame that is gone.
    ip->nx_ip_arp_dynamic_list = nullptr;
    ip->nx_ip_arp_dynamic_active_count = 0;
}

} // namespace
