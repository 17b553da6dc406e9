// The update client's side of an exchange without a network: the requests byte for byte, a
// reply collected segment by segment (only a whole one counts), and the reply header's values
// with their bounds.
#include "AutoUpdateHttpHandler.h"

#include "Managers.h"
#include "mon_services.h"
#include "firmware_state.h"
#include "kernel_jobs.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// Goes into the MachineId line of every request.
const char kGuid[] = "0a1b2c3d-0000-1111-2222-333344445555";
const char kUrl[] = "http://127.0.0.1:8081/httphandler/service.ashx";

// Drives the handler directly, with no network and no session of its own: a test sets the
// handler's fields, calls one step, and looks at the request text, the reply state or the stored
// image. The kernel and a scratch monitor stand behind it, since the handler uses event flags,
// shared buffers and the flash file system.
class AutoUpdateExchangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_monitor, "autoup-exchange"));
        m_handler = std::make_unique<CAutoUpdateHttpHandler>();
        m_context.UseServerURL(kUrl);
        m_context.UseServerPort(8081);
        m_context.UseDataCollectorId(kGuid);
        // The handler keeps a pointer to the fixture's context, which therefore has to outlive it.
        m_handler->m_pContext = &m_context;
        m_handler->SetFirmwareUsed("RW7305916");
        // Feed learns from these flags that a reply has ended, so they have to exist before the
        // first segment goes in.
        ASSERT_EQ(tx_event_flags_create(&m_handler->m_EventFlags,
                                        const_cast<CHAR*>("AutoUpdate Http Handler Event Flags")),
                  TX_SUCCESS);
    }
    void TearDown() override
    {
        // The handler goes first, while the kernel that holds its event flags is still as it was.
        m_handler.reset();
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    // Feeds the segments as the TCP client would, stopping when the handler reports done.
    // Returns whether the reply counts as whole.
    bool Feed(const std::vector<std::string>& segments)
    {
        CAutoUpdateHttpHandler& h = *m_handler;
        // Clears everything the last reply left behind. A refusal flag or a count of received
        // bytes carried over would decide the outcome of this one.
        h.m_bBodyPhase = 0;
        h.m_bReplyRefused = 0;
        h.m_dwHeaderLength = h.m_dwContentLength = h.m_dwBodyReceived = 0;
        memset(h.m_ReplyBody, 0, sizeof h.m_ReplyBody);
        ULONG actual = 0;
        // Takes away an end-of-reply event that an earlier reply may have left, which would make
        // an incomplete one look finished. With TX_NO_WAIT it does not matter if none is set.
        tx_event_flags_get(&h.m_EventFlags, AU_REPLY_EVENT, TX_AND_CLEAR, &actual, TX_NO_WAIT);
        for (const std::string& s : segments)
        {
            ULONG done = 0;
            h.DoHttpResponseTests(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()),
                                  &done);
            if (done == 1)
                break;
        }
        // Both parts are needed: the event says that the reply ended, the flag that it was not
        // turned down on the way. The event is consumed here.
        return tx_event_flags_get(&h.m_EventFlags, AU_REPLY_EVENT, TX_AND_CLEAR, &actual, TX_NO_WAIT) ==
                   TX_SUCCESS &&
               h.m_bReplyRefused == 0;
    }
    // Cut to the length the header announced; the buffer itself holds zeros after the body.
    std::string Body() const
    {
        return std::string(reinterpret_cast<const char*>(m_handler->m_ReplyBody),
                           m_handler->m_dwContentLength);
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    CAutoUpdateHttpContext m_context;
    std::unique_ptr<CAutoUpdateHttpHandler> m_handler;
};

} // namespace

