// The event log without a card: the level mask, the entry's text, and LOG.XML in the monitor's
// flash (its form, the restart with its newest third when full, a new maximum, its share in
// use, a power cycle, a flash too full to replace it), checked with Python's ElementTree.
#include "log_support.h"

#include "kernel_jobs.h"
#include "shared_buffers.h"

#include <cstring>
#include <set>

using namespace log_test;

namespace
{

constexpr uint32_t kNow = 1784109600; // 2026-07-15 10:00:00 local standard time

// The level table, written out: which types each mask bit lets through.
bool Expected(int mask, int type)
{
    static const std::set<int> kBit0 = {1, 2, 9, 11, 12, 22};
    static const std::set<int> kBit1 = {13, 14, 15, 16, 17};
    static const std::set<int> kBit2 = {3, 4, 5, 6, 7, 8, 9, 10, 11};
    static const std::set<int> kBit3 = {18};
    if (mask == 255)
        return true;
    return ((mask & 1) && kBit0.count(type)) || ((mask & 2) && kBit1.count(type)) ||
           ((mask & 4) && kBit2.count(type)) || ((mask & 8) && kBit3.count(type));
}

std::string Erased(size_t n)
{
    return std::string(n, '\xFF');
}

} // namespace

// Every type against every mask bit, single and combined: the result, the file and the
// newest-entries list agree with the table.
TEST_F(LogTest, LevelMaskPassesTheTypesOfItsBits)
{
    SetClock(kNow);
    const int masks[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 3, 5, 12, 15, 240, 254, 255};
    std::vector<int> types;
    for (int t = 0; t <= 30; t++)
        types.push_back(t);
    types.push_back(200);
    types.push_back(255);
    std::string expected = "<LOG>\r\n" + Line(kNow, 7, "LOG.XML");
    for (int mask : masks)
    {
        g_Log.SetLogLevel(static_cast<unsigned char>(mask));
        for (int type : types)
        {
            const std::string text = "type " + std::to_string(type) + " mask " + std::to_string(mask);
            const bool pass = Expected(mask, type);
            EXPECT_EQ(g_Log.AddEntry(static_cast<unsigned char>(type), text.c_str()), pass ? 1 : 0)
                << "mask " << mask << " type " << type;
            if (pass)
            {
                expected += Line(kNow, type, text);
                ASSERT_NE(g_Log.GetRecent(0), nullptr);
                EXPECT_EQ(std::string(g_Log.GetRecent(0)->m_szText), text);
                EXPECT_EQ(g_Log.GetRecent(0)->m_byType, type);
            }
        }
    }
    // The file holds exactly the entries that passed, in order.
    EXPECT_EQ(FlashWritten(), expected);
    // The cases named with the table.
    g_Log.SetLogLevel(0);
    EXPECT_EQ(g_Log.AddEntry(1, "x"), 0);
    g_Log.SetLogLevel(255);
    for (int type : {0, 20, 21, 24})
        EXPECT_EQ(g_Log.AddEntry(static_cast<unsigned char>(type), "x"), 1);
    g_Log.SetLogLevel(1);
    EXPECT_EQ(g_Log.AddEntry(22, "x"), 1);
    EXPECT_EQ(g_Log.AddEntry(13, "x"), 0);
    g_Log.SetLogLevel(4);
    EXPECT_EQ(g_Log.AddEntry(3, "x"), 1);
    EXPECT_EQ(g_Log.AddEntry(11, "x"), 1);
    EXPECT_EQ(g_Log.AddEntry(12, "x"), 0);
}

// The first entry makes a file of the maximum size, flagged for writing in place: the opening
// line, a line naming the file, the entry, and erased flash behind; no run time in flash.
TEST_F(LogTest, FirstEntryBeginsTheFlashFile)
{
    SetClock(kNow);
    ExtTimer run = {12, 345};
    EXPECT_EQ(g_Log.AddEntry(1, "RESET", &run), 1);
    const std::string head = "<LOG>\r\n" + Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "RESET");
    EXPECT_EQ(FlashLog(), head + Erased(100000 - head.size()));
    tfshdr* pHeader = mon_tfsstat("LOG.XML");
    ASSERT_NE(pHeader, nullptr);
    EXPECT_NE(tfshdr_flags(pHeader) & TFS_FLAG_IPMOD, 0u);
    EXPECT_EQ(tfshdr_size(pHeader), 100000);

    SetClock(kNow + 61);
    EXPECT_EQ(g_Log.AddEntry(4, nullptr), 1);
    EXPECT_EQ(FlashWritten(), head + Line(kNow + 61, 4, ""));
    EXPECT_EQ(g_Log.GetRecent(0)->m_dwTime, kNow + 61);
    EXPECT_EQ(g_Log.GetRecent(1)->m_dwRunSeconds, 12u);
    EXPECT_EQ(g_Log.GetRecent(1)->m_wRunMilliseconds, 345u);
}

