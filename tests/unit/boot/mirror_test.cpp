// System files mirrored between the monitor's flash and the SD card: the direction chosen by
// presence, size, time and bytes (15 s make no difference to copies of the same bytes, 16 s do;
// other bytes of the same size within 15 s do), the sync modes, a corrupt card file,
// the key pair taken only into a flash that has one, a full card and a full flash that leave the
// old copies, and whole-file reads and appends. The card is checked by fsck.fat and mtools.
#include "boot_support.h"

#include "card_room.h"
#include "own_file_sizes.h"

#include <algorithm>

using namespace boot_test;

namespace
{

// A card time with even seconds (the card keeps seconds in steps of two).
constexpr uint32_t kCardTime = static_cast<uint32_t>(kEpoch) - 3600;

class MirrorTest : public BootUnitTest
{
  public:
    int Sync(const char* szName)
    {
        int result = -1;
        Run([&] { result = g_SystemManager.Sync_SDCard_File(szName); });
        return result;
    }
};

// Finds a short-name directory entry in the image and sets its size: a file whose cluster
// chain is too short for its size, which the file system reports as corrupt.
void SetEntrySize(std::vector<uint8_t>& image, const char* szShortName, uint32_t dwSize)
{
    const std::string image_text(image.begin(), image.end());
    const size_t at = image_text.find(std::string(szShortName, 11));
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; i++)
        image[at + 28 + i] = static_cast<uint8_t>(dwSize >> (8 * i));
}

} // namespace

