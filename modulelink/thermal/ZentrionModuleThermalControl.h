// Fans and module thermal flags of the Zentrion display model, a member of the peripheral
// aggregate. Per face: whether the module judgements want the fans on and whether they call for
// thermal dimming or relief; per fan zone (the same numbers as the faces): a mask of overrides
// other parts impose, the highest enabled bit deciding (1 the thermal manager, 2 the service
// console, 4 the display's fan test patterns). The periodic step applies one face per call.
#pragma once

#include <cstdint>

#define ZENTRION_FACES 4

class CZentrionModuleThermalControl
{
  public:
    CZentrionModuleThermalControl() {}
    virtual ~CZentrionModuleThermalControl() {}

    // Applies the fan state of the next face (0, 1, 2, 3, 0, ...): face 0 through the fan bit
    // of the module FIFO's status register, faces 1-3 through the display driver.
    void UpdateFanState();
    // Sets the mask in the zone's override enable byte and sets or clears it in its state byte;
    // a zone above 3 changes nothing.
    void EnableFanOverride(uint8_t byZone, uint8_t byMask, bool bOn)
    {
        if (byZone >= ZENTRION_FACES)
            return;
        m_abyOverrideEnable[byZone] |= byMask;
        m_abyOverrideState[byZone] = static_cast<uint8_t>(bOn ? (m_abyOverrideState[byZone] | byMask)
                                                            : (m_abyOverrideState[byZone] & ~byMask));
    }
    // Clears the mask from the zone's override enable byte (the state stays).
    void DisableFanOverride(uint8_t byZone, uint8_t byMask)
    {
        if (byZone < ZENTRION_FACES)
            m_abyOverrideEnable[byZone] &= static_cast<uint8_t>(~byMask);
    }
    // 1 when the judgements want the fans of any face on.
    uint8_t GetFansEnable() const
    {
        for (uint8_t byEnable : m_abyFansEnable)
            if (byEnable != 0)
                return 1;
        return 0;
    }
    // 0x10, 0x20, 0x40, 0x80 for faces 0-3 under module thermal dimming.
    uint8_t GetModuleThermalDimming() const { return Mask(m_abyThermalDimming, 0x10); }
    // 0x01, 0x02, 0x04, 0x08 for faces 0-3 under module thermal relief.
    uint8_t GetModuleThermalRelief() const { return Mask(m_abyThermalRelief, 0x01); }
    // The state the next UpdateFanState gives a face: the highest enabled override, else the
    // judgements' wish.
    bool WantedFanState(uint8_t byFace) const;

    uint8_t m_byDebugLevel = 0;
    uint8_t m_abyFansOn[ZENTRION_FACES] = {};
    uint8_t m_abyThermalDimming[ZENTRION_FACES] = {};
    uint8_t m_abyThermalRelief[ZENTRION_FACES] = {};
    uint8_t m_abyFansEnable[ZENTRION_FACES] = {};
    uint8_t m_abyOverrideEnable[ZENTRION_FACES] = {};
    uint8_t m_abyOverrideState[ZENTRION_FACES] = {};
    uint8_t m_byNextFace = 0; // the face the next step applies

  private:
    static uint8_t Mask(const uint8_t* pbyFlags, uint8_t byFirst)
    {
        uint8_t byMask = 0;
        for (int i = 0; i < ZENTRION_FACES; i++)
            if (pbyFlags[i] != 0)
                byMask |= static_cast<uint8_t>(byFirst << i);
        return byMask;
    }
};
