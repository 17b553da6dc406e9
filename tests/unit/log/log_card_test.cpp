// LOG.XML on a ready SD card, through the FAT layer on a card image made by mkfs.fat: its form,
// the run time, the rewrite with the newest third once the maximum is reached, a full card, a
// rewrite cut short, and the image checked by fsck.fat, mtools and Python's ElementTree.
#include "log_support.h"

#include "card_files.h"
#include "card_images.h"
#include "fx_api.h"
#include "ram_card.h"

#include <cstring>

using namespace log_test;
using testsupport::RamCard;

namespace
{

constexpr uint32_t kNow = 1784109600; // 2026-07-15 10:00:00 local standard time

class LogCardTest : public LogTest
{
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        SetClock(kNow);
    }

    void TearDown() override
    {
        m_card.Unmount();
        LogTest::TearDown();
    }

    // A card of the given size in KiB made by mkfs.fat, mounted as the controller's card.
    void Mount(int kib = 4096) { m_card.Mount(m_dir, kib); }

    static FX_MEDIA* Media() { return RamCard::Media(); }

    // A whole file of the card ("<missing>" when it does not open).
    std::string CardFile(const char* szName) { return m_card.File(szName); }

    static UINT PutCardFile(const char* szName, const std::string& data)
    {
        return testsupport::PutMediaFile(Media(), szName, data);
    }
    // A working copy as the controller leaves one: marked with its attributes.
    static UINT PutWorkingCopy(const char* szName, const std::string& data)
    {
        const std::string unmarked = std::string(szName) + ".NEW";
        const UINT nStatus = PutCardFile(unmarked.c_str(), data);
        return nStatus != FX_SUCCESS ? nStatus
                                     : fx_file_rename_with_attributes(Media(), unmarked.c_str(), szName,
                                                                      FX_ARCHIVE | CARD_WORKING_ATTRIBUTES);
    }

    // The card image as a file, for the outside tools.
    std::string SaveImage() { return m_card.Save(); }

    RamCard m_card{false};
};

std::string Closed(const std::string& lines)
{
    return "<LOG>\r\n" + lines + "</LOG>\r\n";
}

} // namespace

// The first entry on an empty card: four lines, the second naming the file. Later entries go
// in before the closing line. The card stays clean for fsck.fat and mtools reads the same log.
TEST_F(LogCardTest, FirstEntryOnAnEmptyCardIsFourLines)
{
    Mount();
    EXPECT_EQ(g_Log.AddEntry(1, "RESET"), 1);
    EXPECT_EQ(CardFile("LOG.XML"), Closed(Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "RESET")));
    SetClock(kNow + 5);
    g_Log.AddEntry(6, "PLAYLIST.XML");
    const std::string expected =
        Closed(Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "RESET") + Line(kNow + 5, 6, "PLAYLIST.XML"));
    EXPECT_EQ(CardFile("LOG.XML"), expected);
    EXPECT_EQ(FlashLog(), "<missing>") << "the card took the entries";

    const std::string image = SaveImage();
    int status = -1;
    const auto fsck = Shell("fsck.fat -n " + Quote(image) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << (fsck.empty() ? "" : fsck.back());
    const auto typed = Shell("mtype -i " + Quote(image) + " ::LOG.XML", &status);
    std::string joined;
    for (const auto& line : typed)
        joined += line + "\n";
    EXPECT_EQ(joined, expected) << "mtype shows the same log";
}

// The run time is written as seconds and tenths only when both its parts are non-zero.
TEST_F(LogCardTest, RunTimeIsWrittenWhenBothPartsAreGiven)
{
    Mount();
    struct Case
    {
        uint32_t seconds;
        uint16_t milliseconds;
        const char* dur;
    };
    const Case cases[] = {{12, 345, "12.3"}, {5, 40, "5.0"}, {5, 0, "-"},
                          {0, 900, "-"},     {0, 0, "-"},    {61, 999, "61.9"}};
    for (const Case& c : cases)
    {
        ExtTimer run = {c.seconds, c.milliseconds};
        g_Log.AddEntry(4, "MESSAGE.FYM", &run);
    }
    g_Log.AddEntry(4, "no run time", nullptr);
    const ParsedLog log = ParseWithElementTree(CardFile("LOG.XML"));
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(log.entries.size(), std::size(cases) + 2);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(log.entries[i + 1].dur, cases[i].dur) << i;
    EXPECT_EQ(log.entries.back().dur, "-");
}

