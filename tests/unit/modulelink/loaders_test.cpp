// The module link's loaders: Intel HEX records read from flash files in place, translation tables
// and gamma tables written by the tests' own generator, python3-intelhex and srec_cat, and the
// hostile files that must be refused whole, leaving the table loaded before.
#include "link_fixture.h"

#include "Gamma.h"
#include "IntelHexParser.h"
#include "SarnikTranslation.h"
#include "flash_churn.h"
#include "kernel_jobs.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

const char* const kTable = "TRANSLATIONTABLE.HEX";

struct RecordCase
{
    const char* text;
    uint8_t byte_size;
    int result;
    uint8_t length;
    uint16_t address;
    uint8_t type;
    std::vector<uint8_t> data;
    uint32_t end; // the position after the call
    const char* line;
};

} // namespace

TEST_F(LinkTest, HexRecordsAreReadInPlaceAndRefusedCleanly)
{
    const RecordCase cases[] = {
        {":0300300002337A1E\r\n", 1, 0, 3, 0x30, 0, {0x02, 0x33, 0x7A}, 19, nullptr},
        {":0300300002337a1e\r\n", 1, 0, 3, 0x30, 0, {0x02, 0x33, 0x7A}, 19, nullptr},
        {":0300300002337A1F\r\n", 1, 1, 3, 0x30, 0, {}, 17, "Record Checksum Exp: 1f Calc: 1e"},
        {":0300300002337A1E\n", 1, 1, 3, 0x30, 0, {}, 17, "No new line at end of record"},
        {":02000000010203040506E9\r", 3, 0, 2, 0, 0, {1, 2, 3, 4, 5, 6}, 24, nullptr},
        {":020000040102F7\r\n", 3, 0, 2, 0, 4, {1, 2}, 17, nullptr},
        {"0300300002337A1E\r\n", 1, 1, 0xFF, 0xFFFF, 0xFF, {}, 1, " : not present"},
        // Cut off inside the data: nothing is read past the file.
        {":0300300002", 1, 1, 3, 0x30, 0, {}, 11, "Record runs past the end of the file"},
        {":03", 1, 1, 3, 0xFFFF, 0xFF, {}, 3, "Record runs past the end of the file"},
    };
    for (const RecordCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        StoreText(c.text, "REC.HEX");
        console.clear();
        CIntelHexParser parser;
        parser.SetRecordByteSize(c.byte_size);
        uint32_t position = 0;
        EXPECT_EQ(parser.ReturnHexRecord(mon_tfsstat("REC.HEX"), position), c.result);
        EXPECT_EQ(position, c.end);
        if (c.result == 0)
        {
            EXPECT_EQ(parser.m_Record.byLength, c.length);
            EXPECT_EQ(parser.m_Record.wAddress, c.address);
            EXPECT_EQ(parser.m_Record.byType, c.type);
            EXPECT_EQ(std::vector<uint8_t>(parser.m_Record.abyData, parser.m_Record.abyData + c.data.size()), c.data);
        }
        if (c.line != nullptr)
        {
            EXPECT_NE(console.find(c.line), std::string::npos) << console;
        }
        ASSERT_EQ(mon_tfsunlink("REC.HEX"), 0);
    }
}

