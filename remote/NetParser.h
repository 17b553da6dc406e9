// Text helpers of the diagnostics client: the host part of a URL, the test for a name that
// needs a look-up, and the header value searches.
#pragma once

class CNetParser
{
  public:
    virtual ~CNetParser() {}

    // Copies the host part of the URL into szHost (nSize bytes): it starts behind the first
    // "://" (else at the start) and ends before the next ':' or, without one, the next '/'. 1,
    // or 0 (szHost left empty) when the size is not positive or the host has nSize or more
    // characters.
    int HttpAddressInURI(const char* szURL, char* szHost, int nSize);
    // 1 when the text holds any character other than a decimal digit or '.', else 0.
    int UseDNS(const char* szText);
    // 1 when the text from the position on equals the pattern's characters 2 to nLength; the
    // position advances past each character compared.
    int Compare(const char* szText, int& rnPosition, const char* szPattern, int nLength);
    // The decimal number behind the first "PollInterval:" of the text; the fallback when there
    // is none or it is 0.
    int PollInterval(const char* szText, int nFallback);
};

// Holds nothing.
class CMetrics
{
  public:
    virtual ~CMetrics() {}
};
