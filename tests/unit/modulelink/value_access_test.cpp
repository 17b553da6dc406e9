// The one read entry over the module databases and the controller's values: dispatch by device
// type, big-endian widths, bounds of database reads, text values cut to the caller's buffer.
#include "link_fixture.h"

#include "FynDisplay.h"
#include "HandlesDiagnosticData.h"
#include "Managers.h"
#include "SarnikTranslation.h"

#include <cstring>
#include <memory>

class ValueAccessTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        tables = std::make_unique<TRANSLATION_TABLES>();
        tables->Clear();
        tables->m_General.dwNumSarnikOutputs = 0;
        CONFIG_PORT& c = tables->m_Port[0];
        c.dwOutputEnable = 1;
        c.dwMLCs = 1; // two MLCs
        tables->m_Node[0].aMLC[0].aOutput[0].dwNode = 0;
        data = std::make_unique<CHandlesDiagnosticData>();
        ASSERT_EQ(data->CreateDatabase(tables.get()), 1u);
        data->m_bSarnik4Database = 1;
    }
    void TearDown() override
    {
        data->FreeDatabase();
        LinkTest::TearDown();
    }

    // The bytes written for a value, or none when the read failed.
    std::vector<uint8_t> Read(uint8_t type, uint8_t block, uint16_t offset, uint8_t value_type, uint16_t index = 0)
    {
        uint8_t status = 0xEE;
        uint8_t v[16];
        memset(v, 0xCC, sizeof v);
        if (data->GetDataBaseValue(0, index, type, block, offset, value_type, &status, v) == 0)
            return {};
        size_t n = sizeof v;
        while (n > 0 && v[n - 1] == 0xCC)
            n--;
        return std::vector<uint8_t>(v, v + n);
    }
    std::string Text(uint16_t id, uint32_t size = 0, uint8_t value_type = 0)
    {
        char v[80];
        memset(v, 0x7F, sizeof v);
        uint8_t status = 0;
        if (data->GetDataBaseValue(0, 0, 16, 0, id, value_type, &status, reinterpret_cast<uint8_t*>(v), size) == 0)
            return "<failed>";
        return std::string(v);
    }

    std::unique_ptr<TRANSLATION_TABLES> tables;
    std::unique_ptr<CHandlesDiagnosticData> data;
};

