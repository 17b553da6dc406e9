// The SNTP client: requests to the chosen time server, fail-over to the second one, and the
// clock set from an answer that matches the last request and carries sound time.
#include "SNTP_Client.h"

#include "FynEnet.h"
#include "Managers.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The server address in use, shared by all uses of the client.
ULONG s_dwCachedServerAddress = 0;
// Shared by all clients, like the cached address; while it is null, Resolve asks the network
// manager.
SNTP_NAME_LOOKUP s_pfnLookup = nullptr;

// Reads four bytes, highest first, as NTP messages carry them: 83 AA 7E 80 gives 0x83AA7E80. The
// casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// overflow when shifted by 24.
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The length is not checked here, so offset + 8 must stay inside the message; kTransmit, the
// highest offset in use, ends exactly at byte 48.
sntp_timestamp Stamp(const uint8_t* message, unsigned offset)
{
    return {Get32(message + offset), Get32(message + offset + 4)};
}

// Offsets of the message's fields.
constexpr unsigned kOriginate = 24;
constexpr unsigned kReceive = 32;
constexpr unsigned kTransmit = 40;

CClock& Clock()
{
    return g_Peripheral.m_Clock;
}

// A server name to an address: a dotted name is parsed (one that does not parse gives 0), any
// other is looked up.
ULONG Resolve(const char* szName)
{
    // Is_DNS_Name gives 0 for null and empty names too, so without this test they would go to the
    // address parser.
    if (szName == nullptr || szName[0] == 0)
        return 0;
    if (CSNTP_Client::Is_DNS_Name(szName) == 0)
    {
        unsigned char abAddress[4];
        if (CFynEnet::Address_to_long(szName, abAddress) != 0)
            return 0;
        return static_cast<ULONG>(abAddress[0]) << 24 | static_cast<ULONG>(abAddress[1]) << 16 |
               static_cast<ULONG>(abAddress[2]) << 8 | abAddress[3];
    }
    ULONG dwAddress = 0;
    // Names go through the network manager's look-up unless a test gave its own.
    const UINT nStatus = s_pfnLookup != nullptr ? s_pfnLookup(szName, &dwAddress, SNTP_LOOKUP_WAIT)
                                                : static_cast<UINT>(g_Enet.dns_host_by_name_get(szName, &dwAddress,
                                                                                               SNTP_LOOKUP_WAIT));
    if (nStatus != 0)
        return 0;
    return dwAddress;
}

} // namespace

// With the mode off, Poll does nothing until Configure sets unicast. m_bAnswered starts at 1
// although nothing was asked yet: with 0, the first request would already switch to the second
// server.
CSNTP_Client::CSNTP_Client()
    : m_Thread{}, m_dwServerAddress(0), m_byMode(SNTP_MODE_OFF), m_dwCountdown(SNTP_FIRST_COUNTDOWN),
      m_dwPollPeriod(SNTP_DEFAULT_PERIOD), m_abLastRequest{}, m_abLastResponse{}, m_UdpClient{}, m_bAnswered(1),
      m_dwServerChoice(0), m_Timer{}, m_pStack(nullptr)
{
}

CSNTP_Client::~CSNTP_Client()
{
    free(m_pStack);
}

void CSNTP_Client::SetNameLookup(SNTP_NAME_LOOKUP pfnLookup)
{
    s_pfnLookup = pfnLookup;
}

void CSNTP_Client::ForgetServerAddress()
{
    s_dwCachedServerAddress = 0;
}

void CSNTP_Client::Init(NX_IP* pIp, ULONG dwUnused, NX_PACKET_POOL* pPool)
{
    udp_client_initialize(&m_UdpClient, pIp, dwUnused, pPool);
}

UINT CSNTP_Client::Configure(uint8_t byMode, ULONG dwServerAddress)
{
    m_byMode = byMode;
    m_dwServerAddress = dwServerAddress;
    return udp_client_configure(&m_UdpClient, SNTP_PORT, dwServerAddress, SNTP_PORT);
}

