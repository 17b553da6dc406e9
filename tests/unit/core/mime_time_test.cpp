// Header dates against Python's email.utils, in the three forms a header may carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime_time.h"
#include "py_reference.h"

namespace
{

// Splits at tabs only, because the header dates within a line contain spaces. Empty fields are
// kept, so a line with n tabs always gives n + 1 parts and the positions stay fixed.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t tab = line.find('\t', start);
        // For the last field tab is npos, and substr cuts the oversized count to the end of the
        // line.
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

// "y m d H M S" as python prints a reading, to CCYYMMDD and HHMMSS00.
void ReadingToForms(const std::string& reading, int32_t* pDate, int32_t* pTime)
{
    const std::vector<std::string> f = reference::Fields(reading);
    // A failed ASSERT returns from this function only: the caller goes on with its outputs as they
    // were.
    ASSERT_EQ(f.size(), 6u);
    *pDate = std::stoi(f[0]) * 10000 + std::stoi(f[1]) * 100 + std::stoi(f[2]);
    *pTime = std::stoi(f[3]) * 1000000 + std::stoi(f[4]) * 10000 + std::stoi(f[5]) * 100;
}

} // namespace

TEST(MimeTime, EncodingAndDecodingMatchEmailUtils)
{
    const std::vector<std::string> lines =
        reference::RunPython("date_reference.py", {"mime", "1114", "2000"});
    ASSERT_EQ(lines.size(), 2000u);
    for (const std::string& line : lines)
    {
        const std::vector<std::string> parts = SplitTabs(line);
        // Fields 0 to 5 are the date and time as numbers, 6 to 8 the header text in its three
        // forms, and 9 to 11 the reading expected for each form.
        ASSERT_EQ(parts.size(), 12u) << line;
        // Packs decimally: 1994, 11, 6 becomes 19941106, and 8, 49, 37 becomes 8493700, whose last
        // two digits are the hundredths.
        const int32_t date = std::stoi(parts[0]) * 10000 + std::stoi(parts[1]) * 100 + std::stoi(parts[2]);
        const int32_t time =
            std::stoi(parts[3]) * 1000000 + std::stoi(parts[4]) * 10000 + std::stoi(parts[5]) * 100;

        // Hundredths are dropped in the header.
        EXPECT_EQ(std::string(encode_mime_time(date, time + 42)), parts[6]) << line;

        // Text 6 + form pairs with reading 9 + form. Each form has its own reading, since a short
        // year need not read back as the year that was encoded.
        for (int form = 0; form < 3; form++)
        {
            int32_t expectedDate = 0, expectedTime = 0;
            ReadingToForms(parts[9 + form], &expectedDate, &expectedTime);
            // Starting at -1, which is no valid date or time, shows up a decoder that reports
            // success without writing its outputs.
            int32_t readDate = -1, readTime = -1;
            EXPECT_EQ(decode_mime_time(parts[6 + form].c_str(), &readDate, &readTime), 1) << parts[6 + form];
            EXPECT_EQ(readDate, expectedDate) << parts[6 + form];
            EXPECT_EQ(readTime, expectedTime) << parts[6 + form];
        }
    }
}