TEST_F(MirrorTest, DirectionFollowsPresenceSizeAndTime)
{
    MountCard(2048, {{"BAD.TXT", "card's broken copy"}},
              [](std::vector<uint8_t>& image) { SetEntrySize(image, "BAD     TXT", 1000000); });
    struct Case
    {
        const char* name;
        uint32_t mode;
        const char* flash;  // null: none
        int32_t flashDelta; // flash time minus the card's
        const char* card;   // null: none ("*": put there already)
        int expected;
        const char* flashAfter;
        const char* cardAfter;
    };
    const Case cases[] = {
        {"EQ15.TXT", 0, "AAAA", 15, "AAAA", SYNC_NOTHING_DONE, "AAAA", "AAAA"},
        {"EQM15.TXT", 0, "AAAA", -15, "AAAA", SYNC_NOTHING_DONE, "AAAA", "AAAA"},
        {"SAME0.TXT", 0, "AAAA", 0, "AAAA", SYNC_NOTHING_DONE, "AAAA", "AAAA"},
        {"DIFF0.TXT", 0, "AAAA", 0, "BBBB", SYNC_TAKEN_FROM_CARD, "BBBB", "BBBB"},
        {"DIFF15.TXT", 0, "AAAA", 15, "AAAB", SYNC_TAKEN_FROM_CARD, "AAAB", "AAAB"},
        {"DIFFM15.TXT", 0, "AAAA", -15, "BAAA", SYNC_TAKEN_FROM_CARD, "BAAA", "BAAA"},
        {"SAME16.TXT", 0, "AAAA", 16, "AAAA", SYNC_TAKEN_FROM_CARD, "AAAA", "AAAA"},
        {"EQ16.TXT", 0, "AAAA", 16, "BBBB", SYNC_TAKEN_FROM_CARD, "BBBB", "BBBB"},
        {"EQM16.TXT", 0, "AAAA", -16, "BBBB", SYNC_TAKEN_FROM_CARD, "BBBB", "BBBB"},
        {"SIZE.TXT", 0, "AAAA", 0, "BBBBBB", SYNC_TAKEN_FROM_CARD, "BBBBBB", "BBBBBB"},
        {"CARD0.TXT", 0, nullptr, 0, "card only", SYNC_NOTHING_DONE, "<missing>", "card only"},
        {"CARD1.TXT", 1, nullptr, 0, "card only", SYNC_NOTHING_DONE, "<missing>", "<missing>"},
        {"FLASH.TXT", 0, "flash only", 0, nullptr, SYNC_WRITTEN_TO_CARD, "flash only", "flash only"},
        {"BOTH1.TXT", 1, "flash wins", 0, "card's copy", SYNC_WRITTEN_TO_CARD, "flash wins", "flash wins"},
        {"BAD.TXT", 0, "flash copy", 0, "*", SYNC_WRITTEN_TO_CARD, "flash copy", "flash copy"},
        {"OFF.TXT", 2, "AAAA", 100, "BBBB", SYNC_NOTHING_DONE, "AAAA", "BBBB"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_SystemManager.m_dwSyncMode = c.mode;
        if (c.flash != nullptr)
        {
            ASSERT_EQ(PutFlash(c.name, c.flash, "E", kCardTime + c.flashDelta), TFS_OKAY);
        }
        if (c.card != nullptr && std::string(c.card) != "*")
        {
            PutCard(c.name, c.card, kCardTime);
        }
        const uint32_t dwFlashTime = FlashTime(c.name);
        EXPECT_EQ(Sync(c.name), c.expected);
        EXPECT_EQ(FlashFile(c.name), c.flashAfter);
        EXPECT_EQ(CardFile(c.name), c.cardAfter);
        if (c.expected == SYNC_TAKEN_FROM_CARD)
        {
            EXPECT_EQ(FlashTime(c.name), kCardTime) << "the flash copy carries the card's time";
            EXPECT_NE(FlashFlags(c.name) & TFS_FLAG_EXE, 0u) << "the flags are kept";
        }
        else if (c.expected == SYNC_WRITTEN_TO_CARD)
        {
            EXPECT_EQ(CardTime(c.name), dwFlashTime & ~1u) << "the card copy carries the flash's time";
        }
        else if (c.flash != nullptr)
        {
            EXPECT_EQ(FlashTime(c.name), dwFlashTime);
        }
    }
    g_SystemManager.m_dwSyncMode = 0;

    // Without a ready card nothing is tried.
    g_SystemManager.m_bCardMounted = 0;
    EXPECT_EQ(Sync("FLASH.TXT"), SYNC_NO_CARD);
    g_SystemManager.m_bCardMounted = 1;

    // The card as outside tools see it: clean, and the copies hold the flash's bytes.
    const std::string image = SaveImage();
    int status = -1;
    const std::string fsck = Shell("fsck.fat -n " + Quote(image), &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(Shell("mtype -i " + Quote(image) + " ::FLASH.TXT"), "flash only");
    EXPECT_EQ(Shell("mtype -i " + Quote(image) + " ::BAD.TXT"), "flash copy");
}

// A file the boot reads from the card (SYSTEM.XML) comes into the flash whatever the "sdmode" when
// its bytes differ, however close the times; copies of the same bytes stay as they are.
TEST_F(MirrorTest, TheCardsCopyOfAFileTheBootReadsThereIsTakenWhenItDiffers)
{
    MountCard();
    const std::string flash = "<SYS><DIM mod=\"0\" val=\"9\"/></SYS>";
    const std::string card = "<SYS><DIM mod=\"1\" val=\"6\"/></SYS>";
    for (uint32_t mode : {0u, 1u, 2u})
    {
        SCOPED_TRACE(mode);
        g_SystemManager.m_dwSyncMode = mode;
        ASSERT_EQ(PutFlash("SYSTEM.XML", flash, "", kCardTime + 1), TFS_OKAY);
        PutCard("SYSTEM.XML", card, kCardTime);
        int taken = -1;
        Run([&] { taken = g_SystemManager.Take_SDCard_File("SYSTEM.XML"); });
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(FlashFile("SYSTEM.XML"), card);
        EXPECT_EQ(CardFile("SYSTEM.XML"), card);
        Run([&] { taken = g_SystemManager.Take_SDCard_File("SYSTEM.XML"); });
        EXPECT_EQ(taken, 0) << "the same file in both stores";
    }
    g_SystemManager.m_dwSyncMode = 0;
}

// The key pair on the card goes into the flash only when the flash has one already.
TEST_F(MirrorTest, KeyFromTheCardIsTakenOnlyIntoAFlashThatHasOne)
{
    MountCard();
    PutCard("KEY.XML", "<KEY>card</KEY>", kCardTime);
    EXPECT_EQ(Sync("KEY.XML"), SYNC_NOTHING_DONE);
    EXPECT_EQ(FlashFile("KEY.XML"), "<missing>");
    EXPECT_EQ(CardFile("KEY.XML"), "<KEY>card</KEY>");

    ASSERT_EQ(PutFlash("KEY.XML", "<KEY>flash, older</KEY>", "", kCardTime - 3600), TFS_OKAY);
    EXPECT_EQ(Sync("KEY.XML"), SYNC_TAKEN_FROM_CARD);
    EXPECT_EQ(FlashFile("KEY.XML"), "<KEY>card</KEY>");
}

// A card with no room for the copy: the sync reports that nothing was done and leaves no short
// copy behind (which would otherwise count as the newer file and flow back into the flash).
TEST_F(MirrorTest, ACardWithoutRoomKeepsNoPartOfTheCopy)
{
    MountCard(2048, {{"FILLER.BIN", std::string(1950 * 1024, 'f')}});
    ASSERT_EQ(PutFlash("BIG.BIN", std::string(200 * 1024, 'b'), "", kCardTime), TFS_OKAY);
    EXPECT_EQ(Sync("BIG.BIN"), SYNC_NOTHING_DONE);
    EXPECT_EQ(CardFile("BIG.BIN"), "<missing>");
    EXPECT_EQ(FlashFile("BIG.BIN"), std::string(200 * 1024, 'b'));
    int result = -1;
    Run([&] { result = g_SystemManager.Write_SDCard_File("BIG.BIN"); });
    EXPECT_EQ(result, 0);
    int status = -1;
    const std::string fsck = Shell("fsck.fat -n " + Quote(SaveImage()), &status);
    EXPECT_EQ(status, 0) << fsck;
}

// The copy of a host's file (the translation table a host gave the flash) takes only the room an
// upload would find on the card, never the room kept for the controller's own files: on a card a
// host filled it is not written, and that is said once, while KEY.XML, a file of the controller's
// own, is; with room again the copy is made.
TEST_F(MirrorTest, AHostsFileIsCopiedOnlyIntoTheRoomAnUploadFinds)
{
    MountCard(4096);
    auto room = []
    {
        CARD_ROOM now{};
        txhost::with_cpu([&] { now = card_room_now(); });
        return now;
    };
    const CARD_ROOM empty = room();
    ASSERT_EQ(empty.bKnown, 1);
    const std::string table(64 * 1024, 't');
    // A host's file took the whole room an upload finds.
    PutCard("FILLER.BIN", std::string(empty.dwRoom, 'f'), kCardTime);
    ASSERT_EQ(room().dwRoom, 0u);
    ASSERT_GT(room().qwFree, table.size() + empty.dwCluster) << "the card itself holds the copy";
    ASSERT_EQ(PutFlash("TRANSLATIONTABLE.HEX", table, "", kCardTime), TFS_OKAY);
    ASSERT_EQ(PutFlash("KEY.XML", std::string(key_xml_largest(), 'k'), "", kCardTime), TFS_OKAY);

    for (int n = 0; n < 2; n++)
        EXPECT_EQ(Sync("TRANSLATIONTABLE.HEX"), SYNC_NOTHING_DONE);
    EXPECT_EQ(CardFile("TRANSLATIONTABLE.HEX"), "<missing>");
    const auto log = RecentLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "11 SDCARD MIRROR ERROR = 10 TRANSLATIONTABLE.HEX"), 1)
        << "said once";
    EXPECT_EQ(Sync("KEY.XML"), SYNC_WRITTEN_TO_CARD);
    EXPECT_EQ(CardFile("KEY.XML"), std::string(key_xml_largest(), 'k'));

    UINT deleted = 99;
    txhost::with_cpu([&] { deleted = fx_file_delete(testsupport::RamCard::Media(), "FILLER.BIN"); });
    ASSERT_EQ(deleted, FX_SUCCESS);
    // The next mirror writes the copy (as the stale one, before the file it was asked for).
    Sync("TRANSLATIONTABLE.HEX");
    EXPECT_EQ(CardFile("TRANSLATIONTABLE.HEX"), table);
}

