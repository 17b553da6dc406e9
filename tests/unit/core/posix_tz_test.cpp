// The POSIX TZ module against the C library's (glibc's) reading of the same descriptions:
// zone globals, every daylight-saving change in sample years, local fields around each change
// and mktime of local noons; its own rules where a malformed description is read differently.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "posix_tz.h"
#include "py_reference.h"

using namespace posix_tz;

namespace
{

std::string g_description;
bool g_bDescriptionSet = false;

char* FakeGetEnv(const char* pName)
{
    return (g_bDescriptionSet && strcmp(pName, "TZ") == 0) ? g_description.data() : nullptr;
}

class PosixTz : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_pfnGetEnv = FakeGetEnv;
        Use(nullptr);
    }
    void TearDown() override
    {
        Use(nullptr);
        g_pfnGetEnv = nullptr;
    }

    static void Use(const char* pDescription)
    {
        g_bDescriptionSet = (pDescription != nullptr);
        g_description = (pDescription != nullptr) ? pDescription : "";
        _tzset();
    }
};

std::string FieldsText(const tm& t)
{
    std::ostringstream text;
    text << t.tm_year + 1900 << ' ' << t.tm_mon << ' ' << t.tm_mday << ' ' << t.tm_hour << ' ' << t.tm_min
         << ' ' << t.tm_sec << ' ' << t.tm_wday << ' ' << t.tm_yday << ' ' << t.tm_isdst;
    return text.str();
}

// What the reference compares for a description.
enum : unsigned
{
    kZone = 1,    // _timezone and _daylight
    kStdName = 2, // the standard name (first 10 characters)
    kDstName = 4, // the daylight name (first 10 characters)
    kBegins = 8,  // the changes into daylight-saving time
    kAll = 0x100, // every change, the fields around it, and mktime
    kNames = kStdName | kDstName,
};

struct Description
{
    std::string text;
    unsigned compare;
    // The zone as this module reads it, where the C library reads it differently.
    int32_t timezone;
    int32_t daylight;
};

const std::vector<Description>& Descriptions()
{
    static const std::vector<Description> kDescriptions = {
        // Well-formed descriptions: read alike in every respect.
        {"EST5EDT,M4.1.0/2,M10.5.0/2", kAll, 0, 0},
        {"EST5EDT,M3.2.0,M11.1.0", kAll, 0, 0},
        {"CET-1CEST-2,M3.5.0,M10.5.0/3", kAll, 0, 0},
        {"GMT0BST,M3.5.0/1,M10.5.0", kAll, 0, 0},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", kAll, 0, 0},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", kAll, 0, 0},
        {"ACST-9:30ACDT,M10.1.0,M4.1.0/3", kAll, 0, 0},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", kAll, 0, 0},
        {"EST5EDT,J60,J300", kAll, 0, 0},
        {"EST5EDT,59,300", kAll, 0, 0},
        {"EST5EDT,J1,J365", kAll, 0, 0},
        {"EST5EDT,M3.2.0/2:30,M11.1.0/1:15", kAll, 0, 0},
        {"EST5EDT4,M3.2.0/2,M11.1.0/2", kAll, 0, 0},
        {"XXX3YYY1,M3.2.0,M11.1.0", kAll, 0, 0},
        {"EST+5EDT,M3.2.0,M11.1.0", kAll, 0, 0},
        {"EST5:30:15EDT,M3.2.0/0:00:30,M11.1.0/23:59:59", kAll, 0, 0},
        {"IST-5:30", kAll, 0, 0},
        {"UTC0", kAll, 0, 0},
        // No rules given: the zone reads alike; the default periods differ (this module's are
        // checked apart).
        {"EST5EDT", kZone | kNames, 0, 0},
        {"EST5EDT4", kZone | kNames, 0, 0},
        {"EST+5EDT", kZone | kNames, 0, 0},
        {"EST5EDTjunk", kZone | kNames, 0, 0},
        {"ABCDEFGHIJKLM5XYZ", kZone | kNames, 0, 0},
        // Malformed: what the C library and this module agree on.
        {"ES5", kZone, 0, 0},
        {"EST", kZone | kStdName, 0, 0},
        {"", kZone, 0, 0},
        {":America/New_York", kZone, 0, 0},
        {"EST5ED", kZone, 0, 0},
        {"EST5,M3.2.0,M11.1.0", kZone, 0, 0},
        {"EST5EDT,M13.1.0,M10.5.0", kZone | kNames, 0, 0},
        {"EST5EDT,M3.6.0,M10.5.0", kZone | kNames, 0, 0},
        {"EST5EDT,J0,J300", kZone | kNames, 0, 0},
        {"EST5EDT,M4.1.0/25,M10.5.0", kZone | kNames, 0, 0},
        {"EST5EDT,M4.1.0/2", kZone | kNames | kBegins, 0, 0},
        {"EST5EDT,M3.2.0,M11.1.0junk", kZone | kNames | kBegins, 0, 0},
        {"EST5EDT,0,365", kZone | kNames | kBegins, 0, 0},
        {"EST5EDT,M3.2.0/02:00:00,M11.1.0/02:00:00" + std::string(100, ' '), kZone | kNames, 0, 0},
        // Read differently: the C library takes hours up to 24 and carries 60 minutes; this
        // module wants hours below 24 and minutes below 60, and a description of at most 240
        // characters, and otherwise stays in UTC.
        {"EST25", 0, 0, 0},
        {"EST24", 0, 0, 0},
        {"EST5:60", 0, 0, 0},
        {"EST5:5:60EDT", 0, 0, 0},
        {std::string(237, 'A') + "5BBB", 0, 0, 0},
    };
    return kDescriptions;
}

