// The remote diagnostics command schedule: poll-reply commands read into the table, the upload
// interval a reply sets, the upload clock's due list, write commands carried out and
// acknowledged, and the console listing.
#include "HttpDiagAppLayer.h"
#include "Managers.h"

#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// Each test gets a fresh client with an empty schedule, and its console output collects in
// m_console. The diagnostics database is global, so the two fields the write commands change are
// saved in SetUp and put back in TearDown; a test that changes another global field must add it to
// both.
class DiagScheduleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        // Installed before Start is given the settings, so that console text lands in m_console,
        // which the listing test compares character by character.
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "diag-schedule"));
        m_client = std::make_unique<CHttpDiagAppLayer>();
        // These members belong to a global object that outlives the test, so a value left behind
        // would change the result of later tests in the same process.
        m_savedGrading = g_DiagDB.m_bLocalGrading;
        m_savedStatus = g_DiagDB.m_DisplayStatus;
    }
    void TearDown() override
    {
        g_DiagDB.m_bLocalGrading = m_savedGrading;
        g_DiagDB.m_DisplayStatus = m_savedStatus;
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    void Read(const std::string& body)
    {
        // The body goes in by length, not as ended text, so a reply with a zero byte inside
        // reaches the reader whole.
        m_client->ReadSchedule(body.data(), static_cast<uint32_t>(body.size()));
    }
    CDiagScheduleMngr& Table() { return m_client->m_ScheduleMngr; }
    // Dereferences without a check: GetEntry gives null from index 1000 on, so i must be below
    // 1000.
    const CDiagScheduleEntry& Entry(unsigned short i) { return *Table().GetEntry(i); }

    // The acknowledgement text of one write-command pass, and whether it added nothing.
    std::string Acknowledge(bool& bNone, size_t nSize = 4096)
    {
        // Filled with zeros because the pass appends after any text already in the buffer. It also
        // makes the result an empty string when no line is written. nSize must be at least 1.
        std::vector<char> body(nSize, '\0');
        m_client->GetWriteCmdAckRequest(body.data(), static_cast<uint32_t>(body.size()), bNone);
        return std::string(body.data());
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    std::string m_console;
    std::unique_ptr<CHttpDiagAppLayer> m_client;
    uint8_t m_savedGrading = 0;
    CDisplayStatus m_savedStatus;
};

// The attributes are pasted straight after the element name, so a non-empty string must begin with
// a space.
std::string Reply(const std::string& inner, const std::string& attributes = "")
{
    return "<PollResponseDataset" + attributes + ">\r\n" + inner + "</PollResponseDataset>\r\n";
}

TEST_F(DiagScheduleTest, ReplyCommandsFillTheTableFieldByField)
{
    // CID is given values that differ from CMDID, so a reader that mixed up the two would fail.
    // The entities in PRMS must come out decoded.
    Read(Reply("<RCMDS CLID=\"1001\" CID=\"7\" HT=\"16\" GT=\"2\" CMDID=\"300\" RT=\"8\" PT=\"60\"/>\r\n"
               "<WCMDS WCID=\"2001\" CID=\"9\" HT=\"17\" GT=\"4\" CMDID=\"56\" RT=\"1\" PRMS=\"a&amp;b "
               "&lt;1&gt;\"/>\r\n"
               "<OTHER CLID=\"5\"/>\r\n"
               "<RCMDSX CLID=\"1002\" HTX=\"3\" GTY=\"1\" CMDIDZ=\"12\" RTQ=\"51\"/>\r\n"));
    // Four elements give three entries, because OTHER is no command. ASSERT stops here on a wrong
    // count, before the loop compares the wrong slots.
    ASSERT_EQ(Table().m_wCount, 3);
    struct Expected
    {
        uint8_t read;
        uint32_t id;
        uint8_t ht, gt;
        uint16_t cmdid;
        uint8_t rt;
        const char* prms;
    };
    const Expected expected[] = {
        {1, 1001, 16, 2, 300, 8, ""},
        {0, 2001, 17, 4, 56, 1, "a&b <1>"},
        {1, 1002, 3, 1, 12, 51, ""}, // longer names that begin with known ones count as them
    };
    for (unsigned short i = 0; i < 3; i++)
    {
        const CDiagScheduleEntry& e = Entry(i);
        const Expected& x = expected[i];
        EXPECT_EQ(e.m_bFree, 0) << i;
        EXPECT_EQ(e.m_bRead, x.read) << i;
        EXPECT_EQ(e.m_dwID, x.id) << i;
        EXPECT_EQ(e.m_byHT, x.ht) << i;
        EXPECT_EQ(e.m_byGT, x.gt) << i;
        EXPECT_EQ(e.m_wCMDID, x.cmdid) << i;
        EXPECT_EQ(e.m_byRT, x.rt) << i;
        EXPECT_STREQ(e.m_szPRMS, x.prms) << i;
    }
    EXPECT_EQ(Entry(3).m_bFree, 1);
    // The interval is the PT of the first read command, and the countdown is loaded with it at
    // once, so the first upload is due a full interval after the reply.
    EXPECT_EQ(Table().m_dwUploadInterval, 60u);
    EXPECT_EQ(Table().m_dwUploadCountdown, 60u);
}

// One text goes into fields of three widths. Text without leading digits gives 0, and reading
// stops at the first character that is not a digit. Larger numbers keep their low bits: 70000 is
// 273 * 256 + 112, so the 8-bit field holds 112, and -1 sets every bit in all three fields.
TEST_F(DiagScheduleTest, NumbersAreDecimalAndCutToTheFieldWidth)
{
    struct Case
    {
        const char* value;
        uint32_t id;    // 32 bits
        uint8_t ht;     // 8 bits
        uint16_t cmdid; // 16 bits
    };
    // Wrapped values worked out by hand: 70000 - 65536 = 4464, 4294967297 - 2^32 = 1, 300 - 256 = 44.
    const Case cases[] = {
        {"12", 12, 12, 12},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"-1", 4294967295u, 255, 65535},
        {"70000", 70000, 112, 4464},
        {"4294967297", 1, 1, 1},
        {"300", 300, 44, 300},
        {" 7x", 7, 7, 7},
        {"+5", 5, 5, 5},
    };
    for (const Case& c : cases)
    {
        const std::string v = c.value;
        Read(Reply("<RCMDS CLID=\"" + v + "\" HT=\"" + v + "\" CMDID=\"" + v + "\"/>"));
        ASSERT_EQ(Table().m_wCount, 1) << v;
        EXPECT_EQ(Entry(0).m_dwID, c.id) << v;
        EXPECT_EQ(Entry(0).m_byHT, c.ht) << v;
        EXPECT_EQ(Entry(0).m_wCMDID, c.cmdid) << v;
    }
}

