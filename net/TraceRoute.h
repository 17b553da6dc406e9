// Ping and trace route over ICMP, with progress lines on the monitor console and in the debug
// log. Round-trip times come from a "Trace Timer", which exists only while a ping or trace runs;
// each ping or trace has its own, so several threads may ping at the same time.
#pragma once

#include "tx_api.h"

// The "Trace Timer"'s expiry: one more tick of the echo under way, counted in the ULONG the
// timer's input points to. A round trip is the count × 10 ms.
VOID trace_timer_callback(ULONG_PTR pdwTicks);

class CTraceRoute
{
  public:
    CTraceRoute() {}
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

  private:
    // PingServer that also gives the last echo's round trip in ticks.
    int PingServer(unsigned long dwAddress, int nReport, const bool& bAbort, ULONG& dwTicks);
};