// Wall-clock fields at a UTC time as a caller builds them: the local standard fields of
// localtime2, and the daylight-saving hour where _dstget finds it in force both at that standard
// time and an hour on (the end of the period is a wall-clock time, so the last standard hour of
// the period reads as daylight-saving time only by the first test).
tm WallClock(int32_t t)
{
    tm standard = *localtime2(t);
    tm later = standard;
    later.tm_sec += _dst_off;
    const bool bDaylight = _dstget(&standard) != 0 && _dstget(&later) != 0;
    tm wall = *gmtime2(static_cast<int32_t>(static_cast<int64_t>(t) - _timezone + (bDaylight ? _dst_off : 0)));
    wall.tm_isdst = bDaylight ? 1 : 0;
    return wall;
}

// Changes of the daylight-saving flag over a year, found as the reference finds them: hour
// by hour, then narrowed to the second.
void AddChanges(int32_t start, int32_t end, std::vector<std::string>* pLines, int index)
{
    int flag = WallClock(start).tm_isdst;
    pLines->push_back("I " + std::to_string(index) + " " + std::to_string(gmtime2(start)->tm_year + 1900) +
                      " " + std::to_string(flag));
    for (int64_t t = start; t < end;)
    {
        const int32_t following = static_cast<int32_t>(std::min<int64_t>(t + 3600, end));
        if (WallClock(following).tm_isdst != flag)
        {
            int32_t low = static_cast<int32_t>(t), high = following;
            while (high - low > 1)
            {
                const int32_t mid = low + (high - low) / 2;
                if (WallClock(mid).tm_isdst == flag)
                    low = mid;
                else
                    high = mid;
            }
            const tm before = WallClock(high - 1);
            const tm after = WallClock(high);
            flag = after.tm_isdst;
            const int64_t offset = -static_cast<int64_t>(_timezone) + (flag ? _dst_off : 0);
            pLines->push_back("T " + std::to_string(index) + " " + std::to_string(high) + " " +
                              std::to_string(flag) + " " + std::to_string(offset) + " | " +
                              FieldsText(before) + " | " + FieldsText(after));
        }
        t = following;
    }
}

} // namespace

