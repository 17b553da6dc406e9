// The network manager: construction defaults, the bring-up, address texts, the DNS client's
// set-up, name look-ups, the multicast group, and the DHCP start-up thread and callbacks.
#include "FynEnet.h"

#include "Managers.h"
#include "SystemFile.h"
#include "UDPThread.h"
#include "mon_services.h"
#include "nx_icmp_ttl.h"
#include "nx_ppc405_ether.h"
#include "ppc405.h"
#include "server_thread.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "startup.h"

namespace
{

// The DHCP start-up thread and the link-local thread, for the callbacks.
TX_THREAD* dhcp_thread = nullptr;
TX_THREAD* AutoIP_thread = nullptr;

// The network memory region (cleared and handed out by the first bring-up).
alignas(64) uint8_t g_abNetworkRegion[ENET_REGION_SIZE];

// What the bring-up has done so far, so that a call after a failure goes on from there.
bool s_bRegionReady = false;
uint8_t* s_pStackBlock = nullptr;
bool s_bNetworkUp = false;

// The multicast group is joined (EnableMulticast).
uint8_t s_byMulticastJoined = 0;
// The last link-local address the instance held (ip_address_changed).
ULONG s_dwLastLocalAddress = 0;
// The instance's gateway as the DNS client found it at its creation.
ULONG s_dwDnsGateway = 0;

// The stack block, carved in order.
constexpr size_t kDhcpStack = 0;
constexpr size_t kDnsStack = kDhcpStack + ENET_THREAD_STACK_SIZE;
constexpr size_t kAutoIpThreadStack = kDnsStack + ENET_THREAD_STACK_SIZE;
constexpr size_t kIpStack = kAutoIpThreadStack + ENET_THREAD_STACK_SIZE;
constexpr size_t kArpCache = kIpStack + ENET_IP_STACK_SIZE;
constexpr size_t kAutoIpStack = kArpCache + ENET_ARP_CACHE_SIZE;
constexpr size_t kServerStacks = kAutoIpStack + ENET_THREAD_STACK_SIZE;
constexpr size_t kUdpStacks = kServerStacks + SERVER_THREAD_COUNT * SERVER_THREAD_STACK_SIZE;
static_assert(kUdpStacks + UDP_THREAD_COUNT * UDP_THREAD_STACK_SIZE == ENET_STACK_BLOCK_SIZE,
              "the stack block holds every stack and area of the bring-up");

constexpr int kThreadPriority = 3;
constexpr int kAutoIpThreadPriority = 6;
constexpr UINT kAutoIpPriority = 1;
constexpr ULONG kMinimumLookupWait = 500;

bool IsSet(const uint8_t* pAddress)
{
    return pAddress[0] != 0;
}

ULONG AddressWord(const uint8_t* pAddress)
{
    return (static_cast<ULONG>(pAddress[0]) << 24) | (static_cast<ULONG>(pAddress[1]) << 16) |
           (static_cast<ULONG>(pAddress[2]) << 8) | pAddress[3];
}

void FormatWord(char* szOut, size_t nSize, ULONG dwAddress)
{
    snprintf(szOut, nSize, "%d.%d.%d.%d", static_cast<int>((dwAddress >> 24) & 0xFF),
             static_cast<int>((dwAddress >> 16) & 0xFF), static_cast<int>((dwAddress >> 8) & 0xFF),
             static_cast<int>(dwAddress & 0xFF));
}

void LogStatus(unsigned char byType, const char* szFormat, UINT nStatus)
{
    char szText[64];
    snprintf(szText, sizeof szText, szFormat, static_cast<int>(nStatus));
    g_Log.AddEntry(byType, szText);
}

void Warn(const char* szText)
{
    g_Comm.m_MonitorSerialStack.WriteString(szText);
}

// Six hexadecimal parts below 256, the first five followed by ':', the last by the end.
bool ParseMac(const char* szText, UCHAR* pMac)
{
    const char* p = szText;
    for (int i = 0; i < 6; i++)
    {
        char* pEnd = nullptr;
        const long lValue = strtol(p, &pEnd, 16);
        if (pEnd == p || static_cast<unsigned long>(lValue) >= 256)
            return false;
        if (*pEnd != (i < 5 ? ':' : '\0'))
            return false;
        pMac[i] = static_cast<UCHAR>(lValue);
        p = pEnd + 1;
    }
    return true;
}

bool DynDnsConfigured(const CFynEnet& enet)
{
    return enet.m_szDynDnsHost[0] != '\0' && enet.m_szDynDnsUser[0] != '\0' &&
           enet.m_szDynDnsPassword[0] != '\0';
}

} // namespace

