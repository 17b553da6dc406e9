// The older display-driver diagnostics: the database laid out from the Turvo block with its
// default images, value reads, the error word, remote write commands, and the display-health
// grading over it.
#include "../display_driver/driver_fixture.h"

#include "DDSerialStack.h"
#include "DiagScheduleEntry.h"
#include "LogManager.h"
#include "Notifications.h"
#include "SarnikTranslation.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>

namespace
{

// One driver position: its size in pixels, the widths of its MLC columns and the heights of its
// MLC rows. For example, 96 x 32 with three columns of 32 and two rows of 16 gives 6 MLCs.
struct Layout
{
    uint16_t width, height;
    std::vector<uint16_t> columns;
    std::vector<uint8_t> rows;
};

class OlderDisplayTest : public DriverTest
{
  public:
    void SetUp() override
    {
        DriverTest::SetUp();
        config = std::make_unique<_Turvo4_SIGN_CONFIG>();
        // Configure writes only the fields it is given, so the block starts at zero and the
        // positions without a layout read as empty.
        memset(config->m_byData, 0, sizeof config->m_byData);
        db = std::make_unique<CNotifications>();
        g_Log.SetLogLevel(255);
    }

    // A per_face of 0 means the number of layouts. A test that wants a true 0 in the block must
    // write offset 112 again after this call.
    void Configure(uint16_t faces, const std::vector<Layout>& layouts, uint16_t per_face = 0)
    {
        config->Set16(22, faces);
        config->Set16(112, per_face != 0 ? per_face : static_cast<uint16_t>(layouts.size()));
        for (size_t p = 0; p < layouts.size(); p++)
        {
            // Records are 104 bytes long and start at byte 114, so position 2 begins at 322.
            // Height comes before width, the reverse of Layout. Row heights take one byte each
            // from +24 and column widths two bytes each from +40, which leaves room for 16 rows
            // and 32 columns.
            const uint32_t at = 114 + 104 * static_cast<uint32_t>(p);
            config->Set16(at, layouts[p].height);
            config->Set16(at + 2, layouts[p].width);
            for (size_t r = 0; r < layouts[p].rows.size(); r++)
                config->Set8(at + 24 + static_cast<uint32_t>(r), layouts[p].rows[r]);
            for (size_t c = 0; c < layouts[p].columns.size(); c++)
                config->Set16(at + 40 + 2 * static_cast<uint32_t>(c), layouts[p].columns[c]);
        }
    }

    // The sign of the checks: 2 faces of 3 drivers.
    void TwoFacesOfThree()
    {
        Configure(2, {{96, 32, {32, 32, 32}, {16, 16}}, {100, 16, {50, 50}, {16}}, {16, 16, {16}, {16}}});
        EXPECT_EQ(db->CreateDatabase(config.get(), 16, 16), 0u);
    }

    // One driver with three 16 x 16 modules in a row and one MLC.
    void OneDriverThreeModules()
    {
        Configure(1, {{48, 16, {48}, {16}}});
        db->CreateDatabase(config.get(), 16, 16);
        ASSERT_EQ(db->GetNumMods(0), 3u);
    }

    // Points into the database itself, so writing through the result changes what the checks read.
    // It is null when the address names no record. The qualified call goes to the base class even
    // if CNotifications has its own version, and the position outputs are thrown away.
    uint16_t* Word(uint16_t driver, uint16_t index, uint8_t type, uint8_t block, uint8_t offset)
    {
        uint16_t row, column, remaining, size;
        return db->CDiagDatabase::GetDataBaseMemory(driver, index, type, block, offset, &row, &column, &remaining,
                                                    &size);
    }
    // Long values take two words, high word first: 100 is stored as 0 at offset and 100 at offset
    // + 1. A null address fails the assertion before anything is written, but that only leaves
    // this helper and the test runs on.
    void Set32(uint16_t driver, uint16_t index, uint8_t type, uint8_t block, uint8_t offset, uint32_t value)
    {
        uint16_t* w = Word(driver, index, type, block, offset);
        ASSERT_NE(w, nullptr);
        w[0] = static_cast<uint16_t>(value >> 16);
        w[1] = static_cast<uint16_t>(value);
    }

