// The Kest data-link layer between an in-memory transport and a recording application layer:
// the worked frames of the protocol, repeats and resends, checksums, all-call and group frames,
// login gating, long frames, the baud change, and streams that break off.
#include "KestDataLinkLayer.h"
#include "ProtocolStack.h"
#include "scratch_monitor.h"

#include "Managers.h"
#include "monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// The transport: keeps what the link sends and counts the whole requests it is told of.
class Wire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        sent.insert(sent.end(), pData, pData + dwLength);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    void RequestReceived() override { requests++; }
    Bytes Take()
    {
        Bytes out;
        out.swap(sent);
        return out;
    }
    Bytes sent;
    int requests = 0;
};

// The application layer: keeps each delivery and answers with `reply` when it is set.
class Application : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return ~0ul; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        deliveries.emplace_back(pData, pData + dwLength);
        if (!reply.empty())
            m_pLowerLayer->SendData(reply.data(), reply.size());
        return 0;
    }
    std::vector<Bytes> deliveries;
    Bytes reply;
};

class Stack : public CProtocolStack
{
  public:
    Stack()
    {
        WireLayers({&app, &link, &wire});
        link.Configure(1, true, false, 1);
    }
    int Poll() override { return 0; }
    Application app;
    CKestDataLinkLayer link;
    Wire wire;
};

uint8_t Sum(const Bytes& bytes, size_t from, size_t to)
{
    uint8_t sum = 0;
    for (size_t i = from; i < to; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(0 - sum);
}

// A frame as a host sends it: header, and for the payload-carrying types the payload and its
// checksum.
Bytes Frame(uint8_t address, uint8_t tag, uint8_t type, const Bytes& payload = {}, uint8_t length_units = 0)
{
    Bytes f = {0x55, 0xAA, address, static_cast<uint8_t>(length_units ? length_units : payload.size()),
               static_cast<uint8_t>(tag << 4 | type)};
    f.push_back(Sum(f, 0, 5));
    if (type == 0 || type == 5 || type == 8 || type == 9 || type == 12)
    {
        f.insert(f.end(), payload.begin(), payload.end());
        f.push_back(Sum(payload, 0, payload.size()));
    }
    return f;
}

// A reply as the controller sends it (station 1).
Bytes Reply(uint8_t tag, uint8_t type, const Bytes& payload = {}, uint8_t length = 0xFF)
{
    Bytes f = {0x55, 0xAA, 0x01, static_cast<uint8_t>(length != 0xFF ? length : payload.size()),
               static_cast<uint8_t>(tag << 4 | type)};
    f.push_back(Sum(f, 0, 5));
    if (!payload.empty())
    {
        f.insert(f.end(), payload.begin(), payload.end());
        f.push_back(Sum(payload, 0, payload.size()));
    }
    return f;
}

Bytes Send(Stack& s, const Bytes& bytes)
{
    s.link.ProcessData(const_cast<uint8_t*>(bytes.data()), bytes.size());
    return s.wire.Take();
}

} // namespace

