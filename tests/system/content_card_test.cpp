// PLAYLIST.XML on the SD card: a playlist put on the card with mcopy before boot is the one the
// controller reads and hands out; its changes are written back to the card, where mtools, Python's
// ElementTree and fsck.fat read them; a removed entry's file goes from the card.
#include "card_firmware_test.h"
#include "firmware_state.h"
#include "kest_app_stack.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "PlaylistManager.h"
#include "card_files.h"
#include "file_tools.h"
#include "sd_logic.h"

#include <cstdlib>
#include <functional>
#include <string>

using namespace testsupport;

namespace
{

class ContentCardTest : public CardFirmwareTest
{
  protected:
    void Put(const std::string& image, const std::string& name, const std::string& data)
    {
        const std::string local = dir_ + "/put";
        WriteFile(local, data);
        std::string out;
        ASSERT_EQ(Shell("mcopy -o " + Mtools(image) + " " + Quote(local) + " " + Quote("::/" + name), &out),
                  0)
            << out;
    }

    static std::string HandOut(int calls)
    {
        std::string s;
        EXPECT_TRUE(InThread(
            [&]
            {
                for (int i = 0; i < calls; i++)
                {
                    char name[PLAYLIST_NAME_SIZE];
                    uint32_t id = 0;
                    s += std::string(i ? " " : "") + (g_PlaylistManager.GetNext(name, &id) ? name : "-");
                }
            }));
        return s;
    }
};

std::string ElementTree(const std::string& text)
{
    const std::string path =
        testsupport::ScratchRoot() + "/content-card-" + std::to_string(getpid()) + ".xml";
    WriteFile(path, text);
    std::string out;
    Shell(PythonPath() +
              " -c 'import sys, xml.etree.ElementTree as E\n"
              "for e in E.parse(sys.argv[1]).getroot(): print(e.get(\"name\"), e.get(\"id\"), "
              "e.get(\"rot\"))' " +
              path,
          &out);
    unlink(path.c_str());
    return out;
}

} // namespace

TEST_F(ContentCardTest, APlaylistCopiedOntoTheCardBeforeBootIsTheOneThatPlays)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 1002496, 233, "-F 16 -s 32");
    for (const char* name : {"First Message.FYM", "SECOND.FYM", "ROT.FYM", "FILL.FYM", "TEMP.FYM"})
        Put(image, name, "<MS/>");
    Put(image, "PLAYLIST.XML",
        "<PL>\r\n"
        "<ENT name=\"First Message.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"501\" "
        "rot=\"0\" exp=\"0\"/>\r\n"
        "<ENT name=\"FILL.FYM\" pr=\"1\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"502\" rot=\"0\" "
        "exp=\"0\"/>\r\n"
        "<ENT name=\"SECOND.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"503\" rot=\"0\" "
        "exp=\"0\"/>\r\n"
        "<ENT name=\"ROT.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" opt=\"0\" id=\"504\" rot=\"2\" "
        "exp=\"0\"/>\r\n"
        "</PL>");
    // The display stands by, so that the hand-out below is the test's alone.
    Put(image, "SYSTEM.XML", "<SYS>\r\n<DSP mod=\"1\" tp=\"0\" src=\"0\"/>\r\n</SYS>");

    BootCardInSlot(image);
    EXPECT_EQ(LogCount(6, "PLAYLIST.XML"), 0);
    EXPECT_EQ(LogCount(3, "PLAYLIST.XML"), 0);
    // Plays since the rotation start at 0: two regular plays (the filler waits), then the rotating
    // message.
    EXPECT_EQ(HandOut(7),
              "First Message.FYM SECOND.FYM ROT.FYM First Message.FYM SECOND.FYM ROT.FYM First Message.FYM");

    // A message that lives only on the card is found there; the card's file follows each change.
    uint32_t id = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            id =
                g_PlaylistManager
                    .InsertEntry("TEMP.FYM", PLAYLIST_OPT_DELETE_FILE, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0)
                    .dwId;
            g_FileSystem_SD.media_flush();
        }));
    ASSERT_NE(id, 0u);
    PlaylistInsert failed = PlaylistInsert::Added;
    ASSERT_TRUE(InThread(
        [&] { failed = g_PlaylistManager.InsertEntry("NOWHERE.FYM", 0, 0, 0, 1, 0, 0, 0, 0).eOutcome; }));
    EXPECT_EQ(failed, PlaylistInsert::FileMissing);
    EXPECT_EQ(ElementTree(Mtype(image, "/PLAYLIST.XML")),
              "First Message.FYM 501 0\nFILL.FYM 502 0\nSECOND.FYM 503 0\nTEMP.FYM " + std::to_string(id) +
                  " 0\nROT.FYM 504 2\n");
    EXPECT_TRUE(FsckClean(image));

    // Removed while not showing, its file goes from the card.
    ASSERT_TRUE(InThread(
        [&]
        {
            g_PlaylistManager.RemoveEntry("TEMP.FYM", id, true);
            g_FileSystem_SD.media_flush();
        }));
    std::string listing;
    Shell("mdir -b " + Mtools(image) + " ::/", &listing);
    EXPECT_EQ(listing.find("TEMP.FYM"), std::string::npos) << listing;
    EXPECT_NE(listing.find("SECOND.FYM"), std::string::npos) << listing;
    EXPECT_EQ(ElementTree(Mtype(image, "/PLAYLIST.XML")),
              "First Message.FYM 501 0\nFILL.FYM 502 0\nSECOND.FYM 503 0\nROT.FYM 504 2\n");
    EXPECT_TRUE(FsckClean(image));
}

