// The node firmware loader against the link logic's boot buffer and node models: a whole load
// with its passes checked against an independently written image, the images refused before
// the display changes, nodes that fail or stay silent (and the retry), a load cut off, and flash
// images replaced while the loader waits.
#include "link_fixture.h"

#include "ConsoleState.h"
#include "Display.h"
#include "Managers.h"
#include "MonitorAppLayer.h"
#include "Sarnik4Bootload.h"
#include "Sarnik4DiagnosticsAPP.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"
#include "flash_churn.h"
#include "kernel_jobs.h"
#include "link_boot.h"

#include <cstring>
#include <functional>
#include <set>

namespace
{

// The boot buffer must see this for an image (from the image writer).
struct Expected
{
    uint32_t words = 0;
    uint32_t crc = 0;
    std::vector<uint32_t> head;
};

CDisplayDriver* s_pTicked = nullptr;
TX_THREAD s_Ticker;
bool s_bSawBootloadScreen = false;

// The diagnostics thread: one application-layer step a tick; it also notes whether the display
// was seen in its bootload mode with a bootload in progress.
void TickerEntry(ULONG_PTR)
{
    for (;;)
    {
        if (s_pTicked != nullptr)
        {
            s_pTicked->m_Sarnik4DiagnosticsAPP.DiagnosticTaskAPP();
            if (g_Display.m_byMode == SK4_DISPLAY_MODE_BOOTLOAD && s_pTicked->m_Sarnik4Bootload.IsInProgress())
                s_bSawBootloadScreen = true;
        }
        tx_thread_sleep(1);
    }
}

// The TCP service console under the loader's lines: what was sent, and a test's hook run as a
// piece is sent (a console that kept its sender waiting while other threads ran).
class ConsoleWire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        const std::string piece(reinterpret_cast<char*>(pData), dwLength);
        text += piece;
        if (hook && hook(piece))
            hook = nullptr;
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }

    std::string text;
    std::function<bool(const std::string&)> hook; // true once it has acted
};

} // namespace

class BootloadTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Millions of boot-buffer words: the register record would only fill memory.
        board::register_trace_enable(false);
        LinkAt(60);
        tables().Clear();
        app().UseDatabase(&db);
        board::link_clear_nodes();
        // Port 0: two MLCs; port 1 reversed with one MLC of its own, which is never asked.
        Port(0, 2);
        Port(1, 1);
        tables().m_Port[1].dwReverseEnable = 1;
        tables().m_General.dwNumSarnikOutputs = 1; // two ports, stored minus 1
        driver->m_SarnikTranslation.m_byStatus = TT_SUCCESS;
        driver->m_SarnikTranslation.m_bTableInForce = 1;
        ASSERT_EQ(db.CreateDatabase(&tables()), 1u);
        for (int p = 0; p < 2; p++)
            for (uint32_t a = 0; a < (p == 0 ? 2u : 1u); a++)
                board::link_set_node(p, SK4_TYPE_MLC, a, MLCNode());
        s_pTicked = driver.get();
        s_bSawBootloadScreen = false;
        txhost::with_cpu(
            []
            {
                tx_thread_create(&s_Ticker, "Sarnik4 Diagnostics Thread", TickerEntry, 0, nullptr, 0, 12, 12,
                                 TX_NO_TIME_SLICE, TX_AUTO_START);
            });
        StartMeddler();
        g_Display.m_byMode = 0;
        // The loader's lines go to a TCP console of the test's.
        console.SetLayers(nullptr, &wire);
        pStack = &console;
    }
    void TearDown() override
    {
        pStack = nullptr;
        s_pTicked = nullptr;
        db.FreeDatabase();
        LinkTest::TearDown();
    }

    TRANSLATION_TABLES& tables() { return driver->m_SarnikTranslation.m_Tables; }
    CSarnik4DiagnosticsAPP& app() { return driver->m_Sarnik4DiagnosticsAPP; }
    CSarnik4Bootload& loader() { return driver->m_Sarnik4Bootload; }

    void Port(uint32_t p, uint32_t mlcs)
    {
        CONFIG_PORT& c = tables().m_Port[p];
        c.dwOutputEnable = 1;
        c.dwReverseEnable = 0;
        c.dwMLCs = mlcs - 1;
        tables().m_Node[p].dwPort = p;
        for (uint32_t m = 0; m < mlcs; m++)
        {
            MLC_CONFIG& r = tables().m_Node[p].aMLC[m];
            r.dwDevType = 2;
            r.dwAddress = m;
            r.dwIsacCnt = 0;
            for (uint32_t o = 0; o < 8; o++)
                r.aOutput[o].dwNode = o == 0 ? 0 : TT_NONE; // one module on the first output
        }
    }
    // An MLC running its firmware: Hardware ID 0x1301, micro type 0x12, micro rev 0x0100.
    static board::LinkNode MLCNode()
    {
        board::LinkNode node;
        node.data[1] = std::vector<uint16_t>(63, 0);
        node.data[1][0] = 0x1301;
        node.data[1][1] = 0x0012;
        node.data[1][2] = 0x0100;
        node.data[2] = {0x2000, 0x33, 25, 0x44};
        return node;
    }

    // Writes an image with the Python writer and stores it in flash under the name.
    Expected Image(const char* name, uint16_t hwid, uint16_t rev, uint32_t bytes, const std::string& variant = "good",
                   int per_record = 16)
    {
        const std::string path = dir + "/" + name;
        const auto lines = testsupport::RunPython(
            "blackbox/node_image.py", {path, std::to_string(hwid), std::to_string(rev), std::to_string(bytes), variant,
                                       std::to_string(per_record)});
        Expected e;
        for (const std::string& line : lines)
        {
            std::istringstream in(line);
            std::string key;
            in >> key;
            uint64_t v;
            if (key == "words" && in >> v)
                e.words = static_cast<uint32_t>(v);
            else if (key == "crc")
                in >> e.crc;
            else if (key == "head")
                while (in >> v)
                    e.head.push_back(static_cast<uint32_t>(v));
        }
        StoreFile(path, name);
        return e;
    }

    // Bootload_Device in a kernel thread of its own; its result.
    int Load(const char* name, bool remove_after)
    {
        int result = -2;
        EXPECT_TRUE(testsupport::RunInThread([&] { result = loader().Bootload_Device(name, remove_after); }, 200000,
                                             {"Kest loader", 20, true}));
        return result;
    }
    // Advances until the bootload polling has ended.
    bool Finish(uint64_t max_ticks = 20000)
    {
        return txhost::advance_until([&] { return app().m_byPollingState != SK4_STATE_BOOTLOAD; }, max_ticks);
    }
    bool InFlash(const char* name) { return mon_tfsstat(name) != nullptr; }

    // The flash file's data, or "<missing>".
    static std::string FlashText(const char* name)
    {
        const tfshdr* h = mon_tfsstat(name);
        if (h == nullptr)
            return "<missing>";
        return std::string(reinterpret_cast<const char*>(tfshdr_data(h)),
                           static_cast<size_t>(tfshdr_datalen(h)));
    }
    // Which of the texts the flash file holds: "first", "second", "<missing>" or "other bytes".
    static std::string Holds(const char* name, const std::string& first, const std::string& second)
    {
        const std::string text = FlashText(name);
        return text == first         ? "first"
               : text == second      ? "second"
               : text == "<missing>" ? text
                                     : "other bytes";
    }

    CSarnik4DiagnosticsDBS db;
    CMonitorAppLayer console;
    ConsoleWire wire;
};

TEST_F(BootloadTest, AnMLCImageGoesTenTimesThroughTheBootBufferAndTheMLCsReportItsRevision)
{
    const Expected e = Image("MLC.HEX", 0x1301, 0x0203, 1000);
    ASSERT_EQ(e.head.size(), 32u);
    board::link_boot_clear_passes();
    // No polling: every request on the link is the load's.
    app().m_byPollingState = SK4_STATE_OVERRIDE;
    board::link_clear_requests();
    const uint64_t start = txhost::ticks();
    EXPECT_EQ(Load("MLC.HEX", true), 1);
    EXPECT_TRUE(s_bSawBootloadScreen);
    EXPECT_GE(txhost::ticks() - start, 1200u); // settling, the waits around the transfer

    const auto passes = board::link_boot_passes();
    ASSERT_EQ(passes.size(), 10u);
    for (const auto& pass : passes)
    {
        EXPECT_EQ(pass.words, 0x3FFFEu);
        EXPECT_EQ(pass.crc, e.crc);
    }
    const auto last = board::link_boot_last_pass();
    ASSERT_EQ(last.size(), 0x3FFFEu);
    for (size_t i = 0; i < e.head.size(); i++)
        EXPECT_EQ(last[i], e.head[i]) << i;
    size_t padding = 0;
    for (size_t i = e.words; i < last.size(); i++)
        padding += last[i] == 0xFFFFFFFFu ? 1 : 0;
    EXPECT_EQ(padding, 0x3FFFEu - e.words);

    ASSERT_TRUE(Finish());
    EXPECT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_DONE);
    EXPECT_EQ(g_Display.m_byMode, 0);
    EXPECT_FALSE(loader().IsInProgress());
    EXPECT_EQ(driver->m_bFrameDmaEnable, 1);
    EXPECT_EQ(board::link_register(0x58), 0u);
    for (uint32_t a = 0; a < 2; a++)
    {
        const board::NodeFirmware f = board::link_node_firmware(0, SK4_TYPE_MLC, a);
        EXPECT_FALSE(f.boot_mode) << a;
        EXPECT_EQ(f.program_rev, 0x0203) << a;
    }
    // The reversed port's MLC was neither loaded nor asked.
    EXPECT_FALSE(board::link_node_firmware(1, SK4_TYPE_MLC, 0).boot_mode);
    std::set<std::pair<int, uint32_t>> asked;
    for (const auto& r : board::link_requests())
        if (r.words.size() > 3 && r.words[2] == SK4_TYPE_MLC)
            asked.insert({r.port, r.words[3]});
    EXPECT_EQ(asked, (std::set<std::pair<int, uint32_t>>{{0, 0}, {0, 1}}));
    EXPECT_EQ(app().m_byPollingState, SK4_STATE_OVERRIDE);
    EXPECT_FALSE(InFlash("MLC.HEX"));
}

