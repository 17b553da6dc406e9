// The real-time-data transport and command layers between recording neighbours: frames found in
// a byte stream, reply frames, stream records, and the commands that touch the real-time-data
// buffer alone. Golden frames were worked out by hand from the wire format.
#include "ERTDCommandLayer.h"
#include "ERTDTransLayer.h"
#include "Managers.h"
#include "ProtocolStack.h"
#include "firmware_state.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::string;

// Records what the layer above the transport is handed.
class Upper : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        payloads.emplace_back(reinterpret_cast<char*>(pData), dwLength);
        return -1;
    }
    std::vector<Bytes> payloads;
};

// Records what goes out on the link.
class Link : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        sent.append(reinterpret_cast<char*>(pData), dwLength);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    Bytes sent;
};

class TransStack : public CProtocolStack
{
  public:
    TransStack() { WireLayers({&upper, &trans, &link}); }
    int Poll() override { return 0; }
    Upper upper;
    CERTDTransLayer trans;
    Link link;
};

class CommandStack : public CProtocolStack
{
  public:
    CommandStack() { WireLayers({&command, &trans, &link}); }
    int Poll() override { return 0; }
    CERTDCommandLayer command;
    CERTDTransLayer trans;
    Link link;
};

Bytes Hex2(unsigned v)
{
    static const char* const kDigits = "0123456789ABCDEF";
    return Bytes{kDigits[(v >> 4) & 0xF], kDigits[v & 0xF]};
}

// A command frame: SYN, header, payload, EOT, checksum, ETB.
Bytes Frame(char h1, const Bytes& payload)
{
    Bytes body = Bytes(1, h1) + "0000000" + payload + "\x04";
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    return "\x16" + body + Hex2(sum & 0xFF) + "\x17";
}

Bytes Reply(char h1, int code)
{
    char chars[6];
    snprintf(chars, sizeof chars, "900%02d", code);
    Bytes body = Bytes(1, h1) + "0000000\x01" + chars + "\x04";
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    return "\x16" + body + Hex2(sum & 0xFF) + "\x17";
}

void Feed(CProtocol& layer, const Bytes& bytes)
{
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    layer.ProcessData(copy.data(), copy.size());
}

void FeedByBytes(CProtocol& layer, const Bytes& bytes)
{
    for (unsigned char c : bytes)
        layer.ProcessData(&c, 1);
}

Bytes Shown(uint16_t offset, uint16_t length)
{
    const uint8_t* p = g_Peripheral.m_RTD.Read(offset);
    return p == nullptr ? Bytes() : Bytes(reinterpret_cast<const char*>(p), length);
}

class Ertd : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        g_Peripheral.m_RTD.WriteAll(0, ' ', RTD_BUFFER_SIZE, true);
        CERTDTransLayer::nLastFrame = 0;
    }
    void TearDown() override { txhost::reset_for_tests(); }
};

TEST_F(Ertd, WorkedFramesMatchTheHandComputedBytes)
{
    // The frames and replies as worked out by hand (sums in hexadecimal).
    EXPECT_EQ(Frame('A', "\x01" "00001"), Bytes("\x16" "A0000000\x01" "00001\x04" "87\x17"));
    EXPECT_EQ(Frame('A', "\x01" "0040100000\x02" "ABC"), Bytes("\x16" "A0000000\x01" "0040100000\x02" "ABC\x04" "43\x17"));
    EXPECT_EQ(Reply('A', 0), Bytes("\x16" "A0000000\x01" "90000\x04" "8F\x17"));
    EXPECT_EQ(Reply('A', 3), Bytes("\x16" "A0000000\x01" "90003\x04" "92\x17"));
}

