// The sign's link nodes in the link-logic model, asked through the diagnostic FIFO's registers:
// a table loaded from flash (written by the tests' own generator) makes the nodes it declares
// answer with their node records, a script changes single nodes, and bad scripts are refused
// with their reason.
#include "link_fixture.h"

#include "board_bus.h"
#include "link_nodes.h"

#include <optional>

namespace
{

// Base for the two register offsets used below: 0x1C is the control register, written to start a
// request and read for status, and 0x14 is the FIFO's data register in both directions.
constexpr uint32_t kBase = board::kLinkLogicBase;

} // namespace

// Every test starts with SIGN.HEX loaded, so nodes answer from the table until a script changes
// them. Ask sends one request and lets virtual time pass, then Collect drains whatever arrived.
class LinkNodesTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Node answering is switched on before the table is sent, so the nodes the table declares
        // are there once the load succeeds.
        board::link_use_table_nodes(true);
        const std::string path = dir + "/sign.hex";
        Generate({"sign-table", path});
        StoreFile(path, "SIGN.HEX");
        LinkAt(60);
        ASSERT_EQ(driver->m_SarnikTranslation.SendTranslationTable("SIGN.HEX", 0), TT_SUCCESS) << console;
    }
    void TearDown() override
    {
        // The node switch and the script are set through the board's free functions, not held in
        // this fixture, so they are undone here to keep one test's faults out of the next.
        board::link_use_table_nodes(false);
        board::link_clear_script();
        LinkTest::TearDown();
    }

    struct Answer
    {
        // The tests rely on this layout: word 1 is the type, 2 the address, 3 the lock flags, 5
        // the query, 8 the data count, and data starts at word 9.
        std::vector<uint32_t> words;
        uint32_t status = 0; // the control register's error bits with the answer
    };

    // One read request for the query; the answer (if any) after the given ticks.
    std::optional<Answer> Ask(int port, uint32_t type, uint32_t address, uint32_t query, uint64_t ticks = 1)
    {
        bus_write32(kBase + 0x1C, 4);
        bus_write32(kBase + 0x1C, 0);
        bus_write32(kBase + 0x1C, 1);
        // From 0x1BC07 on, the request has the same order as an answer: type, address, two fixed
        // words, then the query, which comes back as the answer's word 5.
        for (uint32_t w : {0x1FB01u, 0x1BC07u, type, address, 0u, 3u, query, 0u, 0u})
            bus_write32(kBase + 0x14, w);
        // The port is chosen by one bit from bit 8 up, so port 0 writes 0x102 and port 1 writes
        // 0x202.
        bus_write32(kBase + 0x1C, (1u << (8 + port)) | 2);
        txhost::advance(ticks);
        return Collect();
    }
    std::optional<Answer> Collect()
    {
        Answer a;
        // Bit 0x80 of the control register means the FIFO has no more words. The control register
        // is read before each data word, and the read that ends the loop adds nothing to the
        // status.
        for (uint32_t control = bus_read32(kBase + 0x1C); (control & 0x80) == 0; control = bus_read32(kBase + 0x1C))
        {
            a.status |= control & 0x7F;
            a.words.push_back(bus_read32(kBase + 0x14));
        }
        // Silence is reported as no answer at all, so callers can tell it from an answer with
        // error bits.
        if (a.words.empty())
            return std::nullopt;
        return a;
    }
};

