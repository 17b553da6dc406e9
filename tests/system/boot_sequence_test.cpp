// The boot sequence of the whole firmware in virtual time: with a card it is mounted, "RESET" is
// logged on it, the system files are mirrored with the flash's times and the card stays clean;
// without a card, or with the card switched off, everything stays in the flash; the wait for the
// display and the network lasts at least 2 s and at most 120 s; the address switch's special
// start-ups (factory reset, new identity, test pattern); the run-time state comes back.
#include "card_firmware_test.h"
#include "firmware_state.h"

#include "Managers.h"
#include "mon_services.h"

#include <algorithm>
#include <cstring>
#include <regex>

using namespace testsupport;

namespace
{

class BootSequenceTest : public CardFirmwareTest
{
  protected:
    std::string CardImage() const { return StateDir() + "/sdcard.img"; }

    // Boots without advancing time: what the test stores now is there when the boot begins.
    void BootStopped(Options options)
    {
        options.until_steady = false;
        Boot(options);
    }
    void RunToSteadyState() { ASSERT_TRUE(AdvanceUntil(BootCompleted, 200 * 100)) << ConsoleText(); }

    static int PutFlash(const char* szName, const std::string& data, const char* szFlags = "")
    {
        int result = -99;
        txhost::with_cpu([&] { result = PutFlashFile(szName, data, szFlags); });
        return result;
    }
    // The card's time stamp of a file as UTC seconds (0 when missing).
    static uint32_t CardTime(const char* szName)
    {
        uint32_t dwTime = 0;
        EXPECT_TRUE(InThread([&] { dwTime = FileTime(&g_FileSystem_SD.m_Media, szName); }));
        return dwTime;
    }
    static void FlushCard()
    {
        EXPECT_TRUE(InThread([] { fx_media_flush(&g_FileSystem_SD.m_Media); }));
    }
    static bool Logged(int nType, const char* szText) { return LogCount(nType, szText) > 0; }
};

const char* const kMirrored[] = {"CONFIG.XML", "RW7305916.EXE", "SYSTEM.XML", "GUID.DAT"};

} // namespace

TEST_F(BootSequenceTest, WithACardTheSystemFilesAreMirroredWithTheFlashTimes)
{
    Options options;
    options.card = true;
    BootStopped(options);
    // The boot's progress: three dots, the card's first format, the rest after "RESET".
    ASSERT_TRUE(AdvanceUntil([this] { return std::regex_search(ConsoleText(), std::regex("\\.{15}\r\n")); },
                             60 * 100))
        << ConsoleText();
    const uint64_t dwSystemFilesDone = txhost::ticks();
    // The display is ready once its start-up pages are through.
    ASSERT_TRUE(AdvanceUntil([] { return g_Display.m_bBootDone != 0; }, 60 * 100));
    const uint64_t dwPagesDone = txhost::ticks();
    RunToSteadyState();
    const uint64_t dwWaited = txhost::ticks() - dwSystemFilesDone;
    EXPECT_GE(dwWaited, 200u) << "the wait lasts at least 2 s";
    EXPECT_LT(txhost::ticks() - std::max(dwPagesDone, dwSystemFilesDone + 200), 100u)
        << "and ends once display and network are ready";
    const std::string console = ConsoleText();
    EXPECT_TRUE(
        std::regex_search(console, std::regex("Executing RW7305916\\.\\.\\.[^.]*SUCCESSFUL RE-FORMAT![^.]*"
                                              "\\.{15}\r\n")))
        << console;

    EXPECT_EQ(g_SystemManager.IsCardReady(), 1);
    EXPECT_TRUE(Logged(1, "RESET"));
    FlushCard();
    const std::string image = CardImage();
    for (const char* szName : kMirrored)
    {
        SCOPED_TRACE(szName);
        EXPECT_EQ(Mtype(image, std::string("/") + szName), FlashFile(szName));
        const int64_t qwFlash = tfshdr_mtime(mon_tfsstat(szName));
        EXPECT_LE(std::llabs(static_cast<int64_t>(CardTime(szName)) - qwFlash), 2) << "the flash file's time";
    }
    EXPECT_NE(Mtype(image, "/LOG.XML").find("code=\"1\" ds=\"RESET\""), std::string::npos);
    EXPECT_EQ(g_WebClientManager.m_szGuid, FlashFile("GUID.DAT"));
    for (const char* szName : {"STATUS.XML", "DIAGNOSTICS.XML", "DIRECTORY.XML"})
        EXPECT_NE(FlashFile(szName), "<missing>") << szName;
    EXPECT_TRUE(FsckClean(image));

    // Steady state: the heartbeat keeps the watchdog quiet.
    Advance(60 * 100);
    EXPECT_FALSE(RestartRequest().has_value());
}

