// Module health and heat: the Zentrion module diagnostics against the board's module FIFO model
// (identification, diagnostic rounds, fan and dimming decisions, a replaced module), the module
// link's per-face health flags and face judgements, the fan overrides and the thermal dimming
// manager with its event-log entries.
#include "link_fixture.h"

#include "Diagnostic_Zentrion.h"
#include "Sarnik4DiagnosticsAPP.h"
#include "ThermalDimmingManager.h"
#include "ZentrionModuleThermalControl.h"
#include "link_nodes.h"
#include "zentrion_grid.h"

#include <cstring>

namespace
{

// Packs a FIFO word: row in bits 29-31, column in 24-28, response type in 20-23, value in 0-19.
// Nothing is masked, so an argument wider than its field would spill into the one above. Word(4,
// 9, 1, 1) is 0x89100001.
uint32_t Word(uint32_t row, uint32_t column, uint32_t type, uint32_t value)
{
    return (row << 29) | (column << 24) | (type << 20) | value;
}

} // namespace

// The peripheral, the thermal dimming manager, the display and the log are globals that outlive a
// test, while the module diagnostics belong to the fixture's driver. Tests that need fresh
// diagnostics in a loop replace the driver; the globals are put back by SetUp and TearDown.
class HealthTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        g_Peripheral.m_ZentrionThermalControl = CZentrionModuleThermalControl();
        g_ThermalDimmingManager = CThermalDimmingManager();
        CLight& light = g_Peripheral.m_Light;
        // Manual level 100 with a floor of 6 gives the dimming tests a known path from 100 down to
        // 6, and the 20 C set below appears as "External=20C" in the expected log texts.
        light.m_bAutomatic = 0;
        light.m_byManualLevel = 100;
        light.m_byMinBrightness = 6;
        light.m_byMaxBrightness = 100;
        light.m_bThermalDimming = 0;
        light.m_byReducedLevel = 0;
        g_Peripheral.m_Temperature.m_nCelsius = 20;
        g_Peripheral.m_Temperature.SetTemperatureOffset(0);
        // These temperatures sit in the global display's own driver, not in the one app() returns.
        // A hot value left by an earlier test would raise an MLC condition in the next one.
        std::memset(g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.m_awFaceTemperature, 0,
                    sizeof g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.m_awFaceTemperature);
        // Height, width, config A, config B: TearDown restores them by index, so both places must
        // keep this order.
        saved_ = {g_Display.m_nHeight, g_Display.m_nWidth, g_Display.m_nSignConfigA, g_Display.m_nSignConfigB};
    }
    void TearDown() override
    {
        g_Display.m_nHeight = saved_[0];
        g_Display.m_nWidth = saved_[1];
        g_Display.m_nSignConfigA = saved_[2];
        g_Display.m_nSignConfigB = saved_[3];
        // The fan and dimming state goes back to its initial values here as well, so tests in
        // other fixtures don't inherit override or condition flags.
        g_Peripheral.m_ZentrionThermalControl = CZentrionModuleThermalControl();
        g_ThermalDimmingManager = CThermalDimmingManager();
        g_Peripheral.m_Light.m_bThermalDimming = 0;
        LinkTest::TearDown();
    }

    // The accessors look the object up through the driver at each call. After a test replaces the
    // driver they reach the new one, whereas a reference kept from before would dangle.
    CDiagnostic_Zentrion& zen() { return driver->m_Diagnostic_Zentrion; }
    CSarnik4DiagnosticsAPP& app() { return driver->m_Sarnik4DiagnosticsAPP; }
    CZentrionModuleThermalControl& fans() { return g_Peripheral.m_ZentrionThermalControl; }

    // n modules of a type from row 0 column 0 on, row by row, at a level.
    static void Modules(int n, uint8_t id, uint8_t level = 0)
    {
        // The grid belongs to the board model and survives a new driver, so old modules have to be
        // cleared before the new ones are laid out.
        board::zentrion_clear_grid();
        for (int i = 0; i < n; i++)
            board::zentrion_set_module(i / board::kZentrionColumns, i % board::kZentrionColumns,
                                       board::ZentrionModule{id, 0, level, 1});
    }

    // Steps until identification has ended (the task runs diagnostic rounds).
    void Identify()
    {
        // Mode 0 is identification and mode 1 the diagnostic rounds. The cap of 400 steps turns an
        // identification that never settles into a failure instead of an endless loop. ASSERT_EQ
        // leaves only this helper; the calling test goes on.
        for (int i = 0; i < 400 && zen().m_byMode == 0; i++)
            zen().DiagnosticStep();
        ASSERT_EQ(zen().m_byMode, 1);
    }

    // Steps until n more diagnostic rounds have ended (each counts every position once).
    void Rounds(int n)
    {
        // Each round adds one to either the present or the absent count of position (0, 0), so
        // their sum counts rounds whether or not a module is plugged in there.
        const auto counted = [this]
        { return zen().m_adwPresentCount[0][0] + zen().m_adwAbsentCount[0][0]; };
        // The target is relative to the current count, which lets a test call this several times:
        // Rounds(21) and then Rounds(1) stops after the 22nd round.
        const uint32_t target = counted() + static_cast<uint32_t>(n);
        // At most 2000 steps are allowed for each round. The loop stops at the step where the
        // count reaches the target, so the caller sees the state right after that round.
        for (int i = 0; i < 2000 * n && counted() < target; i++)
            zen().DiagnosticStep();
        ASSERT_EQ(counted(), target);
    }

    // The module link's answer to a created query of a module (port-wide address).
    void Created(uint32_t address, uint16_t identity, uint32_t flags)
    {
        // Fills the app's current answer in place and processes it directly, with no link traffic.
        // The whole packet is cleared first so that no word of the previous answer is left in it.
        Diagnostic_Packet_Rx& a = app().m_CurrentAnswer;
        a = Diagnostic_Packet_Rx{};
        a.m_wStatus = SK4_RX_ANSWERED;
        a.m_awWords[SK4_RX_TYPE] = SK4_TYPE_MODULE;
        a.m_awWords[SK4_RX_ADDRESS] = static_cast<uint16_t>(address);
        a.m_awWords[SK4_RX_QUERY] = SK4_QUERY_CREATED;
        a.m_awWords[SK4_RX_DATA] = identity;
        // The 32 flag bits travel as two words, high half first: 0x12345678 becomes 0x1234 in word
        // 12 and 0x5678 in word 13.
        a.m_awWords[12] = static_cast<uint16_t>(flags >> 16);
        a.m_awWords[13] = static_cast<uint16_t>(flags);
        app().ProcessZentrionDiagnostics();
    }
    void NoAnswer(uint32_t type, uint32_t address)
    {
        // The type is a parameter so that a test can also report a silent MLC, which must not be
        // taken for the module with the same address.
        Diagnostic_Packet_Rx& a = app().m_CurrentAnswer;
        a = Diagnostic_Packet_Rx{};
        a.m_wStatus = SK4_RX_NO_ANSWER;
        a.m_awWords[SK4_RX_TYPE] = static_cast<uint16_t>(type);
        a.m_awWords[SK4_RX_ADDRESS] = static_cast<uint16_t>(address);
        a.m_awWords[SK4_RX_QUERY] = SK4_QUERY_CREATED;
        app().ProcessZentrionDiagnostics();
    }
    // A face display of 2 x 2 modules of 16 x 32 pixels a face.
    static void FourModulesAFace()
    {
        // 32 / 16 gives 2 rows and 64 / 32 gives 2 columns, so a face has 4 modules and face f
        // owns the port-wide addresses 4f to 4f + 3.
        g_Display.m_nHeight = 32;
        g_Display.m_nWidth = 64;
        g_Display.m_nSignConfigA = 16;
        g_Display.m_nSignConfigB = 32;
    }
    // One pass over face f (4 modules) with every module at a level (bits 18-21).
    void Face(uint32_t f, uint32_t level, uint16_t identity = 0x61)
    {
        // The modules report in ascending order because the last address of a face closes the
        // pass: one call gives exactly one judgement of that face. Level 3 becomes the flags
        // 0xC0000.
        for (uint32_t m = 0; m < 4; m++)
            Created(f * 4 + m, identity, level << 18);
    }

    // Texts of the log entries written since the mark.
    static std::vector<std::string> LogSince(const CLogEntry* mark)
    {
        std::vector<std::string> texts;
        for (int i = 0;; i++)
        {
            // Index 0 is the newest entry, so the walk runs backwards in time until it meets the
            // mark, which is compared by address, or the end of the log. The mark's own text is
            // not included.
            const CLogEntry* e = g_Log.GetRecent(i);
            if (e == nullptr || e == mark)
                break;
            // Inserting at the front turns newest-first into the order in which the entries were
            // written, which is how the expected lists read.
            texts.insert(texts.begin(), e->m_szText);
        }
        return texts;
    }
    // The newest entry now (fewer than 32 entries may come before it is looked at again).
    static const CLogEntry* Mark() { return g_Log.GetRecent(0); }

    std::array<int, 4> saved_{};
};