CFynEnet::CFynEnet()
    : m_IP{}, m_bDnsCreated(0), m_bDhcpFailed(1), m_bAddressValid(0), m_szRecordedHostName{},
      m_bDhcpStartDone(0), m_szHostName{}, m_szUser{}, m_szPassword{}, m_szDynDnsHost{}, m_szDynDnsUser{},
      m_szDynDnsPassword{}, m_bUseRouter(0), m_PacketPool{}, m_Dns{}, m_DnsMutex{}, m_abPingIp{},
      m_dwPingInterval(60), m_bNetworkDebug(0), m_bDhcpInUse(0), m_abPrimaryDns{}, m_abSecondaryDns{},
      m_abDhcpDns{}, m_abThirdDns{}, m_abDhcpDnsList{}, m_abPublicIp{}, m_dwDynDnsServer(0),
      m_dwIpAddress(0xAC10C019),               // 172.16.192.25
      m_dwGateway(0), m_dwNetMask(0xFFFF0000), // 255.255.0.0
      m_HttpClient{}, m_dwTcpTimeout(6000), m_dwSpeed(102), m_dwDuplex(10), m_bIcmp(1), m_bHttp(1),
      m_bAuthentication(0),
      m_bMulticast(1), m_DhcpThread{}, m_DnsThread{}, m_AutoIpThread{}, m_Dhcp{}, m_AutoIp{}, m_lRenewTime(0)
{
    strncpy(m_szUser, "Admin", sizeof m_szUser - 1);
    dhcp_thread = &m_DhcpThread;
    AutoIP_thread = &m_AutoIpThread;
}

static_assert(std::is_standard_layout_v<CFynEnet>, "the IP instance must lie at the start of g_Enet");
static_assert(offsetof(CFynEnet, m_IP) == 0, "the IP instance must be g_Enet's first member");

int CFynEnet::Address_to_long(const char* szText, unsigned char* pAddress)
{
    if (szText == nullptr || pAddress == nullptr)
        return 1;
    // Parsed aside, so that a malformed text leaves the destination as it was.
    unsigned char abParts[4];
    const char* p = szText;
    for (int i = 0; i < 4; i++)
    {
        char* pEnd = nullptr;
        const long lValue = strtol(p, &pEnd, 10);
        if (pEnd == p || static_cast<unsigned long>(lValue) >= 256)
            return 1;
        if (*pEnd != (i < 3 ? '.' : '\0'))
            return 1;
        abParts[i] = static_cast<unsigned char>(lValue);
        p = pEnd + 1;
    }
    memcpy(pAddress, abParts, sizeof abParts);
    return 0;
}

int CFynEnet::SetAddresses(const char* szMac, const char* szIp, const char* szMask, const char* szGateway)
{
    // A value the boot environment does not hold keeps the default without a warning.
    if (szMac != nullptr)
    {
        UCHAR abMac[6];
        if (ParseMac(szMac, abMac))
            nx_set_mac_address(abMac);
        else
            Warn("Warning: Misformed MAC addr - Using Default\n\r");
    }
    uint8_t abAddress[4];
    if (szIp != nullptr)
    {
        if (Address_to_long(szIp, abAddress) == 0)
            m_dwIpAddress = AddressWord(abAddress);
        else
            Warn("Warning: Misformed IP addr - Using Default\n\r");
    }
    if (szGateway != nullptr)
    {
        if (Address_to_long(szGateway, abAddress) == 0)
            m_dwGateway = AddressWord(abAddress);
        else
            Warn("Warning: Misformed GIP addr - No Gateway\n\r");
    }
    if (szMask != nullptr)
    {
        if (Address_to_long(szMask, abAddress) == 0)
            m_dwNetMask = AddressWord(abAddress);
        else
            Warn("Warning: Misformed Net Mask addr - Using Default\n\r");
    }
    return 1;
}

char* CFynEnet::GetIPAddress()
{
    static char s_szAddress[28];
    FormatWord(s_szAddress, sizeof s_szAddress, m_IP.nx_ip_address);
    return s_szAddress;
}

