// The thermal dimming manager's step.
#include "ThermalDimmingManager.h"

#include "Managers.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

// Indexed by face number, so the relief bits (0-3) use it directly and the dimming bits (4-7)
// after subtracting 4.
const char* const kFaceNames[4] = {"Primary", "Mirror1", "Mirror2", "Mirror3"};
// Half-width, in degrees, of the band around the end temperature in which CheckFans leaves an
// override as it is.
const int kFanMargin = 2;
const size_t kLogTextSize = 160;

} // namespace

// A number outside 1-3 must not index the temperature array; it reads as 0 degrees.
int CThermalDimmingManager::MlcTemperature(int nMlc)
{
    // MLC n of the module link is the one at address n; its face temperature is kept by address.
    if (nMlc < 1 || nMlc > 3)
        return 0;
    return g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.m_awFaceTemperature[nMlc];
}

// Formats into shared buffer 3 when it can be had, else on the stack. Text beyond 159 characters
// is cut and still terminated.
void CThermalDimmingManager::LogText(const char* pszFormat, ...)
{
    char szLocal[kLogTextSize];
    uint8_t* pbyShared = GetBuffer3();
    char* pszText = pbyShared != nullptr ? reinterpret_cast<char*>(pbyShared) : szLocal;
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(pszText, kLogTextSize, pszFormat, args);
    va_end(args);
    // The entry is written with buffer 3 given back: the log's lock (buffer 1) comes before it.
    if (pbyShared != nullptr)
    {
        // The text has to be copied out before the buffer goes back, since another user may
        // overwrite it from then on.
        memcpy(szLocal, pszText, kLogTextSize);
        PutBuffer3();
    }
    g_Log.AddEntry(THERMAL_LOG_TYPE, szLocal);
}

// A flag above 0xFFF means a condition has ended and is shifted back down to find its text. For
// example 0x200000 becomes 0x200, index 9, and is logged as MLC1 disabled, while 0x020 is index 5,
// dimming enabled for Mirror1. A flag mixing both halves, such as 0x1001, is refused with -1.
int CThermalDimmingManager::Log(uint32_t dwFlag)
{
    const int nExternal = g_Peripheral.m_Temperature.GetCelsiusTemp();
    const bool bCleared = dwFlag > THERMAL_CONDITION_BITS;
    const uint32_t dwBit = bCleared ? dwFlag >> THERMAL_OFF_SHIFT : dwFlag;
    const char* pszState = bCleared ? "disabled" : "enabled";
    // Exactly one bit of the condition range has a text.
    if (dwBit == 0 || (dwBit & (dwBit - 1)) != 0 || dwBit > THERMAL_CONDITION_BITS ||
        (bCleared && (dwFlag & THERMAL_CONDITION_BITS) != 0))
        return -1;
    int nIndex = 0;
    // Ends because the check above left exactly one bit set.
    while ((dwBit >> nIndex) != 1)
        nIndex++;
    if (nIndex < 4)
        LogText("Thermal relief %s %s mods External=%dC", pszState, kFaceNames[nIndex], nExternal);
    else if (nIndex < 8)
        LogText("Thermal dimming %s %s mods External=%dC", pszState, kFaceNames[nIndex - 4], nExternal);
    else if (nIndex == 8)
        LogText("Thermal dimming %s Controller=%dC External=%dC", pszState,
                static_cast<int>(m_nControllerTemperature), nExternal);
    else
        LogText("Thermal dimming %s MLC%d=%dC External=%dC", pszState, nIndex - 8, MlcTemperature(nIndex - 8),
                nExternal);
    return 0;
}

void CThermalDimmingManager::ValidateThresholds()
{
    // Cleared before the early return below, so the check runs once per request whichever way it
    // goes.
    m_bValidate = 0;
    // An inverted pair, say start 60 and end 75, is replaced as a whole by the constructor's
    // defaults; equal values pass. The comparison is signed, so a huge unsigned setting counts as
    // negative.
    if (End() > Start())
    {
        m_dwStartTemperature = 70;
        m_dwEndTemperature = 65;
        return;
    }
    if (Start() > 85)
        m_dwStartTemperature = 85;
    if (End() < 40)
        m_dwEndTemperature = 40;
}

void CThermalDimmingManager::ProcessDisplayThermals()
{
    if (m_bValidate != 0)
        ValidateThresholds();
    // Read once per step, so the fan check and the condition check judge the same value. Both run
    // before the brightness is touched, which lets a new condition act in the same step.
    m_nControllerTemperature = mon_gettemp();
    CheckFans();
    UpdateThermalFlags();
    if (g_Peripheral.m_Light.m_bThermalDimming != 0)
        ApplyThermalDimming();
    else if ((m_dwConditions & THERMAL_CONDITION_BITS) != 0)
        ActivateThermalDimming();
}