// Entries are stamped with local standard time, without the daylight-saving hour.
TEST_F(LogTest, EntriesCarryLocalStandardTime)
{
    g_Peripheral.m_Clock.EnableDaylightSavings(true);
    g_Peripheral.m_Clock.SetTimeZoneOffset(-300);
    SetClock(kNow); // a summer day
    g_Log.AddEntry(1, "summer");
    EXPECT_EQ(g_Log.GetRecent(0)->m_dwTime, kNow);
}

TEST_F(LogTest, TextKeepsItsFirst110Characters)
{
    SetClock(kNow);
    std::string text;
    for (int i = 0; i < 200; i++)
        text += static_cast<char>('a' + i % 26);
    g_Log.AddEntry(3, text.c_str());
    EXPECT_EQ(std::string(g_Log.GetRecent(0)->m_szText), text.substr(0, 110));
    EXPECT_NE(FlashWritten().find(Line(kNow, 3, text.substr(0, 110))), std::string::npos);
}

// A full flash file begins again: the opening line, the old text from the first entry at or
// after two thirds of the maximum, a line that says so, and the entry that did not fit.
TEST_F(LogTest, FullFlashFileBeginsAgainWithItsNewestThird)
{
    g_Log.SetMaxLogSize(1000);
    std::string before;
    int restarts = 0;
    for (int i = 0; i < 60 && restarts < 2; i++)
    {
        SetClock(kNow + static_cast<uint32_t>(i));
        before = FlashWritten();
        const std::string text = "entry number " + std::to_string(i);
        ASSERT_EQ(g_Log.AddEntry(4, text.c_str()), 1);
        const std::string after = FlashWritten();
        EXPECT_EQ(FlashLog().size(), 1000u);
        const std::string line = Line(kNow + i, 4, text);
        if (before.empty() || after.find(Line(kNow + i, 8, "LOG.XML")) == std::string::npos)
        {
            if (!before.empty())
            {
                EXPECT_EQ(after, before + line) << i;
            }
            continue;
        }
        restarts++;
        // The old text from the first "<" at or after byte 666 (within 1000 bytes).
        const size_t from = before.find('<', 666);
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(after, "<LOG>\r\n" + before.substr(from) + Line(kNow + i, 8, "LOG.XML") + line) << i;
        EXPECT_GT(before.size() + line.size(), 1000u) << "restarted only when the entry did not fit";
    }
    EXPECT_EQ(restarts, 2);
    // What is written reads as a log once its end is added.
    const ParsedLog log = ParseWithElementTree(FlashWritten() + "</LOG>\r\n");
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.root, "LOG");
}

// The restart writes nothing into shared buffer 1: a thread that holds it with data of its own
// in it (an update's image downloaded without a card) and logs meanwhile finds its data as it
// was, and the restarted file is the same as ever.
TEST_F(LogTest, RestartOfTheFlashFileLeavesTheCallersBufferAlone)
{
    txhost::with_cpu([] { InitBuffers(); });
    txhost::start_scheduler();
    g_Log.SetMaxLogSize(1000);
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    int restarts = 0;
    bool kept = false;
    std::string before, after, mark, line;
    ASSERT_TRUE(testsupport::RunInThread(
        [&]
        {
            uint8_t* pHeld = GetBuffer1();
            ASSERT_NE(pHeld, nullptr);
            memcpy(pHeld, data.data(), data.size());
            for (int i = 0; i < 60 && restarts == 0; i++)
            {
                SetClock(kNow + static_cast<uint32_t>(i));
                before = FlashWritten();
                const std::string text = "logged while the buffer is held " + std::to_string(i);
                g_Log.AddEntry(4, text.c_str());
                after = FlashWritten();
                line = Line(kNow + i, 4, text);
                mark = Line(kNow + i, 8, "LOG.XML");
                restarts = CountOf(after, mark);
            }
            kept = memcmp(pHeld, data.data(), data.size()) == 0;
            PutBuffer1();
        },
        100000, {"buffer holder"}));
    ASSERT_EQ(restarts, 1);
    EXPECT_TRUE(kept) << "the log wrote into the holder's buffer";
    const size_t from = before.find('<', 666);
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(after, "<LOG>\r\n" + before.substr(from) + mark + line);
}