TEST_F(ContentCardTest, AMalformedPlaylistOnTheCardIsLoggedAndReplaced)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 1002496, 233, "-F 16 -s 32");
    Put(image, "PLAYLIST.XML", "<PL><ENT name=\"A.FYM\" id=\"1\"></PL>");
    BootCardInSlot(image);
    EXPECT_EQ(LogCount(3, "PLAYLIST.XML"), 1);
    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    // What was read before the fault stays, and the card gets a well-formed file of it.
    EXPECT_EQ(Mtype(image, "/PLAYLIST.XML"),
              "<PL>\r\n<ENT name=\"A.FYM\" pr=\"0\" nrt=\"0\" own=\"0\" ctr=\"0\" "
              "opt=\"0\" id=\"1\" rot=\"0\" exp=\"0\"/>\r\n</PL>");
    EXPECT_TRUE(FsckClean(image));
}

// A whole-file rewrite leaves the card file exactly old or exactly new, never a mix: while a
// reader keeps the file open the rewrite gives up and the old file stays whole, with no working
// copy left behind; once the reader lets go the file holds the new, shorter bytes alone.
TEST_F(ContentCardTest, AWholeFileRewriteLeavesTheOldFileOrTheNewOneNeverAMix)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 1002496, 233, "-F 16 -s 32");
    const std::string old_text(600, 'o');
    Put(image, "NOTE.TXT", old_text);
    BootCardInSlot(image);

    static FX_FILE reader;
    const uint8_t new_text[] = {'n', 'e', 'w'};
    int written = -1;
    ASSERT_TRUE(InThread(
        [&]
        {
            ASSERT_EQ(fx_file_open(&g_FileSystem_SD.m_Media, &reader, "NOTE.TXT", FX_OPEN_FOR_READ),
                      FX_SUCCESS);
            written = card_rewrite_file("NOTE.TXT", new_text, sizeof new_text) == FX_SUCCESS ? 1 : 0;
            g_FileSystem_SD.media_flush();
        }));
    EXPECT_EQ(written, 0);
    EXPECT_EQ(Mtype(image, "/NOTE.TXT"), old_text);
    std::string listing;
    Shell("mdir -b " + Mtools(image) + " ::/", &listing);
    EXPECT_EQ(listing.find("NOTE.TXT.TMP"), std::string::npos) << listing;

    ASSERT_TRUE(InThread(
        [&]
        {
            fx_file_close(&reader);
            written = card_rewrite_file("NOTE.TXT", new_text, sizeof new_text) == FX_SUCCESS ? 1 : 0;
            g_FileSystem_SD.media_flush();
        }));
    EXPECT_EQ(written, 1);
    EXPECT_EQ(Mtype(image, "/NOTE.TXT"), "new");
    EXPECT_TRUE(FsckClean(image));
}

