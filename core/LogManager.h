// The event log: one global object through which every subsystem records what happened.
// This first form keeps the newest entries in memory; LOG.XML comes with the file framework.
#pragma once

#include "DebugLogger.h"

#include <cstdint>

// A run time handed in with an entry.
struct ExtTimer
{
    uint32_t dwSeconds;
    uint16_t wMilliseconds;
};

// The entry being written.
class CLogEntry
{
public:
    CLogEntry();
    virtual ~CLogEntry() {}

    uint32_t m_dwTime;
    uint8_t m_byType;
    char m_szText[111];
    uint32_t m_dwRunSeconds;
    uint16_t m_wRunMilliseconds;
};

class CLogManager
{
public:
    CLogManager();
    virtual ~CLogManager() {}

    // 0 when the level mask filters the type out, else 1.
    uint8_t AddEntry(unsigned char byType, const char* szText, ExtTimer* pRunTime = nullptr);

    // The newest entries, for the console and tests: index 0 is the newest.
    const CLogEntry* GetRecent(int nIndex) const;

    // The level mask and the largest LOG.XML (CONFIG.XML "loglevel", "logmax").
    void SetLogLevel(unsigned char byMask) { m_byLevelMask = byMask; }
    void SetMaxLogSize(unsigned int nBytes) { m_dwMaxLogSize = nBytes; }

    uint32_t m_dwMaxLogSize;
    uint8_t m_byLevelMask;
    CDebugLogger m_DebugLogger;

private:
    static const int kRecent = 32;
    CLogEntry m_Recent[kRecent];
    int m_nRecentCount;
    int m_nNewest;
};
