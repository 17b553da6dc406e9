// The XML file framework on memory buffers: hexadecimal values, escaping of attribute text
// (checked back with expat and with Python's ElementTree), the roots of every readable file
// type, and documents that must be refused without harm.
#include "FynXMLParser.h"
#include "Managers.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Lets a test choose both the file type and the state from which parsing starts. Parse may be
// called repeatedly on one object, since it sets the state anew each time; afterwards
// m_byParseState shows how far the document led, while the return value only tells whether it was
// accepted.
class CTestFile : public CFynXMLParser
{
  public:
    explicit CTestFile(int nType) : m_nType(nType) {}
    int GetFileType() override { return m_nType; }

    int Parse(int nState, const std::string& text)
    {
        m_byParseState = static_cast<uint8_t>(nState);
        return ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    }

    int m_nType;
};

// The attribute "v" of the document's root as expat decodes it.
class CAttributeReader : public CExpat
{
  public:
    void startElement(const XML_Char*, const XML_Char** atts) override
    {
        for (int i = 0; atts[i] != nullptr; i += 2)
            if (strcmp(atts[i], "v") == 0)
                value = atts[i + 1];
    }
    bool Read(const std::string& text)
    {
        XML_Reset();
        return XML_Parse(GetParser(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    }
    std::string value;
};

// Used to build nested documents: "<a>" twice followed by "</a>" twice gives two elements, one
// inside the other.
std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

} // namespace

TEST(XmlFramework, AhextoiReadsOnlyLowerCaseHexPrefixedValues)
{
    struct Case
    {
        const char* text;
        unsigned int value;
    };
    // The prefix must be a lower-case "0x" at the very start, while the digits may be of either
    // case. Reading stops at the first character that is no hex digit, so "0x1g" gives 1, and a
    // value beyond 32 bits stays at 0xFFFFFFFF instead of wrapping.
    const Case cases[] = {
        {"0xFF", 255},
        {"FF", 0},
        {"0XFF", 0},
        {"0x", 0},
        {"0x1g", 1},
        {"0xff", 255},
        {"0x7FFFFFFF", 0x7FFFFFFF},
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"0x123456789", 0xFFFFFFFF},
        {"0x-5", 0},
        {" 0x5", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFynXMLParser::ahextoi(c.text), c.value) << c.text;
    EXPECT_EQ(CFynXMLParser::ahextoi(nullptr), 0u);
}

TEST(XmlFramework, EscapedAttributeTextReadsBackUnchanged)
{
    // "&amp; already" must have its ampersand escaped once more, or it would read back as a bare
    // "&". The accented name checks that UTF-8 bytes pass through unchanged.
    const char* const names[] = {"plain", "A&B",           "<script>",          "say \"hi\"",
                                 "a'b>c", "&amp; already", "\xC3\xA9t\xC3\xA9", "&&&<<<\"\"\""};
    for (const char* name : names)
    {
        // Escaping lengthens the text, so the area is far larger than the names; a shortened
        // result would fail the comparison for the wrong reason.
        char escaped[256];
        CFynXMLParser::EscapeAttribute(name, escaped, sizeof escaped);
        const std::string document = std::string("<E v=\"") + escaped + "\"/>";
        CAttributeReader reader;
        ASSERT_TRUE(reader.Read(document)) << document;
        EXPECT_EQ(reader.value, name);
        // The document travels as hex, which keeps quotes and non-ASCII bytes intact on the way to
        // the script.
        const auto lines =
            storage_test::RunPython("xml_reference.py", {"attribute", storage_test::ToHex(document)});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(storage_test::FromHex(lines[0]), name) << "ElementTree reads " << document;
    }
}

TEST(XmlFramework, EscapingNeverSplitsAnEntityOrOverrunsTheArea)
{
    char out[8];
    // The fill makes a write past the stated size visible: the first call is told 7 bytes, so the
    // eighth must still be Z.
    memset(out, 'Z', sizeof out);
    // "ab" fits, "&amp;" would need 5 more of the 5 left with the terminator: the text ends.
    EXPECT_EQ(CFynXMLParser::EscapeAttribute("ab&cd", out, 7), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(out[7], 'Z');
    // One byte more is just enough: 2 characters, 5 for the entity and the terminator make 8. The
    // result counts the characters without the terminator, and "cd" is lost.
    EXPECT_EQ(CFynXMLParser::EscapeAttribute("ab&cd", out, 8), 7u);
    EXPECT_STREQ(out, "ab&amp;");

    char name[20] = "A&B<C";
    // The name is rewritten in place and the new length returned: 1 + 5 + 1 + 4 + 1 = 12.
    EXPECT_EQ(CFynXMLParser::NormalizeNameForXML(name, sizeof name), 12);
    EXPECT_STREQ(name, "A&amp;B&lt;C");
    // The result stays inside the name's own size (AddressSanitizer watches the copy).
    char small[8] = "x&y&z";
    // "x&amp;y" is 7 characters and fills the 8 bytes with its terminator, so the second ampersand
    // and the z after it are left out.
    CFynXMLParser::NormalizeNameForXML(small, sizeof small);
    EXPECT_STREQ(small, "x&amp;y");
    // At most 109 characters, whatever the size.
    char big[300];
    // Each of the 299 ampersands would grow to 5 characters. Within 109 at most 21 whole entities
    // fit, which is 105 characters.
    memset(big, '&', sizeof big - 1);
    big[sizeof big - 1] = '\0';
    CFynXMLParser::NormalizeNameForXML(big, sizeof big);
    EXPECT_LE(strlen(big), 109u);
    EXPECT_EQ(strlen(big) % 5, 0u) << "only whole entities";
}

TEST(XmlFramework, EachFileTypeClosesOnItsOwnRoot)
{
    struct Case
    {
        int start;
        const char* text;
        int reached;
    };
    // The start state decides which root is awaited, and that element is also found below another
    // one, as in "<X><PL/></X>". A well-formed document with some other root is still accepted but
    // leaves the state where it was, so acceptance alone does not prove that the right kind of
    // file was read.
    const Case cases[] = {
        {XML_STATE_PLAYLIST_ROOT, "<PL><ENT name=\"A\"/></PL>", XML_STATE_ROOT_CLOSED},
        {XML_STATE_PLAYLIST_ROOT, "<X><PL/></X>", XML_STATE_ROOT_CLOSED},
        {XML_STATE_PLAYLIST_ROOT, "<SCH/>", XML_STATE_PLAYLIST_ROOT},
        {XML_STATE_DIRECTORY_ROOT, "<DIR><ENT/></DIR>", XML_STATE_ROOT_CLOSED},
        {XML_STATE_SCHEDULE_ROOT, "<SCH><ENT own=\"1\"><MS/><ALW/></ENT></SCH>", XML_STATE_ROOT_CLOSED},
        {XML_STATE_SCHEDULE_ROOT, "<PL/>", XML_STATE_SCHEDULE_ROOT},
        {XML_STATE_SYSTEM_ROOT, "<SYS><DIM mod=\"1\" val=\"50\"/></SYS>", XML_STATE_ROOT_CLOSED},
        {XML_STATE_CONFIG_ROOT, "<SYS/>", XML_STATE_CONFIG_ROOT},
        {XML_STATE_ROOT_CLOSED, "<PL/>", XML_STATE_ROOT_CLOSED},
    };
    for (const Case& c : cases)
    {
        CTestFile f(XML_FILE_DIRECTORY);
        EXPECT_EQ(f.Parse(c.start, c.text), 1) << c.text;
        EXPECT_EQ(f.m_byParseState, c.reached) << c.text;
    }
    // A configuration root closes too, and "Turvo" with an attribute opens its section.
    int nState = 0;
    // The inner element bears the name of the section it lies in; the parse must still find its
    // way out and close the root.
    EXPECT_EQ(storage_test::ParseConfigText("<CFG><Turvo v=\"1\"><Turvo v=\"2\"/></Turvo></CFG>", &nState),
              1);
    EXPECT_EQ(nState, XML_STATE_ROOT_CLOSED);
}

TEST(XmlFramework, UnusableAndHostileDocumentsAreRefusedQuickly)
{
    // Each entity repeats the one before it ten times: a stands for 10 characters, b for 100, and
    // g for ten million, from a document of a few hundred bytes.
    const std::string laughs = "<!DOCTYPE CFG [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                               "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                               "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
                               "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><CFG ds=\"&g;\"/>";
    struct Case
    {
        const char* what;
        std::string text;
        int accepted;
    };
    // Limits are tested in pairs, the largest accepted size and one beyond it. Texts with zero
    // bytes carry an explicit length, 15 and 14, because they would otherwise end at the first
    // one. Entity declarations are refused even where the XML is well formed.
    const Case cases[] = {
        {"truncated", "<CFG type=\"64x256RGB16M\"><PORT num=\"1\"/", 0},
        {"mismatched tags", "<CFG><A></B></CFG>", 0},
        {"two roots", "<CFG/><CFG/>", 0},
        {"empty", "", 0},
        {"blanks only", "  \r\n", 0},
        {"a NUL byte", std::string("<CFG ds=\"a\0b\"/>", 15), 0},
        {"Latin-1 bytes undeclared", "<CFG ds=\"caf\xE9\"/>", 0},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NOTHING\"?><CFG/>", 0},
        {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CFG ds=\"caf\xE9\"/>", 1},
        {"UTF-16 with its mark", std::string("\xFF\xFE<\0C\0F\0G\0/\0>\0", 14), 1},
        {"nesting at the limit", Repeat("<a>", XML_MAX_DEPTH) + Repeat("</a>", XML_MAX_DEPTH), 1},
        {"nesting beyond the limit", Repeat("<a>", XML_MAX_DEPTH + 1) + Repeat("</a>", XML_MAX_DEPTH + 1), 0},
        {"very deep nesting", Repeat("<a>", 200000) + Repeat("</a>", 200000), 0},
        {"attribute at the limit", "<CFG acman=\"" + std::string(XML_MAX_ATTRIBUTE_LENGTH, 'x') + "\"/>", 1},
        {"huge attribute", "<CFG acman=\"" + std::string(XML_MAX_ATTRIBUTE_LENGTH + 1, 'x') + "\"/>", 0},
        {"too many attributes",
         []
         {
             std::string s = "<CFG";
             // Counting from 0 up to and including the limit gives one attribute too many. The
             // numbered names keep them distinct, as a repeated name would be refused for that
             // reason instead.
             for (int i = 0; i <= XML_MAX_ATTRIBUTES; i++)
                 s += " a" + std::to_string(i) + "=\"1\"";
             return s + "/>";
         }(),
         0},
        {"an internal entity", "<!DOCTYPE CFG [<!ENTITY a \"x\">]><CFG ds=\"&a;\"/>", 0},
        {"entity expansion", laughs, 0},
        {"an external entity", "<!DOCTYPE CFG [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><CFG ds=\"&e;\"/>",
         0},
        {"an external document type", "<!DOCTYPE CFG SYSTEM \"http://127.0.0.1/x.dtd\"><CFG/>", 0},
        {"an undefined entity", "<CFG ds=\"&nothing;\"/>", 0},
    };
    for (const Case& c : cases)
    {
        CTestFile f(XML_FILE_DIRECTORY);
        // The state awaits a DIR root that these texts do not have, so only the return value is
        // compared here.
        EXPECT_EQ(f.Parse(XML_STATE_DIRECTORY_ROOT, c.text), c.accepted) << c.what;
        // The same object reads a good document afterwards.
        EXPECT_EQ(f.Parse(XML_STATE_DIRECTORY_ROOT, "<DIR/>"), 1) << c.what;
        EXPECT_EQ(f.m_byParseState, XML_STATE_ROOT_CLOSED) << c.what;
    }
    // Beyond the largest file nothing is parsed at all.
    CTestFile f(XML_FILE_DIRECTORY);
    std::string big(XML_MAX_FILE_SIZE + 1, ' ');
    // With trailing blanks this would be a well-formed document, so its size is the only ground
    // for refusal. The unchanged state shows that the root was never handled.
    big.replace(0, 6, "<DIR/>");
    EXPECT_EQ(f.Parse(XML_STATE_DIRECTORY_ROOT, big), 0);
    EXPECT_EQ(f.m_byParseState, XML_STATE_DIRECTORY_ROOT);
}

TEST(XmlFramework, RefusedDocumentsAgreeWithElementTreeWhereOnlyWellFormednessCounts)
{
    // Independent check of the ones that are about XML itself (not about the limits).
    const std::string cases[] = {"<CFG><A></B></CFG>", "<CFG/><CFG/>", "<CFG ds=\"caf\xE9\"/>",
                                 "<CFG ds=\"&nothing;\"/>", "<CFG type=\"1\"><PORT/"};
    // The script must call each text malformed and the reader must refuse it, so a refusal here
    // cannot come from the reader's own limits alone.
    for (const std::string& text : cases)
    {
        const auto lines =
            storage_test::RunPython("xml_reference.py", {"wellformed", storage_test::ToHex(text)});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "malformed") << text;
        CTestFile f(XML_FILE_DIRECTORY);
        EXPECT_EQ(f.Parse(XML_STATE_DIRECTORY_ROOT, text), 0) << text;
    }
}