// Each card helper that changes a file has the change on the card when it returns, with no
// flush of the caller's: mtools reads the image after each one, and fsck.fat finds it clean.
TEST_F(ContentCardTest, EveryCardHelperLeavesItsChangeOnTheCardWhenItReturns)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 1002496, 233, "-F 16 -s 32");
    Put(image, "OLD.TXT", std::string(700, 'o'));
    BootCardInSlot(image);

    const std::string text(1500, 't');
    const auto data = [&] { return reinterpret_cast<const uint8_t*>(text.data()); };
    const auto size = [&] { return static_cast<uint32_t>(text.size()); };
    // A complete copy of the text, made with the file system's own calls.
    const auto copy = [&](const char* name)
    { return PutMediaFile(&g_FileSystem_SD.m_Media, name, text) == FX_SUCCESS ? FX_SUCCESS : FX_IO_ERROR; };
    struct Case
    {
        const char* what;
        std::function<UINT()> change;
        const char* name; // the file the change leaves with the text
        const char* gone; // a file the change leaves gone, or null
    };
    const Case cases[] = {
        {"rewrite of a file there", [&] { return card_rewrite_file("OLD.TXT", data(), size()); }, "/OLD.TXT",
         nullptr},
        {"rewrite of a new file", [&] { return card_rewrite_file("NEW.TXT", data(), size()); }, "/NEW.TXT",
         nullptr},
        {"replace of a file there",
         [&]
         {
             const UINT made = copy("A.CPY");
             return made != FX_SUCCESS ? made : card_replace_file("A.CPY", "NEW.TXT");
         },
         "/NEW.TXT", "/A.CPY"},
        {"replace taking a new name",
         [&]
         {
             const UINT made = copy("B.CPY");
             return made != FX_SUCCESS ? made : card_replace_file("B.CPY", "B.TXT");
         },
         "/B.TXT", "/B.CPY"},
        {"rename", [&] { return card_rename_file("B.TXT", "C.TXT"); }, "/C.TXT", "/B.TXT"},
        {"delete at once", [&] { return card_delete_file_at_once("C.TXT"); }, nullptr, "/C.TXT"},
        {"delete waiting", [&] { return card_delete_file_waiting("NEW.TXT"); }, nullptr, "/NEW.TXT"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        UINT status = 99;
        ASSERT_TRUE(InThread([&] { status = c.change(); }));
        EXPECT_EQ(status, FX_SUCCESS);
        if (c.name != nullptr)
            EXPECT_EQ(Mtype(image, c.name), text);
        if (c.gone != nullptr)
            EXPECT_EQ(Mtype(image, c.gone).rfind("<mtype failed", 0), 0u);
        EXPECT_TRUE(FsckClean(image));
    }
}

// A save the card does not take (a reader keeps SYSTEM.XML open past the rewrite's wait) fails,
// the dimming that needed it is answered 2 (set, but not saved), and the event log says so (type
// 11, with the file system's status and the name); the card keeps the old file, and the next save
// after the reader let go is taken and answered 0.
TEST_F(ContentCardTest, ASaveTheCardDoesNotTakeIsAnswered2AndLogged)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 1002496, 233, "-F 16 -s 32");
    BootCardInSlot(image);
    const std::string before = Mtype(image, "/SYSTEM.XML");
    ASSERT_NE(before.find("<DIM"), std::string::npos) << before;

    // A Kest host sets the dimming meanwhile: its answer says whether the setting was saved
    // (0) or holds only until the next restart (2).
    static kesttest::Stack kest;
    kest.app.m_bAuthenticated = 1;
    auto dimming = [](uint8_t byLevel)
    {
        unsigned char request[5] = {0x80, 14, 0, byLevel, 0};
        kest.link.replies.clear();
        kest.app.ProcessData(request, sizeof request);
        return kest.link.replies.empty() || kest.link.replies.back().size() < 3 ? -1
                                                                                : kest.link.replies.back()[2];
    };

    static FX_FILE reader;
    int saved = -1;
    int answered = -1;
    ASSERT_TRUE(InThread(
        [&]
        {
            ASSERT_EQ(fx_file_open(&g_FileSystem_SD.m_Media, &reader, "SYSTEM.XML", FX_OPEN_FOR_READ),
                      FX_SUCCESS);
            g_Peripheral.m_Light.SetMode(false, 41, true);
            saved = g_SystemFile.WriteSystem("SYSTEM.XML");
            answered = dimming(42);
        }));
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(answered, 2) << "the dimming answered as saved while the card did not take SYSTEM.XML";
    EXPECT_EQ(LogCount(11, "SDCARD WRITE ERROR = 6 SYSTEM.XML"), 2);
    EXPECT_EQ(Mtype(image, "/SYSTEM.XML"), before);

    ASSERT_TRUE(InThread(
        [&]
        {
            fx_file_close(&reader);
            saved = g_SystemFile.WriteSystem("SYSTEM.XML");
            answered = dimming(43);
        }));
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(answered, 0);
    EXPECT_NE(Mtype(image, "/SYSTEM.XML").find("<DIM mod=\"0\" val=\"43\"/>"), std::string::npos);
    EXPECT_EQ(LogCount(11, "SDCARD WRITE ERROR = 6 SYSTEM.XML"), 2);
}