// An entry that finds the file below the maximum goes in before the closing line, even when it
// carries the file past the maximum; the entry that finds the file at or above the maximum
// rewrites it: the opening line, the lines that begin after the first line feed in its newest
// third, the entry, the closing line. A file made for a larger maximum is rewritten at once.
TEST_F(LogCardTest, EntryThatFindsTheFileAtTheMaximumRewritesTheNewestThird)
{
    Mount();
    g_Log.SetMaxLogSize(300);
    int rewrites = 0;
    int past = 0;
    for (int i = 0; i < 40; i++)
    {
        SetClock(kNow + static_cast<uint32_t>(i));
        const std::string before = CardFile("LOG.XML");
        const std::string text = "entry " + std::to_string(i);
        g_Log.AddEntry(4, text.c_str());
        const std::string after = CardFile("LOG.XML");
        const std::string line = Line(kNow + i, 4, text);
        if (before == "<missing>")
            continue;
        const std::string body = before.substr(0, before.size() - 8);
        if (before.size() < 300)
        {
            EXPECT_EQ(after, body + line + "</LOG>\r\n") << i;
            past += after.size() > 300 ? 1 : 0;
            continue;
        }
        rewrites++;
        const size_t third = before.size() - before.size() / 3;
        const size_t from = before.find('\n', third) + 1;
        EXPECT_EQ(after, "<LOG>\r\n" + body.substr(from) + line + "</LOG>\r\n") << i;
    }
    EXPECT_GE(rewrites, 5);
    EXPECT_GE(past, 5) << "the entry that finds the file below the maximum is appended";

    // Exactly at the maximum: rewritten.
    const std::string full = CardFile("LOG.XML");
    g_Log.SetMaxLogSize(static_cast<unsigned int>(full.size()));
    g_Log.AddEntry(4, "at the maximum");
    EXPECT_LT(CardFile("LOG.XML").size(), full.size());
    // One byte below it: appended.
    const std::string shorter = CardFile("LOG.XML");
    g_Log.SetMaxLogSize(static_cast<unsigned int>(shorter.size() + 1));
    g_Log.AddEntry(4, "below");
    EXPECT_EQ(CardFile("LOG.XML"),
              shorter.substr(0, shorter.size() - 8) + Line(kNow + 39, 4, "below") + "</LOG>\r\n");

    // Made for a larger maximum: the next entry rewrites it.
    g_Log.SetMaxLogSize(5000);
    for (int i = 0; i < 40; i++)
        g_Log.AddEntry(4, "growing");
    const std::string large = CardFile("LOG.XML");
    ASSERT_GT(large.size(), 2000u);
    g_Log.SetMaxLogSize(1000);
    g_Log.AddEntry(4, "smaller now");
    const std::string after = CardFile("LOG.XML");
    EXPECT_LT(after.size(), large.size() / 2);
    EXPECT_EQ(after.substr(after.size() - 8), "</LOG>\r\n");
    EXPECT_EQ(CardFile("LOG.XML.$$$"), "<missing>");
    EXPECT_EQ(ParseWithElementTree(after).error, "");
    int status = -1;
    const auto typed = Shell("mtype -i " + Quote(SaveImage()) + " ::LOG.XML", &status);
    EXPECT_EQ(status, 0);
    std::string joined;
    for (const auto& typedLine : typed)
        joined += typedLine + "\n";
    EXPECT_EQ(joined, after) << "mtype shows the same log";
}

