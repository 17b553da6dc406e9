// The firmware's binding of the screens to the neighbouring subsystems: module health flags from
// the Zentrion module diagnostics and the module link, fan overrides to the Zentrion fan control.
// Where a neighbour does not offer a value yet, its binding gives the neutral one: an address
// counts as obtained once the DHCP start-up has passed, the DHCP client counts as failed (as it is
// until it holds an address), and the modem as set up.
#include "ScreenServices.h"

#include "Managers.h"
#include "nx_ppc405_ether.h"

uint32_t CScreenServices::GetZentrionHealthFlags(unsigned int nRow, unsigned int nColumn)
{
    return g_Display.m_DisplayDriver.m_Diagnostic_Zentrion.GetHealthFlags(nRow, nColumn);
}

uint32_t CScreenServices::GetLinkHealthFlags(unsigned int nFace, unsigned int nIndex)
{
    return g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.GetHealthFlags(nFace, nIndex);
}

void CScreenServices::EnableFanOverride(uint8_t byZone, uint8_t byMask, uint8_t byOn)
{
    g_Peripheral.m_ZentrionThermalControl.EnableFanOverride(byZone, byMask, byOn != 0);
}

uint32_t CScreenServices::GetMLCConfigStatus(unsigned int nIndex)
{
    return g_DiagDB.GetMLCsConfigStatus(0, nIndex);
}

bool CScreenServices::IsLinkUp()
{
    return nx_poll_phy() > 0;
}

bool CScreenServices::IsStaticAddress()
{
    return g_Enet.m_bDhcpInUse == 0 && g_Enet.m_dwIpAddress != 0;
}

uint32_t CScreenServices::GetCurrentAddress()
{
    // A DHCP or link-local address is the one the IP instance holds.
    return g_Enet.m_bDhcpInUse != 0 ? g_Enet.IpInstance()->nx_ip_address : g_Enet.m_dwIpAddress;
}

bool CScreenServices::IsAddressObtained()
{
    return g_Enet.m_bAddressValid != 0;
}

bool CScreenServices::IsDhcpFailed()
{
    return g_Enet.m_bDhcpFailed != 0;
}

const char* CScreenServices::GetHostName()
{
    return g_Enet.m_szHostName;
}

bool CScreenServices::IsAuthenticationOn()
{
    return g_Enet.m_bAuthentication != 0;
}

uint8_t CScreenServices::GetSoftwareAddress()
{
    return g_Peripheral.m_Address.m_byConfiguredAddress;
}

const CCommEntry* CScreenServices::GetPortEntry(int nIndex)
{
    return g_Comm.GetEntry(nIndex);
}

bool CScreenServices::IsModemFailed()
{
    return g_Comm.m_bModemPresent == 0;
}

void CScreenServices::WriteServiceConsole(const char* pszText)
{
    g_Comm.m_MonitorSerialStack.WriteString(pszText);
}

uint8_t CScreenServices::GetClockSource()
{
    return g_Peripheral.m_Clock.m_byClockSource;
}

uint8_t CScreenServices::GetEffectiveClockSource()
{
    return g_Peripheral.m_Clock.m_byCurrentClockSource;
}

uint8_t CScreenServices::GetLineFrequency()
{
    return g_Peripheral.m_Clock.m_byLineFrequency;
}

CScreenServices& CScreenServices::Default()
{
    static CScreenServices s_Services;
    return s_Services;
}
