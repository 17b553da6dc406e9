// The diagnostics client's UploadDataset: value lines by value type, pending element tags, the
// controller section, the older (Turvo) display section and the module-link section, over the
// real databases laid out as the module-link and older-display tests lay them out.
#include "DiagUploadDataset.h"
#include "HttpDiagAppLayer.h"
#include "Managers.h"
#include "SarnikTranslation.h"

#include "file_tools.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// Controller values the tests read: 42 is always 1, 145 the module-link poll-cycle count (any
// 32 bits the test stores), 12 the display name.
const uint16_t kIdOne = 42;
const uint16_t kIdCycles = 145;
const uint16_t kIdName = 12;

struct Layout
{
    uint16_t width, height;
    std::vector<uint16_t> columns; // MLC column widths in pixels
    std::vector<uint8_t> rows;     // MLC row heights in pixels
};

// One port of a link sign: modules per output of each MLC.
struct LinkPort
{
    bool secondary;
    std::vector<std::vector<uint32_t>> mlcs;
    uint32_t isacs;
    uint32_t logic_cards;
};

std::string Line(int clid, const std::string& cv, int rc = 0)
{
    return "<CLID val=\"" + std::to_string(clid) + "\" cv=\"" + cv + "\" rc=\"" + std::to_string(rc) +
           "\"/>\r\n";
}

std::string Open(const std::string& tag, int num)
{
    return "<" + tag + " num=\"" + std::to_string(num) + "\">\r\n";
}

std::string Close(const std::string& tag)
{
    return "</" + tag + ">\r\n";
}

const std::string kHead = "<UploadDataset>\r\n";
const std::string kTail = "</UploadDataset>";

class DiagUploadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_monitor, "diag-upload"));
        m_client = std::make_unique<CHttpDiagAppLayer>();
        m_buffer = std::make_unique<CNetBuffer>();
        m_savedCycles = g_DiagDB.m_dwPollCycleCount;
        m_savedLink = g_DiagDB.m_bSarnik4Database;
        memcpy(m_savedName, g_ConfigFile.m_Config.m_szDisplayName, sizeof m_savedName);
    }
    void TearDown() override
    {
        g_DiagDB.FreeDatabase();
        g_DiagDB.CDiagDatabase::FreeDatabase();
        g_DiagDB.m_pSignConfig = nullptr;
        g_DiagDB.m_dwPollCycleCount = m_savedCycles;
        g_DiagDB.m_bSarnik4Database = m_savedLink;
        memcpy(g_ConfigFile.m_Config.m_szDisplayName, m_savedName, sizeof m_savedName);
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    void AddCommand(bool read, uint32_t id, uint8_t ht, uint8_t gt, uint16_t cmd, uint8_t rt)
    {
        CDiagScheduleEntry e;
        e.m_bRead = read ? 1 : 0;
        e.m_dwID = id;
        e.m_byHT = ht;
        e.m_byGT = gt;
        e.m_wCMDID = cmd;
        e.m_byRT = rt;
        ASSERT_EQ(m_client->m_ScheduleMngr.AddEntry(e), 1u);
    }
    void Read(uint32_t id, uint8_t ht, uint8_t gt, uint16_t cmd, uint8_t rt)
    {
        AddCommand(true, id, ht, gt, cmd, rt);
    }

    // The whole table due, as the upload clock lists it.
    void AllDue()
    {
        m_client->m_wDueCount = m_client->m_ScheduleMngr.m_wCount;
        for (uint16_t i = 0; i < m_client->m_wDueCount; i++)
            m_client->m_DueList[i] = i;
    }

    // A fresh builder with its body started.
    void StartBody()
    {
        m_buffer->UseNetBuffer3();
        m_buffer->UseBodyBuffer();
    }
    std::string Body() const
    {
        return std::string(reinterpret_cast<const char*>(m_buffer->m_pBody), m_buffer->m_dwBodyLength);
    }

    // The document as the client frames it: the controller section, then the display section
    // of the database in use. "<failed>" when a builder fails.
    std::string Document()
    {
        AllDue();
        StartBody();
        if (m_buffer->UseBodyBuffer(kHead.c_str(), 0) == 0 ||
            m_client->GetCaddonUploadRequest(*m_buffer, m_client->m_DueList, m_client->m_wDueCount) == 0)
            return "<failed>";
        const uint32_t display =
            g_DiagDB.m_bSarnik4Database != 0
                ? m_client->GetSK4UploadRequest(*m_buffer, m_client->m_DueList, m_client->m_wDueCount)
                : m_client->GetTurvoUploadRequest(*m_buffer, m_client->m_DueList, m_client->m_wDueCount);
        if (display == 0 || m_buffer->UseBodyBuffer(kTail.c_str(), 0) == 0)
            return "<failed>";
        return Body();
    }

    // Lines of the document as Python's XML parser reads it (path, val, rc, repr of cv).
    std::vector<std::string> Parsed(const std::string& document)
    {
        TempDir dir("diag-upload");
        const std::string path = dir.path + "/upload.xml";
        WriteFile(path, document);
        return RunPython("unit/remote/upload_parse.py", {path});
    }

    void TurvoSign(uint16_t faces, const std::vector<Layout>& layouts, uint16_t module = 16)
    {
        m_config = std::make_unique<_Turvo4_SIGN_CONFIG>();
        memset(m_config->m_byData, 0, sizeof m_config->m_byData);
        m_config->Set16(22, faces);
        m_config->Set16(112, static_cast<uint16_t>(layouts.size()));
        for (size_t p = 0; p < layouts.size(); p++)
        {
            const uint32_t at = 114 + 104 * static_cast<uint32_t>(p);
            m_config->Set16(at, layouts[p].height);
            m_config->Set16(at + 2, layouts[p].width);
            for (size_t r = 0; r < layouts[p].rows.size(); r++)
                m_config->Set8(at + 24 + static_cast<uint32_t>(r), layouts[p].rows[r]);
            for (size_t c = 0; c < layouts[p].columns.size(); c++)
                m_config->Set16(at + 40 + 2 * static_cast<uint32_t>(c), layouts[p].columns[c]);
        }
        g_DiagDB.CDiagDatabase::CreateDatabase(m_config.get(), module, module);
        g_DiagDB.m_bSarnik4Database = 0;
    }
    // A word of the older database (driver, index, device type, block, word offset).
    void SetTurvoWord(uint16_t driver, uint16_t index, uint8_t type, uint8_t block, uint8_t offset,
                      uint16_t value)
    {
        uint16_t row, column, remaining, size;
        uint16_t* w = g_DiagDB.CDiagDatabase::GetDataBaseMemory(driver, index, type, block, offset, &row,
                                                                &column, &remaining, &size);
        ASSERT_NE(w, nullptr);
        *w = value;
    }

    void LinkSign(const std::vector<LinkPort>& ports)
    {
        m_tables = std::make_unique<TRANSLATION_TABLES>();
        m_tables->Clear();
        m_tables->m_General.dwNumSarnikOutputs = static_cast<uint32_t>(ports.size() - 1);
        for (size_t p = 0; p < ports.size(); p++)
        {
            CONFIG_PORT& c = m_tables->m_Port[p];
            c.dwOutputEnable = 1;
            c.dwReverseEnable = ports[p].secondary ? 1 : 0;
            auto count = [](uint32_t n) { return n == 0 ? TT_NONE : n - 1; };
            c.dwMLCs = count(static_cast<uint32_t>(ports[p].mlcs.size()));
            c.dwIsacCnt = count(ports[p].isacs);
            c.dwLogicCards = count(ports[p].logic_cards);
            uint32_t modules = 0;
            for (size_t m = 0; m < ports[p].mlcs.size(); m++)
                for (size_t o = 0; o < ports[p].mlcs[m].size(); o++)
                {
                    m_tables->m_Node[p].aMLC[m].aOutput[o].dwNode = count(ports[p].mlcs[m][o]);
                    modules += ports[p].mlcs[m][o];
                }
            c.dwMods = count(modules);
        }
        ASSERT_EQ(g_DiagDB.CreateDatabase(m_tables.get()), 1u);
        g_DiagDB.m_bSarnik4Database = 1;
    }
    // Words of the link database (port, device, device type, block, word offset), as the
    // database keeps them.
    void SetLinkWords(uint16_t port, uint16_t device, uint8_t type, uint8_t block, uint8_t offset,
                      const std::vector<uint16_t>& words)
    {
        uint16_t a, b, c, d;
        uint8_t* p = g_DiagDB.CSarnik4DiagnosticsDBS::GetDataBaseMemory(port, device, type, block, offset, &a,
                                                                        &b, &c, &d);
        ASSERT_NE(p, nullptr);
        memcpy(p, words.data(), 2 * words.size());
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    std::unique_ptr<CHttpDiagAppLayer> m_client;
    std::unique_ptr<CNetBuffer> m_buffer;
    std::unique_ptr<_Turvo4_SIGN_CONFIG> m_config;
    std::unique_ptr<TRANSLATION_TABLES> m_tables;
    uint32_t m_savedCycles = 0;
    uint8_t m_savedLink = 0;
    char m_savedName[CONFIG_TEXT_SIZE] = {};
};

TEST_F(DiagUploadTest, ValueLinesReadTheValueAreaByTypeMostSignificantByteFirst)
{
    // cv by hand: 2^40, 2^64 - 1, 0xFFFE, struct.unpack(">f", 40490fdb) = 3.14159274...,
    // >f bfc00000 = -1.5, >f 501502f9 = 1e10, two's complement for the signed types.
    struct Case
    {
        uint32_t clid;
        uint8_t rt;
        std::vector<uint8_t> bytes;
        uint8_t status;
        std::string line;
    } cases[] = {
        {1001, 8, {0, 0, 1, 0, 0, 0, 0, 0}, 0, Line(1001, "1099511627776")},
        {1, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, Line(1, "18446744073709551615")},
        {2, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 0, Line(2, "0")},
        {3, 9, {0xFF, 0x12}, 7, Line(3, "255", 7)},
        {4, 10, {0xFF, 0xFE, 0x12}, 0, Line(4, "65534")},
        {5, 12, {0xFF, 0xFF, 0xFF, 0xFF}, 255, Line(5, "4294967295", 255)},
        {6, 12, {0x01, 0x02, 0x03, 0x04}, 0, Line(6, "16909060")},
        {7, 16, {0x40, 0x49, 0x0F, 0xDB}, 0, Line(7, "3.141593")},
        {8, 16, {0xBF, 0xC0, 0x00, 0x00}, 0, Line(8, "-1.500000")},
        {9, 16, {0x50, 0x15, 0x02, 0xF9}, 0, Line(9, "10000000000.000000")},
        {10, 49, {0xFF}, 0, Line(10, "-1")},
        {11, 49, {0x7F}, 0, Line(11, "127")},
        {12, 50, {0x80, 0x00}, 0, Line(12, "-32768")},
        {13, 51, {0xFF, 0xFF, 0xFF, 0xFF}, 0, Line(13, "-1")},
        {14, 51, {0x80, 0x00, 0x00, 0x00}, 0, Line(14, "-2147483648")},
        {0x80000000u, 9, {5}, 0, Line(-2147483647 - 1, "5")}, // the id is written signed
        {15, 32, {'a', 'b', 0, 'c'}, 0, Line(15, "ab")},
        {16, 48, {0, 0, 0, 1}, 0, ""}, // no value access writes this type: no line
        {17, 7, {1}, 0, ""},
        {18, 0, {1}, 0, ""},
    };
    for (const Case& c : cases)
    {
        StartBody();
        CDiagScheduleEntry entry;
        entry.m_dwID = c.clid;
        entry.m_byRT = c.rt;
        unsigned char value[DIAG_UPLOAD_VALUE_SIZE] = {};
        memcpy(value, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(AddXmlValues(*m_buffer, &entry, value, c.status), 1u) << int(c.rt);
        EXPECT_EQ(Body(), c.line) << int(c.rt);
    }
}

TEST_F(DiagUploadTest, TextValuesAreEscapedAndCutToTheLineAtAWholeCharacter)
{
    struct Case
    {
        std::string text;
        std::string cv; // as Python's parser reads it back (repr)
    } cases[] = {
        {"Tom & Jerry <\"1\"> 'x'", "'Tom & Jerry <\"1\"> \\'x\\''"},
        {"tab\there\r\nnext", "'tab\\there\\r\\nnext'"},
        {"bell\x07"
         "end",
         "'bell?end'"},
        {"caf\xc3\xa9 \xe2\x82\xac", "'café €'"},
        {"bad \xff\xfe and cut \xe2\x82", "'bad ?"
                                          "? and cut ?"
                                          "?'"},
        {"over\xc0\xaf", "'over?"
                         "?'"},
    };
    for (const Case& c : cases)
    {
        StartBody();
        CDiagScheduleEntry entry;
        entry.m_dwID = 77;
        entry.m_byRT = DIAG_RT_TEXT;
        unsigned char value[DIAG_UPLOAD_VALUE_SIZE] = {};
        memcpy(value, c.text.data(), c.text.size());
        ASSERT_EQ(AddXmlValues(*m_buffer, &entry, value, 0), 1u);
        const std::string document = kHead + Body() + kTail;
        EXPECT_EQ(Parsed(document), (std::vector<std::string>{"UploadDataset\t77\t0\t" + c.cv})) << document;
    }

    // A value area full of markup (no terminator within its 128 bytes) grows past the line when
    // escaped: it is cut at a whole reference and the line keeps its 319 characters at most.
    // Fixed parts with val 77 and rc 0: 19 + 12 = 31 characters, leaving 288 for the value:
    // 57 whole "&amp;" (285 characters).
    unsigned char value[DIAG_UPLOAD_VALUE_SIZE];
    memset(value, '&', sizeof value);
    CDiagScheduleEntry entry;
    entry.m_dwID = 77;
    entry.m_byRT = DIAG_RT_TEXT;
    StartBody();
    ASSERT_EQ(AddXmlValues(*m_buffer, &entry, value, 0), 1u);
    std::string amps;
    for (int i = 0; i < 57; i++)
        amps += "&amp;";
    EXPECT_EQ(Body(), Line(77, amps));
    EXPECT_LE(Body().size(), 319u);
    EXPECT_EQ(Parsed(kHead + Body() + kTail),
              (std::vector<std::string>{"UploadDataset\t77\t0\t'" + std::string(57, '&') + "'"}));
}

TEST_F(DiagUploadTest, PendingTagsAreWrittenOnceAndClosedOnlyWhenOpened)
{
    StartBody();
    char tag[DIAG_UPLOAD_TAG_SIZE] = "<MLC num=\"3\">\r\n";
    char other[DIAG_UPLOAD_TAG_SIZE] = "<MOD num=\"0\">\r\n";
    char mlcEnd[] = "</MLC>\r\n", modEnd[] = "</MOD>\r\n";
    EXPECT_EQ(AddXmlSuffix(*m_buffer, other, modEnd), 1u); // never opened: nothing
    EXPECT_EQ(AddXmlPrefix(*m_buffer, tag), 1u);
    EXPECT_EQ(tag[0], '\0');
    EXPECT_EQ(AddXmlPrefix(*m_buffer, tag), 1u); // already written: nothing
    EXPECT_EQ(AddXmlSuffix(*m_buffer, tag, mlcEnd), 1u);
    EXPECT_EQ(Body(), "<MLC num=\"3\">\r\n</MLC>\r\n");

    // An append that does not fit fails and leaves the body as it was.
    m_buffer->UseNetBuffer3();
    m_buffer->UseBodyBuffer();
    const std::string filler(NET_BUFFER_SIZE - 10, 'x');
    ASSERT_EQ(m_buffer->UseBodyBuffer(filler.data(), filler.size()), 1u);
    EXPECT_EQ(AddXmlPrefix(*m_buffer, other), 0u);
    EXPECT_EQ(m_buffer->m_dwBodyLength, filler.size());
}

TEST_F(DiagUploadTest, ControllerSectionAnswersReadCommandsInDueOrderAndNothingElse)
{
    TurvoSign(1, {{96, 32, {32, 32, 32}, {16, 16}}});
    g_DiagDB.m_dwPollCycleCount = 0xFFFFFFFFu;
    struct Case
    {
        const char* name;
        std::vector<CDiagScheduleEntry> commands; // m_bRead, m_dwID, m_byHT, m_byGT, m_wCMDID, m_byRT
        std::string document;
    };
    auto cmd = [](bool read, uint32_t id, uint8_t ht, uint16_t cmdid, uint8_t rt)
    {
        CDiagScheduleEntry e;
        e.m_bRead = read ? 1 : 0;
        e.m_dwID = id;
        e.m_byHT = ht;
        e.m_wCMDID = cmdid;
        e.m_byRT = rt;
        return e;
    };
    const Case cases[] = {
        {"one controller command on a Turvo sign: no FACE",
         {cmd(true, 1001, 16, kIdOne, 12)},
         kHead + "<CADN>\r\n" + Line(1001, "1") + "</CADN>\r\n" + kTail},
        {"every controller type in due order; -1 as signed and unsigned",
         {cmd(true, 5, 19, kIdCycles, 51), cmd(true, 6, 16, kIdCycles, 12), cmd(true, 7, 17, kIdOne, 9),
          cmd(true, 8, 18, kIdCycles, 49)},
         kHead + "<CADN>\r\n" + Line(5, "-1") + Line(6, "4294967295") + Line(7, "1") + Line(8, "-1") +
             "</CADN>\r\n" + kTail},
        {"a float the value access does not write reads the cleared area",
         {cmd(true, 9, 16, kIdCycles, 12), cmd(true, 10, 16, kIdCycles, 16)},
         kHead + "<CADN>\r\n" + Line(9, "4294967295") + Line(10, "0.000000") + "</CADN>\r\n" + kTail},
        {"write commands, type 20 and failed reads add nothing",
         {cmd(false, 11, 16, kIdOne, 12), cmd(true, 12, 20, kIdOne, 12), cmd(true, 13, 16, 0, 12),
          cmd(true, 14, 16, 300, 12)},
         kHead + kTail},
        {"an unknown value type writes no line; the element stays",
         {cmd(true, 15, 16, kIdOne, 7)},
         kHead + "<CADN>\r\n</CADN>\r\n" + kTail},
    };
    for (const Case& c : cases)
    {
        m_client->m_ScheduleMngr.ClearAllEntries();
        for (CDiagScheduleEntry e : c.commands)
            ASSERT_EQ(m_client->m_ScheduleMngr.AddEntry(e), 1u);
        EXPECT_EQ(Document(), c.document) << c.name;
    }
}

TEST_F(DiagUploadTest, DisplayNameWithMarkupParses)
{
    snprintf(g_ConfigFile.m_Config.m_szDisplayName, CONFIG_TEXT_SIZE, "%s", "Main & <Elm> \"north\"");
    LinkSign({{false, {{1}}, 0, 0}});
    Read(31, 16, 0, kIdName, 32);
    EXPECT_EQ(Parsed(Document()),
              (std::vector<std::string>{"UploadDataset/CADN\t31\t0\t'Main & <Elm> \"north\"'"}));
}

TEST_F(DiagUploadTest, TurvoMLCsAndModulesAreAnsweredAtEveryPlaceWithTheirIndexes)
{
    // One face, one driver: MLCs 2 high (16 px rows) and 3 wide (32 px columns) of 16 x 16
    // modules, so each MLC drives one output (row) of two modules, 6 x 2 modules in all.
    TurvoSign(1, {{96, 32, {32, 32, 32}, {16, 16}}});
    for (uint16_t i = 0; i < 6; i++)
        SetTurvoWord(0, i, 1, 0, 1, static_cast<uint16_t>(100 + i));
    for (uint16_t i = 0; i < 12; i++)
        SetTurvoWord(0, i, 2, 1, 2, static_cast<uint16_t>(500 + i));
    SetTurvoWord(0, 0, 0, 0, 3, 4242);

    Read(1, 1, 0, 1, 10);
    std::string mlcs = kHead + "<FACE id=\"A\">\r\n<DD num=\"0000\">\r\n";
    for (int r = 0; r < 2; r++)
    {
        mlcs += Open("SARK3O", r);
        for (int c = 0; c < 3; c++)
            mlcs += Open("MLC", c) + Line(1, std::to_string(100 + 3 * r + c)) + Close("MLC");
        mlcs += Close("SARK3O");
    }
    mlcs += "</DD>\r\n</FACE>\r\n" + kTail;
    EXPECT_EQ(Document(), mlcs);

    // Module level: module (r, c, s, m) sits at row r + s, column 2c + m of the 6-wide grid;
    // the driver's own value comes first.
    m_client->m_ScheduleMngr.ClearAllEntries();
    Read(2, 2, 1, 2, 10);
    Read(3, 0, 0, 3, 10);
    std::string modules = kHead + "<FACE id=\"A\">\r\n<DD num=\"0000\">\r\n" + Line(3, "4242");
    for (int r = 0; r < 2; r++)
    {
        modules += Open("SARK3O", r);
        for (int c = 0; c < 3; c++)
        {
            modules += Open("MLC", c) + Open("SCO", 0);
            for (int m = 0; m < 2; m++)
                modules += Open("MOD", m) + Line(2, std::to_string(500 + 6 * r + 2 * c + m)) + Close("MOD");
            modules += Close("SCO") + Close("MLC");
        }
        modules += Close("SARK3O");
    }
    modules += "</DD>\r\n</FACE>\r\n" + kTail;
    EXPECT_EQ(Document(), modules);
}

TEST_F(DiagUploadTest, TurvoDriversSitInTheirOwnFace)
{
    // Two faces of two drivers; a driver-level command answered for each, addresses 0 p f 0.
    TurvoSign(2, {{16, 16, {16}, {16}}, {16, 16, {16}, {16}}});
    for (uint16_t d = 0; d < 4; d++)
        SetTurvoWord(d, 0, 0, 0, 3, static_cast<uint16_t>(10 + d));
    Read(9, 0, 0, 3, 10);
    std::string expected = kHead;
    for (int f = 0; f < 2; f++)
    {
        expected += std::string("<FACE id=\"") + static_cast<char>('A' + f) + "\">\r\n";
        for (int p = 0; p < 2; p++)
            expected += "<DD num=\"0" + std::to_string(p) + std::to_string(f) + "0\">\r\n" +
                        Line(9, std::to_string(10 + 2 * f + p)) + "</DD>\r\n";
        expected += "</FACE>\r\n";
    }
    EXPECT_EQ(Document(), expected + kTail);
}

TEST_F(DiagUploadTest, OnlyReadCommandsInUseAreAnsweredInDueListOrder)
{
    // A freed slot reads as a read command of device type 0 (the driver level): it must not be
    // answered, nor a write command, nor an index past the table.
    TurvoSign(1, {{16, 16, {16}, {16}}});
    SetTurvoWord(0, 0, 0, 0, 3, 33);
    Read(1, 0, 0, 3, 10);
    AddCommand(false, 2, 0, 0, 3, 10);
    AddCommand(false, 3, 0, 0, 3, 10);
    Read(4, 0, 0, 3, 9);
    m_client->m_ScheduleMngr.m_Entries[2].ClearEntry();
    unsigned short due[] = {3, 2, 1, 1000, 0, 65535};
    StartBody();
    ASSERT_EQ(m_client->GetTurvoUploadRequest(*m_buffer, due, 6), 1u);
    EXPECT_EQ(Body(), "<FACE id=\"A\">\r\n<DD num=\"0000\">\r\n" + Line(4, "0") + Line(1, "33") +
                          "</DD>\r\n</FACE>\r\n");
}

TEST_F(DiagUploadTest, LinkSectionNumbersModulesAcrossAPortsMLCsAndSkipsSecondaryPaths)
{
    // Port 0: ISACs 2, MLC 0 with 4 modules, MLC 1 with 1 + 1 modules on two outputs, one
    // logic card; port 1: MLC 0 with 3 modules.
    LinkSign({{false, {{4}, {1, 1}}, 2, 1}, {false, {{3}}, 0, 0}});
    for (uint16_t m = 0; m < 6; m++)
        SetLinkWords(0, m, 4, 1, 1, {static_cast<uint16_t>(m)});
    for (uint16_t m = 0; m < 3; m++)
        SetLinkWords(1, m, 4, 1, 1, {static_cast<uint16_t>(1000 + m)});
    SetLinkWords(0, 0, 3, 1, 2, {0x0100, 0x0000, 0x0000}); // 2^40 as three words
    SetLinkWords(0, 1, 3, 1, 2, {0x0000, 0x0000, 0x0007});
    SetLinkWords(1, 0, 3, 1, 2, {0x0000, 0x0001, 0x0000});

    Read(40, 4, 1, 1, 10);   // module value
    Read(41, 3, 1, 2, 8);    // MLC 48-bit counter
    Read(42, 5, 0, 0, 9);    // ISAC byte (blocks start as 0xFF)
    Read(43, 8, 0, 0, 10);   // logic card: the database serves no value for it
    Read(44, 3, 1, 255, 10); // past the MLC block: fails
    Read(45, 16, 0, kIdOne, 9);
    std::string expected = kHead + "<CADN>\r\n" + Line(45, "1") + "</CADN>\r\n" + Open("CADNSK4", 0) +
                           Open("ISAC", 0) + Line(42, "255") + Close("ISAC") + Open("ISAC", 1) +
                           Line(42, "255") + Close("ISAC") + Open("MLC", 0) + Line(41, "1099511627776");
    for (int j = 0; j < 4; j++)
        expected += Open("MOD", j) + Line(40, std::to_string(j)) + Close("MOD");
    expected += Close("MLC") + Open("MLC", 1) + Line(41, "7");
    for (int j = 0; j < 2; j++)
        expected += Open("MOD", j) + Line(40, std::to_string(4 + j)) + Close("MOD");
    expected += Close("MLC") + Close("CADNSK4") + Open("CADNSK4", 1) + Open("MLC", 0) + Line(41, "65536");
    for (int j = 0; j < 3; j++)
        expected += Open("MOD", j) + Line(40, std::to_string(1000 + j)) + Close("MOD");
    expected += Close("MLC") + Close("CADNSK4") + kTail;
    EXPECT_EQ(Document(), expected);

    // The same sign with port 1 as the secondary path of port 0: one CADNSK4.
    g_DiagDB.FreeDatabase();
    LinkSign({{false, {{2}}, 0, 0}, {true, {{2}}, 0, 0}});
    m_client->m_ScheduleMngr.ClearAllEntries();
    Read(41, 3, 1, 2, 10);
    EXPECT_EQ(Document(), kHead + Open("CADNSK4", 0) + Open("MLC", 0) + Line(41, "0") + Close("MLC") +
                              Close("CADNSK4") + kTail);
}

TEST_F(DiagUploadTest, BuildersFailWhenTheBuilderRunsOutOfRoom)
{
    LinkSign({{false, {{8}, {8}}, 0, 0}});
    // Module lines are 30 bytes and more: 4 commands at 16 modules cannot fit in 1000 bytes,
    // nor can 100 controller lines.
    struct Case
    {
        const char* name;
        bool link;
    } cases[] = {{"link", true}, {"controller", false}};
    for (const Case& c : cases)
    {
        m_client->m_ScheduleMngr.ClearAllEntries();
        for (uint32_t i = 0; i < (c.link ? 4u : 100u); i++)
            Read(i, c.link ? 4 : 16, 1, c.link ? 1 : kIdOne, 9);
        AllDue();
        StartBody();
        const std::string filler(NET_BUFFER_SIZE - 1000, 'x');
        ASSERT_EQ(m_buffer->UseBodyBuffer(filler.data(), filler.size()), 1u);
        const uint32_t result =
            c.link ? m_client->GetSK4UploadRequest(*m_buffer, m_client->m_DueList, m_client->m_wDueCount)
                   : m_client->GetCaddonUploadRequest(*m_buffer, m_client->m_DueList, m_client->m_wDueCount);
        EXPECT_EQ(result, 0u) << c.name;
        EXPECT_LT(m_buffer->m_dwBodyLength, NET_BUFFER_SIZE) << c.name;
        // What was written before the failure is whole lines and tags.
        const std::string body = Body();
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n") << c.name;
    }
    // An empty body at the end of a display section fails it.
    m_buffer->UseNetBuffer3();
    m_buffer->UseBodyBuffer();
    EXPECT_EQ(m_client->GetSK4UploadRequest(*m_buffer, m_client->m_DueList, 0), 0u);
}

TEST_F(DiagUploadTest, AThousandCommandsOverEveryLevelOfALinkSign)
{
    // One port: 2 ISACs, MLCs of 3 and 2 modules; 1000 read commands cycling over the
    // controller, ISAC, MLC and module levels, each with its own id.
    LinkSign({{false, {{3}, {2}}, 2, 0}});
    for (uint16_t m = 0; m < 2; m++)
        SetLinkWords(0, m, 3, 0, 5, {static_cast<uint16_t>(70 + m)});
    for (uint16_t m = 0; m < 5; m++)
        SetLinkWords(0, m, 4, 2, 3, {static_cast<uint16_t>(0x8000 + m)});
    const uint8_t types[4] = {16, 5, 3, 4};
    for (uint32_t i = 0; i < 1000; i++)
    {
        const uint8_t ht = types[i % 4];
        if (ht == 16)
            Read(5000 + i, 16, 0, kIdOne, 10);
        else if (ht == 5)
            Read(5000 + i, 5, 1, 0, 10);
        else if (ht == 3)
            Read(5000 + i, 3, 0, 5, 10);
        else
            Read(5000 + i, 4, 2, 3, 50);
    }
    auto lines = [](uint8_t ht, const std::string& cv)
    {
        std::string out;
        for (uint32_t i = 0; i < 1000; i++)
            if (ht == (i % 4 == 0 ? 16 : i % 4 == 1 ? 5 : i % 4 == 2 ? 3 : 4))
                out += Line(static_cast<int>(5000 + i), cv);
        return out;
    };
    std::string expected = kHead + "<CADN>\r\n" + lines(16, "1") + "</CADN>\r\n" + Open("CADNSK4", 0);
    for (int i = 0; i < 2; i++)
        expected += Open("ISAC", i) + lines(5, "65535") + Close("ISAC");
    const int modules[2] = {3, 2};
    for (int k = 0, n = 0; k < 2; n += modules[k], k++)
    {
        expected += Open("MLC", k) + lines(3, std::to_string(70 + k));
        for (int j = 0; j < modules[k]; j++)
            expected += Open("MOD", j) + lines(4, std::to_string(-32768 + n + j)) + Close("MOD");
        expected += Close("MLC");
    }
    expected += Close("CADNSK4") + kTail;
    EXPECT_EQ(Document(), expected);
}

} // namespace