// The order of precedence is the Upload_Interval_Seconds attribute, wherever it stands in the
// reply, then the period of the first read command, then the interval already in force.
TEST_F(DiagScheduleTest, ReplySetsTheUploadIntervalFromItsAttributeElseItsFirstReadCommand)
{
    struct Case
    {
        const char* what;
        uint32_t header_period; // period a poll-interval header line left in the scratch record
        std::string body;
        uint32_t interval;
    };
    const Case cases[] = {
        {"attribute wins", 0, Reply("<RCMDS CLID=\"1\" PT=\"60\"/>", " Upload_Interval_Seconds=\"600\""),
         600},
        {"attribute after commands too", 0,
         "<Rsp><RCMDS CLID=\"1\" PT=\"60\"/><PollResponseDataset Upload_Interval_Seconds=\"5\"/></Rsp>", 5},
        {"first read command", 0, Reply("<RCMDS CLID=\"1\" PT=\"120\"/><RCMDS CLID=\"2\" PT=\"30\"/>"), 120},
        {"write commands have no period", 0,
         Reply("<WCMDS WCID=\"1\" PT=\"9\"/><RCMDS CLID=\"2\" PT=\"30\"/>"), 30},
        {"header period when PT is missing", 45, Reply("<RCMDS CLID=\"1\"/>"), 45},
        {"other attributes ignored", 0, Reply("<RCMDS CLID=\"1\" PT=\"70\"/>", " Version=\"3\""), 70},
        {"neither keeps the interval", 0, Reply("<WCMDS WCID=\"1\" HT=\"16\"/>"), 77},
        {"an empty reply keeps it", 0, "", 77},
    };
    for (const Case& c : cases)
    {
        // 77 appears in no reply, so finding it afterwards means the interval was kept.
        Table().m_dwUploadInterval = 77;
        Table().m_dwUploadCountdown = 77;
        // Set for every case, because reading a PT leaves its value in the scratch record and the
        // next case would otherwise inherit it.
        m_client->m_ScratchEntry.m_dwPT = c.header_period;
        Read(c.body);
        EXPECT_EQ(Table().m_dwUploadInterval, c.interval) << c.what;
        EXPECT_EQ(Table().m_dwUploadCountdown, c.interval) << c.what;
    }
}