// Works around the end temperature, not the start, so with the defaults the fans are forced on
// before dimming begins. With an end of 65 the override is set from 68 up and released from 62
// down; from 63 to 67 it stays as it was. Releasing it leaves the zone to other overrides or the
// module judgements.
void CThermalDimmingManager::CheckFans()
{
    CZentrionModuleThermalControl& rFans = g_Peripheral.m_ZentrionThermalControl;
    for (uint8_t byZone = 0; byZone < 4; byZone++)
    {
        const int nTemperature = byZone == 0 ? m_nControllerTemperature : MlcTemperature(byZone);
        if (nTemperature > End() + kFanMargin)
            rFans.EnableFanOverride(byZone, THERMAL_FAN_OVERRIDE, true);
        else if (nTemperature < End() - kFanMargin)
            rFans.DisableFanOverride(byZone, THERMAL_FAN_OVERRIDE);
    }
}

// Returns what this step sees, without changing the active conditions. Module flags give an on or
// an off bit for each face. Temperatures between the thresholds give neither, so an active
// condition persists: with 70 and 65, 71 turns it on and only 64 turns it off. A check that is
// switched off reports nothing, which also leaves its conditions standing.
uint32_t CThermalDimmingManager::CheckDisplayComponents()
{
    uint32_t dwSeen = 0;
    if (m_bModuleCheck != 0)
    {
        const CZentrionModuleThermalControl& rModules = g_Peripheral.m_ZentrionThermalControl;
        const uint32_t dwRelief = rModules.GetModuleThermalRelief(),
                       dwDimming = rModules.GetModuleThermalDimming();
        for (uint32_t dwFace = 0; dwFace < 4; dwFace++)
        {
            const uint32_t dwReliefBit = 0x01u << dwFace, dwDimmingBit = 0x10u << dwFace;
            dwSeen |= (dwRelief & dwReliefBit) != 0 ? dwReliefBit : dwReliefBit << THERMAL_OFF_SHIFT;
            dwSeen |= (dwDimming & dwDimmingBit) != 0 ? dwDimmingBit : dwDimmingBit << THERMAL_OFF_SHIFT;
        }
    }
    if (m_bOnboardCheck != 0)
    {
        if (m_nControllerTemperature > Start())
            dwSeen |= THERMAL_CONTROLLER;
        else if (m_nControllerTemperature < End())
            dwSeen |= THERMAL_CONTROLLER << THERMAL_OFF_SHIFT;
    }
    if (m_bMlcCheck != 0)
        for (int nMlc = 1; nMlc <= 3; nMlc++)
        {
            // MLC 1, 2 and 3 give 0x200, 0x400 and 0x800.
            const uint32_t dwBit = THERMAL_CONTROLLER << nMlc;
            const int nTemperature = MlcTemperature(nMlc);
            if (nTemperature > Start())
                dwSeen |= dwBit;
            else if (nTemperature < End())
                dwSeen |= dwBit << THERMAL_OFF_SHIFT;
        }
    return dwSeen;
}

void CThermalDimmingManager::UpdateThermalFlags()
{
    uint32_t dwSeen = CheckDisplayComponents();
    // Old and new conditions are judged together, so relief also yields on the step in which
    // dimming ends, and can start no earlier than the next one.
    const uint32_t dwBoth = dwSeen | m_dwConditions;
    if ((dwBoth & THERMAL_DIMMING_BITS) != 0 && (dwBoth & THERMAL_RELIEF_BITS) != 0)
    {
        // Dimming goes further than relief: relief gives way.
        dwSeen &= ~THERMAL_RELIEF_BITS;
        for (uint32_t dwBit = 0x1; dwBit <= 0x8; dwBit <<= 1)
            if ((m_dwConditions & dwBit) != 0)
            {
                // Removed here and logged as over, so the relief off bits still in dwSeen find
                // nothing to clear below and no second entry is written.
                m_dwConditions &= ~dwBit;
                Log(dwBit << THERMAL_OFF_SHIFT);
            }
    }
    // Walks the 12 on bits first, then the 12 off bits. Only a real change gets past the tests, so
    // a lasting state is not logged every second.
    for (uint32_t dwBit = 0x1; dwBit <= (THERMAL_CONDITION_BITS << THERMAL_OFF_SHIFT); dwBit <<= 1)
    {
        if ((dwSeen & dwBit) == 0 || (m_dwConditions & dwBit) != 0)
            continue;
        if (dwBit <= THERMAL_CONDITION_BITS)
        {
            m_dwConditions = (m_dwConditions | dwBit) & ~(dwBit << THERMAL_OFF_SHIFT);
            Log(dwBit);
        }
        else if ((m_dwConditions & (dwBit >> THERMAL_OFF_SHIFT)) != 0)
        {
            m_dwConditions &= ~(dwBit >> THERMAL_OFF_SHIFT);
            Log(dwBit);
        }
    }
}

