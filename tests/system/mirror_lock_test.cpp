// The mirror of the system files between the flash and the card meets a CONFIG.XML commit: a
// synchronisation that holds the mirror's lock and waits for shared buffer 1 to copy the card's
// file, while a Kest host's CONFIG.XML commit that got the buffer first goes on to mirror the new
// file. Both finish, and each file ends as its operation made it. It deadlocked while the commit
// mirrored with buffer 1 still held.
#include "actor.h"
#include "card_firmware_test.h"
#include "firmware_state.h"
#include "kest_app_stack.h"

#include "Managers.h"
#include "card_files.h"
#include "mon_services.h"
#include "sd_logic.h"
#include "shared_buffers.h"

#include <string>
#include <vector>

using namespace testsupport;
using system_test::Actor;

namespace
{

std::string s_config; // the factory CONFIG.XML with another display name

class MirrorLockTest : public CardFirmwareTest
{
};

} // namespace

TEST_F(MirrorLockTest, ACardSyncWaitingForBufferOneAndAConfigCommitHoldingItBothFinish)
{
    BootCardInSlot(dir_ + "/card.img");
    static kesttest::Stack kest;
    kest.app.m_bAuthenticated = 1;
    const std::string card_copy = "the card's copy, newer and longer";
    s_config = FlashFile("CONFIG.XML");
    const size_t at = s_config.find("Xum Display");
    ASSERT_NE(at, std::string::npos) << s_config;
    s_config.replace(at, 11, "Mirror Test");
    ASSERT_TRUE(InThread(
        [&]
        {
            // Both ways: a card copy that differs is taken into the flash.
            g_SystemManager.m_dwSyncMode = 0;
            PutFlashFile("MIRROR.TXT", "the flash's copy");
            ASSERT_EQ(card_rewrite_file("MIRROR.TXT", reinterpret_cast<const uint8_t*>(card_copy.data()),
                                        static_cast<uint32_t>(card_copy.size())),
                      FX_SUCCESS);
            // One block of the whole file.
            const uint32_t size = static_cast<uint32_t>(s_config.size());
            ASSERT_EQ(kest.Answer(kesttest::UploadOpenRequest("CONFIG.XML", size, static_cast<uint16_t>(size))), 0)
                << "the upload did not open";
        }));

    static Actor holder;    // holds buffer 1 while the other two line up for it
    static Actor committer; // the host's last CONFIG.XML block: the commit takes buffer 1 first
    static Actor syncer;    // a synchronisation that reads the card's copy through buffer 1
    static int synced = -1;
    holder.steps[0] = [] { GetBuffer1(); };
    holder.steps[1] = [] { PutBuffer1(); };
    static uint8_t committed = 0xFF;
    committer.steps[0] = [] { committed = kest.Answer(kesttest::UploadBlockRequest(1, s_config)); };
    syncer.steps[0] = [] { synced = g_SystemManager.Sync_SDCard_File("MIRROR.TXT"); };
    holder.Start("buffer holder");
    committer.Start("config commit");
    syncer.Start("card sync");

    ASSERT_TRUE(holder.Step());
    EXPECT_FALSE(committer.Step()) << "the commit waits for buffer 1";
    EXPECT_FALSE(syncer.Step()) << "the sync waits for buffer 1 with the mirror's lock";
    ASSERT_TRUE(holder.Step());
    EXPECT_TRUE(AdvanceUntil([] { return committer.finished == 1 && syncer.finished == 1; }, 3000))
        << "the commit and the sync wait for each other";

    EXPECT_EQ(synced, SYNC_TAKEN_FROM_CARD);
    EXPECT_EQ(FlashFile("MIRROR.TXT"), card_copy);
    EXPECT_EQ(static_cast<int>(committed), 0);
    EXPECT_EQ(FlashFile("CONFIG.XML"), s_config);
    std::string card_config(65536, '\0');
    uint32_t read = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            ASSERT_EQ(card_read_file("CONFIG.XML", reinterpret_cast<uint8_t*>(card_config.data()),
                                     static_cast<uint32_t>(card_config.size()), &read),
                      CARD_FILE_OK);
        }));
    card_config.resize(read);
    EXPECT_EQ(card_config, s_config) << "the committed CONFIG.XML reached the card";
}

