// The room the SD card keeps for the controller's own files (card_room.h), on cards made by
// mkfs.fat with clusters of 2 KB and of 16 KB: once a host's file (and its folder) takes exactly
// the room an upload finds, every save of the controller's own files at its largest still finds
// its clusters, LOG.XML through its cuts and Debug.log through its moves included, and again
// with both logs at their largest; the image is checked by fsck.fat.
#include "log_support.h"

#include "card_files.h"
#include "card_images.h"
#include "card_room.h"
#include "own_file_sizes.h"
#include "ram_card.h"

#include <filesystem>

using namespace log_test;
using testsupport::RamCard;

namespace
{

constexpr uint32_t kRoomClock = 1784109600; // 2026-07-15 10:00:00 local standard time
constexpr uint32_t kConfigSize = 3000;

class CardRoomTest : public LogTest
{
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        SetClock(kRoomClock);
    }

    void TearDown() override
    {
        Unmount();
        g_Log.m_DebugLogger.m_bEnabled = 0;
        g_Log.m_DebugLogger.m_dwMaxSize = 1000000;
        LogTest::TearDown();
    }

    void Unmount()
    {
        g_Log.m_DebugLogger.CloseLog();
        m_card.Unmount();
    }

    std::string CardFile(const char* szName) { return m_card.File(szName); }

    RamCard m_card{false};
};

// Entries of the longest line: 110 characters of text, most of them escaped to six.
std::string EntryText(int n)
{
    return std::to_string(100000 + n) + std::string(LOG_TEXT_LENGTH - 6, '"');
}

} // namespace