void CFynEnet::SetDnsAddress(const char* szText, unsigned char byIndex)
{
    if (szText == nullptr || szText[0] == '\0')
        return;
    if (byIndex == 0)
    {
        if (!IsSet(m_abPrimaryDns))
            Address_to_long(szText, m_abPrimaryDns);
    }
    else if (byIndex == 1)
        Address_to_long(szText, m_abSecondaryDns);
    else
        Address_to_long(szText, m_abThirdDns);
}

char* CFynEnet::GetDnsAddress(unsigned char* pbyCount, unsigned char byIndex)
{
    static char s_szPrimary[28];
    static char s_szSecondary[28];
    if (pbyCount != nullptr)
    {
        *pbyCount = 0;
        if (!IsSet(m_abPrimaryDns))
        {
            s_szPrimary[0] = '\0';
            return s_szPrimary;
        }
        *pbyCount = IsSet(m_abSecondaryDns) ? 2 : 1;
    }
    if (byIndex == 0)
    {
        FormatWord(s_szPrimary, sizeof s_szPrimary, AddressWord(m_abPrimaryDns));
        return s_szPrimary;
    }
    FormatWord(s_szSecondary, sizeof s_szSecondary, AddressWord(m_abSecondaryDns));
    return s_szSecondary;
}

void CFynEnet::SetDhcpDnsAddress(const char* szText)
{
    Address_to_long(szText, m_abDhcpDns);
}

ULONG CFynEnet::GetNetx_DNS_Server(int nIndex)
{
    if (nIndex < 0 || nIndex >= NX_DNS_MAX_SERVERS)
        return 0;
    return m_Dns.nx_dns_server_ip_array[nIndex];
}

int CFynEnet::ValidAddress()
{
    NX_PACKET* pResponse = nullptr;
    char szData[] = "TEST";
    if (nx_icmp_ping(&m_IP, m_IP.nx_ip_address, szData, 4, &pResponse, 100) != NX_SUCCESS)
        return 0;
    nx_packet_release(pResponse);
    return 1;
}

void CFynEnet::EnableMulticast()
{
    if (s_byMulticastJoined)
    {
        nx_igmp_multicast_leave(&m_IP, ENET_DISCOVERY_GROUP);
        s_byMulticastJoined = 0;
    }
    else
    {
        const UINT nStatus = nx_igmp_enable(&m_IP);
        if (nStatus != NX_SUCCESS)
            mon_printf("error enabling igmp error = %d\n", static_cast<int>(nStatus));
    }
    const UINT nStatus = nx_igmp_multicast_join(&m_IP, ENET_DISCOVERY_GROUP);
    if (nStatus == NX_SUCCESS)
        s_byMulticastJoined = 1;
    else
        mon_printf("error joining multicast, error %d\n", static_cast<int>(nStatus));
}

int CFynEnet::Init_DNS_Client()
{
    if (m_bDnsCreated)
        return 1;
    // A client that an earlier, failed call created is filled again from an empty list.
    if (m_Dns.nx_dns_id != NX_DNS_ID)
    {
        const UINT nStatus = nx_dns_create(&m_Dns, &m_IP, "DNS Instance");
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(14, "DNS CREATE ERROR-%d", nStatus);
            return 0;
        }
        // Creation puts the instance's gateway first; it goes last, after the servers below.
        s_dwDnsGateway = m_Dns.nx_dns_server_ip_array[0];
    }
    // All five slots start empty.
    for (int nLeft = NX_DNS_MAX_SERVERS; nLeft > 0; nLeft--)
    {
        const ULONG* pServers = m_Dns.nx_dns_server_ip_array;
        const ULONG* pFound =
            std::find_if(pServers, pServers + NX_DNS_MAX_SERVERS, [](ULONG v) { return v != 0; });
        if (pFound == pServers + NX_DNS_MAX_SERVERS)
            break;
        nx_dns_server_remove(&m_Dns, *pFound);
    }

    // Adds one server. A full list (the client holds five) ends the adding without a failure.
    bool bFull = false;
    auto Add = [&](const uint8_t* pAddress, const char* szInvalid)
    {
        if (bFull)
            return true;
        const UINT nStatus = nx_dns_server_add(&m_Dns, AddressWord(pAddress));
        if (nStatus == NX_SUCCESS)
            return true;
        if (nStatus == NX_NO_MORE_ENTRIES)
        {
            bFull = true;
            return true;
        }
        if (nStatus == NX_IP_ADDRESS_ERROR)
            g_Log.AddEntry(14, szInvalid);
        else
            LogStatus(14, "DNS SERVER ERROR-%d", nStatus);
        return false;
    };
    const char kInvalidPrimary[] = "Invalid DNS Server Address";
    const char kInvalidSecondary[] = "Invalid Secondary DNS Server Address";
    if (IsSet(m_abPrimaryDns))
    {
        if (!Add(m_abPrimaryDns, kInvalidPrimary))
            return 0;
        if (IsSet(m_abSecondaryDns) && !Add(m_abSecondaryDns, kInvalidSecondary))
            return 0;
    }
    else if (IsSet(m_abSecondaryDns))
    {
        if (!Add(m_abSecondaryDns, kInvalidSecondary))
            return 0;
    }
    else if (!m_bDhcpFailed)
    {
        for (size_t i = 0; i + 4 <= sizeof m_abDhcpDnsList && IsSet(&m_abDhcpDnsList[i]) && !bFull; i += 4)
            if (!Add(&m_abDhcpDnsList[i], kInvalidSecondary))
                return 0;
    }
    m_bDnsCreated = 1;
    nx_dns_server_add(&m_Dns, s_dwDnsGateway);
    return 1;
}

