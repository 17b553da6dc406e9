// Time stamps: the FAT system date and time as the firmware sets them, advanced by the tick,
// stamped on created and written files with two-second resolution; a file's own stamp set
// without moving the clock.
#include "fat_fixture.h"

using namespace fattest;

namespace
{

struct Stamp
{
    UINT year, month, day, hour, minute, second;
};

// Fixed-width text for both sides of a comparison, so a mismatch prints as two readable dates. It
// has the same form as the stamp column in the listing lines.
std::string text(const Stamp& s)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", s.year, s.month, s.day, s.hour,
                  s.minute, s.second);
    return buffer;
}

// The ASSERT macros need a function returning void, and they leave only this helper: after a
// failure the calling test is marked failed but runs on.
void set_clock(const Stamp& s)
{
    ASSERT_EQ(fx_system_date_set(s.year, s.month, s.day), FX_SUCCESS);
    ASSERT_EQ(fx_system_time_set(s.hour, s.minute, s.second), FX_SUCCESS);
}

// Asks for the stamp alone; the null pointers stand for the values not wanted. A function that
// returns a value can't use ASSERT, hence the EXPECT.
Stamp information(FX_MEDIA* media, const char* name)
{
    Stamp s{};
    EXPECT_EQ(fx_directory_information_get(media, name, nullptr, nullptr, &s.year, &s.month, &s.day, &s.hour,
                                           &s.minute, &s.second),
              FX_SUCCESS);
    return s;
}

} // namespace

TEST_F(FatTest, FilesAreStampedWithTheSystemClock)
{
    make_and_open(fat16_spec());
    struct Case
    {
        const char* name;
        Stamp set;
        Stamp stored; // seconds are kept in steps of two
    };
    // FAT keeps seconds halved: 59 is stored as 29 and reads back as 58, 31 as 15 and reads back
    // as 30. FIRST and LAST are the two ends of the years a FAT date can hold, 1980 to 1980 + 127.
    const Case cases[] = {
        {"LEAP.TXT", {2024, 2, 29, 23, 59, 59}, {2024, 2, 29, 23, 59, 58}},
        {"FIRST.TXT", {1980, 1, 1, 0, 0, 0}, {1980, 1, 1, 0, 0, 0}},
        {"LAST.TXT", {2107, 12, 31, 23, 59, 58}, {2107, 12, 31, 23, 59, 58}},
        {"ODD.TXT", {2021, 6, 15, 12, 30, 31}, {2021, 6, 15, 12, 30, 30}},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases)
    {
        set_clock(c.set);
        ASSERT_EQ(put(c.name, "x"), FX_SUCCESS);
        EXPECT_EQ(text(information(&media, c.name)), text(c.stored)) << c.name;
        // A listing line is path, size, stamp and attributes in hex: 1 for the single byte "x", 20
        // for the archive bit. The folder below has size 0 and the directory bit, 10.
        expected.push_back(std::string("/") + c.name + "|1|" + text(c.stored) + "|20");
    }
    set_clock({2030, 1, 2, 3, 4, 6});
    ASSERT_EQ(fx_directory_create(&media, "FOLDER"), FX_SUCCESS);
    expected.push_back("/FOLDER|0|2030-01-02 03:04:06|10");
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    // Whole vectors are compared, so order counts: LEAP.TXT was made first but sorts after
    // FIRST.TXT and FOLDER.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(image, spec.partition_start), expected);
}

// No media is opened here: the clock setters take nothing but the values.
TEST_F(FatTest, OutOfRangeDatesAndTimesAreRefused)
{
    struct Case
    {
        UINT status;
        UINT expected;
    };
    // The calls run while the array is initialised, in the order written. 29 February is refused
    // for 2021 and taken for 2020, so the day limit depends on both month and year.
    const Case cases[] = {
        {fx_system_date_set(1979, 12, 31), FX_INVALID_YEAR},
        {fx_system_date_set(2108, 1, 1), FX_INVALID_YEAR},
        {fx_system_date_set(2020, 0, 1), FX_INVALID_MONTH},
        {fx_system_date_set(2020, 13, 1), FX_INVALID_MONTH},
        {fx_system_date_set(2020, 1, 0), FX_INVALID_DAY},
        {fx_system_date_set(2021, 2, 29), FX_INVALID_DAY},
        {fx_system_date_set(2020, 4, 31), FX_INVALID_DAY},
        {fx_system_date_set(2020, 2, 29), FX_SUCCESS},
        {fx_system_time_set(24, 0, 0), FX_INVALID_HOUR},
        {fx_system_time_set(0, 60, 0), FX_INVALID_MINUTE},
        {fx_system_time_set(0, 0, 60), FX_INVALID_SECOND},
        {fx_system_time_set(23, 59, 59), FX_SUCCESS},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].status, cases[i].expected) << "case " << i;
}

