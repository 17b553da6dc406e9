// The module link's diagnostics application layer against node models in the link logic: the
// polling walk and its order, a whole cycle into the database, faulty nodes, the configuration
// pass with its writes and retries, the ISAC task, the bootload supervision, the polling-state
// switch, and the console's status view and answer dump.
#include "link_fixture.h"

#include "ConsoleState.h"
#include "Sarnik4DiagnosticsAPP.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"

#include <cstring>
#include <set>
#include <tuple>

namespace
{

// One request as the walk issued it. The tests compare whole vectors of these, so a wrong order, a
// repeated request or a missing one fails as surely as a wrong address. Field order matters:
// Walk() and the expected lists fill it by position.
struct Walked
{
    uint32_t port, type, address, query;
    bool operator==(const Walked& o) const
    {
        return std::tie(port, type, address, query) == std::tie(o.port, o.type, o.address, o.query);
    }
};

// Stays in the same namespace as Walked, so that GoogleTest finds it by argument lookup and prints
// a mismatch as {port,type,address,query} instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Walked& w)
{
    return os << "{" << w.port << "," << w.type << "," << w.address << "," << w.query << "}";
}

} // namespace

// Fixture for tests that first declare a sign in the tables with Port() and MLC(), then call
// Load() and AnswerAll(), and only then replace single nodes with faulty ones. AnswerAll() sets a
// node for each declared address, so a faulty node installed before it would be overwritten.
class PollingTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        LinkAt(60);
        tables().Clear();
        app().UseDatabase(&db);
        // The nodes and the request log are reached through free functions and are not part of
        // this object. Without the clearing, an earlier test's requests could enter the counts of
        // ReadsAndWrites().
        board::link_clear_nodes();
        board::link_clear_requests();
    }
    void TearDown() override
    {
        // The application layer was given the address of db, which is a member of this class and
        // so is destroyed before the members of LinkTest. Its contents are released while the base
        // fixture is still up.
        db.FreeDatabase();
        LinkTest::TearDown();
    }

    TRANSLATION_TABLES& tables() { return driver->m_SarnikTranslation.m_Tables; }
    CSarnik4DiagnosticsAPP& app() { return driver->m_Sarnik4DiagnosticsAPP; }

    // Port p enabled with these real counts (0 = none).
    void Port(uint32_t p, uint32_t logic, uint32_t mlcs, uint32_t modules, uint32_t isacs, uint32_t plcs)
    {
        // Holds the index of the last port, not a count, so ports must be declared in ascending
        // order: Port(0, ...) then Port(1, ...) leaves 1 here, the reverse order would leave 0.
        tables().m_General.dwNumSarnikOutputs = p;
        CONFIG_PORT& c = tables().m_Port[p];
        c.dwOutputEnable = 1;
        c.dwReverseEnable = 0;
        // The record stores counts less one. A count of 0 wraps to 0xFFFFFFFF in the unsigned
        // field, which is how "none" is expressed; 40 modules are stored as 39.
        c.dwLogicCards = logic - 1;
        c.dwMLCs = mlcs - 1;
        c.dwMods = modules - 1;
        c.dwIsacCnt = isacs - 1;
        c.dwKelvraDrivers = plcs - 1;
        // Ties node record p to port p, so that the same index serves m_Port and m_Node throughout
        // these tests.
        tables().m_Node[p].dwPort = p;
    }
    // MLC m of port p: its outputs' module counts (as the record stores them) and pixels.
    void MLC(uint32_t p, uint32_t m, std::vector<uint32_t> modules, uint32_t isacs = 0)
    {
        MLC_CONFIG& r = tables().m_Node[p].aMLC[m];
        r.dwDevType = 2;
        r.dwAddress = m;
        // Unlike the ISAC count in the port record, this one is stored as it is, not less one.
        r.dwIsacCnt = isacs;
        for (uint32_t o = 0; o < 8; o++)
        {
            // Outputs beyond the given list are marked TT_NONE. With {12, 8}, outputs 0 and 1
            // store 11 and 7, and outputs 2 to 7 are unused.
            r.aOutput[o].dwNode = o < modules.size() ? modules[o] - 1 : TT_NONE;
            // Gives each data line its own pixel number, so a swapped line or MLC shows up: MLC 0
            // uses 100 to 115 and MLC 1 uses 200 to 215. Output 1 of MLC 0 gets 102 and 103.
            r.aOutput[o].dwDat0Pix = 100 * (m + 1) + 2 * o;
            r.aOutput[o].dwDat1Pix = 100 * (m + 1) + 2 * o + 1;
        }
    }
    void Load()
    {
        // Marks the table as loaded by hand, with no real table transfer. Call this after the
        // Port() and MLC() calls, because the database is created from the tables as they stand
        // now. A failed ASSERT here leaves only this helper, not the calling test.
        driver->m_SarnikTranslation.m_byStatus = TT_SUCCESS;
        driver->m_SarnikTranslation.m_bTableInForce = 1;
        ASSERT_EQ(db.CreateDatabase(&tables()), 1u);
    }

    // The static answer data (answer words 9 on) an MLC gives when it matches its record.
    std::vector<uint16_t> MLCStatic(uint32_t p, uint32_t m)
    {
        const MLC_CONFIG& r = tables().m_Node[p].aMLC[m];
        // Covers answer words 9 to 71, so element i is word i + 9. The lambda below takes answer
        // word numbers and does the shift; anything not set stays 0.
        std::vector<uint16_t> d(71 - 8, 0);
        auto at = [&](size_t word) -> uint16_t& { return d[word - 9]; };
        at(9) = 0x1400; // hardware id above 0x1301: the ISAC count is checked
        for (uint32_t o = 0; o < 8; o++)
        {
            // Words 23 to 30 carry the module counts, and 31 to 46 the pixel pairs: output 1 uses
            // word 24, then 33 and 34. An unused output sends the low 16 bits of TT_NONE.
            at(23 + o) = static_cast<uint16_t>(r.aOutput[o].dwNode);
            at(31 + 2 * o) = static_cast<uint16_t>(r.aOutput[o].dwDat0Pix);
            at(32 + 2 * o) = static_cast<uint16_t>(r.aOutput[o].dwDat1Pix);
        }
        at(57) = static_cast<uint16_t>(r.dwIsacCnt);
        return d;
    }
    // A pixel-driver card's static answer data when it matches its record: words 56-63 its values,
    // the output words of its record in order.
    std::vector<uint16_t> PLCStatic(uint32_t p, uint32_t i)
    {
        // Pixel drivers share the aMLC array with the MLCs: driver i of a port is described by the
        // record that MLC i would use.
        const MLC_CONFIG& r = tables().m_Node[p].aMLC[i];
        std::vector<uint16_t> d(64 - 8, 0);
        for (uint32_t v = 0; v < 8; v++)
        {
            // Eight values are spread over three outputs as first pixel, second pixel, module
            // count. For MLC(0, 0, {3, 4, 5}) that gives 100, 101, 2, 102, 103, 3, 104, 105; the
            // list ends before the module count of output 2.
            const MLC_PORT& o = r.aOutput[v / 3];
            d[56 + v - 9] = static_cast<uint16_t>(v % 3 == 0 ? o.dwDat0Pix : v % 3 == 1 ? o.dwDat1Pix : o.dwNode);
        }
        return d;
    }
    // Every node the tables declare answers; dynamic answers carry the node's own address.
    void AnswerAll()
    {
        for (uint32_t p = 0; p < 2; p++)
        {
            const CONFIG_PORT& c = tables().m_Port[p];
            if (c.dwOutputEnable != 1)
                continue;
            // Undoes the "less one" storage. A stored 0xFFFFFFFF wraps back to 0, so a kind that
            // is not present gets no nodes.
            auto count = [](uint32_t stored) { return static_cast<uint16_t>(stored + 1); };
            const std::pair<uint32_t, uint32_t> kinds[] = {
                {SK4_TYPE_LOGIC_CARD, count(c.dwLogicCards)}, {SK4_TYPE_MLC, count(c.dwMLCs)},
                {SK4_TYPE_VANTIX, count(c.dwKelvraDrivers)},  {SK4_TYPE_MODULE, count(c.dwMods)},
                {SK4_TYPE_ISAC, count(c.dwIsacCnt)}};
            for (auto [type, n] : kinds)
                for (uint32_t a = 0; a < n; a++)
                {
                    board::LinkNode node;
                    // The index into data is the query number that the answer belongs to. MLCs and
                    // pixel drivers answer the static query with what their record says, so the
                    // configuration pass finds nothing to write; the other kinds just get two
                    // filler words.
                    node.data[1] = type == SK4_TYPE_MLC      ? MLCStatic(p, a)
                                   : type == SK4_TYPE_VANTIX ? PLCStatic(p, a)
                                                             : std::vector<uint16_t>{0x11, 0x22};
                    // The first word identifies the sender: module 39 on port 0 answers 0x2027,
                    // and a node on port 1 would answer from 0x2100. The tests look for it in the
                    // database to see that an answer was filed under the right node.
                    node.data[2] = {static_cast<uint16_t>(0x2000 + 0x100 * p + a), 0x33, 25, 0x44};
                    node.data[4] = {static_cast<uint16_t>(0x4000 + a), 0, 0, 0, 0x12};
                    board::link_set_node(static_cast<int>(p), type, a, node);
                }
        }
    }

    // One diagnostics tick after another until the condition holds or the ticks run out.
    template <class F> bool RunUntil(F done, int max_ticks)
    {
        // The condition is tested before each tick, so one that already holds costs no tick, and
        // once more after the last tick. Time moves only through the advance() call here, one tick
        // per pass of the task.
        for (int i = 0; i < max_ticks; i++)
        {
            if (done())
                return true;
            app().DiagnosticTaskAPP();
            txhost::advance(1);
        }
        return done();
    }
    bool OneCycle(int max_ticks = 20000)
    {
        // Waits for the cycle counter to move, wherever the walk stands at the moment. A first
        // call may therefore cover only the rest of a running cycle; a second call right after it
        // covers a full one.
        const uint32_t start = db.m_dwPollCycleCount;
        return RunUntil([&] { return db.m_dwPollCycleCount > start; }, max_ticks);
    }
    bool Configure(int max_ticks = 20000)
    {
        // True only means that the pass has ended, not that it went well: with a silent MLC it
        // still returns true. Look at m_byMLCConfigStatus for the outcome.
        EXPECT_EQ(app().Set_Polling_State(SK4_STATE_MLC_CONFIG), 0);
        return RunUntil([&] { return app().m_byPollingState != SK4_STATE_MLC_CONFIG; }, max_ticks);
    }

    // The requests the walk makes, one Poll_Devices step at a time, nothing sent.
    std::vector<Walked> Walk(uint16_t port, int max_steps = 10000)
    {
        // Collects requests until Poll_Devices returns non-zero, which marks the end of the port's
        // walk. The step limit keeps a walk that does not end from hanging the test.
        std::vector<Walked> out;
        for (int i = 0; i < max_steps; i++)
        {
            if (app().Poll_Devices(port) != 0)
                break;
            const Diagnostic_Packet_Tx& r = app().m_LastPollRequest;
            out.push_back({r.m_dwPort, r.m_dwDeviceType, r.m_dwAddress, r.m_adwData[0]});
            // No tick runs here, so nothing would empty the queue. Once it was full, the walk
            // would stall and the same request would be recorded again and again.
            app().m_MAC.DrainQueues();
        }
        return out;
    }

    // Requests on the wire: reads go out twice, writes once.
    std::pair<int, int> ReadsAndWrites()
    {
        int reads = 0, writes = 0;
        // Counts from the last link_clear_requests() on, normally the one in SetUp(). Word 1 of a
        // request is its command; requests too short to have one are skipped.
        for (const auto& r : board::link_requests())
            if (r.words.size() > 1)
            {
                if (r.words[1] == SK4_CMD_READ)
                    reads++;
                else if (r.words[1] == SK4_CMD_WRITE)
                    writes++;
            }
        return {reads / 2, writes};
    }

    uint32_t Value(uint16_t port, uint16_t device, uint8_t type, uint8_t block, uint16_t word)
    {
        // The database returns the value as two bytes, high byte first. A failed lookup gives
        // 0xFFFFFFFF, which no 16-bit answer word can equal, so it cannot pass for a stored value.
        uint8_t status = 0xEE, v[2] = {};
        if (db.GetDataBaseValue(port, device, type, block, word, SK4_VT_WORD, &status, v) == 0)
            return 0xFFFFFFFFu;
        return static_cast<uint32_t>(v[0] << 8 | v[1]);
    }

    CSarnik4DiagnosticsDBS db;
};