// A new maximum makes a new file of that size at the next entry, which keeps the old entries
// that fit beside it: all of them when it grew, the newest whole ones and a line that says the
// log began again (code 8) when some are left out. A working file of the name that a cut left
// goes; a user's file of that name stays, the new file made under the next one. No working file
// is left beside the log.
TEST_F(LogTest, NewMaximumKeepsTheEntriesThatFit)
{
    struct Case
    {
        const char* what;
        uint32_t before;
        int entries;
        uint32_t after;     // 0: just more than the old text, less than it and the next entry
        const char* beside; // a file under the working name, with its flags; null: none
        const char* flags;
    };
    const Case cases[] = {
        {"a larger maximum", 1000, 8, 2000, nullptr, nullptr},
        {"a smaller maximum", 2000, 20, 600, nullptr, nullptr},
        {"a maximum the old entries fit, but not the next", 1000, 8, 0, nullptr, nullptr},
        {"a working file a cut left", 1000, 3, 3000, "LOG.XML.UPL", "iw"},
        {"a user's file of the working name", 1000, 3, 3000, "LOG.XML.UPL", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        mon_tfsunlink("LOG.XML");
        g_Log.SetMaxLogSize(c.before);
        for (int i = 0; i < c.entries; i++)
        {
            SetClock(kNow + static_cast<uint32_t>(i));
            g_Log.AddEntry(1, ("entry " + std::to_string(i)).c_str());
        }
        if (c.beside != nullptr)
            ASSERT_EQ(
                mon_tfsadd(c.beside, nullptr, c.flags, reinterpret_cast<const unsigned char*>("user's"), 6),
                0);
        const std::string old = FlashWritten();
        const uint32_t after = c.after != 0 ? c.after : static_cast<uint32_t>(old.size()) + 10;
        g_Log.SetMaxLogSize(after);
        SetClock(kNow + 100);
        g_Log.AddEntry(3, "new maximum");
        EXPECT_EQ(FlashLog().size(), after);
        const std::string line = Line(kNow + 100, 3, "new maximum");
        const std::string entries = old.substr(strlen("<LOG>\r\n"));
        if (old.size() + line.size() <= after)
            EXPECT_EQ(FlashWritten(), old + line);
        else
        {
            // The newest whole lines that fit beside the opening line, the mark and the entry.
            const std::string mark = Line(kNow + 100, 8, "LOG.XML");
            const size_t room = after - strlen("<LOG>\r\n") - mark.size() - line.size();
            size_t from = entries.size() - room;
            from = entries.find("<ENT", from);
            ASSERT_NE(from, std::string::npos);
            EXPECT_EQ(FlashWritten(), "<LOG>\r\n" + entries.substr(from) + mark + line);
            EXPECT_GT(entries.size() - from, after / 2) << "the newest entries fill the file";
        }
        EXPECT_EQ(ParseWithElementTree(FlashWritten() + "</LOG>\r\n").error, "");
        const bool user_file = c.beside != nullptr && c.flags[0] == '\0';
        EXPECT_EQ(mon_tfsstat("LOG.XML.UPL") != nullptr, user_file);
        if (user_file)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(mon_tfsstat("LOG.XML.UPL"))), 6),
                      "user's");
        EXPECT_EQ(mon_tfsstat("LOG.XML~1.UPL"), nullptr);
        mon_tfsunlink("LOG.XML.UPL");
    }
}

// The share in use of the flash copy; a maximum of 0 means 100,000 bytes to the writers.
TEST_F(LogTest, ShareOfTheFlashFileInUse)
{
    SetClock(kNow);
    EXPECT_EQ(g_Log.GetPerLog(), 0) << "no file yet";
    g_Log.SetMaxLogSize(1000);
    for (int i = 0; i < 6; i++)
    {
        g_Log.AddEntry(1, "a line of text");
        EXPECT_EQ(g_Log.GetPerLog(), FlashWritten().size() / 10);
    }
    EXPECT_GT(g_Log.GetPerLog(), 25);
    g_Log.SetMaxLogSize(0);
    g_Log.AddEntry(1, "zero");
    EXPECT_EQ(FlashLog().size(), 100000u);
    EXPECT_EQ(g_Log.GetPerLog(), 0);
    EXPECT_EQ(g_Log.ClearLog(), 1);
    EXPECT_EQ(FlashLog(), "<missing>");
}

// The flash copy is kept over a power cycle, and the next entry goes on behind it.
TEST_F(LogTest, FlashLogSurvivesAPowerCycle)
{
    SetClock(kNow);
    g_Log.AddEntry(1, "RESET");
    g_Log.AddEntry(11, "before the restart");
    monitor_stop();
    ASSERT_TRUE(StartMonitor());
    SetClock(kNow + 30);
    g_Log.AddEntry(1, "RESET");
    EXPECT_EQ(FlashWritten(), "<LOG>\r\n" + Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "RESET") +
                                  Line(kNow, 11, "before the restart") + Line(kNow + 30, 1, "RESET"));
}

