// DHCP renewal, the dynamic-DNS update and the link-local thread of the network manager, first
// form: the DHCP client never obtains a lease, so a DHCP start records a failed lease, no update
// is sent and no link-local address is claimed.
#include "FynEnet.h"

int CFynEnet::RenewDHCP(bool bStart)
{
    const UINT nStatus = bStart ? nx_dhcp_start(&m_Dhcp) : NX_DHCP_NOT_STARTED;
    if (nStatus != NX_SUCCESS)
    {
        m_bDhcpFailed = 1;
        return 0;
    }
    return 1;
}

void CFynEnet::StartDHCPRenewEvent() {}

int CFynEnet::DYN_DNS_Server_Request()
{
    return 0;
}

void AutoIP_Thread(ULONG_PTR)
{
    for (;;)
        tx_thread_suspend(tx_thread_identify());
}
