// The module-link diagnostics database: sizing from the tables, storing answers, the MLC
// configuration and node-check bookkeeping, and value reads written big-endian.
#include "../display_driver/driver_fixture.h"

#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace
{

class DatabaseTest : public DriverTest
{
  public:
    void SetUp() override
    {
        DriverTest::SetUp();
        tables = std::make_unique<TRANSLATION_TABLES>();
        tables->Clear();
        db = std::make_unique<CSarnik4DiagnosticsDBS>();
    }

    // Port p enabled with these counts (real counts; 0 = none); MLC m's outputs get the modules.
    void Port(uint32_t p, uint32_t mlcs, uint32_t modules, uint32_t isacs, uint32_t plcs, uint32_t enable = 1,
              uint32_t reverse = 0)
    {
        tables->m_General.dwNumSarnikOutputs = p; // ports - 1 = the last port declared
        CONFIG_PORT& c = tables->m_Port[p];
        c.dwOutputEnable = enable;
        c.dwReverseEnable = reverse;
        c.dwMLCs = mlcs - 1;
        c.dwMods = modules - 1;
        c.dwIsacCnt = isacs - 1;
        c.dwKelvraDrivers = plcs - 1;
    }
    void Modules(uint32_t p, uint32_t mlc, uint32_t output, uint32_t n)
    {
        tables->m_Node[p].aMLC[mlc].aOutput[output].dwNode = n - 1;
    }

    static Diagnostic_Packet_Rx Answer(uint16_t port, uint16_t type, uint16_t address, uint16_t query,
                                       std::vector<uint16_t> data, uint16_t status = SK4_RX_ANSWERED)
    {
        Diagnostic_Packet_Rx rx;
        memset(&rx, 0, sizeof rx);
        rx.m_wPort = port;
        rx.m_wStatus = status;
        rx.m_awWords[SK4_RX_TYPE] = type;
        rx.m_awWords[SK4_RX_ADDRESS] = address;
        rx.m_awWords[SK4_RX_QUERY] = query;
        rx.m_awWords[SK4_RX_DATA_COUNT] = static_cast<uint16_t>(data.size());
        for (size_t i = 0; i < data.size() && SK4_RX_DATA + i < SK4_RX_WORDS; i++)
            rx.m_awWords[SK4_RX_DATA + i] = data[i];
        return rx;
    }
    uint32_t Store(Diagnostic_Packet_Rx rx)
    {
        return db->UpdateDatabase(rx, counters);
    }

    std::unique_ptr<TRANSLATION_TABLES> tables;
    std::unique_ptr<CSarnik4DiagnosticsDBS> db;
    DIAG_STATUS_CNTRS counters = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(DatabaseTest, SizingFollowsTheTables)
{
    // No tables, no ports, or three ports: not created, and answers are dropped.
    EXPECT_EQ(db->CreateDatabase(nullptr), 0u);
    EXPECT_EQ(db->CreateDatabase(tables.get()), 0u); // the ports field was never given
    tables->m_General.dwNumSarnikOutputs = 2;
    EXPECT_EQ(db->CreateDatabase(tables.get()), 0u);
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MLC, 0, 1, {1})), 0u);

    Port(0, 31, 10, 3, 2);         // 31 MLCs are cut to 24
    Port(1, 2, 0, 250, 30, 2);     // output enable 2 counts as disabled
    Modules(0, 0, 0, 4);
    Modules(0, 0, 3, 6);
    Modules(0, 2, 7, 1);
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);
    EXPECT_EQ(db->m_dwPorts, 2u);
    EXPECT_EQ(db->GetNumberMLCs(0), 24u);
    EXPECT_EQ(db->GetNumberMODs(0), 10u);
    EXPECT_EQ(db->GetIsacCount(0), 3u);
    EXPECT_EQ(db->GetNumberVantixDrivers(0), 2u);
    EXPECT_EQ(db->GetNumberMLCs(1), 0u);
    EXPECT_EQ(db->GetIsacCount(1), 0u);
    EXPECT_EQ(db->GetNumberMLCs(2), 0u);
    EXPECT_EQ(db->GetNumberMLCsMODs(0, 0), 10u);
    EXPECT_EQ(db->GetNumberMLCsMODs(0, 2), 1u);
    EXPECT_EQ(db->GetMLCsConfigStatus(0, 5), 255u);
    EXPECT_EQ(db->GetMLCsConfigStatus(0, 24), 255u);
    EXPECT_EQ(db->GetPLCsConfigStatus(0, 1), 255u);
    EXPECT_EQ(db->GetPLCsConfigStatus(0, 2), 255u);
    EXPECT_EQ(db->ChecksMLCsNeedsConfig(), 1u);

    // Module numbering: MLC 0's output 0 holds 0-3, output 3 holds 4-9, MLC 2's output 7 holds 10.
    CSK4DiagMLCsMOD a, b;
    ASSERT_EQ(db->GetMLCsMODDeviceContext(0, 5, a), 1u);
    ASSERT_EQ(db->GetMLCsMODDeviceContext(0, 4, b), 1u);
    EXPECT_EQ(a.pStatic, b.pStatic + 128);
    EXPECT_EQ(db->GetMLCsMODDeviceContext(0, 10, a), 1u);
    EXPECT_EQ(db->GetMLCsMODDeviceContext(0, 11, a), 0u);

    // Sized once: a second table changes nothing.
    Port(0, 1, 1, 1, 1);
    EXPECT_EQ(db->CreateDatabase(tables.get()), 1u);
    EXPECT_EQ(db->GetNumberMLCs(0), 24u);
}