TEST_F(Ertd, FramesInTheByteStream)
{
    const Bytes good = Frame('A', "\x01" "00001");
    Bytes badSum = good;
    badSum[good.size() - 3] = '9'; // "87" becomes "97"
    Bytes long20001 = "\x01" + Bytes(20000, 'x');
    struct Case
    {
        const char* name;
        Bytes input;
        std::vector<Bytes> payloads;
        Bytes sent;
    } cases[] = {
        {"good frame", good, {"\x01" "00001"}, ""},
        {"noise before the SYN is dropped", "garbage\x04" "12" + good, {"\x01" "00001"}, ""},
        {"bad checksum answers 03 at the end byte", badSum, {}, Reply('A', 3)},
        {"bad checksum without its end byte waits", badSum.substr(0, badSum.size() - 1), {}, ""},
        {"a SYN after the checksum loses the waiting frame", badSum.substr(0, badSum.size() - 1) + good,
         {"\x01" "00001"}, ""},
        {"SYN inside the payload starts over", "\x16" "A0000000\x01" "00" + good, {"\x01" "00001"}, ""},
        {"CR inside the payload abandons the frame", "\x16" "A0000000\x01" "00\r" + good, {"\x01" "00001"}, ""},
        {"header '0': the command runs, errors are silent", Frame('0', "\x01" "00001") + badSum.substr(0, 1) + "0" +
                                                              badSum.substr(2), {"\x01" "00001"}, ""},
        {"lower-case checksum passes only a zero sum", "\x16" "A0000000\x01" "00001\x04" "8f\x17", {}, Reply('A', 3)},
        {"payload past 20000 bytes is cut, the sum covers it", Frame('B', long20001), {long20001.substr(0, 20000)},
         ""},
        {"any byte ends the frame", good.substr(0, good.size() - 1) + "Z", {"\x01" "00001"}, ""},
    };
    for (const Case& c : cases)
    {
        for (int byBytes = 0; byBytes < 2; byBytes++)
        {
            SCOPED_TRACE(std::string(c.name) + (byBytes ? " (byte by byte)" : " (at once)"));
            if (byBytes && c.input.size() > 1000)
                continue;
            auto s = std::make_unique<TransStack>();
            if (byBytes)
                FeedByBytes(s->trans, c.input);
            else
                Feed(s->trans, c.input);
            EXPECT_EQ(s->upper.payloads, c.payloads);
            EXPECT_EQ(s->link.sent, c.sent);
        }
    }
}

TEST_F(Ertd, ChecksumCharacters)
{
    struct Case
    {
        const char* text;
        unsigned value;
    } cases[] = {{"00", 0}, {"8F", 0x8F}, {"FF", 0xFF}, {"A9", 0xA9}, {"8f", 0}, {"G1", 0}, {"1 ", 0}};
    TransStack s;
    for (const Case& c : cases)
    {
        memcpy(s.trans.m_szCheckSum, c.text, 2);
        EXPECT_EQ(s.trans.ASCIIToChckSum(), c.value) << c.text;
    }
    for (unsigned v : {0u, 0x0Fu, 0x8Fu, 0xF0u, 0xFFu})
    {
        s.trans.ChckSumToASCII(static_cast<unsigned char>(v));
        EXPECT_EQ(Bytes(s.trans.m_szCheckSum, 2), Hex2(v));
    }
}

TEST_F(Ertd, LowerCaseChecksumPassesAFrameWhoseSumIsZero)
{
    // Header "A0000000" (0x191), payload 0x6A and EOT: 0x191 + 0x6A + 0x04 = 0x1FF; one more byte of
    // 0x01 makes 0x200, a sum of 0 modulo 256.
    auto s = std::make_unique<TransStack>();
    Feed(s->trans, Bytes("\x16" "A0000000\x6A\x01\x04" "zz\x17", 15));
    ASSERT_EQ(s->upper.payloads.size(), 1u);
    EXPECT_EQ(s->upper.payloads[0], Bytes("\x6A\x01"));
}

