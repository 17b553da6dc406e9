// The schedule engine's default services: the global managers and the boot monitor.
#include "ScheduleServices.h"

#include "KestDataLinkLayer.h"
#include "Managers.h"
#include "content_time.h"
#include "mon_services.h"
#include "nx_ppc405_ether.h"

#include <string>

// Carries the schedule engine's requests to the global managers, the Ethernet driver and the boot
// monitor, keeping no state in the object itself. Beyond plain forwarding, a few methods map a
// counter number to its object, test network settings, consume the Kest receive flag or hold back
// a card flush. No lock is taken at this level.
int CScheduleServices::GetLocalTime(struct tm* pTime)
{
    return content_local_time(pTime);
}

uint32_t CScheduleServices::GetGMTime()
{
    // The clock takes standard time less the zone offset, so the daylight-saving change does not
    // make these seconds jump. With an offset of 120 minutes, 7200 s are subtracted.
    return content_gmt_seconds();
}

void CScheduleServices::SyncClock()
{
    // The clock adds the mains cycles since its last register read to a running total. Under a 50
    // or 60 Hz source it then sets the real-time clock to base time plus total / frequency: 1830
    // cycles at 60 Hz give 30 s, and the odd 30 cycles stay in the total. Under any other source
    // the real-time clock is left alone.
    g_Peripheral.m_Clock.SyncClock();
}

void CScheduleServices::Poll(uint8_t byDevice, uint32_t dwAddress, uint8_t byKind, uint8_t byData)
{
    g_Peripheral.Poll(byDevice, dwAddress, byKind, byData);
}

uint32_t CScheduleServices::GetInputWord()
{
    return g_Peripheral.m_dwInputWord;
}

int CScheduleServices::SetLightMode(bool bAutomatic, uint8_t byLevel, bool bPercent)
{
    return g_Peripheral.m_Light.SetMode(bAutomatic, byLevel, bPercent);
}

void CScheduleServices::GetDirectLight()
{
    g_Peripheral.m_Light.GetDirectLight();
}

uint16_t CScheduleServices::GetLightLevel()
{
    return g_Peripheral.m_Light.GetLightLevel();
}

int32_t CScheduleServices::GetCelsiusTemp()
{
    return g_Peripheral.m_Temperature.GetCelsiusTemp();
}

bool CScheduleServices::HasTemperatureReading()
{
    return g_Peripheral.m_Temperature.HasReading();
}

void CScheduleServices::UpdateConnectionStatus()
{
    g_Peripheral.m_Light.UpdateConnectionStatus();
    g_Peripheral.m_Temperature.UpdateConnectionStatus();
}

CCounter* CScheduleServices::GetCounter(uint8_t byNumber)
{
    // Numbers start at 1 while the array starts at 0, so 0 must be refused before the subtraction,
    // or the index would be -1.
    if (byNumber < 1 || byNumber > CPeripheral::kCounterCount)
        return nullptr;
    // Points into the global manager's own array: the caller works on the live counter and must
    // not delete it.
    return &g_Peripheral.m_Counters[byNumber - 1];
}

void CScheduleServices::ProcessDisplayThermals()
{
    g_ThermalDimmingManager.ProcessDisplayThermals();
}

void CScheduleServices::UpdateFanState()
{
    g_Peripheral.m_ZentrionThermalControl.UpdateFanState();
}

void CScheduleServices::SetDisplayMode(uint8_t byMode, uint8_t bySub, uint8_t bySource)
{
    g_Display.SetMode(byMode, bySub, bySource);
}

uint8_t CScheduleServices::GetDisplayMode()
{
    return g_Display.m_byMode;
}

uint8_t CScheduleServices::GetTestPattern()
{
    return g_Display.m_byTestPattern;
}

void CScheduleServices::ResetDisplayLoopCounter()
{
    g_Display.m_dwTickCount = 0;
}

int CScheduleServices::PollPhy()
{
    return nx_poll_phy();
}

int CScheduleServices::GetCableLengthCode()
{
    return nx_get_phy_estimated_cable_length();
}

bool CScheduleServices::IsDynDnsConfigured()
{
    return g_Enet.m_szDynDnsHost[0] != '\0' && g_Enet.m_szDynDnsUser[0] != '\0' &&
           g_Enet.m_szDynDnsPassword[0] != '\0';
}

bool CScheduleServices::IsRouterPingConfigured()
{
    return g_Enet.m_bUseRouter != 0;
}

int CScheduleServices::PingRouter()
{
    return g_Enet.PingRouter();
}

int CScheduleServices::GetRouterAddress()
{
    return g_Enet.GetRouterAddress();
}

int CScheduleServices::IsDynDnsUpdateNeeded()
{
    return g_Enet.IsDynDnsUpdateNeeded();
}

int CScheduleServices::DynDnsUpdate()
{
    return g_Enet.DYN_DNS_Update();
}

int CScheduleServices::DHCPRefresh()
{
    return g_Enet.DHCPRefresh();
}

bool CScheduleServices::TakeDataReceived()
{
    if (CKestDataLinkLayer::m_bDataReceived == 0)
        return false;
    // Looking consumes the flag: several frames between two looks count as one, and a second
    // caller would miss what the first one took.
    CKestDataLinkLayer::m_bDataReceived = 0;
    return true;
}

void CScheduleServices::FlushCard()
{
    // Without a ready card the request is dropped silently, not kept for later.
    if (g_SystemManager.IsCardReady())
        g_FileSystem_SD.media_flush();
}

void CScheduleServices::CheckAutoReboot(struct tm* pNow)
{
    g_SystemManager.CheckAutoReboot(pNow);
}

void CScheduleServices::DebugLog(const char* szText)
{
    // The text must not be null, since a std::string is built from it.
    g_Log.m_DebugLogger.Write(std::string(szText), false);
}

long CScheduleServices::FlashControl(int nRequest, long lArg1, long lArg2)
{
    return mon_tfsctrl(nRequest, lArg1, lArg2);
}

void CScheduleServices::EnableWatchdog(int nEnable)
{
    mon_enawatchdog(nEnable);
}

void CScheduleServices::StartCan()
{
    // The word stays valid for the whole run, as the monitor's CAN driver keeps it.
    static uint32_t s_dwCanArea = 0;
    mon_caninit(1, 6, 200, &s_dwCanArea);
    uint32_t dwId = 0;
    unsigned char byExtended = 0;
    unsigned char byLength = 0;
    unsigned char abyData[8] = {};
    // One receive call follows the start; whatever it puts into these locals is discarded on
    // return.
    mon_canrx(&dwId, &byExtended, &byLength, abyData);
}
