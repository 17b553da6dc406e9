// strftime2, ParseTimeString and the internet time: text conversions of calendar fields
// that do not depend on the C library's locale or time zone.
#include "time_format.h"

#include "date_library.h"

namespace
{

// Indexed by tm_wday, with 0 = Sunday. The short forms are the first three letters, so there is no
// second table to keep in step.
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// The magnitude of a value as unsigned, also for the most negative one.
uint64_t Magnitude(int64_t value)
{
    // Adding 1 before the negation keeps the most negative value in range: -5 becomes 4 and then
    // 5, without ever negating a number that has no positive counterpart.
    return (value < 0) ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
}

// Output with a bound: remembers when something did not fit.
class Writer
{
  public:
    Writer(char* pOut, uint32_t size) : m_pOut(pOut), m_size(size) {}

    void Put(char c)
    {
        // Room is kept for the terminator.
        if (m_length + 1 >= m_size)
        {
            // The flag stays set, and strftime2 then discards the whole text. With a size of 4,
            // three characters fit and the fourth sets it.
            m_bOverflow = true;
            return;
        }
        m_pOut[m_length++] = c;
    }

    void PutText(const char* pText)
    {
        while (*pText != '\0')
            Put(*pText++);
    }

    // A number in exactly digits digits (its lowest ones), or with "#" in as many as it has,
    // up to digits.
    void PutNumber(int64_t value, uint32_t digits, bool bNoLeadingZeros)
    {
        uint64_t magnitude = Magnitude(value);
        uint32_t count = digits;
        // Three is the widest field asked for here (the day of the year), so larger values need no
        // further case; the clip below then applies the field's own width.
        if (bNoLeadingZeros)
            count = (magnitude < 10) ? 1 : (magnitude < 100) ? 2 : 3;
        if (count > digits)
            count = digits;
        // The width must not exceed this array; the conversions below ask for 3 at most.
        char text[20];
        for (uint32_t i = 0; i < count; i++)
        {
            // Filled from the right, so higher digits drop out and missing ones become zeros: in
            // two digits 7 gives "07" and 123 gives "23".
            text[count - 1 - i] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        }
        for (uint32_t i = 0; i < count; i++)
            Put(text[i]);
    }

