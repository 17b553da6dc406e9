// Console output never holds a shared lock while the console waits for its peer. A console whose
// peer reads slowly (every line it is sent waits a while, as the TCP console's send waits for
// room) prints the playlist, a card file, a card folder, a debug line's echo and a debug line's
// failure to be written: meanwhile another thread takes the playlist's lock, saves SYSTEM.XML
// over the file being printed, rewrites a larger file between two of its pieces, takes the card
// shell's lock, writes a debug line and opens the debug log. Each of them waited for the whole
// print when the print was made under the lock or with the file open.
#include "actor.h"
#include "card_firmware_test.h"
#include "config_helpers.h"

#include "FileSystem_SD.h"
#include "card_files.h"
#include "monitor_abi.h"

#include <functional>
#include <string>

using namespace testsupport;
using system_test::Actor;
using system_test::HoldTheDisplay;

namespace
{

// How long each line sent to the slow peer waits, in ticks.
constexpr ULONG kLineTicks = 50;

// The slow peer: what one thread prints on the console, every line of it waiting kLineTicks
// (what other threads print is not looked at).
TX_THREAD* s_pSlowThread = nullptr;
std::string s_sReceived;

char SlowPeer(char c)
{
    if (s_pSlowThread == nullptr || tx_thread_identify() != s_pSlowThread)
        return c;
    s_sReceived += c;
    if (c == '\n')
        tx_thread_sleep(kLineTicks);
    return c;
}

// The console's output goes to the slow peer, whose lines wait while the actor prints.
void ConnectSlowPeer(Actor& printer)
{
    s_sReceived.clear();
    s_pSlowThread = &printer.thread;
    txhost::with_cpu(
        [] { mon_com(MON_COM_SET_OUTPUT_SINK, reinterpret_cast<void*>(&SlowPeer), nullptr, nullptr); });
}

void DisconnectSlowPeer()
{
    txhost::with_cpu([] { mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr); });
    s_pSlowThread = nullptr;
}

// Starts the printer's step and advances until the peer has received text that far.
bool PrintUntil(Actor& printer, const std::string& text)
{
    printer.started = printer.started + 1;
    return txhost::advance_until([&] { return s_sReceived.find(text) != std::string::npos; }, 2000);
}

class ConsoleLocksTest : public CardFirmwareTest
{
  protected:
    void BootCarded()
    {
        image_ = dir_ + "/sdcard.img";
        BootCardInSlot(image_, 64);
        if (HasFatalFailure())
            return;
        HoldTheDisplay();
    }
    void TearDown() override
    {
        DisconnectSlowPeer();
        CardFirmwareTest::TearDown();
    }
    std::string image_;
};

} // namespace

TEST_F(ConsoleLocksTest, APlaylistPrintedToASlowConsoleLeavesThePlaylistFree)
{
    BootCarded();
    ASSERT_TRUE(InThread([] { g_PlaylistManager.RemoveAllEntries(); }));
    const std::vector<std::string> names = {"P0.FYM", "P1.FYM", "P2.FYM", "P3.FYM",
                                            "P4.FYM", "P5.FYM", "P6.FYM"};
    std::vector<uint32_t> ids;
    ASSERT_TRUE(InThread(
        [&]
        {
            for (const std::string& name : names)
            {
                mon_tfsadd(name.c_str(), nullptr, "", reinterpret_cast<const unsigned char*>("<MS/>"), 5);
                ids.push_back(
                    g_PlaylistManager.InsertEntry(name.c_str(), 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0)
                        .dwId);
            }
        }));

    static Actor printer;
    static Actor reader;
    static std::string read;
    printer.steps[0] = [] { g_PlaylistManager.PrintPlaylist(); };
    reader.steps[0] = []
    {
        g_PlaylistManager.Lock();
        read = config_test::PlaylistNames();
        g_PlaylistManager.Unlock();
    };
    printer.Start("playlist printer");
    reader.Start("playlist reader");
    ConnectSlowPeer(printer);
    ASSERT_TRUE(PrintUntil(printer, "P0.FYM"));
    ASSERT_TRUE(reader.Step(kLineTicks)) << "the playlist's lock is held while the console waits";
    EXPECT_EQ(printer.finished, 0) << "still printing";
    EXPECT_EQ(read, "P0.FYM P1.FYM P2.FYM P3.FYM P4.FYM P5.FYM P6.FYM");
    ASSERT_TRUE(AdvanceUntil([] { return printer.finished == 1; }, names.size() * kLineTicks * 2));
    std::string expected;
    for (size_t i = 0; i < names.size(); i++)
        expected += std::to_string(i) + ") " + names[i] + "\t\t0\t0\t0\t0\t" + std::to_string(ids[i]) + "\n";
    EXPECT_EQ(s_sReceived, expected);
}