// Refused images, by a host's load and (those whose records cannot be read, or are too many) by
// the console's: nothing is sent, and the loader holds no file once it has refused.
TEST_F(BootloadTest, ImagesThatCannotBeLoadedAreRefusedBeforeTheDisplayChanges)
{
    struct Case
    {
        const char* name;
        uint16_t hwid;
        std::string variant;
        uint32_t bytes;
        int per_record;
        int result;
        bool console_refuses; // the console's load checks the records, not the device
    } cases[] = {
        {"UNKNOWN.HEX", 0x2000, "good", 64, 16, 0, false},
        {"VANTIX.HEX", 0x0D00, "good", 64, 16, 0, false},
        {"NOHEAD.HEX", 0x1301, "noheader", 64, 16, 0, false},
        {"SHORTHD.HEX", 0x1301, "shortheader", 64, 16, 0, false},
        {"BADREC.HEX", 0x1301, "badrecord", 640, 16, -1, true},
        {"TRUNC.HEX", 0x1301, "truncated", 640, 16, -1, true},
        // One word more than a pass holds, with the 24 header words.
        {"BIG.HEX", 0x1301, "good", (0x3FFFE - 24 + 1) * 4, 252, 0, true},
    };
    for (const Case& c : cases)
    {
        Image(c.name, c.hwid, 0x0300, c.bytes, c.variant, c.per_record);
        board::link_boot_clear_passes();
        EXPECT_EQ(Load(c.name, true), c.result) << c.name;
        EXPECT_EQ(loader().m_FlashImage.pHeader, nullptr) << c.name << ": held after the refusal";
        if (c.console_refuses)
        {
            wire.text.clear();
            ASSERT_TRUE(testsupport::RunInThread([&] { loader().Send_Bootloader_Frames(c.name, 0); }, 200000,
                                                 {"console", 20, true}));
            EXPECT_NE(wire.text.find("1Bootload File Refused"), std::string::npos) << wire.text;
            EXPECT_EQ(loader().m_FlashImage.pHeader, nullptr)
                << c.name << ": held after the console's refusal";
        }
        EXPECT_TRUE(board::link_boot_passes().empty()) << c.name;
        EXPECT_EQ(g_Display.m_byMode, 0) << c.name;
        EXPECT_FALSE(loader().IsInProgress()) << c.name;
        EXPECT_FALSE(s_bSawBootloadScreen) << c.name;
        EXPECT_EQ(app().m_byPollingState, SK4_STATE_NORMAL) << c.name;
        EXPECT_TRUE(InFlash(c.name)) << c.name;
        mon_tfsunlink(c.name);
    }
    EXPECT_EQ(Load("NONE.HEX", false), -1);
}

