// Wall time for the playlist and the schedule engine.
#include "content_time.h"

#include "Managers.h"

int content_local_time(struct tm* pTime)
{
    return g_Peripheral.m_Clock.GetLocalTime(pTime, true);
}

uint32_t content_local_seconds(void)
{
    return g_Peripheral.m_Clock.GetLocalTime(true);
}

uint32_t content_gmt_seconds(void)
{
    return g_Peripheral.m_Clock.GetGMTime(true);
}
