// The modem on serial port 1, on the running firmware in virtual time: the check at start-up
// (address 1) through the monitor console on UART0, with a scripted peer on the UART's line, and
// the initialisation through driver 0.
#include "firmware_fixture.h"

#include "Managers.h"
#include "mon_services.h"

#include <functional>
#include <string>

namespace
{

void Input(const std::string& bytes)
{
    board::serial_input(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Whether "Comm Tasks" has attached the Kest stack to serial port 1, the step after the check.
bool KestAttached()
{
    return g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver != nullptr;
}

// A peer on UART0's line: whatever the controller sends there, scripted per character.
struct Peer
{
    enum Mode
    {
        Silent,
        Echo,
        AnswerOk, // "OK" instead of an echo
    };

    explicit Peer(Mode m) : mode(m) {}

    // Called whenever the processor is idle: takes what was sent and answers it.
    void Serve()
    {
        const std::string out = board::serial_take_output(0);
        if (!out.empty() && first_tick == 0)
            first_tick = txhost::ticks();
        seen += out;
        if (mode == Echo)
            Input(out);
        else if (mode == AnswerOk && !out.empty() && !answered)
        {
            Input("OK");
            answered = true;
        }
    }

    Mode mode;
    std::string seen;
    uint64_t first_tick = 0;
    bool answered = false;
};

// Boots at address 1 with the peer on the line from the start and runs until the Kest stack is
// attached; returns the ticks from the first character on the line to the attachment.
uint64_t BootWithPeer(FirmwareTest& test, Peer& peer)
{
    FirmwareTest::Options options;
    options.until_steady = false;
    test.Boot(options);
    if (::testing::Test::IsSkipped())
        return 0;
    const bool attached = FirmwareTest::AdvanceUntil(
        [&]
        {
            peer.Serve();
            return KestAttached();
        },
        3000);
    EXPECT_TRUE(attached) << "the serial Kest stack was never attached";
    peer.Serve();
    return txhost::ticks() - peer.first_tick;
}

// Runs fn on a kernel thread of its own (the modem calls wait on the kernel's clock) and
// advances time, calling serve whenever the processor is idle, until it is done.
struct ModemThread
{
    static void Entry(ULONG_PTR input)
    {
        auto* self = reinterpret_cast<ModemThread*>(input);
        self->result = self->fn();
        self->done = true;
    }

    bool Run(std::function<int()> body, const std::function<void()>& serve, uint64_t max_ticks)
    {
        fn = std::move(body);
        txhost::with_cpu(
            [this]
            {
                tx_thread_create(&thread, "modem test", Entry, reinterpret_cast<ULONG_PTR>(this), nullptr, 0,
                                 12, 12, TX_NO_TIME_SLICE, TX_AUTO_START);
            });
        start_tick = txhost::ticks();
        const bool finished = FirmwareTest::AdvanceUntil(
            [&]
            {
                serve();
                return done;
            },
            max_ticks);
        end_tick = txhost::ticks();
        return finished;
    }

    std::function<int()> fn;
    TX_THREAD thread{};
    int result = -1;
    bool done = false;
    uint64_t start_tick = 0;
    uint64_t end_tick = 0;
};

// What driver 0's receive ring holds, oldest first.
std::string RingContents(const CRingBuffer* ring)
{
    std::string out;
    if (ring == nullptr)
        return out;
    for (uint16_t i = 0, at = ring->m_wReadIndex; i < ring->m_wCount; ++i, at = (at + 1) % ring->m_nSize)
        out.push_back(static_cast<char>(ring->m_pData[at]));
    return out;
}

// After the start-up check: serial port 1's driver without its Kest stack, so that what reaches
// the driver stays in its ring for the modem calls and for the test.
void DetachKest()
{
    txhost::with_cpu(
        []
        {
            g_Comm.m_KestSerialStack.ConfigureDriver(nullptr);
            g_Comm.m_SerialDriver[0].FlushBuffers();
        });
    board::serial_take_output(0);
}

// Record 0 as serial port 1, direct.
CCommEntry* Record0()
{
    if (g_Comm.GetEntry(0) == nullptr)
    {
        CCommEntry entry;
        entry.m_byType = COMM_TYPE_DIRECT;
        entry.m_wNumber = 1;
        entry.m_dwBaud = 115200;
        entry.m_byProtocol = COMM_PROTOCOL_KEST;
        g_Comm.AddEntry(&entry);
    }
    CCommEntry* record = g_Comm.GetEntry(0);
    if (record != nullptr)
        record->m_byType = COMM_TYPE_DIRECT;
    return record;
}

} // namespace

TEST_F(FirmwareTest, AtStartAModemThatEchoesIsPresentAndNoLineFeedFollows)
{
    Peer peer(Peer::Echo);
    const uint64_t took = BootWithPeer(*this, peer);
    if (IsSkipped())
        return;
    EXPECT_EQ(peer.seen, "AT\r");
    EXPECT_EQ(g_Comm.m_bModemPresent, 1);
    EXPECT_LT(took, 20u) << "the echoes come back at once";
    // The console is back on device 1 and the host console still runs typed commands.
    monitor_console_input("idev\n", 5);
    Advance(1);
    EXPECT_NE(ConsoleText().find("console: UART1"), std::string::npos) << ConsoleText();
}

TEST_F(FirmwareTest, AtStartSilenceOnPort1GivesNoModemALineFeedAndAboutTwoSeconds)
{
    Peer peer(Peer::Silent);
    const uint64_t took = BootWithPeer(*this, peer);
    if (IsSkipped())
        return;
    EXPECT_EQ(peer.seen, "AT\r\n");
    EXPECT_EQ(g_Comm.m_bModemPresent, 0);
    EXPECT_GE(took, 195u);
    EXPECT_LE(took, 215u);
}

TEST_F(FirmwareTest, AtStartAnAnswerThatIsNoEchoEndsTheCheckAtOnce)
{
    Peer peer(Peer::AnswerOk);
    const uint64_t took = BootWithPeer(*this, peer);
    if (IsSkipped())
        return;
    EXPECT_EQ(peer.seen, "A\n") << "no further character once the first answer differs";
    EXPECT_EQ(g_Comm.m_bModemPresent, 0);
    EXPECT_LT(took, 20u);
}

TEST_F(FirmwareTest, AtAnotherAddressThereIsNoModemCheck)
{
    Options options;
    options.address = 2;
    options.until_steady = false;
    Boot(options);
    ASSERT_TRUE(AdvanceUntil(KestAttached, 3000));
    Advance(300);
    EXPECT_EQ(board::serial_take_output(0), "");
    EXPECT_EQ(g_Comm.m_bModemPresent, 0);
}

TEST_F(FirmwareTest, AtMostThreeHundredPendingConsoleCharactersAreDiscardedBeforeTheCheck)
{
    Boot();
    ASSERT_TRUE(WaitForTheNetworkTest());
    ASSERT_TRUE(AdvanceUntil(KestAttached, 3000));
    DetachKest();
    const struct
    {
        int pending;
        int result;
        const char* sent;     // on the line
        const char* leftover; // what reaches driver 0 afterwards
    } kCases[] = {
        {0, 0, "AT\r\n", ""},    // "AT\r" itself is thrown away, so silence follows
        {300, 1, "AT\r", ""},    // the echoes were the 301st to 303rd characters
        {301, 0, "A\n", "AT\r"}, // the 301st is taken as the answer to "A"
        {2000, 0, "A\n", ""},    // the rest (after the 301st) goes to driver 0
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.pending);
        // The console reads UART0 (as the check itself is about to), so nothing goes to the driver.
        txhost::with_cpu(
            []
            {
                mon_docommand("idev -d0 console", 0);
                mon_gotachar();
            });
        Input(std::string(static_cast<size_t>(c.pending), 'x') + "AT\r");
        ModemThread thread;
        ASSERT_TRUE(thread.Run([] { return g_Comm.CheckForModem(); }, [] {}, 500));
        EXPECT_EQ(thread.result, c.result);
        EXPECT_EQ(board::serial_take_output(0), c.sent);
        Advance(5);
        const std::string left = RingContents(g_Comm.m_SerialDriver[0].m_pRxRing);
        if (c.pending == 2000)
            EXPECT_EQ(left, std::string(2000 - 301, 'x') + "AT\r");
        else
            EXPECT_EQ(left, c.leftover);
        txhost::with_cpu([] { g_Comm.m_SerialDriver[0].FlushBuffers(); });
    }

    // A character the console looked at but did not read goes back to the driver, in its place.
    txhost::with_cpu(
        []
        {
            mon_docommand("idev -d0 console", 0);
            mon_gotachar();
        });
    Input("KEST");
    txhost::with_cpu(
        []
        {
            mon_gotachar();
            mon_docommand("idev -d1 console", 0);
        });
    Advance(2);
    EXPECT_EQ(RingContents(g_Comm.m_SerialDriver[0].m_pRxRing), "KEST");
}

namespace
{

// Echoes what driver 0 sends; once the whole initialisation string has come, sends the answer.
struct InitPeer
{
    void Serve()
    {
        const std::string out = board::serial_take_output(0);
        if (!out.empty() && first_tick == 0)
            first_tick = txhost::ticks();
        seen += out;
        if (echo)
            Input(out);
        if (!answered && seen == g_Comm.m_szModemInit)
        {
            Input(answer);
            answered = true;
        }
    }

