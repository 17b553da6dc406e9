// The sensor aggregate: every device of the CAN bus, the wall clock, the board address, the
// real-time-data buffer, the digital I/O manager, the fan flags of one display model and the
// counters; and the "Peripheral Task" that takes the frames the CAN interrupt signals.
#pragma once

#include "Address.h"
#include "Clock.h"
#include "Counter.h"
#include "DcioBoard.h"
#include "Diagnostics.h"
#include "GPS.h"
#include "Humidity.h"
#include "IOManager.h"
#include "Light.h"
#include "OnBoardTemperature.h"
#include "RTD.h"
#include "Temperature.h"
#include "ZentrionModuleThermalControl.h"
#include "tx_api.h"

#include <cstdint>

// Bit of "PERIPERAL_EVENT_FLAGS": a CAN frame is waiting.
#define PERIPHERAL_EVENT_CAN 0x1u

// Device kinds of Poll.
#define PERIPHERAL_TEMPERATURE 1
#define PERIPHERAL_LIGHT 2
#define PERIPHERAL_GPS 3
#define PERIPHERAL_HUMIDITY 4
#define PERIPHERAL_DIAGNOSTICS 5
#define PERIPHERAL_DCIO 6

class CPeripheral
{
  public:
    CPeripheral();
    virtual ~CPeripheral() {}

    // Creates "PERIPERAL_EVENT_FLAGS" and the "Peripheral Task". 1 on success, 0 after logging
    // the failure.
    int Init();
    static void PeripheralThreadProc(ULONG_PTR input);
    // Offers a received frame to the nodes in turn; 1 when one took it.
    int Process(uint32_t dwId, bool bFlag, uint8_t byLength, const uint8_t* pData);
    // Sets the CAN id of a node (1 temperature, 2 light, 3 GPS, 4 humidity, 5 display
    // diagnostics, 6 DCIO board) and sends it a request of the given kind; data goes with the
    // GPS and display-diagnostics requests. Other devices: nothing is sent.
    void Poll(unsigned char byDevice, unsigned long dwAddress, unsigned char byKind, unsigned char byData);

    CTemperature m_Temperature;
    CLight m_Light;
    CGPS m_GPS;
    CDiagnostics m_Diagnostics;
    CHumidity m_Humidity;
    CClock m_Clock;
    CAddress m_Address;
    CRTD m_RTD;
    CIOManager m_IOManager;
    COnBoardTemperature m_OnBoardTemperature;
    CZentrionModuleThermalControl m_ZentrionThermalControl;
    CDcioBoard m_DcioBoard;
    // Counters 1 to 3 (element n - 1).
    static const int kCounterCount = 3;
    CCounter m_Counters[kCounterCount];
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    TX_THREAD m_PeripheralThread; // "Peripheral Task"
    // The input word: bits 0, 1, 2 run counters 1, 2, 3 (the programming protocol's start- and
    // stop-counter commands); the schedule's IN condition reads bit (port - 1).
    uint32_t m_dwInputWord = 0;

    uint8_t m_byErtdAddress; // CONFIG.XML "ADDR" "ertd"
    uint8_t& m_bDsw;         // CONFIG.XML "ADDR" "dsw": the DCIO board's enclosure input
};