UINT CSNTP_Client::Run()
{
    if (m_pStack == nullptr)
        m_pStack = malloc(SNTP_THREAD_STACK);
    // The timer comes second because its callback resumes this thread.
    if (tx_thread_create(&m_Thread, "Sntp Task", ThreadProc, reinterpret_cast<ULONG_PTR>(this), m_pStack,
                         SNTP_THREAD_STACK, SNTP_THREAD_PRIORITY, SNTP_THREAD_PRIORITY, TX_NO_TIME_SLICE,
                         TX_AUTO_START) == TX_SUCCESS)
        tx_timer_create(&m_Timer, "SNTP Timer", TimerProc, reinterpret_cast<ULONG_PTR>(this), SNTP_TIMER_TICKS,
                        SNTP_TIMER_TICKS, TX_AUTO_ACTIVATE);
    return 0;
}

// Does one poll per wake-up. A timer expiry that comes while Poll is still busy, say in a name
// look-up, finds no suspended thread to resume, so the countdown counts polls and not strict time.
void CSNTP_Client::ThreadProc(ULONG_PTR dwInput)
{
    CSNTP_Client* pClient = reinterpret_cast<CSNTP_Client*>(dwInput);
    for (;;)
    {
        pClient->Poll();
        tx_thread_suspend(&pClient->m_Thread);
    }
}

void CSNTP_Client::TimerProc(ULONG_PTR dwInput)
{
    tx_thread_resume(&reinterpret_cast<CSNTP_Client*>(dwInput)->m_Thread);
}

void CSNTP_Client::Poll()
{
    if (m_byMode != SNTP_MODE_UNICAST)
        return;
    if (m_dwCountdown > 0)
    {
        m_dwCountdown--;
        ProcessResponses();
        return;
    }
    // This must run before m_bAnswered is cleared, since GetServerAddress reads it to decide on
    // fail-over. On 0 the countdown stays at 0, so the next poll tries again.
    const ULONG dwAddress = GetServerAddress();
    if (dwAddress == 0)
        return;
    Configure(SNTP_MODE_UNICAST, dwAddress);
    m_bAnswered = 0;
    RequestTime(Clock().GetGMTime());
    m_dwCountdown = m_dwPollPeriod;
    ProcessResponses();
}

int CSNTP_Client::Is_DNS_Name(const char* szName)
{
    if (szName == nullptr)
        return 0;
    for (const char* p = szName; *p != 0; p++)
        if ((*p < '0' || *p > '9') && *p != '.')
            return 1;
    return 0;
}

ULONG CSNTP_Client::ResolveChoice()
{
    CClock& clock = Clock();
    const ULONG dwAddress = Resolve(m_dwServerChoice == 0 ? clock.m_szTimeServer1 : clock.m_szTimeServer2);
    // A failed look-up leaves the earlier cached address in place.
    if (dwAddress != 0)
        s_dwCachedServerAddress = dwAddress;
    return dwAddress;
}

ULONG CSNTP_Client::GetServerAddress()
{
    const bool bTwoServers = Clock().m_szTimeServer2[0] != 0;
    ULONG dwAddress = 0;
    // The last request went unanswered and there is a second name, so the other server is tried.
    // With one name only, a cached address is simply asked again.
    if (m_bAnswered == 0 && bTwoServers)
    {
        m_dwServerChoice ^= 1;
        dwAddress = ResolveChoice();
    }
    else if (s_dwCachedServerAddress != 0)
    {
        return s_dwCachedServerAddress;
    }
    else
    {
        dwAddress = ResolveChoice();
    }
    if (dwAddress != 0)
        return dwAddress;
    if (!bTwoServers)
        return 0;
    m_dwServerChoice ^= 1;
    dwAddress = ResolveChoice();
    if (dwAddress != 0)
        return dwAddress;
    // Neither name resolved, so the second switch is undone. After an unanswered request to server
    // 0 the choice goes 1, 0, 1, and the next poll starts with server 0.
    m_dwServerChoice ^= 1;
    return 0;
}