TEST(XmlFramework, TheCandidateCheckAgreesWithTheReaderAndPushesNothing)
{
    struct Case
    {
        const char* text;
        int check;
    };
    // The check gives 1 when a CFG element is found, also below another root, -1 for a well-formed
    // text without one, and 0 for a text the reader refuses, which includes one with a document
    // type.
    const Case cases[] = {
        {"<CFG tph=\"12\"><ADDR ip=\"10.0.0.1\"/></CFG>", 1},
        {"<X><CFG tph=\"12\"/></X>", 1},
        {"<SYS tph=\"12\"/>", -1},
        {"<CFG tph=\"12\"><ADDR></CFG>", 0},
        {"<!DOCTYPE CFG><CFG tph=\"12\"/>", 0},
        {"", 0},
    };
    for (const Case& c : cases)
    {
        // Taken anew for each text, because the reader at the end of the pass parses the same text
        // outside the check.
        const uint32_t before = g_ThermalDimmingManager.m_dwStartTemperature;
        const std::string text = c.text;
        EXPECT_EQ(CFynXMLParser::CheckCandidate(reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<uint32_t>(text.size())),
                  c.check)
            << text;
        EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, before)
            << "the check pushed a value: " << text;
        CTestFile reader(XML_FILE_CONFIG);
        // Both 1 and -1 mean that the reader accepts the text; only 1 means that it also reaches
        // the closed root.
        EXPECT_EQ(reader.Parse(XML_STATE_CONFIG_ROOT, text), c.check == 0 ? 0 : 1) << text;
        EXPECT_EQ(reader.m_byParseState == XML_STATE_ROOT_CLOSED, c.check == 1) << text;
    }
}