TEST_F(CardRoomTest, AHostThatTakesTheWholeRoomLeavesEverySaveItsClusters)
{
    struct Case
    {
        const char* what;
        int kib;
        const char* mkfs;
        uint32_t logmax;
        bool debug;
    };
    // Each log's maximum at a cluster's end: the entry (or line) that passes it takes one more.
    const Case cases[] = {
        {"2 KB clusters", 4096, "", 10 * 2048, false},
        {"16 KB clusters, the debug log on", 8192, "-s 32", 6 * 16384, true},
        {"a log whose newest third is larger than PLAYLIST.XML", 4096, "", 320 * 2048, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string folder = m_dir + "/" + std::to_string(&c - cases);
        std::filesystem::create_directories(folder);
        m_card.Mount(folder, c.kib, {}, nullptr, c.mkfs);
        g_Log.SetMaxLogSize(c.logmax);
        g_Log.m_DebugLogger.m_bEnabled = c.debug ? 1 : 0;
        g_Log.m_DebugLogger.m_dwMaxSize = 2 * 16384;
        const std::string config(kConfigSize, 'c');
        ASSERT_EQ(mon_tfsadd("CONFIG.XML", nullptr, "", reinterpret_cast<const unsigned char*>(config.data()),
                             static_cast<int>(config.size())),
                  TFS_OKAY);
        g_Log.AddEntry(1, "RESET");
        g_Log.m_DebugLogger.Write("RESET\r\n", true);

        // The host's file in a folder of its own, which takes a cluster for its entries.
        const CARD_ROOM room = card_room_now();
        ASSERT_EQ(room.bKnown, 1);
        ASSERT_GT(room.dwRoom, 0u);
        ASSERT_EQ(fx_directory_create(RamCard::Media(), "HOST"), FX_SUCCESS);
        ASSERT_EQ(
            testsupport::PutMediaFile(RamCard::Media(), "HOST\\HOST.BIN", std::string(room.dwRoom, 'h')),
            FX_SUCCESS);
        const CARD_ROOM taken = card_room_now();
        EXPECT_EQ(taken.dwRoom, 0u) << "the host's file took the whole room";
        EXPECT_GE(taken.qwFree, taken.qwReserve) << "the host's file and its folder left the reserve whole";

        // Each file rewritten at its largest: grown to it, then a new copy beside it, and again
        // once the logs are at their largest.
        const std::pair<const char*, uint32_t> saves[] = {{"SYSTEM.XML", system_xml_largest()},
                                                          {"PLAYLIST.XML", playlist_xml_largest()},
                                                          {"KEY.XML", key_xml_largest()},
                                                          {"GUID.DAT", GUID_LENGTH},
                                                          {"CONFIG.XML", kConfigSize}};
        auto save_all = [&](char round)
        {
            for (const auto& [name, size] : saves)
            {
                const std::string data(size, round);
                EXPECT_EQ(card_rewrite_file(name, reinterpret_cast<const uint8_t*>(data.data()), size),
                          FX_SUCCESS)
                    << name << " save " << round;
                EXPECT_EQ(CardFile(name), data) << name;
            }
        };
        save_all('1');
        save_all('2');

        // LOG.XML: every entry goes in, through two cuts to its newest third, up to its largest
        // (the next entry would cut it again).
        int cuts = 0;
        ULONG before = 0;
        ASSERT_EQ(card_entry_attributes("LOG.XML", nullptr, &before), FX_SUCCESS);
        int entries = 0;
        for (; (cuts < 2 || before < c.logmax) && entries < 5000; entries++)
        {
            const int i = entries;
            g_Log.AddEntry(11, EntryText(i).c_str());
            // Each entry changes the file's size: it grows by the entry, or is cut.
            ULONG after = 0;
            ASSERT_EQ(card_entry_attributes("LOG.XML", nullptr, &after), FX_SUCCESS);
            ASSERT_NE(after, before) << "entry " << i << " left out";
            cuts += after < before ? 1 : 0;
            before = after;
        }
        EXPECT_EQ(cuts, 2);
        const std::string text = CardFile("LOG.XML");
        EXPECT_EQ(ParseWithElementTree(text).error, "");
        EXPECT_NE(text.find(EntryText(entries - 1).substr(0, 6)), std::string::npos) << "the last entry";

        // Debug.log: every line goes in, through two moves to Debug.log.previous, up to its
        // largest (the next line would move it).
        int moves = 0;
        std::string log = CardFile("Debug.log");
        for (int i = 0; c.debug && (moves < 2 || log.size() <= 2 * 16384) && i < 1000; i++)
        {
            const std::string line = "line " + std::to_string(1000 + i) + std::string(400, '-') + "\r\n";
            g_Log.m_DebugLogger.Write(line, true);
            const std::string now = CardFile("Debug.log");
            moves += now.size() < log.size() ? 1 : 0;
            ASSERT_NE(now.find(line), std::string::npos) << "debug line " << i << " left out";
            log = now;
        }
        EXPECT_EQ(moves, c.debug ? 2 : 0);
        save_all('3');

        EXPECT_EQ(m_console.find("could not"), std::string::npos) << m_console;
        EXPECT_EQ(m_console.find("Failed"), std::string::npos) << m_console;
        int status = -1;
        const auto fsck = Shell("fsck.fat -n " + Quote(m_card.Save()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << (fsck.empty() ? "" : fsck.back());
        Unmount();
    }
}

// An upload open on the card holds the room for what it announced: another writer's room leaves
// it out until the upload has written it or ended, so that two hosts whose files each fit the
// room alone never take the controller's room together.
TEST_F(CardRoomTest, AnOpenUploadsClaimIsLeftOutOfEveryOtherWritersRoom)
{
    m_card.Mount(m_dir, 4096);
    const CARD_ROOM before = card_room_now();
    ASSERT_EQ(before.bKnown, 1);
    const uint32_t a = before.dwRoom / 3 * 2;
    const int host_a = 0, host_b = 0;
    CARD_ROOM seen{};
    ASSERT_TRUE(card_room_claim(&host_a, a, &seen));
    EXPECT_EQ(seen.dwRoom, before.dwRoom) << "the room seen before the claim";

    // A's claim is out of every figure another writer goes by.
    const uint32_t b = before.dwRoom / 2;
    EXPECT_FALSE(card_room_claim(&host_b, b, &seen)) << "B's file fits the room only with A's";
    EXPECT_GE(seen.qwClaimed, a);
    EXPECT_LE(uint64_t{seen.dwRoom} + a, before.dwRoom);
    EXPECT_FALSE(card_takes_host_file(b)) << "the mirror's copy of a host's file";
    const uint32_t left = seen.dwRoom;
    EXPECT_TRUE(card_takes_host_file(left));

    // A's bytes reach the card: its claim shrinks as they take their clusters, so the room others
    // find stays what it was (the file's entry aside).
    ASSERT_EQ(testsupport::PutMediaFile(RamCard::Media(), "A.UPL", std::string(a, 'a')), FX_SUCCESS);
    card_room_written(&host_a, a);
    const CARD_ROOM written = card_room_now();
    EXPECT_EQ(written.qwClaimed, 0u);
    EXPECT_LE(written.dwRoom, left);
    EXPECT_GE(uint64_t{written.dwRoom} + written.dwCluster, left);

    // A new upload of one owner ends its last; an end gives the claim back, and ends again do
    // nothing.
    ASSERT_TRUE(card_room_claim(&host_a, written.dwRoom, &seen));
    EXPECT_FALSE(card_takes_host_file(1));
    ASSERT_TRUE(card_room_claim(&host_a, 1, &seen));
    EXPECT_TRUE(card_takes_host_file(written.dwRoom - written.dwCluster));
    card_room_release(&host_a);
    card_room_release(&host_a);
    card_room_release(&host_b);
    EXPECT_EQ(card_room_now().dwRoom, written.dwRoom);
    ASSERT_TRUE(card_room_claim(&host_b, written.dwRoom, &seen)) << "all the room, once A's upload ended";
    card_room_release(&host_b);
}