TEST_F(LinkTest, GeneratedTableLoadsWordsTopologyAndOutputs)
{
    const std::string path = dir + "/tt.hex";
    const auto lines = Generate({"table", path, "good"});
    StoreFile(path, kTable);
    CSarnikTranslation& tt = driver->m_SarnikTranslation;
    EXPECT_EQ(tt.SendTranslationTable(kTable, 1), TT_SUCCESS) << console;
    EXPECT_EQ(tt.m_byStatus, TT_SUCCESS);

    // Exactly the type-0 words, their count in 0x08, the outputs: port 0 on from 0, port 1 off.
    const std::vector<uint32_t> words = Numbers(lines, "words");
    EXPECT_EQ(board::link_translation(), words);
    EXPECT_EQ(board::link_register(0x08), Numbers(lines, "count")[0]);
    EXPECT_EQ(board::link_register(0x04), 0x12u);
    EXPECT_EQ(board::link_register(0x2C), 0x01000000u);
    EXPECT_EQ(board::link_register(0x30), 0u);
    EXPECT_EQ(board::link_register(0x3C), 0x000000FFu);

    // The typed records.
    const TRANSLATION_TABLES& t = tt.m_Tables;
    EXPECT_EQ(t.m_General.dwRows, 15u);
    EXPECT_EQ(t.m_General.dwCols, 31u);
    EXPECT_EQ(t.m_General.dwNumSarnikOutputs, 1u);
    EXPECT_STREQ(t.m_Title.szText, "SIGN1");
    EXPECT_STREQ(t.m_Creation.szText, "2026-12-12");
    EXPECT_STREQ(t.m_Contract.szText, "ED-42");
    EXPECT_EQ(t.m_Port[0].dwEndAddr, 255u);
    EXPECT_EQ(t.m_Port[1].dwStartAddr, 256u);
    EXPECT_EQ(t.m_Port[1].dwOutputEnable, 0u);
    EXPECT_EQ(t.m_Port[0].dwMods, 7u);
    // The node block came in three records: word k of the block is k * 7 (24 bits), word 3 is 2.
    const NODE_CONFIG_BLOCK& b = t.m_Node[0];
    EXPECT_EQ(b.dwSize, 673u);
    EXPECT_EQ(b.dwPort, 0u);
    EXPECT_EQ(b.aMLC[0].dwDevType, 2u);
    EXPECT_EQ(b.aMLC[0].dwLength, 2u * 7);
    EXPECT_EQ(b.aMLC[9].aOutput[3].dwNode, (2u + 9 * 28 + 4 + 3 * 3 + 2) * 7);
    EXPECT_EQ(b.aMLC[23].aOutput[7].dwNode, 673u * 7);
    EXPECT_EQ(t.m_Node[1].dwSize, TT_NONE);

    // The console's view of it.
    console.clear();
    tt.Display_Config();
    EXPECT_NE(console.find("Num Sarnik Outputs: 000001"), std::string::npos) << console;
    EXPECT_NE(console.find("Sign Config Port 1"), std::string::npos);
    EXPECT_NE(console.find("# Kelvra Drivers: ffffff"), std::string::npos);
}

// A table file deleted while its words go out to the link (other threads run at every word), the
// flash compacted twice so that its memory is freed: nothing more of it is read, and the link's
// part of a table is none in force.
TEST_F(LinkTest, ATableDeletedWhileItsWordsGoOutIsNoTableInForce)
{
    // Words enough for the ticks that let other threads run while they go out.
    const std::string path = dir + "/tt.hex";
    const size_t words = 30000;
    Generate({"big-table", path, std::to_string(words)});
    StoreFile(path, kTable);
    testsupport::FlashFillForCompaction();
    CSarnikTranslation& tt = driver->m_SarnikTranslation;
    StartMeddler();
    int status = -1;
    auto load = [&] { status = tt.SendTranslationTable(kTable, 0); };
    ASSERT_TRUE(testsupport::RunInThread(load, 100000, {"loader", 20}));
    ASSERT_EQ(status, TT_SUCCESS);
    ASSERT_TRUE(tt.TableInForce());

    // The loader reads the whole file before it writes a word: its first chance to let the meddler
    // run comes with the words it writes.
    meddler = {[&tt] { return tt.m_byStatus == TT_PENDING; },
               []
               {
                   ASSERT_EQ(mon_tfsunlink(kTable), 0);
                   testsupport::FlashCompact();
                   testsupport::FlashCompact();
               }};
    ASSERT_TRUE(testsupport::RunInThread(load, 100000, {"loader", 20}));
    EXPECT_EQ(meddler.when, nullptr) << "the table was written before the meddler's tick";
    EXPECT_EQ(status, TT_FILE_NOT_FOUND);
    EXPECT_FALSE(tt.TableInForce());
    EXPECT_LT(board::link_translation().size(), words);
}

