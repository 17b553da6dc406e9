// Counter fields: a message's format checked before it is given to snprintf with the value.
#include "display_fields.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint32_t kSafeFormatSize = 64;
constexpr int kMaxDigits = 3;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

// Rebuilds the format piece by piece in a local buffer and hands that copy to snprintf. The value
// goes in as int for d and i, as unsigned for the rest, so -1 under "%u" prints 4294967295.
uint32_t FormatCounterField(const char* pszFormat, int32_t nValue, char* pOut, uint32_t dwSize)
{
    if (pOut == nullptr || dwSize == 0)
        return 0;
    pOut[0] = '\0';
    // Plain letters satisfy this test too: "Speed" passes through its d, converts nothing and is
    // printed as it stands.
    if (pszFormat == nullptr || strpbrk(pszFormat, "diouxX") == nullptr)
        return 0;

    // The format is copied without its length modifier, checking every conversion on the way.
    char szSafe[kSafeFormatSize];
    uint32_t dwOut = 0;
    int nConversions = 0;
    char cConversion = 0;
    for (const char* p = pszFormat; *p != '\0'; p++)
    {
        if (dwOut + 1 >= sizeof szSafe)
            return 0;
        if (*p != '%')
        {
            szSafe[dwOut++] = *p;
            continue;
        }
        if (p[1] == '%')
        {
            szSafe[dwOut++] = '%';
            szSafe[dwOut++] = '%';
            p++;
            continue;
        }
        // Sized for the longest specification: '%', seven flags, three width digits, '.', three
        // precision digits and the letter make 16.
        char szSpec[16];
        uint32_t n = 0;
        szSpec[n++] = '%';
        p++;
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr && n < 8)
            szSpec[n++] = *p++;
        for (int i = 0; i < kMaxDigits && IsDigit(*p); i++)
            szSpec[n++] = *p++;
        if (IsDigit(*p))
            return 0; // a wider field than three digits
        if (*p == '.')
        {
            szSpec[n++] = *p++;
            for (int i = 0; i < kMaxDigits && IsDigit(*p); i++)
                szSpec[n++] = *p++;
            if (IsDigit(*p))
                return 0;
        }
        // The argument is passed as a 32-bit int, so "%ld" must become "%d"; a kept l would make
        // snprintf read a long.
        while (*p == 'h' || *p == 'l')
            p++;
        // The zero test comes first because strchr also finds the terminator. A '*' is refused
        // here, as it would take an argument of its own.
        if (*p == '\0' || strchr("diouxX", *p) == nullptr || ++nConversions > 1)
            return 0;
        cConversion = *p;
        szSpec[n++] = *p;
        if (dwOut + n >= sizeof szSafe)
            return 0;
        memcpy(szSafe + dwOut, szSpec, n);
        dwOut += n;
    }
    szSafe[dwOut] = '\0';

    int nWritten = 0;
    if (nConversions == 0)
        nWritten = snprintf(pOut, dwSize, szSafe, 0);
    else if (cConversion == 'd' || cConversion == 'i')
        nWritten = snprintf(pOut, dwSize, szSafe, static_cast<int>(nValue));
    else
        nWritten = snprintf(pOut, dwSize, szSafe, static_cast<unsigned int>(nValue));
    if (nWritten < 0)
    {
        pOut[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted: 12345 into 4 bytes stores "123" and returns 5, so the
    // stored text is counted instead.
    return static_cast<uint32_t>(strnlen(pOut, dwSize));
}
