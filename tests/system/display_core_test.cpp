// The display core in the whole firmware, in virtual time, on a one-bit sign 8 x 32 with
// messages on its card: the display modes switch as their table says (messages, standby, test
// pattern, display error, idle), a brightness of 0 freezes the message, the playlist's changes
// reach the display at the next load (a removed message stops and a logged one gets its play
// record, its file goes when asked, an uploaded copy takes its place), data fields show the clock and the counters, and frames are
// shown on request. Frames are those the display logic received, compared with the oracle's.
#include "display_support.h"

#include "../unit/log/log_support.h"
#include "PlaylistManager.h"

#include <ctime>

using namespace displaytest;
using testsupport::InThread;
using testsupport::LogCount;

namespace
{

class DisplayCoreTest : public DisplayTest
{
};

// A picture of the 8 x 32 sign lit where the rule says.
std::vector<std::string> Drawn(bool (*lit)(int x, int y))
{
    std::vector<std::string> rows;
    for (int y = 0; y < 8; y++)
    {
        std::string row;
        for (int x = 0; x < 32; x++)
            row += lit(x, y) ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// Test pattern 5 (x + y even) and pattern 1 (even columns), which address switch 1 selects.
const std::vector<std::string> kPattern5 = Drawn([](int x, int y) { return (x + y) % 2 == 0; });
const std::vector<std::string> kPattern1 = Drawn([](int x, int) { return x % 2 == 0; });

TEST_F(DisplayCoreTest, DisplayModesSwitchAsTheirTableSays)
{
    BootWithMessages({{"AB.FYM", Message("AB")}, {"PLAYLIST.XML", Playlist({"AB.FYM"})}});
    const auto ab = TextPicture(32, 8, "AB");
    ASSERT_TRUE(ShowsWithin(ab, 300)) << Text(Shown());
    EXPECT_STREQ(g_Display.GetCurrentMessageName(nullptr), "AB.FYM");
    const int logged = LogCount(22, "SRCE: KEST CMND\n\r");

    struct Case
    {
        uint8_t mode, sub, source;
        std::vector<std::string> picture;
        const char* name;
    } cases[] = {
        {1, 0, 1, Blank(32, 8), "STANDBY"},       // standby, set by the programming protocol
        {2, 5, 0, kPattern5, "TEST_PATTERN"},     // a test pattern
        {9, 0, 0, Blank(32, 8), "DISPLAY_ERROR"}, // display error
        {0, 0, 0, ab, "AB.FYM"},                  // messages again
        {6, 0, 0, kPattern1, "AB.FYM"},           // the test pattern of the address switch
        {7, 0, 0, kPattern1, "AB.FYM"},           // idle: nothing is drawn, the picture stays
        {12, 0, 0, ab, "AB.FYM"},                 // another mode that plays messages
    };
    for (const Case& c : cases)
    {
        txhost::with_cpu([&] { g_Display.SetMode(c.mode, c.sub, c.source); });
        EXPECT_TRUE(ShowsWithin(c.picture, 300)) << "mode " << int(c.mode) << "\n" << Text(Shown());
        if (c.mode == 7)
        {
            Advance(300);
            EXPECT_EQ(Shown(), c.picture);
        }
        EXPECT_EQ(g_Display.m_byMode, c.mode);
        unsigned long id = 99;
        EXPECT_STREQ(g_Display.GetCurrentMessageName(&id), c.name) << int(c.mode);
    }
    // Mode 6 took its pattern from the address switch.
    EXPECT_EQ(g_Display.m_byTestPattern, 1);
    // Only the change by an outside source was logged, once.
    EXPECT_EQ(LogCount(22, "SRCE: KEST CMND\n\r"), logged + 1);

    // Mode 8 is not a mode: the display keeps its own.
    txhost::with_cpu([] { g_Display.SetMode(8, 0, 1); });
    EXPECT_EQ(g_Display.m_byMode, 12);
}

TEST_F(DisplayCoreTest, ABrightnessOfZeroHoldsTheMessageWhereItIs)
{
    BootWithMessages({{"A.FYM", Message("A", "0.3")},
                      {"B.FYM", Message("BA", "0.3")},
                      {"PLAYLIST.XML", Playlist({"A.FYM", "B.FYM"})}});
    ASSERT_TRUE(ShowsWithin(TextPicture(32, 8, "A"), 300));
    // Brightness 0 is what the light sensor gives when the configured range allows no light.
    g_Peripheral.m_Light.m_byMinBrightness = 0;
    g_Peripheral.m_Light.m_byMaxBrightness = 0;
    Advance(5);
    const std::string name = g_Display.m_szMessageName;
    const uint8_t state = g_Display.m_byRunState;
    Advance(200);
    EXPECT_EQ(g_Display.m_szMessageName, name) << "no message advances";
    EXPECT_EQ(g_Display.m_byRunState, state);
    EXPECT_EQ(board::display_register(0) & 0xFF, 0) << "the logic's brightness is 0";
    g_Peripheral.m_Light.m_byMaxBrightness = 100;
    EXPECT_TRUE(ShowsWithin(TextPicture(32, 8, "BA"), 200));
    EXPECT_NE(board::display_register(0) & 0xFF, 0);
}

TEST_F(DisplayCoreTest, ARemovedMessageStopsAtTheNextLoad)
{
    BootWithMessages({{"A.FYM", Message("A", "0.5")},
                      {"B.FYM", Message("BA", "0.5")},
                      {"PLAYLIST.XML", Playlist({"A.FYM", "B.FYM"})}});
    const auto a = TextPicture(32, 8, "A"), b = TextPicture(32, 8, "BA");
    ASSERT_TRUE(ShowsWithin(a, 300));
    ASSERT_TRUE(ShowsWithin(b, 100));
    // Taken out while it shows, without interrupting it: it plays to its end, then never again.
    ASSERT_TRUE(InThread([] { g_PlaylistManager.RemoveEntry("B.FYM", 0, false); }));
    EXPECT_EQ(Shown(), b);
    ASSERT_TRUE(ShowsWithin(a, 100));
    EXPECT_FALSE(AdvanceUntil([&] { return Shown() == b; }, 300));

    // Taken out while it shows, interrupting it: the next render tick loads the next message.
    ASSERT_TRUE(
        InThread([] { g_PlaylistManager.InsertEntry("B.FYM", 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0); }));
    ASSERT_TRUE(ShowsWithin(b, 200));
    const uint64_t removed = txhost::ticks();
    ASSERT_TRUE(InThread([] { g_PlaylistManager.RemoveEntry("B.FYM", 0, true); }));
    ASSERT_TRUE(ShowsWithin(a, 20));
    EXPECT_LE(txhost::ticks() - removed, 5u);
}

// A message that logs its plays, taken out of the playlist while it shows (a delete that
// interrupts it, and one that lets it play to its end), gets its play record with its run time
// when the play stops: LOG.XML on the card, read with mtools and ElementTree.
TEST_F(DisplayCoreTest, ALoggedMessageTakenOutWhileItShowsIsRecordedWhenItStops)
{
    BootWithMessages({{"A.FYM", Message("A", "0.5")},
                      {"L.FYM", Message("LL", "2.5")},
                      {"PLAYLIST.XML", Playlist({"A.FYM"})}});
    const auto a = TextPicture(32, 8, "A"), l = TextPicture(32, 8, "LL");
    ASSERT_TRUE(ShowsWithin(a, 300));
    auto insert = []
    {
        ASSERT_TRUE(InThread(
            [] {
                g_PlaylistManager.InsertEntry("L.FYM", PLAYLIST_OPT_LOG, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0,
                                              0);
            }));
    };
    auto records = [this]
    {
        EXPECT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
        const log_test::ParsedLog log = log_test::ParseWithElementTree(testsupport::Mtype(Image(), "/LOG.XML"));
        EXPECT_EQ(log.error, "");
        std::vector<std::string> durs;
        for (const auto& e : log.entries)
            if (e.code == 4 && e.ds == "L.FYM")
                durs.push_back(e.dur);
        return durs;
    };

    // Interrupted 1.3 s into its play: recorded at once, with about that run time.
    insert();
    ASSERT_TRUE(ShowsWithin(l, 200));
    Advance(130);
    ASSERT_TRUE(InThread([] { g_PlaylistManager.RemoveEntry("L.FYM", 0, true); }));
    ASSERT_TRUE(ShowsWithin(a, 20));
    std::vector<std::string> durs = records();
    ASSERT_EQ(durs.size(), 1u);
    EXPECT_TRUE(durs[0] == "1.3" || durs[0] == "1.4") << durs[0];

    // Taken out without interrupting it: recorded when its 2.5 s end.
    insert();
    ASSERT_TRUE(ShowsWithin(l, 200));
    Advance(50);
    ASSERT_TRUE(InThread([] { g_PlaylistManager.RemoveEntry("L.FYM", 0, false); }));
    EXPECT_EQ(records().size(), 1u) << "not before the play ends";
    ASSERT_TRUE(ShowsWithin(a, 300));
    durs = records();
    ASSERT_EQ(durs.size(), 2u);
    EXPECT_TRUE(durs[1] == "2.5" || durs[1] == "2.6") << durs[1];
    Advance(200);
    EXPECT_EQ(records().size(), 2u) << "recorded once";
}

TEST_F(DisplayCoreTest, AMessageRemovedWithItsFileLosesItAtTheNextLoadAndAnUploadTakesItsPlace)
{
    BootWithMessages({{"A.FYM", Message("A", "0.5")},
                      {"B.FYM", Message("BA", "0.5")},
                      {"NEWS.FYM", Message("D", "0.5")},
                      {"PLAYLIST.XML", Playlist({"A.FYM", "NEWS.FYM", "B.FYM"})}});
    const auto a = TextPicture(32, 8, "A"), b = TextPicture(32, 8, "BA");
    ASSERT_TRUE(ShowsWithin(TextPicture(32, 8, "D"), 300));
    // An upload of the message now showing arrived as NEWS.TMP: at its next load it becomes
    // NEWS.FYM.
    ASSERT_TRUE(InThread(
        []
        {
            FX_FILE file{};
            const char text[] = "<MS type=\"MONO1\"><FR ht=\"0.5\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" "
                                "clr=\"1\"/>CD</WD></FR></MS>";
            fx_file_create(&g_FileSystem_SD.m_Media, "NEWS.TMP");
            fx_file_open(&g_FileSystem_SD.m_Media, &file, "NEWS.TMP", FX_OPEN_FOR_WRITE);
            fx_file_write(&file, text, sizeof text - 1);
            fx_file_close(&file);
        }));
    ASSERT_TRUE(ShowsWithin(TextPicture(32, 8, "CD"), 400)) << Text(Shown());
    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    EXPECT_NE(testsupport::Mtype(Image(), "/NEWS.FYM").find(">CD<"), std::string::npos);
    std::string listing;
    testsupport::Shell("mdir -b " + testsupport::Mtools(Image()) + " ::/", &listing);
    EXPECT_EQ(listing.find("NEWS.TMP"), std::string::npos) << listing;

    // B's entry now asks for its file to go with it; removed while it shows, the file goes when
    // the next message loads.
    ASSERT_TRUE(InThread(
        []
        {
            g_PlaylistManager.RemoveEntry("B.FYM", 103, false);
            g_PlaylistManager.InsertEntry("B.FYM", PLAYLIST_OPT_DELETE_FILE, 0, 0, PLAYLIST_MODE_APPEND, 0, 0,
                                          0, 0);
        }));
    ASSERT_TRUE(AdvanceUntil([&] { return Shown() == b; }, 400));
    const uint32_t id = g_Display.m_dwEntryId;
    ASSERT_TRUE(InThread([id] { g_PlaylistManager.RemoveEntry("B.FYM", id, true); }));
    ASSERT_TRUE(ShowsWithin(a, 100));
    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    listing.clear();
    testsupport::Shell("mdir -b " + testsupport::Mtools(Image()) + " ::/", &listing);
    EXPECT_EQ(listing.find("B.FYM"), std::string::npos) << listing;
    EXPECT_NE(listing.find("A.FYM"), std::string::npos) << listing;
    EXPECT_TRUE(testsupport::FsckClean(Image()));
}

TEST_F(DisplayCoreTest, TimeAndCounterFieldsShowTheirValues)
{
    BootWithMessages(
        {{"TIME.FYM", "<MS type=\"MONO1\"><FR ht=\"1\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>"
                      "<TIME fmt=\"%H:%M\"/></WD></FR></MS>"},
         {"CNT.FYM",
          "<MS type=\"MONO1\"><FR ht=\"1\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>"
          "<CNTR num=\"2\" fmt=\"%03d\"/><CNTR num=\"2\" fmt=\"%s%d\"/><CNTR num=\"2\" fmt=\"%n%d\"/>"
          "</WD></FR></MS>"},
         {"PLAYLIST.XML", Playlist({"TIME.FYM", "CNT.FYM"})}},
        "<CFG type=\"8x32MONO1.PLARN.Xum\" bseq=\"OFF\"><TIME dst=\"0\" zn=\"0\"/></CFG>");
    // The clock set to 12:34:55 local time; counter 2 at 42.
    ASSERT_TRUE(InThread(
        []
        {
            struct tm t = {};
            t.tm_year = 2024 - 1900;
            t.tm_mon = 4;
            t.tm_mday = 6;
            t.tm_hour = 12;
            t.tm_min = 34;
            t.tm_sec = 55;
            g_Peripheral.m_Clock.SetLTime(&t);
        }));
    g_Peripheral.m_Counters[1].m_nValue = 42;
    EXPECT_TRUE(ShowsWithin(TextPicture(32, 8, "12:34"), 500)) << Text(Shown());
    // Only the safe format shows; the others leave their fields empty.
    EXPECT_TRUE(ShowsWithin(TextPicture(32, 8, "042"), 300)) << Text(Shown());
    // The minute turns while the message holds: the text follows.
    EXPECT_TRUE(ShowsWithin(TextPicture(32, 8, "12:35"), 1000)) << Text(Shown());
}

TEST_F(DisplayCoreTest, AFrameChosenByCommandIsShownAndKeepsItsNumber)
{
    BootWithMessages(
        {{"TWO.FYM", "<MS type=\"MONO1\"><FR ht=\"0.5\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>"
                     "A</WD></FR><FR ht=\"0.5\"><WD w=\"32\" h=\"8\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>"
                     "BA</WD></FR></MS>"},
         {"PLAYLIST.XML", Playlist({"TWO.FYM"})}});
    const auto a = TextPicture(32, 8, "A"), b = TextPicture(32, 8, "BA");
    ASSERT_TRUE(ShowsWithin(a, 300));
    int result = -1;
    ASSERT_TRUE(InThread([&] { result = g_Display.SelectFrame(3, 0, ""); }));
    EXPECT_EQ(result, 2) << "the message has two frames";
    ASSERT_TRUE(InThread([&] { result = g_Display.SelectFrame(2, 0, ""); }));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(ShowsWithin(b, 100));
    // The chosen frame is shown again and again, with its number.
    EXPECT_FALSE(AdvanceUntil([&] { return Shown() == a; }, 300));
    EXPECT_EQ(g_Display.m_dwFrameIndex, 2u);
    // A mode change gives the message back its course.
    txhost::with_cpu([] { g_Display.SetMode(0, 0, 0); });
    EXPECT_TRUE(ShowsWithin(a, 300));
}

} // namespace