    // GetRecent counts back from the newest entry and gives null past the oldest. Inserting at the
    // front turns this round, so back() is the latest entry of the type.
    std::vector<std::string> Logged(uint8_t type)
    {
        std::vector<std::string> out;
        for (int i = 0; const CLogEntry* e = g_Log.GetRecent(i); i++)
            if (e->m_byType == type)
                out.insert(out.begin(), e->m_szText);
        return out;
    }

    // Reads a controller value as four bytes, highest first, so bytes 0, 0, 0, 8 give 8. The tests
    // use 61 for the stored health level and 56 for the critical flag.
    uint32_t Controller(uint16_t id)
    {
        uint8_t value[4] = {};
        uint8_t status = 0;
        EXPECT_EQ(db->GetDataBaseValue(0, 0, 16, 0, id, 51, &status, value), 1u);
        return (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
    }

    std::unique_ptr<_Turvo4_SIGN_CONFIG> config;
    std::unique_ptr<CNotifications> db;
};

TEST_F(OlderDisplayTest, LayoutAddressesAndDefaultImages)
{
    TwoFacesOfThree();
    ASSERT_EQ(db->GetNumDDs(), 6u);
    // The first number is the position within the face and the second the face. With 3 drivers per
    // face, driver 4 is position 1 of face 1.
    const uint8_t addresses[6][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    for (uint16_t d = 0; d < 6; d++)
    {
        // No expected address contains 9, so an output that GetDDAddress leaves unwritten shows
        // up.
        uint8_t a = 9, b = 9, c = 9;
        ASSERT_EQ(db->GetDDAddress(d, &a, &b, &c), 1u);
        EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{addresses[d][0], addresses[d][1], addresses[d][2]}))
            << d;
    }
    EXPECT_EQ(db->GetDDAddress(6, nullptr, nullptr, nullptr), 0u);
    // Drivers 3-5 take the layouts of positions 0-2.
    struct Counts
    {
        uint16_t driver, wide, high, mlcs, mods_wide, mods_high;
    };
    for (const Counts& c : std::vector<Counts>{{0, 3, 2, 6, 6, 2}, {3, 3, 2, 6, 6, 2}, {4, 2, 1, 2, 7, 1},
                                               {5, 1, 1, 1, 1, 1}})
    {
        EXPECT_EQ(db->GetMLCsWide(c.driver), c.wide) << c.driver;
        EXPECT_EQ(db->GetMLCsHigh(c.driver), c.high) << c.driver;
        EXPECT_EQ(db->GetNumMLCs(c.driver), c.mlcs) << c.driver;
        EXPECT_EQ(db->GetModsWide(c.driver), c.mods_wide) << c.driver; // 100 / 16 rounds up to 7
        EXPECT_EQ(db->GetModsHigh(c.driver), c.mods_high) << c.driver;
    }
    // MLC 4 lies at row 16, column 32; a request for it covers the rest of its MLC row.
    uint16_t row = 0, column = 0, remaining = 0, size = 0;
    ASSERT_NE(db->CDiagDatabase::GetDataBaseMemory(0, 4, 1, 1, 0, &row, &column, &remaining, &size), nullptr);
    // With three MLCs in a row, MLC 4 is in row 1 and column 1, and each measures 16 high by 32
    // wide, which gives 16 and 32. The remaining count includes the MLC asked for: 4 and 5 make 2.
    // The last value is the block's length in words.
    EXPECT_EQ((std::vector<int>{row, column, remaining, size}), (std::vector<int>{16, 32, 2, 33}));
    EXPECT_EQ(db->GetMLCRow(0, 4), 16u);
    EXPECT_EQ(db->GetMLCCol(0, 4), 32u);
    // Module 8 of driver 0 (6 wide): second row, third column.
    ASSERT_NE(db->CDiagDatabase::GetDataBaseMemory(0, 8, 2, 2, 0, &row, &column, &remaining, &size), nullptr);
    // Modules 8 to 11 are the rest of the second row, so 4 remain, again counting the one asked
    // for. Block 2 of a module is 12 words long.
    EXPECT_EQ((std::vector<int>{row, column, remaining, size}), (std::vector<int>{16, 32, 4, 12}));
    // The second module row starts at 6, and 4 + 1 within it gives 11. The module rows of a driver
    // are numbered straight through, across its MLCs.
    EXPECT_EQ(db->GetModDevAddrFromSrnk(0, 1, 2, 0, 1), 11u); // row 1 of 2-module rows, column 4 + 1

