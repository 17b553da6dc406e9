// A schedule file read into a list of its own, before the schedule engine takes it on: a file
// that cannot be loaded is never half taken, and the schedule that runs goes on as it was.
#pragma once

#include "Peripheral.h"
#include "Schedule.h"

#include <cstdint>

class CScheduleLoad : public CSchedule
{
  public:
    explicit CScheduleLoad(uint8_t byCapacity);

    // Reads the schedule file (bLegacy: a ".OSC" schedule of the flash) into this list, emptied
    // first; 1 when it loaded, 0 when it could not be read or had entries and none that could
    // (each refused with an event). Nothing outside the list changes.
    int Load(const char* szName, bool bLegacy);
    // Hands the counters the activation times the loaded file gave them.
    void SetCounterActivations();

    int GetFileType() override { return XML_FILE_SCHEDULE; }
    // Kept until the file is taken on.
    void TakeCounterActivation(uint8_t byCounter, uint32_t dwSeconds) override;

  private:
    // The activation time read for each counter, and whether one was.
    uint32_t m_adwActivation[CPeripheral::kCounterCount];
    bool m_abActivation[CPeripheral::kCounterCount];
};
