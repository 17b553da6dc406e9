// Thermal dimming and relief. Once a second the manager looks at the controller's temperature,
// the temperatures of MLCs 1-3 of the module link and the module thermal flags of the Zentrion
// display model; it keeps a word of active conditions (each change logged), forces the fans of a
// zone on while the controller or an MLC runs warm, and steps the sign's brightness down by one
// a second while a condition lasts (to 6 for dimming, to the relief floor for relief alone) and
// back up once all have cleared.
#pragma once

#include <cstdint>

// Condition bits: relief of faces 0-3, dimming of faces 0-3, the controller, MLCs 1-3; the
// same bits shifted left by 12 say that a condition is seen to be over.
#define THERMAL_RELIEF_BITS 0x00Fu
#define THERMAL_DIMMING_BITS 0xFF0u
#define THERMAL_CONDITION_BITS 0xFFFu
#define THERMAL_CONTROLLER 0x100u
#define THERMAL_MLC1 0x200u
#define THERMAL_OFF_SHIFT 12
#define THERMAL_MIN_DIMMING 6u
#define THERMAL_RELOG_STEPS 1800u // 30 minutes of steps
#define THERMAL_FAN_OVERRIDE 1u   // the manager's bit of the fan override masks
#define THERMAL_LOG_TYPE 11u

class CThermalDimmingManager
{
  public:
    CThermalDimmingManager()
        : m_dwStartTemperature(70), m_dwEndTemperature(65), m_dwReliefFloor(80), m_bValidate(1), m_bModuleCheck(1),
          m_bMlcCheck(1), m_bOnboardCheck(1), m_nControllerTemperature(0), m_dwConditions(0), m_dwRelogCount(0)
    {
    }
    virtual ~CThermalDimmingManager() {}

    // The step (once a second from the schedule).
    void ProcessDisplayThermals();
    // Writes the event-log entry of a condition bit (set: 0x001-0x800, cleared: the same << 12):
    // 0, or -1 for a bit without a text.
    int Log(uint32_t dwFlag);

    // Steps of ProcessDisplayThermals.
    void ValidateThresholds();
    void CheckFans();
    uint32_t CheckDisplayComponents();
    void UpdateThermalFlags();
    void ActivateThermalDimming();
    void ApplyThermalDimming();
    void DecreaseDimmingLevel();
    void IncreaseDimmingLevel();
    // The temperature of MLC 1-3 as the module link last heard it (degrees C).
    static int MlcTemperature(int nMlc);

    uint32_t m_dwStartTemperature; // "tph": above it the controller or an MLC starts dimming
    uint32_t m_dwEndTemperature;   // "tpl": below it that condition ends
    uint32_t m_dwReliefFloor;      // "t_rel": brightness where relief stops lowering
    uint8_t m_bValidate;           // the next step checks the thresholds
    uint8_t m_bModuleCheck;
    uint8_t m_bMlcCheck;
    uint8_t m_bOnboardCheck;
    int32_t m_nControllerTemperature;
    uint32_t m_dwConditions;
    uint32_t m_dwRelogCount;

  private:
    int32_t Start() const { return static_cast<int32_t>(m_dwStartTemperature); }
    int32_t End() const { return static_cast<int32_t>(m_dwEndTemperature); }
    void LogText(const char* pszFormat, ...);
};
