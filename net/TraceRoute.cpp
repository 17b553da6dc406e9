// Ping and trace route.
#include "TraceRoute.h"

#include "FynEnet.h"
#include "Managers.h"
#include "mon_services.h"
#include "nx_icmp_ttl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Sends ICMP echoes to find out whether a host answers and which routers lie on the way to it. The
// public calls turn a name into an address, print a heading and hand over to one of two loops,
// PingServer or TraceRt. Each loop owns a clock whose timer calls this function with the address
// of its tick counter; the clock is started before an echo, stopped after it and only then read.
// The abort flag is a reference read before each echo, so a change takes effect once the current
// wait ends. The loops release the answer packets they receive.
VOID trace_timer_callback(ULONG_PTR pdwTicks)
{
    (*reinterpret_cast<ULONG*>(pdwTicks))++;
}

namespace
{

// In timer ticks: 5 seconds at the 10 ms per tick that the printed times assume.
constexpr ULONG kEchoWait = 500;
// Failures that are still followed by another echo; the next one ends the loop.
constexpr int kMaxTimeouts = 3;
constexpr UINT kLastTtl = 254;
char g_szPayload[] = "TRACE-ROUTE";
// The 11 characters of the text, without its closing zero.
constexpr ULONG kPayloadSize = 11;

// One line on the monitor console and in the debug log.
void Report(const char* szFormat, ...)
{
    // Longer lines are cut to 127 characters and the closing zero.
    char szLine[128];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szLine, sizeof szLine, szFormat, args);
    va_end(args);
    // The finished line goes through "%s" so that a percent sign in it, from a host name for
    // instance, is not read as a format again.
    mon_printf("%s", szLine);
    g_Log.m_DebugLogger.Write(szLine, false);
}

// The dotted parts of an address, first part first.
#define ADDRESS_PARTS(a)                                                                                     \
    static_cast<int>(((a) >> 24) & 0xFF), static_cast<int>(((a) >> 16) & 0xFF),                            \
        static_cast<int>(((a) >> 8) & 0xFF), static_cast<int>((a) & 0xFF)

// A packet whose source is all ones counts as no answer, just like a null one.
bool AnsweredBy(const NX_PACKET* pAnswer)
{
    return pAnswer != nullptr && pAnswer->nx_packet_ip_source != 0xFFFFFFFFul;
}

// The round-trip clock of one ping or trace: its own "Trace Timer", one tick after activation
// and every tick after that, counting while an echo is out. The timer is deleted with the clock.
class CTraceClock
{
  public:
    CTraceClock() : m_Timer{}, m_dwTicks(0), m_bCreated(false) {}
    ~CTraceClock()
    {
        if (m_bCreated)
            tx_timer_delete(&m_Timer);
    }
    // A copy would share the timer's registration, which points at the first object's counter, and
    // its destructor would delete the timer a second time.
    CTraceClock(const CTraceClock&) = delete;
    CTraceClock& operator=(const CTraceClock&) = delete;

    // Creates the timer; prints "Couldn't create timer" when it cannot.
    bool Create()
    {
        // Created inactive, so nothing counts before Start. The flag also tells the destructor
        // whether there is a timer to delete.
        m_bCreated =
            tx_timer_create(&m_Timer, "Trace Timer", trace_timer_callback,
                            reinterpret_cast<ULONG_PTR>(&m_dwTicks), 1, 1, TX_NO_ACTIVATE) == TX_SUCCESS;
        if (!m_bCreated)
            Report("Couldn't create timer\n");
        return m_bCreated;
    }
    void Start()
    {
        m_dwTicks = 0;
        tx_timer_activate(&m_Timer);
    }
    void Stop() { tx_timer_deactivate(&m_Timer); }
    // Whole ticks only: 0 means that less than a tick was counted, which the reports print as
    // "<10ms".
    ULONG Ticks() const { return m_dwTicks; }

  private:
    TX_TIMER m_Timer;
    ULONG m_dwTicks;
    bool m_bCreated;
};

} // namespace

int CTraceRoute::Is_DNS_Name(char* szText)
{
    for (const char* p = szText; p != nullptr && *p != '\0'; p++)
        if ((*p < '0' || *p > '9') && *p != '.')
            return 1;
    return 0;
}