TEST_F(AutoUpdateExchangeTest, RequestsAreByteExact)
{
    CAutoUpdateHttpHandler& h = *m_handler;
    mon_setenv("IPADD", "10.1.2.3");
    strcpy(h.m_szRequestBody, "<Req/>");
    // The builder takes the body's length from this field, so it has to match the text copied
    // above: 6 for "<Req/>".
    h.m_dwRequestBodyLength = 6;
    // The request line carries the complete URL and not only its path.
    const std::string head = std::string("POST ") + kUrl + " HTTP/1.0\r\n";
    ASSERT_GT(h.BuildPollRequest(), 0);
    EXPECT_EQ(std::string(h.m_szRequest),
              head + "Action: Poll\r\nMachineId: " + kGuid +
                  "\r\nContent-Length: 6\r\nConnection: close\r\nHash-Alg: MD5\r\n"
                  "Hash-Enc: Base64\r\nHost: 127.0.0.1\r\n\r\n<Req/>");
    // Turning security on adds two lines, CallAuthorization and Signature, between MachineId and
    // Content-Length. The other lines and their order stay the same.
    h.m_bSecurityOn = 1;
    strcpy(h.m_szSignature, "SIG=");
    ASSERT_GT(h.BuildPollRequest(), 0);
    EXPECT_EQ(
        std::string(h.m_szRequest),
        head + "Action: Poll\r\nMachineId: " + kGuid +
            "\r\nCallAuthorization: Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=\r\nSignature: SIG=\r\nContent-Length: 6\r\n"
            "Connection: close\r\nHash-Alg: MD5\r\nHash-Enc: Base64\r\nHost: 127.0.0.1\r\n\r\n<Req/>");
    // The count of bytes received so far is sent as ReceivedBytes, which tells the server where to
    // go on. The request has no body: its Content-Length is 0 although m_dwRequestBodyLength is
    // still 6.
    h.m_Request.m_dwFileId = 42;
    h.m_dwReceived = 3000;
    ASSERT_GT(h.BuildGetFileChunkRequest(), 0);
    EXPECT_EQ(std::string(h.m_szRequest),
              head + "Action: GetFileChunk\r\nMachineId: " + kGuid +
                  "\r\nCallAuthorization: Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=\r\nSignature: SIG=\r\nFileId: 42\r\n"
                  "ReceivedBytes: 3000\r\nContent-Length: 0\r\nConnection: close\r\nHash-Alg: MD5\r\n"
                  "Hash-Enc: Base64\r\nHost: 127.0.0.1\r\n\r\n");
    // Without security the two lines go away again, while the file id and the offset remain.
    h.m_bSecurityOn = 0;
    ASSERT_GT(h.BuildGetFileChunkRequest(), 0);
    EXPECT_EQ(std::string(h.m_szRequest),
              head + "Action: GetFileChunk\r\nMachineId: " + kGuid +
                  "\r\nFileId: 42\r\nReceivedBytes: 3000\r\nContent-Length: 0\r\nConnection: close\r\n"
                  "Hash-Alg: MD5\r\nHash-Enc: Base64\r\nHost: 127.0.0.1\r\n\r\n");
    // StartSession carries the token and the signature even though security was just switched off,
    // unlike the two requests before it.
    ASSERT_GT(h.BuildStartSessionRequest(), 0);
    EXPECT_EQ(
        std::string(h.m_szRequest),
        head + "Action: StartSession\r\nMachineId: " + kGuid +
            "\r\nClientType: 2\r\nPrivateIP: 10.1.2.3\r\nSessionName: AutoUploadSession\r\n"
            "CallAuthorization: Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=\r\nSignature: SIG=\r\nContent-Length: 0\r\n"
            "Connection: close\r\nHost: 127.0.0.1\r\n\r\n");
    // Without an address in the environment the request names none.
    mon_setenv("IPADD", nullptr);
    strcpy(h.m_szRequestBody, "<RSAKeyValue/>");
    // The length of "<RSAKeyValue/>". This request carries a body but neither token nor signature.
    h.m_dwRequestBodyLength = 14;
    ASSERT_GT(h.BuildSecurityInitRequest(), 0);
    EXPECT_EQ(std::string(h.m_szRequest),
              head + "Action: SecurityInit\r\nMachineId: " + kGuid +
                  "\r\nClientType: 2\r\nClientName: EmbeddedCommercialController\r\nPrivateIP: 0.0.0.0\r\n"
                  "Content-Length: 14\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n<RSAKeyValue/>");
}