// SYSTEM.XML printed by the console's cat to a slow peer while the dimming is saved: the save
// finds the file closed (a reader holds it open only while it reads a piece), takes the card at
// once and is answered 1 while the print goes on; the card holds the new file, which is what the
// next start reads.
TEST_F(ConsoleLocksTest, ASaveRewritesTheFileTheConsolesCatIsPrinting)
{
    BootCarded();
    static Actor printer;
    static Actor saver;
    static int saved = -1;
    printer.steps[0] = [] { mon_docommand("xum -d sd cat SYSTEM.XML", 0); };
    saver.steps[0] = []
    {
        g_Peripheral.m_Light.SetMode(false, 37, true);
        saved = g_SystemFile.WriteSystem("SYSTEM.XML");
    };
    printer.Start("cat printer");
    saver.Start("saver");
    ConnectSlowPeer(printer);
    ASSERT_TRUE(PrintUntil(printer, "<DIM"));
    ASSERT_TRUE(saver.Step(4 * kLineTicks)) << "the save waits for the print";
    EXPECT_EQ(saved, 1) << "the card did not take the save";
    EXPECT_EQ(printer.finished, 0) << "still printing";
    ASSERT_TRUE(AdvanceUntil([] { return printer.finished == 1; }, 40 * kLineTicks));
    DisconnectSlowPeer();

    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    const std::string card = Mtype(image_, "/SYSTEM.XML");
    EXPECT_NE(card.find("<DIM mod=\"0\" val=\"37\"/>"), std::string::npos) << card;
    std::string listing;
    Shell("mdir -b " + Mtools(image_) + " ::/", &listing);
    EXPECT_EQ(listing.find("SYSTEM.XML.TMP"), std::string::npos) << listing;
    // What a start reads back: the card's copy.
    int level = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            g_Peripheral.m_Light.SetMode(false, 5, true);
            g_SystemFile.FromFile(nullptr);
            level = g_Peripheral.m_Light.GetSignBrightness();
        }));
    EXPECT_EQ(level, 37);
}

// A file larger than one of cat's pieces changed while cat prints its first piece, once rewritten
// whole and once with a few of its bytes written over in place (same size, same clusters): the
// print stops at the piece's end with a line that says so, rather than going on with the changed
// file's bytes, and the change took the card at once.
TEST_F(ConsoleLocksTest, CatStopsWhenTheFileChangesBetweenTwoPieces)
{
    BootCarded();
    static std::string old_text;
    for (int i = 0; old_text.size() < 5000; i++)
        old_text += "old line " + std::to_string(i) + "\r\n";
    static Actor printer;
    static Actor writer;
    static UINT printed = 0;
    static int written = -1;
    static const std::function<int()> changes[] = {
        []
        {
            const std::string new_text(5000, 'n');
            return card_rewrite_file("BIG.TXT", reinterpret_cast<const uint8_t*>(new_text.data()),
                                     static_cast<uint32_t>(new_text.size())) == FX_SUCCESS
                       ? 1
                       : 0;
        },
        []
        {
            static FX_FILE file;
            if (fx_file_open(&g_FileSystem_SD.m_Media, &file, "BIG.TXT", FX_OPEN_FOR_WRITE) != FX_SUCCESS)
                return 0;
            const bool bWritten =
                fx_file_seek(&file, 4000) == FX_SUCCESS && fx_file_write(&file, "NEW", 3) == FX_SUCCESS;
            return fx_file_close(&file) == FX_SUCCESS && bWritten ? 1 : 0;
        },
    };
    for (int round = 0; round < 2; round++)
    {
        printer.steps[round] = [] { printed = g_FileSystem_SD.cat("BIG.TXT"); };
        writer.steps[round] = [round] { written = changes[round](); };
    }
    printer.Start("cat printer");
    writer.Start("rewriter");
    for (int round = 0; round < 2; round++)
    {
        ASSERT_TRUE(InThread(
            []
            {
                ASSERT_EQ(card_rewrite_file("BIG.TXT", reinterpret_cast<const uint8_t*>(old_text.data()),
                                            static_cast<uint32_t>(old_text.size())),
                          FX_SUCCESS);
            }));
        ConnectSlowPeer(printer);
        ASSERT_TRUE(PrintUntil(printer, "old line 1\r\n")) << round;
        ASSERT_TRUE(writer.Step(2 * kLineTicks)) << "the change waits for the print, round " << round;
        EXPECT_EQ(written, 1) << round;
        ASSERT_TRUE(AdvanceUntil([round] { return printer.finished == round + 1; }, 400 * kLineTicks))
            << round;
        EXPECT_EQ(printed, FS_SD_CHANGED) << round;
        EXPECT_EQ(s_sReceived,
                  "\r\n" + old_text.substr(0, 2048) + "\r\nBIG.TXT changed while it was printed: stopped\r\n")
            << round;
    }
}