TEST_F(DiagScheduleTest, AReadCommandWithoutPeriodKeepsThePeriodReadBeforeIt)
{
    Read(Reply("<RCMDS CLID=\"1\" PT=\"40\"/><RCMDS CLID=\"2\"/>"));
    // The scratch record carries over from one command to the next: the second command has no PT,
    // so the 40 of the first one stays.
    EXPECT_EQ(m_client->m_ScratchEntry.m_dwPT, 40u);
    EXPECT_EQ(Table().m_dwUploadInterval, 40u);
}

TEST_F(DiagScheduleTest, ANewReplyReplacesTheWholeTableAndOnlyTheFirstThousandCommandsAreKept)
{
    std::string commands;
    // Ids run from 5000 to 6000. The last command finds the table full and is dropped without
    // disturbing the thousand before it.
    for (int i = 0; i < 1001; i++)
        commands += "<RCMDS CLID=\"" + std::to_string(5000 + i) + "\" HT=\"16\" PT=\"10\"/>\r\n";
    Read(Reply(commands));
    ASSERT_EQ(Table().m_wCount, 1000);
    EXPECT_EQ(Entry(0).m_dwID, 5000u);
    EXPECT_EQ(Entry(999).m_dwID, 5999u);
    CDiagScheduleEntry extra;
    // A full table refuses the entry and returns 0.
    EXPECT_EQ(Table().AddEntry(extra), 0u);
    // Index 1000 is one past the last slot. The pointer form answers null and the copying form 0.
    EXPECT_EQ(Table().GetEntry(1000), nullptr);
    EXPECT_EQ(Table().GetEntry(extra, 1000), 0u);

    Read(Reply("<WCMDS WCID=\"7\" HT=\"16\"/>"));
    ASSERT_EQ(Table().m_wCount, 1);
    EXPECT_EQ(Entry(0).m_dwID, 7u);
    EXPECT_EQ(Entry(1).m_bFree, 1);
    // The slot held 5999 from the longer reply, so 0 shows that the whole table is cleared and not
    // just the slots the new reply fills.
    EXPECT_EQ(Entry(999).m_dwID, 0u);
}

