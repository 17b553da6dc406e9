// The network manager: owns the TCP/IP stack's IP instance and everything the controller needs
// on the network - the settings CONFIG.XML, SYSTEM.XML and the boot environment give, the main
// packet pool, the records of the DHCP, DNS, link-local and HTTP clients, and three threads of
// its own. Other subsystems read its public members and call its accessors.
#pragma once

#include "nx_api.h"
#include "nx_auto_ip.h"
#include "nx_dhcp.h"
#include "nx_dns.h"
#include "nx_http_client.h"
#include "tx_api.h"

#include <cstdint>

// Sizes of the text settings (with the terminator).
#define ENET_NAME_SIZE 50
#define ENET_LOGIN_SIZE 40
// The main packet pool: every TCP segment and UDP datagram the transports send comes from it.
#define ENET_PACKET_POOL_NAME "NetX Main Packet Pool"
#define ENET_PACKET_POOL_SIZE 40000u
#define ENET_PACKET_SIZE 1540u
// The IP instance and its thread.
#define ENET_IP_NAME "NetX IP Instance 0"
#define ENET_IP_STACK_SIZE 2048u
#define ENET_IP_PRIORITY 4
#define ENET_ARP_CACHE_SIZE 1024u

// The network memory region (1 MB): the Ethernet driver's pool and descriptors, the DHCP and DNS
// clients' packet areas and the main packet pool, at these offsets.
#define ENET_REGION_SIZE 0x100000u
#define ENET_REGION_DHCP_POOL 92432u
#define ENET_REGION_DNS_POOL 93196u
#define ENET_REGION_MAIN_POOL 93960u

// The one block of the kernel's byte pool that holds the stacks and areas of the bring-up.
#define ENET_STACK_BLOCK_SIZE 224032u
#define ENET_THREAD_STACK_SIZE 4096u

// The multicast group the discovery responder listens on.
#define ENET_DISCOVERY_GROUP 0xEFFFFFFAUL // 239.255.255.250

// InitNX's results for the steps that can fail.
#define ENET_INIT_NOT_READY (-1)
#define ENET_INIT_ALLOCATE_FAILED (-2)
#define ENET_INIT_DHCP_THREAD_FAILED (-3)
#define ENET_INIT_DNS_THREAD_FAILED (-4)
#define ENET_INIT_AUTOIP_THREAD_FAILED (-5)
#define ENET_INIT_POOL_FAILED (-6)
#define ENET_INIT_IP_FAILED (-7)
#define ENET_INIT_AUTOIP_FAILED (-8)

// The IP instance is the first member, so &g_Enet is the IP instance wherever one is expected.
class CFynEnet
{
  public:
    CFynEnet();
    ~CFynEnet() {}

    // The IP instance, as the stack's calls take it.
    NX_IP* IpInstance() { return &m_IP; }

    // Brings the network up: the addresses of the boot environment, the network memory region,
    // the threads, the main packet pool, the IP instance with ARP, TCP, ICMP (when pings are
    // answered) and UDP, the link-local record, the TCP server and UDP listener pools, then the
    // address (static, or DHCP when the address is 0.0.0.0), the DNS client, dynamic DNS and the
    // multicast group. 0, or -1 to -8 for the step that failed (logged from -2 to -7). A call
    // after a failure goes on with what the failed one made; once the network is up, 0 at once.
    // Runs in a thread.
    int InitNX();

    // Parses the boot environment's MAC address, address, mask and gateway texts (the gateway
    // only when given); a malformed value keeps the member as it is and shows a warning on the
    // service console. 1.
    int SetAddresses(const char* szMac, const char* szIp, const char* szMask, const char* szGateway);
    // Parses four dotted decimal parts, each below 256, into 4 bytes at pAddress: 0; 1 for any
    // other text, pAddress then left alone.
    static int Address_to_long(const char* szText, unsigned char* pAddress);
    // The IP instance's current address as dotted text (a static buffer).
    char* GetIPAddress();
    // DNS server 0 (primary, only while none is set), 1 (secondary) or any other (third) from
    // a dotted address; a null or empty text does nothing.
    void SetDnsAddress(const char* szText, unsigned char byIndex);
    // DNS server 0 or 1 as dotted text (a static buffer of its own); with pbyCount the number of
    // servers configured (0, 1 with a primary, 2 with both), and "" at once without a primary.
    char* GetDnsAddress(unsigned char* pbyCount, unsigned char byIndex);
    void SetAuthentication(bool bOn) { m_bAuthentication = bOn ? 1 : 0; }
    // Joins the discovery group 239.255.255.250; a second call leaves it and joins again.
    void EnableMulticast();
    // Creates the DNS client and fills its server list once: 1 when the client is ready, 0 after
    // a failure (logged).
    int Init_DNS_Client();
    // The system's one name look-up: -1 when the look-up lock is not obtained within the wait
    // (at least 500 ticks), else the DNS client's status (0: *pAddress filled).
    int dns_host_by_name_get(const char* szName, ULONG* pAddress, ULONG dwWait);
    // One echo request to the instance's own address: 1 when answered.
    int ValidAddress();
    // Parses a dotted address into the DHCP-given DNS server.
    void SetDhcpDnsAddress(const char* szText);
    // Entry of the DNS client's server list for an index below 5, else 0.
    ULONG GetNetx_DNS_Server(int nIndex);