TEST_F(PollingTest, TheWalkAsksEachNodeInTypeOrderAndSweepsTheMLCsEveryFiftyModules)
{
    Port(0, 3, 0, 0, 0, 0);
    std::vector<Walked> expected;
    for (uint32_t a = 0; a < 3; a++)
        for (uint32_t q : {1u, 2u})
            expected.push_back({0, SK4_TYPE_LOGIC_CARD, a, q});
    EXPECT_EQ(Walk(0), expected);

    // A disabled record finishes at once; port records 2 and 3 are never walked.
    EXPECT_TRUE(Walk(1).empty());
    EXPECT_TRUE(Walk(2).empty());

    // Port 0: 2 MLCs, 120 modules, 1 ISAC; port 1: 1 MLC.
    tables().Clear();
    // Clear() also removed the three logic cards of the first part. Port 1 gets one MLC only to
    // show that a walk of port 0 reaches it during the sweeps.
    Port(0, 0, 2, 120, 1, 0);
    Port(1, 0, 1, 0, 0, 0);
    const std::vector<Walked> walk = Walk(0);
    std::vector<Walked> want;
    auto mlcs = [&](uint32_t port, uint32_t n)
    {
        for (uint32_t a = 0; a < n; a++)
            for (uint32_t q : {1u, 2u})
                want.push_back({port, SK4_TYPE_MLC, a, q});
    };
    mlcs(0, 2);
    for (uint32_t m = 0; m < 120; m++)
    {
        // The sweep comes before modules 50 and 100, not before module 0, and takes in the MLCs of
        // both ports. In total: 4 requests for the first MLC pass, 2 sweeps of 6, 120 x 3 for the
        // modules and 3 for the ISAC, 379 in all.
        if (m == 50 || m == 100)
        {
            mlcs(0, 2);
            mlcs(1, 1);
        }
        for (uint32_t q : {1u, 2u, 4u})
            want.push_back({0, SK4_TYPE_MODULE, m, q});
    }
    for (uint32_t q : {1u, 2u, 4u})
        want.push_back({0, SK4_TYPE_ISAC, 0, q});
    EXPECT_EQ(walk, want);
}