TEST_F(DiagScheduleTest, ABrokenReplyKeepsTheCommandsReadBeforeTheFault)
{
    struct Case
    {
        std::string body;
        std::vector<uint32_t> ids;
    };
    // The faults are a reply cut off inside a tag, a wrong end tag, a repeated attribute, text
    // before the root and a zero byte. The last body needs its explicit length: 21 characters of
    // root tag, 17 of command 7, the zero byte and 17 of command 8 make 56. Without it the string
    // would end at the zero byte and command 8 would not be there to be rejected.
    const Case cases[] = {
        {"<PollResponseDataset><RCMDS CLID=\"1\"/><RCMDS CLID=\"2\"/><RCMDS CLI", {1, 2}},
        {"<PollResponseDataset><WCMDS WCID=\"3\"/></Other>", {3}},
        {"<PollResponseDataset><RCMDS CLID=\"4\" CLID=\"5\"/>", {}}, // a repeated attribute is an error
        {"not xml <RCMDS CLID=\"6\"/>", {}},
        {std::string("<PollResponseDataset><RCMDS CLID=\"7\"/>\0<RCMDS CLID=\"8\"/>", 56), {7}},
    };
    for (const Case& c : cases)
    {
        Read(Reply("<RCMDS CLID=\"99\"/>")); // an older table, replaced by every reply
        Read(c.body);
        // Two cases expect no ids, so id 99 must be gone even when the broken reply yields no
        // command.
        ASSERT_EQ(Table().m_wCount, c.ids.size()) << c.body;
        for (unsigned short i = 0; i < c.ids.size(); i++)
            EXPECT_EQ(Entry(i).m_dwID, c.ids[i]) << c.body;
    }
}

TEST_F(DiagScheduleTest, ParameterTextMustBeShorterThanItsField)
{
    struct Case
    {
        size_t length;
        bool kept;
    };
    // 159 characters are the most that is kept. Longer text is dropped whole rather than cut,
    // while the command itself stays in the table with empty parameters.
    for (const Case& c : {Case{0, true}, Case{159, true}, Case{160, false}, Case{5000, false}})
    {
        const std::string prms(c.length, 'p');
        Read(Reply("<WCMDS WCID=\"3\" HT=\"16\" PRMS=\"" + prms + "\"/>"));
        ASSERT_EQ(Table().m_wCount, 1) << c.length;
        EXPECT_EQ(std::string(Entry(0).m_szPRMS), c.kept ? prms : "") << c.length;
    }
}

TEST_F(DiagScheduleTest, TheWholeTableIsDueOnceEveryIntervalPlusOneIdleSecond)
{
    std::string commands;
    // 300 entries go past 255, so a count or index cut to 8 bits would show.
    for (int i = 0; i < 300; i++)
        commands += "<RCMDS CLID=\"" + std::to_string(i) + "\" PT=\"2\"/>";
    Read(Reply(commands));
    ASSERT_EQ(Table().m_dwUploadCountdown, 2u);
    // Idle seconds: countdown 2 -> 1 -> 0, then due and reloaded.
    const uint16_t expected_counts[] = {0, 0, 300, 0, 0, 300};
    for (size_t s = 0; s < sizeof expected_counts / sizeof expected_counts[0]; s++)
    {
        // A junk count, so that the zeros expected on idle seconds must have been written by
        // CheckSchedule and not left from before.
        m_client->m_wDueCount = 999;
        m_client->CheckSchedule();
        ASSERT_EQ(m_client->m_wDueCount, expected_counts[s]) << "second " << s;
    }
    // The due list holds table indexes in table order, not command ids.
    for (uint16_t i = 0; i < 300; i++)
        ASSERT_EQ(m_client->m_DueList[i], i);

    // An interval of 0 makes the table due at every idle second; an empty table never is.
    Table().m_dwUploadInterval = 0;
    // The countdown is cleared as well, because a new interval takes effect only when the
    // countdown is reloaded.
    Table().m_dwUploadCountdown = 0;
    for (int s = 0; s < 3; s++)
    {
        m_client->CheckSchedule();
        EXPECT_EQ(m_client->m_wDueCount, 300);
    }
    Read("");
    // With the countdown run out, the empty table is the one thing left that keeps the due count
    // at 0.
    Table().m_dwUploadCountdown = 0;
    m_client->CheckSchedule();
    EXPECT_EQ(m_client->m_wDueCount, 0);
}