int CFynEnet::dns_host_by_name_get(const char* szName, ULONG* pAddress, ULONG dwWait)
{
    const ULONG dwLimit = dwWait < kMinimumLookupWait ? kMinimumLookupWait : dwWait;
    if (tx_mutex_get(&m_DnsMutex, dwLimit) != TX_SUCCESS)
        return -1;
    const UINT nStatus = nx_dns_host_by_name_get(&m_Dns, szName, pAddress, dwLimit);
    tx_mutex_put(&m_DnsMutex);
    return static_cast<int>(nStatus);
}

int CFynEnet::InitNX()
{
    if (s_bNetworkUp)
        return 0;
    // 1. The memory layout below needs the processor's data relocation.
    if ((ppcMfmsr() & 0x10) == 0)
        return ENET_INIT_NOT_READY;

    // 2-4. The boot environment's addresses, the host name and the link's wishes.
    const char* szMac = mon_getenv("ETHERADD");
    SetAddresses(szMac, mon_getenv("IPADD"), mon_getenv("NETMASK"), mon_getenv("GIPADD"));
    if (m_szHostName[0] == '\0' && szMac != nullptr)
    {
        // The last three octets as ETHERADD writes them (a short text gives what it has).
        const size_t nLength = strlen(szMac);
        auto From = [&](size_t nAt) { return szMac + (nAt < nLength ? nAt : nLength); };
        snprintf(m_szHostName, sizeof m_szHostName, "morv%.2s%.2s%.2s", From(9), From(12), From(15));
    }
    nx_set_speed(m_dwSpeed, m_dwDuplex);

    // 5. The network memory region, once.
    if (!s_bRegionReady)
    {
        memset(g_abNetworkRegion, 0, sizeof g_abNetworkRegion);
        nx_set_packet_pool_address(g_abNetworkRegion);
        nx_dhcp_set_pool_area(&m_Dhcp, g_abNetworkRegion + ENET_REGION_DHCP_POOL);
        nx_dns_set_pool_area(&m_Dns, g_abNetworkRegion + ENET_REGION_DNS_POOL);
        s_bRegionReady = true;
    }

    // 6. One block for every stack and area.
    if (s_pStackBlock == nullptr)
    {
        VOID* pBlock = nullptr;
        const UINT nStatus = tx_byte_allocate(&g_BytePool, &pBlock, ENET_STACK_BLOCK_SIZE, TX_NO_WAIT);
        if (nStatus != TX_SUCCESS)
        {
            LogStatus(11, "BYTE ALLOCATION ERROR -%d", nStatus);
            return ENET_INIT_ALLOCATE_FAILED;
        }
        s_pStackBlock = static_cast<uint8_t*>(pBlock);
    }
    uint8_t* const pBlock = s_pStackBlock;

    // 7.
    mon_watchdog2();
    nx_system_initialize();

    // 8-10. The manager's threads, created not started.
    struct ThreadStep
    {
        TX_THREAD* pThread;
        const char* szName;
        VOID (*pfnEntry)(ULONG_PTR);
        size_t nStack;
        UINT nPriority;
        const char* szError;
        int nResult;
    };
    const ThreadStep aThreads[] = {
        {&m_DhcpThread, "thread 0", dhcp_init_thread, kDhcpStack, kThreadPriority,
         "DHCP THREAD CREATE ERROR -%d", ENET_INIT_DHCP_THREAD_FAILED},
        {&m_DnsThread, "thread 1", Router_Information, kDnsStack, kThreadPriority,
         "DNS THREAD CREATE ERROR -%d", ENET_INIT_DNS_THREAD_FAILED},
        {&m_AutoIpThread, "thread 2", AutoIP_Thread, kAutoIpThreadStack, kAutoIpThreadPriority,
         "AUTO-IP THREAD CREATE ERROR -%d", ENET_INIT_AUTOIP_THREAD_FAILED},
    };
    for (const ThreadStep& step : aThreads)
    {
        if (step.pThread->tx_thread_id != 0)
            continue;
        const UINT nStatus = tx_thread_create(
            step.pThread, step.szName, step.pfnEntry, reinterpret_cast<ULONG_PTR>(this), pBlock + step.nStack,
            ENET_THREAD_STACK_SIZE, step.nPriority, step.nPriority, TX_NO_TIME_SLICE, TX_DONT_START);
        if (nStatus != TX_SUCCESS)
        {
            LogStatus(11, step.szError, nStatus);
            return step.nResult;
        }
    }

    // 11. The main packet pool.
    if (m_PacketPool.nx_packet_pool_id != NX_PACKET_POOL_ID)
    {
        const UINT nStatus =
            nx_packet_pool_create(&m_PacketPool, ENET_PACKET_POOL_NAME, ENET_PACKET_SIZE,
                                  g_abNetworkRegion + ENET_REGION_MAIN_POOL, ENET_PACKET_POOL_SIZE);
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(17, "PACKET POOL ERROR-%d", nStatus);
            return ENET_INIT_POOL_FAILED;
        }
    }

    // 12. The IP instance on the Ethernet driver.
    if (m_IP.nx_ip_id != NX_IP_ID)
    {
        const UINT nStatus =
            nx_ip_create(&m_IP, ENET_IP_NAME, m_dwIpAddress, m_dwNetMask, &m_PacketPool, nx_ppc405_driver,
                         pBlock + kIpStack, ENET_IP_STACK_SIZE, ENET_IP_PRIORITY);
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(17, "IP ERROR-%d", nStatus);
            return ENET_INIT_IP_FAILED;
        }
    }

    // 13.
    nx_arp_enable(&m_IP, pBlock + kArpCache, ENET_ARP_CACHE_SIZE);
    if (m_dwGateway != 0)
        nx_ip_gateway_address_set(&m_IP, m_dwGateway);
    nx_tcp_enable(&m_IP);
    if (m_bIcmp)
    {
        nx_icmp_enable(&m_IP);
        // Our own receive path: echo answers, and the replies and time-exceeded messages
        // the trace route waits for.
        m_IP.nx_ip_icmp_packet_receive = _nx_icmp_packet_process;
    }
    nx_udp_enable(&m_IP);

    // 14. The link-local record, and the callback that follows the instance's address.
    if (m_AutoIp.nx_auto_ip_id != NX_AUTO_IP_ID)
    {
        if (nx_auto_ip_create(&m_AutoIp, "AutoIP 0", &m_IP, pBlock + kAutoIpStack, ENET_THREAD_STACK_SIZE,
                              kAutoIpPriority) != NX_SUCCESS)
            return ENET_INIT_AUTOIP_FAILED;
    }
    nx_ip_address_change_notify(&m_IP, ip_address_changed, &m_AutoIp);
    mon_watchdog2();

    // 15. The TCP server threads and the UDP listeners (their ports are bound later).
    server_thread_initialize(&m_IP, pBlock + kServerStacks, &m_PacketPool);
    udp_thread_initialize(&m_IP, pBlock + kUdpStacks, &m_PacketPool);
    s_bNetworkUp = true;

    // 16. The address.
    if (m_dwIpAddress == 0)
    {
        // DHCP: the instance starts without an address (no change is reported for it).
        m_IP.nx_ip_address = 0;
        m_bDhcpInUse = 1;
        tx_thread_resume(&m_DhcpThread);
    }
    else
    {
        m_bAddressValid = 1;
        if (IsSet(m_abPrimaryDns) || IsSet(m_abSecondaryDns))
            Init_DNS_Client();
        else if (m_dwGateway != 0)
        {
            // The gateway serves as the DNS server.
            if (Address_to_long(mon_getenv("GIPADD"), m_abPrimaryDns) == 0)
                Init_DNS_Client();
        }
        SetRenewTimeStamp(0);
        SaveSystemFile();
    }

    // 17. Dynamic DNS on a static address.
    if (DynDnsConfigured(*this) && m_dwIpAddress != 0)
        tx_thread_resume(&m_DnsThread);

    // 18. The clock's SNTP client: its socket on the instance and the main pool, unicast polling
    // with no server yet (the web-client manager starts its thread).
    if (g_Peripheral.m_Clock.m_bSNTPEnabled && g_Peripheral.m_Clock.m_szTimeServer1[0] != 0)
    {
        g_Peripheral.m_Clock.m_SNTPClient.Init(&m_IP, 0, &m_PacketPool);
        g_Peripheral.m_Clock.m_SNTPClient.Configure(2, 0);
    }

    // 19. The discovery group, on a static address (DHCP joins when its address comes).
    if (m_dwIpAddress != 0 && m_bMulticast)
        EnableMulticast();
    return 0;
}