TEST_F(PollingTest, WalkCountsAreCappedAndAFullQueueStallsTheWalk)
{
    // Declares more nodes than the walk accepts: 250 ISACs are cut to 200 with three queries each,
    // 600 requests, and 30 pixel drivers to 24 with two each, 48 requests.
    Port(0, 0, 0, 0, 250, 30);
    size_t isacs = 0, plcs = 0;
    // Whatever is not an ISAC request is counted as a pixel-driver one, so a request of some other
    // type would also break the second total.
    for (const Walked& w : Walk(0, 20000))
        (w.type == SK4_TYPE_ISAC ? isacs : plcs)++;
    EXPECT_EQ(isacs, 200u * 3);
    EXPECT_EQ(plcs, 24u * 2);

    // A full request queue: the same request is tried again next time.
    tables().Clear();
    Port(0, 5, 0, 0, 0, 0);
    // The fill loop below uses a console request, which is refused as long as no table is in
    // force.
    driver->m_SarnikTranslation.m_byStatus = TT_SUCCESS;
    driver->m_SarnikTranslation.m_bTableInForce = 1;
    // The limit of 100 is only a guard against an endless loop; the ASSERT after it makes sure the
    // queue did fill up.
    for (int i = 0; i < 100 && app().m_MAC.m_TxQueue.IsFull() == false; i++)
        app().LogicCardStaticRequest(0, 9, 0);
    ASSERT_TRUE(app().m_MAC.m_TxQueue.IsFull());
    uint16_t index = 0;
    // A result of 1 means nothing was queued, and index must not move. If it did, the node's query
    // would be lost for this cycle.
    EXPECT_EQ(app().Poll_Devices_Type(0, SK4_TYPE_LOGIC_CARD, index), 1u);
    EXPECT_EQ(app().Poll_Devices_Type(0, SK4_TYPE_LOGIC_CARD, index), 1u);
    EXPECT_EQ(index, 0);
    app().m_MAC.DrainQueues();
    EXPECT_EQ(app().Poll_Devices_Type(0, SK4_TYPE_LOGIC_CARD, index), 0u);
    // The first request after the stall is still the static query of the card, so the two failed
    // tries did not advance the query either.
    EXPECT_EQ(app().m_LastPollRequest.m_adwData[0], SK4_QUERY_STATIC);
}