TEST_F(Ertd, TransportsInterleavedByteByByteKeepTheirFramesApart)
{
    auto serial = std::make_unique<CommandStack>();
    auto tcp = std::make_unique<CommandStack>();
    const Bytes a = Frame('A', "\x01" "0040100000\x02" "ABC");
    const Bytes b = Frame('B', "\x01" "0040100010\x02" "XYZ");
    for (size_t i = 0; i < a.size() || i < b.size(); i++)
    {
        if (i < a.size())
            FeedByBytes(serial->trans, a.substr(i, 1));
        if (i < b.size())
            FeedByBytes(tcp->trans, b.substr(i, 1));
    }
    EXPECT_EQ(serial->link.sent, Reply('A', 0));
    EXPECT_EQ(tcp->link.sent, Reply('B', 0));
    EXPECT_EQ(Shown(0, 3), "ABC");
    EXPECT_EQ(Shown(10, 3), "XYZ");
}

TEST_F(Ertd, StreamRecords)
{
    auto s = std::make_unique<CommandStack>();
    // Digit '0' after start-up is no change: the working copy only, and no frame is selected.
    Feed(s->trans, "\r0" "12x0yzABC");
    EXPECT_EQ(Shown(0, 3), "   ");
    EXPECT_EQ(CERTDTransLayer::nLastFrame, 0u);
    g_Peripheral.m_RTD.UpdateRTD();
    EXPECT_EQ(Shown(0, 3), "ABC");

    // A changed digit writes through at once; the frame number reads positions 6, 3, 4. No
    // message runs here, so the selection itself does nothing, but the number is remembered.
    Feed(s->trans, "\r5" "34x0yzDEF");
    EXPECT_EQ(Shown(0, 3), "DEF");
    EXPECT_EQ(CERTDTransLayer::nLastFrame, 34u);
    // The same digit again: working copy only.
    Feed(s->trans, "\r5" "34x0yzGHI");
    EXPECT_EQ(Shown(0, 3), "DEF");
    // A non-digit in the digit's place ignores the record up to the next CR.
    Feed(s->trans, "\rX" "34x0yzJKL");
    g_Peripheral.m_RTD.UpdateRTD();
    EXPECT_EQ(Shown(0, 3), "GHI");
    // Frame number 0 selects nothing; a SYN ends the record, and no reply is ever sent.
    Feed(s->trans, "\r1" "00x0yzMN\x16" "OP");
    EXPECT_EQ(Shown(0, 4), "MNI ");
    EXPECT_EQ(CERTDTransLayer::nLastFrame, 34u);
    EXPECT_EQ(s->link.sent, "");
    // Writes past the buffer's end are lost, not wrapped.
    Feed(s->trans, "\r2" "00x0yz" + Bytes(RTD_BUFFER_SIZE, '#') + "@@");
    EXPECT_EQ(Shown(0, 1), "#");
    EXPECT_EQ(Shown(RTD_BUFFER_SIZE - 1, 1), "#");
}

