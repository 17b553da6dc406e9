// The XML parser wrapper: events reach the object's operations, a reset parser reads a further
// document, the white-space helpers, and the nesting form that lends its parser to a child.
#include "expatpp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns each parser event into one string, in order of arrival, so that a test can compare a whole
// document with a list. The list belongs to the object, not to the parser: a reset leaves it
// alone, and events of several documents follow one another until a test clears it.
class Recorder : public CExpat
{
  public:
    void startElement(const XML_Char* name, const XML_Char** atts) override
    {
        std::string e = std::string("<") + name;
        // Expat passes names and values alternately in one array ended by a null pointer, hence
        // the step of two.
        for (int i = 0; atts[i] != nullptr; i += 2)
            e += std::string(" ") + atts[i] + "=" + atts[i + 1];
        events.push_back(e);
    }
    void endElement(const XML_Char* name) override { events.push_back(std::string("/") + name); }
    void charData(const XML_Char* s, int len) override
    {
        // The text comes without a terminator, so only the given length may be read.
        if (!emptyCharData(s, len))
            events.push_back("text:" + std::string(s, static_cast<size_t>(len)));
    }
    void processingInstruction(const XML_Char* target, const XML_Char* data) override
    {
        events.push_back(std::string("?") + target + " " + data);
    }

    bool Parse(const std::string& text)
    {
        // An expat parser that has had its final piece, or has failed, takes no further document
        // until it is reset.
        XML_Reset();
        // The closing 1 marks the text as complete, which makes an element left open an error.
        return XML_Parse(GetParser(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    }

    std::vector<std::string> events;
};

} // namespace

TEST(Expat, EventsReachTheObjectAndAResetParserReadsAFurtherDocument)
{
    Recorder r;
    ASSERT_TRUE(r.Parse("<A x=\"1\">hi<?pi data?><B/></A>"));
    ASSERT_TRUE(r.Parse("<C y=\"&amp;2\"/>"));
    const std::vector<std::string> expected = {"<A x=1", "text:hi", "?pi data", "<B",
                                               "/B",     "/A",      "<C y=&2",  "/C"};
    EXPECT_EQ(r.events, expected);
    // A broken document does not spoil the next one.
    EXPECT_FALSE(r.Parse("<D><E></D>"));
    // The starts of D and E were reported before the mismatched end was met, so the list is
    // emptied before the next comparison.
    r.events.clear();
    EXPECT_TRUE(r.Parse("<F/>"));
    EXPECT_EQ(r.events, (std::vector<std::string>{"<F", "/F"}));
}

TEST(Expat, EmptyCharDataAndSkipWhiteSpace)
{
    struct Case
    {
        const char* text;
        bool empty;
    };
    // Text counts as empty when it has no characters, is a single line end in any of the three
    // styles, or consists of spaces. A tab or a second line end makes it count as content.
    const Case cases[] = {{"", true},      {"\n", true},   {"\r", true},    {"\r\n", true}, {"   ", true},
                          {" \t ", false}, {" a ", false}, {"\n\n", false}, {"\t", false},  {"x", false}};
    for (const Case& c : cases)
        EXPECT_EQ(CExpat::emptyCharData(c.text, static_cast<int>(strlen(c.text))), c.empty)
            << "\"" << c.text << "\"";
    // The result is the number of leading blanks, which is also the index of the first other
    // character: space, tab, CR, LF and space put the x at 5.
    EXPECT_EQ(CExpat::skipWhiteSpace(" \t\r\n x "), 5);
    EXPECT_EQ(CExpat::skipWhiteSpace("x"), 0);
    EXPECT_EQ(CExpat::skipWhiteSpace(""), 0);
}

namespace
{

// Both classes write here, which gives one common order of events and outlives the child that
// deletes itself. Nothing clears it, so the comparison relies on a single parse.
std::vector<std::string> g_NestingEvents;

class Child : public CExpatNesting
{
  public:
    explicit Child(CExpatNesting* pParent) : CExpatNesting(pParent) {}
    void startElement(const XML_Char* name, const XML_Char**) override
    {
        g_NestingEvents.push_back(std::string("child<") + name);
    }
    void endElement(const XML_Char* name) override
    {
        g_NestingEvents.push_back(std::string("child/") + name);
    }
};

class Parent : public CExpatNesting
{
  public:
    void startElement(const XML_Char* name, const XML_Char**) override
    {
        g_NestingEvents.push_back(std::string("parent<") + name);
        if (strcmp(name, "sub") == 0)
            new Child(this); // takes the parser until "sub" ends, then deletes itself
    }
    void endElement(const XML_Char* name) override
    {
        g_NestingEvents.push_back(std::string("parent/") + name);
    }
};

} // namespace

TEST(Expat, NestingLendsTheParserToAChildForOneElement)
{
    Parent p;
    const std::string text = "<root><sub><a/><b><c/></b></sub><d/></root>";
    ASSERT_EQ(XML_Parse(p.GetParser(), text.data(), static_cast<int>(text.size()), 1), XML_STATUS_OK);
    // The start and end of "sub" both go to the parent, and only what lies between them to the
    // child. The c inside b shows that the child keeps the parser through inner end tags; d then
    // reaches the parent again.
    const std::vector<std::string> expected = {"parent<root", "parent<sub", "child<a",  "child/a",
                                               "child<b",     "child<c",    "child/c",  "child/b",
                                               "parent/sub",  "parent<d",   "parent/d", "parent/root"};
    EXPECT_EQ(g_NestingEvents, expected);
}