TEST_F(LinkNodesTest, TheTablesNodesAnswerWithTheirRecordsAndNoOtherNodeAnswers)
{
    // MLC 0: 20 modules on output 0 (stored 19), pixels 100 and 101, one ISAC; the outputs the
    // record leaves out read 0xFFFF.
    auto mlc = Ask(0, 2, 0, 1);
    ASSERT_TRUE(mlc);
    const std::vector<uint32_t>& w = mlc->words;
    // Guards the fixed indexes below, which reach word 57.
    ASSERT_GE(w.size(), 72u);
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 6), (std::vector<uint32_t>{0xBC07, 2, 0, 0, 3, 1}));
    // Nine words, 0 to 8, come before the data, so an answer of 72 words would carry a count of
    // 63.
    EXPECT_EQ(w[8], w.size() - 9); // the data count
    EXPECT_GT(w[9], 0x1301u);      // a hardware id whose ISAC count is checked
    EXPECT_EQ(w[23], 19u);
    EXPECT_EQ(w[24], 0xFFFFu);
    EXPECT_EQ(w[31], 100u);
    EXPECT_EQ(w[32], 101u);
    EXPECT_EQ(w[33], 0xFFFFu);
    EXPECT_EQ(w[57], 1u);
    EXPECT_EQ(Ask(0, 2, 1, 1)->words[31], 200u);

    // The pixel-driver card of port 1: its eight values are its record's output words in order.
    auto plc = Ask(1, 3, 0, 1);
    ASSERT_TRUE(plc);
    EXPECT_EQ(std::vector<uint32_t>(plc->words.begin() + 56, plc->words.begin() + 64),
              (std::vector<uint32_t>{7, 8, 2, 9, 10, 3, 11, 12}));

    // Temperatures of 25 degrees; an MLC's node-check words count its dynamic answers.
    struct Case
    {
        int port;
        uint32_t type, address, query;
        // Pairs of word index and expected value; words not listed are not checked. The order of
        // the rows matters: the first two ask the same MLC the same query, and word 55 goes from 1
        // to 2. The earlier query 1 to that MLC did not count.
        std::vector<std::pair<size_t, uint32_t>> words;
    } cases[] = {
        {0, 2, 1, 2, {{11, 25}, {12, 25}, {54, 0}, {55, 1}}},
        {0, 2, 1, 2, {{54, 0}, {55, 2}}},
        {0, 5, 2, 2, {{10, 25}, {11, 25}, {12, 25}}},
        {0, 6, 0, 2, {{10, 25}, {11, 25}}},
        {0, 0, 0, 2, {{13, 25}}},
        {1, 3, 0, 2, {{13, 25}}},
        {0, 5, 0, 4, {{5, 4}}},
    };
    for (const Case& c : cases)
    {
        auto a = Ask(c.port, c.type, c.address, c.query);
        ASSERT_TRUE(a) << c.type << " " << c.address;
        EXPECT_EQ(a->words[2], c.address);
        EXPECT_EQ(a->status, 0u);
        for (const auto& [word, value] : c.words)
            EXPECT_EQ(a->words.at(word), value) << c.type << " " << c.address << " word " << word;
    }

    // Past the counts, on the other port, or a type the port does not have: silence.
    struct Absent
    {
        int port;
        // Modules 0 to 2 and MLCs 0 and 1 exist on port 0, so address 3 of type 5 and address 2 of
        // type 2 are the first ones past the end.
        uint32_t type, address;
    } absent[] = {{0, 5, 3}, {0, 2, 2}, {0, 0, 1}, {1, 5, 0}, {1, 2, 0}, {0, 3, 0}, {2, 2, 0}};
    for (const Absent& a : absent)
        EXPECT_FALSE(Ask(a.port, a.type, a.address, 1, 50)) << a.port << " " << a.type << " " << a.address;
}

