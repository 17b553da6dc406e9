// The report text: escaped attribute text that ElementTree reads back as the original, and
// pieces that do not fit leave the text at its last whole piece.
#include "ReportText.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace reports_test;

// Three checks on each name: the exact escaped text, the returned length without the terminator,
// and the value ElementTree gives back when the text stands in an attribute. The byte E9 (233)
// becomes &#233; and comes back as the two UTF-8 bytes C3 A9. Tab and line feed become '?',
// because a parser would turn them into spaces inside an attribute.
TEST(ReportText, EscapedNamesReadBackAsTheNameInAWellFormedDocument)
{
    const struct
    {
        std::string name;
        std::string escaped;
        std::string decoded; // as ElementTree gives it (UTF-8)
    } cases[] = {
        {"PLAIN.FYM", "PLAIN.FYM", "PLAIN.FYM"},
        {"Rock & Roll.FYM", "Rock &amp; Roll.FYM", "Rock & Roll.FYM"},
        {"A<B>C.TXT", "A&lt;B&gt;C.TXT", "A<B>C.TXT"},
        {"say \"hi\".FYM", "say &quot;hi&quot;.FYM", "say \"hi\".FYM"},
        {"it's.FYM", "it's.FYM", "it's.FYM"},
        {"Caf\xE9.TXT", "Caf&#233;.TXT", "Caf\xC3\xA9.TXT"},
        {"TAB\tNL\n.TXT", "TAB?NL?.TXT", "TAB?NL?.TXT"},
    };
    for (const auto& c : cases)
    {
        char out[256];
        const uint32_t n = CReportText::Escape(c.name.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.escaped) << c.name;
        EXPECT_EQ(n, c.escaped.size()) << c.name;
        const std::vector<Element> elements = Elements("<ENT name=\"" + std::string(out) + "\"/>");
        ASSERT_EQ(elements.size(), 1u) << c.name;
        EXPECT_EQ(elements[0].Get("name"), c.decoded) << c.name;
    }
}

TEST(ReportText, AnEscapeThatDoesNotFitEndsTheTextWithoutCuttingAnEntity)
{
    const struct
    {
        // The whole buffer, terminator included. "ab&amp;" is 7 characters and needs 8 bytes, so
        // sizes 4 to 7 still end at "ab".
        uint32_t size;
        std::string out;
    } cases[] = {
        {1, ""}, {3, "ab"}, {4, "ab"}, {7, "ab"}, {8, "ab&amp;"}, {9, "ab&amp;c"}, {64, "ab&amp;cd"},
    };
    for (const auto& c : cases)
    {
        char out[64];
        EXPECT_EQ(CReportText::Escape("ab&cd", out, c.size), c.out.size()) << c.size;
        EXPECT_EQ(std::string(out), c.out) << c.size;
    }
    // Size 0 leaves no room even for a terminator, so the buffer must keep its content; a null
    // source with room gives an empty string.
    char untouched[4] = "xyz";
    EXPECT_EQ(CReportText::Escape("ab", untouched, 0), 0u);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(CReportText::Escape(nullptr, untouched, sizeof untouched), 0u);
    EXPECT_STREQ(untouched, "");
}

TEST(ReportText, APieceThatDoesNotFitIsTakenBackAndEndsTheText)
{
    uint8_t buffer[16];
    CReportText text(buffer, sizeof buffer);
    text.Append("<%s>", "DIR");      // 5
    text.Append("%s", "0123456789"); // 15: the last that fits with the terminator
    EXPECT_FALSE(text.IsOverflowed());
    EXPECT_EQ(text.GetLength(), 15u);
    // The 16th byte is the terminator's, so one more character overflows. The empty piece after it
    // must not change the length either.
    text.Append("%s", "X");
    EXPECT_TRUE(text.IsOverflowed());
    text.Append("%s", "");
    EXPECT_EQ(text.GetLength(), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), "<DIR>0123456789");

    // "abc" and "defgh" are 8 characters and need 9 bytes. The second piece is taken back whole
    // instead of leaving "abcdefg".
    uint8_t small[8];
    CReportText partial(small, sizeof small);
    partial.Append("%s", "abc");
    partial.Append("%s", "defgh");
    EXPECT_TRUE(partial.IsOverflowed());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small)), "abc");
}
