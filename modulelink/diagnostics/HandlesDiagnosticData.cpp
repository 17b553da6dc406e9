// Value access over the module diagnostics databases and the controller's own state.
#include "HandlesDiagnosticData.h"

#include "Display.h"
#include "FynDisplay.h"
#include "Managers.h"
#include "Peripheral.h"
#include "ScheduleManager.h"
#include "SystemManager.h"
#include "WebClientManager.h"
#include "mon_services.h"

#include <cstdio>
#include <cstring>

namespace
{

// Answers value requests by device type: controller types go to a table of numbered values
// gathered from the live objects, the others to whichever of the two module databases is in use.
// Controller values are either text, written straight to the caller's buffer, or numbers,
// collected in one variable and encoded at the end. The same class steers a target temperature:
// one step merges the ports' temperature records into totals, the next moves the target by the
// resulting average and a set of counters. The merge therefore has to run first, and the counters
// start again from zero after each adjustment.
const char kPartNumber[] = "RW7305916";
const int kVersion[3] = {3, 12, 4};

// Ids that name no value.
bool IsFailingId(uint16_t wId)
{
    switch (wId)
    {
    case 0:
    case 30:
    case 32:
    case 33:
    case 41:
    case 43:
    case 44:
    case 46:
    case 47:
    case 57:
    case 59:
    case 62:
    case 63:
    case 135:
    case 136:
        return true;
    default:
        break;
    }
    return (wId >= 23 && wId <= 26) || (wId >= 35 && wId <= 37) || (wId >= 97 && wId <= 130) ||
           (wId >= 148 && wId <= 154) || wId > 155;
}

// All formats take height, width and a product text in that order, and a new one must do the same.
// Depths not listed, 0 included, fall to RGB32K; at depth 4 the low bit of the config byte picks
// MONO16 over TRI64.
const char* SignTypeFormat(uint8_t byDepth, uint8_t byConfigByte)
{
    switch (byDepth)
    {
    case 1:
        return "%iX%iMONO1.%s.Fyn";
    case 2:
        return "%iX%iTRI3.%s.Fyn";
    case 3:
        return "%iX%iRGB8.%s.Fyn";
    case 4:
        return (byConfigByte & 1) != 0 ? "%iX%iMONO16.%s.Fyn" : "%iX%iTRI64.%s.Fyn";
    case 6:
        return "%iX%iMONO64.%s.Fyn";
    case 8:
        return "%iX%iTRI256.%s.Fyn";
    case 16:
        return "%iX%iRGB64K.%s.Fyn";
    case 24:
        return "%iX%iRGB16M.%s.Fyn";
    default:
        return "%iX%iRGB32K.%s.Fyn";
    }
}

} // namespace

// Starts on the older database, since m_bSarnik4Database is 0, and with a target of 34 that later
// adjustments move from.
CHandlesDiagnosticData::CHandlesDiagnosticData()
    : m_bSarnik4Database(0), m_aPortTemperature{}, m_TemperatureTotals{}, m_adwTargetCounters{},
      m_byTargetPointTemperature(34), m_bySpare(0)
{
}

uint32_t CHandlesDiagnosticData::GetDataBaseValue(uint16_t wUnit, uint16_t wIndex, uint8_t byDeviceType,
                                                  uint8_t byBlock, uint16_t wOffset, uint8_t byValueType,
                                                  uint8_t* pbyStatus, uint8_t* pbyValue, uint32_t dwValueSize)
{
    // Tested before the database choice, so controller values are available with either database.
    // Here wOffset carries the value id, while unit, index and block are ignored.
    if (byDeviceType >= DIAG_DEV_CONTROLLER_FIRST && byDeviceType <= DIAG_DEV_CONTROLLER_LAST)
        return GetCaddonelDatabaseValue(wOffset, byValueType, pbyStatus, pbyValue, dwValueSize);
    if (m_bSarnik4Database == 0)
    {
        // The older database knows device types 0-2; a higher one returns 0 with status and value
        // left as they were.
        if (byDeviceType <= DD_DEV_MODULE)
            return CDiagDatabase::GetDataBaseValue(wUnit, wIndex, byDeviceType, byBlock, wOffset, byValueType,
                                                   pbyStatus, pbyValue);
        return 0;
    }
    return CSarnik4DiagnosticsDBS::GetDataBaseValue(wUnit, wIndex, byDeviceType, byBlock, wOffset, byValueType,
                                                    pbyStatus, pbyValue);
}

