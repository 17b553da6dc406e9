// strftime2 against the C library's strftime (C locale) for every day of 1970-2100, its own
// rules for "#" and unknown conversions, ParseTimeString and the internet time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "py_reference.h"
#include "time_format.h"

namespace
{

// Takes the full year, but the month, weekday and day of the year count from 0 as in tm. The
// remaining members, tm_isdst among them, stay 0.
tm Fields(int year, int month, int day, int hour, int minute, int second, int weekday, int yday)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = weekday;
    t.tm_yday = yday;
    return t;
}

std::string Format(const char* pFormat, const tm& t, uint32_t size = 256)
{
    // One byte more than the formatter is told about, filled with a pattern, so that a write just
    // past the size is noticed.
    std::vector<char> out(size + 1, '\x55');
    const uint32_t n = strftime2(out.data(), size, pFormat, &t);
    EXPECT_EQ(out[size], '\x55') << "wrote past the size for " << pFormat;
    // Zero means either a failure or an empty result, so an expected "" in the tests below doesn't
    // tell the two apart.
    if (n == 0)
        return "";
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(strlen(out.data()), n);
    return std::string(out.data(), n);
}

} // namespace

TEST(Strftime2, MatchesTheCLibraryForEveryDayFrom1970To2100)
{
    // strftime's "%-d" (no padding) is this formatter's "%#d".
    const char* kPadded = "%a|%A|%b|%B|%d|%H|%I|%j|%m|%M|%p|%S|%U|%w|%W|%y|%Y|%%";
    const char* kUnpadded = "%#d|%#H|%#I|%#j|%#m|%#M|%#S|%#U|%#W|%#y";
    const std::vector<std::string> lines =
        reference::RunPython("date_reference.py", {"strftime", "1970", "2100"});
    ASSERT_EQ(lines.size(), 47847u);
    for (const std::string& line : lines)
    {
        // A line holds the time's fields, the padded text and the unpadded text, parted by tabs.
        // If there is no tab at all, tab1 + 1 wraps to 0, the second search finds nothing either,
        // and the one check on tab2 covers both cases.
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos);
        const std::vector<std::string> f = reference::Fields(line.substr(0, tab1));
        ASSERT_EQ(f.size(), 8u);
        const tm t = Fields(std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]),
                            std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7]));
        ASSERT_EQ(Format(kPadded, t), line.substr(tab1 + 1, tab2 - tab1 - 1)) << line;
        ASSERT_EQ(Format(kUnpadded, t), line.substr(tab2 + 1)) << line;
    }
}

