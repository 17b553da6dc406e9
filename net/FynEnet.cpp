// The network manager's settings: construction defaults, address text and DNS servers.
#include "FynEnet.h"

#include "Managers.h"
#include "SystemFile.h"
#include "UDPThread.h"
#include "mon_services.h"
#include "nx_ppc405_ether.h"
#include "server_thread.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace
{
bool IsSet(const uint8_t* pAddress)
{
    return (pAddress[0] | pAddress[1] | pAddress[2] | pAddress[3]) != 0;
}

void FormatAddress(char* szOut, size_t nSize, const uint8_t* pAddress)
{
    snprintf(szOut, nSize, "%u.%u.%u.%u", pAddress[0], pAddress[1], pAddress[2], pAddress[3]);
}

// The stack's memory, carved in order: the IP thread's stack, the ARP cache, the ten TCP
// server threads' stacks and the two UDP listener threads' stacks.
constexpr size_t kServerStacksSize = SERVER_THREAD_COUNT * SERVER_THREAD_STACK_SIZE;
constexpr size_t kUdpStacksSize = UDP_THREAD_COUNT * UDP_THREAD_STACK_SIZE;
alignas(8) uint8_t
    g_abStackBlock[ENET_IP_STACK_SIZE + ENET_ARP_CACHE_SIZE + kServerStacksSize + kUdpStacksSize];
uint8_t* const g_pIpStack = g_abStackBlock;
uint8_t* const g_pArpCache = g_pIpStack + ENET_IP_STACK_SIZE;
uint8_t* const g_pServerStacks = g_pArpCache + ENET_ARP_CACHE_SIZE;
uint8_t* const g_pUdpStacks = g_pServerStacks + kServerStacksSize;
static_assert(kServerStacksSize == 200480 && kUdpStacksSize == 4096, "the thread pools' stack sizes");

uint32_t AddressWord(const uint8_t* pAddress)
{
    return (static_cast<uint32_t>(pAddress[0]) << 24) | (static_cast<uint32_t>(pAddress[1]) << 16) |
           (static_cast<uint32_t>(pAddress[2]) << 8) | pAddress[3];
}

// A dotted address from the boot environment into *pdwValue; a missing or malformed value
// leaves it as it is.
void ReadBootAddress(const char* szName, uint32_t* pdwValue)
{
    uint8_t abAddress[4];
    if (CFynEnet::Address_to_long(mon_getenv(szName), abAddress) == 0)
        *pdwValue = AddressWord(abAddress);
}

void LogStatus(unsigned char byType, const char* szFormat, UINT nStatus)
{
    char szText[64];
    snprintf(szText, sizeof szText, szFormat, static_cast<int>(nStatus));
    g_Log.AddEntry(byType, szText);
}

} // namespace

CFynEnet::CFynEnet()
    : m_IpInstance{}, m_PacketPool{}, m_abPacketPoolMemory{}, m_bAddressValid(0), m_DnsMutex{},
      m_dwIPAddress(0xAC10C019), // 172.16.192.25
      m_dwNetMask(0xFFFF0000),   // 255.255.0.0
      m_dwGateway(0), m_bStackStarted(0), m_bMulticastEnabled(1), m_bPingEnabled(1), m_bHttpEnabled(1),
      m_bAuthentication(0), m_bDynDnsRouter(0), m_dwSpeedCode(102), m_dwDuplexCode(10), m_dwTcpTimeout(6000),
      m_dwPingInterval(60), m_bNetworkDebug(0), m_bDhcpInUse(0), m_bDhcpDone(0), m_dwRenewTimeStamp(0)
{
    memset(m_szDhcpName, 0, sizeof m_szDhcpName);
    memset(m_szLoginUser, 0, sizeof m_szLoginUser);
    strncpy(m_szLoginUser, "Admin", sizeof m_szLoginUser - 1);
    memset(m_szLoginPassword, 0, sizeof m_szLoginPassword);
    memset(m_szDynDnsHost, 0, sizeof m_szDynDnsHost);
    memset(m_szDynDnsUser, 0, sizeof m_szDynDnsUser);
    memset(m_szDynDnsPassword, 0, sizeof m_szDynDnsPassword);
    memset(m_PingAddress, 0, sizeof m_PingAddress);
    memset(m_abPrimaryDns, 0, sizeof m_abPrimaryDns);
    memset(m_abSecondaryDns, 0, sizeof m_abSecondaryDns);
    memset(m_SavedIPAddress, 0, sizeof m_SavedIPAddress);
    memset(m_szSavedDhcpName, 0, sizeof m_szSavedDhcpName);
}

static_assert(std::is_standard_layout_v<CFynEnet>, "the IP instance must lie at the start of g_Enet");
static_assert(offsetof(CFynEnet, m_IpInstance) == 0, "the IP instance must be g_Enet's first member");