TEST_F(BootSequenceTest, WithoutACardEverythingStaysInTheFlash)
{
    Boot();
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0);
    EXPECT_TRUE(Logged(1, "RESET"));
    EXPECT_NE(FlashFile("LOG.XML").find("ds=\"RESET\""), std::string::npos);
    EXPECT_EQ(FlashFile("GUID.DAT").size(), 36u);
    EXPECT_NE(FlashFile("SYSTEM.XML"), "<missing>");
}

// "sdmode" 10: the card is never mounted (a new card stays blank).
TEST_F(BootSequenceTest, SyncModeTenNeverMountsTheCard)
{
    Options options;
    options.card = true;
    BootStopped(options);
    ASSERT_EQ(PutFlash("CONFIG.XML", "<CFG sdmode=\"10\"></CFG>", "p"), 0);
    RunToSteadyState();
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0);
    EXPECT_EQ(PartitionStart(CardImage()), 0u) << "the new card was never formatted";
}

// "sdmode" 2: the card is mounted and takes the log, but nothing is mirrored.
TEST_F(BootSequenceTest, SyncModeTwoLogsOnTheCardAndMirrorsNothing)
{
    Options options;
    options.card = true;
    BootStopped(options);
    ASSERT_EQ(PutFlash("CONFIG.XML", "<CFG sdmode=\"2\"></CFG>", "p"), 0);
    ASSERT_EQ(PutFlash("KEY.XML", "<KEY/>"), 0);
    RunToSteadyState();
    EXPECT_EQ(g_SystemManager.IsCardReady(), 1);
    int nSync = 0;
    ASSERT_TRUE(InThread([&] { nSync = g_SystemManager.Sync_SDCard_File("KEY.XML"); }));
    EXPECT_EQ(nSync, SYNC_NOTHING_DONE);
    FlushCard();
    EXPECT_NE(Mtype(CardImage(), "/LOG.XML").find("ds=\"RESET\""), std::string::npos);
    for (const char* szName : {"CONFIG.XML", "RW7305916.EXE", "GUID.DAT", "KEY.XML"})
        EXPECT_EQ(Mtype(CardImage(), std::string("/") + szName).rfind("<mtype failed", 0), 0u) << szName;
}

// Address 254: every flash file but the firmware goes, the factory configuration is written and
// read, the card is formatted anew after it was mounted, and the boot goes on.
TEST_F(BootSequenceTest, AddressTwoFiftyFourResetsToTheFactoryState)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 200000, 233, "-F 16 -s 8");
    WriteFile(dir_ + "/keep", "on the card before");
    ASSERT_EQ(Shell("mcopy " + Mtools(image) + " " + Quote(dir_ + "/keep") + " ::/KEEP.TXT"), 0);
    Options options;
    options.card = true;
    options.card_image = image;
    options.address = 254;
    BootStopped(options);
    ASSERT_EQ(PutFlash("OLD.FYM", "<MS/>"), 0);
    ASSERT_EQ(PutFlash("CONFIG.XML", "<CFG ds=\"Mine\"><ADDR sw=\"5\"/></CFG>", "p"), 0);
    RunToSteadyState();
    EXPECT_NE(ConsoleText().find("Address 0xFE - reset controller to factory state\n"), std::string::npos);
    EXPECT_EQ(FlashFile("OLD.FYM"), "<missing>");
    EXPECT_NE(FlashFile("RW7305916.EXE"), "<missing>");
    EXPECT_EQ(FlashFile("CONFIG.XML").rfind("<CFG type=\"64x256RGB16M.PLARN.Xum\" ds=\"Xum Display\"", 0),
              0u);
    EXPECT_STREQ(g_ConfigFile.m_Config.m_szDisplayName, "Xum Display") << "the factory file's display name";
    EXPECT_EQ(g_Peripheral.m_Address.m_byConfiguredAddress, 0);
    FlushCard();
    EXPECT_EQ(Mtype(image, "/KEEP.TXT").rfind("<mtype failed", 0), 0u) << "the card was formatted";
    EXPECT_EQ(Mtype(image, "/CONFIG.XML"), FlashFile("CONFIG.XML"));
    EXPECT_TRUE(FsckClean(image));
}