void dhcp_init_thread(ULONG_PTR dwManager)
{
    CFynEnet* pEnet = reinterpret_cast<CFynEnet*>(dwManager);
    // Wait for the link.
    ULONG dwActual = 0;
    unsigned long nAsks = 0;
    bool bEnabled = false;
    for (; nAsks < 1000001ul && !bEnabled; nAsks++)
        bEnabled = nx_ip_status_check(&pEnet->m_IP, NX_IP_LINK_ENABLED, &dwActual, 10) == NX_SUCCESS;
    if (!bEnabled || nAsks > 1000000ul)
        mon_printf("not enabled\n\r");

    pEnet->m_bDhcpFailed = 0;
    pEnet->m_bAddressValid = 0;
    const UINT nStatus = nx_dhcp_create(&pEnet->m_Dhcp, &pEnet->m_IP, pEnet->m_szHostName);
    if (nStatus != NX_SUCCESS)
        LogStatus(13, "Create Error-%d", nStatus);
    nx_dhcp_state_change_notify(&pEnet->m_Dhcp, dhcp_state_changed);
    pEnet->RenewDHCP(true);
    if (pEnet->Init_DNS_Client() == 1 && DynDnsConfigured(*pEnet))
        pEnet->DYN_DNS_Server_Request();
    pEnet->StartDHCPRenewEvent();
    SaveSystemFile();
    pEnet->m_bDhcpStartDone = 1;
    // Every lease bound from now on resumes the thread to record it.
    for (;;)
    {
        tx_thread_suspend(tx_thread_identify());
        SaveSystemFile();
    }
}