TEST_F(ValueAccessTest, DatabaseValuesAreWrittenBigEndianInTheirTypesWidthAndStayInsideTheirBlock)
{
    // An MLC dynamic answer: answer words 9-12 = block words 1-4 (block word 0 the count).
    Diagnostic_Packet_Rx rx;
    memset(&rx, 0, sizeof rx);
    rx.m_awWords[SK4_RX_TYPE] = SK4_TYPE_MLC;
    rx.m_awWords[SK4_RX_ADDRESS] = 1;
    rx.m_awWords[SK4_RX_QUERY] = SK4_QUERY_DYNAMIC;
    rx.m_awWords[SK4_RX_DATA_COUNT] = 5;
    const uint16_t words[] = {0x0102, 0x0304, 0xFFE7, 0x0506, 0x0708};
    memcpy(&rx.m_awWords[SK4_RX_DATA], words, sizeof words);
    DIAG_STATUS_CNTRS counters = {1234, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_NE(data->UpdateDatabase(rx, counters), 0u);

    struct Case
    {
        uint8_t value_type;
        std::vector<uint8_t> bytes; // struct.pack(">HHH"/">B"/">H"/">I"/">h") of words 3, 4, 5
    } cases[] = {{8, {0, 0, 0xFF, 0xE7, 0x05, 0x06, 0x07, 0x08}},
                 {10, {0xFF, 0xE7}},
                 {12, {0xFF, 0xE7, 0x05, 0x06}},
                 {50, {0xFF, 0xE7}}};
    for (const Case& c : cases)
        EXPECT_EQ(Read(SK4_VALUE_MLC, 1, 3, c.value_type, 1), c.bytes) << int(c.value_type);
    EXPECT_TRUE(Read(SK4_VALUE_MLC, 1, 255, 10, 1).empty());
    EXPECT_TRUE(Read(SK4_VALUE_MLC, 1, 79, 12, 1).empty()); // the second word would lie past the block
    EXPECT_FALSE(Read(SK4_VALUE_MLC, 1, 78, 12, 1).empty());

    // Id 64 is port 0's first link counter, as the last answer brought it.
    EXPECT_EQ(Read(16, 0, 64, 12), (std::vector<uint8_t>{0, 0, 0x04, 0xD2}));
    EXPECT_EQ(Read(16, 0, 67, 9), (std::vector<uint8_t>{4})); // port 0 counter 3
    EXPECT_EQ(Read(16, 0, 72, 12), (std::vector<uint8_t>{0, 0, 0, 0})); // no port 1

    // The older database's device types fail while the module-link database serves, and the
    // module-link types fail while the older one does.
    uint8_t status = 0xEE, v[4];
    EXPECT_EQ(data->GetDataBaseValue(0, 0, 1, 0, 0, 10, &status, v), 0u);
    EXPECT_EQ(status, 0);
    data->m_bSarnik4Database = 0;
    EXPECT_TRUE(Read(SK4_VALUE_MLC, 1, 3, 10, 1).empty());
}

TEST_F(ValueAccessTest, ControllerValuesByIdAndTheirTexts)
{
    const int height = g_Display.m_nHeight, width = g_Display.m_nWidth;
    const uint8_t product = g_Display.m_bProductFlag;
    const uint8_t bpp = g_ConfigFile.m_Config.m_byBitsPerPixel, color = g_ConfigFile.m_Config.m_byColorType;
    const uint16_t gamma = g_ConfigFile.m_Config.m_wGamma;
    g_Display.m_nHeight = 16;
    g_Display.m_nWidth = 96;
    g_Display.m_bProductFlag = 0;
    g_ConfigFile.m_Config.m_byBitsPerPixel = 24;
    g_ConfigFile.m_Config.m_wGamma = 256;
    EXPECT_EQ(Text(20), "RW7305916-3.12.4");
    EXPECT_EQ(Text(21), "16X96RGB16M.PLARN.Fyn");
    EXPECT_EQ(Text(52), "2.5");
    g_ConfigFile.m_Config.m_byBitsPerPixel = 4;
    g_ConfigFile.m_Config.m_byColorType = 3;
    g_Display.m_bProductFlag = 1;
    EXPECT_EQ(Text(21), "16X96MONO16.QV.Fyn");

    // Text values stop at the caller's buffer and write nothing but the text.
    EXPECT_EQ(Text(20, 8, 12), "RW73059");
    char v[24];
    memset(v, 0x7F, sizeof v);
    uint8_t status = 0;
    ASSERT_EQ(data->GetDataBaseValue(0, 0, 17, 0, 17, 12, &status, reinterpret_cast<uint8_t*>(v), sizeof v), 1u);
    EXPECT_STREQ(v, "NO");
    EXPECT_EQ(v[3], 0x7F);

    // Numbers: 38 is the board temperature in Fahrenheit (25 C), 42 always 1; every width.
    EXPECT_EQ(Read(18, 0, 38, 9), (std::vector<uint8_t>{77}));
    EXPECT_EQ(Read(18, 0, 38, 51), (std::vector<uint8_t>{0, 0, 0, 77}));
    EXPECT_EQ(Read(20, 0, 42, 50), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(Read(16, 0, 42, 7), (std::vector<uint8_t>{})); // in the table, nothing written
    EXPECT_EQ(data->GetCaddonelDatabaseValue(42, 7, nullptr, reinterpret_cast<uint8_t*>(v)), 1u);
    data->m_dwPollCycleCount = 0x01020304;
    EXPECT_EQ(Read(16, 0, 145, 12), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Read(16, 0, 56, 9), (std::vector<uint8_t>{0}));
    EXPECT_EQ(Read(16, 0, 61, 9), (std::vector<uint8_t>{1}));

    for (uint16_t id : {0, 23, 26, 30, 57, 97, 130, 135, 148, 156, 0xFFFF})
        EXPECT_EQ(data->GetCaddonelDatabaseValue(id, 12, nullptr, reinterpret_cast<uint8_t*>(v)), 0u) << id;
    EXPECT_EQ(data->GetCaddonelDatabaseValue(20, 12, nullptr, nullptr), 0u);

    g_Display.m_nHeight = height;
    g_Display.m_nWidth = width;
    g_Display.m_bProductFlag = product;
    g_ConfigFile.m_Config.m_byBitsPerPixel = bpp;
    g_ConfigFile.m_Config.m_byColorType = color;
    g_ConfigFile.m_Config.m_wGamma = gamma;
}

// The target-point step: the goal is the light object's goal percentage of counters 1, 4 and 3;
// counter 1 above it raises the target point (by 3 with counter 2 above it too, or whenever the
// over-temperature offset is set), below it lowers it, and a goal past 16 bits only reports.
TEST_F(ValueAccessTest, TargetPointStepFollowsTheCountersAgainstTheGoal)
{
    CLight& light = g_Peripheral.m_Light;
    const uint32_t dwKeptPercent = light.m_dwModuleTempGoalPercent;
    const uint32_t dwKeptOffset = light.m_dwModuleTempOffset;
    struct Case
    {
        int8_t average;
        uint8_t target;
        uint32_t counters[4];
        uint32_t percent;
        uint32_t offset;
        uint8_t expected;
        bool error;
    } cases[] = {
        {127, 60, {100, 50, 0, 0}, 10, 0, 48, false},      // no temperature
        {50, 127, {100, 50, 0, 0}, 10, 0, 50, false},      // no target yet: the average
        {50, 60, {100, 0, 0, 0}, 10, 0, 61, false},        // goal 10: c1 above, c2 not
        {50, 60, {100, 50, 0, 0}, 10, 0, 63, false},       // both above
        {50, 60, {5, 0, 100, 0}, 10, 0, 59, false},        // goal 10 from c1 + c3: c1 below
        {50, 60, {10, 0, 90, 0}, 10, 0, 60, false},        // c1 at the goal
        {50, 60, {10, 0, 10, 10}, 50, 0, 59, false},       // goal (10 + 10 + 10) * 50 / 100 = 15
        {50, 60, {0, 0, 0, 0}, 10, 5, 63, false},          // the offset in force
        {50, 124, {100, 50, 0, 0}, 10, 0, 124, false},     // no room for 3 below 126
        {50, 124, {100, 0, 0, 0}, 10, 0, 125, false},      // room for 1
        {50, 0, {5, 0, 100, 0}, 10, 0, 0, false},          // never below 0
        {50, 60, {70000, 70000, 0, 0}, 100, 0, 60, true},  // goal 70000: reported, unchanged
        {50, 60, {0xFFFFFFFFu, 0, 1, 0}, 10, 0, 60, true}, // the counters' sum passes 32 bits
        {50, 60, {42949673, 0, 0, 0}, 100, 0, 60, true},   // the sum times the share passes 32 bits
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "average " << int(c.average) << " target " << int(c.target)
                                          << " c1 " << c.counters[0]);
        data->m_TemperatureTotals.chAverage = c.average;
        data->m_byTargetPointTemperature = c.target;
        memcpy(data->m_adwTargetCounters, c.counters, sizeof c.counters);
        light.m_dwModuleTempGoalPercent = c.percent;
        light.m_dwModuleTempOffset = c.offset;
        console.clear();
        EXPECT_EQ(data->Calculate_New_Target_Point_Temperature(), 0u);
        EXPECT_EQ(data->m_byTargetPointTemperature, c.expected);
        EXPECT_EQ(console == "Error!!, to large a target Goal\n\r", c.error) << console;
        for (uint32_t counter : data->m_adwTargetCounters)
            EXPECT_EQ(counter, 0u);
    }
    light.m_dwModuleTempGoalPercent = dwKeptPercent;
    light.m_dwModuleTempOffset = dwKeptOffset;
}
