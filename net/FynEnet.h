// The network manager. This first form holds the name look-up mutex, the static address, the
// network settings that the configuration gives it, the state that the boot's wait and
// SYSTEM.XML read, and the stack's start-up on a static address.
#pragma once

#include "nx_api.h"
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
// InitNX's results for the steps that can fail.
#define ENET_INIT_POOL_FAILED (-6)
#define ENET_INIT_IP_FAILED (-7)

// The IP instance is the first member and the class has no virtual table, so &g_Enet is the IP
// instance wherever one is expected.
class CFynEnet
{
  public:
    CFynEnet();
    ~CFynEnet() {}

    // The IP instance, as the stack's calls take it.
    NX_IP* IpInstance() { return &m_IpInstance; }

    // Brings the TCP/IP stack up on the boot environment's "IPADD", "NETMASK" and "GIPADD": the
    // main packet pool, the IP instance with ARP, TCP, ICMP (when pings are answered) and UDP,
    // then the TCP server and UDP listener pools. 0 when the stack runs; -6 when the packet pool
    // or -7 when the IP instance could not be created (logged). After a failure it can be called
    // again: what an earlier call created is kept and used. Once the stack runs, 0 at once.
    // Runs in a thread.
    int InitNX();

    // Parses a dotted-decimal address into 4 bytes at pAddress; 0 on success, 1 on malformed
    // text (pAddress is then left alone).
    static int Address_to_long(const char* szText, unsigned char* pAddress);
    // Sets DNS server 0 (primary) or 1 (secondary) from a dotted address; an empty or
    // malformed text is ignored.
    void SetDnsAddress(const char* szText, unsigned char byIndex);
    void SetAuthentication(bool bOn) { m_bAuthentication = bOn ? 1 : 0; }
    // DNS server 0 or 1 as dotted text (a static buffer); with pbyCount the number of servers
    // configured (0, 1 or 2).
    char* GetDnsAddress(unsigned char* pbyCount, unsigned char byIndex);
    // The current IP address as dotted text (a static buffer).
    char* GetIPAddress();
    // The DHCP renewal deadline that SYSTEM.XML keeps ("rtime").
    void SetRenewTimeStamp(long lSeconds) { m_dwRenewTimeStamp = static_cast<uint32_t>(lSeconds); }

    // Router watch and dynamic DNS as the schedule runs them (least form: no router, no update).
    // ICMP echo to the learned router address: 1 when answered.
    int PingRouter() { return 0; }
    // Learns the public (router) address: 1 on success.
    int GetRouterAddress() { return 0; }
    // 1 when a dynamic-DNS update is due.
    int IsDynDnsUpdateNeeded() { return 0; }
    int DYN_DNS_Update() { return 0; }
    // The scheduled DHCP refresh.
    int DHCPRefresh() { return 0; }

    NX_IP m_IpInstance; // must stay first
    NX_PACKET_POOL m_PacketPool;
    alignas(8) uint8_t m_abPacketPoolMemory[ENET_PACKET_POOL_SIZE];
    uint8_t m_bAddressValid; // the IP instance holds an address

    TX_MUTEX m_DnsMutex;
    uint32_t m_dwIPAddress;  // the static address; 172.16.192.25
    uint32_t m_dwNetMask;    // 255.255.0.0
    uint32_t m_dwGateway;    // 0: none
    uint8_t m_bStackStarted; // InitNX has brought the stack up

    uint8_t m_bMulticastEnabled;         // join the discovery multicast group; 1
    uint8_t m_bPingEnabled;              // answer pings; 1
    uint8_t m_bHttpEnabled;              // the http switch; 1
    uint8_t m_bAuthentication;           // login required on the Kest links
    char m_szDhcpName[ENET_NAME_SIZE];   // DHCP client host name
    char m_szLoginUser[ENET_LOGIN_SIZE]; // "Admin"
    char m_szLoginPassword[ENET_LOGIN_SIZE];
    char m_szDynDnsHost[ENET_NAME_SIZE];
    char m_szDynDnsUser[ENET_LOGIN_SIZE];
    char m_szDynDnsPassword[ENET_LOGIN_SIZE];
    uint8_t m_bDynDnsRouter;
    uint32_t m_dwSpeedCode;  // 100 automatic, 101 100 Mbit/s, 102 10 Mbit/s
    uint32_t m_dwDuplexCode; // 10 half, 20 full, 100 automatic
    uint32_t m_dwTcpTimeout; // ticks
    uint8_t m_PingAddress[4];
    uint32_t m_dwPingInterval;
    uint8_t m_bNetworkDebug;
    uint8_t m_abPrimaryDns[4];
    uint8_t m_abSecondaryDns[4];

    // Network start-up state the boot's wait looks at (least form: no DHCP yet, so the static
    // address counts as ready).
    uint8_t m_bDhcpInUse; // DHCP was started because no static address is configured
    uint8_t m_bDhcpDone;  // the DHCP start-up's first pass is complete
    // Run-time state kept in SYSTEM.XML.
    uint32_t m_dwRenewTimeStamp;            // DHCP renewal deadline, seconds
    uint8_t m_SavedIPAddress[4];            // "ADDR" "ip" of SYSTEM.XML
    char m_szSavedDhcpName[ENET_NAME_SIZE]; // "ADDR" "dhcp" of SYSTEM.XML
};
