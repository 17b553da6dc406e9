// The network manager's settings: construction defaults, address text and DNS servers.
#include "FynEnet.h"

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
} // namespace

CFynEnet::CFynEnet()
    : m_IpInstance{}, m_PacketPool{}, m_abPacketPoolMemory{}, m_bAddressValid(0), m_DnsMutex{},
      m_dwIPAddress(0xAC10C019), // 172.16.192.25
      m_bMulticastEnabled(1), m_bPingEnabled(1), m_bHttpEnabled(1), m_bAuthentication(0), m_bDynDnsRouter(0),
      m_dwSpeedCode(102), m_dwDuplexCode(10), m_dwTcpTimeout(6000), m_dwPingInterval(60), m_bNetworkDebug(0),
      m_bDhcpInUse(0), m_bDhcpDone(0), m_dwRenewTimeStamp(0)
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