// Whatever the text holds, the log stays well-formed and reads back as the text: markup
// characters become entities, line breaks and tabs character references, other control
// characters "?", and bytes from 0x80 the characters of the same code.
TEST_F(LogTest, AnyTextLeavesTheLogWellFormed)
{
    SetClock(kNow);
    struct Case
    {
        std::string text;
        std::string read; // as a reader decodes it (UTF-8)
    };
    const std::vector<Case> cases = {
        {"file \"A&B\".FYM", "file \"A&B\".FYM"},
        {"<ENT sec=\"1\"/>", "<ENT sec=\"1\"/>"},
        {"]]> &amp; '", "]]> &amp; '"},
        {"line\r\nbreak\tand tab", "line\r\nbreak\tand tab"},
        {std::string("bell\x07 esc\x1b"), "bell? esc?"},
        {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
        {std::string(110, '"'), std::string(110, '"')},
    };
    for (const Case& c : cases)
        ASSERT_EQ(g_Log.AddEntry(3, c.text.c_str()), 1);
    const ParsedLog log = ParseWithElementTree(FlashWritten() + "</LOG>\r\n");
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(log.entries.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); i++)
    {
        EXPECT_EQ(log.entries[i + 1].ds, cases[i].read) << i;
        EXPECT_EQ(log.entries[i + 1].code, 3);
        EXPECT_EQ(log.entries[i + 1].sec, kNow);
    }
    EXPECT_EQ(CountOf(FlashWritten(), "\n"), static_cast<int>(cases.size()) + 2) << "one entry a line";
}

namespace
{

// Fills the flash with files of falling sizes to its last few hundred bytes.
void FillFlash()
{
    std::vector<unsigned char> block(1 << 20, 0x5A);
    int n = 0;
    for (int size = 1 << 20; size >= 64; size /= 2)
        while (mon_tfsadd(("FILL" + std::to_string(n)).c_str(), nullptr, "", block.data(), size) == TFS_OKAY)
            n++;
}

} // namespace

// A flash with no room for the new file leaves the full old one as it was.
TEST_F(LogTest, FlashTooFullToBeginAgainKeepsTheOldLog)
{
    SetClock(kNow);
    g_Log.SetMaxLogSize(1000);
    for (int i = 0; i < 30 && FlashWritten().size() < 900; i++)
        g_Log.AddEntry(4, "filling the log");
    FillFlash();
    while (FlashWritten().size() + 64 <= 1000)
        g_Log.AddEntry(4, "one entry more than fits");
    const std::string old = FlashLog();
    int added = 0;
    for (int i = 0; i < 10; i++)
        added += g_Log.AddEntry(4, "one entry more than fits");
    EXPECT_EQ(added, 10) << "the entries passed the mask";
    EXPECT_EQ(FlashLog(), old);
}

// A new maximum whose file the flash has no room for: the old log stays as it was, and the
// console says once that entries are not recorded.
TEST_F(LogTest, ANewMaximumTheFlashHasNoRoomForKeepsTheOldLogAndSaysSo)
{
    SetClock(kNow);
    g_Log.SetMaxLogSize(1000);
    for (int i = 0; i < 5; i++)
        g_Log.AddEntry(4, "before the fill");
    FillFlash();
    const std::string old = FlashLog();
    g_Log.SetMaxLogSize(5000);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(g_Log.AddEntry(4, "not recorded"), 1);
    EXPECT_EQ(FlashLog(), old);
    EXPECT_EQ(mon_tfsstat("LOG.XML.UPL"), nullptr);
    EXPECT_EQ(CountOf(m_console, "entries are not recorded"), 1) << m_console;
}

// A new file that cannot take the name (a user's LOG.XML in the protected drive, which an
// in-place file of the standard drive does not replace) leaves that file as it was and no
// working file beside it, and the console says once that entries are not recorded.
TEST_F(LogTest, ANewFileThatCannotTakeTheNameLeavesNothingBeside)
{
    SetClock(kNow);
    // An entry recorded first: what follows is said anew.
    ASSERT_EQ(g_Log.AddEntry(1, "recorded"), 1);
    ASSERT_EQ(mon_tfsunlink("LOG.XML"), 0);
    ASSERT_EQ(mon_tfsadd("LOG.XML", nullptr, "p", reinterpret_cast<const unsigned char*>("user's"), 6), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(g_Log.AddEntry(1, "not recorded"), 1);
    EXPECT_EQ(FlashLog(), "user's");
    EXPECT_EQ(mon_tfsstat("LOG.XML.UPL"), nullptr);
    EXPECT_EQ(CountOf(m_console, "entries are not recorded"), 1) << m_console;
}
