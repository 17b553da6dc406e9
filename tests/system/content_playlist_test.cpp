// The playlist in the booted firmware: PLAYLIST.XML in the monitor's flash (no card) read and
// rewritten, and missing, malformed and hostile playlist files taking their fallback.
#include "config_helpers.h"

#include "FynXMLParser.h"
#include "PlaylistManager.h"

#include <string>
#include <vector>

using namespace config_test;

// Each test boots the firmware, puts files in flash, and makes its playlist calls through
// RunInThread against the global g_PlaylistManager, so list contents carry over from one call to
// the next. The first test loads a valid list, changes it, and compares the stored file with the
// exact expected text. The second feeds a table of unusual files through FromFile and checks the
// result, the log and the list size after each, then shows that messages are still handed out.
TEST_F(FirmwareTest, APlaylistFileIsReadAndEveryChangeIsWrittenBack)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));
    // X.FYM is left out here although the playlist names it; after loading, just A.FYM and B.FYM
    // may be listed.
    for (const char* name : {"A.FYM", "B.FYM", "C.FYM"})
        ASSERT_EQ(PutFlashFile(name, "<MS/>"), 0);
    ASSERT_EQ(PutFlashFile("PLAYLIST.XML",
                           "<PL>\r\n"
                           "<ENT name=\"A.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"4\" opt=\"0\" "
                           "id=\"101\" rot=\"0\" exp=\"0\"/>\r\n"
                           "<ENT name=\"B.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" "
                           "id=\"102\" rot=\"0\" exp=\"0\"/>\r\n"
                           "<ENT name=\"X.FYM\" pr=\"0\" nrt=\"0\" own=\"1\" ctr=\"0\" opt=\"0\" "
                           "id=\"103\" rot=\"0\" exp=\"0\"/>\r\n"
                           "</PL>"),
              0);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_PlaylistManager.FromFile(nullptr); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(PlaylistNames(), "A.FYM B.FYM");
    uint32_t id = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            // The list is A, B at this point. Once A is removed by its name and loaded id 101, C
            // must stand ahead of B.
            id = g_PlaylistManager.InsertEntry("C.FYM", 0, 0, 0, PLAYLIST_MODE_POSITION, 1, 0, 0, 0).dwId;
            g_PlaylistManager.RemoveEntry("A.FYM", 101, true);
        }));
    ASSERT_NE(id, 0u);
    // The new entry's id is assigned at run time, so the expected text is built around it, while B
    // keeps 102 from the file.
    const std::string expected =
        "<PL>\r\n<ENT name=\"C.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"" +
        std::to_string(id) +
        "\" rot=\"0\" exp=\"0\"/>\r\n"
        "<ENT name=\"B.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"102\" "
        "rot=\"0\" exp=\"0\"/>\r\n</PL>";
    EXPECT_EQ(FlashFile("PLAYLIST.XML"), expected);
    EXPECT_EQ(ElementTreeVerdict(FlashFile("PLAYLIST.XML")), "ok");
}

TEST_F(FirmwareTest, BadPlaylistFilesAreLoggedReplacedAndNeverCrash)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));
    ASSERT_EQ(PutFlashFile("A.FYM", "<MS/>"), 0);
    std::string many = "<PL>";
    for (int i = 0; i < 400; i++)
        many += "<ENT name=\"A.FYM\" id=\"" + std::to_string(i) + "\"/>";
    many += "</PL>";
    struct Bad
    {
        const char* what;
        std::string text;
        int type; // event type, 0 for none
    };
    // The binary case passes its length, 8, because the string would otherwise end at the zero
    // byte after two characters. The oversized text is well-formed and exceeds XML_MAX_FILE_SIZE
    // by the 9 characters of its tags.
    const std::vector<Bad> bad = {
        {"missing", "", 6},
        {"malformed", "<PL><ENT name=\"A.FYM\"></PL>", 3},
        {"truncated", "<PL><ENT name=\"A.FYM\" id=\"1\"/><ENT na", 3},
        {"binary", std::string("\xff\xfe\x00<PL/>", 8), 3},
        {"entity", "<!DOCTYPE PL [<!ENTITY x \"A.FYM\">]><PL><ENT name=\"&x;\"/></PL>", 3},
        {"oversized", "<PL>" + std::string(XML_MAX_FILE_SIZE, ' ') + "</PL>", 3},
        {"more entries than the list holds", many, 0},
        {"a huge attribute", "<PL><ENT name=\"" + std::string(5000, 'N') + "\" id=\"7\"/></PL>", 3},
        {"a long name", "<PL><ENT name=\"" + std::string(500, 'N') + "\" id=\"7\"/></PL>", 0},
    };
    for (const Bad& b : bad)
    {
        // Clearing comes before the file is put in place, because playlist changes can rewrite
        // PLAYLIST.XML.
        ASSERT_TRUE(RunInThread([] { g_PlaylistManager.RemoveAllEntries(); }));
        // An empty text would still create a file, so this case deletes it instead.
        if (std::string(b.what) == "missing")
            mon_tfsunlink("PLAYLIST.XML");
        else
        {
            ASSERT_EQ(PutFlashFile("PLAYLIST.XML", b.text), 0) << b.what;
        }
        // Log lines add up over the loop and several cases share type 3 and the same text, so the
        // check is for one line more than before.
        const int before =
            LogCount(b.type, std::string(b.what) == "oversized" ? "PLAYLIST.XML too large" : "PLAYLIST.XML");
        int result = -1;
        ASSERT_TRUE(RunInThread([&] { result = g_PlaylistManager.FromFile(nullptr); })) << b.what;
        if (b.type != 0)
        {
            EXPECT_EQ(result, 0) << b.what;
            EXPECT_EQ(LogCount(b.type, std::string(b.what) == "oversized" ? "PLAYLIST.XML too large"
                                                                          : "PLAYLIST.XML"),
                      before + 1)
                << b.what;
            // Written again from the running playlist: a well-formed file.
            EXPECT_EQ(ElementTreeVerdict(FlashFile("PLAYLIST.XML")), "ok") << b.what;
        }
        else
            EXPECT_EQ(result, 1) << b.what;
        EXPECT_LE(g_PlaylistManager.m_List.GetSize(), PLAYLIST_CAPACITY);
    }
    // This relies on the long name being the last case, since the list was emptied just before it.
    EXPECT_EQ(g_PlaylistManager.m_List.GetSize(), 0) << "the long name is not taken";
    // The controller goes on handing out messages.
    ASSERT_TRUE(RunInThread([] { g_PlaylistManager.InsertEntry("A.FYM", 0, 0, 0, 1, 0, 0, 0, 0); }));
    char name[PLAYLIST_NAME_SIZE];
    uint32_t id = 0;
    int got = 0;
    // The list was empty before the insert, so A.FYM is the one entry that can come back.
    ASSERT_TRUE(RunInThread([&] { got = g_PlaylistManager.GetNext(name, &id); }));
    EXPECT_EQ(got, 1);
    EXPECT_STREQ(name, "A.FYM");
}
