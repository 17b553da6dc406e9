// Text helpers of the diagnostics client.
#include "NetParser.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Stateless text helpers that scan zero-terminated strings and give a fixed result on null input:
// 0 from the host, name and comparison checks, the caller's own fallback from the poll interval.
// The host is cut before its port or path, so "unit:80/a" gives "unit".
int CNetParser::HttpAddressInURI(const char* szURL, char* szHost, int nSize)
{
    if (nSize <= 0 || szHost == nullptr)
        return 0;
    szHost[0] = '\0';
    if (szURL == nullptr)
        return 0;
    const char* pStart = strstr(szURL, "://");
    pStart = pStart != nullptr ? pStart + 3 : szURL;
    const char* pEnd = strchr(pStart, ':');
    if (pEnd == nullptr)
        pEnd = strchr(pStart, '/');
    if (pEnd == nullptr)
        pEnd = pStart + strlen(pStart);
    const size_t nLength = static_cast<size_t>(pEnd - pStart);
    if (nLength >= static_cast<size_t>(nSize))
        return 0;
    memcpy(szHost, pStart, nLength);
    szHost[nLength] = '\0';
    return 1;
}

int CNetParser::UseDNS(const char* szText)
{
    if (szText == nullptr)
        return 0;
    for (const char* p = szText; *p != '\0'; p++)
        if ((*p < '0' || *p > '9') && *p != '.')
            return 1;
    return 0;
}

int CNetParser::Compare(const char* szText, int& rnPosition, const char* szPattern, int nLength)
{
    if (szText == nullptr || szPattern == nullptr)
        return 0;
    for (int i = 1; i < nLength; i++)
    {
        const char c = szText[rnPosition];
        rnPosition++;
        // The zero test stops the scan at the text's end even if the pattern holds a zero there
        // too.
        if (c != szPattern[i] || c == '\0')
            return 0;
    }
    return 1;
}

int CNetParser::PollInterval(const char* szText, int nFallback)
{
    if (szText == nullptr)
        return nFallback;
    const char* p = strstr(szText, "PollInterval:");
    if (p == nullptr)
        return nFallback;
    // strtol skips leading blanks and stops at the first character that is no digit, so " 30s"
    // gives 30; text without a number gives 0 and thus the fallback.
    const long nValue = strtol(p + strlen("PollInterval:"), nullptr, 10);
    // A negative period would wait for ever; it counts as none.
    if (nValue <= 0)
        return nFallback;
    return nValue > INT_MAX ? INT_MAX : static_cast<int>(nValue);
}