TEST_F(LinkTest, HostileTablesAreRefusedWholeAndTheOldTableStays)
{
    struct Case
    {
        const char* variant;
        int status;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"checksum", TT_CHECKSUM_ERROR, {"Record Checksum Exp", "Hex File Error"}},
        {"no-colon", TT_CHECKSUM_ERROR, {" : not present", "Hex File Error"}},
        {"truncated", TT_CHECKSUM_ERROR, {"Hex File Error"}},
        {"lf", TT_CHECKSUM_ERROR, {"No new line at end of record", "Hex File Error"}},
        {"no-eof", TT_NO_EOF, {"No EOF Found"}},
        {"header-sum", TT_CHECKSUM_ERROR, {"Header Checksum Error", "Expected: ", "Difference: "}},
        {"data-sum", TT_CHECKSUM_ERROR, {"Data Checksum Error", "Expected: "}},
        {"block-too-big", TT_CONFIG_ERROR, {"Node Config Error"}},
        {"block-port", TT_CONFIG_ERROR, {"Node Config Error"}},
    };
    std::vector<std::string> args = {"tables", dir};
    for (const Case& c : cases)
        args.push_back(c.variant);
    args.push_back("lowercase");
    args.push_back("port-long");
    Generate(args);
    const std::string good = dir + "/good.hex";
    const auto lines = Generate({"table", good, "both"});
    StoreFile(good, kTable);
    CSarnikTranslation& tt = driver->m_SarnikTranslation;
    ASSERT_EQ(tt.SendTranslationTable(kTable, 1), TT_SUCCESS) << console;
    const std::vector<uint32_t> words = board::link_translation();
    const int loads = board::link_translation_loads();
    TRANSLATION_TABLES before = tt.m_Tables;

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.variant);
        const std::string path = dir + "/" + c.variant + ".hex";
        const std::string name = std::string(c.variant) + ".HEX";
        StoreFile(path, name.c_str());
        console.clear();
        board::register_trace_take();
        EXPECT_EQ(tt.SendTranslationTable(name.c_str(), 1), c.status);
        EXPECT_EQ(tt.m_byStatus, c.status);
        EXPECT_TRUE(tt.TableInForce()) << "the table loaded before stays in force";
        for (const char* line : c.lines)
            EXPECT_NE(console.find(line), std::string::npos) << console;
        // The logic never heard of it: no 0x11, the old words, the old records.
        for (const board::RegisterWrite& w : board::register_trace_take())
            EXPECT_FALSE(!w.dcr && w.address == 0xF0500004u && w.value == 0x11u);
        EXPECT_EQ(board::link_translation_loads(), loads);
        EXPECT_EQ(board::link_translation(), words);
        EXPECT_EQ(memcmp(&tt.m_Tables, &before, sizeof before), 0);
    }
    // Nothing at level 0.
    console.clear();
    EXPECT_EQ(tt.SendTranslationTable("header-sum.HEX", 0), TT_CHECKSUM_ERROR);
    EXPECT_EQ(console.find("Header Checksum Error"), std::string::npos);
    EXPECT_EQ(tt.SendTranslationTable("NOSUCH.HEX", 1), TT_FILE_NOT_FOUND);
    EXPECT_NE(console.find("Unable To Find File"), std::string::npos);

    // Lower-case digits load like upper-case ones; a port record longer than its section is cut to
    // it (the next port's record is untouched).
    for (const char* variant : {"lowercase", "port-long"})
    {
        SCOPED_TRACE(variant);
        const std::string path = dir + "/" + variant + ".hex";
        StoreFile(path, "OK.HEX");
        EXPECT_EQ(tt.SendTranslationTable("OK.HEX", 1), TT_SUCCESS) << console;
        EXPECT_EQ(board::link_translation(), Numbers(lines, "words"));
        EXPECT_EQ(tt.m_Tables.m_Port[0].dwIsacCnt, TT_NONE);
        EXPECT_EQ(tt.m_Tables.m_Port[1].dwPort, 1u);
        ASSERT_EQ(mon_tfsunlink("OK.HEX"), 0);
    }

    // Without the link logic nothing is opened.
    board::link_set_present(false);
    EXPECT_EQ(tt.SendTranslationTable(kTable, 2), TT_CONFIG_ERROR);
    EXPECT_NE(console.find("Sarnik4 Not enabled"), std::string::npos);
}