// Returns 1 with the value written, or 0 when there is none. dwValueSize limits texts only: a
// number takes up to 4 bytes according to byValueType, so the buffer must have room for them.
uint32_t CHandlesDiagnosticData::GetCaddonelDatabaseValue(uint16_t wId, uint8_t byValueType, uint8_t* /*pbyStatus*/,
                                                          uint8_t* pbyValue, uint32_t dwValueSize)
{
    if (pbyValue == nullptr || IsFailingId(wId))
        return 0;
    // A size of 0 stands for the default text size, so a caller that passes 0 must provide a
    // buffer of at least that many bytes.
    const uint32_t dwSize = dwValueSize != 0 ? dwValueSize : DIAG_TEXT_DEFAULT_SIZE;
    char* szText = reinterpret_cast<char*>(pbyValue);
    // Cuts the text to dwSize - 1 characters plus the terminator. A null source, such as an unset
    // environment entry, becomes an empty string and still counts as a value.
    auto Text = [&](const char* szValue) -> uint32_t
    {
        snprintf(szText, dwSize, "%s", szValue != nullptr ? szValue : "");
        return 1;
    };

    CDisplayDriver& rDriver = g_Display.m_DisplayDriver;
    CConfig& rConfig = g_ConfigFile.m_Config;
    CLight& rLight = g_Peripheral.m_Light;
    CTemperature& rTemperature = g_Peripheral.m_Temperature;
    CClock& rClock = g_Peripheral.m_Clock;
    const CAutoUpdateHttpMetrics& rMetrics = g_WebClientManager.m_AutoUpdateHttpContext.m_Metrics;

    uint32_t dwValue = 0;
    switch (wId)
    {
    // Text values.
    case 1:
        return Text(rDriver.GetDisplayDriverVersion());
    case 2:
        return Text(mon_mrvversion());
    case 3:
        return Text(mon_getenv("ETHERADD"));
    case 7:
        return Text(mon_getenv("IPADD"));
    case 8:
        return Text(mon_getenv("NETMASK"));
    case 12:
        return Text(rConfig.m_szDisplayName);
    case 13:
        return Text(mon_getenv("GIPADD"));
    case 15:
    {
        // With no current message the request fails instead of returning an empty text. Id 16
        // treats a missing schedule the same way, whereas id 17 always answers, with NO in that
        // case.
        const char* szName = g_Display.GetCurrentMessageName(nullptr);
        return szName != nullptr && szName[0] != '\0' ? Text(szName) : 0;
    }
    case 16:
    {
        const char* szName = g_ScheduleManager.GetRunningSchedule();
        return szName != nullptr && szName[0] != '\0' ? Text(szName) : 0;
    }
    case 17:
    {
        const char* szName = g_ScheduleManager.GetRunningSchedule();
        return Text(szName != nullptr && szName[0] != '\0' ? "YES" : "NO");
    }
    case 20:
        // Builds "RW7305916-3.12.4" from the constants above.
        snprintf(szText, dwSize, "%s-%i.%i.%i", kPartNumber, kVersion[0], kVersion[1], kVersion[2]);
        return 1;
    case 21:
        // A sign 64 high and 128 wide at depth 24, without the product flag, reads
        // "64X128RGB16M.PLARN.Fyn".
        snprintf(szText, dwSize, SignTypeFormat(rConfig.m_byBitsPerPixel, rConfig.m_byColorType),
                 g_Display.GetHeight(), g_Display.GetWidth(), g_Display.m_bProductFlag == 1 ? "QV" : "PLARN");
        return 1;
    case 52:
    {
        // The gamma is held in hundredths and shown with one decimal, cut off and not rounded: 225
        // gives "2.2".
        const uint16_t wGamma = rConfig.m_wGamma;
        snprintf(szText, dwSize, "%d.%d", wGamma / 100, (wGamma % 100) / 10);
        return 1;
    }

    // Numbers.
    case 4:
        dwValue = rLight.GetLightLevel();
        break;
    case 5:
        // A negative temperature keeps its two's complement form through the cast: -5 read as a
        // byte value is 0xFB.
        dwValue = static_cast<uint32_t>(rTemperature.GetCelsiusTemp());
        break;
    case 6:
        dwValue = rDriver.GetType();
        break;
    case 9:
        dwValue = g_Display.m_byFrameRate;
        break;
    case 10:
        dwValue = rClock.m_byClockSource;
        break;
    case 11:
        dwValue = static_cast<uint32_t>(rDriver.GetMemoryMap(0));
        break;
    case 14:
        dwValue = static_cast<uint32_t>(g_Peripheral.m_Address.GetAddress());
        break;
    case 18:
    case 131:
    case 132:
        dwValue = rClock.GetGMTime(false);
        break;
    case 19:
        // The offset is multiplied as a signed number and added modulo 2^32, so a negative one
        // subtracts correctly: -300 takes 18000 off the time.
        dwValue = rClock.GetGMTime(false) + static_cast<uint32_t>(static_cast<int32_t>(rClock.GetTimeZoneOffset()) * 60);
        break;
    case 22:
        dwValue = static_cast<uint32_t>(rTemperature.GetTemperatureOffset());
        break;
    case 27:
    case 45:
        dwValue = 0;
        break;
    case 28:
        dwValue = rClock.m_bDaylightSavings;
        break;
    case 29:
        dwValue = rClock.IsDaylightSavings(nullptr) != 0 ? 1 : 0;
        break;
    case 31:
        dwValue = rLight.m_dwDisconnections;
        break;
    case 34:
        // Widened as a signed number first, so a negative offset survives in both the word and the
        // long form: -300 is sent as FE D4 or FF FF FE D4.
        dwValue = static_cast<uint32_t>(static_cast<int32_t>(rClock.GetTimeZoneOffset()));
        break;
    case 38:
        // Converts Celsius to Fahrenheit. Multiplying before dividing keeps the precision: 21
        // gives 189 / 5 = 37, plus 32 = 69.
        dwValue = static_cast<uint32_t>(mon_gettemp() * 9 / 5 + 32);
        break;
    case 39:
        dwValue = static_cast<uint32_t>(mon_tfsctrl(10, 0, 0));
        break;
    case 40:
        dwValue = static_cast<uint32_t>(mon_tfsctrl(2, 0, 0));
        break;
    case 42:
        dwValue = 1;
        break;
    case 48:
        dwValue = rLight.GetMode() != 0 ? 1 : 0;
        break;
    case 49:
        dwValue = rLight.GetSignBrightness();
        break;
    case 50:
        dwValue = rLight.m_byMaxBrightness;
        break;
    case 51:
        dwValue = rLight.m_byMinBrightness;
        break;
    case 53:
        dwValue = static_cast<uint32_t>(g_Display.GetWidth());
        break;
    case 54:
        dwValue = static_cast<uint32_t>(g_Display.GetHeight());
        break;
    case 55:
        dwValue = rConfig.m_wPP;
        break;
    case 56:
        dwValue = m_DisplayStatus.m_byCritical;
        break;
    case 58:
        // Reports 1 for a connected sensor and 3 for a missing one; id 60 uses the same pair for
        // the light sensor.
        dwValue = rTemperature.m_bConnected != 0 ? 1 : 3;
        break;
    case 60:
        dwValue = rLight.m_bConnected != 0 ? 1 : 3;
        break;
    case 61:
        dwValue = m_DisplayStatus.m_dwLevel;
        break;
    case 96:
        dwValue = rLight.m_bThermalDimming;
        break;
    case 133:
    case 134:
        // The media is touched only when the card is ready. A card that is not ready, or a failed
        // free-space query, reports 0 and still counts as a value.
        if (g_SystemManager.IsCardReady() != 0)
        {
            FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
            if (wId == 133)
            {
                ULONG dwFree = 0;
                if (fx_media_space_available(pMedia, &dwFree) == FX_SUCCESS)
                    dwValue = static_cast<uint32_t>(dwFree);
            }
            else
                dwValue = static_cast<uint32_t>(pMedia->fx_media_total_sectors * 512u);
        }
        break;
    case 137:
        dwValue = rMetrics.m_dwPollErrors;
        break;
    case 138:
        dwValue = rMetrics.m_dwLastPoll;
        break;
    case 139:
        dwValue = rMetrics.m_dwPollInterval;
        break;
    case 140:
        dwValue = rMetrics.m_dwDownloadErrors;
        break;
    case 141:
        dwValue = g_WebClientManager.m_bUpdateClientEnabled != 0 ? 1 : 0;
        break;
    case 142:
        dwValue = rMetrics.m_dwUpdateErrors;
        break;
    case 143:
        dwValue = rMetrics.m_dwSecurityErrors;
        break;
    case 144:
        dwValue = g_Peripheral.m_ZentrionThermalControl.GetFansEnable();
        break;
    case 145:
        dwValue = m_dwPollCycleCount;
        break;
    case 146:
    case 147:
    {
        // A module type whose low five bits select no row has no values.
        const ZENTRION_MOD_INFO* pInfo = ZentrionModInfo(g_Display.m_DisplayDriver.m_Diagnostic_Zentrion.m_byPrimaryModuleID);
        if (pInfo != nullptr)
            dwValue = wId == 146 ? pInfo->byValue8 : pInfo->byValue9;
        break;
    }
    case 155:
        dwValue = static_cast<uint32_t>(g_DirectoryFile.m_Cache.m_nCount);
        break;
    default:
        if (wId >= 64 && wId <= 95)
        {
            // Ids 64-95 cover 4 ports with 8 counters each: id 77 is 13 past the start, so port 1,
            // counter 5.
            const uint32_t dwPort = (wId - 64u) / 8u, dwCounter = (wId - 64u) % 8u;
            CSK4DiagSCB status{};
            // The counter number picks a 32-bit word by its place in the status block, so the
            // order of that block's first eight words fixes the meaning of these ids. A port
            // without a status gives 0.
            if (GetPortStatus(dwPort, status, false) != 0)
                dwValue = reinterpret_cast<const uint32_t*>(&status)[dwCounter];
            break;
        }
        return 0;
    }

    // Both sets of value-type codes are accepted. Numbers go out big-endian and are cut to the
    // requested width: 0x1234 is 34 as a byte and 12 34 as a word. Any other type writes nothing,
    // yet the call returns 1.
    switch (byValueType)
    {
    case SK4_VT_BYTE:
    case DIAG_VT_BYTE:
        pbyValue[0] = static_cast<uint8_t>(dwValue);
        break;
    case SK4_VT_WORD:
    case DIAG_VT_WORD:
        pbyValue[0] = static_cast<uint8_t>(dwValue >> 8);
        pbyValue[1] = static_cast<uint8_t>(dwValue);
        break;
    case SK4_VT_LONG:
    case DIAG_VT_LONG:
        for (int i = 0; i < 4; i++)
            pbyValue[i] = static_cast<uint8_t>(dwValue >> (24 - 8 * i));
        break;
    default:
        break;
    }
    return 1;
}