TEST_F(DatabaseTest, AnswersFillBlocksAndValuesReadBigEndian)
{
    Port(0, 2, 3, 1, 0);
    Modules(0, 1, 0, 3);
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);

    // A dynamic MLC answer of 100 data words keeps the first 160 bytes.
    std::vector<uint16_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint16_t>(0x1200 + i);
    data[2] = 0xABCD;
    data[3] = 0xFF38; // -200
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MLC, 1, SK4_QUERY_DYNAMIC, data)), 1u);
    CSK4DiagSCB scb;
    ASSERT_EQ(db->GetPortStatus(0, scb, true), 1u);
    EXPECT_EQ(scb.dwHardErrors, 4u);
    EXPECT_EQ(scb.dwLastHardTick, 8u);
    ASSERT_EQ(db->GetPortStatus(0, scb, false), 1u);
    EXPECT_EQ(scb.dwGood, 0u);

    const struct
    {
        uint8_t device_type, block;
        uint16_t device, offset;
        uint8_t value_type;
        std::vector<uint8_t> expected; // empty: the read fails
    } cases[] = {
        {3, 1, 1, 0, 10, {0x00, 100}},
        {3, 1, 1, 3, 8, {0, 0, 0xAB, 0xCD, 0xFF, 0x38, 0x12, 0x04}},
        {3, 1, 1, 3, 9, {0xAB}},
        {3, 1, 1, 3, 12, {0xAB, 0xCD, 0xFF, 0x38}},
        {3, 1, 1, 4, 50, {0xFF, 0x38}},
        {3, 1, 1, 79, 10, {0x12, 0x4E}},  // the last word kept
        {3, 1, 1, 79, 12, {}},            // runs past the block
        {3, 1, 1, 78, 8, {}},
        {3, 1, 1, 255, 10, {}},
        {3, 1, 1, 0x103, 10, {0xAB, 0xCD}}, // only the low 8 bits of the offset count
        {3, 1, 2, 0, 10, {}},             // no MLC 2
        {3, 3, 1, 0, 10, {}},             // no block 3
        {3, 1, 1, 3, 11, {}},             // succeeds, writes nothing (checked below)
    };
    for (const auto& c : cases)
    {
        uint8_t value[8];
        memset(value, 0xEE, sizeof value);
        uint8_t status = 7;
        const uint32_t ok = db->GetDataBaseValue(0, c.device, c.device_type, c.block, c.offset, c.value_type,
                                                 &status, value);
        if (c.value_type == 11)
        {
            EXPECT_EQ(ok, 1u);
            EXPECT_EQ(value[0], 0xEE);
            continue;
        }
        EXPECT_EQ(ok, c.expected.empty() ? 0u : 1u) << c.offset << " " << int(c.value_type);
        EXPECT_EQ(status, c.expected.empty() ? 7 : 0);
        if (!c.expected.empty())
        {
            EXPECT_EQ(std::vector<uint8_t>(value, value + c.expected.size()), c.expected) << c.offset;
        }
    }
    // Device types outside the link's set clear the status and fail.
    uint8_t value[8], status = 7;
    EXPECT_EQ(db->GetDataBaseValue(0, 0, 2, 0, 0, 10, &status, value), 0u);
    EXPECT_EQ(status, 0);

    // Modules and ISACs by their queries; query 3 for a module is refused.
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MODULE, 2, SK4_QUERY_CREATED, {0x0102})), 1u);
    EXPECT_EQ(db->GetCachedIndex(0, 2, 4, 2, 1), 0x0102u);
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MODULE, 2, SK4_QUERY_VARIOUS, {1})), 0u);
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MODULE, 3, SK4_QUERY_STATIC, {1})), 0u); // beyond the modules
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_ISAC, 0, SK4_QUERY_STATIC, {0x4455})), 1u);
    EXPECT_EQ(db->GetCachedIndex(0, 0, 5, 0, 1), 0x4455u);
    EXPECT_EQ(db->GetCachedIndex(0, 0, 5, 1, 1), 0xFFFFu); // filled with 0xFF at creation
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_ISAC, 0, SK4_QUERY_VARIOUS, {1})), 1u);
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_LOGIC_CARD, 0, SK4_QUERY_STATIC, {1})), 0u);
    EXPECT_EQ(Store(Answer(0, 9, 0, SK4_QUERY_STATIC, {1})), 0u);
}

