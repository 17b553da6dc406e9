// The update client's connection data: the host of the service URL and its address.
#include "AutoUpdateHttpContext.h"

#include "FynEnet.h"
#include "Managers.h"
#include "MonitorAppLayer.h"

#include <cctype>

// Ticks a name look-up may take.
#define AU_DNS_WAIT 500

// Turns the service URL into a host name and the host name into a numeric address for the TCP
// client. UseServerURL must come before UseDNS, because without a host GetHost gives a single
// blank and the look-up is tried with that. A successful look-up changes only the address, and the
// port is set separately. The fields are zeroed before the default identity texts go in, so a
// field not yet set reads as empty and its getter falls back to the blank.
CAutoUpdateHttpContext::CAutoUpdateHttpContext()
    : m_dwServerAddress(0), m_dwServerPort(AU_DEFAULT_PORT), m_bHostSet(0)
{
    memset(m_szClientType, 0, sizeof m_szClientType);
    memset(m_szMachineId, 0, sizeof m_szMachineId);
    memset(m_szClientName, 0, sizeof m_szClientName);
    memset(m_szHost, 0, sizeof m_szHost);
    memset(m_szServerURL, 0, sizeof m_szServerURL);
    memset(m_szSessionName, 0, sizeof m_szSessionName);
    memset(m_szFallback, 0, sizeof m_szFallback);
    m_szFallback[0] = ' ';
    UseClientType("2");
    UseDataCollectorName("EmbeddedCommercialController");
    UseSessionName("AutoUploadSession");
}

void CAutoUpdateHttpContext::UseServerURL(const char* szURL)
{
    if (szURL == nullptr)
        return;
    Keep(m_szServerURL, sizeof m_szServerURL, szURL);
    const char* pScheme = strstr(m_szServerURL, "://");
    if (pScheme == nullptr)
        return;
    const char* pHost = pScheme + 3;
    const size_t length = strcspn(pHost, ":/");
    memset(m_szHost, 0, sizeof m_szHost);
    memcpy(m_szHost, pHost, length); // the URL field bounds it
    m_bHostSet = 1;
}

int CAutoUpdateHttpContext::UseDNS()
{
    const char* szHost = GetHost();
    bool bDotted = true;
    for (const char* p = szHost; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p)) && *p != '.')
            bDotted = false;
    if (bDotted)
    {
        // Dotted text that does not convert is not tried through DNS but goes straight to the
        // failure count below.
        unsigned char address[4];
        if (CFynEnet::Address_to_long(szHost, address) == 0)
        {
            // The first byte goes highest: 10, 1, 2, 3 become 0x0A010203.
            m_dwServerAddress = (static_cast<uint32_t>(address[0]) << 24) |
                                (static_cast<uint32_t>(address[1]) << 16) |
                                (static_cast<uint32_t>(address[2]) << 8) | address[3];
            return 1;
        }
    }
    else
    {
        ip_printf("DNS Host = !%s!\n\r", szHost);
        ULONG dwAddress = 0;
        if (g_Enet.dns_host_by_name_get(szHost, &dwAddress, AU_DNS_WAIT) == 0)
        {
            m_dwServerAddress = static_cast<uint32_t>(dwAddress);
            ip_printf("host = %s, val = %d.%d.%d.%d\n\r", szHost, static_cast<int>((dwAddress >> 24) & 0xFF),
                      static_cast<int>((dwAddress >> 16) & 0xFF), static_cast<int>((dwAddress >> 8) & 0xFF),
                      static_cast<int>(dwAddress & 0xFF));
            return 1;
        }
    }
    m_Metrics.m_dwPollErrors++;
    ip_printf("AutoUpdate: DNS Failed, Host: !%s!\n\r", szHost);
    return 0;
}