void CThermalDimmingManager::ActivateThermalDimming()
{
    CLight& rLight = g_Peripheral.m_Light;
    // Starting from the present brightness avoids a jump, and keeps that level if
    // DecreaseDimmingLevel finds it already at or below its limit.
    rLight.m_byReducedLevel = rLight.GetSignBrightness();
    rLight.m_bThermalDimming = 1;
    m_dwRelogCount = 0;
    DecreaseDimmingLevel();
}

void CThermalDimmingManager::ApplyThermalDimming()
{
    if ((m_dwConditions & THERMAL_CONDITION_BITS) == 0)
    {
        IncreaseDimmingLevel();
        return;
    }
    DecreaseDimmingLevel();
    // Counts only steps with a condition active; at 1800 all active conditions are logged again.
    // Activation restarts the count, a recovery under way does not.
    if (++m_dwRelogCount < THERMAL_RELOG_STEPS)
        return;
    for (uint32_t dwBit = 0x1; dwBit <= THERMAL_CONDITION_BITS; dwBit <<= 1)
        if ((m_dwConditions & dwBit) != 0)
            Log(dwBit);
    m_dwRelogCount = 0;
}

// Any dimming condition selects the lower limit, even if relief is active too. A brightness
// already at or under the limit is left alone, never raised, which also keeps the subtraction from
// wrapping at 0. The minimum is logged only on the step that arrives there, such as 7 to 6.
void CThermalDimmingManager::DecreaseDimmingLevel()
{
    CLight& rLight = g_Peripheral.m_Light;
    const uint32_t dwBrightness = rLight.GetSignBrightness();
    const int nExternal = g_Peripheral.m_Temperature.GetCelsiusTemp();
    if ((m_dwConditions & THERMAL_DIMMING_BITS) != 0)
    {
        if (dwBrightness <= THERMAL_MIN_DIMMING)
            return;
        rLight.m_byReducedLevel = static_cast<uint8_t>(dwBrightness - 1);
        if (dwBrightness - 1 == THERMAL_MIN_DIMMING)
            LogText("Thermal dimming minimum reached (%d) External=%dC", THERMAL_MIN_DIMMING, nExternal);
    }
    else if ((m_dwConditions & THERMAL_RELIEF_BITS) != 0)
    {
        if (dwBrightness <= m_dwReliefFloor)
            return;
        rLight.m_byReducedLevel = static_cast<uint8_t>(dwBrightness - 1);
        if (dwBrightness - 1 == m_dwReliefFloor)
            LogText("Thermal relief minimum reached (%d) External=%dC", static_cast<int>(m_dwReliefFloor),
                    nExternal);
    }
}

void CThermalDimmingManager::IncreaseDimmingLevel()
{
    CLight& rLight = g_Peripheral.m_Light;
    const uint32_t dwBrightness = rLight.GetSignBrightness();
    // The brightness the sign has without thermal dimming, within the configured range: a level
    // beyond the maximum is never reached, and thermal mode must still end.
    uint32_t dwNormal = rLight.GetMode() != 0 ? rLight.m_byAutoLevel : rLight.m_byManualLevel;
    if (dwNormal == 0)
        dwNormal = 1;
    if (dwNormal > rLight.m_byMaxBrightness)
        dwNormal = rLight.m_byMaxBrightness;
    // Applied last, so the minimum wins should the two limits conflict.
    if (dwNormal < rLight.m_byMinBrightness)
        dwNormal = rLight.m_byMinBrightness;
    if (dwBrightness < dwNormal)
    {
        rLight.m_byReducedLevel = static_cast<uint8_t>(dwBrightness + 1);
        return;
    }
    // Reached one call after the last step up: from 6 to a normal level of 100 takes 94 calls, and
    // the 95th ends thermal mode. It also ends at once if the normal level has dropped to the
    // reduced one or below.
    rLight.m_bThermalDimming = 0;
    m_dwConditions = 0;
}
