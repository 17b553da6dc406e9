// The SNTP client held by the clock: every `m_dwPollPeriod` + 1 half-second polls it sends a
// client-mode request to one of the clock's two time servers, and on every poll it looks,
// without waiting, for the answer; an accepted answer sets the clock.
#pragma once

#include "tx_api.h"
#include "udp_client.h"

#include <cstdint>

// Modes.
#define SNTP_MODE_OFF 0
#define SNTP_MODE_UNICAST 2

#define SNTP_PORT 123
#define SNTP_MESSAGE_SIZE 48
// Each kept message: the 48 bytes and 20 zero bytes.
#define SNTP_KEPT_SIZE 68
// Seconds from 1900 (NTP) to 1970 (the clock).
#define SNTP_UNIX_OFFSET 2208988800UL
#define SNTP_THREAD_PRIORITY 22
#define SNTP_THREAD_STACK 1024
#define SNTP_TIMER_TICKS 50
#define SNTP_FIRST_COUNTDOWN 20
#define SNTP_DEFAULT_PERIOD 120
#define SNTP_LOOKUP_WAIT 500

// An NTP time stamp: seconds since 1900 and a binary fraction.
struct sntp_timestamp
{
    uint32_t seconds;
    uint32_t fraction;
    bool operator==(const sntp_timestamp& o) const { return seconds == o.seconds && fraction == o.fraction; }
};

// Resolves a host name: 0 with the address (first dotted part high), else the look-up's
// status. The network manager gives its locked look-up.
typedef UINT (*SNTP_NAME_LOOKUP)(const char* szName, ULONG* pdwAddress, ULONG dwWait);

class CSNTP_Client
{
  public:
    CSNTP_Client();
    virtual ~CSNTP_Client();

    // Gives the client its socket on the IP instance and the pool.
    void Init(NX_IP* pIp, ULONG dwUnused, NX_PACKET_POOL* pPool);
    // Stores the mode and the server address and binds the socket for it; the bind status.
    UINT Configure(uint8_t byMode, ULONG dwServerAddress);
    // Starts "Sntp Task" and, once it runs, "SNTP Timer"; 0.
    UINT Run();
    // One half-second step: counts down to the next request and looks for answers.
    void Poll();
    // Sends a request stamped with the UTC seconds.
    void RequestTime(uint32_t dwUtcSeconds);
    // Takes one waiting answer, if any.
    void ProcessResponses();
    // The address of the server to ask (switching servers as needed); 0 when none resolves.
    ULONG GetServerAddress();
    // 1 when the name holds anything but digits and dots (a host name to look up), else 0.
    static int Is_DNS_Name(const char* szName);

    static void ThreadProc(ULONG_PTR dwInput);
    static void TimerProc(ULONG_PTR dwInput);

    // The name look-up the client resolves server names through.
    static void SetNameLookup(SNTP_NAME_LOOKUP pfnLookup);
    // Forgets the cached server address (the module's state, for tests).
    static void ForgetServerAddress();

    TX_THREAD m_Thread;                    // "Sntp Task"
    ULONG m_dwServerAddress;               // the address the socket is configured for
    uint8_t m_byMode;                      // SNTP_MODE_*
    uint32_t m_dwCountdown;                // polls left before the next request
    uint32_t m_dwPollPeriod;               // polls between two requests
    uint8_t m_abLastRequest[SNTP_KEPT_SIZE];
    uint8_t m_abLastResponse[SNTP_KEPT_SIZE];
    UDP_CLIENT_STRUCT m_UdpClient;
    uint8_t m_bAnswered;                   // an answer was accepted since the last request
    uint32_t m_dwServerChoice;             // 0 first server name, 1 second
    TX_TIMER m_Timer;                      // "SNTP Timer"

  private:
    // Resolves the currently chosen name; 0 when it does not resolve.
    ULONG ResolveChoice();
    void* m_pStack;
};