TEST(Strftime2, OwnLayoutsAndDigitRules)
{
    // A Tuesday; its day of the year is 31 + 29 + 4 = 64 counted from 0, which %j would print as
    // 065.
    const tm march5 = Fields(2024, 2, 5, 7, 8, 9, 2, 64);
    const tm january1 = Fields(2024, 0, 1, 0, 0, 0, 1, 0);
    const struct
    {
        const char* pFormat;
        const tm* pTime;
        const char* pExpected;
    } kCases[] = {
        {"%#d.%#m", &march5, "5.3"},
        {"%d/%m", &march5, "05/03"},
        {"%j", &january1, "001"},
        {"%#j", &january1, "1"},
        {"%Y", &march5, "2024"},
        {"%H%q%M", &march5, "07"}, // an unknown conversion ends the output
        {"a%Qb", &march5, "a"},
        {"%H:%M%", &march5, "07:08"}, // so does a lone "%" at the end
        {"%H%#", &march5, "07"},
        {"%e%d", &march5, ""},
        {"%c", &march5, "Tue Mar 05 07:08:09 2024"},
        {"%#c", &march5, "Tue Mar 05 07:08:09 2024"}, // "#" changes nothing here
        {"%x", &march5, "Tue Mar 05 2024"},
        {"%X", &march5, "07:08:09"},
        {"%#X %#Y %#a %#p %#w", &march5, "07:08:09 2024 Tue AM 2"},
        {"[%Z]", &march5, "[]"},
        {"%I %p", &january1, "12 AM"},
        {"", &march5, ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(Format(c.pFormat, *c.pTime), c.pExpected) << c.pFormat;

    // Numbers longer than the conversion keep their lowest digits.
    tm odd = march5;
    // %d keeps two digits, so 123 gives 23. %j adds 1 to tm_yday before keeping three, so 1233
    // becomes 1234 and gives 234.
    odd.tm_mday = 123;
    odd.tm_yday = 1233;
    EXPECT_EQ(Format("%d %#d %j %#j", odd), "23 23 234 234");
    // The zero left after cutting 105 is a digit of the number and not padding, so "#" doesn't
    // remove it.
    odd.tm_mday = 105;
    EXPECT_EQ(Format("%#d", odd), "05");
}

TEST(Strftime2, OutputThatDoesNotFitGivesZero)
{
    const tm t = Fields(2024, 2, 5, 7, 8, 9, 2, 64);
    // Five characters and the terminator fill the size of 6 exactly.
    EXPECT_EQ(Format("%d/%m", t, 6), "05/03");
    char out[8] = "xxxxxxx";
    EXPECT_EQ(strftime2(out, 5, "%d/%m", &t), 0u); // the size equals the output's length
    EXPECT_EQ(out[5], 'x');
    EXPECT_EQ(strftime2(out, 0, "%d", &t), 0u);
    EXPECT_EQ(out[0], '\0'); // the failed call above left an empty text
    EXPECT_EQ(strftime2(out, sizeof(out), nullptr, &t), 0u);
    EXPECT_EQ(strftime2(out, sizeof(out), "%d", nullptr), 0u);
    EXPECT_EQ(strftime2(nullptr, sizeof(out), "%d", &t), 0u);
    // "Tuesday March" has 13 characters, so 14 is the smallest size that works.
    EXPECT_EQ(Format("%A %B", t, 13), "");
    EXPECT_EQ(Format("%A %B", t, 14), "Tuesday March");
}

TEST(Strftime2, FieldsOutOfRangeGiveDefinedText)
{
    tm t{};
    // Weekday 9 and month -1 lie outside the name tables and must give "?" instead of being used
    // as an index.
    t.tm_wday = 9;
    t.tm_mon = -1;
    t.tm_mday = -5;
    t.tm_hour = -3;
    t.tm_year = -3000;
    t.tm_yday = INT32_MIN;
    EXPECT_EQ(Format("%a %A %b %B", t), "? ? ? ?");
    // Day -5 prints its digits without the sign; hour -3 becomes 9 on the 12-hour clock. The year
    // is -3000 + 1900 = -1100, of which %y keeps the last two digits and %Y the sign too.
    EXPECT_EQ(Format("%d %I %y %Y", t), "05 09 00 -1100");
    // Negating INT32_MIN or adding 1900 to INT32_MAX overflows an int. No exact text is required
    // here, only that the call returns some and stays within the size, which Format checks.
    t.tm_wday = INT32_MIN;
    t.tm_mday = INT32_MIN;
    t.tm_year = INT32_MAX;
    EXPECT_FALSE(Format("%c %U %W %j %#d %w %p", t).empty());
}

// The results are not in tm's usual form: the year is stored whole (2009, not 109) and March is 3,
// not 2.
TEST(ParseTimeString, ReadsBothOrdersAndMissingGroups)
{
    // Groups are filled by position, and a missing one gives 0. In "3/8 2:00" the third group is
    // the year, so 2 lands there and 00 in the hour. In "1234567/8" the first group stops at
    // 123456, the 7 is skipped as its separator, the month is empty before the slash, and 8
    // becomes the day.
    const struct
    {
        const char* pText;
        int year, month, day, hour, minute, second;
    } kCases[] = {
        {"3/8/2009 2:00:00", 2009, 3, 8, 2, 0, 0},
        {"2009-03-08 02:00", 2009, 3, 8, 2, 0, 0},
        {"3/8 2:00", 2, 3, 8, 0, 0, 0},
        {"11/1/2026 2:30:15", 2026, 11, 1, 2, 30, 15},
        {"", 0, 0, 0, 0, 0, 0},
        {"1234567/8", 123456, 0, 8, 0, 0, 0}, // at most six digits a group; one separator skipped
        {"12//2024", 2024, 12, 0, 0, 0, 0},
        {"3/8/2009 2:00:", 2009, 3, 8, 2, 0, 0},
        {"abc", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : kCases)
    {
        // The text in a buffer of its own length, so that a read past its end is caught.
        std::vector<char> text(c.pText, c.pText + strlen(c.pText) + 1);
        tm t{};
        // Set beforehand to show that the parser clears it.
        t.tm_isdst = 1;
        EXPECT_EQ(ParseTimeString(&t, text.data()), 1) << c.pText;
        EXPECT_EQ(t.tm_year, c.year) << c.pText;
        EXPECT_EQ(t.tm_mon, c.month) << c.pText;
        EXPECT_EQ(t.tm_mday, c.day) << c.pText;
        EXPECT_EQ(t.tm_hour, c.hour) << c.pText;
        EXPECT_EQ(t.tm_min, c.minute) << c.pText;
        EXPECT_EQ(t.tm_sec, c.second) << c.pText;
        EXPECT_EQ(t.tm_isdst, 0) << c.pText;
    }
    // Only the missing tm is reported as 0; text without digits, such as "abc" above, still
    // returns 1 with zero fields.
    EXPECT_EQ(ParseTimeString(nullptr, "3/8/2009"), 0);
}

// A beat is a thousandth of a day, 86.4 seconds, rounded down. UTC 0 is 3600 seconds past midnight
// at UTC+1, and 3600 / 86.4 = 41.67 gives 41.
TEST(InternetTime, BeatsCountFromMidnightAtUtcPlusOne)
{
    // 86 seconds past that midnight are still beat 0, and 87 are beat 1. For 0xFFFFFFFF the added
    // hour must not wrap at 32 bits: the time of day is 23295 + 3600 = 26895 seconds, beat 311,
    // whereas a wrapped sum would give 41.
    const struct
    {
        uint32_t utc;
        uint32_t beats;
    } kCases[] = {
        {23 * 3600, 0},      {11 * 3600, 500},    {0, 41},           {22 * 3600 + 3599, 999},
        {23 * 3600 + 86, 0}, {23 * 3600 + 87, 1}, {1700000000, 967}, {0xFFFFFFFF, 311},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(InternetTimeBeats(c.utc), c.beats) << c.utc;
}