TEST_F(PollingTest, NothingRunsUntilATableHasLoaded)
{
    Port(0, 1, 0, 0, 0, 0);
    AnswerAll();
    // Set after AnswerAll(), so the node is ready to answer and the silence on the wire can only
    // come from the missing table.
    driver->m_SarnikTranslation.m_byStatus = TT_PENDING;
    driver->m_SarnikTranslation.m_bTableInForce = 0;
    // A console query would never be answered: refused, so the console does not wait for it.
    EXPECT_EQ(app().LogicCardStaticRequest(0, 0, 2), SK4_TX_NO_LINK);
    // Built by hand and given straight to the MAC, past the check that refused the console
    // request. The MAC accepts it, yet after 50 ticks it must still be queued and unsent.
    Diagnostic_Packet_Tx r{};
    r.m_dwCommand = SK4_CMD_READ;
    r.m_dwWordCount = 3;
    r.m_adwData[0] = SK4_QUERY_STATIC;
    ASSERT_EQ(app().m_MAC.SendDiagnosticRequest(&r), SK4_TX_QUEUED);
    for (int i = 0; i < 50; i++)
    {
        app().DiagnosticTaskAPP();
        txhost::advance(1);
    }
    EXPECT_TRUE(board::link_requests().empty());
    EXPECT_EQ(app().m_MAC.m_TxQueue.m_nElemCount, 1);
    // The switch does not wait for a MAC that cannot move.
    EXPECT_EQ(app().Set_Polling_State(SK4_STATE_OVERRIDE), 0);
    EXPECT_EQ(app().m_byPollingState, SK4_STATE_OVERRIDE);
}