// Returns the address with its first part highest, or 0 for null text, a failed look-up or digits
// and dots that do not parse. A name look-up can hold the caller for up to 500 ticks.
unsigned long CTraceRoute::GetServerAddress(char* szText)
{
    if (szText == nullptr)
        return 0;
    if (Is_DNS_Name(szText))
    {
        ULONG dwAddress = 0;
        if (g_Enet.dns_host_by_name_get(szText, &dwAddress, 500) != 0)
            return 0;
        return dwAddress;
    }
    unsigned char abAddress[4];
    if (CFynEnet::Address_to_long(szText, abAddress) != 0)
        return 0;
    return static_cast<unsigned long>(abAddress[0]) << 24 | static_cast<unsigned long>(abAddress[1]) << 16 |
           static_cast<unsigned long>(abAddress[2]) << 8 | abAddress[3];
}

// Returns 1 on a reply, else 0. The round trip is in milliseconds, 3 ticks giving 30, and is
// written after a failure too, so it means something only together with a result of 1.
int CTraceRoute::Ping(unsigned long dwAddress, int nReport, int* pRoundTrip, const bool& bAbort)
{
    if (nReport > 0)
        Report("Pinging [%d.%d.%d.%d]\r\n", ADDRESS_PARTS(dwAddress));
    ULONG dwTicks = 0;
    const int nResult = PingServer(dwAddress, nReport, bAbort, dwTicks);
    if (pRoundTrip != nullptr)
        *pRoundTrip = static_cast<int>(dwTicks * 10);
    return nResult;
}

int CTraceRoute::Ping(char* szHost, int nReport, int* pRoundTrip)
{
    const unsigned long dwAddress = GetServerAddress(szHost);
    if (nReport > 0)
    {
        if (Is_DNS_Name(szHost))
            Report("Pinging %s [%d.%d.%d.%d]\r\n", szHost, ADDRESS_PARTS(dwAddress));
        else
            Report("Pinging [%d.%d.%d.%d]\r\n", ADDRESS_PARTS(dwAddress));
    }
    // The heading is already out, so an unresolved name shows as 0.0.0.0. The caller's round trip
    // is left untouched here.
    if (dwAddress == 0)
        return 0;
    const bool bNever = false;
    ULONG dwTicks = 0;
    const int nResult = PingServer(dwAddress, nReport, bNever, dwTicks);
    if (pRoundTrip != nullptr)
        *pRoundTrip = static_cast<int>(dwTicks * 10);
    return nResult;
}

// The outcome is only in the printed lines; the return value is 0 whether or not the target was
// reached.
int CTraceRoute::TraceRoute(unsigned long dwAddress, int nReport, const bool& bAbort)
{
    if (nReport > 0)
        Report("Tracing route to [%d.%d.%d.%d]\r\n", ADDRESS_PARTS(dwAddress));
    TraceRt(dwAddress, nReport, bAbort);
    return 0;
}

int CTraceRoute::TraceRoute(char* szHost, int nReport)
{
    const unsigned long dwAddress = GetServerAddress(szHost);
    if (nReport > 0)
    {
        if (Is_DNS_Name(szHost))
            mon_printf("\rTracing route to %s [%d.%d.%d.%d]\n", szHost, ADDRESS_PARTS(dwAddress));
        else
            mon_printf("\rTracing route to [%d.%d.%d.%d]\n", ADDRESS_PARTS(dwAddress));
    }
    const bool bNever = false;
    TraceRt(dwAddress, nReport, bNever);
    return 0;
}

int CTraceRoute::PingServer(unsigned long dwAddress, int nReport, const bool& bAbort)
{
    ULONG dwTicks = 0;
    return PingServer(dwAddress, nReport, bAbort, dwTicks);
}