TEST(MimeTime, ThreeFormsOfOneDate)
{
    // Besides the three forms, these vary the number of spaces after the comma, leave out the
    // zone, and give the day and hour one digit.
    for (const char* pText :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          "Sun,   06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 8:49:37 GMT"})
    {
        int32_t date = 0, time = 0;
        EXPECT_EQ(decode_mime_time(pText, &date, &time), 1) << pText;
        EXPECT_EQ(date, 19941106) << pText;
        EXPECT_EQ(time, 8493700) << pText;
    }
    // The packed date carries no weekday, so the encoder has to work out "Sun" from the date
    // itself.
    EXPECT_STREQ(encode_mime_time(19941106, 8493700), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(MimeTime, CenturiesOfShortYears)
{
    const struct
    {
        const char* pText;
        int32_t date;
    } kCases[] = {
        {"Monday, 01-Jan-69 00:00:00 GMT", 20690101}, // the old form: below 70 in century 20
        {"Thursday, 01-Jan-70 00:00:00 GMT", 19700101},
        {"Sat, 01 Jan 94 00:00:00 GMT", 940101}, // the other forms leave a short year's century 0
        {"Sat Jan  1 00:00:00 94", 940101},
    };
    // Time starts at -1 because midnight decodes to 0, which an untouched zero could not be told
    // from.
    for (const auto& c : kCases)
    {
        int32_t date = 0, time = -1;
        EXPECT_EQ(decode_mime_time(c.pText, &date, &time), 1) << c.pText;
        EXPECT_EQ(date, c.date) << c.pText;
        EXPECT_EQ(time, 0) << c.pText;
    }
}

TEST(MimeTime, UnreadableTextsAreRejectedAndLeaveTheOutputs)
{
    // The texts fail at different depths: cut short after each part, a month name in the wrong
    // case or length, numbers out of range or too large for 32 bits, and days the month lacks.
    // 2100 is no leap year, being divisible by 100 but not by 400, so its 29 February is refused.
    for (const char* pText : {"",
                              "Sun,",
                              "Sun, ",
                              "Sun, 06 Foo 1994 08:49:37 GMT",
                              "Sun, 06 nov 1994 08:49:37 GMT",
                              "Sun, 06 November 1994 08:49:37 GMT",
                              "Sun, 06 Nov 1994",
                              "Sun, 06 Nov 1994 08:49",
                              "Sun, 06 Nov",
                              "Sun, 32 Nov 1994 08:49:37 GMT",
                              "Sun, 31 Nov 1994 08:49:37 GMT",
                              "Sun, 06 Nov 1994 24:00:00 GMT",
                              "Sun, 06 Nov 1994 08:60:00 GMT",
                              "Sun, -6 Nov 1994 08:49:37",
                              "Sun, 06 Nov 99999999999 08:49:37",
                              "Sun, 06 Nov 1994 99999999999:49:37",
                              "Sunday, 06-Nov- 08:49:37",
                              "Sunday, 06-",
                              "Sunday, 0a-Nov-94 1:2:3",
                              "Sunday, 06-Nov-9x 08:49:37",
                              "Sun Nov",
                              "Sun Nov  6 08:49:37",
                              "Sun Novemberrrrrrrrrrrrrrrr 6 1:2:3 1994",
                              "Sun, 29 Feb 2100 00:00:00 GMT",
                              "06 Nov 1994 08:49:37 GMT"})
    {
        // Arbitrary starting values that must survive. In the text with hour 24 the date is
        // readable before the time fails, so neither output may be written until the whole text
        // has been accepted.
        int32_t date = 12345, time = 678;
        EXPECT_EQ(decode_mime_time(pText, &date, &time), 0) << '"' << pText << '"';
        EXPECT_EQ(date, 12345) << pText;
        EXPECT_EQ(time, 678) << pText;
    }
    // A null text is refused in the same way, here with null outputs as well.
    EXPECT_EQ(decode_mime_time(nullptr, nullptr, nullptr), 0);
}

TEST(MimeTime, InvalidLocalTimesEncodeAsQuestionMark)
{
    // In order: zero, month 13, 30 February, a negative date, hour 24 and a negative time. The
    // last two have a valid date, so the time must be checked too. Only the first pair names its
    // type; the list's element type is deduced from it.
    for (const auto& c : {std::pair<int32_t, int32_t>{0, 0},
                          {20241301, 0},
                          {20240230, 0},
                          {-19941106, 0},
                          {19941106, 24000000},
                          {19941106, -1}})
        EXPECT_STREQ(encode_mime_time(c.first, c.second), "?") << c.first << " " << c.second;
}