TEST_F(Ertd, RealTimeDataCommands)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        int code; // -1: no reply
        uint16_t offset;
        Bytes shown; // the displayed copy at offset afterwards
    } cases[] = {
        {"004 writes and shows", "\x01" "0040100000\x02" "ABC", 0, 0, "ABC"},
        {"260 is 004", "\x01" "2600100005\x02" "DEF", 0, 5, "DEF"},
        {"004 at 19998 with 2 bytes", "\x01" "0040119998\x02" "QR", 0, 19998, "QR"},
        {"004 at 19998 with 3 bytes writes nothing", "\x01" "0040119998\x02" "QRS", 13, 19998, "  "},
        {"004 at 20000 with nothing", "\x01" "0040120000\x02", 13, 0, " "},
        {"004 without STX", "\x01" "0040100000XABC", 4, 0, " "},
        {"004 with flag 2", "\x01" "0040200000\x02" "ABC", 4, 0, " "},
        {"004 shorter than its fields", "\x01" "00401000", 4, 0, " "},
        {"004 with flag 0 keeps it off the display", "\x01" "0040000000\x02" "ABC", 0, 0, "   "},
        {"001 is not served", "\x01" "00101", 4, 0, " "},
        {"005 is not served", "\x01" "00502", 4, 0, " "},
        // A command that ends at its number (or inside it) gets its one reply: fields missing.
        {"004 ends after the command number", "\x01" "004", 4, 0, " "},
        {"008 ends after the command number", "\x01" "008", 4, 0, " "},
        {"000 ends after the command number", "\x01" "000", 4, 0, " "},
        {"the number ends early", "\x01" "00", 4, 0, " "},
        {"no SOH", "0040100000\x02" "ABC", -1, 0, " "},
        {"bytes before the SOH are skipped", "zz\x01" "0040100000\x02" "ABC", 0, 0, "ABC"},
        {"a second SOH as P0 starts over", "\x01" "005\x01" "0040100000\x02" "ABC", 0, 0, "ABC"},
        {"008 with a bad flag", "\x01" "00812" + Bytes(100, '0'), 4, 0, " "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Peripheral.m_RTD.WriteAll(0, ' ', RTD_BUFFER_SIZE, true);
        auto s = std::make_unique<CommandStack>();
        Feed(s->trans, Frame('A', c.payload));
        EXPECT_EQ(s->link.sent, c.code < 0 ? Bytes() : Reply('A', c.code));
        EXPECT_EQ(Shown(c.offset, static_cast<uint16_t>(c.shown.size())), c.shown);
    }
}

TEST_F(Ertd, BlankRangesStopAtTheFirstRefusedRange)
{
    g_Peripheral.m_RTD.WriteAll(0, '#', RTD_BUFFER_SIZE, true);
    auto s = std::make_unique<CommandStack>();
    Bytes ranges = Bytes("0000000003") + "0001000002" + "1999900002" + "0003000004" + Bytes(60, '0');
    Feed(s->trans, Frame('A', "\x01" "00801" + ranges));
    EXPECT_EQ(s->link.sent, Reply('A', 13));
    EXPECT_EQ(Shown(0, 4), "   #");
    EXPECT_EQ(Shown(10, 3), "  #");
    EXPECT_EQ(Shown(19999, 1), "#");
    EXPECT_EQ(Shown(30, 1), "#");

    // Ranges past a short payload are blank fields: offset 0, length 0.
    s->link.sent.clear();
    Feed(s->trans, Frame('A', "\x01" "00801" "0003000004"));
    EXPECT_EQ(s->link.sent, Reply('A', 0));
    EXPECT_EQ(Shown(29, 6), "#    #");
}

TEST_F(Ertd, ShortPayloadsNeverReadAnEarlierFrame)
{
    auto s = std::make_unique<CommandStack>();
    // A long frame fills the buffer; a following 004 cut inside its offset must not take the
    // earlier frame's digits, and an 008 whose ranges are missing blanks nothing.
    g_Peripheral.m_RTD.WriteAll(0, '#', RTD_BUFFER_SIZE, true);
    Feed(s->trans, Frame('A', "\x01" "0080100050000059999999999"));
    EXPECT_EQ(s->link.sent, Reply('A', 13));
    s->link.sent.clear();
    Feed(s->trans, Frame('A', "\x01" "008010005"));
    EXPECT_EQ(s->link.sent, Reply('A', 0));
    EXPECT_EQ(Shown(0, 1), "#");
    EXPECT_EQ(Shown(5, 1), "#");
    // A 002 cut after its address names no file.
    s->link.sent.clear();
    Feed(s->trans, Frame('A', "\x01" "00201"));
    EXPECT_EQ(s->link.sent, Reply('A', 15));
}