TEST_F(PollingTest, AConfiguredSignIsPolledWholeIntoTheDatabase)
{
    // Port 0: 2 MLCs (20 modules each), 40 modules, an ISAC and a logic card; port 1 a PLC.
    Port(0, 1, 2, 40, 1, 0);
    // The two MLCs carry 20 modules each, which adds up to the 40 modules declared for port 0.
    MLC(0, 0, {20}, 1);
    MLC(0, 1, {20});
    // No MLC() call fills the record of this pixel driver. PLCStatic() reads its answer from that
    // same record, so the two agree whatever it holds.
    Port(1, 0, 0, 0, 0, 1);
    Load();
    AnswerAll();
    ASSERT_TRUE(Configure());
    EXPECT_EQ(app().m_byMLCConfigStatus, SK4_CFG_SUCCESS);
    EXPECT_EQ(ReadsAndWrites(), std::make_pair(3, 0)); // both MLCs and the PLC matched
    ASSERT_TRUE(OneCycle());
    ASSERT_TRUE(OneCycle());

    EXPECT_EQ(app().m_MAC.m_Counters[0].dwTimeouts + app().m_MAC.m_Counters[1].dwTimeouts, 0u);
    // The modules alone account for 40 x 3 = 120 good answers in a cycle, so more than that shows
    // that other nodes answered too.
    EXPECT_GT(app().m_MAC.m_Counters[0].dwGood, 40u * 3);
    for (uint32_t m = 0; m < 2; m++)
        EXPECT_EQ(db.GetMLCsConfigStatus(0, m), 0u) << m;
    EXPECT_EQ(db.GetConfigStatusMask(0), 0u);
    // Dynamic answers land under their own nodes (block word 1 = answer word 9).
    EXPECT_EQ(Value(0, 1, SK4_VALUE_MLC, 1, 1), 0x2001u);
    // Block 1 holds the answer to query 2 and block 2 the answer to query 4. Module 39 gives
    // 0x2000 + 39 = 0x2027, module 17 gives 0x4000 + 17 = 0x4011.
    EXPECT_EQ(Value(0, 39, SK4_VALUE_MODULE, 1, 1), 0x2027u);
    EXPECT_EQ(Value(0, 17, SK4_VALUE_MODULE, 2, 1), 0x4011u);
    EXPECT_EQ(Value(0, 0, SK4_VALUE_ISAC, 1, 1), 0x2000u);

    console.clear();
    app().Display_Status();
    EXPECT_NE(console.find("\rTT Status: Success\n\r"), std::string::npos) << console;
    EXPECT_NE(console.find("\rMLC Config Status: Success\n\r"), std::string::npos);
    // This line numbers the ports from 1, so Port1 is port index 0; the counter table further down
    // starts its rows at 0.
    EXPECT_NE(console.find("Cfg Stat Details; Port1:0x00000000 - Port2:0x00000000\n\r"), std::string::npos);
    EXPECT_NE(console.find("\rDiagnostic State: Normal State\n\r"), std::string::npos);
    EXPECT_NE(console.find("\rDiagnostics Speed: 60 Hz\n\r"), std::string::npos);
    EXPECT_NE(console.find("\rPort | Counter  TIMESTMP | Counter  TIMESTMP | Counter  TIMESTMP | Counter  TIMESTMP    \n\r"),
              std::string::npos);
    char line[80];
    // The expected row is built from the live counter, because the exact number of good answers
    // depends on how many ticks the cycles took.
    snprintf(line, sizeof line, "0    | %08x ", static_cast<unsigned>(app().m_MAC.m_Counters[0].dwGood));
    EXPECT_NE(console.find(line), std::string::npos) << console;
    EXPECT_NE(console.find(" | 00000000 00000000 | "), std::string::npos); // no time-outs
}

TEST_F(PollingTest, FaultyNodesAreCountedAndNoLateAnswerLandsUnderAnotherNode)
{
    Port(0, 0, 2, 20, 1, 0);
    MLC(0, 0, {10});
    MLC(0, 1, {10});
    Load();
    AnswerAll();
    board::LinkNode dead;
    dead.silent = true;
    board::link_set_node(0, SK4_TYPE_MLC, 1, dead);
    board::LinkNode late;
    // A value that no other node sends, so that it can be traced if it turns up after the walk has
    // moved on to the next module.
    late.data[2] = {0x7777};
    late.delay_ticks = 15;
    board::link_set_node(0, SK4_TYPE_MODULE, 7, late);
    board::LinkNode wrong;
    wrong.data[2] = {0x6666};
    wrong.wrong_word = 2; // answers with another address
    wrong.wrong_value = 5;
    board::link_set_node(0, SK4_TYPE_ISAC, 0, wrong);

    ASSERT_TRUE(Configure());
    EXPECT_EQ(app().m_byMLCConfigStatus, SK4_CFG_ERROR);
    ASSERT_TRUE(OneCycle());
    // A copy, while now below is a reference to the live counters. With two references the
    // comparison would set the counters against themselves.
    const DIAG_STATUS_CNTRS first = app().m_MAC.m_Counters[0];
    ASSERT_TRUE(OneCycle());
    const DIAG_STATUS_CNTRS& now = app().m_MAC.m_Counters[0];
    EXPECT_GT(now.dwTimeouts, first.dwTimeouts);
    EXPECT_GT(now.dwHardErrors, first.dwHardErrors);
    EXPECT_EQ(db.GetMLCsConfigStatus(0, 1), SK4_DB_STATUS_NO_ANSWER);
    EXPECT_EQ(db.GetMLCsConfigStatus(0, 0), 0u);
    // One bit per MLC: MLC 1 failed and MLC 0 did not, which gives 0x2. The status view prints the
    // same mask.
    EXPECT_EQ(db.GetConfigStatusMask(0), 0x2u);
    for (uint16_t m = 0; m < 20; m++)
    {
        if (m == 7)
            continue;
        // Modules 6 and 8 matter most here: an answer of module 7 that arrived late and was filed
        // by position would replace a neighbour's own address.
        EXPECT_EQ(Value(0, m, SK4_VALUE_MODULE, 1, 1), 0x2000u + m) << m;
    }
    EXPECT_NE(Value(0, 7, SK4_VALUE_MODULE, 1, 1), 0x7777u);

    console.clear();
    app().Display_Status();
    EXPECT_NE(console.find("Cfg Stat Details; Port1:0x00000002 - Port2:0x00000000\n\r"), std::string::npos) << console;
}

