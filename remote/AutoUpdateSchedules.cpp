// The update window.
#include "AutoUpdateSchedules.h"

#include "Managers.h"
#include "mon_services.h"
#include "startup.h"

#include <cstdio>
#include <cstring>

// Event-log type of the window entries.
#define AU_LOG_WINDOW 1

// Keeps the one firmware offer that can wait for its update window. A parsed poll reply either
// stores its window in m_Entry and sets the pending byte, or clears that byte; the pending test
// then compares the stored window with the time of day. A result of 1 leaves the byte set, so the
// test keeps succeeding while the window is open, until ClearPending or a reply without the image
// cancels the offer.
CAutoUpdateScheduleEntry::CAutoUpdateScheduleEntry()
    : m_dwHour(0), m_dwMinute(0), m_dwPM(0), m_dwDuration(0), m_bPending(0)
{
    memset(m_szImageName, 0, sizeof m_szImageName);
    snprintf(m_szImageName, sizeof m_szImageName, "%s.EXE", FIRMWARE_PART_NUMBER);
}

void CAutoUpdateSchedules::CheckForFirmwareUpdateRequest(const CAutoUpdateHttpRequest& request)
{
    // The whole name must match: a longer name beginning with the image's would be stored
    // under that other name.
    if (strcmp(request.m_szFileName, m_Entry.m_szImageName) != 0)
    {
        m_Entry.m_bPending = 0;
        return;
    }
    char text[100];
    snprintf(text, sizeof text, "AutoUpdateSchedules: Assign = %02u:%02u %s Duration = %02u",
             static_cast<unsigned>(request.m_dwHour), static_cast<unsigned>(request.m_dwMinute),
             request.m_dwPM == 1 ? "PM" : "AM", static_cast<unsigned>(request.m_dwUpdateDuration));
    g_Log.AddEntry(AU_LOG_WINDOW, text);
    m_Entry.m_dwHour = request.m_dwHour;
    m_Entry.m_dwMinute = request.m_dwMinute;
    m_Entry.m_dwPM = request.m_dwPM;
    m_Entry.m_dwDuration = request.m_dwUpdateDuration;
    m_Entry.m_bPending = 1;
}

int CAutoUpdateSchedules::CheckForFirmwareUpdateRequestPending()
{
    // Without a waiting offer the clock is not read.
    if (m_Entry.m_bPending == 0)
        return 0;
    struct tm now;
    memset(&now, 0, sizeof now);
    g_Peripheral.m_Clock.GetLocalTime(&now);
    return CheckForFirmwareUpdateRequestPending(now);
}

int CAutoUpdateSchedules::CheckForFirmwareUpdateRequestPending(const struct tm& now)
{
    if (m_Entry.m_bPending == 0)
        return 0;
    const uint32_t dwCurrent = static_cast<uint32_t>(now.tm_hour) * 60 + static_cast<uint32_t>(now.tm_min);
    // From the 12-hour to the 24-hour clock: 12 AM gives 0, 12 PM gives 12 and 2 PM gives 14.
    const uint32_t dwStartHour =
        (m_Entry.m_dwHour == 12 ? 0 : m_Entry.m_dwHour) + (m_Entry.m_dwPM == 1 ? 12 : 0);
    const uint32_t dwStart = dwStartHour * 60 + m_Entry.m_dwMinute;
    mon_printf("Current Time = %d\n\r", static_cast<int>(dwCurrent));
    mon_printf("Schedule Time = %d\n\r", static_cast<int>(dwStart));
    mon_printf("Allow Seconds = %d\n\r", static_cast<int>(m_Entry.m_dwDuration));
    // The end is inclusive and the current time counts in whole minutes: from 2:15 PM (minute 855)
    // with 90 seconds, 14:16 is 51360 against 51390 and still open, 14:17 is 51420 and closed. The
    // 64-bit sums keep a large duration from wrapping.
    if (dwCurrent < dwStart ||
        static_cast<uint64_t>(dwCurrent) * 60 > static_cast<uint64_t>(dwStart) * 60 + m_Entry.m_dwDuration)
        return 0;
    char text[64];
    snprintf(text, sizeof text, "AutoUpdateSchedules: Update = %02u:%02u", static_cast<unsigned>(now.tm_hour),
             static_cast<unsigned>(now.tm_min));
    g_Log.AddEntry(AU_LOG_WINDOW, text);
    return 1;
}