TEST(KestDataLink, WorkedFramesGetTheirExactAnswers)
{
    struct Case
    {
        const char* what;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {"ping",
         {0x55, 0xAA, 0x01, 0x00, 0x03, 0xFD},
         {0x55, 0xAA, 0x01, 0x02, 0x03, 0xFB, 0x02, 0xFF, 0xFF}},
        {"multiplier query",
         {0x55, 0xAA, 0x01, 0x00, 0x37, 0xC9},
         {0x55, 0xAA, 0x01, 0x03, 0x37, 0xC6, 0x02, 0xFF, 0x01, 0xFE}},
        {"group mask query, none enabled", Frame(1, 4, 11), Reply(4, 11, {0x00, 0x00})},
        {"group receipt query before any group frame", Frame(1, 5, 10), Reply(5, 2)},
        {"baud change to 9600", Frame(1, 7, 12, {0x80, 0x25, 0x00, 0x00}), Reply(7, 2)},
        {"group enable without its group byte", Frame(1, 8, 8, {}), Reply(8, 2)},
        {"baud change with two bytes", Frame(1, 9, 12, {0x00, 0x4B}), Reply(9, 2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Stack s;
        EXPECT_EQ(Send(s, c.request), c.answer);
        EXPECT_TRUE(s.app.deliveries.empty());
    }
}

TEST(KestDataLink, TypesTheControllerDoesNotTakeAreAnsweredUnsupported)
{
    for (uint8_t type : {1, 2, 4, 6, 13, 14, 15})
    {
        SCOPED_TRACE("type " + std::to_string(type));
        Stack s;
        EXPECT_EQ(Send(s, Frame(1, 3, type)), Reply(3, 4));
    }
}

TEST(KestDataLink, ADataFrameGoesUpWithItsChecksumAndTheReplyCarriesItsTag)
{
    Stack s;
    EXPECT_EQ(Send(s, {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00}), Bytes{});
    ASSERT_EQ(s.app.deliveries.size(), 1u);
    EXPECT_EQ(s.app.deliveries[0], Bytes{0x00}) << "length 0: the checksum byte alone";

    s.app.reply = {0x80, 0x11, 0x40};
    EXPECT_EQ(Send(s, {0x55, 0xAA, 0x01, 0x02, 0x10, 0xEE, 0x80, 0x40, 0x40}),
              Reply(1, 1, {0x80, 0x11, 0x40}));
    EXPECT_EQ(s.app.deliveries.back(), (Bytes{0x80, 0x40, 0x40}));
    EXPECT_EQ(CKestDataLinkLayer::m_bDataReceived, 1);
}

TEST(KestDataLink, ARepeatedTagGetsTheLastFrameAgainWithoutTheApplicationSeeingIt)
{
    Stack s;
    s.app.reply = {0x01, 0x02, 0x03};
    const Bytes request = Frame(1, 6, 0, {0x42});
    const Bytes first = Send(s, request);
    EXPECT_EQ(first, Reply(6, 1, {0x01, 0x02, 0x03}));
    s.app.reply = {0x09};
    EXPECT_EQ(Send(s, request), first) << "byte for byte";
    EXPECT_EQ(s.app.deliveries.size(), 1u);

    // A ping with the tag just used is answered all the same, and records its tag.
    EXPECT_EQ(Send(s, Frame(1, 6, 3)), Reply(6, 3, {0x02, 0xFF}));
    EXPECT_EQ(Send(s, Frame(1, 6, 3)), Reply(6, 3, {0x02, 0xFF}));
    // A new tag is carried out.
    EXPECT_EQ(Send(s, Frame(1, 7, 0, {0x42})), Reply(7, 1, {0x09}));
    EXPECT_EQ(s.app.deliveries.size(), 2u);
}

// A TCP client that connects anew starts its tags again: its first request is carried out, not
// answered with the reply the last client got for the same tag.
TEST(KestDataLink, AfterTheConnectionEndsTheSameTagIsANewRequest)
{
    Stack s;
    s.app.reply = {0x01};
    const Bytes request = Frame(1, 0, 0, {0x42});
    EXPECT_EQ(Send(s, request), Reply(0, 1, {0x01}));
    s.link.ResetReceive();
    s.app.reply = {0x02};
    EXPECT_EQ(Send(s, request), Reply(0, 1, {0x02}));
    EXPECT_EQ(s.app.deliveries.size(), 2u);

    // All-call and group frames too: the new client's first tag is new, and the group stays
    // enabled.
    EXPECT_EQ(Send(s, Frame(1, 1, 8, {242})), Reply(1, 1));
    const Bytes allCall = Frame(0, 3, 0, {0xA0});
    const Bytes group = Frame(242, 3, 0, {0xA1});
    EXPECT_EQ(Send(s, allCall), Bytes{});
    EXPECT_EQ(Send(s, group), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 4u);
    s.link.ResetReceive();
    EXPECT_EQ(Send(s, allCall), Bytes{});
    EXPECT_EQ(Send(s, group), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 6u);
}

TEST(KestDataLink, ABadPayloadChecksumGetsNakAndTheSameFrameSentAgainIsCarriedOut)
{
    Stack s;
    Bytes request = Frame(1, 3, 0, {0x10, 0x20});
    Bytes damaged = request;
    damaged.back() ^= 0x01;
    EXPECT_EQ(Send(s, damaged), Reply(3, 2));
    EXPECT_TRUE(s.app.deliveries.empty());
    EXPECT_EQ(Send(s, request), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 1u);
}

TEST(KestDataLink, ABadHeaderChecksumGetsNothingAndTheNextFrameIsRead)
{
    Stack s;
    Bytes damaged = Frame(1, 1, 3);
    damaged[5] ^= 0x80;
    EXPECT_EQ(Send(s, damaged), Bytes{});
    EXPECT_EQ(Send(s, Frame(1, 1, 3)), Reply(1, 3, {0x02, 0xFF}));
}

TEST(KestDataLink, AllCallAndGroupFramesAreCarriedOutSilentlyAndTheReceiptQueryTellsTheirFate)
{
    Stack s;
    s.app.reply = {0x55};
    // The first all-call after start is new whatever its tag; its repeat is not carried out.
    EXPECT_EQ(Send(s, Frame(0, 0, 0, {0xA0})), Bytes{});
    EXPECT_EQ(Send(s, Frame(0, 0, 0, {0xA0})), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 1u);

    EXPECT_EQ(Send(s, Frame(1, 1, 8, {242})), Reply(1, 1));
    EXPECT_EQ(Send(s, Frame(1, 2, 11)), Reply(2, 11, {0x02, 0x00}));
    EXPECT_EQ(Send(s, Frame(242, 0, 0, {0xA1})), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 2u);
    EXPECT_EQ(Send(s, Frame(1, 3, 10)), Reply(3, 1)) << "the group frame arrived intact";

    Bytes damaged = Frame(242, 1, 0, {0xA2});
    damaged.back() ^= 0xFF;
    EXPECT_EQ(Send(s, damaged), Bytes{}) << "no NAK to a group";
    EXPECT_EQ(Send(s, Frame(1, 4, 10)), Reply(4, 2));

    // A group that is not enabled is ignored, and addresses below the groups are no group.
    EXPECT_EQ(Send(s, Frame(243, 0, 0, {0xA3})), Bytes{});
    s.link.EnableBroadcast(100);
    EXPECT_EQ(s.link.GetEnabledBroadcastAddresses(), 0x0002);
    EXPECT_EQ(Send(s, Frame(1, 5, 9, {242})), Reply(5, 1));
    EXPECT_EQ(Send(s, Frame(242, 2, 0, {0xA4})), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 2u);
}

TEST(KestDataLink, AControllerWithoutAStationAddressTakesNoFrame)
{
    for (uint8_t address : {0, 241, 255})
    {
        SCOPED_TRACE("own address " + std::to_string(address));
        Stack s;
        s.link.Configure(address, false, false, 1);
        for (uint8_t to : {0, 1, 241, 255})
            EXPECT_EQ(Send(s, Frame(to, 1, 3)), Bytes{});
        EXPECT_EQ(Send(s, Frame(0, 2, 0, {1})), Bytes{});
        EXPECT_TRUE(s.app.deliveries.empty());
    }
}

TEST(KestDataLink, ALoginPortTakesOnlyDataAndPingsWhileTheLinkIsNotLoggedIn)
{
    Stack s;
    s.link.Configure(1, false, true, 1);
    EXPECT_EQ(s.app.m_bAuthenticated, 0);
    EXPECT_EQ(Send(s, Frame(1, 1, 7)), Reply(1, 2));
    EXPECT_EQ(Send(s, Frame(1, 1, 7)), Reply(1, 2)) << "the tag was not recorded";
    EXPECT_EQ(Send(s, Frame(1, 2, 3)), Reply(2, 3, {0x02, 0xFF}));
    EXPECT_EQ(Send(s, Frame(1, 3, 0, {0x80})), Bytes{});
    EXPECT_EQ(s.app.deliveries.size(), 1u);
    s.link.m_bAuthenticated = 1; // logged in
    EXPECT_EQ(Send(s, Frame(1, 4, 7)), Reply(4, 7, {0x02, 0xFF, 0x01}));
}

TEST(KestDataLink, LongFramesCountUnitsOfTheMultiplierAndRepliesArePaddedToWholeUnits)
{
    Stack s;
    s.link.Configure(1, false, false, 4);
    s.app.reply = Bytes(10, 0x11);
    const Bytes request = Frame(1, 1, 5, {1, 2, 3, 4}, 1);
    Bytes want = Reply(1, 6, {}, 3);
    Bytes payload(10, 0x11);
    payload.resize(12, 0x00);
    want.insert(want.end(), payload.begin(), payload.end());
    want.push_back(Sum(payload, 0, payload.size()));
    EXPECT_EQ(Send(s, request), want);
    EXPECT_EQ(s.app.deliveries.back(), (Bytes{1, 2, 3, 4, Sum({1, 2, 3, 4}, 0, 4)}));
    EXPECT_EQ(Send(s, request), want) << "a long frame is resent whole";

    // A reply over 255 bytes to a short request goes out long.
    s.app.reply = Bytes(300, 0x22);
    const Bytes reply = Send(s, Frame(1, 2, 0, {7}));
    ASSERT_EQ(reply.size(), 6u + 300 + 1);
    EXPECT_EQ(reply[3], 75);
    EXPECT_EQ(reply[4], 0x26);

    // A long reply never outgrows its length byte: 255 units at most.
    s.link.Configure(1, false, false, 1);
    s.app.reply = Bytes(300, 0x33);
    const Bytes clamped = Send(s, Frame(1, 3, 0, {7}));
    ASSERT_EQ(clamped.size(), 6u + 255 + 1);
    EXPECT_EQ(clamped[3], 255);
}

TEST(KestDataLink, ABrokenFrameEndsAndTheLinkAnswersAgain)
{
    Stack s;
    // A data frame that announces 10 bytes and stops after 3: the next bytes fill it up, its
    // checksum fails (NAK), and the first whole frame after that is answered.
    Bytes stream = Frame(1, 1, 0, Bytes(10, 0x41));
    stream.resize(6 + 3);
    for (uint8_t tag : {2, 3, 4})
    {
        const Bytes ping = Frame(1, tag, 3);
        stream.insert(stream.end(), ping.begin(), ping.end());
    }
    Bytes want = Reply(1, 2);
    const Bytes answer = Reply(4, 3, {0x02, 0xFF});
    want.insert(want.end(), answer.begin(), answer.end());
    EXPECT_EQ(Send(s, stream), want);
    EXPECT_TRUE(s.app.deliveries.empty());

    // A reset in the middle of a payload answers NAK; elsewhere it answers nothing.
    Send(s, Bytes{0x55, 0xAA, 0x01, 0x02, 0x50, Sum({0x55, 0xAA, 0x01, 0x02, 0x50}, 0, 5), 0x01});
    s.link.ResetReceive();
    EXPECT_EQ(s.wire.Take(), Reply(5, 2));
    s.link.ResetReceive();
    EXPECT_EQ(s.wire.Take(), Bytes{});
    EXPECT_EQ(Send(s, Frame(1, 6, 3)), Reply(6, 3, {0x02, 0xFF}));
}

TEST(KestDataLink, EveryWholeFrameIsAWholeRequestForTheLinkBelow)
{
    Bytes damaged = Frame(1, 2, 0, {0x10});
    damaged.back() ^= 0x01;
    Bytes badHeader = Frame(1, 3, 3);
    badHeader[5] ^= 0x01;
    Bytes cut = Frame(1, 4, 0, Bytes(10, 0x41));
    cut.resize(8);
    Bytes twoPings = Frame(1, 8, 3);
    const Bytes second = Frame(1, 9, 3);
    twoPings.insert(twoPings.end(), second.begin(), second.end());
    struct Case
    {
        const char* what;
        Bytes bytes;
        int requests;
    };
    const Case cases[] = {
        {"a ping", Frame(1, 1, 3), 1},
        {"a data frame", Frame(1, 5, 0, {0x42}), 1},
        {"a frame for another station", Frame(2, 1, 0, {0x42}), 1},
        {"an all-call frame", Frame(0, 6, 0, {0x42}), 1},
        {"a payload checksum that fails", damaged, 1},
        {"an unsupported type", Frame(1, 7, 14), 1},
        {"two pings", twoPings, 2},
        {"a header checksum that fails", badHeader, 0},
        {"sync bytes alone", Bytes(20, 0x55), 0},
        {"a frame cut off", cut, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Stack s;
        Send(s, c.bytes);
        EXPECT_EQ(s.wire.requests, c.requests);
    }
}

TEST(KestDataLink, APauseInAFrameDropsItWithoutAnAnswerAndKeepsTheTags)
{
    Stack s;
    s.app.reply = {0x01};
    const Bytes request = Frame(1, 6, 0, {0x42});
    const Bytes first = Send(s, request);
    // A frame whose sender went quiet after three of its ten payload bytes.
    Bytes cut = Frame(1, 7, 0, Bytes(10, 0x41));
    cut.resize(9);
    EXPECT_EQ(Send(s, cut), Bytes{});
    s.link.InputPaused();
    EXPECT_EQ(s.wire.Take(), Bytes{}) << "no NAK for whoever speaks next";
    EXPECT_EQ(s.link.m_nRxState, static_cast<uint32_t>(KEST_RX_HUNT));
    // The host repeating its last request gets the same answer, not a second run.
    EXPECT_EQ(Send(s, request), first);
    EXPECT_EQ(s.app.deliveries.size(), 1u);
    EXPECT_EQ(Send(s, Frame(1, 8, 3)), Reply(8, 3, {0x02, 0xFF}));
    // Outside a frame a pause changes nothing.
    s.link.InputPaused();
    EXPECT_EQ(s.link.m_nRxState, static_cast<uint32_t>(KEST_RX_ANSWERED));
}

TEST(KestDataLink, ShortRequestsReachTheApplicationZeroFilledPastTheirEnd)
{
    Stack s;
    Send(s, Frame(1, 1, 0, Bytes(40, 0x77)));
    Send(s, Frame(1, 2, 0, {0x80, 0x05}));
    ASSERT_EQ(s.app.deliveries.size(), 2u);
    EXPECT_EQ(s.link.m_RxBuffer[4 + 2], Sum({0x80, 0x05}, 0, 2));
    for (int i = 3; i < 40; ++i)
        EXPECT_EQ(s.link.m_RxBuffer[4 + i], 0) << "byte " << i;
}

// What the link does with a stream does not depend on how the transport cut it into pieces: fed
// whole, in pieces of any size, or a byte at a time through ProcessChar, a stream of frames (long
// payloads, a failed payload checksum, a frame broken off, a repeat) gets the same answers and
// deliveries and counts the same requests.
TEST(KestDataLink, AStreamCutIntoAnyPiecesIsReadAsTheBytesOneByOne)
{
    Bytes long_payload(3 * 4 + 1);
    for (size_t i = 0; i < long_payload.size(); ++i)
        long_payload[i] = static_cast<uint8_t>(i * 37 + 5);
    long_payload.resize(3 * 4);
    Bytes damaged = Frame(1, 2, 5, Bytes(8, 0x99), 2);
    damaged.back() ^= 0x10;
    Bytes broken = Frame(1, 4, 0, Bytes(10, 0x41));
    broken.resize(6 + 3);
    Bytes stream;
    for (const Bytes& frame : {Frame(1, 1, 5, long_payload, 3), damaged, Frame(1, 2, 5, Bytes(8, 0x99), 2),
                               Frame(1, 2, 5, Bytes(8, 0x99), 2), Frame(1, 3, 0, {0x80, 0x05, 0x00}), broken,
                               Frame(1, 5, 3), Frame(1, 6, 0, Bytes(200, 0x55))})
        stream.insert(stream.end(), frame.begin(), frame.end());

    Stack reference;
    reference.link.Configure(1, false, false, 4);
    reference.app.reply = {0x01, 0x02};
    for (uint8_t b : stream)
        reference.link.ProcessChar(b);
    ASSERT_EQ(reference.app.deliveries.size(), 3u);

    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{64}, stream.size()})
    {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Stack s;
        s.link.Configure(1, false, false, 4);
        s.app.reply = {0x01, 0x02};
        for (size_t at = 0; at < stream.size(); at += piece)
            s.link.ProcessData(stream.data() + at, std::min(piece, stream.size() - at));
        EXPECT_EQ(s.wire.sent, reference.wire.sent);
        EXPECT_EQ(s.app.deliveries, reference.app.deliveries);
        EXPECT_EQ(s.wire.requests, reference.wire.requests);
    }
}

TEST(KestDataLink, GarbageNeverHangsTheReceiver)
{
    Stack s;
    uint32_t seed = 99;
    Bytes garbage(20000);
    for (uint8_t& b : garbage)
    {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
        if ((seed & 0x300) == 0)
            b = 0x55; // plenty of would-be frame starts
    }
    Send(s, garbage);
    // However the garbage ended, a frame's worth of padding and two pings get an answer.
    Bytes tail(255 * 255 + 8, 0x00);
    Send(s, tail);
    EXPECT_EQ(Send(s, Frame(1, 9, 3)), Reply(9, 3, {0x02, 0xFF}));
}

namespace
{

class KestBaudChange : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(scratch.Start(settings, "kest-baud"));
        MonitorBoardBackend backend;
        backend.uart_baud = [this](int uart, long baud) { rates.push_back({uart, baud}); };
        monitor_set_board_backend(backend);
    }
    void TearDown() override
    {
        scratch.Stop();
        txhost::reset_for_tests();
    }
    testsupport::ScratchMonitor scratch;
    MonitorSettings settings;
    std::vector<std::pair<int, long>> rates;
};

} // namespace

TEST_F(KestBaudChange, AnAcceptedRateIsAcknowledgedThenSetOnSerialPort1)
{
    Stack s;
    EXPECT_EQ(Send(s, {0x55, 0xAA, 0x01, 0x04, 0x6C, 0x90, 0x00, 0x4B, 0x00, 0x00, 0xB5}),
              (Bytes{0x55, 0xAA, 0x01, 0x00, 0x61, 0x9F}));
    EXPECT_EQ(rates, (std::vector<std::pair<int, long>>{{0, 19200}}));
    for (uint32_t rate : {2400u, 4800u, 28800u, 38400u, 57600u, 115200u, 9600u, 1200u, 0u})
    {
        const Bytes payload = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                               static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)};
        const bool accepted = rate >= 2400 && rate != 9600;
        EXPECT_EQ(Send(s, Frame(1, rate % 13, 12, payload)), Reply(rate % 13, accepted ? 1 : 2)) << rate;
    }
    EXPECT_EQ(rates.size(), 7u);
    EXPECT_EQ(rates.back(), (std::pair<int, long>{0, 115200}));
}