// Address 249 without a card: the flash copies of the key and the identity go; a new identity
// is made.
TEST_F(BootSequenceTest, AddressTwoFortyNineMakesANewIdentity)
{
    Options options;
    options.address = 249;
    BootStopped(options);
    const std::string old = "0123abcd-4567-89AB-CDEF-0123456789AB";
    ASSERT_EQ(PutFlash("GUID.DAT", old), 0);
    ASSERT_EQ(PutFlash("KEY.XML", "<KEY/>"), 0);
    RunToSteadyState();
    EXPECT_NE(ConsoleText().find("Address 0xF9 - Delete GUID.DAT and KEY.XML files\n"), std::string::npos);
    EXPECT_EQ(FlashFile("KEY.XML"), "<missing>");
    const std::string guid = FlashFile("GUID.DAT");
    EXPECT_EQ(guid.size(), 36u);
    EXPECT_NE(guid, old);
    EXPECT_EQ(g_WebClientManager.m_szGuid, guid);
}

TEST_F(BootSequenceTest, AddressZeroShowsTheTestPattern)
{
    Options options;
    options.address = 0;
    Boot(options);
    EXPECT_EQ(g_Display.m_byMode, 6);
}

// A network that never comes up holds the boot for 120 s, no longer.
TEST_F(BootSequenceTest, TheWaitEndsAfterTwoMinutesWithoutANetwork)
{
    BootStopped(Options{});
    g_Enet.m_dwIpAddress = 0; // no static address, and DHCP never completes
    g_Comm.m_pfnEthernetLink = nullptr; // nor does the link bring one
    ASSERT_TRUE(AdvanceUntil([this] { return ConsoleText().find(".\r\n") != std::string::npos; }, 60 * 100));
    const uint64_t dwStart = txhost::ticks();
    ASSERT_TRUE(AdvanceUntil(BootCompleted, 130 * 100));
    const uint64_t dwWaited = txhost::ticks() - dwStart;
    EXPECT_GE(dwWaited, 11900u);
    EXPECT_LE(dwWaited, 12100u);
}

// The run-time state saved by the last run comes back at boot.
TEST_F(BootSequenceTest, TheSavedStateComesBack)
{
    BootStopped(Options{});
    ASSERT_EQ(PutFlash("SYSTEM.XML",
                       "<SYS>\r\n<DIM mod=\"0\" val=\"30\"/>\r\n<DSP mod=\"1\" tp=\"0\" src=\"1\"/>\r\n"
                       "<SCH name=\"\" tstamp=\"0\"/>\r\n<ADDR dhcp=\"\" ip=\"10.0.0.9\" pri=\"0.0.0.0\" "
                       "rtime=\"0\"/>\r\n</SYS>"),
              0);
    RunToSteadyState();
    EXPECT_EQ(g_Display.m_byMode, 1);
    EXPECT_EQ(g_Display.m_byModeSource, 1);
    EXPECT_EQ(g_Peripheral.m_Light.GetMode(), 0);
    EXPECT_EQ(g_Peripheral.m_Light.m_byManualLevel, 30);
    EXPECT_EQ(g_Enet.m_abPublicIp[3], 9);
}

// The automatic reboot configured for two minutes ahead restarts the controller then, not before.
TEST_F(BootSequenceTest, TheAutomaticRebootComesAtItsTime)
{
    BootStopped(Options{});
    struct tm now = {};
    txhost::with_cpu([&] { mon_gettime(&now); });
    // The next whole minute at least two minutes ahead.
    const time_t tNow = timegm(&now);
    const time_t tReset = (tNow + 120 + 59) / 60 * 60;
    struct tm reset = {};
    gmtime_r(&tReset, &reset);
    char szConfig[256];
    snprintf(szConfig, sizeof szConfig,
             "<CFG><TIME dst=\"0\" zn=\"0\"/><AUTORESET startdate=\"%d/%d/%02d\" resettime=\"%d:%02d\" "
             "frequencydays=\"1\"/></CFG>",
             reset.tm_mon + 1, reset.tm_mday, reset.tm_year % 100, reset.tm_hour, reset.tm_min);
    ASSERT_EQ(PutFlash("CONFIG.XML", szConfig, "p"), 0);
    RunToSteadyState();
    const uint64_t dwBefore = static_cast<uint64_t>(tReset - tNow - 1) * 100;
    Advance(dwBefore - txhost::ticks());
    EXPECT_FALSE(RestartRequest().has_value()) << "not before its time";
    ASSERT_TRUE(AdvanceUntil([this] { return RestartRequest().has_value(); }, 62 * 100));
    EXPECT_EQ(RestartRequest()->kind, MonitorRestartKind::Restart);
    EXPECT_EQ(RestartRequest()->reason, 1);
    EXPECT_LE(txhost::ticks(), static_cast<uint64_t>(tReset - tNow + 60) * 100);
    EXPECT_TRUE(Logged(2, "AUTO RESET TRIGGERED"));
}

