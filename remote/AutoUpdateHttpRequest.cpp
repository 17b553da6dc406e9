// The content of a poll reply: the offered image, its window and the client settings.
#include "AutoUpdateHttpRequest.h"

#include "Clock.h"

#include <cstdlib>
#include <cstring>

// Collects values from null-terminated name and value lists into fields that the getters read
// later. The walkers share the helpers for name matching, number reading and bounded copying, and
// write a field only when its name appears, so an earlier value stays until it comes again or
// Clear resets it. UseRequestId has to come before Valid, which compares an id with the stored one
// and marks the entry as seen; the walkers check no id themselves. The start time arrives as text,
// is split into numbers, and leaves as a 24-hour value or a timestamp.
const AU_SUPPORTED_FIRMWARE g_SupportedAUFirmware[AU_FIRMWARE_ROWS] = {
    {"KM52819", "CaddonelFirmware"},
    {"KM63047", "HestumFirmware"},
    {"RW8140273", "FenloFirmware"},
    {"RW7305916", "Zentrion"},
};

namespace
{

// An attribute name counts when it begins with the known name.
bool Named(const char* szAttribute, const char* szName)
{
    // "fsize" therefore counts as "fs". No name tested within one walker begins with another, so
    // the order of the tests is free; a new name that extends a known one must be tested before
    // it.
    return strncmp(szAttribute, szName, strlen(szName)) == 0;
}

uint32_t Decimal(const char* szValue)
{
    // Reading stops at the first character that is no digit: "120s" gives 120, and text without a
    // leading number gives 0.
    return static_cast<uint32_t>(strtoul(szValue, nullptr, 10));
}

// Copies at most size - 1 characters and terminates.
void Copy(char* pField, size_t size, const char* szValue)
{
    // The cleared last byte is the terminator, which strncpy leaves out when the text fills its
    // limit. szValue must not point into pField, as it would be wiped before the copy.
    memset(pField, 0, size);
    strncpy(pField, szValue, size - 1);
}

// One field of the start time: up to nWidth characters, ended early by the separator, which is
// consumed. The decimal value of what was taken (0 when nothing).
uint32_t Field(const char*& p, char cSeparator, int nWidth)
{
    // nWidth has to stay below 8 so that a terminator remains for strtoul.
    char digits[8] = {0};
    int n = 0;
    // The width counts the separator too: with '/' and 3, "03/15" gives 3 and leaves "15", while
    // "123/15" gives 123 and leaves the '/' for the next field.
    for (int i = 0; i < nWidth && *p != '\0'; i++)
    {
        const char c = *p++;
        if (c == cSeparator)
            break;
        digits[n++] = c;
    }
    return static_cast<uint32_t>(strtoul(digits, nullptr, 10));
}

} // namespace

CAutoUpdateHttpRequest::CAutoUpdateHttpRequest()
    : m_bPollIntervalChanged(0), m_bTimeBetweenDownloadsChanged(0), m_bTimeAllowanceChanged(0), m_bFdtSeen(0),
      m_bUopSeen(0), m_bUttSeen(0), m_nPollInterval(0), m_nTimeBetweenDownloads(0), m_nTimeAllowance(0),
      m_dwFileSize(0), m_dwFileId(0), m_dwAvid(0), m_dwUpdateDuration(0), m_dwMonth(0), m_dwDay(0),
      m_dwYear(0), m_dwHour(0), m_dwMinute(0), m_dwSecond(0), m_dwPM(0)
{
    memset(m_szRequestId, 0, sizeof m_szRequestId);
    memset(m_szFileName, 0, sizeof m_szFileName);
    memset(m_szFileHash, 0, sizeof m_szFileHash);
    memset(m_szStartTime, 0, sizeof m_szStartTime);
}

void CAutoUpdateHttpRequest::UseRequestId(const char* szId)
{
    if (szId != nullptr)
        Copy(m_szRequestId, sizeof m_szRequestId, szId);
}

int CAutoUpdateHttpRequest::Valid(const char* szValue, uint8_t& bSeen)
{
    // On a mismatch bSeen keeps its earlier value.
    if (szValue == nullptr || strcmp(szValue, m_szRequestId) != 0)
        return 0;
    bSeen = 1;
    return 1;
}

// The attribute walks: a known name takes its value with it; any other entry is passed over
// alone, so that an unknown attribute's value is itself looked at as a name.
void CAutoUpdateHttpRequest::UseUttEntry(const char** atts)
{
    for (int i = 0; atts[i] != nullptr;)
    {
        // Steps of one can bring the walk to the last value as if it were a name; v is then the
        // closing null, and the tests below keep it from being read or stepped over.
        const char* v = atts[i + 1];
        if (v != nullptr && Named(atts[i], "avid"))
            m_dwAvid = Decimal(v);
        else if (v != nullptr && Named(atts[i], "ust"))
            UseUttUpdateStartTime(v);
        else if (v != nullptr && Named(atts[i], "ud"))
            m_dwUpdateDuration = Decimal(v);
        else
        {
            i++;
            continue;
        }
        i += 2;
    }
}

void CAutoUpdateHttpRequest::UseUopEntry(const char** atts)
{
    for (int i = 0; atts[i] != nullptr;)
        i += (atts[i + 1] != nullptr && Named(atts[i], "act")) ? 2 : 1;
}