TEST_F(DiagScheduleTest, WriteCommandsAreCarriedOutAndAcknowledged)
{
    // With local grading on, every command would be refused with code 1 and the other result codes
    // could not be reached.
    g_DiagDB.m_bLocalGrading = 0;
    g_DiagDB.m_DisplayStatus.m_byCritical = 0;
    g_DiagDB.m_DisplayStatus.m_dwLevel = 1;
    struct Case
    {
        const char* command;
        const char* ack; // "" when the command gets no line
        uint8_t critical;
        uint32_t level;
    };
    // Result codes of the display database: 0 taken, 2 wrong device type, 3 wrong block,
    // 5 bad value. Controller device types are 16 to 19; others are dropped unseen.
    const Case cases[] = {
        {"<WCMDS WCID=\"2001\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>",
         "<WCMDACK wcid=\"2001\" rc=\"0\"/>\r\n", 1, 1},
        {"<WCMDS WCID=\"2002\" HT=\"17\" GT=\"4\" CMDID=\"56\" PRMS=\"0\"/>",
         "<WCMDACK wcid=\"2002\" rc=\"2\"/>\r\n", 0, 1},
        {"<WCMDS WCID=\"2003\" HT=\"16\" GT=\"4\" CMDID=\"61\" PRMS=\"8\"/>",
         "<WCMDACK wcid=\"2003\" rc=\"0\"/>\r\n", 0, 8},
        {"<WCMDS WCID=\"2004\" HT=\"16\" GT=\"3\" CMDID=\"61\" PRMS=\"8\"/>",
         "<WCMDACK wcid=\"2004\" rc=\"3\"/>\r\n", 0, 1},
        {"<WCMDS WCID=\"2005\" HT=\"19\" GT=\"4\" CMDID=\"61\" PRMS=\"9\"/>",
         "<WCMDACK wcid=\"2005\" rc=\"2\"/>\r\n", 0, 1},
        {"<WCMDS WCID=\"2006\" HT=\"16\" GT=\"4\" CMDID=\"61\" PRMS=\"9\"/>",
         "<WCMDACK wcid=\"2006\" rc=\"5\"/>\r\n", 0, 1},
        {"<WCMDS WCID=\"2007\" HT=\"20\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>", "", 0, 1},
        {"<WCMDS WCID=\"2008\" HT=\"15\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>", "", 0, 1},
        {"<WCMDS WCID=\"2009\" HT=\"16\" GT=\"4\" CMDID=\"57\" PRMS=\"1\"/>", "", 0, 1},
        {"<RCMDS CLID=\"2010\" HT=\"16\" GT=\"4\" CMDID=\"56\"/>", "", 0, 1},
    };
    // Command 2005 has both a wrong device type and the value 9 that 2006 shows to be bad. It gets
    // code 2, so the type is checked before the value.
    for (const Case& c : cases)
    {
        // Reset for each case, because an accepted command changes these fields and the next case
        // must show its own effect alone.
        g_DiagDB.m_DisplayStatus.m_byCritical = 0;
        g_DiagDB.m_DisplayStatus.m_dwLevel = 1;
        Read(Reply(c.command));
        bool bNone = false;
        EXPECT_EQ(Acknowledge(bNone), c.ack) << c.command;
        // bNone is true exactly when the pass wrote no line, whether the command was dropped or
        // was a read command.
        EXPECT_EQ(bNone, c.ack[0] == '\0') << c.command;
        EXPECT_EQ(g_DiagDB.m_DisplayStatus.m_byCritical, c.critical) << c.command;
        EXPECT_EQ(g_DiagDB.m_DisplayStatus.m_dwLevel, c.level) << c.command;
        EXPECT_EQ(m_client->m_bResetPending, 0) << c.command;
    }

    // Graded locally, every command is refused with code 1 but still acknowledged.
    g_DiagDB.m_bLocalGrading = 1;
    // The id is stored in 32 unsigned bits but written back signed, so -2 returns as it was sent.
    Read(Reply("<WCMDS WCID=\"-2\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>"));
    bool bNone = true;
    EXPECT_EQ(Acknowledge(bNone), "<WCMDACK wcid=\"-2\" rc=\"1\"/>\r\n");
    EXPECT_FALSE(bNone);
}

