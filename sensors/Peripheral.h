// The sensor aggregate: sensor devices, counters, the real-time-data buffer and the clock.
// This first form holds the clock and the event group the CAN interrupt signals.
#pragma once

#include "Clock.h"
#include "tx_api.h"

// Bit of "PERIPERAL_EVENT_FLAGS": a CAN frame is waiting.
#define PERIPHERAL_EVENT_CAN 0x1u

class CPeripheral
{
public:
    CPeripheral();
    virtual ~CPeripheral() {}

    CClock m_Clock;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
};