TEST_F(LinkNodesTest, AScriptGivesSingleNodesTheirAnswersAndFaults)
{
    // A type may be given by name or number, and values as numbers or hex strings. "words" is
    // keyed by query, then by word index, and replaces single words; "answers" is keyed by query
    // and replaces the whole data part.
    ASSERT_EQ(board::link_script_nodes(R"({"nodes": [
        {"port": 0, "type": "mlc", "address": 1, "dead": true},
        {"port": 0, "type": "module", "address": 1, "slow": 15},
        {"port": 0, "type": "isac", "address": 0, "wrong_address": 5},
        {"port": 0, "type": 5, "address": 0, "crc": true, "locked": "both"},
        {"port": 0, "type": "logic", "address": 0, "locked": "read"},
        {"port": 0, "type": "mlc", "address": 0, "words": {"2": {"11": "0x21"}, "1": {"23": 99}}},
        {"port": 0, "type": "module", "address": 2, "answers": {"4": [1, 2, "0xFFFF"]}},
        {"port": 1, "type": "module", "address": 9, "answers": {"2": [7]}}
    ]})"),
              "");
    EXPECT_FALSE(Ask(0, 2, 1, 1, 50));

    // The module is slow by 15 ticks: nothing after 14, the answer after one more. Collect is
    // called directly because another Ask would send a new request instead of picking up the
    // pending one.
    EXPECT_FALSE(Ask(0, 5, 1, 2, 14));
    txhost::advance(1);
    auto late = Collect();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->words[2], 1u);

    struct Case
    {
        int port;
        uint32_t type, address, query;
        uint32_t status;
        // Word 3 shows the locks: 0x10 for "read", 0x30 for "both". Scripted data starts at word 9
        // with its length in word 8, so three values give a count of 3. The address is not
        // compared in the loop, since the ISAC at address 0 is told to answer as 5.
        std::vector<std::pair<size_t, uint32_t>> words;
    } cases[] = {
        {0, 6, 0, 2, 0, {{2, 5}, {10, 25}}},
        {0, 5, 0, 2, 0x02, {{2, 0}, {3, 0x30}}},
        {0, 0, 0, 1, 0, {{3, 0x10}}},
        {0, 2, 0, 2, 0, {{11, 0x21}, {12, 25}}}, // one word scripted, the rest as before
        {0, 2, 0, 1, 0, {{23, 99}, {31, 100}}},
        {0, 5, 2, 4, 0, {{8, 3}, {9, 1}, {10, 2}, {11, 0xFFFF}}},
        {1, 5, 9, 2, 0, {{8, 1}, {9, 7}}}, // scripted but not in the table
    };
    for (const Case& c : cases)
    {
        auto a = Ask(c.port, c.type, c.address, c.query);
        ASSERT_TRUE(a) << c.type << " " << c.address;
        EXPECT_EQ(a->status, c.status) << c.type << " " << c.address;
        for (const auto& [word, value] : c.words)
            EXPECT_EQ(a->words.at(word), value) << c.type << " " << c.address << " word " << word;
    }
}

TEST_F(LinkNodesTest, ABadScriptIsRefusedWithItsReasonAndTheLastGoodOneStays)
{
    // This accepted script silences MLC 0, which serves as the marker: if a refused script below
    // took effect even in part, MLC 0 could answer again.
    ASSERT_EQ(board::link_script_nodes(R"({"nodes": [{"port": 0, "type": "mlc", "address": 0, "dead": true}]})"), "");
    struct Case
    {
        const char* script;
        // Only a part of the returned message, so the wording around it may change. The last row
        // names one node as "mlc" and as 2, which shows that duplicates are found after the type
        // is resolved. The "8" row is refused because word 8 is the count, not data.
        const char* reason;
    } cases[] = {
        {"", "missing value"},
        {"{\"nodes\": [}", "unexpected character"},
        {"{\"nodes\": []} x", "text after the JSON value"},
        {"[]", "one member, \"nodes\""},
        {"{\"nodes\": [], \"more\": 1}", "one member, \"nodes\""},
        {"{\"nodes\": [1]}", "not an object"},
        {"{\"nodes\": [{\"port\": 8, \"type\": \"mlc\", \"address\": 0}]}", "\"port\" 0-7"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"fan\", \"address\": 0}]}", "\"type\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": 7, \"address\": 0}]}", "\"type\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 65536}]}", "\"address\" 0-65535"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 1.5}]}", "\"address\" 0-65535"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"dead\": 1}]}", "true or false"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"slow\": -1}]}", "\"slow\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"locked\": \"yes\"}]}", "\"locked\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"answers\": {\"2\": [65536]}}]}",
         "not 0-65535"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"words\": {\"2\": {\"8\": 1}}}]}",
         "not 9-298"},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"wrong_address\": \"0x10000\"}]}",
         "\"wrong_address\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0, \"colour\": 1}]}",
         "unknown node field \"colour\""},
        {"{\"nodes\": [{\"port\": 0, \"type\": \"mlc\", \"address\": 0}, {\"port\": 0, \"type\": 2, \"address\": 0}]}",
         "node (port 0, mlc, address 0): named twice"},
    };
    for (const Case& c : cases)
    {
        const std::string error = board::link_script_nodes(c.script);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.script << " -> " << error;
    }
    EXPECT_FALSE(Ask(0, 2, 0, 1, 50)); // still dead
    // MLC 1 still answers, so the silence of MLC 0 comes from the script kept and not from a link
    // that stopped working.
    EXPECT_TRUE(Ask(0, 2, 1, 1));
    // A file that cannot be read is reported through the returned text too, like a bad script.
    EXPECT_NE(board::link_script_nodes_file(dir + "/none.json").find("cannot read"), std::string::npos);
}