// A reader keeps the card's copy of a mirrored file open past both of the mirror's waits (the
// rewrite's and the delete's): the copy is stale, logged once however often it fails, and the
// next mirror operation, of another file, makes it current once the reader has let it go. It
// stayed stale before, where a later start that mirrors both ways could take it back.
TEST_F(MirrorLockTest, ACardCopyAReaderKeptStaleIsMadeCurrentByTheNextMirrorPass)
{
    BootCardInSlot(dir_ + "/card.img");
    auto card_copy = [](const char* name)
    {
        std::string data(4096, '\0');
        uint32_t read = 0;
        EXPECT_TRUE(
            InThread([&] { card_read_file(name, reinterpret_cast<uint8_t*>(data.data()), 4096, &read); }));
        data.resize(read);
        return data;
    };
    ASSERT_TRUE(InThread(
        [&]
        {
            g_SystemManager.m_dwSyncMode = SYSTEM_SYNC_FLASH_FIRST;
            PutFlashFile("KEY.XML", "the old key");
            PutFlashFile("OTHER.TXT", "another file");
            ASSERT_EQ(g_SystemManager.Write_SDCard_File("KEY.XML"), 1);
            PutFlashFile("KEY.XML", "the new key, longer");
        }));
    ASSERT_EQ(card_copy("KEY.XML"), "the old key");

    static Actor reader; // the console's cat on a slow console
    static FX_FILE file;
    reader.steps[0] = []
    { ASSERT_EQ(fx_file_open(&g_FileSystem_SD.m_Media, &file, "KEY.XML", FX_OPEN_FOR_READ), FX_SUCCESS); };
    reader.steps[1] = [] { fx_file_close(&file); };
    reader.Start("slow reader");
    ASSERT_TRUE(reader.Step());
    const int logged = LogCount(11, "SDCARD MIRROR ERROR = 6 KEY.XML");
    for (int pass = 0; pass < 2; pass++)
    {
        int written = -1;
        ASSERT_TRUE(InThread([&] { written = g_SystemManager.Write_SDCard_File("KEY.XML"); }));
        EXPECT_EQ(written, 0);
        EXPECT_EQ(card_copy("KEY.XML"), "the old key") << "the reader held it";
    }
    EXPECT_EQ(LogCount(11, "SDCARD MIRROR ERROR = 6 KEY.XML"), logged + 1) << "logged once";

    ASSERT_TRUE(reader.Step());
    int written = -1;
    ASSERT_TRUE(InThread([&] { written = g_SystemManager.Write_SDCard_File("OTHER.TXT"); }));
    EXPECT_EQ(written, 1);
    EXPECT_EQ(card_copy("OTHER.TXT"), "another file");
    EXPECT_EQ(card_copy("KEY.XML"), "the new key, longer") << "the next pass made the stale copy current";
}

