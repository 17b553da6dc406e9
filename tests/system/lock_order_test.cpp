// The shared locks in the booted firmware: a playlist change waiting to save leaves the playlist
// free, a thread holding shared buffer 1 may change the playlist meanwhile, and a console command
// waiting for buffer 1 leaves the monitor free for the buffer's holder. Each case deadlocked
// when a lock was held while its holder waited for one taken before it elsewhere.
#include "actor.h"
#include "config_helpers.h"

#include "shared_buffers.h"
#include "tx_host.h"

#include <string>

using namespace config_test;
using system_test::Actor;
using system_test::HoldTheDisplay;

namespace
{

uint32_t Insert(const char* szName)
{
    return g_PlaylistManager.InsertEntry(szName, 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0).dwId;
}

} // namespace

TEST_F(FirmwareTest, APlaylistChangeWaitingToSaveLeavesThePlaylistFreeAndTheBufferHolderMayChangeIt)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));
    HoldTheDisplay();
    ASSERT_TRUE(RunInThread([] { g_PlaylistManager.RemoveAllEntries(); }));
    for (const char* name : {"CHANGED.FYM", "HOLDER.FYM"})
        ASSERT_EQ(PutFlashFile(name, "<MS/>"), 0);

    static Actor holder;  // holds shared buffer 1, as a peer's upload does
    static Actor changer; // adds an entry: its save waits for the buffer
    static Actor reader;  // walks the playlist meanwhile
    static uint32_t dwChanged = 0, dwHolders = 0;
    static std::string read;
    holder.steps[0] = [] { GetBuffer1(); };
    holder.steps[1] = [] { dwHolders = Insert("HOLDER.FYM"); };
    holder.steps[2] = [] { PutBuffer1(); };
    changer.steps[0] = [] { dwChanged = Insert("CHANGED.FYM"); };
    reader.steps[0] = []
    {
        g_PlaylistManager.Lock();
        read = PlaylistNames();
        g_PlaylistManager.Unlock();
    };
    holder.Start("buffer holder");
    changer.Start("playlist changer");
    reader.Start("playlist reader");

    ASSERT_TRUE(holder.Step());
    EXPECT_FALSE(changer.Step()) << "the change is saved only once the buffer is free";
    ASSERT_TRUE(reader.Step()) << "the playlist is free while the change waits to save";
    EXPECT_EQ(read, "CHANGED.FYM");
    ASSERT_TRUE(holder.Step()) << "the buffer's holder changes the playlist meanwhile";
    EXPECT_NE(dwHolders, 0u);
    EXPECT_EQ(changer.finished, 0);
    ASSERT_TRUE(holder.Step());
    ASSERT_TRUE(AdvanceUntil([] { return changer.finished == 1; }, 500));
    EXPECT_NE(dwChanged, 0u);
    const std::string file = FlashFile("PLAYLIST.XML");
    EXPECT_NE(file.find("CHANGED.FYM"), std::string::npos) << file;
    EXPECT_NE(file.find("HOLDER.FYM"), std::string::npos) << file;
}

TEST_F(FirmwareTest, AConsoleCommandWaitingForBufferOneLeavesTheMonitorToTheBuffersHolder)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));
    HoldTheDisplay();
    ASSERT_TRUE(RunInThread([] { g_PlaylistManager.RemoveAllEntries(); }));
    ASSERT_EQ(PutFlashFile("TYPED.FYM", "<MS/>"), 0);

    static Actor holder;  // holds shared buffer 1 and then prints through the monitor
    static Actor console; // runs "playlist add" as the console does, inside the monitor's call
    holder.steps[0] = [] { GetBuffer1(); };
    holder.steps[1] = [] { mon_printf("the holder prints\r\n"); };
    holder.steps[2] = [] { PutBuffer1(); };
    console.steps[0] = [] { mon_docommand("playlist add TYPED.FYM", 0); };
    holder.Start("buffer holder");
    console.Start("console");

    ASSERT_TRUE(holder.Step());
    EXPECT_FALSE(console.Step()) << "the command's save waits for the buffer";
    ASSERT_TRUE(holder.Step()) << "the monitor is free while the command waits";
    ASSERT_TRUE(holder.Step());
    ASSERT_TRUE(AdvanceUntil([] { return console.finished == 1; }, 500));
    EXPECT_NE(ConsoleText().find("the holder prints"), std::string::npos);
    EXPECT_NE(FlashFile("PLAYLIST.XML").find("TYPED.FYM"), std::string::npos);
}