TEST_F(LinkTest, ZentrionTablesComeFromTheSignsSize)
{
    CSarnikTranslation& tt = driver->m_SarnikTranslation;
    driver->m_byNodeCount = 3; // two MLCs and the card
    EXPECT_EQ(tt.ZentrionHack(32, 96, 16, 32), 0);
    const CONFIG_PORT& p = tt.m_Tables.m_Port[0];
    EXPECT_EQ(p.dwOutputEnable, 1u);
    EXPECT_EQ(p.dwEndAddr, 32u * 96 - 1);
    EXPECT_EQ(p.dwMLCs, 1u);
    EXPECT_EQ(p.dwMods, 3u * 2 * 2 - 1);
    const MLC_CONFIG& m = tt.m_Tables.m_Node[0].aMLC[1];
    EXPECT_EQ(m.dwAddress, 1u);
    EXPECT_EQ(m.aOutput[1].dwDat0Pix, 3u * 8 * 32 - 1);
    EXPECT_EQ(m.aOutput[1].dwNode, 2u);
    EXPECT_EQ(m.aOutput[2].dwNode, TT_NONE);
    EXPECT_EQ(tt.m_Tables.m_Node[0].aMLC[2].dwAddress, TT_NONE);
    EXPECT_EQ(board::link_register(0x2C), 0x01000000u);

    driver->m_byNodeCount = 1;
    EXPECT_EQ(tt.ZentrionHack(32, 96, 16, 32), 0);
    EXPECT_EQ(tt.m_Tables.m_Port[0].dwOutputEnable, 0u);
    EXPECT_EQ(board::link_register(0x2C), 0u);

    // Module sizes of 0 are refused before anything changes.
    for (auto sizes : {std::pair<int, int>{0, 32}, std::pair<int, int>{16, 0}})
    {
        EXPECT_EQ(tt.ZentrionHack(32, 96, sizes.first, sizes.second), TT_CONFIG_ERROR);
        EXPECT_EQ(tt.m_byStatus, TT_CONFIG_ERROR);
    }
}

TEST_F(LinkTest, GammaFromAnExponentMatchesAFloat32Reference)
{
    CGamma& gamma = driver->m_Gamma;
    const auto lines = Generate({"gamma-ref", "2.5"});
    std::vector<uint32_t> expected;
    {
        std::istringstream in(lines.at(0));
        uint32_t v;
        while (in >> v)
            expected.push_back(v);
    }
    ASSERT_EQ(expected.size(), 256u);
    EXPECT_EQ(gamma.SendGammaTableArray(2.5f, 0), 0);
    EXPECT_EQ(board::link_gamma(), expected);
    EXPECT_EQ(board::link_gamma()[128], 11698u);
    EXPECT_EQ(board::link_register(0x04), 0x12u);

    EXPECT_EQ(gamma.SendGammaTableArray(4.0f, 0), 0);
    EXPECT_EQ(gamma.SendGammaTableArray(0.0f, 0), 0);
    EXPECT_EQ(board::link_gamma(), std::vector<uint32_t>(256, 65535));
    const int loads = board::link_gamma_loads();
    for (float g : {4.0001f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        SCOPED_TRACE(g);
        console.clear();
        EXPECT_EQ(gamma.SendGammaTableArray(g, 1), GAMMA_REFUSED);
        EXPECT_NE(console.find("Invalid Gamma Value"), std::string::npos);
        EXPECT_EQ(gamma.SendGammaTableArray(g, 0), GAMMA_REFUSED);
    }
    EXPECT_EQ(board::link_gamma_loads(), loads);
    EXPECT_EQ(board::link_gamma(), std::vector<uint32_t>(256, 65535));
}

TEST_F(LinkTest, GammaFilesFromIntelhexAndSrecordLoadAndHostileOnesAreRefused)
{
    CGamma& gamma = driver->m_Gamma;
    for (const char* tool : {"gamma-intelhex", "gamma-srec"})
    {
        SCOPED_TRACE(tool);
        const std::string path = dir + "/" + tool + ".hex";
        Generate({tool, path, "2.2"});
        const std::vector<uint32_t> expected = IntelhexGamma(path);
        ASSERT_EQ(expected.size(), 256u);
        StoreFile(path, "GAMMA.HEX");
        EXPECT_EQ(gamma.SendGammaTableFile("GAMMA.HEX", 1), GAMMA_FILE_LOADED) << console;
        EXPECT_EQ(board::link_gamma(), expected);
        ASSERT_EQ(mon_tfsunlink("GAMMA.HEX"), 0);
    }
    const std::vector<uint32_t> kept = board::link_gamma();
    const int loads = board::link_gamma_loads();
    struct Case
    {
        const char* kind;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"lf", GAMMA_FILE_CHECKSUM, "Hex File Checksum Error"},
        {"checksum", GAMMA_FILE_CHECKSUM, "Hex File Checksum Error"},
        {"long", GAMMA_FILE_CHECKSUM, "Hex File Checksum Error"},
        {"noeof", GAMMA_FILE_NO_EOF, "No EOF"},
        {"overlap", GAMMA_FILE_CHECKSUM, "Gamma Record Outside The Table"},
        {"over", GAMMA_FILE_CHECKSUM, "Gamma Record Outside The Table"},
    };
    std::vector<std::string> args = {"gamma-hostiles", dir};
    for (const Case& c : cases)
        args.push_back(c.kind);
    Generate(args);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind);
        const std::string path = dir + "/" + c.kind + ".hex";
        StoreFile(path, "BAD.HEX");
        console.clear();
        board::register_trace_take();
        EXPECT_EQ(gamma.SendGammaTableFile("BAD.HEX", 1), c.result);
        EXPECT_NE(console.find(c.line), std::string::npos) << console;
        for (const board::RegisterWrite& w : board::register_trace_take())
            EXPECT_FALSE(!w.dcr && w.address == 0xF0500004u && w.value == 0x0Au);
        EXPECT_EQ(board::link_gamma(), kept);
        ASSERT_EQ(mon_tfsunlink("BAD.HEX"), 0);
    }
    EXPECT_EQ(board::link_gamma_loads(), loads);
    EXPECT_EQ(gamma.SendGammaTableFile("NOSUCH.HEX", 1), GAMMA_FILE_NOT_FOUND);
    EXPECT_NE(console.find("Unable To Find File"), std::string::npos);

    // Three bytes are not a table: the file is refused, the table stays.
    StoreText(":0300000012345661\r\n:00000001FF\r\n", "ODD.HEX");
    EXPECT_EQ(gamma.SendGammaTableFile("ODD.HEX", 1), GAMMA_FILE_CHECKSUM);
    EXPECT_NE(console.find("Gamma Table Incomplete"), std::string::npos) << console;
    EXPECT_EQ(board::link_gamma(), kept);
}

