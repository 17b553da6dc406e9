// The communications manager's port table: the records a new controller has, where each kind of
// configured record goes, the limit of six records, and what reading a configuration again
// changes.
#include "Comm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// The fields come out as type/number/baud/protocol, so a direct record for serial 1 at 115200 with
// the Kest protocol reads 1/1/115200/1. std::to_string has no overload for characters, so
// byte-sized fields print as numbers.
std::string Text(const CCommEntry& e)
{
    return std::to_string(e.m_byType) + "/" + std::to_string(e.m_wNumber) + "/" + std::to_string(e.m_dwBaud) +
           "/" + std::to_string(e.m_byProtocol);
}

// Walks the table through GetEntry until it returns null and never looks at m_nEntries. A test
// that compares both the text and the count therefore checks that the two agree.
std::string Table(CComm& comm)
{
    std::string s;
    for (int i = 0; comm.GetEntry(i) != nullptr; i++)
        s += (i ? " " : "") + Text(*comm.GetEntry(i));
    return s;
}

CCommEntry Rec(uint8_t type, uint16_t number, uint32_t baud, uint8_t protocol)
{
    return CCommEntry(type, number, baud, protocol);
}

constexpr uint8_t D = COMM_TYPE_DIRECT, T = COMM_TYPE_TCPIP, M = COMM_TYPE_MODEM, U = COMM_TYPE_UDPIP;
constexpr uint8_t KEST = COMM_PROTOCOL_KEST, RTD = COMM_PROTOCOL_RTD, DEBUG = COMM_PROTOCOL_DEBUG,
                  DSC = COMM_PROTOCOL_DSC;
// Read with the constants above: direct serial 1 at 115200 for Kest, direct serial 2 at 19200 for
// RTD, TCP port 3001 for Kest and UDP port 3702 for DSC. The index in this list is the slot that
// the tests below expect a replacing record to take.
const char kDefaults[] = "1/1/115200/1 1/2/19200/2 2/3001/0/1 4/3702/0/7";

class CommTable : public ::testing::Test
{
  protected:
    // The manager is large (every stack's buffers): one on the heap per test.
    std::unique_ptr<CComm> comm_ = std::make_unique<CComm>();
    // Bound once, to the manager made with the fixture. A test that puts another manager into
    // comm_ destroys this one, so it must go on through a reference to the new object, as the slot
    // test does with fresh.
    CComm& comm = *comm_;

    // Adds the records in order and returns the result of each AddEntry. The loop copies each
    // record because AddEntry is given a pointer to a record that is not const, while the list is.
    std::vector<int> Add(const std::vector<CCommEntry>& records)
    {
        std::vector<int> results;
        for (CCommEntry rec : records)
            results.push_back(comm.AddEntry(&rec));
        return results;
    }
};

} // namespace

TEST_F(CommTable, ANewControllerHasTheFourStartRecords)
{
    EXPECT_EQ(comm.m_nEntries, 4);
    EXPECT_EQ(Table(comm), kDefaults);
    EXPECT_STREQ(comm.m_szModemInit, "AT&F&D0&C0&K0V0S0=1&W0\r");
    EXPECT_EQ(comm.m_bModemPresent, 0);
    EXPECT_EQ(comm.m_bDiscoveryEnabled, 1);
    EXPECT_EQ(comm.m_byKestMultiplier, 1);
    EXPECT_EQ(comm.m_bConsoleSwapped, 0);
}