// ---------------------------------------------------------------------------------------------
// Zentrion module diagnostics

TEST_F(HealthTest, CommandWordsCarryPositionAndCommand)
{
    // The first take throws away what was traced before, so the second returns just the writes of
    // the two commands.
    board::register_trace_take();
    zen().WriteDiagnosticCommand(8, 3, 17);
    zen().WriteDiagnosticCommand(14, 7, 31);
    std::vector<uint32_t> words;
    for (const auto& w : board::register_trace_take())
        if (!w.dcr && w.address == 0xF0500074u)
            words.push_back(w.value);
    // The layout is that of the response words, with the command in place of the type. 0x71800000
    // splits into row 3 (011), column 17 (10001) and command 8 (1000); 0xFFE00000 into row 7,
    // column 31 and command 14.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x71800000u, 0xFFE00000u}));
}

TEST_F(HealthTest, IdentificationSettlesOnTheModuleType)
{
    struct Case
    {
        const char* name;
        std::vector<std::tuple<int, int, uint8_t>> modules;
        uint8_t type;
        uint32_t count;
    };
    // A matching pair in columns 0 and 1 beats a lone module in an earlier row: row 0 holds 0x62
    // and 0x63, which differ, so row 1's pair of 0x64 decides. In the third case no row has a
    // pair; row 0 has nothing in column 0, so row 3 supplies 0x62. The count takes in modules of
    // every type, not just the chosen one.
    const std::vector<Case> cases = {
        {"row 2 columns 0 and 1", {{2, 0, 0x61}, {2, 1, 0x61}}, 0x61, 2},
        {"first row with a matching pair wins", {{0, 0, 0x62}, {0, 1, 0x63}, {1, 0, 0x64}, {1, 1, 0x64}}, 0x64, 4},
        {"else column 0 of the first row with one", {{0, 1, 0x66}, {3, 0, 0x62}, {5, 0, 0x63}}, 0x62, 3},
        {"nothing found: the default type", {}, 0x60, 0},
    };
    for (const Case& c : cases)
    {
        // A new driver starts in mode 0 with no type chosen; without it the second case would
        // begin in the mode the first one ended in.
        driver = std::make_unique<CDisplayDriver>();
        board::zentrion_clear_grid();
        for (const auto& [row, column, id] : c.modules)
            board::zentrion_set_module(row, column, board::ZentrionModule{id, 0, 0, 1});
        Identify();
        EXPECT_EQ(zen().m_byPrimaryModuleID, c.type) << c.name;
        EXPECT_EQ(board::display_register(0x22), c.type) << c.name;
        EXPECT_EQ(zen().m_dwModuleCount, c.count) << c.name;
    }
}

