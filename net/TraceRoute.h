// Ping and trace route. This first form holds the timer block.
#pragma once

#include "FynEnet.h"
#include "tx_api.h"

extern CFynEnet g_Enet;

class CTraceRoute
{
public:
    CTraceRoute() : m_TraceTimer{} {}
    virtual ~CTraceRoute() {}

    // Host name or dotted address, with a console report when nReport is above 0; non-zero when
    // it answered (least forms: nothing is sent yet).
    int Ping(char*, int, int*) { return 0; }
    int TraceRoute(char*, int) { return 0; }

    // An address, with an abort flag read between echoes (least forms: one echo request of
    // "TRACE-ROUTE" with a 500-tick wait, no lines; no trace).
    // clang-format off
    int Ping(unsigned long dwAddress, int, int*, const bool& bAbort) { NX_PACKET* p = nullptr; const int n = !bAbort && nx_icmp_ping(g_Enet.IpInstance(), dwAddress, const_cast<CHAR*>("TRACE-ROUTE"), 11, &p, 500) == NX_SUCCESS; if (p != nullptr) nx_packet_release(p); return n; }
    int TraceRoute(unsigned long, int, const bool&) { return 0; }
    // clang-format on

    TX_TIMER m_TraceTimer;
};
