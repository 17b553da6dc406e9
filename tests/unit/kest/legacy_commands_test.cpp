// The legacy Kest command set over a recording lower layer, on a scratch boot monitor's flash:
// uploads in 1-byte-command blocks (size limits, any block order, refusals that leave an open
// upload alone), retrievals and the graphic list with their block layout, removing a message
// with the graphics only it shows, and the control commands (dimming scale, clock, test
// pattern, counters and their schedule entries, status report). Run in a kernel thread.
#include "kest_app_stack.h"

#include "Managers.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using kesttest::Bytes;
using kesttest::Stack;

// The size limit of a legacy transfer, itself still allowed: an upload announced one byte larger
// is refused with status 3, and a stored file one byte larger is answered like a missing one
// (status 2).
constexpr uint32_t kLargest = 1000000;

// Reads n bytes from the highest address down, so the byte at the lowest offset ends up least
// significant: 0x58, 0x02 gives 0x0258 = 600. The caller makes sure that at + n lies inside the
// reply, mostly by asserting its size first.
uint32_t Little(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

// The inverse of Little: the lowest byte goes first, and bits above 8 * n are dropped. The bytes
// must already exist in b, as nothing is resized here.
void PutLittle(Bytes& b, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A missing file and an empty one both come back as no bytes, so the tests ask mon_tfsstat
// directly where absence itself matters.
Bytes FlashBytes(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return {};
    const uint8_t* p = tfshdr_data(pHeader);
    return Bytes(p, p + tfshdr_datalen(pHeader));
}

// The step of 7 makes the sequence repeat after 256 bytes. Neither 200 nor 247 is a multiple of
// that, so a block stored or served at a neighbour's place shows up in a comparison. Different
// seeds keep two files' contents apart.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + seed);
    return data;
}

// A legacy message whose frames show the graphics named (17-byte name fields).
Bytes MessageShowing(const std::vector<std::string>& graphics)
{
    Bytes message = {'H', 'D', 'R'};
    for (const std::string& graphic : graphics)
    {
        // The name field follows these seven bytes. It is zero-filled to 17 bytes, so a shorter
        // name ends in a zero while one of 17 characters runs straight into the text behind it. A
        // longer name would overrun the field.
        Bytes frame = {0x0C, 1, 2, 3, 'G', 0, 0};
        Bytes name(17, 0);
        memcpy(name.data(), graphic.data(), graphic.size());
        frame.insert(frame.end(), name.begin(), name.end());
        frame.insert(frame.end(), {'t', 'e', 'x', 't'});
        message.insert(message.end(), frame.begin(), frame.end());
    }
    return message;
}

// Each test runs its body through Serve, on a fresh kernel and scratch flash. The bodies talk to
// the command set through Command and the request builders above it, then look at the reply, the
// flash and the global managers for the effect.
class KestLegacyCommands : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        MonitorSettings settings;
        settings.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(m_monitor.Start(settings, "kest-legacy"));
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        InitBuffers();
        txhost::start_scheduler();
        // Set directly, so the bodies can send commands without an authentication exchange first.
        s.app.m_bAuthenticated = 1;
        // g_Display is global and outlives the fixture, while several bodies switch its mode. If
        // an assertion above ends SetUp early, TearDown still runs and restores the member's
        // initial 0.
        savedMode = g_Display.m_byMode;
    }
    void TearDown() override
    {
        g_Display.m_byMode = savedMode;
        // The kernel is reset before the monitor is stopped, the reverse of the order in which
        // SetUp brought them up.
        txhost::reset_for_tests();
        m_monitor.Stop();
    }

    // Hands the payload up as the link does: followed by its checksum byte.
    Bytes Command(const Bytes& payload)
    {
        Bytes buffer(payload);
        // The room behind the payload is zero-filled; its first byte takes the checksum's place
        // and is counted in the length passed on. Dropping the old replies first makes an
        // unanswered command return no bytes instead of the previous reply.
        buffer.resize(payload.size() + 512, 0);
        s.link.replies.clear();
        s.app.ProcessData(buffer.data(), payload.size() + 1);
        return s.link.replies.empty() ? Bytes{} : s.link.replies.back();
    }
    // Builds a request with the name from byte 2 and zeros behind it. The size sets the room for
    // the name: 19 bytes leave 17 characters. The name must fit in size - 2, as memcpy does not
    // check it.
    static Bytes Named(uint8_t byCommand, const std::string& name, size_t size, uint8_t byFirst = 0)
    {
        Bytes request(size, 0);
        request[0] = byCommand;
        request[1] = byFirst;
        memcpy(request.data() + 2, name.data(), name.size());
        return request;
    }
    // The opening of an upload: 33 bytes with the block count at 25, the block size at 27 and the
    // file size in the last four. byFirst matters for a schedule, where 1 asks for it to be run
    // once it is stored.
    Bytes Open(uint8_t byCommand, const std::string& name, uint32_t count, uint32_t blockSize, uint32_t size,
               uint8_t byFirst = 0)
    {
        Bytes request = Named(byCommand, name, 33, byFirst);
        PutLittle(request, 25, count, 2);
        PutLittle(request, 27, blockSize, 2);
        PutLittle(request, 29, size, 4);
        return Command(request);
    }
    // Numbers count from 1. The data goes in at whatever length the caller gives, so a test can
    // send less than the block size announced at the opening.
    Bytes SendBlock(uint32_t number, const Bytes& data)
    {
        Bytes request(8, 0);
        request[0] = 3;
        PutLittle(request, 2, number, 2);
        request.insert(request.end(), data.begin(), data.end());
        return Command(request);
    }
    // Asks for one block of the open retrieval or list. The reply has its status at 1 and the data
    // from 8 on.
    Bytes Fetch(uint32_t number)
    {
        return Command({4, 0, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)});
    }
    // The short reply expected from most legacy commands. Comparing it as a whole also checks the
    // length and that the six bytes behind the status are zero.
    static Bytes Legacy(uint8_t byCommand, uint8_t byStatus)
    {
        Bytes reply(8, 0);
        reply[0] = byCommand;
        reply[1] = byStatus;
        return reply;
    }

    // The commands take the shared buffers, so they have to run in a kernel thread and not in the
    // test's own.
    void Serve(const std::function<void()>& body)
    {
        ASSERT_TRUE(testsupport::RunInThread(body, 1000000, {"Comm Tasks"}));
    }

    // The bodies return void because the ASSERT_ macros leave the function they stand in with a
    // plain return. A failed one thus ends the body, and TearDown still follows.
    void Uploads();
    void Schedules();
    void RetrievalsAndLists();
    void RemovingMessages();
    void Control();
    void Counters();

    testsupport::ScratchMonitor m_monitor;
    Stack s;
    uint8_t savedMode = 0;
};