void CAutoUpdateHttpRequest::UseFdtEntry(const char** atts)
{
    for (int i = 0; atts[i] != nullptr;)
    {
        const char* v = atts[i + 1];
        if (v != nullptr && Named(atts[i], "fn"))
            Copy(m_szFileName, sizeof m_szFileName, v);
        else if (v != nullptr && Named(atts[i], "fs"))
            m_dwFileSize = Decimal(v);
        else if (v != nullptr && Named(atts[i], "fh"))
            Copy(m_szFileHash, sizeof m_szFileHash, v);
        else if (v != nullptr && Named(atts[i], "fid"))
            m_dwFileId = Decimal(v);
        else
        {
            i++;
            continue;
        }
        i += 2;
    }
}

void CAutoUpdateHttpRequest::UseCltEntry(const char** atts)
{
    static const char kPoll[] = "Poll Interval";
    static const char kBetween[] = "Time Between Downloads";
    static const char kAllowance[] = "Update Process Time Allowance";
    for (int i = 0; atts[i] != nullptr;)
    {
        const char* v = atts[i + 1];
        if (v == nullptr || !Named(atts[i], "nm"))
        {
            i++;
            continue;
        }
        i += 2;
        int nWhich = Named(v, kPoll) ? 1 : Named(v, kBetween) ? 2 : Named(v, kAllowance) ? 3 : 0;
        if (nWhich == 0)
            continue;
        // Searches from the start of the list again, so "val" may stand before or after "nm"; the
        // first match decides.
        for (int j = 0; atts[j] != nullptr;)
        {
            const char* w = atts[j + 1];
            if (w == nullptr || !Named(atts[j], "val"))
            {
                j++;
                continue;
            }
            const int32_t nValue = static_cast<int32_t>(strtol(w, nullptr, 10));
            if (nWhich == 1)
                UseCltPollInterval(nValue);
            else if (nWhich == 2)
                UseCltTimeBetweenDownloads(nValue);
            else
                UseCltUpdateProcessTimeAllowance(nValue);
            break;
        }
    }
}

void CAutoUpdateHttpRequest::UseUttUpdateStartTime(const char* szText)
{
    m_dwMonth = m_dwDay = m_dwYear = m_dwHour = m_dwMinute = m_dwPM = 0;
    // Text too long for the field is refused whole instead of being cut, leaving the date, hour,
    // minute and PM flag at 0.
    if (szText == nullptr || strlen(szText) >= AU_START_TEXT_SIZE)
        return;
    Copy(m_szStartTime, sizeof m_szStartTime, szText);
    char copy[AU_START_TEXT_SIZE];
    Copy(copy, sizeof copy, szText);
    const char* p = copy;
    m_dwMonth = Field(p, '/', 3);
    m_dwDay = Field(p, '/', 3);
    m_dwYear = Field(p, ' ', 5);
    m_dwHour = Field(p, ':', 3);
    m_dwMinute = Field(p, ':', 3);
    m_dwSecond = Field(p, ' ', 3);
    // At the end of the text p[0] is the terminator, so p[1] is not read.
    m_dwPM = ((p[0] == 'P' || p[0] == 'p') && (p[1] == 'M' || p[1] == 'm')) ? 1 : 0;
}

void CAutoUpdateHttpRequest::GetFileHashName(char* pOut, size_t size) const
{
    if (pOut == nullptr || size == 0)
        return;
    size_t n = 0;
    // A '/' would act as a path separator in a file name, and the '=' padding ends the name:
    // "ab/c+d==" becomes "ab-c+d". The limit keeps one byte for the terminator.
    for (const char* p = m_szFileHash; *p != '\0' && *p != '=' && n + 1 < size; p++)
        pOut[n++] = (*p == '/') ? '-' : *p;
    pOut[n] = '\0';
}

uint32_t CAutoUpdateHttpRequest::GetStartHour24() const
{
    // 12 counts as 0 before the PM half is added: 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15.
    return (m_dwHour == 12 ? 0 : m_dwHour) + (m_dwPM == 1 ? 12 : 0);
}

int64_t CAutoUpdateHttpRequest::GetTodaysStartTimestamp(const struct tm* pNow) const
{
    // The day comes from pNow, which must not be null, and the hour from the start time: 02:30 PM
    // gives 14:00:00 on that day.
    struct tm start = *pNow;
    start.tm_hour = static_cast<int>(GetStartHour24());
    start.tm_min = 0;
    start.tm_sec = 0;
    start.tm_isdst = 0;
    return CClock::ConvertStructToSeconds(&start);
}

void CAutoUpdateHttpRequest::Clear()
{
    // The request id is kept, since Valid still compares against it.
    m_bPollIntervalChanged = m_bTimeBetweenDownloadsChanged = m_bTimeAllowanceChanged = 0;
    m_bFdtSeen = m_bUopSeen = m_bUttSeen = 0;
    memset(m_szFileName, 0, sizeof m_szFileName);
    memset(m_szFileHash, 0, sizeof m_szFileHash);
    m_dwAvid = m_dwUpdateDuration = 0;
    m_dwMonth = m_dwDay = m_dwYear = m_dwHour = m_dwMinute = m_dwPM = 0;
}