// A card copy that is the flash file already (its bytes, size and time, to the two seconds the
// card's entries keep: also for a flash file of an odd second) is left as it is by the mirror, as
// every start mirrors the same files: no block is written and a reader of it sees no change. A
// copy that differs in any of them is made the flash file again.
TEST_F(MirrorLockTest, OnlyACardCopyThatIsNotTheFlashFileIsWrittenAgain)
{
    BootCardInSlot(dir_ + "/card.img");
    const std::string flash = "the flash's copy";
    struct Case
    {
        const char* what;
        std::string card; // the card's copy before the mirror
        bool flash_time;  // stamped with the flash file's time
        bool written;     // written again by the mirror
        int odd = -1;     // the flash file's time on an even second (0) or an odd one (1)
    };
    const Case cases[] = {
        {"the flash file already, of an even second", flash, true, false, 0},
        {"the flash file already, of an odd second", flash, true, false, 1},
        {"other bytes of the same length and time", "the card's copy!", true, true},
        {"the same bytes and another time", flash, false, true},
        {"the bytes and one more", flash + "x", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ULONG64 before = 0, after = 0;
        uint64_t blocks = 0;
        int written = -1;
        std::string data(64, '\0');
        uint32_t read = 0;
        UINT year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        UINT want_year = 0, want_month = 0, want_day = 0, want_hour = 0, want_minute = 0, want_second = 0;
        auto entry_time = [](UINT& y, UINT& mo, UINT& d, UINT& h, UINT& mi, UINT& s)
        {
            UINT attributes = 0;
            ULONG size = 0;
            EXPECT_EQ(fx_directory_information_get(&g_FileSystem_SD.m_Media, "MIRROR.TXT", &attributes, &size,
                                                   &y, &mo, &d, &h, &mi, &s),
                      FX_SUCCESS);
        };
        auto version = []
        {
            FX_FILE file;
            EXPECT_EQ(fx_file_open(&g_FileSystem_SD.m_Media, &file, "MIRROR.TXT", FX_OPEN_FOR_READ),
                      FX_SUCCESS);
            const ULONG64 v = file.fx_file_version;
            fx_file_close(&file);
            return v;
        };
        ASSERT_TRUE(InThread(
            [&]
            {
                g_SystemManager.m_dwSyncMode = SYSTEM_SYNC_FLASH_FIRST;
                ASSERT_EQ(PutFlashFile("MIRROR.TXT", flash), 0);
                if (c.odd >= 0 && static_cast<int>(tfshdr_mtime(mon_tfsstat("MIRROR.TXT")) % 2) != c.odd)
                {
                    tx_thread_sleep(100); // a second later
                    ASSERT_EQ(PutFlashFile("MIRROR.TXT", flash + "-"), 0);
                    ASSERT_EQ(PutFlashFile("MIRROR.TXT", flash), 0);
                }
                if (c.odd >= 0)
                    ASSERT_EQ(static_cast<int>(tfshdr_mtime(mon_tfsstat("MIRROR.TXT")) % 2), c.odd);
                ASSERT_EQ(g_SystemManager.Write_SDCard_File("MIRROR.TXT"), 1);
                entry_time(want_year, want_month, want_day, want_hour, want_minute, want_second);
                ASSERT_EQ(card_rewrite_file("MIRROR.TXT", reinterpret_cast<const uint8_t*>(c.card.data()),
                                            static_cast<uint32_t>(c.card.size())),
                          FX_SUCCESS);
                const uint32_t stamp = tfshdr_mtime(mon_tfsstat("MIRROR.TXT"));
                ASSERT_TRUE(
                    CSystemManager::StampCardFile("MIRROR.TXT", c.flash_time ? stamp : stamp - 86400));
                fx_media_flush(&g_FileSystem_SD.m_Media);
                before = version();
                blocks = board::sd_logic_counters().blocks_written;
                written = g_SystemManager.Write_SDCard_File("MIRROR.TXT");
                blocks = board::sd_logic_counters().blocks_written - blocks;
                after = version();
                entry_time(year, month, day, hour, minute, second);
                card_read_file("MIRROR.TXT", reinterpret_cast<uint8_t*>(data.data()), 64, &read);
            }));
        data.resize(read);
        EXPECT_EQ(written, 1);
        EXPECT_EQ(data, flash);
        EXPECT_EQ(std::vector<UINT>({year, month, day, hour, minute, second}),
                  std::vector<UINT>({want_year, want_month, want_day, want_hour, want_minute, want_second}))
            << "the copy carries the flash file's time";
        EXPECT_EQ(blocks != 0, c.written) << blocks << " blocks written";
        if (!c.written)
            EXPECT_EQ(after, before) << "a reader saw the copy change";
    }
}