    // A number with all its digits (and its sign).
    void PutWholeNumber(int64_t value)
    {
        if (value < 0)
            Put('-');
        uint64_t magnitude = Magnitude(value);
        char text[24];
        uint32_t count = 0;
        // The body runs at least once so that 0 still prints a digit. The digits come out lowest
        // first and are written back in reverse.
        do
        {
            text[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count > 0)
            Put(text[--count]);
    }

    void PutName(const char* const* ppNames, int64_t index, int64_t count, bool bShort)
    {
        // Fields outside the table print a question mark instead of reading past it, so a record
        // with bad values can still be formatted.
        if (index < 0 || index >= count)
        {
            Put('?');
            return;
        }
        const char* pName = ppNames[index];
        for (uint32_t i = 0; pName[i] != '\0' && (!bShort || i < 3); i++)
            Put(pName[i]);
    }

    bool Overflowed() const { return m_bOverflow; }
    uint32_t Length() const { return m_length; }

  private:
    char* m_pOut;
    uint32_t m_size;
    uint32_t m_length = 0;
    bool m_bOverflow = false;
};

// Declared ahead because Convert and ConvertEach call each other. The nesting ends because no list
// contains its own conversion: "c" leads to "X", which leads to plain numbers.
bool Convert(Writer& out, char conversion, bool bNoLeadingZeros, const tm& t);

// The composite conversions: each conversion of the list, with the separator between them.
void ConvertEach(Writer& out, const char* pConversions, char separator, const tm& t)
{
    for (const char* p = pConversions; *p != '\0'; p++)
    {
        if (p != pConversions)
            out.Put(separator);
        // Composite parts keep their leading zeros, whatever flag the outer conversion had. The
        // result can be ignored because the lists hold known conversions only.
        Convert(out, *p, false, t);
    }
}

// Writes one conversion; false for an unknown one, which ends the output.
bool Convert(Writer& out, char conversion, bool bNoLeadingZeros, const tm& t)
{
    const int64_t hour = t.tm_hour;
    switch (conversion)
    {
    case 'a':
        out.PutName(kDayNames, t.tm_wday, 7, true);
        break;
    case 'A':
        out.PutName(kDayNames, t.tm_wday, 7, false);
        break;
    case 'b':
        out.PutName(kMonthNames, t.tm_mon, 12, true);
        break;
    case 'B':
        out.PutName(kMonthNames, t.tm_mon, 12, false);
        break;
    case 'c':
        // For example "Sun Mar 08 02:00:00 2009".
        ConvertEach(out, "abdXY", ' ', t);
        break;
    case 'd':
        out.PutNumber(t.tm_mday, 2, bNoLeadingZeros);
        break;
    case 'H':
        out.PutNumber(hour, 2, bNoLeadingZeros);
        break;
    case 'I':
        // Maps 0-23 to 12, 1 .. 11, 12, 1 .. 11: hour 0 gives 11 + 1 = 12, and hour 13 gives 0 + 1
        // = 1.
        out.PutNumber(floor_mod(hour + 11, 12) + 1, 2, bNoLeadingZeros);
        break;
    case 'j':
        // Widened before the addition so that even the largest field value cannot overflow.
        out.PutNumber(static_cast<int64_t>(t.tm_yday) + 1, 3, bNoLeadingZeros);
        break;
    case 'm':
        out.PutNumber(static_cast<int64_t>(t.tm_mon) + 1, 2, bNoLeadingZeros);
        break;
    case 'M':
        out.PutNumber(t.tm_min, 2, bNoLeadingZeros);
        break;
    case 'p':
        out.PutText((hour < 12) ? "AM" : "PM");
        break;
    case 'S':
        out.PutNumber(t.tm_sec, 2, bNoLeadingZeros);
        break;
    case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 0. If 1 January is a
        // Saturday it gives (0 + 7 - 6) / 7 = 0, and the next day gives (1 + 7 - 0) / 7 = 1.
        out.PutNumber((static_cast<int64_t>(t.tm_yday) + 7 - t.tm_wday) / 7, 2, bNoLeadingZeros);
        break;
    case 'w':
        out.PutNumber(t.tm_wday, 1, false);
        break;
    case 'W':
        // The same count with weeks starting on Monday: the weekday is first turned to Monday = 0,
        // Sunday = 6. A Sunday 1 January gives (7 - 6) / 7 = 0 and the Monday after it 8 / 7 = 1.
        out.PutNumber(
            (static_cast<int64_t>(t.tm_yday) + 7 - floor_mod(static_cast<int64_t>(t.tm_wday) + 6, 7)) / 7, 2,
            bNoLeadingZeros);
        break;
    case 'x':
        ConvertEach(out, "abdY", ' ', t);
        break;
    case 'X':
        ConvertEach(out, "HMS", ':', t);
        break;
    case 'y':
        // tm_year counts from 1900, so 109 gives "09"; the floor keeps earlier years right too, -1
        // (1899) giving "99".
        out.PutNumber(floor_mod(t.tm_year, 100), 2, bNoLeadingZeros);
        break;
    case 'Y':
        out.PutWholeNumber(static_cast<int64_t>(t.tm_year) + 1900);
        break;
    // Accepted but writes nothing, so the rest of the format is still processed.
    case 'Z':
        break;
    case '%':
        out.Put('%');
        break;
    default:
        return false;
    }
    return true;
}

} // namespace

uint32_t strftime2(char* pOut, uint32_t size, const char* pFormat, const tm* pTime)
{
    // On this path the output is left untouched, unlike on overflow, which empties it.
    if (pFormat == nullptr || size == 0 || pOut == nullptr || pTime == nullptr)
        return 0;

    Writer out(pOut, size);
    for (const char* p = pFormat; *p != '\0' && !out.Overflowed(); p++)
    {
        if (*p != '%')
        {
            out.Put(*p);
            continue;
        }
        p++;
        bool bNoLeadingZeros = false;
        if (*p == '#')
        {
            bNoLeadingZeros = true;
            p++;
        }
        // A format that ends inside a conversion must leave the loop here, or the loop's own step
        // would move past the terminator. What was written before the break is kept and returned.
        if (*p == '\0' || !Convert(out, *p, bNoLeadingZeros, *pTime))
            break;
    }
    // Text that does not fit is emptied, not cut short, so a caller never shows part of a date.
    if (out.Overflowed())
    {
        pOut[0] = '\0';
        return 0;
    }
    // Put always leaves one place free, so the terminator fits.
    pOut[out.Length()] = '\0';
    return out.Length();
}

int ParseTimeString(tm* pTime, const char* pText)
{
    if (pTime == nullptr)
        return 0;
    // The weekday and the day of the year are not set here; they keep what the caller had in them.
    pTime->tm_isdst = 0;

    // Six groups of at most six digits, each followed by one separator.
    int32_t values[6] = {0, 0, 0, 0, 0, 0};
    uint32_t firstGroupDigits = 0;
    const char* p = (pText != nullptr) ? pText : "";
    for (uint32_t group = 0; group < 6; group++)
    {
        uint32_t digits = 0;
        // Six digits keep the value at 999999 or less, well within 32 bits. A seventh digit is
        // skipped as if it were the separator.
        while (digits < 6 && *p >= '0' && *p <= '9')
        {
            values[group] = values[group] * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (group == 0)
            firstGroupDigits = digits;
        // The end of the text is never passed, so missing groups stay 0: "2009-03-08 02:00" gives
        // 0 seconds.
        if (*p != '\0')
            p++;
    }

    // The number of digits decides the order, not the value: "2009-03-08" has four and starts with
    // the year, while "3/8/2009" has one and starts with the month.
    if (firstGroupDigits > 2)
    {
        // No range is checked and nothing is shifted. strftime2 counts tm_mon from 0 and tm_year
        // from 1900, so these fields must be converted before they are formatted.
        pTime->tm_year = values[0];
        pTime->tm_mon = values[1];
        pTime->tm_mday = values[2];
    }
    else
    {
        pTime->tm_mon = values[0];
        pTime->tm_mday = values[1];
        pTime->tm_year = values[2];
    }
    pTime->tm_hour = values[3];
    pTime->tm_min = values[4];
    pTime->tm_sec = values[5];
    return 1;
}

uint32_t InternetTimeBeats(uint32_t utcSeconds)
{
    // 86.4 seconds a beat, in whole numbers: seconds x 10 / 864.
    const uint64_t secondsOfDay = (static_cast<uint64_t>(utcSeconds) + 3600) % 86400;
    // Rounds down: midnight UTC gives 36000 / 864 = 41, and the last second of the day gives
    // 863990 / 864 = 999, so 1000 is not reached. The 64-bit sum above keeps the added hour from
    // wrapping for the largest times.
    return static_cast<uint32_t>(secondsOfDay * 10 / 864);
}