    // DHCP renewal, router watch and dynamic DNS.
    // Starts DHCP (true) or forces a renewal (false), then reads the lease's DNS servers and
    // renewal time: 1 with a lease, 0 otherwise.
    int RenewDHCP(bool bStart);
    // The renewal deadline from 4 big-endian bytes of seconds (0: a minute, and the lease is
    // taken as failed).
    void SetRenewTime(const uint8_t* pbySeconds);
    // After a DHCP attempt: on a failed lease stops DHCP and falls back to the static address
    // or a link-local one.
    void StartDHCPRenewEvent();
    // Stops the DHCP client and forgets the instance's address.
    void ReleaseDHCP();
    // The DHCP renewal deadline that SYSTEM.XML keeps ("rtime").
    void SetRenewTimeStamp(long lSeconds) { m_lRenewTime = static_cast<int32_t>(lSeconds); }
    // Resolves the update server, readies the HTTP client, learns the public address and
    // updates the dynamic-DNS record when due: 1, or 0 after a failure before the decision.
    int DYN_DNS_Server_Request();
    // One echo request to the public address: 1 when answered.
    int PingRouter();
    // Learns the public address from the provider's check page ("...ress: a.b.c.d<"): 1 once a
    // page was read, 0 before.
    int GetRouterAddress();
    // 1 when the last line of IP_LOG.dat is not the public address updated less than
    // 2,419,000 s ago (or the file is missing, of another size or unreadable), else 0.
    int IsDynDnsUpdateNeeded();
    // Sends the provider's update request and logs its reply word; "good" and "nochg" append
    // "address&seconds\n\r" to IP_LOG.dat. 1 after "good", else 0.
    int DYN_DNS_Update();
    // The scheduled DHCP refresh: starts over after a failed lease, else renews; 0.
    int DHCPRefresh();

    NX_IP m_IP;                                // must stay first
    uint8_t m_bDnsCreated;                     // Init_DNS_Client created and filled the DNS client
    uint8_t m_bDhcpFailed;                     // DHCP holds no valid lease; 1
    uint8_t m_bAddressValid;                   // the IP instance holds an address
    char m_szRecordedHostName[ENET_NAME_SIZE]; // host name read back from SYSTEM.XML
    uint8_t m_bDhcpStartDone;                  // the DHCP start-up wrote SYSTEM.XML once
    char m_szHostName[ENET_NAME_SIZE];         // DHCP host name
    char m_szUser[ENET_LOGIN_SIZE];            // login user of the Kest links; "Admin"
    char m_szPassword[ENET_LOGIN_SIZE];        // login password of the Kest links
    char m_szDynDnsHost[ENET_NAME_SIZE];
    char m_szDynDnsUser[ENET_LOGIN_SIZE];
    char m_szDynDnsPassword[ENET_LOGIN_SIZE];
    uint8_t m_bUseRouter; // learn the public address through the router watch
    NX_PACKET_POOL m_PacketPool;
    NX_DNS m_Dns;
    TX_MUTEX m_DnsMutex;       // "DNS Mutex": one name look-up at a time
    uint8_t m_abPingIp[4];     // target of the network self-test
    uint32_t m_dwPingInterval; // 60
    uint8_t m_bNetworkDebug;
    uint8_t m_bDhcpInUse; // the bring-up chose DHCP
    uint8_t m_abPrimaryDns[4];
    uint8_t m_abSecondaryDns[4];
    uint8_t m_abDhcpDns[4];
    uint8_t m_abThirdDns[4];
    uint8_t m_abDhcpDnsList[100]; // DNS servers from DHCP; a first byte 0 ends the list
    uint8_t m_abPublicIp[4];      // public (router) address; "ADDR" "ip" of SYSTEM.XML
    uint32_t m_dwDynDnsServer;    // address of the dynamic-DNS update server
    uint32_t m_dwIpAddress;       // the static address; 0 selects DHCP; 172.16.192.25
    uint32_t m_dwGateway;         // 0: none
    uint32_t m_dwNetMask;         // 255.255.0.0
    NX_HTTP_CLIENT m_HttpClient;
    uint32_t m_dwTcpTimeout; // TCP server threads' receive time-out, ticks; 6000
    uint32_t m_dwSpeed;      // 100 automatic, 101 100 Mbit/s, 102 10 Mbit/s
    uint32_t m_dwDuplex;     // 100 automatic, 20 full, 10 half
    uint8_t m_bIcmp;         // answer pings; 1
    uint8_t m_bHttp;         // the http switch; 1
    uint8_t m_bAuthentication;
    uint8_t m_bMulticast;     // join the discovery multicast group; 1
    TX_THREAD m_DhcpThread;   // "thread 0"
    TX_THREAD m_DnsThread;    // "thread 1"
    TX_THREAD m_AutoIpThread; // "thread 2"
    NX_DHCP m_Dhcp;
    NX_AUTO_IP m_AutoIp;
    int32_t m_lRenewTime; // DHCP renewal deadline, seconds of the local clock; 0 none
};

// The threads' entries and the callbacks handed to the stack and the DHCP client.
void dhcp_init_thread(ULONG_PTR dwManager);
void Router_Information(ULONG_PTR dwManager);
void AutoIP_Thread(ULONG_PTR dwManager);
void dhcp_state_changed(NX_DHCP* pDhcp, UCHAR byNewState);
void ip_address_changed(NX_IP* pIp, VOID* pAutoIp);