TEST_F(HealthTest, UnsupportedModuleTypesKeepIdentifying)
{
    // 0x69 is a known type the diagnostics do not run; 0x7F selects no row of the type table.
    for (uint8_t id : {uint8_t{0x69}, uint8_t{0x7F}})
    {
        driver = std::make_unique<CDisplayDriver>();
        Modules(64, id);
        // The board's command counter runs on from the previous id, so only the difference belongs
        // to this pass.
        const uint64_t before = board::zentrion_commands(8);
        // A fixed number of steps, as Identify() would fail here: mode 1 is never reached.
        for (int i = 0; i < 700; i++)
            zen().DiagnosticStep();
        EXPECT_EQ(zen().m_byMode, 0) << int(id);
        // Ten sweeps of 32 columns of 8 rows and more.
        EXPECT_GE(board::zentrion_commands(8) - before, 10u * 32 * 8) << int(id);
        // Command 8 goes out while identifying; the absence of command 1 shows that no diagnostic
        // round was begun. Register 0x22 still receives the type that was found, even though it
        // isn't run.
        EXPECT_EQ(board::zentrion_commands(1), 0u) << int(id);
        EXPECT_EQ(board::display_register(0x22), id) << int(id);
    }
}

TEST_F(HealthTest, NumbersNeededFollowTheModuleCount)
{
    struct Case
    {
        int modules;
        uint32_t percent, relief, dimming;
    };
    // The relief numbers fit a tenth of the modules rounded up: 2.5 gives 3, 1 gives 1 and 0.1
    // gives 1, whatever the dimming percent is. The dimming number follows the percent: 50 % of 25
    // is 12.5 and gives 13. With no modules both are 0.
    for (const Case& c : std::vector<Case>{{25, 100, 3, 25}, {25, 50, 3, 13}, {10, 100, 1, 10}, {1, 100, 1, 1}, {0, 100, 0, 0}})
    {
        driver = std::make_unique<CDisplayDriver>();
        // The percent has to be in place before identification, since the needed numbers are
        // expected as soon as Identify() returns.
        zen().m_dwDimmingPercent = c.percent;
        Modules(c.modules, 0x61);
        Identify();
        EXPECT_EQ(zen().m_dwReliefNeeded, c.relief) << c.modules << " " << c.percent;
        EXPECT_EQ(zen().m_dwDimmingNeeded, c.dimming) << c.modules << " " << c.percent;
    }
}

TEST_F(HealthTest, ResponsesSetHealthFlagsByModuleType)
{
    struct Case
    {
        // The type in use is the one chosen for the whole display, while id is what is stored for
        // this one position; the two can differ. An id of 0x00 or 0xFF stands for no module, and
        // the last two cases show that such a position gets no flag from responses 1 and 13.
        uint8_t type_in_use, id;
        uint32_t revision, response_type, value, flags;
    };
    // Whether a checksum bit counts depends on the type: response 2 with bit 1 flags 0x61 but not
    // 0x64. Response 8 carries the identity in bits 8-15: 0x62 gives 0x09, made of 0x01 for not
    // being the type in use and 0x08 for a change from the stored 0x61; 0x61 in an empty position
    // gives 0x08 alone. For response 9 the revision turns the meaning of bit 6 round: set is bad
    // at revision 0, clear is bad at revision 1.
    const std::vector<Case> cases = {
        {0x61, 0x61, 0, 1, 0x00001, 0x10},   {0x61, 0x61, 0, 1, 0x00002, 0x00},   {0x61, 0x61, 0, 2, 0x00002, 0x10},
        {0x64, 0x64, 0, 2, 0x00002, 0x00},   {0x60, 0x60, 0, 3, 0x00004, 0x10},   {0x61, 0x61, 0, 3, 0x00004, 0x00},
        {0x60, 0x60, 0, 4, 0x00008, 0x10},   {0x69, 0x69, 0, 4, 0x00008, 0x10},   {0x6A, 0x6A, 0, 4, 0x00008, 0x00},
        {0x60, 0x60, 0, 5, 0x00010, 0x10},   {0x60, 0x60, 0, 6, 0x00020, 0x10},   {0x66, 0x66, 0, 6, 0x00020, 0x00},
        {0x61, 0x61, 0, 7, 0x10000, 0x10},   {0x61, 0x61, 0, 8, 0x06100, 0x00},   {0x61, 0x61, 0, 8, 0x06200, 0x09},
        {0x61, 0x00, 0, 8, 0x06100, 0x08},   {0x61, 0x61, 0, 8, 0x00000, 0x01},   {0x61, 0x61, 0, 8, 0x07500, 0x01},
        {0x61, 0x61, 0, 9, 0x00040, 0x02},   {0x61, 0x61, 1, 9, 0x00000, 0x02},   {0x61, 0x61, 1, 9, 0x00040, 0x00},
        {0x61, 0x61, 2, 9, 0x00000, 0x00},   {0x61, 0x61, 0, 10, 0x00080, 0x04},  {0x61, 0x61, 1, 13, 0x00000, 0x20},
        {0x61, 0x61, 0, 13, 0x00000, 0x00},  {0x61, 0x61, 1, 14, 0x00000, 0x40},  {0x61, 0x61, 1, 14, 0x40000, 0x00},
        {0x61, 0x00, 1, 1, 0x00001, 0x00},   {0x61, 0xFF, 1, 13, 0x00000, 0x00},
    };
    for (const Case& c : cases)
    {
        zen().m_byPrimaryModuleID = c.type_in_use;
        zen().m_abyModuleID[4][9] = c.id;
        zen().m_adwRevision[4][9] = c.revision;
        // The same position serves all cases and the flags are compared as a whole, so a bit left
        // by the case before would make the next one fail.
        zen().m_adwFlags[4][9] = 0;
        zen().ProcessResp(Word(4, 9, c.response_type, c.value));
        EXPECT_EQ(zen().m_adwFlags[4][9], c.flags)
            << std::hex << int(c.type_in_use) << " id " << int(c.id) << " rev " << c.revision << " type "
            << c.response_type << " value " << c.value;
    }
    // Revision responses count for any position.
    zen().m_chRevision = 0;
    zen().ProcessResp(Word(0, 0, 11, 0x80000));
    zen().ProcessResp(Word(0, 0, 12, 0x80000));
    zen().ProcessResp(Word(0, 0, 12, 0x00000));
    EXPECT_EQ(zen().m_chRevision, 3);
}

