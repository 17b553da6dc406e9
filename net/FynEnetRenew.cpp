// DHCP start, renewal, refresh and fall-back of the network manager, the link-local watch
// ("thread 2"), the router watch and the dynamic-DNS update with its log file IP_LOG.dat.
#include "FynEnet.h"

#include "Managers.h"
#include "mon_services.h"
#include "own_flash_files.h"
#include "nx_ppc405_ether.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

uint32_t LocalSeconds()
{
    return g_Peripheral.m_Clock.GetLocalTime(false);
}

// IP_LOG.dat: one "address&seconds\n\r" line per update, in a fixed-size flash file.
const char kIpLogName[] = "IP_LOG.dat";
constexpr int kIpLogSize = 20000;
constexpr uint8_t kErased = 0xFF;
// An update is due again this long after the last one (not quite 28 days).
constexpr uint32_t kUpdatePeriod = 2419000;
// The longest address text taken from the check page.
constexpr size_t kMaxAddressText = 25;

void LogStatus(unsigned char byType, const char* szFormat, int nStatus)
{
    char szText[64];
    snprintf(szText, sizeof szText, szFormat, nStatus);
    g_Log.AddEntry(byType, szText);
}

void FormatAddress(char* szOut, size_t nSize, const uint8_t* pAddress)
{
    snprintf(szOut, nSize, "%d.%d.%d.%d", pAddress[0], pAddress[1], pAddress[2], pAddress[3]);
}

bool IpLogUsable(const tfshdr* pHeader)
{
    return pHeader != nullptr && tfshdr_size(pHeader) == kIpLogSize;
}

// Creates IP_LOG.dat anew, erased: false (logged) when the flash refuses.
bool CreateIpLog()
{
    if (flash_add_own(OwnFlash::IpLog, kIpLogName, "i", nullptr, static_cast<uint32_t>(kIpLogSize)) !=
        FlashWrite::Stored)
    {
        g_Log.AddEntry(18, "TFS ADD ERROR");
        return false;
    }
    return true;
}

// IP_LOG.dat as it is now, created anew when it is missing or of another size. Looked up only
// when it is written: a header taken before the update's exchange (seconds of waiting) could be
// of a file deleted or replaced meanwhile, whose memory a new file may have been given.
void EnsureIpLog()
{
    if (!IpLogUsable(mon_tfsstat(kIpLogName)))
        CreateIpLog();
}

// Appends the address with the local time; the status of the flash's append.
int AppendIpLog(const char* szAddress)
{
    char szLine[48];
    const int nLength = snprintf(szLine, sizeof szLine, "%s&%d\n\r", szAddress,
                                 static_cast<int>(LocalSeconds()));
    return mon_tfsipmod(kIpLogName, szLine, -1, nLength);
}

// Ends an exchange of the HTTP client: content not read is given back, the connection closed,
// the client ready for the next one.
void EndExchange(NX_HTTP_CLIENT* pClient)
{
    if (pClient->nx_http_client_id != NX_HTTP_ID)
        return;
    if (pClient->nx_http_client_first_packet != nullptr)
    {
        nx_packet_release(pClient->nx_http_client_first_packet);
        pClient->nx_http_client_first_packet = nullptr;
    }
    nx_tcp_socket_disconnect(&pClient->nx_http_client_socket, 100);
    nx_tcp_client_socket_unbind(&pClient->nx_http_client_socket);
    pClient->nx_http_client_state = NX_HTTP_CLIENT_STATE_READY;
}

