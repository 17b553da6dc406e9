// The name rules of the Kest file commands.
#include "KestFileNames.h"

#include "card_files.h"
#include "name_suffix.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void KestCopyNameField(const unsigned char* pField, char* szName)
{
    memcpy(szName, pField, KEST_NAME_FIELD_SIZE);
    szName[KEST_NAME_FIELD_SIZE] = '\0';
}

void KestPutTextField(char* pField, size_t nSize, const char* szText)
{
    const size_t nLength = strnlen(szText, nSize);
    memcpy(pField, szText, nLength);
    memset(pField + nLength, 0, nSize - nLength);
}

namespace
{

bool IsNameCharacter(unsigned char c)
{
    if (c < 0x20 || c >= 0x7F)
        return false;
    return strchr("\"*/:<>?|", c) == nullptr;
}

// The rule a refused name broke, for a caller that asked.
void TellRule(char* szWhy, size_t nWhy, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
void TellRule(char* szWhy, size_t nWhy, const char* szFormat, ...)
{
    if (szWhy == nullptr || nWhy == 0)
        return;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szWhy, nWhy, szFormat, args);
    va_end(args);
}

} // namespace

bool KestNameIsValid(const char* szName, char* szWhy, size_t nWhy)
{
    const char* p = message_name_after_flash_prefix(szName);
    if (*p == '\0')
    {
        TellRule(szWhy, nWhy, "the name is empty");
        return false;
    }
    // The controller's own working copies have names no host may give.
    if (NameEndsWithAnyCase(p, CARD_WORKING_SUFFIX))
    {
        TellRule(szWhy, nWhy, "names ending in %s are the controller's working copies", CARD_WORKING_SUFFIX);
        return false;
    }
    // Walk the parts between separators: each must be non-empty and neither "." nor "..".
    for (;;)
    {
        const char* pEnd = p;
        while (*pEnd != '\0' && *pEnd != '\\')
        {
            const unsigned char c = static_cast<unsigned char>(*pEnd);
            if (!IsNameCharacter(c))
            {
                if (c > 0x20 && c < 0x7F)
                    TellRule(szWhy, nWhy, "'%c' is not allowed in a name (nor any of \"*/:<>?|)", c);
                else
                    TellRule(szWhy, nWhy, "byte 0x%02X is not allowed in a name (printable ASCII only)", c);
                return false;
            }
            ++pEnd;
        }
        const size_t nPart = static_cast<size_t>(pEnd - p);
        if (nPart == 0)
        {
            TellRule(szWhy, nWhy, "a part of the name is empty (a \\ at its start or end, or two together)");
            return false;
        }
        // The card drops a part's trailing dots and blanks ("X." and "X " would both be "X"),
        // and "." and ".." name folders: such parts are refused.
        if (pEnd[-1] == '.' || pEnd[-1] == ' ')
        {
            if ((nPart == 1 || nPart == 2) && strncmp(p, "..", nPart) == 0)
                TellRule(szWhy, nWhy, "'%.*s' is no part of a name (it names a folder)",
                         static_cast<int>(nPart), p);
            else
                TellRule(szWhy, nWhy, "the part '%.*s' ends in a dot or a blank, which the card drops",
                         static_cast<int>(nPart < 32 ? nPart : 32), p);
            return false;
        }
        if (*pEnd == '\0')
            return true;
        p = pEnd + 1;
    }
}