TEST_F(PollingTest, AnMLCThatDiffersIsWrittenAndOneThatKeepsItsConfigurationFailsAfterSixTries)
{
    Port(0, 0, 2, 0, 0, 0);
    MLC(0, 0, {12, 8}, 2);
    MLC(0, 1, {4});
    Load();
    AnswerAll();
    board::LinkNode wrong_counts;
    wrong_counts.data[1] = MLCStatic(0, 0);
    // Word 23 is the module count of output 0: the record stores 11, the node claims 99.
    wrong_counts.data[1][23 - 9] = 99;
    board::link_set_node(0, SK4_TYPE_MLC, 0, wrong_counts);
    board::LinkNode stubborn;
    stubborn.data[1] = MLCStatic(0, 1);
    // Word 24 belongs to output 1, which the record marks as unused. Because of keeps_config the
    // answer stays the same after the writes, so the verification can never succeed.
    stubborn.data[1][24 - 9] = 3;
    stubborn.keeps_config = true;
    board::link_set_node(0, SK4_TYPE_MLC, 1, stubborn);

    app().m_byDebugLevel = 1;
    ASSERT_TRUE(Configure());
    // MLC 0: the verification, unlock, 8 + 16 writes, ISAC, panel, two verifications, lock.
    // MLC 1: six whole tries of the same 31.
    EXPECT_EQ(ReadsAndWrites(), std::make_pair(3 * 7, 28 * 7));
    EXPECT_EQ(db.GetMLCsConfigStatus(0, 0), 0u);
    EXPECT_EQ(db.GetMLCsConfigStatus(0, 1), 168u);
    EXPECT_EQ(app().m_byMLCConfigStatus, SK4_CFG_ERROR);
    EXPECT_EQ(app().m_byPollingState, SK4_STATE_NORMAL);

    // The writes carried the record: output 1 of MLC 0 has 8 modules (stored 7), line 3 its pixels.
    bool output = false, pixels = false, isacs = false, panel = false;
    // Word 3 is the node address, and the test for 0 keeps the writes to MLC 1 out. The data
    // starts at word 6. The flags are collected over the whole log, so the order of the writes is
    // not checked here.
    for (const auto& r : board::link_requests())
        if (r.words.size() > 8 && r.words[1] == SK4_CMD_WRITE && r.words[3] == 0)
        {
            output |= r.words[6] == 0x9E && r.words[7] == 1 && r.words[8] == 7;
            pixels |= r.words[6] == 0x9F && r.words[7] == 3 && r.words[8] == 103;
            isacs |= r.words[6] == 0xA3 && r.words[8] == 2;
            panel |= r.words[5] == 5 && r.words[6] == 0xC7 && r.words[10] == 0xFFFF;
        }
    EXPECT_TRUE(output && pixels && isacs && panel);
}

TEST_F(PollingTest, AnOldFormatMLCIsComparedByItsOldAnswer)
{
    Port(0, 0, 1, 0, 0, 0);
    MLC(0, 0, {5});
    Load();
    // A short static answer, then the old-format query's answer: words 13-20 module counts,
    // 21 + 2o and 22 + 2o the pixels.
    board::LinkNode old;
    // The hardware id is below the 0x1301 mentioned in MLCStatic(), and the answer ends after
    // three words, so there are no output words to compare.
    old.data[1] = {0x1000, 0, 0};
    std::vector<uint16_t> words(40 - 8, 0);
    const MLC_CONFIG& r = tables().m_Node[0].aMLC[0];
    for (uint32_t o = 0; o < 8; o++)
    {
        words[13 + o - 9] = static_cast<uint16_t>(r.aOutput[o].dwNode);
        words[21 + 2 * o - 9] = static_cast<uint16_t>(r.aOutput[o].dwDat0Pix);
        words[22 + 2 * o - 9] = static_cast<uint16_t>(r.aOutput[o].dwDat1Pix);
    }
    old.data[3] = words;
    board::link_set_node(0, SK4_TYPE_MLC, 0, old);
    ASSERT_TRUE(Configure());
    // Two reads for one MLC, the static query and the old-format one, and no write, since the
    // second answer matched the record.
    EXPECT_EQ(ReadsAndWrites(), std::make_pair(2, 0));
    EXPECT_EQ(app().m_byMLCConfigStatus, SK4_CFG_SUCCESS);
}