// The provider's reply words and their event-log texts (compared on five characters).
struct ReplyWord
{
    const char* szWord;
    const char* szText;
};
const ReplyWord kReplyWords[] = {
    {"badsy", "badsys"}, {"badag", "badagent"}, {"!dona", "!donator"}, {"badau", "badauth"},
    {"notfq", "notfqdn"}, {"nohos", "nohost"},  {"!your", "!yours"},   {"abuse", "abuse"},
    {"numho", "numhost"}, {"dnser", "dnserr"},
};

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
            uint8_t abList[sizeof m_abDhcpDnsList] = {};
            UINT nSize = sizeof abList;
            nStatus = nx_dhcp_user_option_retrieve(&m_Dhcp, 6, abList, &nSize);
            if (nStatus == NX_SUCCESS)
            {
                // The list is this reply's whole addresses alone: servers of an earlier, longer
                // list must not stay behind them.
                memset(m_abDhcpDnsList, 0, sizeof m_abDhcpDnsList);
                memcpy(m_abDhcpDnsList, abList, nSize - nSize % 4);
                break;
            }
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
    ULONG dwServer = 0;
    const int nFound = dns_host_by_name_get(DYN_DNS_UPDATE_HOST, &dwServer, 200);
    if (nFound != 0)
    {
        LogStatus(14, "DNS GET ERROR-%d", nFound);
        return 0;
    }
    m_dwDynDnsServer = dwServer;
    if (m_HttpClient.nx_http_client_id != NX_HTTP_ID)
    {
        const UINT nStatus = nx_http_client_create(&m_HttpClient, "Fyn DNS Update Client", &m_IP, &m_PacketPool, 570);
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(15, "CLIENT CREATE ERROR-%d", static_cast<int>(nStatus));
            return 0;
        }
    }
    const ULONG dwOwn = m_IP.nx_ip_address;
    m_abPublicIp[0] = static_cast<uint8_t>(dwOwn >> 24);
    m_abPublicIp[1] = static_cast<uint8_t>(dwOwn >> 16);
    m_abPublicIp[2] = static_cast<uint8_t>(dwOwn >> 8);
    m_abPublicIp[3] = static_cast<uint8_t>(dwOwn);
    if (m_bUseRouter)
        GetRouterAddress();
    if (IsDynDnsUpdateNeeded() == 1)
        DYN_DNS_Update();
    return 1;
}

int CFynEnet::PingRouter()
{
    const ULONG dwPublic = (static_cast<ULONG>(m_abPublicIp[0]) << 24) | (static_cast<ULONG>(m_abPublicIp[1]) << 16) |
                           (static_cast<ULONG>(m_abPublicIp[2]) << 8) | m_abPublicIp[3];
    char szData[] = "ROUTER";
    NX_PACKET* pResponse = nullptr;
    if (nx_icmp_ping(&m_IP, dwPublic, szData, 6, &pResponse, 100) != NX_SUCCESS)
        return 0;
    if (pResponse != nullptr)
        nx_packet_release(pResponse);
    return 1;
}

int CFynEnet::GetRouterAddress()
{
    ULONG dwPage = 0;
    const int nFound = dns_host_by_name_get(DYN_DNS_CHECK_HOST, &dwPage, 200);
    if (nFound != 0)
    {
        LogStatus(14, "DNS GET ERROR-%d", nFound);
        return 0;
    }
    // The page's own host goes in the Host line; the one-digit account is what the page asks.
    char szReply[6] = {};
    const UINT nStatus = _nx_http_client_get_start_host(&m_HttpClient, dwPage, DYN_DNS_CHECK_HOST,
                                                        "http://" DYN_DNS_CHECK_HOST, nullptr, 0, "1", "1", 400,
                                                        szReply);
    if (nStatus != NX_SUCCESS)
    {
        EndExchange(&m_HttpClient);
        LogStatus(15, "CheckIp_Get Error-%d", static_cast<int>(nStatus));
        return 0;
    }
    // The page's content, as far as it comes in packets (a small page is one).
    char szPage[1024];
    size_t nPage = 0;
    NX_PACKET* pPacket = nullptr;
    UINT nRead = nx_http_client_get_packet(&m_HttpClient, &pPacket, 200);
    if (nRead != NX_SUCCESS)
    {
        EndExchange(&m_HttpClient);
        LogStatus(14, "CheckIp_Get_Packet Error-%d", static_cast<int>(nRead));
        return 0;
    }
    while (nRead == NX_SUCCESS && pPacket != nullptr)
    {
        for (NX_PACKET* p = pPacket; p != nullptr && nPage < sizeof szPage - 1; p = p->nx_packet_next)
        {
            size_t n = static_cast<size_t>(p->nx_packet_append_ptr - p->nx_packet_prepend_ptr);
            n = std::min(n, sizeof szPage - 1 - nPage);
            memcpy(szPage + nPage, p->nx_packet_prepend_ptr, n);
            nPage += n;
        }
        nx_packet_release(pPacket);
        pPacket = nullptr;
        if (nPage >= sizeof szPage - 1)
            break;
        nRead = nx_http_client_get_packet(&m_HttpClient, &pPacket, 200);
    }
    szPage[nPage] = '\0';
    EndExchange(&m_HttpClient);

    // "...Address: 10.77.0.1<...": the text after "ress: " up to the next '<' (at most 25
    // characters), parsed aside so that a malformed one changes nothing.
    const char* pMatch = nullptr;
    for (size_t i = 0; i + 5 <= nPage && pMatch == nullptr; i++)
        if (memcmp(szPage + i, "ress:", 5) == 0)
            pMatch = szPage + i;
    char szAddress[kMaxAddressText + 1] = {};
    if (pMatch != nullptr && static_cast<size_t>(pMatch - szPage) + 6 <= nPage)
    {
        const char* pText = pMatch + 6;
        size_t n = 0;
        while (n < kMaxAddressText && pText[n] != '\0' && pText[n] != '<')
            n++;
        memcpy(szAddress, pText, n);
    }
    uint8_t abAddress[4];
    if (Address_to_long(szAddress, abAddress) == 0)
        memcpy(m_abPublicIp, abAddress, sizeof m_abPublicIp);
    else
        mon_printf("Router Address Error!\n\r");
    return 1;
}