TEST_F(HealthTest, HotModulesTurnFansAndDimmingOnAtTheTwentySecondRound)
{
    struct Case
    {
        const char* name;
        int modules, hot;
        uint8_t level;
        uint8_t dimming, relief, fans_on;
    };
    // With 25 modules relief needs 3 hot ones. All 25 hot set dimming and leave relief off; 5 hot
    // are enough for relief but not for dimming; 2 are too few even for the fans. Level 1 is
    // enough for the fans but below the dimming level of type 0x61.
    const std::vector<Case> cases = {
        {"all hot", 25, 25, 3, 0x10, 0x00, 1},
        {"a few hot: relief", 25, 5, 3, 0x00, 0x01, 1},
        {"warm: fans only", 25, 25, 1, 0x00, 0x00, 1},
        {"too few warm", 25, 2, 3, 0x00, 0x00, 0},
        {"cool", 25, 0, 0, 0x00, 0x00, 0},
        {"no module at all", 0, 0, 0, 0x00, 0x00, 0},
    };
    for (const Case& c : cases)
    {
        driver = std::make_unique<CDisplayDriver>();
        // The fan control is global, so a new driver alone would leave the flags of the previous
        // case standing.
        g_Peripheral.m_ZentrionThermalControl = CZentrionModuleThermalControl();
        Modules(c.modules, 0x61);
        for (int i = 0; i < c.hot; i++)
            board::zentrion_set_module(i / 32, i % 32, board::ZentrionModule{0x61, 0, c.level, 1});
        Identify();
        // The 21st round must still change nothing; the one further round below tips the decision.
        Rounds(21);
        EXPECT_EQ(fans().GetModuleThermalDimming() | fans().GetModuleThermalRelief(), 0) << c.name;
        EXPECT_EQ(fans().m_abyFansEnable[0], 0) << c.name;
        Rounds(1);
        EXPECT_EQ(fans().GetModuleThermalDimming(), c.dimming) << c.name;
        EXPECT_EQ(fans().GetModuleThermalRelief(), c.relief) << c.name;
        EXPECT_EQ(fans().m_abyFansEnable[0], c.fans_on) << c.name;
        // The next fan step of face 0 drives the fan bit of the FIFO's status register.
        fans().m_byNextFace = 0;
        fans().UpdateFanState();
        EXPECT_EQ(board::zentrion_fans_on(), c.fans_on != 0) << c.name;
        // UpdateFanState() serves one face for each call and then moves on, which is why the test
        // first points it at face 0 and then finds it at 1.
        EXPECT_EQ(fans().m_byNextFace, 1) << c.name;
    }
}

TEST_F(HealthTest, CoolingDownTakesTheHysteresisToo)
{
    Modules(25, 0x61, 3);
    Identify();
    Rounds(22);
    ASSERT_EQ(fans().GetModuleThermalDimming(), 0x10);
    board::zentrion_set_all_levels(0);
    // The flags must outlast 21 cool rounds. The two rounds after that let the change come at
    // either the 22nd or the 23rd.
    Rounds(21);
    EXPECT_EQ(fans().GetModuleThermalDimming(), 0x10);
    EXPECT_EQ(fans().m_abyFansEnable[0], 1);
    Rounds(2);
    EXPECT_EQ(fans().GetModuleThermalDimming(), 0);
    EXPECT_EQ(fans().m_abyFansEnable[0], 0);
}

TEST_F(HealthTest, FifoResetKeepsTheFans)
{
    Modules(4, 0x61);
    board::zentrion_write(0x70, 0x08);
    zen().WriteDiagnosticCommand(8, 0, 0);
    // Bit 0 reads 1 when the FIFO is empty. Here it must be 0, or the reset that follows would
    // have nothing to drop and would prove nothing.
    ASSERT_EQ(board::zentrion_read(0x70) & 1u, 0u);
    board::zentrion_write(0x70, 0x80000000u);
    EXPECT_EQ(board::zentrion_read(0x70), 0x09u); // empty, fans still on
    // The reset write above had the fan bit clear too and left the fans running; a plain write
    // without bit 31 does switch them off.
    board::zentrion_write(0x70, 0);
    EXPECT_FALSE(board::zentrion_fans_on());
}

TEST_F(HealthTest, ChecksumsAndPresenceAreCountedPerRound)
{
    Modules(3, 0x61);
    board::zentrion_set_module(0, 1, board::ZentrionModule{0x61, 0x01, 0, 1});
    board::zentrion_set_module(0, 2, board::ZentrionModule{0x61, 0x04, 0, 1}); // green 0: not on 0x61
    Identify();
    Rounds(2);
    EXPECT_EQ(zen().GetHealthFlags(0, 1), 0x10u);
    EXPECT_EQ(zen().GetHealthFlags(0, 2), 0u);
    // Counts grow by one a round, so after two rounds the bad checksum, the module present at (0,
    // 0) and the empty position (7, 31) each show 2.
    EXPECT_EQ(zen().m_adwChecksumCount[0][1], 2u);
    EXPECT_EQ(zen().m_adwPresentCount[0][0], 2u);
    EXPECT_EQ(zen().m_adwAbsentCount[7][31], 2u);
    // Row 8 and column 32 are one past the grid; the flags read 0 there, the same as for a healthy
    // module.
    EXPECT_EQ(zen().GetHealthFlags(8, 0), 0u);
    EXPECT_EQ(zen().GetHealthFlags(0, 32), 0u);
    uint8_t status = 0xEE;
    uint32_t value = 0;
    // The status starts at 0xEE so that the 0 seen afterwards must have been written by the read.
    EXPECT_EQ(zen().GetModDataBaseValue(0, 1, 4, 2, 14, 12, &status, &value), 1);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(status, 0);
    uint16_t id = 0;
    EXPECT_EQ(zen().GetModDataBaseValue(0, 1, 4, 2, 1, 50, &status, &id), 1);
    EXPECT_EQ(id, 0x61);
    // Three refusals that differ from the good read in one argument each: device type 3 instead of
    // 4, row 8, and item 3 instead of 1.
    EXPECT_EQ(zen().GetModDataBaseValue(0, 1, 3, 2, 1, 50, &status, &id), 0);
    EXPECT_EQ(zen().GetModDataBaseValue(8, 1, 4, 2, 1, 50, &status, &id), 0);
    EXPECT_EQ(zen().GetModDataBaseValue(0, 1, 4, 2, 3, 50, &status, &id), 0);
}