TEST_F(PollingTest, APixelDriverThatDiffersIsUnlockedWrittenLockedAndVerified)
{
    Port(0, 0, 0, 0, 0, 1);
    MLC(0, 0, {3, 4, 5});
    Load();
    board::LinkNode plc;
    // All zero, while the record starts with pixel 100, so the first verification must fail and
    // start the writes.
    plc.data[1] = std::vector<uint16_t>(64 - 8, 0);
    board::link_set_node(0, SK4_TYPE_VANTIX, 0, plc);
    ASSERT_TRUE(Configure());
    // Ten writes: unlock, the eight values and lock. The two reads are the verification that found
    // the difference and the one that confirmed the result.
    EXPECT_EQ(ReadsAndWrites(), std::make_pair(2, 10));
    EXPECT_EQ(app().m_byMLCConfigStatus, SK4_CFG_SUCCESS);
    EXPECT_EQ(db.GetPLCsConfigStatus(0, 0), 0u);
}

TEST_F(PollingTest, TheIsacTaskUnlocksAndSendsItsOneRequestAndAnUnknownTaskEndsFailed)
{
    Port(0, 0, 0, 0, 2, 0);
    Load();
    AnswerAll();
    struct Case
    {
        uint8_t task;
        uint16_t address;
        int writes;
        uint32_t last_word; // data word 0 of the last write
    } cases[] = {{ISAC_FAN_CEILING, 0xFFFF, 4, 0xB8}, {ISAC_PDU_RESET, 1, 2, 0xB8}, {9, 0xFFFF, 2, 0xA5}};
    for (const Case& c : cases)
    {
        // The log would otherwise add up over the cases, and the write counts below are per case.
        board::link_clear_requests();
        app().PerformIsacTask(c.task, c.address);
        ASSERT_TRUE(RunUntil([&] { return app().m_byPollingState != SK4_STATE_ISAC; }, 5000));
        EXPECT_EQ(app().m_byPollingState, SK4_STATE_NORMAL);
        std::vector<uint32_t> firsts;
        for (const auto& r : board::link_requests())
            if (r.words.size() > 6 && r.words[1] == SK4_CMD_WRITE && r.words[2] == SK4_TYPE_ISAC)
                firsts.push_back(r.words[6]);
        // Must stay an ASSERT: it stops the test before back() is called on a vector that might be
        // empty.
        ASSERT_EQ(static_cast<int>(firsts.size()), c.writes) << int(c.task);
        // The unknown task 9 also returns to the normal state, so only the last write tells it
        // from the others: 0xA5 where a known task ends with 0xB8.
        EXPECT_EQ(firsts.back(), c.last_word) << int(c.task);
    }
}