int CFynEnet::IsDynDnsUpdateNeeded()
{
    char szAddress[20];
    FormatAddress(szAddress, sizeof szAddress, m_abPublicIp);
    const tfshdr* pHeader = mon_tfsstat(kIpLogName);
    if (!IpLogUsable(pHeader))
        return 1;
    const unsigned char* pData = tfshdr_data(pHeader);
    if (pData == nullptr)
        return 1;
    int nEnd = 0;
    while (nEnd < kIpLogSize && pData[nEnd] != kErased)
        nEnd++;
    if (nEnd < 3)
        return 1;
    // The last line: back from before its "\n\r" to the previous line's end, at most 35
    // characters.
    int nStart = nEnd - 3;
    for (int nSteps = 0; nStart > 0 && nSteps < 35 && pData[nStart - 1] != '\n' && pData[nStart - 1] != '\r';
         nSteps++)
        nStart--;
    int nAmpersand = -1;
    for (int i = 0; i < 41 && nStart + i < nEnd; i++)
        if (pData[nStart + i] == '&')
        {
            nAmpersand = i;
            break;
        }
    if (nAmpersand < 0)
    {
        g_Log.AddEntry(11, "Error, IP_Log-Please Delete file");
        return 1;
    }
    if (static_cast<size_t>(nAmpersand) != strlen(szAddress) ||
        memcmp(pData + nStart, szAddress, static_cast<size_t>(nAmpersand)) != 0)
        return 1;
    uint64_t qwLast = 0;
    for (int i = nStart + nAmpersand + 1; i < nEnd && pData[i] >= '0' && pData[i] <= '9' && qwLast < 0xFFFFFFFFull;
         i++)
        qwLast = qwLast * 10 + static_cast<uint64_t>(pData[i] - '0');
    return LocalSeconds() > qwLast + kUpdatePeriod ? 1 : 0;
}

int CFynEnet::DYN_DNS_Update()
{
    char szReply[6] = {};
    char szAddress[20];
    FormatAddress(szAddress, sizeof szAddress, m_abPublicIp);
    char szResource[200];
    snprintf(szResource, sizeof szResource, "/nic/update?system=dyndns&hostname=%s&myip=%s&wildcard=NOCHG",
             m_szDynDnsHost, szAddress);
    const UINT nStatus = _nx_http_client_get_start_DNS(&m_HttpClient, m_dwDynDnsServer, szResource, nullptr, 0,
                                                       m_szDynDnsUser, m_szDynDnsPassword, 400, szReply);
    EndExchange(&m_HttpClient);
    if (szReply[0] == '\0')
    {
        LogStatus(15, "GET_START ERROR-%d", static_cast<int>(nStatus));
        return 0;
    }
    if (strncmp(szReply, "good", 4) == 0)
    {
        EnsureIpLog();
        if (AppendIpLog(szAddress) == TFS_ERR_FILEFULL && CreateIpLog())
            AppendIpLog(szAddress);
        return 1;
    }
    if (strncmp(szReply, "nochg", 5) == 0)
    {
        g_Log.AddEntry(16, "NO_CHANGE_ABUSE");
        EnsureIpLog();
        AppendIpLog(szAddress);
        return 0;
    }
    for (const ReplyWord& word : kReplyWords)
        if (strncmp(szReply, word.szWord, 5) == 0)
        {
            g_Log.AddEntry(16, word.szText);
            return 0;
        }
    LogStatus(15, "GET ERROR-%d", static_cast<int>(nStatus));
    return 0;
}

void AutoIP_Thread(ULONG_PTR dwManager)
{
    CFynEnet* pEnet = reinterpret_cast<CFynEnet*>(dwManager);
    // DHCP failed: the instance gives up what it held before the claim.
    pEnet->m_IP.nx_ip_address = 0;
    for (;;)
    {
        if (nx_poll_phy() > 0)
        {
            const UINT nStatus = nx_auto_ip_start(&pEnet->m_AutoIp, 0);
            if (nStatus != NX_SUCCESS)
                mon_printf("Auto IP Start Error-%d", static_cast<int>(nStatus));
            else
                tx_thread_suspend(tx_thread_identify());
        }
        tx_thread_sleep(1000);
    }
}
