// RFC 1123 header dates, through the date library's UTC conversions.
#include "mime_time.h"

#include <cstdio>
#include <cstring>

#include "date_library.h"

namespace
{

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int32_t kMaxField = 99999; // no field of a header date is longer than this

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void SkipSpace(const char*& p)
{
    while (IsSpace(*p))
        p++;
}

// A run of non-space characters after optional white space, copied into the buffer; fails
// for an empty word or one that does not fit.
bool ReadWord(const char*& p, char* pWord, size_t size)
{
    SkipSpace(p);
    size_t n = 0;
    while (*p != '\0' && !IsSpace(*p))
    {
        if (n + 1 >= size)
            return false;
        pWord[n++] = *p++;
    }
    pWord[n] = '\0';
    return n > 0;
}

// A decimal number after optional white space, with an optional sign; fails without digits
// or for a value no header field can have.
bool ReadNumber(const char*& p, int32_t* pValue)
{
    SkipSpace(p);
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');
    if (!IsDigit(*p))
        return false;
    int32_t value = 0;
    while (IsDigit(*p))
    {
        if (value > kMaxField)
            return false;
        value = value * 10 + (*p++ - '0');
    }
    *pValue = negative ? -value : value;
    return true;
}

bool Expect(const char*& p, char c)
{
    if (*p != c)
        return false;
    p++;
    return true;
}

bool ReadClock(const char*& p, int32_t* pHours, int32_t* pMinutes, int32_t* pSeconds)
{
    return ReadNumber(p, pHours) && Expect(p, ':') && ReadNumber(p, pMinutes) && Expect(p, ':') &&
           ReadNumber(p, pSeconds);
}

int MonthOfName(const char* pName)
{
    for (int i = 0; i < 12; i++)
    {
        if (strcmp(pName, kMonthNames[i]) == 0)
            return i + 1;
    }
    return -1;
}

} // namespace

const char* encode_mime_time(int32_t date, int32_t time)
{
    static char s_buffer[64];
    // A date or time that is not a real one is not turned into some other real one.
    if (date == 0 || !valid_date(date) || !valid_time(time))
        return "?";
    int32_t gmDate = 0, gmTime = 0;
    local_to_gmt(date, time, &gmDate, &gmTime);
    const int weekday = day_of_week(gmDate);
    const int32_t month = (gmDate / 100) % 100;
    if (weekday < 0 || weekday > 6 || month < 1 || month > 12)
        return "?";
    snprintf(s_buffer, sizeof(s_buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[weekday],
             static_cast<int>(gmDate % 100), kMonthNames[month - 1], static_cast<int>(gmDate / 10000),
             static_cast<int>(gmTime / 1000000), static_cast<int>((gmTime / 10000) % 100),
             static_cast<int>((gmTime / 100) % 100));
    return s_buffer;
}

int decode_mime_time(const char* pText, int32_t* pDate, int32_t* pTime)
{
    if (pText == nullptr)
        return 0;
    // The weekday and its comma end at the first space.
    const char* p = strchr(pText, ' ');
    if (p == nullptr)
        return 0;
    p++;
    SkipSpace(p);

    char monthName[16] = "";
    int32_t century = 0, year = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
    if (IsLetter(*p))
    {
        // asctime form: "Nov  6 08:49:37 1994"
        if (!ReadWord(p, monthName, sizeof(monthName)) || !ReadNumber(p, &day) ||
            !ReadClock(p, &hours, &minutes, &seconds) || !ReadNumber(p, &year))
            return 0;
    }
    else if (p[0] != '\0' && p[1] != '\0' && p[2] == '-')
    {
        // Old form: "06-Nov-94 08:49:37 GMT"
        char word[16];
        if (!ReadWord(p, word, sizeof(word)) || !ReadClock(p, &hours, &minutes, &seconds))
            return 0;
        const char* pSecondDash = (strlen(word) >= 6) ? strchr(word + 3, '-') : nullptr;
        if (!IsDigit(word[0]) || !IsDigit(word[1]) || pSecondDash == nullptr)
            return 0;
        day = (word[0] - '0') * 10 + (word[1] - '0');
        memcpy(monthName, word + 3, 3);
        monthName[3] = '\0';
        const char* pYear = pSecondDash + 1;
        if (!IsDigit(*pYear) || !ReadNumber(pYear, &year) || *pYear != '\0')
            return 0;
        century = (year < 70) ? 20 : 19;
    }
    else
    {
        // Header form: "06 Nov 1994 08:49:37 GMT"
        if (!ReadNumber(p, &day) || !ReadWord(p, monthName, sizeof(monthName)) || !ReadNumber(p, &year) ||
            !ReadClock(p, &hours, &minutes, &seconds))
            return 0;
    }
    if (year > 100)
    {
        century = year / 100;
        year %= 100;
    }
    const int month = MonthOfName(monthName);
    if (month < 0 || century < 0 || century > 99 || year < 0 || day < 1 || day > 31 || hours < 0 ||
        hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return 0;

    const int32_t gmDate = century * 1000000 + year * 10000 + month * 100 + day;
    const int32_t gmTime = hours * 1000000 + minutes * 10000 + seconds * 100;
    if (!valid_date(gmDate))
        return 0;
    int32_t date = 0, time = 0;
    gmt_to_local(gmDate, gmTime, &date, &time);
    if (pDate != nullptr)
        *pDate = date;
    if (pTime != nullptr)
        *pTime = time;
    return 1;
}
