// The communications manager: both serial drivers, the protocol stacks and the "Comm Tasks"
// thread. This first form brings the serial ports up, takes received bytes into the drivers and
// runs the Kest stack of serial port 1.
#pragma once

#include "CommEntry.h"
#include "FynSerialDriver.h"
#include "KestSerialStack.h"
#include "MonitorSerialStack.h"
#include "tx_api.h"

#include <cstdint>

// Size of the port table and of the modem initialisation string.
#define COMM_MAX_PORTS 16
#define COMM_MODEM_INIT_SIZE 50

// "RX_EVENT_FLAGS": received serial bytes, and a Kest login time-out to be logged.
#define COMM_RX_EVENT 0x1
#define COMM_KEST_TIMEOUT_EVENT 0x4

class CComm
{
public:
    CComm();
    virtual ~CComm() {}

    int Initialize();
    void InitPorts();
    static void CommThreadProc(ULONG_PTR input);

    // Stores a port record from the configuration; non-zero when stored (the table holds
    // COMM_MAX_PORTS records).
    int AddEntry(CCommEntry* pEntry);
    // The record at that index, or null at or beyond the record count.
    CCommEntry* GetEntry(int nIndex);
    // The Kest long-frame size multiplier; 0 is stored as 1.
    void SetKestMultiplier(unsigned char byMultiplier);
    // A Kest login time-out expired (timer context): "Comm Tasks" writes its debug-log line.
    void NotifyKestTimeout();
    // Whether something on serial port 1 echoes "AT\r" (asked through the monitor console): 1 or 0.
    int CheckForModem();
    // Sends the modem its initialisation string (after a reset through the board control line
    // when asked); 0 when the echo did not come back or the answer came without carrier.
    int InitModem(bool bReset);

    uint32_t m_nLocalTime;
    CKestSerialStack m_KestSerialStack;
    CMonitorSerialStack m_MonitorSerialStack;
    CFynSerialDriver m_SerialDriver[2];
    TX_EVENT_FLAGS_GROUP m_RxEventFlags;
    TX_THREAD m_CommThread;

    uint8_t m_byKestMultiplier;               // 1 at construction
    char m_szModemInit[COMM_MODEM_INIT_SIZE]; // the modem initialisation string, ends with "\r"
    uint8_t m_bDiscoveryEnabled;              // bind the discovery stack; 1 at construction
    uint8_t m_bModemPresent;                  // a modem answered on serial port 1
    CCommEntry m_Ports[COMM_MAX_PORTS];
    int m_nPortCount;
};
