// Ethernet bring-up: looks at the PHY's link (resetting the Ethernet controller when the PHY
// cannot be read) and, with a link, starts the TCP/IP stack. Progress goes to the debug log.
#include "EthernetLink.h"

#include "Managers.h"
#include "nx_ppc405_ether.h"

#include <cstdio>

namespace
{

void LogLine(const char* szText)
{
    g_Log.m_DebugLogger.Write(szText, true);
}

void LogNumber(const char* szFormat, int nValue)
{
    char szText[256];
    snprintf(szText, sizeof szText, szFormat, nValue);
    g_Log.m_DebugLogger.Write(szText, true);
}

} // namespace

int Init_Ethernet_Link()
{
    int nStatus = nx_get_phy_link_status();
    if (nStatus < 0)
    {
        // The PHY did not answer: the controller's management interface may be hung.
        if (nx_reset_emac() != 0)
        {
            LogNumber("Ethernet Init: Error Resetting the EMAC registers. link status = %d\n", nStatus);
            return -1;
        }
        LogLine("Ethernet Init: Successfully reset the EMAC registers\n");
        nStatus = nx_get_phy_link_status();
    }
    // No cable (or still no PHY): tried again later, without a line each time.
    if (nStatus <= 0)
        return -3;

    LogLine("Ethernet Init: Valid Link Detected - Initializing NetX Stack\n");
    const int nResult = g_Enet.InitNX();
    if (nResult < 0)
    {
        LogNumber("Ethernet Init: stack failure = %d\n", nResult);
        return -2;
    }
    LogLine("Ethernet Init: stack initialized\n");
    return 0;
}