TEST_F(PosixTz, DescriptionsReadAsTheCLibraryReadsThem)
{
    std::vector<std::string> args = {"zones"};
    for (const Description& d : Descriptions())
        args.push_back(d.text);
    const std::vector<std::string> lines = reference::RunPython("tz_reference.py", args);
    ASSERT_FALSE(lines.empty());

    // The reference's lines, by description.
    std::map<int, std::vector<std::string>> byIndex;
    for (const std::string& line : lines)
        byIndex[std::stoi(reference::Fields(line)[1])].push_back(line);

    for (size_t index = 0; index < Descriptions().size(); index++)
    {
        const Description& d = Descriptions()[index];
        const int n = static_cast<int>(index);
        SCOPED_TRACE("TZ=\"" + d.text + "\"");
        Use(d.text.c_str());

        const std::vector<std::string>& reference = byIndex[n];
        ASSERT_FALSE(reference.empty());
        const std::vector<std::string> zone = reference::Fields(reference[0]);
        ASSERT_EQ(zone.size(), 6u);
        ASSERT_EQ(zone[0], "Z");

        if (d.compare & (kZone | kAll))
        {
            EXPECT_EQ(_timezone, std::stol(zone[2]));
            EXPECT_EQ(_daylight, std::stoi(zone[3]));
        }
        else
        {
            EXPECT_EQ(_timezone, d.timezone);
            EXPECT_EQ(_daylight, d.daylight);
        }
        if (d.compare & (kStdName | kAll))
        {
            EXPECT_EQ(std::string(_tzname[0]), zone[4].substr(0, 10));
        }
        if ((d.compare & kDstName) || ((d.compare & kAll) && _daylight))
        {
            EXPECT_EQ(std::string(_tzname[1]), zone[5].substr(0, 10));
        }

        std::vector<std::string> expectedChanges, changes;
        for (const std::string& line : reference)
            if (line[0] == 'I' || line[0] == 'T')
                expectedChanges.push_back(line);
        for (int year : {1971, 1972, 2000, 2023, 2024, 2037})
        {
            tm first{};
            first.tm_year = year - 1900;
            first.tm_mday = 1;
            first.tm_isdst = 0;
            const int32_t start = mktime2(&first) - _timezone;
            first = tm{};
            first.tm_year = year + 1 - 1900;
            first.tm_mday = 1;
            first.tm_isdst = 0;
            const int64_t end = static_cast<int64_t>(mktime2(&first)) - _timezone;
            AddChanges(start, static_cast<int32_t>(std::min<int64_t>(end, INT32_MAX)), &changes, n);
        }
        if (d.compare & kAll)
        {
            EXPECT_EQ(changes, expectedChanges);
        }
        else if (d.compare & kBegins)
        {
            auto begins = [](const std::vector<std::string>& all)
            {
                std::vector<std::string> result;
                for (const std::string& line : all)
                    if (line[0] == 'T' && reference::Fields(line)[3] == "1")
                        result.push_back(reference::Fields(line)[2]);
                return result;
            };
            EXPECT_EQ(begins(changes), begins(expectedChanges));
        }

        if (d.compare & kAll)
        {
            for (const std::string& line : reference)
            {
                if (line[0] != 'M')
                    continue;
                const std::vector<std::string> f = reference::Fields(line);
                tm t{};
                t.tm_year = std::stoi(f[2]) - 1900;
                t.tm_mon = std::stoi(f[3]) - 1;
                t.tm_mday = std::stoi(f[4]);
                t.tm_hour = std::stoi(f[5]);
                t.tm_min = std::stoi(f[6]);
                t.tm_sec = std::stoi(f[7]);
                t.tm_isdst = std::stoi(f[8]);
                EXPECT_EQ(mktime2(&t), std::stol(f[9])) << line;
            }
        }
    }
}