void CSNTP_Client::RequestTime(uint32_t dwUtcSeconds)
{
    uint8_t abMessage[SNTP_MESSAGE_SIZE] = {};
    abMessage[0] = 0x1B; // leap 0, version 3, client
    const uint32_t dwSeconds = dwUtcSeconds + static_cast<uint32_t>(SNTP_UNIX_OFFSET);
    // The fraction is a random tag, not a time: it helps to tell apart two requests sent in the
    // same second.
    const uint32_t dwFraction = static_cast<uint32_t>(rand()) + 0x1A1367BCu;
    Put32(abMessage + kTransmit, dwSeconds);
    Put32(abMessage + kTransmit + 4, dwFraction);
    // A server returns the request's transmit stamp as the originate stamp of its answer;
    // ProcessResponses compares that with the transmit stamp kept below.
    memcpy(abMessage + kOriginate, abMessage + kTransmit, 8);
    udp_client_send_data(&m_UdpClient, abMessage, sizeof abMessage);
    memset(m_abLastRequest, 0, sizeof m_abLastRequest);
    memcpy(m_abLastRequest, abMessage, sizeof abMessage);
}

void CSNTP_Client::ProcessResponses()
{
    CClock& clock = Clock();
    const uint32_t T = clock.GetGMTime();
    const uint32_t t4 = T + static_cast<uint32_t>(SNTP_UNIX_OFFSET);
    uint8_t abMessage[SNTP_MESSAGE_SIZE] = {};
    const ULONG dwLength = udp_client_receive_data(&m_UdpClient, abMessage, sizeof abMessage, NX_NO_WAIT);
    if (dwLength == 0)
        return;
    // Only a whole server answer that carries time is looked at: not one cut short, not an
    // unsynchronised server (leap indicator 3), not a kiss-of-death (stratum 0), not one without
    // a transmit time.
    const sntp_timestamp transmit = Stamp(abMessage, kTransmit);
    if (dwLength < SNTP_MESSAGE_SIZE || (abMessage[0] & 0x07) != 4 || (abMessage[0] >> 6) == 3 ||
        abMessage[1] == 0 || (transmit.seconds == 0 && transmit.fraction == 0))
        return;
    const sntp_timestamp originate = Stamp(abMessage, kOriginate);
    const sntp_timestamp receive = Stamp(abMessage, kReceive);
    // The answer must not repeat the last one and must echo the last request's stamp. Before any
    // request the kept stamp is all zero, so a zero originate would match it; hence the separate
    // test.
    const bool bAccepted = !(transmit == Stamp(m_abLastResponse, kTransmit)) &&
                           originate == Stamp(m_abLastRequest, kTransmit) &&
                           !(originate.seconds == 0 && originate.fraction == 0) &&
                           !(receive.seconds == 0 && receive.fraction == 0);
    if (bAccepted)
    {
        m_bAnswered = 1;
        // Adding both differences cancels equal travel times. With originate 1000, receive and
        // transmit 1011 and t4 1002, the sum is 11 + 9 = 20, so the clock is 10 s slow. The signed
        // cast lets a fast clock give a negative sum.
        const int32_t nOffset =
            static_cast<int32_t>((receive.seconds - originate.seconds) + (transmit.seconds - t4));
        clock.SetGMTime(static_cast<uint32_t>(static_cast<int64_t>(T) + nOffset / 2));
    }
    // Refused answers that passed the first checks are kept too, so a repeat with the same
    // transmit stamp is not accepted later.
    memset(m_abLastResponse, 0, sizeof m_abLastResponse);
    memcpy(m_abLastResponse, abMessage, sizeof abMessage);
}
