// Fan overrides and thermal flags of the Zentrion display model, a member of the peripheral
// aggregate. This first form offers the periodic fan step the schedule calls.
#pragma once

#include <cstdint>

#define ZENTRION_FACES 4

class CZentrionModuleThermalControl
{
  public:
    CZentrionModuleThermalControl() {}
    virtual ~CZentrionModuleThermalControl() {}

    // Applies the fan overrides (least form: no fans driven yet).
    void UpdateFanState() {}
    // Sets the mask in the face's override enable byte and sets or clears it in its state byte;
    // a face above 3 changes nothing.
    void EnableFanOverride(uint8_t byFace, uint8_t byMask, bool bOn)
    {
        if (byFace >= ZENTRION_FACES)
            return;
        m_abyOverrideEnable[byFace] |= byMask;
        m_abyOverrideState[byFace] = static_cast<uint8_t>(bOn ? (m_abyOverrideState[byFace] | byMask)
                                                            : (m_abyOverrideState[byFace] & ~byMask));
    }
    // Clears the mask from the face's override enable byte (the state stays).
    void DisableFanOverride(uint8_t byFace, uint8_t byMask)
    {
        if (byFace < ZENTRION_FACES)
            m_abyOverrideEnable[byFace] &= static_cast<uint8_t>(~byMask);
    }
    // 0x10, 0x20, 0x40, 0x80 for faces 0-3 under module thermal dimming.
    uint8_t GetModuleThermalDimming() const
    {
        uint8_t byMask = 0;
        for (int i = 0; i < ZENTRION_FACES; i++)
            if (m_abyThermalDimming[i] != 0)
                byMask |= static_cast<uint8_t>(0x10 << i);
        return byMask;
    }

    uint8_t m_byDebugLevel = 0;
    uint8_t m_abyFansOn[ZENTRION_FACES] = {};
    uint8_t m_abyThermalDimming[ZENTRION_FACES] = {};
    uint8_t m_abyThermalRelief[ZENTRION_FACES] = {};
    uint8_t m_abyFansEnable[ZENTRION_FACES] = {};
    uint8_t m_abyOverrideEnable[ZENTRION_FACES] = {};
    uint8_t m_abyOverrideState[ZENTRION_FACES] = {};
};