TEST_F(BootloadTest, AFailedLoadKeepsItsImageAndARetryCompletes)
{
    Image("MLC.HEX", 0x1301, 0x0204, 200);
    enum Fault
    {
        kChecksumFail,
        kSilent
    };
    for (Fault fault : {kChecksumFail, kSilent})
    {
        SCOPED_TRACE(fault == kSilent ? "silent" : "data checksum fail");
        board::LinkNode node = MLCNode();
        node.silent = fault == kSilent;
        board::link_set_node(0, SK4_TYPE_MLC, 1, node);
        board::link_node_boot_fault(0, SK4_TYPE_MLC, 1, fault == kChecksumFail ? board::kBootDataChecksumFail : 0);
        const uint64_t start = txhost::ticks();
        ASSERT_EQ(Load("MLC.HEX", true), 1);
        ASSERT_TRUE(Finish(30000));
        EXPECT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_GIVEN_UP);
        // The loader's own waits, then 12,000 ticks of asking.
        EXPECT_GE(txhost::ticks() - start, 1200u + 12000u);
        EXPECT_EQ(g_Display.m_byMode, 0);
        EXPECT_FALSE(loader().IsInProgress());
        EXPECT_EQ(driver->m_bFrameDmaEnable, 1);
        EXPECT_TRUE(InFlash("MLC.HEX"));
        EXPECT_EQ(board::link_node_firmware(0, SK4_TYPE_MLC, 0).program_rev, 0x0204);
        // A node that failed its load stays in its boot loader (a silent one may have taken it).
        if (fault == kChecksumFail)
        {
            EXPECT_TRUE(board::link_node_firmware(0, SK4_TYPE_MLC, 1).boot_mode);
        }
    }

    // The node mended, the same command again.
    board::link_set_node(0, SK4_TYPE_MLC, 1, MLCNode());
    ASSERT_EQ(Load("MLC.HEX", true), 1);
    ASSERT_TRUE(Finish());
    EXPECT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_DONE);
    EXPECT_FALSE(board::link_node_firmware(0, SK4_TYPE_MLC, 1).boot_mode);
    EXPECT_EQ(board::link_node_firmware(0, SK4_TYPE_MLC, 1).program_rev, 0x0204);
    EXPECT_FALSE(InFlash("MLC.HEX"));
}

TEST_F(BootloadTest, ALoadCutOffLeavesTheNodesInTheirBootLoaderAcrossARestart)
{
    // The first words of a pass, then the board stops (power cut) and starts again.
    board::link_set_node(0, SK4_TYPE_MLC, 0, MLCNode());
    txhost::with_cpu(
        []
        {
            bus_write32(SK4_BOOT_CONTROL, SK4_BOOT_FILL);
            bus_write32(SK4_BOOT_DATA, 0x13010200u);
            bus_write32(SK4_BOOT_DATA, 0x02050000u);
        });
    board::stop();
    board::start(board_settings);
    const board::NodeFirmware f = board::link_node_firmware(0, SK4_TYPE_MLC, 0);
    EXPECT_TRUE(f.boot_mode);
    EXPECT_EQ(f.status, board::kBootSequenceNotComplete);
    EXPECT_EQ(f.program_rev, 0);
}

