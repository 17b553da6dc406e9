// Flash files, the monitor clock and the event log for the tests.
#include "firmware_state.h"

#include "Managers.h"
#include "calendar.h"
#include "mon_services.h"

namespace testsupport
{

// The header from mon_tfsstat gives the size, then a second call by name copies the data out.
std::string FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    // One byte more than the file holds, so an empty file still has a buffer; the cut to n drops
    // the spare. A file of 5 bytes gets 6, and n = 5 returns 5.
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

uint32_t FlashFlags(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    // A result of 0 alone does not tell a missing file from one whose flags word is 0.
    return pHeader != nullptr ? tfshdr_flags(pHeader) : 0;
}

uint32_t FlashTime(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    return pHeader != nullptr ? tfshdr_mtime(pHeader) : 0;
}

int PutFlashFile(const char* szName, const std::string& data, const char* szFlags)
{
    // The size goes beside the pointer, so zero bytes inside the data do not end it.
    return mon_tfsadd(szName, nullptr, szFlags, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
}

std::string Env(const char* szName)
{
    const char* pValue = mon_getenv(szName);
    return pValue != nullptr ? pValue : "<unset>";
}

int SetMonitorClock(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = CalendarTime(year, month, day, hour, minute, second);
    return mon_settime(&t);
}

int LogCount(int nType, const std::string& text)
{
    int n = 0;
    // GetRecent is asked from index 0 until it gives null. The text must be equal as a whole; a
    // part of it does not count.
    for (int i = 0; g_Log.GetRecent(i) != nullptr; i++)
        if (g_Log.GetRecent(i)->m_byType == nType && text == g_Log.GetRecent(i)->m_szText)
            n++;
    return n;
}

int LogSize()
{
    int n = 0;
    while (g_Log.GetRecent(n) != nullptr)
        n++;
    return n;
}

std::vector<std::string> RecentLog()
{
    std::vector<std::string> lines;
    // to_string turns the type into digits, so type 3 with the text Ready gives "3 Ready". Lines
    // keep GetRecent's index order.
    for (int i = 0; g_Log.GetRecent(i) != nullptr; i++)
        lines.push_back(std::to_string(g_Log.GetRecent(i)->m_byType) + " " + g_Log.GetRecent(i)->m_szText);
    return lines;
}

} // namespace testsupport
