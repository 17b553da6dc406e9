// Ping and trace route. This first form holds the timer block.
#pragma once

#include "tx_api.h"

class CTraceRoute
{
public:
    CTraceRoute() : m_TraceTimer{} {}
    virtual ~CTraceRoute() {}

    TX_TIMER m_TraceTimer;
};
