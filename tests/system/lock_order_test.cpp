// The shared locks in the booted firmware: a playlist change waiting to save leaves the playlist
// free, a thread holding shared buffer 1 may change the playlist meanwhile, and a console command
// waiting for buffer 1 leaves the monitor free for the buffer's holder. Each case deadlocked
// when a lock was held while its holder waited for one taken before it elsewhere.
#include "config_helpers.h"

#include "shared_buffers.h"
#include "tx_host.h"

#include <string>

using namespace config_test;

namespace
{

// A kernel thread running one step of the test at a time: each step is started by the test and
// marks its end, so the test can see which steps are still waiting.
struct Actor
{
    TX_THREAD thread{};
    std::function<void()> steps[4];
    volatile int started = 0;
    volatile int finished = 0;

    static void Entry(ULONG_PTR input)
    {
        Actor* a = reinterpret_cast<Actor*>(input);
        for (int i = 0; i < 4 && a->steps[i]; i++)
        {
            while (a->started <= i)
                tx_thread_sleep(1);
            a->steps[i]();
            a->finished = i + 1;
        }
        for (;;)
            tx_thread_sleep(100);
    }

    void Start(const char* szName)
    {
        txhost::with_cpu(
            [&]
            {
                tx_thread_create(&thread, szName, Entry, reinterpret_cast<ULONG_PTR>(this), nullptr, 0, 20,
                                 20, TX_NO_TIME_SLICE, TX_AUTO_START);
            });
    }

    // Starts the next step and advances time until it has ended; false when it has not within
    // the ticks given (it is then waiting for a lock).
    bool Step(uint64_t max_ticks = 500)
    {
        const int n = started + 1;
        started = n;
        return txhost::advance_until([this, n] { return finished >= n; }, max_ticks);
    }
};

uint32_t Insert(const char* szName)
{
    return g_PlaylistManager.InsertEntry(szName, 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0, nullptr);
}

// Keeps the display from loading messages (it would play the test's entries and drop those it
// cannot show): a thread takes its load lock for good.
void HoldTheDisplay()
{
    static Actor display;
    display.steps[0] = [] { tx_mutex_get(&g_Display.m_LoadNextMutex, TX_WAIT_FOREVER); };
    display.Start("display stopper");
    ASSERT_TRUE(display.Step(1000));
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