// A flash with no room for the card's copy: the old flash copy stays (it is replaced only once
// the new one is stored), the failure is logged, and the card's time is not left for the next
// file stored.
TEST_F(MirrorTest, AFullFlashKeepsTheOldCopyAndLogsTheFailure)
{
    MountCard();
    ASSERT_EQ(PutFlash("KEY.XML", "<KEY>old</KEY>", "", kCardTime - 3600), TFS_OKAY);
    PutCard("KEY.XML", "<KEY>" + std::string(4000, 'n') + "</KEY>", kCardTime);
    long dwFree = 0;
    txhost::with_cpu([&] { dwFree = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0); });
    ASSERT_GT(dwFree, 4096);
    ASSERT_EQ(PutFlash("FILLER.BIN", std::string(static_cast<size_t>(dwFree - 1024), 'f')), TFS_OKAY);

    EXPECT_EQ(Sync("KEY.XML"), SYNC_NOTHING_DONE);
    EXPECT_EQ(FlashFile("KEY.XML"), "<KEY>old</KEY>");
    EXPECT_EQ(FlashTime("KEY.XML"), kCardTime - 3600);
    EXPECT_EQ(g_ExternalTimeStamp, 0u);
    const auto log = RecentLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "11 SDCARD SYNC ERROR = " + std::to_string(TFS_ERR_FLASHFULL));
}

