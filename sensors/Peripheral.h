// The sensor aggregate: sensor devices, counters, the real-time-data buffer and the clock.
// This first form holds the temperature and light nodes, the clock, the board address, the I/O
// manager, and the event group the CAN interrupt signals with the task that waits for it.
#pragma once

#include "Address.h"
#include "Clock.h"
#include "Counter.h"
#include "IOManager.h"
#include "Light.h"
#include "Temperature.h"
#include "ZentrionModuleThermalControl.h"
#include "tx_api.h"

#include <cstdint>

// Bit of "PERIPERAL_EVENT_FLAGS": a CAN frame is waiting.
#define PERIPHERAL_EVENT_CAN 0x1u

class CPeripheral
{
  public:
    CPeripheral();
    virtual ~CPeripheral() {}

    // Creates "PERIPERAL_EVENT_FLAGS" and the "Peripheral Task" that fetches the CAN frames the
    // interrupt signals (least form: no CAN node takes them yet, so they are dropped). 1 on
    // success, 0 after logging the failure.
    int Init();
    static void PeripheralThreadProc(ULONG_PTR input);

    CTemperature m_Temperature;
    CLight m_Light;
    CClock m_Clock;
    CAddress m_Address;
    CIOManager m_IOManager;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    uint8_t m_byErtdAddress; // CONFIG.XML "ADDR" "ertd"
    uint8_t m_bDsw;          // CONFIG.XML "ADDR" "dsw"
    TX_THREAD m_PeripheralThread; // "Peripheral Task"

    // Sets the CAN identifier of a node (1 temperature, 2 light, 3 GPS, 4 humidity, 5 CAN
    // diagnostics, 6 digital I/O board) and sends it a request of the given kind (least form:
    // no CAN node is driven yet).
    void Poll(unsigned char byDevice, unsigned long dwAddress, unsigned char byKind, unsigned char byData)
    {
        (void)byDevice;
        (void)dwAddress;
        (void)byKind;
        (void)byData;
    }

    // Counters 1 to 3 (element n - 1).
    static const int kCounterCount = 3;
    CCounter m_Counters[kCounterCount];
    // The input word the schedule's IN condition reads (bit port - 1): the counter run mask,
    // bits 0-2 for counters 1-3.
    uint32_t m_dwCounterRunMask = 0;
    CZentrionModuleThermalControl m_ZentrionThermalControl;
};