// A flash image that another host uploads again while the loader waits (its console line, the
// display's settling, the other threads that run at any word of a pass), also as a new image of
// the same name and size in the old one's memory: nothing more of it is read, no pass carries
// the new bytes, the display comes back, and the new image stays although the load asked for its
// image to be removed and the nodes' last verdict is a good load's.
TEST_F(BootloadTest, AFlashImageReplacedWhileTheLoaderWaitsIsNeitherSentOnNorRemoved)
{
    const uint32_t bytes = 30000; // an image file of 64 KB or more has memory of its own
    const Expected e = Image("MLC.HEX", 0x1301, 0x0203, bytes);
    const std::string image = FlashText("MLC.HEX");
    Image("NEW.HEX", 0x1301, 0x0204, bytes);
    const std::string other = FlashText("NEW.HEX");
    ASSERT_EQ(other.size(), image.size());
    ASSERT_EQ(mon_tfsunlink("NEW.HEX"), 0);
    testsupport::FlashFillForCompaction();
    ASSERT_EQ(Load("MLC.HEX", false), 1);
    ASSERT_TRUE(Finish());
    ASSERT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_DONE);

    enum When
    {
        kDeviceLine,  // the console keeps "Bootload Device" waiting: before the image is read whole
        kSettling,    // the display settles for seconds before the first pass
        kSecondPass,  // a word of the second pass lets the other thread run
        kConsoleLoad, // the console's own load, its "File Opened" line kept waiting
    };
    struct Case
    {
        const char* what;
        When when;
        bool in_its_memory; // else deleted, and uploaded again after one compaction
        size_t passes;      // sent whole before the image went
        const char* said;
    } cases[] = {
        {"uploaded again while the display settles", kSettling, false, 0, "Bootload Image Gone: MLC.HEX"},
        {"while its device is printed", kDeviceLine, true, 0, "Bootload File Unreadable"},
        {"while the display settles", kSettling, true, 0, "Bootload Image Gone: MLC.HEX"},
        {"during its passes", kSecondPass, true, 1, "Bootload Image Gone: MLC.HEX"},
        {"the console's load, while it prints the image's size", kConsoleLoad, true, 0,
         "Bootload Image Gone: MLC.HEX"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The image back in the flash (its replacement's space won back first).
        mon_tfsunlink("MLC.HEX");
        testsupport::FlashCompact();
        ASSERT_EQ(testsupport::PutFlashFile("MLC.HEX", image), 0);
        board::link_boot_clear_passes();
        s_bSawBootloadScreen = false;
        wire.text.clear();
        auto replace = [&]
        {
            if (c.in_its_memory)
            {
                testsupport::FlashReplaceInItsMemory("MLC.HEX", other);
                return;
            }
            ASSERT_EQ(mon_tfsunlink("MLC.HEX"), 0);
            testsupport::FlashCompact();
            ASSERT_EQ(testsupport::PutFlashFile("MLC.HEX", other), 0);
        };
        auto on_line = [&](const char* line)
        {
            wire.hook = [&, line](const std::string& piece)
            {
                if (piece.find(line) == std::string::npos)
                    return false;
                replace();
                return true;
            };
        };
        switch (c.when)
        {
        case kDeviceLine:
            on_line("Bootload Device:");
            break;
        case kSettling:
            meddler = {[this] { return loader().m_bSettling != 0; }, replace};
            break;
        case kSecondPass:
            meddler = {[] { return board::link_boot_passes().size() == 1; }, replace};
            break;
        case kConsoleLoad:
            on_line("1BL File Opened:");
            break;
        }
        if (c.when == kConsoleLoad)
        {
            ASSERT_TRUE(testsupport::RunInThread([this] { loader().Send_Bootloader_Frames("MLC.HEX", 0); },
                                                 200000, {"console", 20, true}));
        }
        else
        {
            EXPECT_EQ(Load("MLC.HEX", true), -1);
        }
        EXPECT_EQ(Holds("MLC.HEX", image, other), "second") << "the new image stays";
        const auto passes = board::link_boot_passes();
        EXPECT_EQ(passes.size(), c.passes);
        for (const auto& pass : passes)
            EXPECT_EQ(pass.crc, e.crc) << "a pass carries the image it began with";
        EXPECT_NE(wire.text.find(c.said), std::string::npos) << wire.text;
        // The console's load asks once its line is out, before it reads the image or turns the
        // sign's dimming down: nothing of a load is begun, so none is completed.
        if (c.when == kConsoleLoad)
        {
            EXPECT_EQ(wire.text.find("Bootload Complete"), std::string::npos) << wire.text;
        }
        EXPECT_EQ(loader().m_FlashImage.pHeader, nullptr) << "held after the load ended";
        EXPECT_EQ(s_bSawBootloadScreen, c.when == kSettling || c.when == kSecondPass)
            << "the display changes only for an image read whole";
        EXPECT_EQ(g_Display.m_byMode, 0);
        EXPECT_FALSE(loader().IsInProgress());
        EXPECT_EQ(driver->m_bFrameDmaEnable, 1);
        EXPECT_EQ(board::link_register(0x58), 0u);
    }
}

// A load that asked for its flash image to be removed, whose nodes take their time to answer
// while a host uploads a new image of that name: the new image is not the one the nodes have,
// and stays.
TEST_F(BootloadTest, ANewImageUploadedWhileTheNodesAnswerStays)
{
    Image("MLC.HEX", 0x1301, 0x0203, 1000);
    const std::string image = FlashText("MLC.HEX");
    Image("NEW.HEX", 0x1301, 0x0204, 1000);
    const std::string other = FlashText("NEW.HEX");
    meddler = {[this] { return app().m_byPollingState == SK4_STATE_BOOTLOAD; },
               [&] { ASSERT_EQ(testsupport::PutFlashFile("MLC.HEX", other), 0); }};
    ASSERT_EQ(Load("MLC.HEX", true), 1);
    ASSERT_TRUE(Finish());
    EXPECT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_DONE);
    EXPECT_EQ(Holds("MLC.HEX", image, other), "second");
    EXPECT_NE(wire.text.find("Bootload Image Kept: MLC.HEX"), std::string::npos) << wire.text;
}
