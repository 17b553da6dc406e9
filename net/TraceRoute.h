// Ping and trace route over ICMP, with progress lines on the monitor console and in the debug
// log. Round-trip times come from the "Trace Timer", which exists only while a ping or trace
// runs.
#pragma once

#include "tx_api.h"

// Ticks of the running ping or trace; a round trip is this × 10 ms.
extern ULONG Trace_Timer;
VOID trace_timer_callback(ULONG_PTR);

class CTraceRoute
{
  public:
    CTraceRoute() : m_TraceTimer{} {}
    virtual ~CTraceRoute() {}

    // Pings the address (first dotted part in the top byte) until it answers, four echoes go
    // unanswered or the abort flag is set between echoes. nReport above 0 prints the header,
    // the reply and the failure lines. pRoundTrip (may be null) gets the last round trip in ms.
    // 1 when it answered, else 0.
    int Ping(unsigned long dwAddress, int nReport, int* pRoundTrip, const bool& bAbort);
    // The same for a host name or a dotted address; nothing is sent when it does not resolve.
    int Ping(char* szHost, int nReport, int* pRoundTrip);
    // Lists the routers on the way to the address, one echo per time to live. 0.
    int TraceRoute(unsigned long dwAddress, int nReport, const bool& bAbort);
    int TraceRoute(char* szHost, int nReport);

    int PingServer(unsigned long dwAddress, int nReport, const bool& bAbort);
    int TraceRt(unsigned long dwAddress, int nReport, const bool& bAbort);
    // A name resolved through the network manager, or a dotted address; 0 when neither works.
    unsigned long GetServerAddress(char* szText);
    // 1 when the text holds anything other than digits and '.'.
    int Is_DNS_Name(char* szText);

    TX_TIMER m_TraceTimer;
};
