// A schedule file read into a list of its own, before the schedule engine takes it on.
#include "ScheduleLoad.h"

// Reads a schedule file into a list of its own and holds back its counter activation times until
// SetCounterActivations passes them on.
CScheduleLoad::CScheduleLoad(uint8_t byCapacity) : CSchedule(byCapacity), m_adwActivation{}, m_abActivation{}
{
}

int CScheduleLoad::Load(const char* szName, bool bLegacy)
{
    RemoveAllEntries();
    for (bool& bSet : m_abActivation)
        bSet = false;
    const int nRead = bLegacy ? LoadnConvertOldKestSchedule(szName) : FromFile(szName);
    return nRead != 0 && !NoScheduleEntryRead() ? 1 : 0;
}

void CScheduleLoad::TakeCounterActivation(uint8_t byCounter, uint32_t dwSeconds)
{
    if (byCounter < 1 || byCounter > CPeripheral::kCounterCount)
        return;
    // Counter 1 is kept at index 0.
    m_adwActivation[byCounter - 1] = dwSeconds;
    m_abActivation[byCounter - 1] = true;
}

void CScheduleLoad::SetCounterActivations()
{
    for (uint8_t i = 0; i < CPeripheral::kCounterCount; i++)
        if (m_abActivation[i])
            CFynXMLParser::TakeCounterActivation(static_cast<uint8_t>(i + 1), m_adwActivation[i]);
}