// Whole-file reads: the card's copy decides while the card is ready; a file must be smaller
// than the buffer.
TEST_F(MirrorTest, WholeFileReadsTakeTheCardFirstAndNeedRoomToSpare)
{
    ASSERT_EQ(PutFlash("DATA.BIN", std::string(100, 'x')), TFS_OKAY);
    std::vector<uint8_t> buffer(300);
    struct Case
    {
        const char* name;
        unsigned long size;
        uint32_t expected;
    };
    const Case flash_cases[] = {{"DATA.BIN", 100, 0}, {"DATA.BIN", 101, 100}, {"NONE.BIN", 300, 0}};
    for (const Case& c : flash_cases)
    {
        uint32_t n = 99;
        Run([&] { n = g_SystemManager.OpenFileToBuffer(c.name, buffer.data(), c.size); });
        EXPECT_EQ(n, c.expected) << c.name << " " << c.size;
    }
    MountCard();
    PutCard("DATA.BIN", std::string(50, 'c'), kCardTime);
    PutCard("HUGE.BIN", std::string(200, 'h'), kCardTime);
    ASSERT_EQ(PutFlash("HUGE.BIN", std::string(20, 'h')), TFS_OKAY);
    const Case card_cases[] = {{"DATA.BIN", 300, 50}, {"HUGE.BIN", 150, 0}, {"NONE.BIN", 300, 0}};
    for (const Case& c : card_cases)
    {
        uint32_t n = 99;
        Run([&] { n = g_SystemManager.OpenFileToBuffer(c.name, buffer.data(), c.size); });
        EXPECT_EQ(n, c.expected) << c.name << " " << c.size << " (the card's copy, no fall-back)";
        if (c.expected > 0)
        {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.expected), std::string(c.expected, 'c'));
        }
    }
}

TEST_F(MirrorTest, AppendsGrowTheCardFileAndTruncateStartsItAgain)
{
    UINT result = 99;
    Run([&] { result = g_SystemManager.Append_SDCard_File("UPD.BIN", "abc", 3, false); });
    EXPECT_EQ(result, 1u) << "no card";
    MountCard();
    Run(
        [&]
        {
            result = g_SystemManager.Append_SDCard_File("UPD.BIN", "abc", 3, false);
            result |= g_SystemManager.Append_SDCard_File("UPD.BIN", "def", 3, false);
        });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(CardFile("UPD.BIN"), "abcdef");
    Run([&] { result = g_SystemManager.Append_SDCard_File("UPD.BIN", "xy", 2, true); });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(CardFile("UPD.BIN"), "xy");
    int removed = -1;
    Run([&] { removed = g_SystemManager.Remove_SDCard_File("UPD.BIN"); });
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(CardFile("UPD.BIN"), "<missing>");
}