TEST_F(KestLegacyCommands, UploadsTakeBlocksInAnyOrderAndStoreOnceAllAreIn)
{
    Serve([this] { Uploads(); });
}

// Sends uploads through Open and SendBlock and checks the flash after each decisive step. The
// cases share one upload state, so their order counts: an opening that is accepted replaces
// whatever an earlier case left open.
void KestLegacyCommands::Uploads()
{
    const long nFree = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
    // The small files below must fit, so that a refusal with status 3 comes from the size under
    // test and not from a full flash.
    ASSERT_GT(nFree, 10000);
    struct OpenCase
    {
        uint8_t byCommand;
        uint32_t dwSize;
        uint8_t byMode;
        uint8_t byStatus;
    };
    std::vector<OpenCase> opens = {
        {5, kLargest + 1, 0, 3},
        {26, kLargest + 1, 0, 3},
        {5, 100, 3, 7}, // the clean-up screen
        {11, 100, 3, 7},
    };
    // What the scratch flash has free decides which limit can be seen. With room enough, exactly
    // kLargest bytes are accepted; otherwise one byte more than is free must be refused.
    if (nFree >= static_cast<long>(kLargest))
        opens.push_back({5, kLargest, 0, 0});
    else
        opens.push_back({5, static_cast<uint32_t>(nFree) + 1, 0, 3});
    for (const OpenCase& c : opens)
    {
        SCOPED_TRACE("command " + std::to_string(c.byCommand) + " size " + std::to_string(c.dwSize));
        g_Display.m_byMode = c.byMode;
        // The count is rounded up to whole blocks: 100 bytes give 1 block of 200, and 1000001
        // bytes give 5001.
        EXPECT_EQ(Open(c.byCommand, "BIG", (c.dwSize + 199) / 200, 200, c.dwSize),
                  Legacy(c.byCommand, c.byStatus));
    }
    g_Display.m_byMode = 0;

    // Reverse order: nothing is stored before the first block is in.
    const Bytes news = Pattern(500, 3);
    ASSERT_EQ(Open(5, "NEWS", 3, 200, 500), Legacy(5, 0));
    // The last block carries what remains, 500 - 400 = 100 bytes, and is accepted though shorter
    // than the block size.
    EXPECT_EQ(SendBlock(3, Bytes(news.begin() + 400, news.end())), Legacy(3, 0));
    EXPECT_EQ(SendBlock(2, Bytes(news.begin() + 200, news.begin() + 400)), Legacy(3, 0));
    EXPECT_EQ(mon_tfsstat("NEWS.OMS"), nullptr);
    struct BlockCase
    {
        uint32_t number;
        size_t carried;
        uint8_t byStatus;
    };
    // Sent while block 1 is still to come, so the upload stays open through all of them. Sending
    // block 2 again is accepted and must not count as the missing one.
    const BlockCase refusals[] = {
        {0, 200, 8}, // no block 0
        {4, 200, 8}, // past the count
        {1, 150, 8}, // the frame carries less than the block
        {2, 200, 0}, // again
    };
    for (const BlockCase& c : refusals)
    {
        SCOPED_TRACE("block " + std::to_string(c.number));
        // 0xEE differs from the expected contents, so a refused block that was written all the
        // same would spoil the comparison of NEWS.OMS below. The repeated block 2 is accepted and
        // therefore has to carry its true data.
        Bytes data(c.carried, 0xEE);
        if (c.number == 2)
            data.assign(news.begin() + 200, news.begin() + 400);
        EXPECT_EQ(SendBlock(c.number, data), Legacy(3, c.byStatus));
    }
    // Block 1 is the last one outstanding. Its arrival completes the set, stores the file and
    // closes the upload, which is why the same number gets status 7 afterwards.
    EXPECT_EQ(SendBlock(1, Bytes(news.begin(), news.begin() + 200)), Legacy(3, 0));
    EXPECT_EQ(FlashBytes("NEWS.OMS"), news);
    EXPECT_EQ(SendBlock(1, news), Legacy(3, 7)); // closed

    // A refused opening leaves the open upload as it was, its size included.
    const Bytes logo = Pattern(300, 9);
    // Command 26 stores a graphic (.OGR), as 5 does a message (.OMS) and 11 a schedule (.OSC).
    ASSERT_EQ(Open(26, "LOGO", 2, 200, 300), Legacy(26, 0));
    EXPECT_EQ(SendBlock(1, Bytes(logo.begin(), logo.begin() + 200)), Legacy(3, 0));
    EXPECT_EQ(Open(26, "HUGE", 5001, 200, kLargest + 1), Legacy(26, 3));
    // The closing block is 300 - 200 = 100 bytes long. It fits only if the open upload still has
    // its own size and not the 1000001 of the refused opening.
    EXPECT_EQ(SendBlock(2, Bytes(logo.begin() + 200, logo.end())), Legacy(3, 0));
    EXPECT_EQ(FlashBytes("LOGO.OGR"), logo);

    // An opening replaces the open upload; blocks of the extended set do not reach it.
    ASSERT_EQ(Open(5, "FIRST", 2, 200, 300), Legacy(5, 0));
    // Byte 1 is the command here and byte 2 the status: the extended block gets status 4 although
    // a legacy upload is open.
    EXPECT_EQ(Command({0x80, 5, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3}), (Bytes{0x80, 5, 4, 0, 0, 0, 0, 0}));
    // One block of 200 for a file of 4 bytes: the size, not the block size, decides how much the
    // block has to carry and how much is stored.
    ASSERT_EQ(Open(5, "SECOND", 1, 200, 4), Legacy(5, 0));
    EXPECT_EQ(SendBlock(1, {1, 2, 3, 4}), Legacy(3, 0));
    EXPECT_EQ(FlashBytes("SECOND.OMS"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(mon_tfsstat("FIRST.OMS"), nullptr);

    // One legacy schedule is kept: once a new one is stored, the others go; an upload that never
    // ends leaves them.
    ASSERT_EQ(mon_tfsadd("OLD.OSC", nullptr, "", logo.data(), 10), 0);
    // CUT gets one of its two blocks and is then replaced by NEW. OLD.OSC must still be there
    // after both openings and go only when NEW.OSC is complete.
    ASSERT_EQ(Open(11, "CUT", 2, 200, 300), Legacy(11, 0));
    EXPECT_EQ(SendBlock(1, Bytes(logo.begin(), logo.begin() + 200)), Legacy(3, 0));
    ASSERT_EQ(Open(11, "NEW", 1, 200, 5), Legacy(11, 0));
    EXPECT_NE(mon_tfsstat("OLD.OSC"), nullptr);
    EXPECT_EQ(SendBlock(1, {'a', 'b', 'c', 'd', 'e'}), Legacy(3, 0));
    EXPECT_EQ(FlashBytes("NEW.OSC"), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(mon_tfsstat("OLD.OSC"), nullptr);
    EXPECT_EQ(mon_tfsstat("CUT.OSC"), nullptr);
    EXPECT_STREQ(s.app.GetOldKestScheduleName(), "NEW.OSC");
}

TEST_F(KestLegacyCommands, AScheduleSentToRunStartsOnceStored)
{
    Serve([this] { Schedules(); });
}

// Follows one schedule through upload, start, stop and restart, reading the running name from
// g_ScheduleManager after each command. An empty name means that none runs.
void KestLegacyCommands::Schedules()
{
    // One record: message NEWS every day of the year, all day.
    Bytes record(32, 0);
    record[0] = 1;
    // Month, day, hour and minute of the start, then of the end: 1 January 00:00 to 31 December
    // 23:59. The whole year is covered, so the test does not depend on the clock's date.
    const uint8_t times[] = {1, 1, 0, 0, 12, 31, 23, 59};
    memcpy(&record[2], times, sizeof times);
    record[10] = 0x7F;
    memcpy(&record[11], "NEWS", 4);

    // The last argument asks for the schedule to be run. The file is one 32-byte record, so a
    // single block completes it and starts it.
    ASSERT_EQ(Open(11, "WEEK", 1, 200, 32, 1), Legacy(11, 0));
    EXPECT_EQ(SendBlock(1, record), Legacy(3, 0));
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "WEEK.OSC");
    // Byte 61 of the status report is 1 while a schedule runs.
    EXPECT_EQ(Command({2})[61], 1);
    EXPECT_EQ(Command({13}), Legacy(13, 0));
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "");
    // Command 12 carries no name: it starts the stored schedule again after 13 stopped it.
    EXPECT_EQ(Command({12}), Legacy(12, 0));
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "WEEK.OSC");
    // Sending a schedule stops the running one, whatever becomes of the upload.
    EXPECT_EQ(Open(11, "HUGE", 1, 200, kLargest + 1), Legacy(11, 3));
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "");
    EXPECT_EQ(Command({15}), Legacy(15, 0));
}