TEST_F(FatTest, AFileTakesAStampOfItsOwnAndTheClockStays)
{
    make_and_open(fat16_spec());
    set_clock({2027, 3, 4, 5, 6, 8});
    ASSERT_EQ(put("UPLOAD.BIN", "data"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    // The odd second is rounded down here too: 1 is stored as 0 and reads back as 12:00:00.
    EXPECT_EQ(fx_file_date_time_set(&media, "UPLOAD.BIN", 2020, 1, 1, 12, 0, 1), FX_SUCCESS);
    EXPECT_EQ(text(information(&media, "UPLOAD.BIN")), "2020-01-01 12:00:00");
    struct Case
    {
        const char* name;
        Stamp stamp;
        UINT status;
    };
    // Each row has a single cause for its refusal: the first three name an existing file with one
    // bad value, the last two give a valid stamp with a bad name. The listing at the end shows
    // that none of them altered UPLOAD.BIN or DIR.
    const Case refused[] = {
        {"UPLOAD.BIN", {1979, 12, 31, 0, 0, 0}, FX_INVALID_YEAR},
        {"UPLOAD.BIN", {2021, 2, 29, 0, 0, 0}, FX_INVALID_DAY},
        {"UPLOAD.BIN", {2021, 2, 28, 24, 0, 0}, FX_INVALID_HOUR},
        {"MISSING.BIN", {2021, 2, 28, 0, 0, 0}, FX_NOT_FOUND},
        {"DIR", {2021, 2, 28, 0, 0, 0}, FX_NOT_A_FILE},
    };
    for (const Case& c : refused)
        EXPECT_EQ(fx_file_date_time_set(&media, c.name, c.stamp.year, c.stamp.month, c.stamp.day, c.stamp.hour,
                                        c.stamp.minute, c.stamp.second),
                  c.status)
            << c.name << " " << text(c.stamp);
    // An open file would be stamped again when it closes: it is refused.
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "UPLOAD.BIN", FX_OPEN_FOR_READ), FX_SUCCESS);
    // The stamp is valid and the file exists, so the open handle, even one for reading, is the
    // only reason left to refuse.
    EXPECT_EQ(fx_file_date_time_set(&media, "UPLOAD.BIN", 2021, 1, 1, 0, 0, 0), FX_ACCESS_ERROR);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    // The clock went on as it was.
    ASSERT_EQ(put("NEXT.BIN", "x"), FX_SUCCESS);
    // The clock was set to an even second and no ticks were let pass since, so the exact time can
    // be expected.
    EXPECT_EQ(text(information(&media, "NEXT.BIN")), "2027-03-04 05:06:08");
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(listing(image, spec.partition_start),
              (std::vector<std::string>{"/DIR|0|2027-03-04 05:06:08|10", "/NEXT.BIN|1|2027-03-04 05:06:08|20",
                                        "/UPLOAD.BIN|4|2020-01-01 12:00:00|20"}));
}

TEST_F(FatTest, TheClockAdvancesWithTheKernelTick)
{
    make_and_open(fat16_spec());
    set_clock({2020, 12, 31, 23, 59, 50});
    // 100 ticks make a second. 23:59:50 plus 15 s is 00:00:05 on the next day, which carries into
    // day, month and year and is stored as 00:00:04.
    txhost::advance(1500); // 15 s
    ASSERT_EQ(put("NEWYEAR.TXT", "x"), FX_SUCCESS);
    EXPECT_EQ(text(information(&media, "NEWYEAR.TXT")), "2021-01-01 00:00:04");
    // A new setting starts from itself, whatever time has passed.
    set_clock({2022, 5, 6, 7, 8, 10});
    ASSERT_EQ(put("SET.TXT", "x"), FX_SUCCESS);
    EXPECT_EQ(text(information(&media, "SET.TXT")), "2022-05-06 07:08:10");
}

TEST_F(FatTest, WritesStampTheModificationTime)
{
    make_and_open(fat16_spec());
    set_clock({2021, 1, 1, 10, 0, 0});
    // Created under the 2021 clock, so that the 2019 stamp found later must come from the write
    // and not from the creation.
    ASSERT_EQ(fx_file_create(&media, "MIRROR.XML"), FX_SUCCESS);
    // The flash file's time is set around the copy, then the clock's time again.
    set_clock({2019, 7, 8, 9, 10, 12});
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "MIRROR.XML", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    ASSERT_EQ(fx_file_write(&f, "<X/>", 4), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    // The clock is moved on before the stamp is read. If reading, or the opening, closing and
    // renaming below, took the clock's time, 2021 would show up in place of 2019.
    set_clock({2021, 1, 1, 10, 0, 2});
    EXPECT_EQ(text(information(&media, "MIRROR.XML")), "2019-07-08 09:10:12");
    // Opening and closing without writing leaves the stamp alone, and so does a rename.
    ASSERT_EQ(fx_file_open(&media, &f, "MIRROR.XML", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    ASSERT_EQ(fx_file_rename(&media, "MIRROR.XML", "MIRROR2.XML"), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(listing(image, spec.partition_start),
              std::vector<std::string>{"/MIRROR2.XML|4|2019-07-08 09:10:12|20"});
}
