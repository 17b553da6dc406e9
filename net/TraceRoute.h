// Ping and trace route. This first form holds the timer block.
#pragma once

#include "tx_api.h"

class CTraceRoute
{
public:
    CTraceRoute() : m_TraceTimer{} {}
    virtual ~CTraceRoute() {}

    // Host name or dotted address, with a console report when nReport is above 0; non-zero when
    // it answered (least forms: nothing is sent yet).
    int Ping(char*, int, int*) { return 0; }
    int TraceRoute(char*, int) { return 0; }

    TX_TIMER m_TraceTimer;
};
