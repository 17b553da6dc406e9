// The event log's entry point and level mask.
#include "LogManager.h"

#include <cstring>

CLogEntry::CLogEntry() : m_dwTime(0), m_byType(0), m_dwRunSeconds(0), m_wRunMilliseconds(0)
{
    memset(m_szText, 0, sizeof m_szText);
}

CLogManager::CLogManager() : m_dwMaxLogSize(100000), m_byLevelMask(255), m_nRecentCount(0), m_nNewest(-1)
{
}

namespace
{

// Whether the level mask lets an event type through.
bool Passes(uint8_t byMask, uint8_t byType)
{
    if (byMask == 255)
        return true;
    if ((byMask & 0x01) != 0 && (byType == 1 || byType == 2 || byType == 9 || byType == 11 || byType == 12 ||
                                 byType == 22))
        return true;
    if ((byMask & 0x02) != 0 && byType >= 13 && byType <= 17)
        return true;
    if ((byMask & 0x04) != 0 && byType >= 3 && byType <= 11)
        return true;
    if ((byMask & 0x08) != 0 && byType == 18)
        return true;
    return false;
}

} // namespace

uint8_t CLogManager::AddEntry(unsigned char byType, const char* szText, ExtTimer* pRunTime)
{
    if (!Passes(m_byLevelMask, byType))
        return 0;
    m_nNewest = (m_nNewest + 1) % kRecent;
    CLogEntry& e = m_Recent[m_nNewest];
    e.m_dwTime = 0;
    e.m_byType = byType;
    memset(e.m_szText, 0, sizeof e.m_szText);
    if (szText != nullptr)
        strncpy(e.m_szText, szText, sizeof e.m_szText - 1);
    e.m_dwRunSeconds = pRunTime != nullptr ? pRunTime->dwSeconds : 0;
    e.m_wRunMilliseconds = pRunTime != nullptr ? pRunTime->wMilliseconds : 0;
    if (m_nRecentCount < kRecent)
        m_nRecentCount++;
    return 1;
}

const CLogEntry* CLogManager::GetRecent(int nIndex) const
{
    if (nIndex < 0 || nIndex >= m_nRecentCount)
        return nullptr;
    return &m_Recent[(m_nNewest - nIndex + kRecent) % kRecent];
}
