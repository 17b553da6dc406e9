// The schedule engine. This first form holds the schedule's mutex, which the application
// set-up creates.
#pragma once

#include "tx_api.h"

class CScheduleManager
{
public:
    CScheduleManager() : m_ScheduleMutex{} {}
    virtual ~CScheduleManager() {}

    TX_MUTEX m_ScheduleMutex;
};
