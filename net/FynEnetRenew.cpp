// DHCP start, renewal, refresh and fall-back of the network manager. The dynamic-DNS update and
// the link-local thread are not built yet: no update is sent and no link-local address is
// claimed.
#include "FynEnet.h"

#include "Managers.h"
#include "mon_services.h"

#include <cstring>
#include <ctime>

namespace
{

uint32_t LocalSeconds()
{
    return g_Peripheral.m_Clock.GetLocalTime(false);
}

bool DynDnsSet(const CFynEnet& enet)
{
    return enet.m_szDynDnsHost[0] != '\0' && enet.m_szDynDnsUser[0] != '\0' &&
           enet.m_szDynDnsPassword[0] != '\0';
}

} // namespace

int CFynEnet::RenewDHCP(bool bStart)
{
    int nErrors = 0;
    if (bStart)
    {
        const UINT nStatus = nx_dhcp_start(&m_Dhcp);
        if (nStatus != NX_SUCCESS)
        {
            mon_printf("DHCP Start Error - %d\n", static_cast<int>(nStatus));
            nErrors = 1;
        }
    }
    else
    {
        const UINT nStatus = nx_dhcp_force_renew(&m_Dhcp);
        if (nStatus != NX_SUCCESS && nStatus != TX_RESUME_ERROR)
        {
            mon_printf("DHCP Renew Error - %d\n", static_cast<int>(nStatus));
            nErrors = 1;
        }
    }
    ULONG dwActual = 0;
    const UINT nResolved = nx_ip_status_check(&m_IP, NX_IP_ADDRESS_RESOLVED, &dwActual, 2000);
    if (nResolved != NX_SUCCESS)
    {
        mon_printf("address failed-%d\n", static_cast<int>(nResolved));
        nErrors++;
    }
    if (nErrors > 0)
    {
        mon_printf("failed to resolve address\n");
        m_bDhcpFailed = 1;
        return 0;
    }

    if (m_abPrimaryDns[0] == 0 && m_abPrimaryDns[1] == 0 && m_abPrimaryDns[2] == 0 && m_abPrimaryDns[3] == 0)
    {
        UINT nStatus = NX_SUCCESS;
        int nTries = 0;
        for (; nTries < 50; nTries++)
        {
            UINT nSize = sizeof m_abDhcpDnsList;
            nStatus = nx_dhcp_user_option_retrieve(&m_Dhcp, 6, m_abDhcpDnsList, &nSize);
            if (nStatus == NX_SUCCESS)
                break;
            tx_thread_sleep(50);
        }
        if (nTries == 50)
        {
            mon_printf("Failed to retrieve DNS address from dhcp response-%d\n", static_cast<int>(nStatus));
            nErrors++;
        }
    }
    uint8_t abRenew[20] = {};
    UINT nSize = sizeof abRenew;
    const UINT nStatus = nx_dhcp_user_option_retrieve(&m_Dhcp, 58, abRenew, &nSize);
    if (nStatus != NX_SUCCESS)
    {
        mon_printf("failed to retrieve renewal time-%d\n", static_cast<int>(nStatus));
        nErrors++;
    }
    if (nErrors > 0)
    {
        mon_printf("failed to retrieve options\n");
        const uint8_t abFiveMinutes[4] = {0, 0, 1, 44};
        SetRenewTime(abFiveMinutes);
        return 0;
    }
    SetRenewTime(abRenew);
    m_bDhcpFailed = 0;
    m_bAddressValid = 1;
    return 1;
}

void CFynEnet::SetRenewTime(const uint8_t* pbySeconds)
{
    const uint32_t dwNow = LocalSeconds();
    const uint32_t dwSeconds = (static_cast<uint32_t>(pbySeconds[0]) << 24) |
                               (static_cast<uint32_t>(pbySeconds[1]) << 16) |
                               (static_cast<uint32_t>(pbySeconds[2]) << 8) | pbySeconds[3];
    if (dwSeconds == 0)
    {
        m_bDhcpFailed = 1;
        m_lRenewTime = static_cast<int32_t>(dwNow + 60);
    }
    else
        m_lRenewTime = static_cast<int32_t>(dwNow + dwSeconds);
}

void CFynEnet::StartDHCPRenewEvent()
{
    const uint32_t dwNow = LocalSeconds();
    struct tm oNow = {};
    g_Peripheral.m_Clock.ConvertSecondsToStruct(dwNow, &oNow);
    // Without a set clock there is no renewal stamp, but a failed lease still falls back.
    const bool bClockSet = oNow.tm_year + 1900 >= 2002;
    if (!bClockSet)
    {
        mon_printf("need to set time\n");
        m_lRenewTime = 0;
    }
    if (!m_bDhcpFailed)
        return;
    nx_dhcp_stop(&m_Dhcp);
    if (bClockSet)
        m_lRenewTime = static_cast<int32_t>(dwNow + 300);
    if (m_dwIpAddress == 0)
        tx_thread_resume(&m_AutoIpThread);
    else
        nx_ip_address_set(&m_IP, m_dwIpAddress, m_dwNetMask);
}

void CFynEnet::ReleaseDHCP()
{
    const UINT nStatus = nx_dhcp_stop(&m_Dhcp);
    if (nStatus != NX_SUCCESS)
    {
        m_bDhcpFailed = 1;
        char szText[40];
        snprintf(szText, sizeof szText, "DHCP STOP ERROR-%d", static_cast<int>(nStatus));
        g_Log.AddEntry(13, szText);
    }
    m_IP.nx_ip_address = 0;
}

int CFynEnet::DHCPRefresh()
{
    if (m_bDhcpFailed)
        ReleaseDHCP();
    RenewDHCP(m_bDhcpFailed != 0);
    StartDHCPRenewEvent();
    if (Init_DNS_Client() == 1 && DynDnsSet(*this))
        DYN_DNS_Server_Request();
    return 0;
}

int CFynEnet::DYN_DNS_Server_Request()
{
    return 0;
}

void AutoIP_Thread(ULONG_PTR)
{
    for (;;)
        tx_thread_suspend(tx_thread_identify());
}
