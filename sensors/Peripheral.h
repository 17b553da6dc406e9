// The sensor aggregate: sensor devices, counters, the real-time-data buffer and the clock.
// This first form holds the temperature and light nodes, the clock, the board address, the I/O
// manager and the event group the CAN interrupt signals.
#pragma once

#include "Address.h"
#include "Clock.h"
#include "IOManager.h"
#include "Light.h"
#include "Temperature.h"
#include "tx_api.h"

#include <cstdint>

// Bit of "PERIPERAL_EVENT_FLAGS": a CAN frame is waiting.
#define PERIPHERAL_EVENT_CAN 0x1u

class CPeripheral
{
  public:
    CPeripheral();
    virtual ~CPeripheral() {}

    CTemperature m_Temperature;
    CLight m_Light;
    CClock m_Clock;
    CAddress m_Address;
    CIOManager m_IOManager;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    uint8_t m_byErtdAddress; // CONFIG.XML "ADDR" "ertd"
    uint8_t m_bDsw;          // CONFIG.XML "ADDR" "dsw"
};