int CTraceRoute::PingServer(unsigned long dwAddress, int nReport, const bool& bAbort, ULONG& dwTicks)
{
    CTraceClock clock;
    if (!clock.Create())
        return 0;
    int nResult = 0;
    int nTimeouts = 0;
    // Any non-zero value lets the loop start; from then on the echo's status decides, and the
    // first success, being 0, ends the ping.
    UINT nStatus = 1;
    while (nStatus > 0 && !bAbort)
    {
        NX_PACKET* pAnswer = nullptr;
        clock.Start();
        nStatus = nx_icmp_ping(g_Enet.IpInstance(), dwAddress, g_szPayload, kPayloadSize, &pAnswer, kEchoWait);
        clock.Stop();
        // Overwritten by each echo, so the caller gets the time of the last one, not a sum.
        dwTicks = clock.Ticks();
        if (nStatus == NX_SUCCESS)
        {
            const ULONG dwFrom = pAnswer != nullptr ? pAnswer->nx_packet_ip_source : dwAddress;
            if (nReport > 0)
            {
                if (dwTicks == 0)
                    Report("Reply from  %d.%d.%d.%d  Time <10ms\r\n", ADDRESS_PARTS(dwFrom));
                else
                    Report("Reply from  %d.%d.%d.%d  Time %dms\r\n", ADDRESS_PARTS(dwFrom),
                           static_cast<int>(dwTicks * 10));
            }
            nResult = 1;
        }
        // An error answer (a router's time-exceeded) is one more unanswered echo: a path that
        // keeps returning errors must not keep the ping going for ever.
        else if (nTimeouts < kMaxTimeouts)
        {
            // Printed even when nReport is 0, unlike the other lines of the loop.
            Report("Timeout 0x%x\r\n", nStatus);
            nTimeouts++;
        }
        else
        {
            if (nReport > 0)
                Report("Ping failed 0x%x\r\n", nStatus);
            // The fourth failed echo ends the loop: 0 stops it just as a success would, but
            // nResult stays 0.
            nStatus = 0;
        }
        // An error status can come with a packet as well, so the release covers both outcomes; a
        // packet kept here would be lost to its pool.
        if (pAnswer != nullptr)
            nx_packet_release(pAnswer);
    }
    return nResult;
}

int CTraceRoute::TraceRt(unsigned long dwAddress, int nReport, const bool& bAbort)
{
    CTraceClock clock;
    if (!clock.Create())
        return 0;
    // An echo with a time to live of 1 expires at the first router, one of 2 at the second, so
    // each value brings out one hop until the target itself answers.
    UINT nTtl = 1;
    UINT nStatus = 1;
    int nTimeouts = 0;
    while (nStatus > 0 && !bAbort)
    {
        NX_PACKET* pAnswer = nullptr;
        clock.Start();
        nStatus = _nxe_icmp_ping_ttl(g_Enet.IpInstance(), dwAddress, g_szPayload, kPayloadSize, &pAnswer,
                                     kEchoWait, nTtl);
        clock.Stop();
        const ULONG dwTicks = clock.Ticks();
        // A failed status with a real sender is a router reporting the expired echo, which is
        // progress. From 254 on this no longer counts as a hop, so the trace ends after at most
        // four more echoes.
        const bool bHop = nStatus != NX_SUCCESS && AnsweredBy(pAnswer) && nTtl < kLastTtl;
        if (nStatus == NX_SUCCESS || bHop)
        {
            const ULONG dwFrom = pAnswer != nullptr ? pAnswer->nx_packet_ip_source : dwAddress;
            if (nReport > 0)
            {
                if (dwTicks == 0)
                    Report("%d  <10ms  %d.%d.%d.%d\r\n", static_cast<int>(nTtl), ADDRESS_PARTS(dwFrom));
                else
                    Report("%d  %dms  %d.%d.%d.%d\r\n", static_cast<int>(nTtl),
                           static_cast<int>(dwTicks * 10), ADDRESS_PARTS(dwFrom));
            }
            // Only silent hops in a row count: with 4, 5 and 6 silent and 7 answering, the count
            // starts again from 0.
            nTimeouts = 0;
            nTtl++;
        }
        else if (nTimeouts < kMaxTimeouts)
        {
            Report("Timeout 0x%x\r\n", nStatus);
            nTimeouts++;
            // A silent hop is not asked twice; the trace goes on to the next distance.
            nTtl++;
        }
        else
        {
            if (nReport > 0)
                Report("Trace failed 0x%x\r\n", nStatus);
            nTtl++;
            nStatus = 0;
        }
        if (pAnswer != nullptr)
            nx_packet_release(pAnswer);
    }
    return 0;
}