// The diagnostics database follows the module interface the display logic reports.
TEST_F(BootSequenceTest, TheModuleLinkLogicChoosesTheDiagnosticsDatabase)
{
    Boot();
    EXPECT_EQ(g_DiagDB.m_bSarnik4Database, 1);
    const auto objects = txhost::created_objects();
    EXPECT_NE(std::find(objects.begin(), objects.end(), "mutex:SK4_DIAG_MUTEX"), objects.end());
    EXPECT_EQ(std::find(objects.begin(), objects.end(), "mutex:DIAG_MUTEX"), objects.end());
}

TEST_F(BootSequenceTest, WithoutTheModuleLinkLogicTheOlderDatabaseIsMade)
{
    Options options;
    options.link_logic = false;
    Boot(options);
    EXPECT_EQ(g_DiagDB.m_bSarnik4Database, 0);
    const auto objects = txhost::created_objects();
    EXPECT_NE(std::find(objects.begin(), objects.end(), "mutex:DIAG_MUTEX"), objects.end());
    // The display-driver poll and the grading stay unstarted: health values 0 and 1, graded
    // locally (remote writes refused), and ten minutes pass without a grading entry (once
    // started, the grading would run on its timer every five seconds).
    for (const char* name : {"thread:Diagnostics Tasks", "timer:Diagnostic Timer",
                             "flags:DIAGNOSTIC_EVENT_FLAGS", "flags:DD_EVENT_FLAGS"})
        EXPECT_EQ(std::find(objects.begin(), objects.end(), name), objects.end()) << name;
    EXPECT_EQ(g_DiagDB.m_bLocalGrading, 1);
    Advance(600 * 100);
    EXPECT_EQ(g_DiagDB.m_DisplayStatus.m_byCritical, 0);
    EXPECT_EQ(g_DiagDB.m_DisplayStatus.m_dwLevel, 1u);
    for (int i = 0; const CLogEntry* e = g_Log.GetRecent(i); i++)
        EXPECT_NE(e->m_byType, 21) << e->m_szText;
    for (const std::string& object : txhost::created_objects())
        EXPECT_EQ(object.find("DIAGNOSTIC"), std::string::npos) << object;
}

// The console's listings walk the kernel's rings once round: every thread and every mutex once;
// a semaphore listing whose first semaphore does not exist (the Ethernet driver's is made with
// the network) reports the status and stops.
TEST_F(BootSequenceTest, ConsoleListingsWalkTheRingsOnce)
{
    Boot();
    const size_t from = ConsoleText().size();
    ASSERT_TRUE(InThread(
        [&]
        {
            g_SystemManager.DisplayThreadsStat();
            g_SystemManager.DisplayMutexStats();
            g_SystemManager.DisplaySemaphoreStats();
            g_SystemManager.GetHeapUsage();
        }));
    const std::string text = ConsoleText().substr(from);
    auto count = [&text](const std::string& piece)
    {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            n++;
        return n;
    };
    for (const char* thread : {"System Management Task", "Render Task", "Comm Tasks", "Schedule Task"})
        EXPECT_EQ(count(std::string("name = ") + thread + "\n\r"), 1u) << thread << "\n" << text;
    for (const char* mutex : {"PlaylistManagerMutex", "DirectoryFileMutex", "Buff1 Mutex", "LoadNextMutex"})
        EXPECT_EQ(count(std::string("name = ") + mutex + "\n\r"), 1u) << mutex;
    EXPECT_EQ(count("Get Semaphore Stat = "), 1u);
    EXPECT_NE(text.find("Used = "), std::string::npos) << "the heap figures (host addresses: not checked)";
}