TEST_F(LogCardTest, FullCardLeavesTheOldLogWhole)
{
    Mount(1024);
    g_Log.SetMaxLogSize(200000);
    g_Log.AddEntry(1, "RESET");
    // Fill the card with another file, a cluster at a time, to the last byte.
    static FX_FILE filler;
    ASSERT_EQ(fx_file_create(Media(), "FILLER.BIN"), FX_SUCCESS);
    ASSERT_EQ(fx_file_open(Media(), &filler, "FILLER.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    const std::string block(512, 'F');
    while (fx_file_write(&filler, block.data(), static_cast<ULONG>(block.size())) == FX_SUCCESS)
    {
    }
    ASSERT_EQ(fx_file_close(&filler), FX_SUCCESS);

    // At its maximum with room left in its last cluster: the rewrite finds no room for its copy,
    // and the entry is left out rather than put in past the maximum.
    const std::string atMaximum = CardFile("LOG.XML");
    g_Log.SetMaxLogSize(static_cast<unsigned int>(atMaximum.size()));
    g_Log.AddEntry(11, "no room for the rewrite");
    EXPECT_EQ(CardFile("LOG.XML"), atMaximum) << "the entry went in past the maximum";
    g_Log.SetMaxLogSize(200000);

    // Entries fill the log's last cluster; then the card refuses them whole.
    std::string previous = CardFile("LOG.XML");
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; i++)
    {
        const std::string text = "entry " + std::to_string(i);
        EXPECT_EQ(g_Log.AddEntry(11, text.c_str()), 1);
        const std::string now = CardFile("LOG.XML");
        if (now == previous)
            refused++;
        else
            EXPECT_EQ(now, previous.substr(0, previous.size() - 8) + Line(kNow, 11, text) + "</LOG>\r\n");
        previous = now;
    }
    EXPECT_EQ(refused, 3);
    ASSERT_EQ(ParseWithElementTree(previous).error, "");
    // The console says so once, with the card's status (10: no more space).
    EXPECT_EQ(
        CountOf(m_console, "LOG.XML could not be written on the card (status 10): entries are left out"), 1)
        << m_console;

    // A rewrite needs room for the new copy: there is none, so the old log stays.
    g_Log.SetMaxLogSize(static_cast<unsigned int>(previous.size()));
    g_Log.AddEntry(11, "rewrite without room");
    EXPECT_EQ(CardFile("LOG.XML"), previous);
    EXPECT_EQ(CardFile("LOG.XML.$$$"), "<missing>");

    // With room again the rewrite goes through.
    ASSERT_EQ(fx_file_delete(Media(), "FILLER.BIN"), FX_SUCCESS);
    g_Log.AddEntry(11, "rewrite with room");
    const std::string rewritten = CardFile("LOG.XML");
    EXPECT_LT(rewritten.size(), previous.size());
    EXPECT_NE(rewritten.find(Line(kNow, 11, "rewrite with room") + "</LOG>\r\n"), std::string::npos);
    EXPECT_EQ(ParseWithElementTree(rewritten).error, "");
    int status = -1;
    Shell("fsck.fat -n " + Quote(SaveImage()) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

// A rewrite cut short after the old file went: the complete copy takes the name. An incomplete
// copy, or an empty log left by a full card, is not taken: the log begins anew.
TEST_F(LogCardTest, InterruptedRewriteIsTakenUpOnlyWhenComplete)
{
    Mount();
    const std::string copy = Closed(Line(kNow - 60, 7, "LOG.XML") + Line(kNow - 60, 1, "RESET"));
    ASSERT_EQ(PutWorkingCopy("LOG.XML.$$$", copy), FX_SUCCESS);
    g_Log.AddEntry(1, "after");
    EXPECT_EQ(CardFile("LOG.XML"), copy.substr(0, copy.size() - 8) + Line(kNow, 1, "after") + "</LOG>\r\n");
    EXPECT_EQ(CardFile("LOG.XML.$$$"), "<missing>");

    ASSERT_EQ(fx_file_delete(Media(), "LOG.XML"), FX_SUCCESS);
    ASSERT_EQ(PutWorkingCopy("LOG.XML.$$$", copy.substr(0, copy.size() - 8)), FX_SUCCESS);
    g_Log.AddEntry(1, "fresh");
    EXPECT_EQ(CardFile("LOG.XML"), Closed(Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "fresh")));
    EXPECT_EQ(CardFile("LOG.XML.$$$"), "<missing>");

    ASSERT_EQ(fx_file_delete(Media(), "LOG.XML"), FX_SUCCESS);
    ASSERT_EQ(PutCardFile("LOG.XML", ""), FX_SUCCESS);
    g_Log.AddEntry(1, "again");
    EXPECT_EQ(CardFile("LOG.XML"), Closed(Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "again")));
}

// A reader that keeps LOG.XML open past the rewrite's wait (the console's cat of a piece, a
// retrieval's block) leaves the file as it was: the entry that found it at the maximum goes in
// before its closing line all the same, with no working copy left, and the first entry after the
// reader let go rewrites it.
TEST_F(LogCardTest, ALogKeptOpenByAReaderStillTakesTheEntry)
{
    Mount();
    g_Log.SetMaxLogSize(300);
    for (int i = 0; i < 20 && (CardFile("LOG.XML") == "<missing>" || CardFile("LOG.XML").size() < 300); i++)
        g_Log.AddEntry(4, "filling the log");
    const std::string full = CardFile("LOG.XML");
    ASSERT_GE(full.size(), 300u);

    static FX_FILE reader;
    ASSERT_EQ(fx_file_open(Media(), &reader, "LOG.XML", FX_OPEN_FOR_READ), FX_SUCCESS);
    SetClock(kNow + 1);
    EXPECT_EQ(g_Log.AddEntry(4, "while it is read"), 1);
    ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
    const std::string kept =
        full.substr(0, full.size() - 8) + Line(kNow + 1, 4, "while it is read") + "</LOG>\r\n";
    EXPECT_EQ(CardFile("LOG.XML"), kept);
    EXPECT_EQ(CardFile("LOG.XML.$$$"), "<missing>");

    SetClock(kNow + 2);
    g_Log.AddEntry(4, "after the reader");
    const std::string rewritten = CardFile("LOG.XML");
    EXPECT_LT(rewritten.size(), kept.size());
    EXPECT_EQ(rewritten.substr(rewritten.size() - 8 - Line(kNow + 2, 4, "after the reader").size()),
              Line(kNow + 2, 4, "after the reader") + "</LOG>\r\n");
    EXPECT_EQ(ParseWithElementTree(rewritten).error, "");
}

// The log lives at the card's root whatever folder names are taken relative to.
TEST_F(LogCardTest, LogIsWrittenAtTheRoot)
{
    Mount();
    ASSERT_EQ(fx_directory_create(Media(), "FACE0"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_default_set(Media(), "\\FACE0"), FX_SUCCESS);
    g_Log.AddEntry(1, "RESET");
    ASSERT_EQ(fx_directory_default_set(Media(), "\\"), FX_SUCCESS);
    EXPECT_EQ(CardFile("\\FACE0\\LOG.XML"), "<missing>");
    EXPECT_EQ(CardFile("\\LOG.XML"), Closed(Line(kNow, 7, "LOG.XML") + Line(kNow, 1, "RESET")));
}

// The texts escaped on the card as in flash: any text reads back as itself.
TEST_F(LogCardTest, AnyTextLeavesTheCardLogWellFormed)
{
    Mount();
    const std::vector<std::string> texts = {"\"quoted\" & <tagged>", "tab\there",
                                            std::string("nul\x01 \x7f")};
    for (const auto& text : texts)
        g_Log.AddEntry(3, text.c_str());
    const ParsedLog log = ParseWithElementTree(CardFile("LOG.XML"));
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[1].ds, texts[0]);
    EXPECT_EQ(log.entries[2].ds, texts[1]);
    EXPECT_EQ(log.entries[3].ds, "nul? \x7f");
}