void Router_Information(ULONG_PTR dwManager)
{
    CFynEnet* pEnet = reinterpret_cast<CFynEnet*>(dwManager);
    if (IsSet(pEnet->m_abPrimaryDns))
        pEnet->DYN_DNS_Server_Request();
    else
        g_Log.AddEntry(14, "Invalid DNS Server address");
}

void dhcp_state_changed(NX_DHCP*, UCHAR byNewState)
{
    if (byNewState == NX_DHCP_STATE_BOUND && dhcp_thread != nullptr)
        tx_thread_resume(dhcp_thread);
}

void ip_address_changed(NX_IP* pIp, VOID* pContext)
{
    NX_AUTO_IP* pAutoIp = static_cast<NX_AUTO_IP*>(pContext);
    ULONG dwAddress = 0;
    ULONG dwMask = 0;
    nx_ip_address_get(pIp, &dwAddress, &dwMask);
    if (dwAddress == 0)
    {
        // The address is gone: claim a link-local one again, the last one when there was one.
        ULONG dwLocal = 0;
        if (nx_auto_ip_get_address(pAutoIp, &dwLocal) != NX_SUCCESS || dwLocal == 0)
            dwLocal = s_dwLastLocalAddress;
        nx_auto_ip_start(pAutoIp, dwLocal);
        return;
    }
    g_Enet.m_bAddressValid = 1;
    if ((dwAddress & 0xFFFF0000u) == 0xA9FE0000u) // 169.254.0.0/16
        s_dwLastLocalAddress = dwAddress;
    if (g_Enet.m_bMulticast)
        g_Enet.EnableMulticast();
    // The claim's own address stays watched (defended); any other address ends the claim.
    if (!(pAutoIp->nx_auto_ip_bound && dwAddress == pAutoIp->nx_auto_ip_current_local_address))
        nx_auto_ip_stop(pAutoIp);
}