int CFynEnet::Address_to_long(const char* szText, unsigned char* pAddress)
{
    if (szText == nullptr || pAddress == nullptr)
        return 1;
    unsigned char abParts[4];
    const char* p = szText;
    for (int i = 0; i < 4; i++)
    {
        if (*p < '0' || *p > '9')
            return 1;
        uint32_t dwValue = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9')
        {
            dwValue = dwValue * 10 + static_cast<uint32_t>(*p - '0');
            if (++nDigits > 3 || dwValue > 255)
                return 1;
            p++;
        }
        abParts[i] = static_cast<unsigned char>(dwValue);
        if (i < 3)
        {
            if (*p != '.')
                return 1;
            p++;
        }
    }
    if (*p != '\0')
        return 1;
    memcpy(pAddress, abParts, sizeof abParts);
    return 0;
}

void CFynEnet::SetDnsAddress(const char* szText, unsigned char byIndex)
{
    if (szText == nullptr || szText[0] == '\0')
        return;
    if (byIndex == 0)
        Address_to_long(szText, m_abPrimaryDns);
    else if (byIndex == 1)
        Address_to_long(szText, m_abSecondaryDns);
}

char* CFynEnet::GetDnsAddress(unsigned char* pbyCount, unsigned char byIndex)
{
    static char s_szAddress[16];
    if (pbyCount != nullptr)
        *pbyCount =
            static_cast<unsigned char>((IsSet(m_abPrimaryDns) ? 1 : 0) + (IsSet(m_abSecondaryDns) ? 1 : 0));
    FormatAddress(s_szAddress, sizeof s_szAddress, byIndex == 0 ? m_abPrimaryDns : m_abSecondaryDns);
    return s_szAddress;
}

char* CFynEnet::GetIPAddress()
{
    static char s_szAddress[16];
    const uint8_t abAddress[4] = {
        static_cast<uint8_t>(m_dwIPAddress >> 24), static_cast<uint8_t>(m_dwIPAddress >> 16),
        static_cast<uint8_t>(m_dwIPAddress >> 8), static_cast<uint8_t>(m_dwIPAddress)};
    FormatAddress(s_szAddress, sizeof s_szAddress, abAddress);
    return s_szAddress;
}

int CFynEnet::InitNX()
{
    if (m_bStackStarted)
        return 0;
    NX_IP* pIp = IpInstance();
    // The boot environment's addresses; the gateway only when one is given.
    ReadBootAddress("IPADD", &m_dwIPAddress);
    ReadBootAddress("NETMASK", &m_dwNetMask);
    ReadBootAddress("GIPADD", &m_dwGateway);

    mon_watchdog2();
    nx_system_initialize();

    // A pool or an instance that an earlier, failed call created is used as it is.
    if (m_PacketPool.nx_packet_pool_id != NX_PACKET_POOL_ID)
    {
        const UINT nStatus = nx_packet_pool_create(&m_PacketPool, ENET_PACKET_POOL_NAME, ENET_PACKET_SIZE,
                                                   m_abPacketPoolMemory, sizeof m_abPacketPoolMemory);
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(17, "PACKET POOL ERROR-%d", nStatus);
            return ENET_INIT_POOL_FAILED;
        }
    }
    if (pIp->nx_ip_id != NX_IP_ID)
    {
        const UINT nStatus = nx_ip_create(pIp, ENET_IP_NAME, m_dwIPAddress, m_dwNetMask, &m_PacketPool,
                                          nx_ppc405_driver, g_pIpStack, ENET_IP_STACK_SIZE, ENET_IP_PRIORITY);
        if (nStatus != NX_SUCCESS)
        {
            LogStatus(17, "IP ERROR-%d", nStatus);
            return ENET_INIT_IP_FAILED;
        }
    }

    nx_arp_enable(pIp, g_pArpCache, ENET_ARP_CACHE_SIZE);
    if (m_dwGateway != 0)
        nx_ip_gateway_address_set(pIp, m_dwGateway);
    nx_tcp_enable(pIp);
    if (m_bPingEnabled)
        nx_icmp_enable(pIp);
    nx_udp_enable(pIp);

    // The ports are bound later by the communications manager.
    server_thread_initialize(pIp, g_pServerStacks, &m_PacketPool);
    udp_thread_initialize(pIp, g_pUdpStacks, &m_PacketPool);
    m_bStackStarted = 1;

    // The static address: it holds from now on, and SYSTEM.XML records it.
    SetRenewTimeStamp(0);
    CSystemFile oSystemFile;
    oSystemFile.ToFile(nullptr, 0);
    m_bAddressValid = m_dwIPAddress != 0 ? 1 : 0;
    return 0;
}
