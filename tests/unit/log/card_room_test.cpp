// The room the SD card keeps for the controller's own files (card_room.h), on cards made by
// mkfs.fat with clusters of 2 KB and of 16 KB: once a host's file takes exactly the room an
// upload finds, every save of the controller's own files at its largest still finds its
// clusters, LOG.XML through its cuts and Debug.log through its moves included; the image is
// checked by fsck.fat.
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
    const Case cases[] = {
        {"2 KB clusters", 4096, "", 20000, false},
        {"16 KB clusters, the debug log on", 8192, "-s 32", 100000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string folder = m_dir + "/" + std::to_string(c.kib);
        std::filesystem::create_directories(folder);
        m_card.Mount(folder, c.kib, {}, nullptr, c.mkfs);
        g_Log.SetMaxLogSize(c.logmax);
        g_Log.m_DebugLogger.m_bEnabled = c.debug ? 1 : 0;
        g_Log.m_DebugLogger.m_dwMaxSize = 20000;
        const std::string config(kConfigSize, 'c');
        ASSERT_EQ(mon_tfsadd("CONFIG.XML", nullptr, "", reinterpret_cast<const unsigned char*>(config.data()),
                             static_cast<int>(config.size())),
                  TFS_OKAY);
        g_Log.AddEntry(1, "RESET");
        g_Log.m_DebugLogger.Write("RESET\r\n", true);

        const CARD_ROOM room = card_room_now();
        ASSERT_EQ(room.bKnown, 1);
        ASSERT_GT(room.dwRoom, 0u);
        ASSERT_EQ(testsupport::PutMediaFile(RamCard::Media(), "HOST.BIN", std::string(room.dwRoom, 'h')),
                  FX_SUCCESS);
        EXPECT_EQ(card_room_now().dwRoom, 0u) << "the host's file took the whole room";

        // Each file rewritten at its largest twice: grown to it, then a new copy beside it.
        const std::pair<const char*, uint32_t> saves[] = {{"SYSTEM.XML", system_xml_largest()},
                                                          {"PLAYLIST.XML", playlist_xml_largest()},
                                                          {"KEY.XML", key_xml_largest()},
                                                          {"GUID.DAT", GUID_LENGTH},
                                                          {"CONFIG.XML", kConfigSize}};
        for (char round : {'1', '2'})
            for (const auto& [name, size] : saves)
            {
                const std::string data(size, round);
                EXPECT_EQ(card_rewrite_file(name, reinterpret_cast<const uint8_t*>(data.data()), size),
                          FX_SUCCESS)
                    << name << " save " << round;
                EXPECT_EQ(CardFile(name), data) << name;
            }

        // LOG.XML: every entry goes in, through two cuts to its newest third.
        int cuts = 0;
        std::string before = CardFile("LOG.XML");
        for (int i = 0; cuts < 2 && i < 5000; i++)
        {
            g_Log.AddEntry(11, EntryText(i).c_str());
            const std::string after = CardFile("LOG.XML");
            cuts += after.size() < before.size() ? 1 : 0;
            ASSERT_NE(after.find(std::to_string(100000 + i)), std::string::npos)
                << "entry " << i << " left out";
            before = after;
        }
        EXPECT_EQ(cuts, 2);
        EXPECT_EQ(ParseWithElementTree(before).error, "");

        // Debug.log: every line goes in, through two moves to Debug.log.previous.
        int moves = 0;
        std::string log = CardFile("Debug.log");
        for (int i = 0; c.debug && moves < 2 && i < 1000; i++)
        {
            const std::string line = "line " + std::to_string(1000 + i) + std::string(400, '-') + "\r\n";
            g_Log.m_DebugLogger.Write(line, true);
            const std::string now = CardFile("Debug.log");
            moves += now.size() < log.size() ? 1 : 0;
            ASSERT_NE(now.find(line), std::string::npos) << "debug line " << i << " left out";
            log = now;
        }
        EXPECT_EQ(moves, c.debug ? 2 : 0);

        EXPECT_EQ(m_console.find("could not"), std::string::npos) << m_console;
        EXPECT_EQ(m_console.find("Failed"), std::string::npos) << m_console;
        int status = -1;
        const auto fsck = Shell("fsck.fat -n " + Quote(m_card.Save()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << (fsck.empty() ? "" : fsck.back());
        Unmount();
    }
}