TEST_F(PosixTz, ZoneGlobalsOfTheExampleDescriptions)
{
    Use("EST5EDT");
    EXPECT_EQ(_timezone, 18000);
    EXPECT_EQ(_daylight, 1);
    EXPECT_EQ(_dst_off, 3600);
    EXPECT_EQ(_dst_begin.type, 'U');
    EXPECT_EQ(_dst_end.type, 'U');
    EXPECT_EQ(_dst_begin.time, 7200);

    Use("EST5EDT4");
    EXPECT_EQ(_dst_off, 3600);
    Use("XXX3YYY1");
    EXPECT_EQ(_dst_off, 7200);

    Use("EST5EDT,M4.1.0/2,M10.5.0/2");
    EXPECT_EQ(_dst_begin.type, 'M');
    EXPECT_EQ(_dst_begin.num[0], 4);
    EXPECT_EQ(_dst_begin.num[1], 1);
    EXPECT_EQ(_dst_begin.num[2], 0);
    EXPECT_EQ(_dst_begin.time, 7200);
    EXPECT_EQ(_dst_end.num[0], 10);
    EXPECT_EQ(_dst_end.num[1], 5);
    EXPECT_EQ(_dst_end.time, 7200);

    Use("ES5");
    EXPECT_EQ(_timezone, 0);
    EXPECT_EQ(_daylight, 0);

    // A rule that fails leaves what was read before it.
    Use("EST5EDT,M4.1.0/2,M10.6.0");
    EXPECT_EQ(_dst_begin.type, 'M');
    EXPECT_EQ(_dst_end.type, 'U');
    Use("CET-1CEST,M3.5.0,M10.5.0/24");
    EXPECT_EQ(_dst_end.type, 'M');
    EXPECT_EQ(_dst_end.time, 7200);

    // Names keep their first 10 characters.
    Use("ABCDEFGHIJKLM5XYZ");
    EXPECT_STREQ(_tzname[0], "ABCDEFGHIJ");
    EXPECT_STREQ(_tzname[1], "XYZ");
}

TEST_F(PosixTz, DefaultPeriodRunsFromTheLastSundayOfMarchToTheLastOfSeptember)
{
    Use("EST5EDT");
    const struct
    {
        int32_t begin, end;
    } kYears[] = {{1711868400, 1727589600}, {1679814000, 1695535200}}; // 2024 (leap), 2023
    for (const auto& y : kYears)
    {
        EXPECT_EQ(WallClock(y.begin - 1).tm_isdst, 0);
        EXPECT_EQ(WallClock(y.begin).tm_isdst, 1);
        EXPECT_EQ(WallClock(y.begin).tm_hour, 3);
        EXPECT_EQ(WallClock(y.end - 1).tm_isdst, 1);
        EXPECT_EQ(WallClock(y.end).tm_isdst, 0);
        EXPECT_EQ(WallClock(y.end).tm_hour, 1);
    }
}

// localtime2 gives local standard time all year: inside the daylight-saving period too, where
// _dstget tells the caller that an hour is to be added.
TEST_F(PosixTz, Localtime2AppliesNoDaylightSavingHour)
{
    Use("EST5EDT,M3.2.0,M11.1.0");
    const struct
    {
        int32_t utc;
        int hour, mday, mon, isdst; // local standard fields; whether daylight-saving time holds
    } kCases[] = {
        {1720022400, 11, 3, 6, 1},  // 2024-07-03 16:00 UTC, inside the period: 11:00 EST
        {1705338000, 12, 15, 0, 0}, // 2024-01-15 17:00 UTC, outside: 12:00 EST
        {1710054000, 2, 10, 2, 1},  // 2024-03-10 07:00 UTC, the begin instant: 02:00 EST
        {1720065600, 23, 3, 6, 1},  // 2024-07-04 04:00 UTC: still 3 July in standard time
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.utc);
        tm local = *localtime2(c.utc);
        EXPECT_EQ(local.tm_hour, c.hour);
        EXPECT_EQ(local.tm_mday, c.mday);
        EXPECT_EQ(local.tm_mon, c.mon);
        EXPECT_EQ(local.tm_isdst, 0);
        EXPECT_EQ(_dstget(&local) != 0, c.isdst != 0);
    }
}

