// Thermal dimming and relief. This first form holds the settings with their defaults.
#pragma once

#include <cstdint>

class CThermalDimmingManager
{
public:
    CThermalDimmingManager()
        : m_dwStartTemperature(70), m_dwEndTemperature(65), m_dwReliefFloor(80), m_bOnboardCheck(1),
          m_bMlcCheck(1), m_bModuleCheck(1)
    {
    }
    virtual ~CThermalDimmingManager() {}

    uint32_t m_dwStartTemperature;
    uint32_t m_dwEndTemperature;
    uint32_t m_dwReliefFloor;
    uint8_t m_bOnboardCheck;
    uint8_t m_bMlcCheck;
    uint8_t m_bModuleCheck;

    // One periodic thermal-dimming step (least form: nothing to step yet).
    void ProcessDisplayThermals() {}
};