TEST_F(KestLegacyCommands, RetrievalsAndListsServe247ByteBlocks)
{
    Serve([this] { RetrievalsAndLists(); });
}

// Opens files and lists and fetches their blocks. The flash contents build up on purpose: the two
// messages added first are the ones the message list at the end must show.
void KestLegacyCommands::RetrievalsAndLists()
{
    const Bytes message = Pattern(600, 5);
    ASSERT_EQ(mon_tfsadd("NEWS.OMS", nullptr, "", message.data(), 600), 0);
    ASSERT_EQ(mon_tfsadd("EMPTY.OMS", nullptr, "", nullptr, 0), 0);

    // A message: three blocks, the last zero past the file's end.
    Bytes opened = Command(Named(8, "NEWS", 19));
    // The opening's reply echoes the name from 1 and gives the block count at 24, the block size
    // at 26, the file size at 28 and the status at 32.
    ASSERT_EQ(opened.size(), 64u);
    EXPECT_EQ(opened[0], 8);
    EXPECT_EQ(std::string(opened.begin() + 1, opened.begin() + 5), "NEWS");
    // 600 bytes in blocks of 247 are 247 + 247 + 106, hence three.
    EXPECT_EQ(Little(opened, 24, 2), 3u);
    EXPECT_EQ(Little(opened, 26, 2), 247u);
    EXPECT_EQ(Little(opened, 28, 4), 600u);
    EXPECT_EQ(opened[32], 0);
    // The last block closes the retrieval, whenever it is fetched.
    EXPECT_EQ(Fetch(3)[1], 0);
    EXPECT_EQ(Fetch(1)[1], 7);

    // Opened again, because fetching block 3 above closed the first retrieval.
    ASSERT_EQ(Command(Named(8, "NEWS", 19))[32], 0);
    Bytes whole;
    for (uint32_t n = 1; n <= 3; ++n)
    {
        const Bytes block = Fetch(n);
        ASSERT_EQ(block[1], 0);
        whole.insert(whole.end(), block.begin() + 8, block.end());
    }
    Bytes expected = message;
    // 3 * 247 = 741 bytes are served; the 141 behind the file's 600 must be zero.
    expected.resize(3 * 247, 0);
    EXPECT_EQ(whole, expected);

    struct OpenCase
    {
        uint8_t byCommand;
        const char* szName;
        uint8_t byMode;
        uint8_t byStatus;
        uint32_t dwCount;
    };
    const OpenCase cases[] = {
        {8, "MISSING", 0, 2, 0},
        {37, "NEWS", 0, 2, 0}, // no NEWS.OGR
        {8, "EMPTY", 0, 0, 0},
        {8, "NEWS", 3, 5, 0},
    };
    for (const OpenCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        g_Display.m_byMode = c.byMode;
        opened = Command(Named(c.byCommand, c.szName, 19));
        ASSERT_EQ(opened.size(), 64u);
        EXPECT_EQ(opened[32], c.byStatus);
        EXPECT_EQ(Little(opened, 24, 2), c.dwCount);
        // The name is echoed, except on the clean-up screen.
        EXPECT_EQ(opened[1], c.byMode == 3 ? 0 : static_cast<uint8_t>(c.szName[0]));
        // An empty file opens with a count of 0, so block 1 is out of range (8). After a refused
        // opening there is nothing to fetch from (7).
        EXPECT_EQ(Fetch(1)[1], c.byMode == 3 ? 7 : (c.byStatus == 0 ? 8 : 7));
    }
    g_Display.m_byMode = 0;

    // A flash file larger than any legacy transfer is refused as a missing one.
    if (mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0) > static_cast<long>(kLargest) + 4096)
    {
        const Bytes big(kLargest + 1, 0x5A);
        ASSERT_EQ(mon_tfsadd("BIG.OMS", nullptr, "", big.data(), static_cast<int>(big.size())), 0);
        EXPECT_EQ(Command(Named(8, "BIG", 19))[32], 2);
        // Removed again, or the message list below would count three messages instead of two.
        ASSERT_EQ(mon_tfsunlink("BIG.OMS"), 0);
    }

    // Eight graphics: two blocks, the second one record and 0xFF.
    for (int i = 1; i <= 8; ++i)
    {
        const std::string name = "GRAPHIC" + std::to_string(i) + ".OGR";
        // The sizes run from 101 to 108, so each record's size can be checked against the digit
        // its name ends in.
        const Bytes data = Pattern(100 + i, static_cast<uint8_t>(i));
        ASSERT_EQ(mon_tfsadd(name.c_str(), nullptr, "", data.data(), static_cast<int>(data.size())), 0);
    }
    const Bytes list = Command({27});
    // Number of records at 1, of blocks at 3 and the block size at 5. A block takes seven records
    // of 32 bytes (224) and 23 bytes of filling, so the eighth graphic needs a second block.
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list[0], 27);
    EXPECT_EQ(Little(list, 1, 2), 8u);
    EXPECT_EQ(Little(list, 3, 2), 2u);
    EXPECT_EQ(Little(list, 5, 2), 247u);
    EXPECT_EQ(Little(list, 8, 2), 0u);
    const Bytes first = Fetch(1);
    const Bytes second = Fetch(2);
    ASSERT_EQ(first.size(), 255u);
    ASSERT_EQ(second.size(), 255u);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(second[1], 0);
    std::vector<std::string> names;
    Bytes records(first.begin() + 8, first.end());
    records.insert(records.end(), second.begin() + 8, second.end());
    for (int i = 0; i < 8; ++i)
    {
        // Records do not run across a block's end: the first seven start at 0 to 192, the eighth
        // at 247, where the second block's data begins.
        const size_t at = (i < 7 ? 0 : 247) + (i % 7) * 32;
        names.emplace_back(reinterpret_cast<const char*>(&records[at]));
        // Sizes inside a record have their highest byte first, unlike the numbers in the reply
        // headers that Little reads.
        const uint32_t size =
            records[at + 23] << 24 | records[at + 24] << 16 | records[at + 25] << 8 | records[at + 26];
        EXPECT_EQ(size, 100u + static_cast<uint32_t>(names.back().back() - '0')) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GRAPHIC1", "GRAPHIC2", "GRAPHIC3", "GRAPHIC4", "GRAPHIC5",
                                               "GRAPHIC6", "GRAPHIC7", "GRAPHIC8"}));
    EXPECT_EQ(Bytes(records.begin() + 224, records.begin() + 247), Bytes(23, 0));
    // Behind the single record of the last block 247 - 32 = 215 bytes are 0xFF, while the 23
    // behind the first block's records are zero.
    EXPECT_EQ(Bytes(records.begin() + 247 + 32, records.end()), Bytes(215, 0xFF));
    EXPECT_EQ(Fetch(2)[1], 7);
    // The list is kept as a flash file: eight records and the first block's 23 bytes of filling,
    // 279 bytes in all. The 0xFF bytes served behind the last record are not part of it.
    EXPECT_EQ(FlashBytes("//SD/gr.list").size(), 8u * 32 + 23);

    // Messages: the flash's, with sizes; zeros behind them.
    const Bytes messages = Command({9});
    EXPECT_EQ(Little(messages, 1, 2), 2u);
    EXPECT_EQ(Little(messages, 3, 2), 1u);
    const Bytes block = Fetch(1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[8])), "NEWS");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[8 + 32])), "EMPTY");
    EXPECT_EQ(Bytes(block.begin() + 8 + 64, block.end()), Bytes(247 - 64, 0));
    // 600 is 0x0258: 0x02 at 25 and 0x58 at 26 of the record, the low half of the size field.
    EXPECT_EQ(block[8 + 25], 600 >> 8);
    EXPECT_EQ(block[8 + 26], 600 & 0xFF);
}

