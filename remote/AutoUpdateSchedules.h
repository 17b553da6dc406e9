// The update window of the controller's own image: an offer from a poll reply waits here until
// the window it names opens.
#pragma once

#include "AutoUpdateHttpRequest.h"

#include <cstdint>
#include <ctime>

#define AU_IMAGE_NAME_SIZE 64

class CAutoUpdateScheduleEntry
{
  public:
    CAutoUpdateScheduleEntry();
    virtual ~CAutoUpdateScheduleEntry() {}

    char m_szImageName[AU_IMAGE_NAME_SIZE]; // the file name an offer must carry
    uint32_t m_dwHour;                      // 1-12
    uint32_t m_dwMinute;
    uint32_t m_dwPM;
    uint32_t m_dwDuration; // seconds
    uint8_t m_bPending;
};

class CAutoUpdateSchedules
{
  public:
    CAutoUpdateSchedules() {}
    virtual ~CAutoUpdateSchedules() {}

    // After every parsed poll reply: an offer of the own image takes its window and waits;
    // anything else cancels a waiting offer.
    void CheckForFirmwareUpdateRequest(const CAutoUpdateHttpRequest& request);
    // 1 when an offer waits and its window is open at the clock's wall-clock time now.
    int CheckForFirmwareUpdateRequestPending();
    // The same test at the given wall-clock time.
    int CheckForFirmwareUpdateRequestPending(const struct tm& now);

    int IsPending() const { return m_Entry.m_bPending; }
    void ClearPending() { m_Entry.m_bPending = 0; }

    CAutoUpdateScheduleEntry m_Entry;
};