TEST_F(CommTable, EachKindOfRecordGoesToItsSlotOrIsAppended)
{
    struct Case
    {
        const char* what;
        std::vector<CCommEntry> records;
        std::vector<int> results;
        std::string table;
    };
    // Each table starts from the four start records. One appended record makes five and returns 1,
    // because a sixth still fits; the next makes six and returns 0 although it was stored, as in
    // the last case with ports 23 and 3100.
    const Case cases[] = {
        {"serial 1 keeps its number and takes the rest",
         {Rec(M, 1, 9600, DEBUG)},
         {1},
         "3/1/9600/5 1/2/19200/2 2/3001/0/1 4/3702/0/7"},
        {"a direct serial 2 record becomes record 1",
         {Rec(D, 2, 9600, DEBUG)},
         {1},
         "1/1/115200/1 1/2/9600/5 2/3001/0/1 4/3702/0/7"},
        {"a modem on serial 2 is appended",
         {Rec(M, 2, 2400, RTD)},
         {1},
         std::string(kDefaults) + " 3/2/2400/2"},
        {"the first TCP Kest record replaces 3001, the second is appended",
         {Rec(T, 3005, 0, KEST), Rec(T, 3006, 0, KEST)},
         {1, 1},
         "1/1/115200/1 1/2/19200/2 2/3005/0/1 4/3702/0/7 2/3006/0/1"},
        {"the first discovery record replaces 3702",
         {Rec(U, 4000, 0, DSC)},
         {1},
         "1/1/115200/1 1/2/19200/2 2/3001/0/1 4/4000/0/7"},
        {"the result says whether room is left after the record",
         {Rec(T, 23, 0, DEBUG), Rec(U, 3100, 0, RTD)},
         {1, 0},
         std::string(kDefaults) + " 2/23/0/5 4/3100/0/2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Records stay in a manager once added, so each case needs a new one. Otherwise the TCP
        // Kest case, for example, would leave 3005 in the slot where the next case expects 3001.
        comm_ = std::make_unique<CComm>();
        CComm& fresh = *comm_;
        std::vector<int> results;
        for (CCommEntry rec : c.records)
            results.push_back(fresh.AddEntry(&rec));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(Table(fresh), c.table);
    }
}

TEST_F(CommTable, NeverASeventhRecord)
{
    // The table starts with four records: port 23 is the fifth and returns 1, port 24 is the sixth
    // and returns 0, and ports 25 and 26 are refused and also return 0. The result alone does not
    // tell the last record stored from one refused, so the table text is compared as well.
    EXPECT_EQ(Add({Rec(T, 23, 0, DEBUG), Rec(T, 24, 0, RTD), Rec(U, 25, 0, RTD), Rec(T, 26, 0, DEBUG)}),
              (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(comm.m_nEntries, 6);
    EXPECT_EQ(Table(comm), std::string(kDefaults) + " 2/23/0/5 2/24/0/2");
    EXPECT_EQ(comm.GetEntry(6), nullptr);
    // Fixed slots still take their records when the table is full.
    EXPECT_EQ(Add({Rec(D, 1, 57600, KEST)}), (std::vector<int>{1}));
    EXPECT_EQ(Text(*comm.GetEntry(0)), "1/1/57600/1");
}

TEST_F(CommTable, ReadingTheSameConfigurationAgainAddsNothing)
{
    // Serial 1, TCP 3001 and UDP 3702 fall on start records, while TCP 3002 and the modem on
    // serial 2 are appended. That makes exactly six, so the table is full after one reading.
    const std::vector<CCommEntry> file = {Rec(D, 1, 115200, KEST), Rec(T, 3001, 0, KEST),
                                          Rec(T, 3002, 0, KEST), Rec(U, 3702, 0, DSC), Rec(M, 2, 9600, RTD)};
    Add(file);
    const std::string once = Table(comm);
    EXPECT_EQ(once, std::string(kDefaults) + " 2/3002/0/1 3/2/9600/2");
    // On a later reading each record has to find the place it took the first time. If 3002 were
    // treated as a first TCP Kest record, it would overwrite 3001 in slot 2 and the text would
    // change.
    for (int reading = 0; reading < 3; reading++)
        Add(file);
    EXPECT_EQ(Table(comm), once);
    // Another TCP Kest port finds the table full.
    EXPECT_EQ(Add({Rec(T, 3009, 0, KEST)}), (std::vector<int>{0}));
    EXPECT_EQ(comm.m_nEntries, 6);
}

TEST_F(CommTable, GetEntryOutsideTheTableIsNull)
{
    struct Case
    {
        int index;
        bool found;
    };
    // A new controller holds indexes 0 to 3. Index 4 is within the limit of six but past the
    // count, so it must be null just like 6, the negative indexes and the very large one.
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{3, true}, Case{4, false}, Case{6, false},
                         Case{-100000, false}, Case{1000000, false}})
    {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(comm.GetEntry(c.index) != nullptr, c.found);
    }
    EXPECT_EQ(comm.GetEntry(comm.m_nEntries), nullptr);
}

TEST_F(CommTable, KestMultiplierZeroMeansOne)
{
    // The pairs are ints, so the value streamed on a failure prints as a number and not as a
    // character. 255 is the largest value the parameter can carry.
    for (const auto& [given, kept] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {4, 4}, {255, 255}})
    {
        comm.SetKestMultiplier(static_cast<unsigned char>(given));
        EXPECT_EQ(comm.m_byKestMultiplier, kept) << given;
    }
}

TEST_F(CommTable, SetDefaultEntriesStartsTheTableAgain)
{
    // 3005 takes slot 2 from 3001 and 23 is appended as a fifth record, so starting again has to
    // undo a replacement as well as an addition.
    Add({Rec(T, 3005, 0, KEST), Rec(T, 23, 0, DEBUG)});
    comm.SetDefaultEntries();
    EXPECT_EQ(Table(comm), kDefaults);
    // The first TCP Kest record replaces 3001 again.
    Add({Rec(T, 3007, 0, KEST)});
    // Slot 2 shows that SetDefaultEntries also made the manager forget that a TCP Kest record had
    // come. Had it remembered 3005, 3007 would have been appended at index 4.
    EXPECT_EQ(Text(*comm.GetEntry(2)), "2/3007/0/1");
}