TEST_F(HealthTest, ANewModuleStartsIdentificationAgain)
{
    struct Case
    {
        const char* name;
        board::ZentrionModule before, after;
        bool again;
    };
    // Identification restarts only when a module of the type in use appears where another type or
    // nothing was. A wrong type arriving or a module leaving keeps mode 1.
    const std::vector<Case> cases = {
        {"a module of the wrong type replaced", {0x62, 0, 0, 1}, {0x61, 0, 0, 1}, true},
        {"a module added where none was", {0, 0, 0, 1}, {0x61, 0, 0, 1}, true},
        {"a module replaced by one of the wrong type", {0x61, 0, 0, 1}, {0x62, 0, 0, 1}, false},
        {"a module taken out", {0x61, 0, 0, 1}, {0, 0, 0, 1}, false},
    };
    for (const Case& c : cases)
    {
        driver = std::make_unique<CDisplayDriver>();
        Modules(24, 0x61);
        // Column 30 lies clear of the 24 modules in columns 0-23, so the pair in columns 0 and 1
        // still settles on 0x61 whatever is put here.
        board::zentrion_set_module(0, 30, c.before);
        Identify();
        Rounds(1);
        board::zentrion_set_module(0, 30, c.after);
        Rounds(1);
        EXPECT_EQ(zen().m_byMode, c.again ? 0 : 1) << c.name;
        if (!c.again)
            continue;
        Identify();
        EXPECT_EQ(zen().m_dwModuleCount, 25u) << c.name;
        // One more round must stay in mode 1: once identified, the replacement is no longer new.
        // Otherwise identification would start over after every round.
        Rounds(1);
        EXPECT_EQ(zen().m_byMode, 1) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Module link: per-face health flags and judgements

TEST_F(HealthTest, HealthFlagsArePublishedWhenTheLastModuleOfAFaceReports)
{
    FourModulesAFace();
    // Addresses 4 to 7 are face 1. The answers are gathered until address 7 reports, and then all
    // four modules are published together.
    Created(4, 0x61, 0x00AB0000);
    Created(5, 0x61, 0x12345678);
    NoAnswer(SK4_TYPE_MODULE, 6);
    NoAnswer(SK4_TYPE_MLC, 3); // not a module: marks nothing
    EXPECT_EQ(app().GetHealthFlags(1, 1), 0u) << "not yet published";
    Created(7, 0x61, 0);
    EXPECT_EQ(app().GetHealthFlags(1, 0), 0x00AB0000u);
    EXPECT_EQ(app().GetHealthFlags(1, 1), 0x12345678u);
    // The silent module at address 6 is published with the value 1. Address 3, named by the MLC
    // that did not answer, stays 0 as module 3 of face 0.
    EXPECT_EQ(app().GetHealthFlags(1, 2), 1u);
    EXPECT_EQ(app().GetHealthFlags(0, 3), 0u);
    EXPECT_EQ(app().m_abyModuleID[1][1], 0x61);
    // A created answer without an identity stores nothing.
    Created(9, 0xFFFF, 0x0F0F0F0F);
    // Address 9 is face 2, module 1 (9 / 4 and 9 % 4).
    EXPECT_EQ(app().m_adwGatheredHealth[2][1], 0u);
    // Outside the tables: the flags read 0; the tables are never left.
    EXPECT_EQ(app().GetHealthFlags(4, 0), 0u);
    EXPECT_EQ(app().GetHealthFlags(0, 256), 0u);
    // With 4 modules a face and 4 faces, 16 is the first address past the tables and 65535 the
    // largest the packet word can hold. The calls only have to run without touching memory outside
    // the tables.
    for (uint32_t address : {16u, 300u, 1024u, 1025u, 65535u})
    {
        Created(address, 0x61, 0xFFFFFFFF);
        NoAnswer(SK4_TYPE_MODULE, address);
    }
    // A module size of 0 can't be used as a divisor for the face size, so both kinds of answer
    // must be dropped before any face is worked out.
    g_Display.m_nSignConfigA = 0; // no module size: no faces
    Created(0, 0x61, 0xFFFFFFFF);
    NoAnswer(SK4_TYPE_MODULE, 0);
    EXPECT_EQ(app().m_adwGatheredHealth[0][0], 0u);
}

TEST_F(HealthTest, FaceFansFollowTheJudgementsWithHysteresis)
{
    FourModulesAFace();
    // Set by hand because no identification runs in this test; it would otherwise supply these
    // numbers.
    zen().m_dwReliefNeeded = 2;
    zen().m_dwDimmingNeeded = 4;
    for (int i = 1; i <= 21; i++)
        Face(2, 1); // warm: fan level 1 of type 0x61, under its dimming level 3
    EXPECT_EQ(fans().m_abyFansEnable[2], 0);
    Face(2, 1);
    EXPECT_EQ(fans().m_abyFansEnable[2], 1) << "22nd judgement";
    EXPECT_EQ(fans().m_abyFansEnable[1] | fans().m_abyFansEnable[0], 0);
    // Turning off takes one judgement more than turning on: 22 cool passes keep the fans running
    // and the 23rd stops them.
    for (int i = 1; i <= 22; i++)
        Face(2, 0);
    EXPECT_EQ(fans().m_abyFansEnable[2], 1);
    Face(2, 0);
    EXPECT_EQ(fans().m_abyFansEnable[2], 0);
}

TEST_F(HealthTest, FaceDimmingAndReliefByTheModulesOver)
{
    FourModulesAFace();
    zen().m_dwReliefNeeded = 2;
    zen().m_dwDimmingNeeded = 4;
    // Two modules over (level 3, and level 0xC complemented by polarity bits to 3): relief; the
    // dimming flag keeps its value.
    fans().m_abyThermalDimming[0] = 1;
    Created(0, 0x61, 3u << 18);
    Created(1, 0x61, (0xCu << 18) | (1u << 22));
    Created(2, 0x61, 0);
    Created(3, 0x7F, 15u << 18); // no row of the type table: not counted
    EXPECT_EQ(fans().m_abyThermalRelief[0], 1);
    EXPECT_EQ(fans().m_abyThermalDimming[0], 1);
    // Unlike the fans, dimming and relief have no hysteresis: a single cool pass clears both.
    Face(0, 0);
    EXPECT_EQ(fans().m_abyThermalRelief[0] | fans().m_abyThermalDimming[0], 0);
    // Level 5 is over the dimming level 3 on all 4 modules, which meets the 4 needed. Dimming then
    // takes the place of relief instead of joining it.
    Face(0, 5);
    EXPECT_EQ(fans().m_abyThermalDimming[0], 1);
    EXPECT_EQ(fans().m_abyThermalRelief[0], 0);
    // A silent module is left out.
    fans().m_abyThermalDimming[0] = 0;
    Created(0, 0x61, 5u << 18);
    Created(1, 0x61, 5u << 18);
    Created(2, 0x61, 5u << 18);
    NoAnswer(SK4_TYPE_MODULE, 3);
    // A cool pass in between clears relief, so the final check rests on the second pass alone.
    Face(0, 0);
    Created(0, 0x61, 5u << 18);
    Created(1, 0x61, 5u << 18);
    Created(2, 0x61, 5u << 18);
    NoAnswer(SK4_TYPE_MODULE, 3);
    // Flags of 1 have level 0 in bits 18-21, so this answer closes the pass without adding a hot
    // module: 3 are over, at least the 2 for relief and under the 4 for dimming.
    Created(3, 0x61, 1u); // its created answer still comes later in the pass
    EXPECT_EQ(fans().m_abyThermalRelief[0], 1);
}

TEST_F(HealthTest, NoModuleIdentifiedDecidesNothing)
{
    FourModulesAFace();
    // Both numbers are 0 when no module was found. "At least 0 modules over" would then be true on
    // a cool face, so a plain comparison would switch everything on. Thirty passes are more than
    // the 22 the fans need.
    zen().m_dwReliefNeeded = 0;
    zen().m_dwDimmingNeeded = 0;
    for (int i = 0; i < 30; i++)
        Face(0, 0);
    EXPECT_EQ(fans().m_abyFansEnable[0] | fans().m_abyThermalDimming[0] | fans().m_abyThermalRelief[0], 0);
}

TEST_F(HealthTest, MlcDynamicAnswersGiveFaceTemperatures)
{
    struct Case
    {
        uint16_t address, temperature;
        int face;
    };
    // Addresses 0 to 3 name the faces. 0xFFF6 is stored as the signed value -10. Address 256 would
    // land on face 0 if it were cut to 8 bits; face -1 matches no index, so all four entries must
    // stay 0.
    for (const Case& c : std::vector<Case>{{2, 71, 2}, {0, 40, 0}, {3, 0xFFF6, 3}, {4, 99, -1}, {255, 98, -1}, {256, 97, -1}})
    {
        std::memset(app().m_awFaceTemperature, 0, sizeof app().m_awFaceTemperature);
        Diagnostic_Packet_Rx& a = app().m_CurrentAnswer;
        a = Diagnostic_Packet_Rx{};
        a.m_awWords[SK4_RX_TYPE] = SK4_TYPE_MLC;
        a.m_awWords[SK4_RX_ADDRESS] = c.address;
        a.m_awWords[SK4_RX_QUERY] = SK4_QUERY_DYNAMIC;
        a.m_awWords[11] = c.temperature;
        app().ProcessZentrionDiagnostics();
        for (int f = 0; f < 4; f++)
            EXPECT_EQ(app().m_awFaceTemperature[f], f == c.face ? static_cast<int16_t>(c.temperature) : 0)
                << c.address << " face " << f;
    }
}

// ---------------------------------------------------------------------------------------------
// Fan overrides

TEST_F(HealthTest, TheHighestOverrideDecides)
{
    CZentrionModuleThermalControl& t = fans();
    t.EnableFanOverride(0, 1, true);
    // The second argument is the override's rank and the third the state it asks for. Rank 4
    // asking for off beats rank 1 asking for on, and once it is removed rank 1 decides again.
    t.EnableFanOverride(0, 4, false);
    EXPECT_FALSE(t.WantedFanState(0));
    t.DisableFanOverride(0, 4);
    EXPECT_TRUE(t.WantedFanState(0));
    // With no override on a face its enable flag decides; the rank 2 override below then wins over
    // that flag. Face 4 doesn't exist and wants no fans.
    t.m_abyFansEnable[2] = 1;
    EXPECT_TRUE(t.WantedFanState(2));
    EXPECT_FALSE(t.WantedFanState(1));
    EXPECT_FALSE(t.WantedFanState(4));
    t.EnableFanOverride(2, 2, false);
    EXPECT_FALSE(t.WantedFanState(2));
    t.m_abyThermalDimming[0] = t.m_abyThermalDimming[2] = 1;
    t.m_abyThermalRelief[3] = 1;
    // Dimming of face f is bit 4 + f, so faces 0 and 2 give 0x10 | 0x40 = 0x50. Relief of face f
    // is bit f, so face 3 gives 0x08.
    EXPECT_EQ(t.GetModuleThermalDimming(), 0x50);
    EXPECT_EQ(t.GetModuleThermalRelief(), 0x08);
    // The result says whether fans are enabled, not for which face: only face 2 has its flag set,
    // and a mask would read 4.
    EXPECT_EQ(t.GetFansEnable(), 1);
    // Face 0's fans go through the FIFO's status register.
    t.m_byNextFace = 0;
    t.UpdateFanState();
    EXPECT_TRUE(board::zentrion_fans_on());
    // Face 0 runs although its enable flag is 0, because the rank 1 override is still in place.
    EXPECT_EQ(t.m_abyFansOn[0], 1);
}

// ---------------------------------------------------------------------------------------------
// Thermal dimming manager

TEST_F(HealthTest, ThresholdsAreValidatedOnce)
{
    struct Case
    {
        uint32_t start, end, want_start, want_end;
    };
    // A start outside 70 to 85 moves to the nearer bound: 60 becomes 70 and 90 becomes 85. An end
    // of 30 is raised to 40. Values already in range, such as 72 and 66, are kept.
    for (const Case& c : std::vector<Case>{{60, 65, 70, 65}, {90, 65, 85, 65}, {70, 30, 70, 40}, {72, 66, 72, 66}})
    {
        // A new manager for each case, as the one before has already used up its single
        // validation.
        g_ThermalDimmingManager = CThermalDimmingManager();
        g_ThermalDimmingManager.m_dwStartTemperature = c.start;
        g_ThermalDimmingManager.m_dwEndTemperature = c.end;
        g_ThermalDimmingManager.ProcessDisplayThermals();
        EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, c.want_start) << c.start << "/" << c.end;
        EXPECT_EQ(g_ThermalDimmingManager.m_dwEndTemperature, c.want_end) << c.start << "/" << c.end;
    }
    g_ThermalDimmingManager.m_dwStartTemperature = 60;
    g_ThermalDimmingManager.ProcessDisplayThermals();
    EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, 60u) << "only the first step validates";
}

