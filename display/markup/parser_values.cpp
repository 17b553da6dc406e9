// Bounded readers of attribute values and digit runs.
#include "parser_values.h"

#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Turns stretches of message text into strings and numbers, with no state kept between calls. The
// length found here, up to the quote or pEnd, bounds value_copy, which in turn gives
// value_to_scaled the terminated string strtod needs.
uint32_t value_length(const char* pValue, const char* pEnd)
{
    uint32_t n = 0;
    while (pValue + n < pEnd && pValue[n] != '"')
        n++;
    return n;
}

void value_copy(char* pszDest, uint32_t dwSize, const char* pValue, const char* pEnd)
{
    if (dwSize == 0)
        return;
    uint32_t n = value_length(pValue, pEnd);
    if (n > dwSize - 1)
        n = dwSize - 1;
    if (n != 0)
        memcpy(pszDest, pValue, n);
    pszDest[n] = 0;
}

int32_t value_to_int(const char* pValue, const char* pEnd)
{
    const char* p = pValue;
    while (p < pEnd && (*p == ' ' || *p == '\t'))
        p++;
    bool bNegative = false;
    if (p < pEnd && (*p == '-' || *p == '+'))
    {
        bNegative = *p == '-';
        p++;
    }
    int64_t n = 0;
    while (p < pEnd && *p >= '0' && *p <= '9')
    {
        // Once n reaches 2^31 further digits are skipped but not added, so n cannot overflow
        // however long the run: "99999999999" stops at 9999999999 and is returned as INT32_MAX.
        if (n < 0x80000000LL)
            n = n * 10 + (*p - '0');
        p++;
    }
    if (bNegative)
        n = -n;
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

uint32_t value_to_scaled(const char* pValue, const char* pEnd, uint32_t dwFactor)
{
    // Only the first 31 characters count. "2.5" with factor 120 gives 300.
    char szNumber[32];
    value_copy(szNumber, sizeof(szNumber), pValue, pEnd);
    double f = strtod(szNumber, nullptr) * dwFactor;
    // Written as a negation so that NaN, which strtod accepts as text, also gives 0.
    if (!(f > 0.0))
        return 0;
    if (f >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(std::lround(f));
}

bool value_begins(const char* pValue, const char* pEnd, const char* pszText)
{
    size_t n = strlen(pszText);
    // The length is compared first, so memcmp does not read past pEnd.
    return pEnd - pValue >= static_cast<std::ptrdiff_t>(n) && memcmp(pValue, pszText, n) == 0;
}

// There is no end pointer: the caller's n must stay within the text. "12;5" with n = 4 gives 12.
uint32_t digits_value(const char* p, uint32_t n)
{
    uint32_t dwValue = 0;
    for (uint32_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        dwValue = dwValue * 10 + static_cast<uint32_t>(p[i] - '0');
    return dwValue;
}

uint8_t clamp_u8(int64_t n)
{
    return n < 0 ? 0 : n > 0xFF ? 0xFF : static_cast<uint8_t>(n);
}

uint16_t clamp_u16(int64_t n)
{
    return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

int16_t clamp_i16(int64_t n)
{
    return n < INT16_MIN ? INT16_MIN : n > INT16_MAX ? INT16_MAX : static_cast<int16_t>(n);
}