// A folder listed by ls to a slow peer: the card shell's lock is free meanwhile (the heartbeat's
// card check and every other shell command wait for it).
TEST_F(ConsoleLocksTest, AFolderListedToASlowConsoleLeavesTheShellFree)
{
    BootCarded();
    ASSERT_TRUE(InThread(
        []
        {
            for (int i = 0; i < 6; i++)
                card_rewrite_file(("LS" + std::to_string(i) + ".TXT").c_str(),
                                  reinterpret_cast<const uint8_t*>("x"), 1);
        }));
    static Actor printer;
    static Actor finder;
    static UINT found = 99;
    printer.steps[0] = [] { g_FileSystem_SD.ls(); };
    finder.steps[0] = []
    {
        static FILESYSTEM_SD_FILE_INFO info;
        found = g_FileSystem_SD.find(&info, "LS5.TXT");
    };
    printer.Start("ls printer");
    finder.Start("finder");
    ConnectSlowPeer(printer);
    ASSERT_TRUE(PrintUntil(printer, "Name\r\n"));
    ASSERT_TRUE(finder.Step(kLineTicks)) << "the shell's lock is held while the console waits";
    EXPECT_EQ(found, static_cast<UINT>(FX_SUCCESS));
    EXPECT_EQ(printer.finished, 0) << "still printing";
    ASSERT_TRUE(AdvanceUntil([] { return printer.finished == 1; }, 100 * kLineTicks));
    for (int i = 0; i < 6; i++)
        EXPECT_NE(s_sReceived.find("  LS" + std::to_string(i) + ".TXT\r\n"), std::string::npos)
            << s_sReceived;
}

// A debug line echoed to a slow console: the line is on the card and the debug log's lock given
// back before the echo goes out, so another thread's debug line is written meanwhile.
TEST_F(ConsoleLocksTest, ADebugLineEchoedToASlowConsoleLeavesTheLogFree)
{
    BootCarded();
    CDebugLogger& log = g_Log.m_DebugLogger;
    log.m_bEnabled = 1;
    log.m_bSerialEcho = 1;
    static Actor printer;
    static Actor writer;
    printer.steps[0] = []
    { g_Log.m_DebugLogger.Write("echoed one\r\necho two\r\necho three\r\necho four\r\n", false); };
    writer.steps[0] = [] { g_Log.m_DebugLogger.Write("written meanwhile\r\n", false); };
    printer.Start("debug printer");
    writer.Start("debug writer");
    ConnectSlowPeer(printer);
    ASSERT_TRUE(PrintUntil(printer, "echoed one\r\n"));
    // The other line is not echoed: its echo would wait for the monitor, whose call the slow
    // console holds (the console's output is one monitor call).
    log.m_bSerialEcho = 0;
    ASSERT_TRUE(writer.Step(kLineTicks)) << "the debug log's lock is held while the console waits";
    EXPECT_EQ(printer.finished, 0) << "still echoing";
    ASSERT_TRUE(AdvanceUntil([] { return printer.finished == 1; }, 10 * kLineTicks));
    EXPECT_EQ(s_sReceived, "echoed one\r\necho two\r\necho three\r\necho four\r\n");
    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    const std::string file = Mtype(image_, "/Debug.log");
    EXPECT_NE(file.find("echoed one\r\necho two\r\necho three\r\necho four\r\nwritten meanwhile\r\n"),
              std::string::npos)
        << file;
}

// A debug line that cannot be written (no card) reported to a slow console: the report goes out
// once the debug log's lock is given back, so another thread takes the lock meanwhile (here to
// open the log, which without a card says nothing).
TEST_F(ConsoleLocksTest, ADebugWriteFailureReportedToASlowConsoleLeavesTheLogFree)
{
    Boot();
    g_Log.m_DebugLogger.m_bEnabled = 1;
    static Actor printer;
    static Actor opener;
    printer.steps[0] = [] { g_Log.m_DebugLogger.Write("not written\r\n", false); };
    opener.steps[0] = [] { g_Log.m_DebugLogger.OpenLog(); };
    printer.Start("debug reporter");
    opener.Start("debug opener");
    ConnectSlowPeer(printer);
    ASSERT_TRUE(PrintUntil(printer, "Failed to write to debug log!"));
    ASSERT_TRUE(opener.Step(kLineTicks / 5)) << "the debug log's lock is held while its failure is reported";
    EXPECT_EQ(printer.finished, 0) << "still reporting";
    ASSERT_TRUE(AdvanceUntil([] { return printer.finished == 1; }, 10 * kLineTicks));
    EXPECT_EQ(s_sReceived, "Failed to write to debug log! err=23\r\n");
}