TEST_F(HealthTest, AHotControllerDimsToSixAndBack)
{
    CThermalDimmingManager& t = g_ThermalDimmingManager;
    CLight& light = g_Peripheral.m_Light;
    monitor_set_temperature(71);
    const CLogEntry* mark = Mark();
    std::vector<int> levels;
    for (int i = 0; i < 100; i++)
    {
        t.ProcessDisplayThermals();
        levels.push_back(light.GetSignBrightness());
    }
    // Each call lowers the level by one: 99 after the first and 6 after the 94th. The last six
    // calls stay at the floor and must not log again.
    for (int i = 0; i < 94; i++)
        EXPECT_EQ(levels[i], 99 - i) << i;
    EXPECT_EQ(levels.back(), 6);
    EXPECT_EQ(LogSince(mark), (std::vector<std::string>{"Thermal dimming enabled Controller=71C External=20C",
                                                       "Thermal dimming minimum reached (6) External=20C"}));
    EXPECT_EQ(fans().m_abyOverrideEnable[0], 1);
    EXPECT_EQ(fans().m_abyOverrideState[0], 1);

    monitor_set_temperature(68); // between the thresholds: nothing changes
    mark = Mark();
    for (int i = 0; i < 5; i++)
        t.ProcessDisplayThermals();
    EXPECT_EQ(light.GetSignBrightness(), 6);
    EXPECT_TRUE(LogSince(mark).empty());

    // 64 is below the end threshold of 65, so the level climbs back by one a call, from 7 to 100
    // at the 94th. The dimming flag is expected clear once the level is back.
    monitor_set_temperature(64);
    levels.clear();
    for (int i = 0; i < 100; i++)
    {
        t.ProcessDisplayThermals();
        levels.push_back(light.GetSignBrightness());
    }
    for (int i = 0; i < 94; i++)
        EXPECT_EQ(levels[i], 7 + i) << i;
    EXPECT_EQ(light.m_bThermalDimming, 0);
    EXPECT_EQ(t.m_dwConditions, 0u);
    EXPECT_EQ(LogSince(mark), (std::vector<std::string>{"Thermal dimming disabled Controller=64C External=20C"}));
    EXPECT_EQ(fans().m_abyOverrideEnable[0], 1) << "64 C is not below 63 C";
    monitor_set_temperature(62);
    t.ProcessDisplayThermals();
    EXPECT_EQ(fans().m_abyOverrideEnable[0], 0);
    // The monitor's temperature is global and SetUp doesn't set it, so it is left cool for the
    // tests that follow.
    monitor_set_temperature(25);
}