    bool echo = true;
    std::string answer;
    std::string seen;
    bool answered = false;
    uint64_t first_tick = 0;
};

} // namespace

TEST_F(FirmwareTest, ModemInitialisationEchoAnswerAndCarrier)
{
    Boot();
    ASSERT_TRUE(WaitForTheNetworkTest());
    ASSERT_TRUE(AdvanceUntil(KestAttached, 3000));
    DetachKest();
    const std::string init = g_Comm.m_szModemInit;
    ASSERT_EQ(init, "AT&F&D0&C0&K0V0S0=1&W0\r");
    const struct
    {
        bool echo;
        const char* answer;
        bool carrier;
        int result;
        const char* message; // after the echoed string and a line feed; null: no line feed
        bool modem;          // record 0 became MODEM and the modem is present
        uint64_t min_ticks, max_ticks;
    } kCases[] = {
        {true, "0\r", true, 1, "Modem Initialized\n\r", true, 0, 100},
        {true, "O", true, 1, "Modem Initialized\n\r", true, 0, 100},
        {true, "\r\n0", true, 1, "Modem Initialized\n\r", true, 0, 100}, // other text first
        {true, "0", false, 0, "", false, 0, 100},                        // no carrier
        {true, "", true, 1, "Modem Init Failed\n\r", false, 395, 500},   // no answer: ~4 s
        {false, "", true, 0, nullptr, false, 1995, 2100},                // no echo: ~20 s
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(std::string("answer ") + c.answer + (c.echo ? "" : ", no echo") +
                     (c.carrier ? "" : ", no carrier"));
        CCommEntry* record = Record0();
        ASSERT_NE(record, nullptr);
        g_Comm.m_bModemPresent = 0;
        board::serial_set_carrier(0, c.carrier);
        const size_t console_before = ConsoleText().size();
        InitPeer peer;
        peer.echo = c.echo;
        peer.answer = c.answer;
        ModemThread thread;
        ASSERT_TRUE(thread.Run([] { return g_Comm.InitModem(false); }, [&] { peer.Serve(); }, 3000));
        const uint64_t took = thread.end_tick - thread.start_tick;
        EXPECT_EQ(thread.result, c.result);
        EXPECT_GE(took, c.min_ticks);
        EXPECT_LE(took, c.max_ticks);
        EXPECT_EQ(peer.seen, c.echo ? init : init.substr(0, 1));
        const std::string console = ConsoleText().substr(console_before);
        if (c.message != nullptr)
            EXPECT_EQ(console, init + "\n" + c.message);
        else
            EXPECT_EQ(console, "");
        if (c.modem)
        {
            EXPECT_EQ(g_Comm.m_bModemPresent, 1);
            EXPECT_EQ(record->m_byType, COMM_TYPE_MODEM);
        }
        else
        {
            EXPECT_EQ(g_Comm.m_bModemPresent, 0);
            EXPECT_EQ(record->m_byType, c.result == 1 ? COMM_TYPE_MODEM : COMM_TYPE_DIRECT);
        }
        txhost::with_cpu([] { g_Comm.m_SerialDriver[0].FlushBuffers(); });
    }
}

TEST_F(FirmwareTest, ModemResetPulsesTheModemControlLineBeforeTheString)
{
    Boot();
    ASSERT_TRUE(WaitForTheNetworkTest());
    ASSERT_TRUE(AdvanceUntil(KestAttached, 3000));
    DetachKest();
    Record0();
    InitPeer peer;
    peer.answer = "0";
    // The line starts high, so that the low phase shows.
    txhost::with_cpu([] { mon_readnwriteCS3(0, mon_readnwriteCS3(1, 0) | 0x80); });
    uint64_t cleared_at = 0, set_at = 0;
    bool last = (board::cs3_value() & 0x80) != 0;
    const uint16_t others = board::cs3_value() & ~0x80;
    ModemThread thread;
    ASSERT_TRUE(thread.Run([] { return g_Comm.InitModem(true); },
                           [&]
                           {
                               const bool now = (board::cs3_value() & 0x80) != 0;
                               if (now != last)
                                   (now ? set_at : cleared_at) = txhost::ticks();
                               last = now;
                               peer.Serve();
                           },
                           3000));
    EXPECT_EQ(thread.result, 1);
    ASSERT_NE(cleared_at, 0u);
    ASSERT_GT(set_at, cleared_at);
    EXPECT_NEAR(static_cast<double>(set_at - cleared_at), 50, 2) << "low for 500,000 watchdog calls";
    EXPECT_NEAR(static_cast<double>(peer.first_tick - set_at), 1000, 2)
        << "high for 10,000,000 before the string";
    EXPECT_NE(board::cs3_value() & 0x80, 0);
    EXPECT_EQ(board::cs3_value() & ~0x80, others) << "only the modem line changed";
}