    // Every block holds its default image: the whole database image against the reference.
    uint32_t length = 0;
    // The first call, without a buffer, only yields the length; the second fills the image. The
    // 0xAA fill makes bytes that GetFileData skips stand out in the comparison.
    db->GetFileData(nullptr, &length);
    std::vector<uint8_t> image(length, 0xAA);
    db->GetFileData(image.data(), &length);
    std::ostringstream hex;
    for (uint8_t byte : image)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    // The script gets the faces, then width, height, MLC columns and MLC rows for each position,
    // then the module size. These must stay in step with TwoFacesOfThree, or the two images
    // describe different signs.
    const std::vector<std::string> reference = testsupport::RunPython(
        "unit/modulelink/older_display.py", {"image", "2", "96,32,3,2", "100,16,2,1", "16,16,1,1", "16", "16"});
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(hex.str(), reference[0]);
}

TEST_F(OlderDisplayTest, ConfigurationsTheBlockCannotHoldMakeNoRecords)
{
    struct Case
    {
        const char* what;
        uint16_t faces, per_face, mod_w, mod_h;
        uint16_t drivers;
    };
    // Eighteen records end at byte 1986 of the block and a nineteenth would end at 2090. In the
    // last case just position 0 has a layout; the other 17 positions are zero and still count as
    // drivers.
    const Case cases[] = {
        {"module width 0", 1, 1, 0, 16, 0},    {"module height 0", 1, 1, 16, 0, 0},
        {"no drivers per face", 2, 0, 16, 16, 0}, {"no faces", 0, 3, 16, 16, 0},
        {"19 layout records", 1, 19, 16, 16, 0}, {"18 layout records fit", 1, 18, 16, 16, 18},
    };
    for (const Case& c : cases)
    {
        Configure(c.faces, {{16, 16, {16}, {16}}}, c.per_face);
        // Configure replaces a per_face of 0 with the number of layouts, so the case's own value
        // is written over it.
        config->Set16(112, c.per_face);
        db->CreateDatabase(config.get(), c.mod_w, c.mod_h);
        EXPECT_EQ(db->GetNumDDs(), c.drivers) << c.what;
        uint8_t value[8] = {}, status = 7;
        // Reading driver 0 fails when no records were made. The status is set to 0 in both
        // outcomes, so only the return value tells them apart.
        EXPECT_EQ(db->GetDataBaseValue(0, 0, 0, 0, 0, 10, &status, value), c.drivers != 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(status, 0) << c.what;
    }
    // The previous case left 18 drivers, so this also shows that a null block drops the old
    // records. The Turvo form returns 0 for a good block too; success has to be read from
    // GetNumDDs.
    EXPECT_EQ(db->CreateDatabase(nullptr, 16, 16), 0u);
    EXPECT_EQ(db->GetNumDDs(), 0u);
}

TEST_F(OlderDisplayTest, ValueReadsStayInsideTheirBlock)
{
    TwoFacesOfThree();
    uint16_t* w = Word(1, 0, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    // Each word carries its own offset in the low byte, word 64 being 0x1140, so a read from the
    // wrong place shows. Block 0 of a driver is 65 words long, which makes 64 the last valid
    // offset.
    for (int i = 0; i < 65; i++)
        w[i] = static_cast<uint16_t>(0x1100 + i);
    struct Case
    {
        uint16_t driver, index;
        uint8_t type, block;
        // Sixteen bits wide on purpose for the row with 300: cut to eight bits it would become 44,
        // which lies inside the block, and the read would wrongly succeed.
        uint16_t offset;
        uint8_t value_type;
        uint32_t result;
        std::vector<uint8_t> bytes;
    };
    // The value type sets how much is read. At offset 5, type 9 gives the high byte of one word,
    // 10 the word, 12 two words, and 8 two zero bytes followed by three words. Type 8 at offset 63
    // would need words 63 to 65 and is refused as a whole.
    const std::vector<Case> cases = {
        {1, 0, 0, 0, 5, 9, 1, {0x11}},
        {1, 0, 0, 0, 5, 10, 1, {0x11, 0x05}},
        {1, 0, 0, 0, 5, 12, 1, {0x11, 0x05, 0x11, 0x06}},
        {1, 0, 0, 0, 5, 8, 1, {0, 0, 0x11, 0x05, 0x11, 0x06, 0x11, 0x07}},
        {1, 0, 0, 0, 64, 10, 1, {0x11, 0x40}},
        {1, 0, 0, 0, 64, 12, 0, {}},  // the second word lies beyond the block
        {1, 0, 0, 0, 63, 8, 0, {}},
        {1, 0, 0, 0, 65, 10, 0, {}},
        {1, 0, 0, 0, 300, 10, 0, {}},
        {1, 0, 0, 2, 0, 10, 0, {}},   // drivers hold blocks 0 and 1
        {1, 0, 3, 0, 0, 10, 0, {}},   // no such device type
        {6, 0, 0, 0, 0, 10, 0, {}},   // no such driver
        {0, 6, 1, 0, 0, 10, 0, {}},   // driver 0 has 6 MLCs
        {0, 5, 1, 2, 6, 10, 1, {0x00, 0x00}},
        {0, 12, 2, 0, 0, 10, 0, {}},  // and 12 modules
        {0, 11, 2, 1, 4, 10, 1, {0x7F, 0x7F}},
    };
    for (const Case& c : cases)
    {
        uint8_t value[8];
        memset(value, 0xEE, sizeof value);
        uint8_t status = 9;
        EXPECT_EQ(db->CDiagDatabase::GetDataBaseValue(c.driver, c.index, c.type, c.block, c.offset, c.value_type,
                                                      &status, value),
                  c.result)
            << c.driver << "/" << c.index << "/" << int(c.type) << "/" << int(c.block) << "/" << c.offset;
        EXPECT_EQ(status, 0);
        for (size_t i = 0; i < c.bytes.size(); i++)
            EXPECT_EQ(value[i], c.bytes[i]) << c.offset << " byte " << i;
    }
}

TEST_F(OlderDisplayTest, ErrorWordCountsFailedPolls)
{
    TwoFacesOfThree();
    struct Step
    {
        bool connected, complete;
        uint32_t count;
        uint8_t bit31, bit30;
    };
    // The count rises unless the poll was both connected and complete, so the last step, complete
    // but not connected, still counts. The fourth step succeeds and keeps the count at 3. The two
    // bits show only the latest poll.
    const Step steps[] = {{false, false, 1, 0, 0}, {true, false, 2, 1, 0}, {false, false, 3, 0, 0},
                          {true, true, 3, 1, 1},    {true, false, 4, 1, 0}, {false, true, 5, 0, 1}};
    for (const Step& s : steps)
    {
        db->SetCommErr(2, s.connected, s.complete);
        uint32_t count = 0;
        uint8_t connected = 9, complete = 9;
        db->GetCommErr(2, &count, &connected, &complete);
        EXPECT_EQ(count, s.count);
        EXPECT_EQ(connected, s.bit31);
        EXPECT_EQ(complete, s.bit30);
    }
    uint32_t other = 7;
    // Counts belong to one driver each: driver 1 stays at 0 after driver 2's failures. Outputs
    // that are not wanted may be null.
    db->GetCommErr(1, &other, nullptr, nullptr);
    EXPECT_EQ(other, 0u);
}

TEST_F(OlderDisplayTest, RemoteWritesOfTheHealthValues)
{
    TwoFacesOfThree();
    struct Case
    {
        bool local;
        uint8_t free, read, ht, gt;
        uint16_t cmdid;
        const char* prms;
        uint32_t handled;
        int code;
        uint8_t critical;
        uint32_t level;
    };
    // The rows build on each other: level and critical flag keep what an earlier row wrote, so the
    // order matters. Refused rows must leave both alone. Code 1 means graded locally, 2 and 3 a
    // wrong m_byHT or m_byGT, 4 an id that cannot be written, 5 a value out of range, and 0 done.
    const Case cases[] = {
        {true, 0, 0, 16, 4, 61, "8", 1, 1, 0, 1},
        {false, 1, 0, 16, 4, 61, "8", 0, -1, 0, 1},
        {false, 0, 1, 16, 4, 61, "8", 0, -1, 0, 1},
        {false, 0, 0, 16, 3, 61, "8", 1, 3, 0, 1},
        {false, 0, 0, 16, 4, 61, "", 1, 5, 0, 1},
        {false, 0, 0, 0, 4, 61, "8", 1, 2, 0, 1},
        {false, 0, 0, 16, 4, 61, "9", 1, 5, 0, 1},
        {false, 0, 0, 16, 4, 61, "8", 1, 0, 0, 8},
        {false, 0, 0, 16, 4, 56, "2", 1, 5, 0, 8},
        {false, 0, 0, 16, 4, 56, "1", 1, 0, 1, 8},
        {false, 0, 0, 16, 4, 57, "1", 1, 4, 1, 8},
        {false, 0, 0, 16, 4, 61, "0", 1, 0, 1, 0},
    };
    EXPECT_EQ(db->m_bLocalGrading, 1);
    EXPECT_EQ(Controller(56), 0u);
    EXPECT_EQ(Controller(61), 1u);
    for (const Case& c : cases)
    {
        db->m_bLocalGrading = c.local ? 1 : 0;
        CDiagScheduleEntry entry;
        entry.m_bFree = c.free;
        entry.m_bRead = c.read;
        entry.m_byHT = c.ht;
        entry.m_byGT = c.gt;
        entry.m_wCMDID = c.cmdid;
        snprintf(entry.m_szPRMS, sizeof entry.m_szPRMS, "%s", c.prms);
        // An entry that is free or a read is not handled and leaves the code alone, which -1 makes
        // visible.
        int code = -1;
        EXPECT_EQ(db->SetDisplayStatus(entry, code), c.handled) << c.cmdid << " " << c.prms;
        EXPECT_EQ(code, c.code) << c.cmdid << " " << c.prms;
        EXPECT_EQ(Controller(56), c.critical) << c.cmdid << " " << c.prms;
        EXPECT_EQ(Controller(61), c.level) << c.cmdid << " " << c.prms;
    }
}

TEST_F(OlderDisplayTest, NoCheckRunsBeforeItsArraysExist)
{
    TwoFacesOfThree();
    // The log flag is set and a poll has failed, so a check that did run would have something to
    // report. A level of 1 with no log entry shows that each one stopped early.
    db->m_byLogFlag = 1;
    db->SetCommErr(0, false, false);
    EXPECT_EQ(db->GetDDCommunicationViolation(), 1u);
    EXPECT_EQ(db->GetModDisplayDataViolation(), 1u);
    EXPECT_EQ(db->GetDisplayHealth(), 1u);
    EXPECT_TRUE(Logged(21).empty());
}

TEST_F(OlderDisplayTest, CommunicationFindingIsLoggedAndGraded)
{
    TwoFacesOfThree();
    ASSERT_EQ(db->Init(), 1u);
    // Data that carries values, so that only the communication check finds anything.
    for (uint16_t d = 0; d < 6; d++)
    {
        // The long at word 4 is the time since reset. It keeps one value through the test, so no
        // pass sees it drop. The counters sit at different words in the driver and MLC blocks,
        // hence the two lists.
        Set32(d, 0, 0, 1, 4, 100);
        for (uint8_t w : {26, 30, 32})
            Set32(d, 0, 0, 1, w, 5);
        for (uint16_t m = 0; m < db->GetNumMLCs(d); m++)
        {
            Set32(d, m, 1, 1, 4, 100);
            for (uint8_t w : {26, 28, 30})
                Set32(d, m, 1, 1, w, 5);
        }
    }
    // Before the poll read a driver, findings are graded but not logged (the first pass sees
    // every counter rise from 0).
    db->SetCommErr(3, false, false);
    EXPECT_EQ(db->GetDisplayHealth(), 8u);
    EXPECT_TRUE(Logged(21).empty());
    db->m_byLogFlag = 1;
    // Each pass compares with the counts of the pass before and then keeps the new ones, so a
    // single failed poll is graded once.
    EXPECT_EQ(db->GetDisplayHealth(), 1u); // nothing rose since
    db->SetCommErr(0, false, false);
    EXPECT_EQ(db->GetDisplayHealth(), 8u);
    EXPECT_EQ(Logged(21), std::vector<std::string>{"DDCV,n=0,d=1,l=8\n\r"});
    // The pass also stores its result, so the level of 8 and the critical flag can be read as
    // controller values.
    EXPECT_EQ(Controller(61), 8u);
    EXPECT_EQ(Controller(56), 1u);
    // Graded locally: a remote write is refused.
    CDiagScheduleEntry entry;
    entry.m_bFree = 0;
    entry.m_bRead = 0;
    int code = -1;
    db->SetDisplayStatus(entry, code);
    EXPECT_EQ(code, 1);
    // Cleared, the health pass gives the stored level without a check.
    db->m_bLocalGrading = 0;
    db->SetCommErr(0, false, false);
    // The level of 8 is the one stored earlier. The failed poll just before goes unnoticed, as the
    // unchanged number of log entries shows.
    EXPECT_EQ(db->GetDisplayHealth(), 8u);
    EXPECT_EQ(Logged(21).size(), 1u);
}

TEST_F(OlderDisplayTest, RatesAgainstThresholds)
{
    OneDriverThreeModules();
    ASSERT_EQ(db->Init(), 1u);
    db->m_byLogFlag = 1;
    db->m_dwDisplayDataThreshold = 450;
    struct Step
    {
        uint32_t value;
        uint32_t level;
        const char* text;
    };
    // Module 1's display-data counter: increases of 0, 1, 2, 3 (rates 0, 150, 300, 450).
    const Step steps[] = {{0, 1, nullptr},
                          {1, 6, "MDDE,n=1,d=1,l=6\n\r"},
                          {3, 7, "MDDE,n=1,d=2,l=7\n\r"},
                          {3, 1, nullptr},
                          {6, 8, "MDDE,n=1,d=3,l=8\n\r"}};
    for (const Step& s : steps)
    {
        // The counter fills words 10 and 11, the last two of the module's 12-word block 2.
        Set32(0, 1, 2, 2, 10, s.value);
        const size_t before = Logged(21).size();
        EXPECT_EQ(db->GetModDisplayDataViolation(), s.level) << s.value;
        const std::vector<std::string> logged = Logged(21);
        if (s.text == nullptr)
            EXPECT_EQ(logged.size(), before) << s.value;
        else
            EXPECT_EQ(logged.back(), s.text);
    }
    // At the default threshold one increase is already 8.
    db->m_dwDisplayDataThreshold = 60;
    Set32(0, 2, 2, 2, 10, 1);
    EXPECT_EQ(db->GetModDisplayDataViolation(), 8u);
}

TEST_F(OlderDisplayTest, ResetsAreCountedBetweenReports)
{
    OneDriverThreeModules();
    ASSERT_EQ(db->Init(), 1u);
    db->m_byLogFlag = 1;
    for (uint8_t w : {26, 30, 32})
        Set32(0, 0, 0, 1, w, 7);
    // A time lower than the one before means a restart: 500 to 20 and 20 to 10 make two. Passing
    // false only counts; the later call with true grades, logs and clears the count.
    const uint32_t times[] = {500, 20, 10};
    for (uint32_t t : times)
    {
        Set32(0, 0, 0, 1, 4, t);
        db->GetDDResetViolation(false);
    }
    EXPECT_EQ(db->GetDDResetViolation(true), 7u);
    EXPECT_EQ(Logged(21).back(), "DDRV dev=0,num=2\n\r");
    EXPECT_EQ(db->GetDDResetViolation(true), 1u); // the report cleared the count
}

TEST_F(OlderDisplayTest, DisplayTemperatureSkipsUnreadModules)
{
    OneDriverThreeModules();
    db->m_dwDisplayTemperature = 41;
    // No module has a temperature: the last value stays.
    EXPECT_EQ(db->GetDisplayTemp(), 41u);
    // 0x7F7F is the default image's value and marks a module that was never read, so it is left
    // out. The other two average 25, and 25 * 9 / 5 + 32 is 77.
    const uint16_t temperatures[] = {20, 30, 0x7F7F};
    for (uint16_t m = 0; m < 3; m++)
        *Word(0, m, 2, 1, 4) = temperatures[m];
    EXPECT_EQ(db->GetDisplayTemp(), 77u);
    EXPECT_EQ(db->m_dwDisplayTemperature, 77u);
}

TEST_F(OlderDisplayTest, OverTemperatureBitChanges)
{
    OneDriverThreeModules();
    ASSERT_EQ(db->Init(), 1u);
    db->m_byLogFlag = 1;
    struct Step
    {
        uint16_t status;
        uint32_t level;
    };
    // Only a change of bit 3 since the last pass is a finding, in either direction. 0x0007 to
    // 0x0008 sets it, 0x0008 to 0x000F leaves it set, and 0x0000 clears it. The order of the steps
    // therefore decides the levels.
    for (const Step& s : std::vector<Step>{{0x0007, 1}, {0x0008, 8}, {0x000F, 1}, {0x0000, 8}})
    {
        *Word(0, 0, 2, 1, 3) = s.status;
        EXPECT_EQ(db->GetModOverTempViolation(), s.level) << s.status;
    }
    const std::vector<std::string> logged = Logged(21);
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[logged.size() - 2], "MOTE,n=0,d=8,l=8\n\r");
    // The difference is logged as an unsigned 16-bit number, so going from 8 to 0 gives 65536 - 8
    // = 65528.
    EXPECT_EQ(logged.back(), "MOTE,n=0,d=65528,l=8\n\r");
}

// The module-link variants, over answers stored as the module link's diagnostics store them:
// one port, one MLC with two modules.
TEST_F(OlderDisplayTest, ModuleLinkAnswersAreGradedAfterInitSarnik4)
{
    auto tables = std::make_unique<TRANSLATION_TABLES>();
    tables->Clear();
    tables->m_General.dwNumSarnikOutputs = 0;
    CONFIG_PORT& port = tables->m_Port[0];
    port.dwOutputEnable = 1;
    port.dwReverseEnable = 0;
    // The port's fields hold a count less one: dwMLCs 0 is one MLC and dwMods 1 is two modules.
    // For none, 0u - 1u wraps to the largest value, which one more brings back to 0.
    port.dwMLCs = 0;
    port.dwMods = 1;
    port.dwIsacCnt = 0u - 1u;
    port.dwKelvraDrivers = 0u - 1u;
    tables->m_Node[0].aMLC[0].aOutput[0].dwNode = 1;
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);
    // This flag sends the check names shared with the display drivers to their module-link
    // variants, so it has to be set before the checks below.
    db->m_bSarnik4Database = 1;
    ASSERT_EQ(db->GetNumberMODs(0), 2u);

    DIAG_STATUS_CNTRS counters = {1, 2, 3, 4, 5, 6, 7, 8};
    // Block word w of an answer is its data word w - 1.
    auto Store = [&](uint16_t type, uint16_t address, uint16_t query, const std::vector<std::pair<int, uint32_t>>& longs,
                     const std::vector<std::pair<int, uint16_t>>& words = {})
    {
        Diagnostic_Packet_Rx rx;
        memset(&rx, 0, sizeof rx);
        rx.m_wStatus = SK4_RX_ANSWERED;
        rx.m_awWords[SK4_RX_TYPE] = type;
        rx.m_awWords[SK4_RX_ADDRESS] = address;
        rx.m_awWords[SK4_RX_QUERY] = query;
        rx.m_awWords[SK4_RX_DATA_COUNT] = 40;
        for (const auto& [w, v] : longs)
        {
            rx.m_awWords[SK4_RX_DATA + w - 1] = static_cast<uint16_t>(v >> 16);
            rx.m_awWords[SK4_RX_DATA + w] = static_cast<uint16_t>(v);
        }
        for (const auto& [w, v] : words)
            rx.m_awWords[SK4_RX_DATA + w - 1] = v;
        ASSERT_EQ(db->UpdateDatabase(rx, counters), 1u);
    };
    auto MLC = [&](uint32_t c0, uint32_t c1, uint32_t time)
    { Store(SK4_TYPE_MLC, 0, SK4_QUERY_DYNAMIC, {{4, time}, {20, c0}, {22, 0}, {28, c1}, {30, 0}}); };

    MLC(0, 0, 100);
    db->m_byLogFlag = 1;
    EXPECT_EQ(db->GetSarnik4MLCDisplayDataViolation(), 1u) << "no arrays before InitSarnik4";
    ASSERT_EQ(db->InitSarnik4(), 1u);
    // 0 here is different from 1, the level for a check that found nothing.
    EXPECT_EQ(db->GetDDCommunicationViolation(), 0u) << "the drivers' checks stand aside";

    struct Step
    {
        uint32_t c0, c1, time;
        uint32_t display, diagnostic;
        const char* text;
    };
    // Each row is compared with the one before. A rise of the first counter is a display finding,
    // and a time of 0 is a diagnostic one. In the last row the counter goes from 1 to 0xFFFFFFFF,
    // yet this is not graded as a rise.
    const Step steps[] = {
        {0, 0, 100, 1, 1, nullptr},
        {1, 0, 100, 8, 1, "MLCDDE, n=0, d1=1, d2=0, d3=0, d4=0, l=8\r\n"},
        {1, 0, 100, 1, 1, nullptr},
        {1, 0, 0, 1, 8, "mlc diag violation 0\r\n"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 100, 1, 1, nullptr}, // pairs 1 and 3 still read 0
    };
    for (const Step& s : steps)
    {
        MLC(s.c0, s.c1, s.time);
        const size_t before = Logged(21).size();
        EXPECT_EQ(db->GetMLCDisplayDataViolation(), s.display) << s.c0 << "/" << s.time;
        EXPECT_EQ(db->GetMLCDiagnosticDataViolation(), s.diagnostic) << s.c0 << "/" << s.time;
        if (s.text == nullptr)
            EXPECT_EQ(Logged(21).size(), before);
        else
            EXPECT_EQ(Logged(21).back(), s.text);
    }

    // Restarts of the MLC: the time since reset drops twice, then the reporting pass.
    for (uint32_t time : {500u, 50u, 20u})
    {
        MLC(0, 0, time);
        db->GetMLCResetViolation(false);
    }
    EXPECT_EQ(db->GetMLCResetViolation(true), 7u);
    EXPECT_EQ(Logged(21).back(), "MLCRV dev=0, num=2\r\n");

    // Modules: display-data counter (created word 14), temperature (dynamic word 4) and the
    // over-temperature bit 2 of the status word.
    Store(SK4_TYPE_MODULE, 1, SK4_QUERY_CREATED, {{14, 0}, {6, 0}});
    EXPECT_EQ(db->GetModDisplayDataViolation(), 1u);
    // The answer before this one left the counter at 0, so module 1 rises by one, which is already
    // level 8 without any threshold being set.
    Store(SK4_TYPE_MODULE, 1, SK4_QUERY_CREATED, {{14, 1}, {6, 0}});
    EXPECT_EQ(db->GetModDisplayDataViolation(), 8u);
    EXPECT_EQ(Logged(21).back(), "MDDE, n=1, d=1, l=8\r\n");
    // In the module-link form the watched bit is 2, so 0x0004 on module 0 is logged as d=4. The
    // same two answers carry the temperatures 20 and 30, whose average of 25 becomes 77.
    Store(SK4_TYPE_MODULE, 0, SK4_QUERY_DYNAMIC, {}, {{3, 0x0004}, {4, 20}});
    Store(SK4_TYPE_MODULE, 1, SK4_QUERY_DYNAMIC, {}, {{3, 0x0000}, {4, 30}});
    EXPECT_EQ(db->GetModOverTempViolation(), 8u);
    EXPECT_EQ(Logged(21).back(), "MOTE, n=0, d=4, l=8\r\n");
    EXPECT_EQ(db->GetSarnik4DisplayTemp(), 77u);
    EXPECT_EQ(db->GetDisplayHealth(), 1u) << "nothing rose since the last look";
    db->FreeDatabase();
}

TEST(OlderDisplayHexText, DigitsAndLeadingNumbers)
{
    // Both letter cases are digits, and 255 marks a character that is not one.
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'g', 255}, {' ', 255}};
    for (const auto& [c, v] : digits)
        EXPECT_EQ(CDDLinkLayer::Char2Hex(static_cast<uint8_t>(c)), v) << c;
    // Conversion stops at the first character that is not a hex digit, so a carriage return ends
    // the number and "Z1" gives 0. At most eight digits are taken: the 9 of "123456789" is dropped
    // and does not push the 1 out.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"1aZ", 0x1A}, {"123456789", 0x12345678}, {"", 0}, {"Z1", 0}, {"FFFFFFFF", 0xFFFFFFFFu}, {"0864\r", 0x864}};
    for (const auto& [text, v] : numbers)
        EXPECT_EQ(CDDLinkLayer::ahtoi(text), v) << text;
}

} // namespace