TEST_F(PosixTz, AnUnchangedDescriptionKeepsTheZone)
{
    Use("EST5EDT,M3.2.0,M11.1.0");
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    tm again = t;
    const int32_t first = mktime2(&t);
    EXPECT_EQ(first, 1705338000);
    EXPECT_EQ(mktime2(&again), first);
    EXPECT_EQ(_timezone, 18000);

    // A missing or ":"-prefixed "TZ" is UTC, and the zone is read afresh when it returns.
    Use(nullptr);
    EXPECT_EQ(_timezone, 0);
    EXPECT_EQ(_daylight, 0);
    Use(":EST5EDT");
    EXPECT_EQ(_timezone, 0);
    Use("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(_timezone, 18000);
    EXPECT_EQ(_daylight, 1);
}

TEST_F(PosixTz, DaylightOffsetAtLocalTimes)
{
    Use("EST5EDT,M4.1.0/2,M10.5.0/2");
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 3;
    t.tm_mday = 7; // the first Sunday of April 2024
    t.tm_hour = 1;
    t.tm_min = 59;
    t.tm_sec = 59;
    EXPECT_EQ(_dstget(&t), 0);
    EXPECT_EQ(t.tm_isdst, 0);
    t.tm_hour = 2;
    t.tm_min = 0;
    t.tm_sec = 0;
    EXPECT_EQ(_dstget(&t), 3600);
    EXPECT_EQ(t.tm_isdst, 1);
    EXPECT_EQ(_dstget(nullptr), 0);

    Use("IST-5:30");
    EXPECT_EQ(_dstget(&t), 0);
    EXPECT_EQ(t.tm_isdst, 0);
}

TEST_F(PosixTz, CalendarConversionsAndTheirLimits)
{
    const tm* pEpoch = gmtime2(0);
    EXPECT_EQ(pEpoch->tm_year, 70);
    EXPECT_EQ(pEpoch->tm_mon, 0);
    EXPECT_EQ(pEpoch->tm_mday, 1);
    EXPECT_EQ(pEpoch->tm_wday, 4);
    EXPECT_EQ(pEpoch->tm_isdst, 0);

    tm t{};
    t.tm_year = 69;
    t.tm_mday = 1;
    EXPECT_EQ(mktime2(&t), -1);

    // Fields out of range are carried, also backwards.
    t = tm{};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 30; // 30 February 2024 is 1 March
    t.tm_sec = -1;
    EXPECT_EQ(mktime2(&t), 1709251199);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 29);
    EXPECT_EQ(t.tm_hour, 23);
    EXPECT_EQ(t.tm_sec, 59);
    EXPECT_EQ(t.tm_wday, 4);
    EXPECT_EQ(t.tm_yday, 59);
    t = tm{};
    t.tm_year = 125;
    t.tm_mon = -13;
    t.tm_mday = 1;
    EXPECT_EQ(mktime2(&t), 1701388800); // 1 December 2023

    // Past 2038 the result leaves 32 bits.
    t = tm{};
    t.tm_year = 138;
    t.tm_mon = 0;
    t.tm_mday = 19;
    t.tm_hour = 3;
    t.tm_min = 14;
    t.tm_sec = 7;
    EXPECT_EQ(mktime2(&t), INT32_MAX);
    t.tm_sec = 8;
    EXPECT_EQ(mktime2(&t), -1);

    // Extreme fields give -1 without a fault.
    for (int value : {INT32_MAX, INT32_MIN})
    {
        tm odd{};
        odd.tm_year = value;
        odd.tm_mon = value;
        odd.tm_mday = value;
        odd.tm_hour = value;
        odd.tm_min = value;
        odd.tm_sec = value;
        odd.tm_isdst = -1;
        EXPECT_EQ(mktime2(&odd), -1);
    }
    EXPECT_EQ(mktime2(nullptr), -1);
}

TEST_F(PosixTz, Gmtime2MatchesTheCLibraryOverTheWholeRange)
{
    const std::vector<std::string> lines =
        reference::RunPython("tz_reference.py", {"gmtime", "1113", "20000"});
    ASSERT_GT(lines.size(), 20000u);
    for (const std::string& line : lines)
    {
        const std::vector<std::string> f = reference::Fields(line);
        ASSERT_EQ(f.size(), 9u);
        const tm* p = gmtime2(static_cast<int32_t>(std::stol(f[0])));
        const std::string fields = std::to_string(p->tm_year + 1900) + " " + std::to_string(p->tm_mon) + " " +
                                   std::to_string(p->tm_mday) + " " + std::to_string(p->tm_hour) + " " +
                                   std::to_string(p->tm_min) + " " + std::to_string(p->tm_sec) + " " +
                                   std::to_string(p->tm_wday) + " " + std::to_string(p->tm_yday);
        ASSERT_EQ(f[0] + " " + fields, line);
    }
}