TEST_F(DiagScheduleTest, AnAcknowledgementPassClearsEveryWriteCommandAndKeepsTheReadCommands)
{
    g_DiagDB.m_bLocalGrading = 0;
    // The five commands mix two reads with an accepted write, a reset (CMDID 23) and a write for
    // device type 20, which is dropped.
    Read(Reply("<RCMDS CLID=\"1001\" HT=\"16\" CMDID=\"12\" PT=\"5\"/>\r\n"
               "<WCMDS WCID=\"2001\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>\r\n"
               "<WCMDS WCID=\"2002\" HT=\"16\" GT=\"4\" CMDID=\"23\"/>\r\n"
               "<WCMDS WCID=\"2003\" HT=\"20\" GT=\"4\" CMDID=\"61\" PRMS=\"2\"/>\r\n"
               "<RCMDS CLID=\"1002\" HT=\"4\" CMDID=\"3\"/>\r\n"));
    bool bNone = true;
    // The reset is noted, not acknowledged.
    EXPECT_EQ(Acknowledge(bNone), "<WCMDACK wcid=\"2001\" rc=\"0\"/>\r\n");
    EXPECT_FALSE(bNone);
    EXPECT_EQ(m_client->m_bResetPending, 1);
    // Freed entries keep their slots and the count stays 5, so the read commands remain at indexes
    // 0 and 4. Code that walks the table must therefore check m_bFree.
    ASSERT_EQ(Table().m_wCount, 5);
    const uint8_t free_after[] = {0, 1, 1, 1, 0};
    for (unsigned short i = 0; i < 5; i++)
        EXPECT_EQ(Entry(i).m_bFree, free_after[i]) << i;
    EXPECT_EQ(Entry(0).m_dwID, 1001u);
    EXPECT_EQ(Entry(4).m_dwID, 1002u);
    // A second pass finds nothing to do.
    EXPECT_EQ(Acknowledge(bNone), "");
    EXPECT_TRUE(bNone);

    // A reset alone adds no line, so nothing would be sent.
    m_client->m_bResetPending = 0;
    // bNone says only that there is no text to send. The reset is still pending here, so a caller
    // must look at m_bResetPending separately.
    Read(Reply("<WCMDS WCID=\"9\" HT=\"18\" CMDID=\"23\"/>"));
    EXPECT_EQ(Acknowledge(bNone), "");
    EXPECT_TRUE(bNone);
    EXPECT_EQ(m_client->m_bResetPending, 1);
}

TEST_F(DiagScheduleTest, AcknowledgementsStayWithinTheBuffer)
{
    g_DiagDB.m_bLocalGrading = 0;
    const std::string first = "<WCMDACK wcid=\"1\" rc=\"0\"/>\r\n"; // 28 characters
    ASSERT_EQ(first.size(), 28u);
    struct Case
    {
        size_t size;
        std::string text;
    };
    // Each line is 28 characters and the end of text takes one more, so one line needs 29 bytes
    // and two need 2 * 28 + 1 = 57. A line that does not fit is left out whole.
    const Case cases[] = {
        {28, ""},    // a line needs room for its end of text too
        {29, first}, // exactly one line
        {56, first}, // the second line is left out
        {57, first + "<WCMDACK wcid=\"2\" rc=\"0\"/>\r\n"},
    };
    for (const Case& c : cases)
    {
        Read(Reply("<WCMDS WCID=\"1\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>"
                   "<WCMDS WCID=\"2\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>"));
        std::vector<char> body(c.size + 8, 'G'); // guard bytes past the given size
        // The pass looks for the end of the existing text, and the buffer is otherwise all G, so
        // the text must be ended here first.
        body[0] = '\0';
        bool bNone = false;
        // Passes c.size and not the vector's size, which is 8 larger; those extra bytes must still
        // be G afterwards.
        m_client->GetWriteCmdAckRequest(body.data(), static_cast<uint32_t>(c.size), bNone);
        EXPECT_EQ(std::string(body.data()), c.text) << c.size;
        EXPECT_EQ(bNone, c.text.empty()) << c.size;
        for (size_t i = c.size; i < body.size(); i++)
            ASSERT_EQ(body[i], 'G') << c.size << " at " << i;
    }
    // Lines go after the text already in the buffer.
    Read(Reply("<WCMDS WCID=\"4\" HT=\"16\" GT=\"4\" CMDID=\"61\" PRMS=\"1\"/>"));
    char body[100] = "<WriteCmdAck>\r\n";
    bool bNone = true;
    m_client->GetWriteCmdAckRequest(body, sizeof body, bNone);
    EXPECT_STREQ(body, "<WriteCmdAck>\r\n<WCMDACK wcid=\"4\" rc=\"0\"/>\r\n");
}