TEST_F(HealthTest, FanOverridesFollowControllerAndMlcTemperatures)
{
    CThermalDimmingManager& t = g_ThermalDimmingManager;
    // The manager reads the global display's driver, so the values go there and not through app().
    int16_t* mlc = g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.m_awFaceTemperature;
    struct Step
    {
        int controller, mlc2;
        uint8_t zone0, zone2;
    };
    // Each step builds on the one before, so the order matters. The override comes on at 68 C and
    // goes off below 63 C; between them it keeps its state, which is why 66 and 63 stay on after
    // 68 while 67 stays off after 62.
    const std::vector<Step> steps = {{68, 0, 1, 0}, {66, 70, 1, 1}, {63, 64, 1, 1}, {62, 62, 0, 0}, {67, 67, 0, 0}, {68, 68, 1, 1}};
    for (const Step& s : steps)
    {
        monitor_set_temperature(s.controller);
        mlc[2] = static_cast<int16_t>(s.mlc2);
        t.ProcessDisplayThermals();
        EXPECT_EQ(fans().m_abyOverrideEnable[0] & 1, s.zone0) << s.controller;
        EXPECT_EQ(fans().m_abyOverrideEnable[2] & 1, s.zone2) << s.mlc2;
        EXPECT_EQ(fans().m_abyOverrideEnable[1] | fans().m_abyOverrideEnable[3], 0);
    }
    monitor_set_temperature(25);
}