TEST_F(KestLegacyCommands, RemovingAMessageTakesTheGraphicsOnlyItShows)
{
    Serve([this] { RemovingMessages(); });
}

// A is shown by ONE alone, B by both messages and C by none, so one removal covers the three
// outcomes: deleted, kept because it is shared, kept because the removed message does not show it.
void KestLegacyCommands::RemovingMessages()
{
    // The third name has 17 characters and fills its field without a closing zero. It must be read
    // by the field's width to match its .OGR file.
    const Bytes one = MessageShowing({"A", "B", "LONGNAME890123456"});
    const Bytes other = MessageShowing({"B"});
    ASSERT_EQ(mon_tfsadd("ONE.OMS", nullptr, "", one.data(), static_cast<int>(one.size())), 0);
    ASSERT_EQ(mon_tfsadd("OTHER.OMS", nullptr, "", other.data(), static_cast<int>(other.size())), 0);
    // Only the names count here, so four arbitrary bytes serve as each graphic's contents.
    for (const char* name : {"A.OGR", "B.OGR", "LONGNAME890123456.OGR", "C.OGR"})
        ASSERT_EQ(mon_tfsadd(name, nullptr, "", one.data(), 4), 0);

    EXPECT_TRUE(s.app.IsImageUsedAnywhereElse(const_cast<char*>("B")));
    EXPECT_FALSE(s.app.IsImageUsedAnywhereElse(const_cast<char*>("C")));
    EXPECT_EQ(Command(Named(10, "ONE", 19)), Legacy(10, 0));
    EXPECT_EQ(mon_tfsstat("ONE.OMS"), nullptr);
    EXPECT_EQ(mon_tfsstat("A.OGR"), nullptr);
    EXPECT_EQ(mon_tfsstat("LONGNAME890123456.OGR"), nullptr);
    EXPECT_NE(mon_tfsstat("B.OGR"), nullptr);
    // C is shown nowhere and still stays: the removal looks at the graphics of the message it
    // removes and does not clear out other unused ones.
    EXPECT_NE(mon_tfsstat("C.OGR"), nullptr);

    // Run in this order: removing C succeeds once and then reports 2, as the graphic is gone. An
    // absent message (command 10) is answered with 0 instead.
    const std::pair<Bytes, Bytes> cases[] = {
        {Named(10, "NOSUCH", 19), Legacy(10, 0)}, // an absent message is no failure
        {Named(30, "C", 19), Legacy(30, 0)},      {Named(30, "C", 19), Legacy(30, 2)},
        {Named(6, "NOSUCH", 21), Legacy(6, 2)}, // neither .OMS nor .FYM
        {Named(7, "NOSUCH", 23), Legacy(7, 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Command(c.first), c.second) << int(c.first[0]);
}

TEST_F(KestLegacyCommands, ControlCommands)
{
    Serve([this] { Control(); });
}

// The parts share global state, and the status report at the end relies on the ones before it: it
// shows the year set by the clock command.
void KestLegacyCommands::Control()
{
    // Dimming on the legacy scale 0-60.
    const std::pair<uint8_t, uint8_t> levels[] = {{60, 100}, {30, 50},  {3, 5},    {1, 1},
                                                  {0, 1},    {61, 100}, {154, 100}};
    for (const auto& level : levels)
    {
        EXPECT_EQ(Command({14, 0, level.first}), Legacy(14, 0));
        EXPECT_EQ(g_Peripheral.m_Light.m_byVirtualBrightness, level.second) << int(level.first);
        EXPECT_EQ(g_Peripheral.m_Light.m_bAutomatic, 0);
    }
    // Byte 1 selects automatic dimming; the level behind it is then not a brightness to set. Each
    // fixed level above switched automatic off.
    EXPECT_EQ(Command({14, 1, 0}), Legacy(14, 0));
    EXPECT_EQ(g_Peripheral.m_Light.m_bAutomatic, 1);

    // The clock: fields out of range leave it alone.
    struct TimeCase
    {
        Bytes fields; // seconds, minutes, hours, day, month 0-11, years since 1900
        uint8_t byStatus;
    };
    // Each refused row breaks one field: second 60, minute 60, hour 24, day 0, 30 February, month
    // index 12. The row that is accepted needs the leap year to be known.
    const TimeCase times[] = {
        {{60, 0, 12, 1, 0, 124}, 2}, {{0, 60, 12, 1, 0, 124}, 2}, {{0, 0, 24, 1, 0, 124}, 2},
        {{0, 0, 12, 0, 0, 124}, 2},  {{0, 0, 12, 30, 1, 124}, 2}, {{0, 0, 12, 1, 12, 124}, 2},
        {{5, 6, 7, 29, 1, 124}, 0}, // 29 February 2024
    };
    for (const TimeCase& c : times)
    {
        Bytes request = {16, 0};
        request.insert(request.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(Command(request), Legacy(16, c.byStatus)) << int(c.fields[0]) << " " << int(c.fields[3]);
    }
    struct tm now
    {
    };
    g_Peripheral.m_Clock.GetLocalTime(&now);
    EXPECT_EQ(now.tm_year, 124);
    EXPECT_EQ(now.tm_mon, 1);
    EXPECT_EQ(now.tm_mday, 29);
    EXPECT_EQ(now.tm_hour, 7);

    // Test patterns.
    EXPECT_EQ(Command({17, 1}), Legacy(17, 0));
    EXPECT_EQ(g_Display.m_byMode, 2);
    EXPECT_EQ(Command({17, 0}), Legacy(17, 0));
    EXPECT_EQ(g_Display.m_byMode, 0);

    // Real-time data lies in the buffer and in the frame.
    Bytes rtd(24, 0);
    // Offset at 10, length at 12 and data from 24 on. 19990 + 10 ends exactly at the buffer's
    // 20000 bytes and is taken.
    rtd[0] = 22;
    PutLittle(rtd, 10, 19990, 2);
    PutLittle(rtd, 12, 10, 2);
    rtd.insert(rtd.end(), 10, 'Q');
    EXPECT_EQ(Command(rtd), Legacy(22, 0));
    EXPECT_EQ(memcmp(g_Peripheral.m_RTD.Read(19990), "QQQQQQQQQQ", 10), 0);
    // 19991 + 10 is one byte past the buffer.
    PutLittle(rtd, 10, 19991, 2);
    EXPECT_EQ(Command(rtd), Legacy(22, 2));
    PutLittle(rtd, 10, 0, 2);
    // The length says 11 but the frame carries 10 bytes, so the command is refused although the
    // buffer has room.
    PutLittle(rtd, 12, 11, 2);
    EXPECT_EQ(Command(rtd), Legacy(22, 2));

    // No stored schedule: running it fails, stopping none succeeds.
    EXPECT_EQ(Command({12}), Legacy(12, 2));
    EXPECT_EQ(Command({13}), Legacy(13, 0));

    // The status report.
    strcpy(g_Display.m_szMessageName, "NEWS.OMS");
    ASSERT_EQ(mon_tfsadd("WEEK.OSC", nullptr, "", reinterpret_cast<const unsigned char*>("x"), 1), 0);
    const Bytes status = Command({2});
    ASSERT_EQ(status.size(), 128u);
    EXPECT_EQ(status[0], 2);
    EXPECT_EQ(status[21], 3);
    EXPECT_EQ(status[22], 12);
    // Two time fields of six bytes that must agree. The last byte of the first is the year since
    // 1900, 124 from the clock set above.
    EXPECT_EQ(Bytes(status.begin() + 27, status.begin() + 33),
              Bytes(status.begin() + 33, status.begin() + 39));
    EXPECT_EQ(status[32], 124);
    EXPECT_EQ(status[43], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&status[44])), "NEWS");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&status[62])), "WEEK");
    EXPECT_EQ(Little(status, 81, 4), 15360u);
    EXPECT_EQ(status[102], 3);
    EXPECT_EQ(status[109], 2);
    EXPECT_EQ(Little(status, 111, 2), 20000u);
    g_Display.m_byMode = 1;
    // In mode 1 the message field reads STA instead of the message's name. The temporary reply
    // lives until the end of the full expression, long enough for the string to copy from it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Command({2})[44])), "STA");
    g_Display.m_byMode = 0;
    // TearDown restores the mode but not this global name, so it is cleared here.
    g_Display.m_szMessageName[0] = '\0';
}