TEST_F(DiagScheduleTest, ListingShowsReadCommandsInGroupsOfThree)
{
    struct Case
    {
        std::string commands;
        std::string listing;
    };
    const std::string head = "*****ULVO Diagnostics Schedule*****\n\r";
    // With k commands listed before it, a command ends its line when entries + k is a multiple of
    // 3, or when it is the last. Three entries give 3, 4, 5, so the breaks come after the first
    // and the last; five give 5, 6, 7, 8, so they come after the second and the fourth. Numbers
    // are lower-case hex of at least two digits: 26 is 0x1a and 300 is 0x12c.
    const Case cases[] = {
        {"", head + "Entries = 0\n\rupload cntr = 300\n\r"},
        // 3 + 0 is a multiple of 3: the first entry has a line of its own.
        {"<RCMDS CLID=\"1\" HT=\"16\" CMDID=\"1\" PT=\"9\"/><RCMDS CLID=\"2\" HT=\"3\" CMDID=\"26\"/>"
         "<RCMDS CLID=\"3\" HT=\"4\" CMDID=\"300\"/>",
         head + "Entries = 3\n\rupload cntr = 9\n\r"
                "HT = 0x10-CID=0x01\n\r"
                "HT = 0x03-CID=0x1a  :  HT = 0x04-CID=0x12c\n\r"},
        // 5 entries, 4 listed (the write command is not): lines end where 5 + k is a multiple
        // of 3 and after the last listed command.
        {"<RCMDS CLID=\"1\" HT=\"1\" CMDID=\"2\" PT=\"8\"/><RCMDS CLID=\"2\" HT=\"2\" CMDID=\"3\"/>"
         "<RCMDS CLID=\"3\" HT=\"5\" CMDID=\"6\"/><RCMDS CLID=\"4\" HT=\"255\" CMDID=\"255\"/>"
         "<WCMDS WCID=\"5\" HT=\"16\" CMDID=\"56\"/>",
         head + "Entries = 5\n\rupload cntr = 8\n\r"
                "HT = 0x01-CID=0x02  :  HT = 0x02-CID=0x03\n\r"
                "HT = 0x05-CID=0x06  :  HT = 0xff-CID=0xff\n\r"},
    };
    for (const Case& c : cases)
    {
        // The listing prints the countdown. 300 shows in the empty case, while in the others the
        // reply replaces it with its first PT.
        Table().m_dwUploadCountdown = 300;
        // The empty case reads nothing and relies on the untouched table of a new client, so it
        // must stay first in the list.
        if (!c.commands.empty())
            Read(Reply(c.commands));
        // Cleared just before the listing, so that console text from reading the reply is not
        // compared.
        m_console.clear();
        m_client->DisplaySchedule();
        EXPECT_EQ(m_console, c.listing) << c.commands;
    }
}

} // namespace