TEST_F(PollingTest, PollingStateSwitchesAndTheBootloadSupervision)
{
    Port(0, 1, 0, 0, 0, 0);
    Load();
    EXPECT_EQ(app().Set_Polling_State(SK4_STATE_OVERRIDE), 0);
    EXPECT_EQ(app().m_byPreviousPollingState, SK4_STATE_NORMAL);
    EXPECT_EQ(app().m_byPollingState, SK4_STATE_OVERRIDE);
    // Written directly, so the state is in place without a pass actually running. A switch is then
    // refused with 1 and leaves the state alone, which is why it is also put back by hand below.
    app().m_byPollingState = SK4_STATE_MLC_CONFIG;
    EXPECT_EQ(app().Set_Polling_State(SK4_STATE_NORMAL), 1);
    EXPECT_EQ(app().m_byPollingState, SK4_STATE_MLC_CONFIG);
    app().m_byPollingState = SK4_STATE_NORMAL;

    // Every node reports a good status at once: done after the 300-tick wait. The port's logic
    // card answers from its boot loader (word 10's low nibble 0xF) with status 0.
    board::LinkNode card;
    // Thirteen elements cover answer words 9 to 21. Element 1 is word 10, and the last one is word
    // 21, the status word, left at 0 for a good result.
    card.data[1] = std::vector<uint16_t>(13, 0);
    card.data[1][1] = 0x000F;
    board::link_set_node(0, SK4_TYPE_LOGIC_CARD, 0, card);
    EXPECT_EQ(app().Set_Polling_State(SK4_STATE_BOOTLOAD), 0);
    ASSERT_TRUE(RunUntil([&] { return app().m_byPollingState != SK4_STATE_BOOTLOAD; }, 1000));
    EXPECT_EQ(app().m_byBootloadResult, SK4_BOOTLOAD_DONE);
    EXPECT_NE(console.find("Bootload Complete 3\n\r"), std::string::npos);

    // Bootload status answers.
    Diagnostic_Packet_Rx& a = app().m_CurrentAnswer;
    memset(&a, 0, sizeof a);
    a.m_wStatus = SK4_RX_NO_ANSWER;
    EXPECT_EQ(app().Rx_NodeBootloadStatus(), 1u);
    a.m_wStatus = SK4_RX_ANSWERED;
    a.m_awWords[SK4_RX_TYPE] = SK4_TYPE_MODULE;
    a.m_awWords[10] = 0x0012;
    // The node answered, but the low nibble of word 10 is 2 and not 0xF, so it is not in its boot
    // loader. The result is 1, the same as for no answer.
    EXPECT_EQ(app().Rx_NodeBootloadStatus(), 1u);
    a.m_awWords[10] = 0x001F;
    a.m_awWords[21] = 0x0201;
    app().m_byDebugLevel = 1;
    console.clear();
    // With 0xF in the low nibble, word 21 is returned unchanged. 0x0201 has two bits set and
    // yields two messages at debug level 1; the node number is 0 because memset cleared the
    // address.
    EXPECT_EQ(app().Rx_NodeBootloadStatus(), 0x201u);
    EXPECT_NE(console.find("Node 0 BL Flash Error\n\r"), std::string::npos);
    EXPECT_NE(console.find("Node 0 BL Data Checksum Fail\n\r"), std::string::npos);
}

TEST_F(PollingTest, AConsoleQueryAtLevelTwoIsDumpedAndASilentNodePrintsItsTimeOut)
{
    Port(0, 0, 2, 0, 0, 0);
    MLC(0, 0, {1});
    MLC(0, 1, {1});
    Load();
    AnswerAll();
    board::LinkNode dead;
    dead.silent = true;
    board::link_set_node(0, SK4_TYPE_MLC, 1, dead);
    app().m_byPollingState = SK4_STATE_OVERRIDE;

    // Plays the part of the console: the flag is raised before the request, and the application
    // layer clears it when the query is finished. The wait below depends on that.
    bProcessingCommand = 1;
    ASSERT_EQ(app().MLCDynamicRequest(0, 0, 2), SK4_TX_QUEUED);
    ASSERT_TRUE(RunUntil([&] { return bProcessingCommand == 0; }, 500));
    EXPECT_NE(console.find("\n\rMLC Dynamic\n\r"), std::string::npos) << console;
    // 0x0019 is the 25 that AnswerAll() puts in the third word of the dynamic answer.
    EXPECT_NE(console.find("Temp: 0x0019\n\r"), std::string::npos) << console;
    EXPECT_NE(console.find("Stop Index: 0x0004\n\r"), std::string::npos) << console;

    console.clear();
    bProcessingCommand = 1;
    ASSERT_EQ(app().MLCDynamicRequest(0, 1, 2), SK4_TX_QUEUED);
    // The flag must also drop when the node stays silent; otherwise the console would wait forever
    // for an answer.
    ASSERT_TRUE(RunUntil([&] { return bProcessingCommand == 0; }, 500));
    EXPECT_NE(console.find("Port 0 Addr 1 ID 02 CMD 02 Timeout..\n\r"), std::string::npos) << console;

    // Unknown combinations print their line.
    struct Case
    {
        uint16_t type, query;
        const char* line;
    } cases[] = {{SK4_TYPE_PANEL_CONTROLLER, 1, "\n\runknown ID type 0001 \n\r"},
                 {SK4_TYPE_MODULE, 3, "\n\runknown MLC Module Cmnd 0003 \n\r"},
                 {SK4_TYPE_ISAC, 3, "unknown sarnik ISAC type 0003 \n\r"},
                 {SK4_TYPE_MLC, 4, "unknown MLC type 0004 \n\r"},
                 {SK4_TYPE_VANTIX, 3, "No Various Information\n\r"}};
    for (const Case& c : cases)
    {
        Diagnostic_Packet_Rx& a = app().m_CurrentAnswer;
        // Clears what the previous case left in the shared answer buffer, so only the type and the
        // query differ between cases.
        memset(&a, 0, sizeof a);
        a.m_awWords[SK4_RX_TYPE] = c.type;
        a.m_awWords[SK4_RX_QUERY] = c.query;
        console.clear();
        app().Display_Diagnostic_Data(2);
        EXPECT_NE(console.find(c.line), std::string::npos) << console;
    }
}