// Weights each port's average by its sample count, so that busy ports count for more: 40 over 10
// samples and 50 over 30 give 1900 / 40 = 47.
uint32_t CHandlesDiagnosticData::Accumulate_Diagnostics_Data()
{
    int32_t nSum = 0;
    uint32_t dwFirst = 0, dwSamples = 0, dwLast = 0;
    // Opposite extremes, so the first port with samples replaces both. When no port has any, these
    // values stay in the totals.
    int8_t chMax = -128, chMin = 127;
    for (uint32_t p = 0; p < m_dwPorts && p < 4; p++)
    {
        DIAG_PORT_TEMPERATURE& r = m_aPortTemperature[p];
        if (IsOutputEnabled(p) == 0)
        {
            // A disabled port has its record reset, so old readings do not come back into the
            // totals when the output is enabled again.
            r = {127, -128, 127, 0, 0, 0};
            continue;
        }
        if (r.wSamples != 0)
        {
            nSum += static_cast<int32_t>(r.chAverage) * r.wSamples;
            dwFirst += r.wFirst;
            dwSamples += r.wSamples;
            if (r.chMaximum > chMax)
                chMax = r.chMaximum;
            if (r.chMinimum < chMin)
                chMin = r.chMinimum;
        }
        // Added for any enabled port, even one without samples, unlike the sums above.
        dwLast += r.wLast;
    }
    m_TemperatureTotals.wFirst = static_cast<uint16_t>(dwFirst);
    m_TemperatureTotals.wSamples = static_cast<uint16_t>(dwSamples);
    m_TemperatureTotals.wLast = static_cast<uint16_t>(dwLast);
    m_TemperatureTotals.chMaximum = chMax;
    m_TemperatureTotals.chMinimum = chMin;
    const uint16_t wTotal = static_cast<uint16_t>(dwSamples);
    // 127 marks the absence of an average and also avoids dividing by zero;
    // Calculate_New_Target_Point_Temperature tests for it.
    m_TemperatureTotals.chAverage = wTotal != 0 ? static_cast<int8_t>(nSum / static_cast<int32_t>(wTotal)) : 127;
    return 0;
}

