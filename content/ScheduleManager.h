// The schedule engine. This first form holds the schedule's mutex, which the application
// set-up creates, and the entries by which SYSTEM.XML restarts the running schedule.
#pragma once

#include "tx_api.h"

class CScheduleManager
{
public:
    CScheduleManager() : m_ScheduleMutex{} {}
    virtual ~CScheduleManager() {}

    // Start a schedule file, or a legacy ".OSC" schedule; the schedule engine's work fills
    // these in (until then nothing starts and the result is 0).
    int RunSchedule(const char* szName)
    {
        (void)szName;
        return 0;
    }
    int RunOLDKestSchedule(const char* szName)
    {
        (void)szName;
        return 0;
    }

    TX_MUTEX m_ScheduleMutex;
};