TEST_F(Ertd, AddressedCommandsCheckTheAddressFirst)
{
    auto s = std::make_unique<CommandStack>();
    s->command.ConfigureDriver(1);
    for (const char* payload : {"\x01" "00002", "\x01" "0020200000000MSGS    HELLO   ", "\x01" "003020004",
                                "\x01" "00902"})
    {
        s->link.sent.clear();
        Feed(s->trans, Frame('A', payload));
        EXPECT_EQ(s->link.sent, Reply('A', 5)) << payload + 1;
    }
    s->command.ConfigureDriver(7);
    s->link.sent.clear();
    Feed(s->trans, Frame('A', "\x01" "00001"));
    EXPECT_EQ(s->link.sent, Reply('A', 5));
}

TEST_F(Ertd, NameComparisonFoldsOnlyLetters)
{
    struct Case
    {
        const char* a;
        const char* b;
        int result;
    } cases[] = {{"MSGS\\HELLO.FYM", "msgs\\hello.fym", 0}, {"ABC", "ABC", 0}, {"ABC", "ABCD", 1},
                 {"", "", 0},   {"A[", "a{", 1}, {"1-_", "1-_", 0}, {"ABC", "ABD", 1}};
    for (const Case& c : cases)
    {
        std::string a = c.a, b = c.b;
        EXPECT_EQ(CERTDCommandLayer::NCSensitiveCmp(&a[0], &b[0]), c.result) << c.a << " / " << c.b;
    }
}

// The run command with a message in the monitor's flash and the playlist it goes into.
class ErtdRun : public Ertd
{
  public:
    void SetUp() override
    {
        Ertd::SetUp();
        MonitorSettings settings;
        settings.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(m_monitor.Start(settings, "ertd-run"));
        tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
        InitBuffers();
        tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, "PlaylistManagerMutex", TX_INHERIT);
        txhost::start_scheduler();
        ASSERT_EQ(testsupport::PutFlashFile("MSGS\\HELLO.FYM", "<MS/>"), TFS_OKAY);
    }
    void TearDown() override
    {
        // The playlist lives as long as the program: the next case finds it empty.
        InThread([] { g_PlaylistManager.RemoveAllEntries(); });
        m_monitor.Stop();
        Ertd::TearDown();
    }
    static bool InThread(const std::function<void()>& job)
    {
        return testsupport::RunInThread(job, 100000, {"ertd test"});
    }

    testsupport::ScratchMonitor m_monitor;
};

TEST_F(ErtdRun, TheRunCountIsTakenModulo256AndZeroRunsWithoutLimit)
{
    struct Case
    {
        const char* count;
        int runs; // the playlist entry's maximum number of runs, 0 = no limit
    } cases[] = {{"00003", 3}, {"00255", 255}, {"00256", 0}, {"00257", 1}, {"00000", 0}, {"65535", 255}};
    auto s = std::make_unique<CommandStack>();
    s->command.ConfigureDriver(1);
    for (const Case& c : cases)
    {
        s->link.sent.clear();
        ASSERT_TRUE(InThread(
            [&] { Feed(s->trans, Frame('A', Bytes("\x01" "002010") + c.count + "0" "MSGS    HELLO   ")); }));
        EXPECT_EQ(s->link.sent, Reply('A', 0)) << c.count;
        const auto* entry = reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(0));
        ASSERT_NE(entry, nullptr) << c.count;
        EXPECT_STREQ(entry->m_szName, "MSGS\\HELLO.FYM");
        EXPECT_EQ(entry->m_byNrt, c.runs) << c.count;
        EXPECT_EQ(g_PlaylistManager.GetEntry(1), nullptr) << "the run replaces the playlist";
    }
}

TEST_F(Ertd, ALinkWhoseInputEndsForgetsTheHalfFrame)
{
    auto s = std::make_unique<TransStack>();
    const Bytes good = Frame('A', "\x01" "00001");
    Feed(s->trans, good.substr(0, 12));
    s->trans.ResetReceive();
    // The next peer's bytes do not complete the earlier peer's frame.
    Feed(s->trans, "001\x04" "87\x17");
    EXPECT_TRUE(s->upper.payloads.empty());
    Feed(s->trans, good);
    EXPECT_EQ(s->upper.payloads.size(), 1u);
}

} // namespace