// Moves the target a step up or down by comparing the counters with a goal. It takes the average
// from m_TemperatureTotals, so Accumulate_Diagnostics_Data must have filled that beforehand.
uint32_t CHandlesDiagnosticData::Calculate_New_Target_Point_Temperature()
{
    const int32_t nAverage = m_TemperatureTotals.chAverage;
    int32_t nTarget = m_byTargetPointTemperature;
    if (nAverage == 127)
        nTarget = 48; // no temperature
    else if (nTarget == 127)
        nTarget = nAverage;
    else
    {
        // The goal: the share of the counted samples that the light object's over-temperature
        // dimming aims at (64-bit, so no count wraps it).
        const CLight& light = g_Peripheral.m_Light;
        // Counter 1 is left out of the sum and serves only in the comparison below. With counters
        // 0, 2 and 3 at 60, 20 and 20 and a goal of 25 percent, qwGoal is 25.
        const uint64_t qwGoal = (static_cast<uint64_t>(m_adwTargetCounters[0]) + m_adwTargetCounters[3] +
                                 m_adwTargetCounters[2]) *
                                light.m_dwModuleTempGoalPercent / 100;
        const uint64_t qwC1 = m_adwTargetCounters[0], qwC2 = m_adwTargetCounters[1];
        if (qwGoal > 0xFFFF)
            mon_printf("Error!!, to large a target Goal\n\r");
        else if (light.m_dwModuleTempOffset != 0 || (qwC1 > qwGoal && qwC2 > qwGoal))
        {
            // The step is taken only if the target stays at 125 or below, clear of the marker 127:
            // 122 becomes 125, while 123 stays. The smaller step below keeps the same ceiling.
            if (126 - nTarget > 3)
                nTarget += 3;
        }
        else if (qwC1 > qwGoal)
        {
            if (126 - nTarget > 1)
                nTarget += 1;
        }
        else if (qwC1 < qwGoal && nTarget > 0)
            nTarget -= 1;
    }
    m_byTargetPointTemperature = static_cast<uint8_t>(nTarget);
    // Cleared on every path, even without an average, so that the next call judges only what was
    // counted since this one.
    memset(m_adwTargetCounters, 0, sizeof m_adwTargetCounters);
    return 0;
}
