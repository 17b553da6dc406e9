// The Zentrion fan step.
#include "ZentrionModuleThermalControl.h"

#include "Diagnostic_Zentrion.h"
#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"

// Lower override bits have no say once a higher one is enabled: with enable 0x05 and state 0x01,
// bit 0x04 decides and the fans stay off. A face out of range counts as off.
bool CZentrionModuleThermalControl::WantedFanState(uint8_t byFace) const
{
    if (byFace >= ZENTRION_FACES)
        return false;
    const uint8_t byEnable = m_abyOverrideEnable[byFace];
    if (byEnable == 0)
        return m_abyFansEnable[byFace] != 0;
    uint8_t byHighest = 0x80;
    // Terminates because byEnable is known to be non-zero here.
    while ((byEnable & byHighest) == 0)
        byHighest >>= 1;
    return (m_abyOverrideState[byFace] & byHighest) != 0;
}

// Handles a single face, so a changed override or judgement can take up to four calls to reach its
// fans.
void CZentrionModuleThermalControl::UpdateFanState()
{
    // An index out of range restarts at face 0 before it is used on the arrays.
    const uint8_t byFace = m_byNextFace < ZENTRION_FACES ? m_byNextFace : 0;
    const uint8_t byEnable = m_abyOverrideEnable[byFace], byState = m_abyOverrideState[byFace];
    const bool bOn = WantedFanState(byFace);
    if (byEnable != 0 && m_byDebugLevel > 0)
        mon_printf("%s[%d] Fans Because Of An Override Condition Enable:0x%02x State:0x%02x\r\n",
                   bOn ? "Enable" : "Disable", byFace, byEnable, byState);
    if (m_byDebugLevel >= 2)
        mon_printf("Face[%d]; Actual:0x%02x Fans:0x%02x EnableMask:0x%02x StateMask:0x%02x\r\n", byFace, bOn ? 1 : 0,
                   m_abyFansEnable[byFace], byEnable, byState);
    m_abyFansOn[byFace] = bOn ? 1 : 0;
    if (byFace == 0)
    {
        // The fan bit is the register's only stored bit; the reset bit is left 0, so the
        // module FIFOs are not touched.
        bus_write32(ZENTRION_FIFO_STATUS, bOn ? ZENTRION_STATUS_FANS : 0u);
    }
    else if (bOn)
        g_Display.m_DisplayDriver.Enable_Fans(byFace);
    else
        g_Display.m_DisplayDriver.Disable_Fans(byFace);
    m_byNextFace = static_cast<uint8_t>((byFace + 1) % ZENTRION_FACES);
}