TEST_F(KestLegacyCommands, CountersBecomeScheduleEntries)
{
    Serve([this] { Counters(); });
}

void KestLegacyCommands::Counters()
{
    // The schedule manager is global and may already hold entries, so later positions and sizes
    // are counted from here.
    const int nBefore = g_ScheduleManager.m_Entries.GetSize();
    // Builds the 36-byte set-up of a counter with a fixed real-time data offset (300) and message
    // name (NEWS), leaving the cases to vary the selector, flags, end action, range, increment and
    // period.
    auto setCounter = [this](uint8_t bySelector, uint8_t byFlags, uint8_t byEnd, uint32_t start, uint32_t end,
                             uint8_t byIncrement, uint16_t wPeriod)
    {
        Bytes request(36, 0);
        request[0] = 21;
        request[1] = bySelector;
        request[2] = byFlags;
        request[3] = 1; // time form
        request[4] = byEnd;
        PutLittle(request, 5, 300, 2);
        memcpy(&request[8], "NEWS", 4);
        PutLittle(request, 25, start, 4);
        PutLittle(request, 29, end, 4);
        request[33] = byIncrement;
        PutLittle(request, 34, wPeriod, 2);
        return Command(request);
    };
    // Collects a counter's entries in list order. Actions 7 to 10 name the counter in the action,
    // while the end action names it in its condition (4), so both places are searched. Copies are
    // returned because a later set-up replaces the entries themselves.
    auto entriesOf = [](uint8_t byCounter)
    {
        std::vector<CScheduleEntry> found;
        for (int i = 0; i < g_ScheduleManager.m_Entries.GetSize(); ++i)
        {
            const CScheduleEntry* p = g_ScheduleManager.m_Entries.GetScheduleEntry(i);
            if ((p->m_byAction >= 7 && p->m_byAction <= 10 && p->m_Action.Counter.byCounter == byCounter) ||
                (p->m_byCondition == 4 && p->m_Condition.byCounter == byCounter))
                found.push_back(*p);
        }
        return found;
    };

    g_Peripheral.m_dwInputWord = 0;
    EXPECT_EQ(Command({35, 3}), Legacy(35, 0));
    EXPECT_EQ(g_Peripheral.m_dwInputWord, 3u);
    // Selector 3 is counter 1; setting it stops it.
    EXPECT_EQ(setCounter(3, 0x02, 2, 10, 0, 2, 3), Legacy(21, 0));
    // The set-up cleared bit 0 of the input word and left bit 1: 3 became 2.
    EXPECT_EQ(g_Peripheral.m_dwInputWord, 2u);
    std::vector<CScheduleEntry> entries = entriesOf(1);
    // Four entries work the counter, and the fifth is its end action.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].m_byAction, 10);
    EXPECT_EQ(entries[0].m_byCondition, 5);
    EXPECT_EQ(entries[0].m_Action.Counter.nStart, 10);
    EXPECT_EQ(entries[0].m_Action.Counter.nEnd, 0);
    // The increment is sent as 2 and stored as -2 for this count from 10 down to 0.
    EXPECT_EQ(entries[0].m_Action.Counter.nIncrement, -2);
    EXPECT_EQ(entries[0].m_Action.Counter.byFlags, 0x02 | 0x10);
    EXPECT_EQ(entries[0].m_Action.Counter.wRtdOffset, 300);
    EXPECT_EQ(entries[1].m_byAction, 7);
    // The period 3 is stored doubled, as 6.
    EXPECT_EQ(entries[1].m_Condition.dwPeriod, 6u);
    EXPECT_EQ(entries[2].m_byAction, 8);
    // This entry and the next watch the same port for opposite levels: high triggers action 8, low
    // triggers action 9.
    EXPECT_EQ(entries[2].m_Condition.In.byPort, 1);
    EXPECT_EQ(entries[2].m_Condition.In.byHigh, 1);
    EXPECT_EQ(entries[3].m_byAction, 9);
    EXPECT_EQ(entries[3].m_Condition.In.byHigh, 0);
    // End action 2 becomes an entry that shows the message, with the suffix added to the name
    // sent. End action 1 becomes action 11 below, and 0 makes no fifth entry.
    EXPECT_EQ(entries[4].m_byAction, 1);
    EXPECT_STREQ(entries[4].m_Action.Message.szName, "NEWS.OMS");
    EXPECT_EQ(entries[4].m_Action.Message.byPr, 1);
    for (const CScheduleEntry& e : entries)
        EXPECT_EQ(e.m_byOwner, 1);

    // A second set-up replaces the first, even after its end action ran.
    g_ScheduleManager.m_Entries.GetScheduleEntry(nBefore + 4)->m_Action.Message.dwId = 0x12345678;
    EXPECT_EQ(setCounter(1, 0, 1, 0, 10, 1, 1), Legacy(21, 0));
    entries = entriesOf(1);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4].m_byAction, 11);
    // The total has not grown: five entries went and five came, so the changed end action was not
    // left behind.
    EXPECT_EQ(g_ScheduleManager.m_Entries.GetSize(), nBefore + 5);
    // Counter 3 without an end action.
    EXPECT_EQ(setCounter(4, 0, 0, 0, 10, 1, 1), Legacy(21, 0));
    EXPECT_EQ(entriesOf(3).size(), 4u);

    // A schedule too full for the entries: the host hears it.
    CScheduleEntry filler;
    filler.m_byOwner = 1;
    // AddEntry returns 0 once the list takes no more, which ends the loop. The next set-up then
    // finds no room for its entries and is answered with 2.
    while (g_ScheduleManager.AddEntry(reinterpret_cast<unsigned char*>(&filler)) != 0)
    {
    }
    EXPECT_EQ(setCounter(2, 0, 0, 0, 10, 1, 1), Legacy(21, 2));

    // Command 36 clears the bits given, where 35 sets them. 7 covers the three lowest, so the word
    // ends at 0 whatever the set-ups above left of the 3.
    EXPECT_EQ(Command({36, 7}), Legacy(36, 0));
    EXPECT_EQ(g_Peripheral.m_dwInputWord, 0u);
}

} // namespace
