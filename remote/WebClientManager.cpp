// The web-client manager's start-up of the SNTP client.
#include "WebClientManager.h"

#include "Managers.h"

void CWebClientManager::Init_SNTP_Services()
{
    CClock& clock = g_Peripheral.m_Clock;
    if (clock.m_bSNTPEnabled != 0 && clock.m_szTimeServer1[0] != 0)
        clock.m_SNTPClient.Run();
}