TEST_F(AutoUpdateExchangeTest, OnlyAWholeReplyCounts)
{
    // Announces ten bytes of body and brings none, so the segments that follow have to supply
    // them.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
    struct Case
    {
        const char* what;
        std::vector<std::string> segments;
        bool whole;
    };
    // A reply is whole once the announced number of body bytes has come: 0 + 5 + 5 = 10 in the
    // second row, but only 5 of 10 in the fourth. The header has to arrive in one segment; split
    // in two it does not count, although every byte comes. An error status is refused even with
    // its full body, and so are an announced body of 40,001 bytes and a header longer than 1,000.
    const std::vector<Case> cases = {
        {"one segment", {head + "0123456789"}, true},
        {"header alone, body in two", {head, "01234", "56789"}, true},
        {"case-blind length", {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 10\r\n\r\n0123456789"}, true},
        {"body cut short", {head, "01234"}, false},
        {"header split", {"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 10\r\n\r\n0123456789"}, false},
        {"status 404", {"HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789"}, false},
        {"status 500", {"HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n"}, false},
        {"body over 40,000", {"HTTP/1.0 200 OK\r\nContent-Length: 40001\r\n\r\n"}, false},
        {"header over 1,000",
         {"HTTP/1.0 200 OK\r\nX: " + std::string(1000, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
         false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Feed(c.segments), c.whole) << c.what;
        if (c.whole)
        {
            // Only whole replies are compared; each of those rows carries the same ten digits.
            EXPECT_EQ(Body(), "0123456789") << c.what;
        }
    }
}

TEST_F(AutoUpdateExchangeTest, ReplyHeaderValuesAreTakenWithinTheirBounds)
{
    CAutoUpdateHttpHandler& h = *m_handler;
    // A reply without a body is whole as soon as its header has been taken in.
    ASSERT_TRUE(
        Feed({"HTTP/1.0 200 OK\r\nCallAuthorization: NewToken=\r\nChunkHash: q8/Bz+3kLm9Tn0/Ay7WcUw==\r\n"
              "PercentCompleted: 42\r\nContent-Length: 0\r\n\r\n"}));
    // Feed only collects the reply; the values are picked out of the stored header by this
    // separate call.
    ASSERT_EQ(h.DoHttpParseResponseHeader(), 1);
    EXPECT_STREQ(h.m_szToken, "NewToken=");
    EXPECT_STREQ(h.m_szChunkHash, "q8/Bz+3kLm9Tn0/Ay7WcUw==");
    EXPECT_STREQ(h.m_szPercent, "42");
    // An over-long value refuses the reply and keeps the token.
    const std::vector<std::string> longOnes = {
        "CallAuthorization: " + std::string(100, 'T'), "ChunkHash: " + std::string(65, 'h'),
        "PercentCompleted: 12345", "Signature: " + std::string(201, 's')};
    for (const std::string& line : longOnes)
    {
        // Each of these replies is whole, so the refusal checked next comes from the value's
        // length and not from the transfer.
        ASSERT_TRUE(Feed({"HTTP/1.0 200 OK\r\n" + line + "\r\nContent-Length: 0\r\n\r\n"})) << line;
        EXPECT_EQ(h.DoHttpParseResponseHeader(), 0) << line;
        // The token from the first reply has to survive, also when the over-long value is the
        // token itself.
        EXPECT_STREQ(h.m_szToken, "NewToken=");
    }
}

// The part number picks the request id; one without a row switches the client off.
TEST_F(AutoUpdateExchangeTest, OnlySupportedFirmwareKeepsTheClientOn)
{
    // The last two numbers miss a supported one by a single digit, one too short and one too long,
    // so neither a shared beginning nor a longer number counts as a match.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"KM52819", "CaddonelFirmware"}, {"KM63047", "HestumFirmware"}, {"RW8140273", "FenloFirmware"},
        {"RW7305916", "Zentrion"},       {"RW730591", nullptr},         {"RW73059160", nullptr},
    };
    for (const auto& c : cases)
    {
        // A new handler for each row, so that no request id from the row before can be mistaken
        // for this one's.
        CAutoUpdateHttpHandler handler;
        // Set first, because the call is expected to clear it for an unknown number and to leave
        // it alone for a known one.
        g_WebClientManager.m_bUpdateClientEnabled = 1;
        EXPECT_EQ(handler.SetFirmwareUsed(c.first), c.second != nullptr ? 1 : 0) << c.first;
        EXPECT_EQ(g_WebClientManager.m_bUpdateClientEnabled, c.second != nullptr ? 1 : 0) << c.first;
        EXPECT_STREQ(handler.m_Request.GetRequestId(), c.second != nullptr ? c.second : "") << c.first;
    }
    // The flag is global and would otherwise carry over into other tests.
    g_WebClientManager.m_bUpdateClientEnabled = 0;
}

namespace
{

// Writes the low bytes of value, most significant first: PutBe(b, 48, 4, 2) puts 00 04 at offset
// 48. The place has to exist already, as the vector is not grown.
void PutBe(std::vector<uint8_t>& b, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// A 32-bit big-endian executable: code, the revision text (in a section named sectionName),
// the section names, then the section table (null, code, revision, names).
std::vector<uint8_t> Elf(const std::string& revision, const std::string& sectionName = ".fyn_rev_id")
{
    // The length has to be given because the text contains zero bytes and would otherwise end at
    // the first. The names then start at fixed offsets: .text at 1, .shstrtab at 7 and sectionName
    // at 17, which the section table below uses.
    const std::string names = std::string("\0.text\0.shstrtab\0", 17) + sectionName + '\0';
    // 52 bytes is the size of a 32-bit ELF header; the fields not set below stay zero.
    std::vector<uint8_t> b(52, 0);
    // The magic number, then 1 for 32-bit, 2 for big-endian and 1 for the format version.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    memcpy(b.data(), ident, sizeof ident);
    PutBe(b, 16, 2, 2);  // executable
    PutBe(b, 18, 20, 2); // PowerPC
    const uint32_t code = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 100, 0x60);
    const uint32_t text = static_cast<uint32_t>(b.size());
    b.insert(b.end(), revision.begin(), revision.end());
    // The closing zero belongs to the section, which is why its size below is one more than the
    // text's length.
    b.push_back(0);
    const uint32_t strings = static_cast<uint32_t>(b.size());
    b.insert(b.end(), names.begin(), names.end());
    // Rounds up to a multiple of 4 for the section table. With the 25-character revision the names
    // end at 207 and the table starts at 208.
    b.resize((b.size() + 3) / 4 * 4, 0);
    const uint32_t table = static_cast<uint32_t>(b.size());
    // Each row is name offset, file offset and size. They go to bytes 0, 16 and 20 of a 40-byte
    // section header; the rest of it stays zero.
    const uint32_t sections[4][3] = {{0, 0, 0},
                                     {1, code, 100},
                                     {17, text, static_cast<uint32_t>(revision.size() + 1)},
                                     {7, strings, static_cast<uint32_t>(names.size())}};
    for (const auto& s : sections)
    {
        const size_t at = b.size();
        b.resize(at + 40, 0);
        PutBe(b, at, s[0], 4);
        PutBe(b, at + 16, s[1], 4);
        PutBe(b, at + 20, s[2], 4);
    }
    // The remaining header fields can only be filled in now: where the section table starts, the
    // size of one entry, the number of entries and the index of the section holding the names.
    PutBe(b, 32, table, 4);
    PutBe(b, 46, 40, 2);
    PutBe(b, 48, 4, 2);
    PutBe(b, 50, 3, 2);
    return b;
}

} // namespace

// The image check: an executable with the revision section passes; anything else, and every
// offset that points outside the image, is refused without reading past its end.
TEST_F(AutoUpdateExchangeTest, ImageCheckStaysInsideTheImage)
{
    const std::vector<uint8_t> good = Elf("Gen II Firmware, REV 3.08");
    // Reads the table's offset back from the image, so the places patched below follow if Elf
    // changes its layout. Here it is 208, which puts the revision's header at 288 and the names'
    // header at 328.
    const uint32_t table = (static_cast<uint32_t>(good[32]) << 24) | (good[33] << 16) | (good[34] << 8) | good[35];
    const size_t names = table + 3 * 40; // the section-name table's header
    const size_t revision = table + 2 * 40;
    struct Case
    {
        const char* what;
        // Damages a copy of the good image in one place, or replaces it.
        std::function<void(std::vector<uint8_t>&)> change;
        int accepted;
    };
    // The large offsets are chosen so that a 32-bit sum would wrap: 0xFFFFFFF0 plus the table's
    // 160 bytes gives 144, which lies inside the 368-byte image. 0xFFFF sections of 40 bytes would
    // need 2,621,400 bytes. Index 4 is the first one past four sections. The revision text moved
    // to ten bytes before the end needs 26, so it would run 16 bytes over.
    const std::vector<Case> cases = {
        {"the controller's own form", [](std::vector<uint8_t>&) {}, 1},
        {"revision 0.00", [](std::vector<uint8_t>& b) { b = Elf("Gen II Firmware, REV 0.00"); }, 1},
        {"a revision with a blank for a digit",
         [](std::vector<uint8_t>& b) { b = Elf("Gen II Firmware, REV  .08"); }, 0},
        {"no revision section", [](std::vector<uint8_t>& b) { b = Elf("Gen II Firmware, REV 3.08", ".fyn_rev"); },
         0},
        {"a longer section name still counts",
         [](std::vector<uint8_t>& b) { b = Elf("Gen II Firmware, REV 3.08", ".fyn_rev_id2"); }, 1},
        {"not an ELF file", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, 0},
        {"relocatable, not executable", [](std::vector<uint8_t>& b) { b[17] = 1; }, 0},
        {"cut inside the header", [](std::vector<uint8_t>& b) { b.resize(40); }, 0},
        {"cut inside the section table", [](std::vector<uint8_t>& b) { b.resize(b.size() - 20); }, 0},
        {"section table past the end", [](std::vector<uint8_t>& b) { PutBe(b, 32, 0xFFFFFFF0u, 4); }, 0},
        {"section count wraps the table", [](std::vector<uint8_t>& b) { PutBe(b, 48, 0xFFFF, 2); }, 0},
        {"name table index past the count", [](std::vector<uint8_t>& b) { PutBe(b, 50, 4, 2); }, 0},
        {"name table past the end", [&](std::vector<uint8_t>& b) { PutBe(b, names + 16, 0xFFFFFFF0u, 4); }, 0},
        {"revision text past the end",
         [&](std::vector<uint8_t>& b) { PutBe(b, revision + 16, static_cast<uint32_t>(b.size() - 10), 4); },
         0},
        {"revision name offset past the end",
         [&](std::vector<uint8_t>& b) { PutBe(b, revision, 0x7FFFFFFF, 4); }, 0},
    };
    for (const Case& c : cases)
    {
        // Starts from the good image each time, so that the damage of one row does not reach the
        // next.
        std::vector<uint8_t> image = good;
        c.change(image);
        // The image alone on the heap: a read past its end is the sanitizer's to see.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size()]);
        memcpy(exact.get(), image.data(), image.size());
        EXPECT_EQ(
            CAutoUpdateHttpHandler::DoConfirmFirmwareFile(exact.get(), static_cast<uint32_t>(image.size())),
            c.accepted)
            << c.what;
    }
    // No image at all is refused as well, without being read.
    EXPECT_EQ(CAutoUpdateHttpHandler::DoConfirmFirmwareFile(nullptr, 0), 0);
}

// A download that cannot begin ends before any chunk is asked for: an image of 8 MB or more, one
// larger than the flash's room, or a window whose allowance (counted from its whole hour) has
// already run out. Shared buffer 1 is given back each time.
TEST_F(AutoUpdateExchangeTest, DownloadsThatCannotBeginEndAtOnce)
{
    CAutoUpdateHttpHandler& h = *m_handler;
    // The buffers need the kernel, and they have to be ready before the first job asks for one.
    txhost::with_cpu([] { InitBuffers(); });
    txhost::start_scheduler();
    // Five minutes after the window's nominal start of 14:30, which makes the choice of starting
    // point visible in the result.
    ASSERT_EQ(SetMonitorClock(2026, 7, 15, 14, 35, 0), 0);
    strcpy(h.m_Request.m_szFileName, "RW7305916.EXE");
    strcpy(h.m_Request.m_szFileHash, "q8/Bz+3kLm9Tn0/Ay7WcUw==");
    h.m_Request.m_dwHour = 2;
    h.m_Request.m_dwMinute = 30;
    h.m_Request.m_dwPM = 1;
    // Half an hour in seconds. Counted from the whole hour, 14:00, the allowance ended at 14:30
    // and is used up at 14:35. Counted from 14:30 it would still have 25 minutes left.
    h.m_Request.m_dwUpdateDuration = 1800;
    struct Case
    {
        uint32_t size;
        bool begun; // the allowance was looked at
    };
    const long free = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
    // The third row's 1000 bytes have to fit into the flash, or it would be turned down for its
    // size and never reach the allowance.
    ASSERT_GT(free, 1000);
    // 0x800000 is exactly 8 MB, the first size refused, and the second row is one byte more than
    // the flash has free. Only the last row gets as far as the time check. It has to stay last,
    // because the log count below runs on through the rows.
    const std::vector<Case> cases = {
        {0x800000u, false}, {static_cast<uint32_t>(free) + 1, false}, {1000, true}};
    for (const Case& c : cases)
    {
        h.m_Request.m_dwFileSize = c.size;
        // Not a result the test accepts, so a call that never finished cannot pass for a refusal.
        int result = -1;
        ASSERT_TRUE(
            RunInThread([&] { result = h.DoHttpGetFile("q8-Bz+3kLm9Tn0-Ay7WcUw"); }, 1000, {"autoup test"}))
            << c.size;
        EXPECT_EQ(result, 0) << c.size;
        EXPECT_EQ(h.m_bDownloading, 0);
        // No memory for an image is left behind by a download that did not begin.
        EXPECT_EQ(h.m_pImage, nullptr);
        EXPECT_EQ(LogCount(24, "Firmware Update Duration Expired"), c.begun ? 1 : 0) << c.size;
    }
    // 2026-07-15 14:00 (calendar.timegm): the allowance starts at the window's whole hour.
    EXPECT_EQ(LogCount(24, "Start Timestamp: 1784124000"), 1);
    // The buffer is free again.
    bool got = false;
    // Proves the buffer was given back: if a refused download still held it, the job would not
    // finish within its 100 ticks.
    ASSERT_TRUE(RunInThread(
        [&] {
            got = GetBuffer1() != nullptr;
            PutBuffer1();
        },
        100, {"autoup test"}));
    EXPECT_TRUE(got);
}

// A download keeps the image in the handler's own memory, sized to the offer: meanwhile another
// thread takes shared buffer 1 at once and writes all over it, and the chunks stored stay whole; a
// chunk that would reach past the offered size is not stored. A commit that cannot keep
// CONFIG.XML stores nothing and gives the memory back, and the buffer is free after it.
TEST_F(AutoUpdateExchangeTest, TheImageHasMemoryOfItsOwnAndNoSharedBufferIsHeldForIt)
{
    CAutoUpdateHttpHandler& h = *m_handler;
    txhost::with_cpu([] { InitBuffers(); });
    txhost::start_scheduler();
    // Not a multiple of the chunk size, so the loop stores 12,000, 12,000 and 6,000 bytes and the
    // short last chunk is covered too.
    const uint32_t size = 30000;
    const uint32_t chunk = 12000;
    std::vector<uint8_t> image(size);
    // The pattern repeats every 256 bytes, and 12,000 is not a multiple of that, so a chunk stored
    // at another chunk's place would show in the comparison.
    for (uint32_t i = 0; i < size; i++)
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<int> stored;
    int past = -1;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            // The memory has to be taken before the first chunk, in the size the offer gave. A
            // failure here ends only the job, and the checks after it then report the missing
            // chunks.
            ASSERT_EQ(h.TakeImageMemory(size), 1);
            h.m_bOnCard = 0;
            for (uint32_t at = 0; at < size; at += chunk)
            {
                const uint32_t n = std::min(chunk, size - at);
                // Puts the chunk where a reply's body would be, so WriteChunk can be tested
                // without an exchange.
                memcpy(h.m_ReplyBody, image.data() + at, n);
                h.m_dwContentLength = n;
                // WriteChunk stores at this offset, and the test moves it on by itself before each
                // call.
                h.m_dwReceived = at;
                stored.push_back(h.WriteChunk("UNUSED"));
            }
            // One byte too many: 29,990 + 11 = 30,001 against an offered size of 30,000.
            h.m_dwReceived = size - 10;
            h.m_dwContentLength = 11;
            past = h.WriteChunk("UNUSED");
        },
        1000, {"autoup test"}));
    // WriteChunk returns 0 for a stored chunk, and there have to be exactly three.
    EXPECT_EQ(stored, std::vector<int>(3, 0));
    EXPECT_EQ(past, 1) << "a chunk past the offered size";
    // Another thread takes buffer 1 (it would wait for ever if the download held it).
    bool taken = false;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            uint8_t* pBuffer = GetBuffer1();
            taken = pBuffer != nullptr;
            if (taken)
            {
                // Fills the whole buffer, so an image kept anywhere in it would fail the
                // comparison below.
                memset(pBuffer, 0xA5, BUFFER1_SIZE);
                PutBuffer1();
            }
        },
        100, {"another holder"}))
        << "buffer 1 is held for the download";
    EXPECT_TRUE(taken);
    // An ASSERT, since the comparison that follows reads through this pointer.
    ASSERT_NE(h.m_pImage, nullptr);
    EXPECT_EQ(h.m_dwImageMemory, size);
    EXPECT_EQ(memcmp(h.m_pImage, image.data(), size), 0) << "the image was written over";

    strcpy(h.m_Request.m_szFileName, "RW7305916.EXE");
    // Marks the image as completely received, so that the commit cannot fail for a missing part.
    h.m_dwReceived = size;
    // Takes away the file the commit has to keep, which makes it fail after it has begun.
    mon_tfsunlink("CONFIG.XML");
    auto flashImage = []
    {
        // A missing file gives a text of its own, so the comparison works whether or not the image
        // was in flash beforehand.
        tfshdr* pHeader = mon_tfsstat("RW7305916.EXE");
        return pHeader == nullptr ? std::string("<missing>")
                                  : std::string(reinterpret_cast<const char*>(tfshdr_data(pHeader)),
                                                static_cast<size_t>(tfshdr_datalen(pHeader)));
    };
    // Read before the commit, as the state the flash must still be in afterwards.
    const std::string running = flashImage();
    int committed = -1;
    ASSERT_TRUE(RunInThread([&] { committed = h.DoCommitFile(); }, 1000, {"autoup test"}));
    EXPECT_EQ(committed, 0);
    // The commit gives the image's memory back even though it failed.
    EXPECT_EQ(h.m_pImage, nullptr);
    EXPECT_EQ(flashImage(), running) << "nothing stored";
    // Still true from the first holder; without this the last check would pass by itself.
    taken = false;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            taken = GetBuffer1() != nullptr;
            if (taken)
                PutBuffer1();
        },
        100, {"another holder"}))
        << "the commit kept buffer 1";
    EXPECT_TRUE(taken);
}