TEST_F(HealthTest, ReliefStopsAtTheFloorAndYieldsToDimming)
{
    CThermalDimmingManager& t = g_ThermalDimmingManager;
    CLight& light = g_Peripheral.m_Light;
    monitor_set_temperature(25);
    const CLogEntry* mark = Mark();
    fans().m_abyThermalRelief[0] = 1;
    for (int i = 0; i < 40; i++)
        t.ProcessDisplayThermals();
    // Relief stops at 80, reached after 20 of the 40 calls. Dimming later goes on from there: the
    // 74 steps down to 6 fit in its 80 calls.
    EXPECT_EQ(light.GetSignBrightness(), 80);
    EXPECT_EQ(LogSince(mark), (std::vector<std::string>{"Thermal relief enabled Primary mods External=20C",
                                                       "Thermal relief minimum reached (80) External=20C"}));
    mark = Mark();
    fans().m_abyThermalDimming[2] = 1;
    for (int i = 0; i < 80; i++)
        t.ProcessDisplayThermals();
    EXPECT_EQ(light.GetSignBrightness(), 6);
    // Face 0's relief flag is still 1, but with dimming active its condition is dropped and only
    // 0x40, dimming of face 2, remains.
    EXPECT_EQ(t.m_dwConditions, 0x40u);
    EXPECT_EQ(LogSince(mark), (std::vector<std::string>{"Thermal relief disabled Primary mods External=20C",
                                                       "Thermal dimming enabled Mirror2 mods External=20C",
                                                       "Thermal dimming minimum reached (6) External=20C"}));
    // The module check off: the module flags are not looked at.
    fans().m_abyThermalDimming[2] = 0;
    t.m_bModuleCheck = 0;
    mark = Mark();
    t.ProcessDisplayThermals();
    EXPECT_TRUE(LogSince(mark).empty());
    // With the check off the cleared flag goes unnoticed, so the condition stays as it was instead
    // of ending.
    EXPECT_EQ(t.m_dwConditions, 0x40u);
}

TEST_F(HealthTest, MlcConditionsAndTheirLogTexts)
{
    CThermalDimmingManager& t = g_ThermalDimmingManager;
    int16_t* mlc = g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.m_awFaceTemperature;
    monitor_set_temperature(25);
    const CLogEntry* mark = Mark();
    mlc[0] = 90; // address 0 is no MLC of the three
    mlc[3] = 75;
    t.ProcessDisplayThermals();
    // MLC n has condition bit 8 + n, so MLC 3 is 0x800. The 90 C at index 0 would show as 0x100 if
    // it counted.
    EXPECT_EQ(t.m_dwConditions, 0x800u);
    EXPECT_EQ(LogSince(mark), (std::vector<std::string>{"Thermal dimming enabled MLC3=75C External=20C"}));
    // Re-logged every 30 minutes of steps while it lasts.
    mark = Mark();
    // 30 minutes are 1800 steps, one a second. After 1799 the sole new entry is the one for
    // reaching the floor; the next step brings the repeat.
    for (int i = 0; i < 1799; i++)
        t.ProcessDisplayThermals();
    EXPECT_EQ(LogSince(mark).size(), 1u) << "the minimum";
    t.ProcessDisplayThermals();
    EXPECT_EQ(LogSince(mark).back(), "Thermal dimming enabled MLC3=75C External=20C");
    struct Case
    {
        uint32_t flag;
        int result;
    };
    // Exactly one bit among the lowest 24 is accepted. The upper twelve are the "disabled" texts
    // of the lower twelve: 0x2000 is 0x2 << 12 and 0x800000 is 0x800 << 12. The two accepted flags
    // come last so that they are the newest log entries below.
    for (const Case& c : std::vector<Case>{{0x3, -1}, {0, -1}, {0x1000000, -1}, {0x1001, -1}, {0x2000, 0}, {0x800000, 0}})
        EXPECT_EQ(t.Log(c.flag), c.result) << std::hex << c.flag;
    EXPECT_EQ(g_Log.GetRecent(0)->m_szText, std::string("Thermal dimming disabled MLC3=75C External=20C"));
    EXPECT_EQ(g_Log.GetRecent(1)->m_szText, std::string("Thermal relief disabled Mirror1 mods External=20C"));
    // Cleared only now, because the log text above is built with the current 75 C.
    mlc[3] = 0;
}

// ---------------------------------------------------------------------------------------------
// The grid from a link-node script

TEST_F(HealthTest, TheLinkNodeScriptLaysOutTheZentrionGrid)
{
    ASSERT_EQ(board::link_script_nodes(R"({"nodes": [], "zentrion": [
        {"row": 0, "column": 0, "id": "0x61", "level": 3},
        {"row": 7, "column": 31, "id": 98, "checksum": "0x41", "revision": 0}]})"),
              "");
    // An id may be a hex string or a number (98 is 0x62). Values left out default to level 0,
    // checksum 0 and revision 1.
    const board::ZentrionModule first = board::zentrion_module(0, 0), last = board::zentrion_module(7, 31);
    EXPECT_EQ(std::make_tuple(first.id, first.level, first.checksum, first.revision), std::make_tuple(0x61, 3, 0, 1));
    EXPECT_EQ(std::make_tuple(last.id, last.level, last.checksum, last.revision), std::make_tuple(98, 0, 0x41, 0));
    Identify();
    EXPECT_EQ(zen().m_dwModuleCount, 2u);

    // A bad grid takes nothing: the grid stays as it was.
    for (const char* bad : {R"({"nodes": [], "zentrion": {}})", R"({"nodes": [], "zentrion": [5]})",
                            R"({"nodes": [], "zentrion": [{"row": 8, "column": 0, "id": 97}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 32, "id": 97}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 1}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 1, "id": 256}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 1, "id": 97, "level": 16}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 1, "id": 97, "revision": 4}]})",
                            R"({"nodes": [], "zentrion": [{"row": 0, "column": 1, "id": 97, "hot": true}]})",
                            R"({"zentrion": []})", R"({"nodes": [], "zentrion": [], "more": 1})"})
    {
        EXPECT_NE(board::link_script_nodes(bad), "") << bad;
        // The module from the good script must survive and (0, 1), which several bad scripts name,
        // must stay empty. The whole script is therefore checked before the grid is touched; the
        // last one would otherwise empty it.
        EXPECT_EQ(board::zentrion_module(0, 0).id, 0x61) << bad;
        EXPECT_EQ(board::zentrion_module(0, 1).id, 0) << bad;
    }
    // A script without a grid leaves it alone; one with an empty grid empties it.
    ASSERT_EQ(board::link_script_nodes(R"({"nodes": []})"), "");
    EXPECT_EQ(board::zentrion_module(0, 0).id, 0x61);
    ASSERT_EQ(board::link_script_nodes(R"({"nodes": [], "zentrion": []})"), "");
    EXPECT_EQ(board::zentrion_module(0, 0).id, 0);
    // The script is held by the board model, not by the driver, so it is removed for the tests
    // that follow.
    board::link_clear_script();
}