// Each byte of a gamma file goes where its address (with the extended address records) puts
// it, counted from the lowest address the file gives, as python3-intelhex reads the file; a
// file that leaves part of the table out, or spreads it wider, is refused and the table stays.
TEST_F(LinkTest, GammaFileBytesArePlacedByTheirAddresses)
{
    CGamma& gamma = driver->m_Gamma;
    const char* const kWhole[] = {"descending", "segments", "linear", "odd", "based", "above"};
    struct Refused
    {
        const char* kind;
        const char* line;
    };
    const Refused kRefused[] = {{"gap", "Gamma Table Incomplete"}, {"apart", "Gamma Record Outside The Table"}};
    std::vector<std::string> args = {"gamma-arranged", dir};
    args.insert(args.end(), std::begin(kWhole), std::end(kWhole));
    for (const Refused& r : kRefused)
        args.push_back(r.kind);
    Generate(args);
    for (const char* kind : kWhole)
    {
        SCOPED_TRACE(kind);
        const std::string path = dir + "/" + kind + ".hex";
        const std::vector<uint32_t> expected = IntelhexGamma(path);
        ASSERT_EQ(expected.size(), 256u);
        StoreFile(path, "GAMMA.HEX");
        EXPECT_EQ(gamma.SendGammaTableFile("GAMMA.HEX", 1), GAMMA_FILE_LOADED) << console;
        EXPECT_EQ(board::link_gamma(), expected);
        ASSERT_EQ(mon_tfsunlink("GAMMA.HEX"), 0);
    }
    ASSERT_EQ(gamma.SendGammaTableArray(2.5f, 0), 0);
    const std::vector<uint32_t> kept = board::link_gamma();
    for (const Refused& r : kRefused)
    {
        SCOPED_TRACE(r.kind);
        StoreFile(dir + "/" + r.kind + ".hex", "BAD.HEX");
        console.clear();
        EXPECT_EQ(gamma.SendGammaTableFile("BAD.HEX", 1), GAMMA_FILE_CHECKSUM);
        EXPECT_NE(console.find(r.line), std::string::npos) << console;
        EXPECT_EQ(board::link_gamma(), kept);
        ASSERT_EQ(mon_tfsunlink("BAD.HEX"), 0);
    }
}