TEST_F(DatabaseTest, ConfigurationStatusAndRequestCounters)
{
    Port(0, 2, 0, 0, 0);
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);

    // No answer: failed-request counter, status 64, no configuration needed, seen.
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MLC, 1, SK4_QUERY_STATIC, {}, SK4_RX_NO_ANSWER)), 0u);
    EXPECT_EQ(db->GetMLCsConfigStatus(0, 1), 64u);
    EXPECT_EQ(db->GetMLCsNeedsConfig(0, 1), 0);
    EXPECT_EQ(db->GetConfigStatusMask(0), 0x2u);
    EXPECT_EQ(db->GetMLCData(0, 1, 3, 2), 1u); // low half of the failed count

    // A configured MLC whose static answer still matches records status 0.
    db->UseMLCsConfigStatus(0, 0, 3);
    EXPECT_EQ(db->GetMLCsConfigStatus(0, 0), 3u);
    EXPECT_EQ(db->ChecksMLCsNeedsConfig(), 1u);
    db->UseMLCsConfigStatus(0, 0, 0);
    EXPECT_EQ(db->ChecksMLCsNeedsConfig(), 0u);
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MLC, 0, SK4_QUERY_STATIC, {0x77, 9})), 1u);
    EXPECT_EQ(db->GetMLCsConfigStatus(0, 0), 0u);
    EXPECT_EQ(db->GetMLCData(0, 0, 1, 0), 0x77u);
    EXPECT_EQ(db->GetMLCData(0, 0, 9, 2), 1u); // answered requests
    EXPECT_EQ(db->GetMLCDeviceContext(0, 0)->m_ID.m_awWords[0], 0x77);

    // The configuration check says it differs: the flag is set again.
    db->m_pfnVerifyMLCConfig = [](uint32_t, uint32_t, Diagnostic_Packet_Rx&) -> uint32_t { return 1; };
    EXPECT_EQ(Store(Answer(0, SK4_TYPE_MLC, 0, SK4_QUERY_STATIC, {1})), 1u);
    EXPECT_EQ(db->GetMLCsNeedsConfig(0, 0), 1);
    EXPECT_EQ(db->ChecksMLCsNeedsConfig(), 1u);
}

TEST_F(DatabaseTest, SecondaryPathFilesDataUnderThePortBefore)
{
    Port(0, 1, 0, 0, 0);
    Port(1, 1, 0, 0, 0, 1, 1);
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);
    EXPECT_EQ(db->GetMLCDeviceContext(1, 0)->m_pStatic, nullptr);
    EXPECT_EQ(Store(Answer(1, SK4_TYPE_MLC, 0, SK4_QUERY_DYNAMIC, {5, 6})), 1u);
    EXPECT_EQ(db->GetMLCData(0, 0, 1, 1), 5u);
    EXPECT_EQ(db->GetMLCData(1, 0, 1, 1), 5u); // folded onto its primary
    EXPECT_EQ(db->GetMLCData(0, 0, 9, 2), 1u);
    CSK4DiagSCB scb;
    ASSERT_EQ(db->GetPortStatus(1, scb, false), 1u);
    EXPECT_EQ(scb.dwGood, 1u);
}

TEST_F(DatabaseTest, NodeCheckRounds)
{
    Port(0, 2, 0, 0, 0);
    ASSERT_EQ(db->CreateDatabase(tables.get()), 1u);
    std::vector<uint16_t> data(48, 0);
    auto dynamic = [&](uint16_t mlc, uint16_t v) {
        data[45] = 0;
        data[46] = v; // data word 47 is the low half of the value
        Store(Answer(0, SK4_TYPE_MLC, mlc, SK4_QUERY_DYNAMIC, data));
    };
    EXPECT_EQ(db->HandlesMLCsNodeCheck(), 0u);
    dynamic(0, 1);
    EXPECT_EQ(db->HandlesMLCsNodeCheck(), 0u); // MLC 1 is silent
    dynamic(1, 1);
    EXPECT_EQ(db->HandlesMLCsNodeCheck(), 1u);
    EXPECT_EQ(db->HandlesMLCsNodeCheck(), 0u); // a new round
    // 119 unchanged answers leave the flag clear; the 120th sets it.
    for (int i = 0; i < 119; i++)
        dynamic(0, 1);
    EXPECT_EQ(db->GetMLCDeviceContext(0, 0)->m_NodeCheck.m_bSeen, 0);
    dynamic(0, 1);
    EXPECT_EQ(db->GetMLCDeviceContext(0, 0)->m_NodeCheck.m_bSeen, 1);
}

} // namespace
