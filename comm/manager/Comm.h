// The communications manager: the port table from the configuration, both serial drivers, every
// protocol stack and the "Comm Tasks" thread, which brings the serial ports up, brings the
// Ethernet link up (retrying until it succeeds), binds the network ports and then serves the
// serial stacks.
#pragma once

#include "CommEntry.h"
#include "DDSerialStack.h"
#include "DiscoverUdpStack.h"
#include "ERTDStacks.h"
#include "FynSerialDriver.h"
#include "KestSerialStack.h"
#include "KestTcpStack.h"
#include "MonitorSerialStack.h"
#include "MonitorTcpStack.h"
#include "tx_api.h"

#include <cstdint>

// Size of the port table and of the modem initialisation string.
#define COMM_MAX_ENTRIES 6
#define COMM_DEFAULT_ENTRIES 4
#define COMM_MODEM_INIT_SIZE 50

// "RX_EVENT_FLAGS": received serial bytes (both drivers' receive interrupts), the remote
// diagnostics client's bit, and a Kest login time-out to be logged.
#define COMM_RX_EVENT 0x1
#define COMM_DIAG_EVENT 0x2
#define COMM_KEST_TIMEOUT_EVENT 0x4

// Local seconds between two Ethernet bring-up attempts: more than this many.
#define COMM_ETHERNET_RETRY_SECONDS 9

class CComm
{
  public:
    CComm();
    virtual ~CComm() {}

    // Creates "RX_EVENT_FLAGS" and the "Comm Tasks" thread (not started); 1 on success, 0 when
    // either could not be created (logged).
    int Initialize();
    // Stores a copy of a port record from the configuration: serial port 1 and 2 records and the
    // first TCP Kest and UDP discovery records take fixed slots, the others are appended unless
    // an equal record is held already. 1 while room is left after it, 0 once the table is full
    // (a record offered to a full table is refused).
    int AddEntry(CCommEntry* pEntry);
    // The record at that index, or null outside 0 .. record count - 1.
    CCommEntry* GetEntry(int nIndex);
    // The Kest long-frame multiplier of the TCP ports; 0 is stored as 1.
    void SetKestMultiplier(unsigned char byMultiplier);
    // Exchanges the UARTs of the two serial drivers and moves the boot monitor's console with
    // them (bRestore false), or puts them back (bRestore true); a repeated call does nothing.
    void DebugSerialPort(bool bRestore);
    // A Kest login time-out expired (timer context): "Comm Tasks" writes its debug-log line.
    void NotifyKestTimeout();

    // Serial ports and network ports from the port table; "Comm Tasks" only.
    void InitPorts();
    void InitNetworkPorts();
    static void CommThreadProc(ULONG_PTR input);
    // The modem on serial port 1: whether something there echoes "AT", and its set-up.
    int CheckForModem();
    int InitModem(bool bReset);

    uint8_t m_nEntries;                       // records in the port table; 4 after construction
    char m_szModemInit[COMM_MODEM_INIT_SIZE]; // the modem initialisation string, ends with "\r"
    uint8_t m_bModemPresent;                  // a modem answered on serial port 1
    uint32_t m_nLocalTime;                    // local seconds, stamped at each wake of "Comm Tasks"
    CKestSerialStack m_KestSerialStack;       // Kest on serial port 1
    uint32_t m_bKestTcpBound;                 // the first TCP Kest port has its stack
    CKestTcpStack m_KestTcpStack1;            // the first TCP Kest port
    CKestTcpStack m_KestTcpStack2;            // the second TCP Kest port
    CDDSerialStack m_DDSerialStack;           // built and polled, never bound
    CMonitorSerialStack m_MonitorSerialStack; // the service console on a serial port; console print
    CMonitorTcpStack m_MonitorTcpStack;       // the service console on a TCP port
    CERTDSerialStack m_ERTDSerialStack;       // real-time data on serial port 2
    CERTDTcpStack m_ERTDTcpStack;             // real-time data on the first TCP RTD port
    CERTDUdpStack m_ERTDUdpStack;             // real-time data on the first UDP RTD port
    CDiscoverUdpStack m_DiscoverUdpStack;     // the discovery responder
    CFynSerialDriver m_SerialDriver[2];       // serial port 1, serial port 2
    TX_EVENT_FLAGS_GROUP m_RxEventFlags;
    TX_THREAD m_CommThread;
    CCommEntry m_Entries[COMM_MAX_ENTRIES];
    uint8_t m_bConsoleSwapped;   // DebugSerialPort has exchanged the UARTs
    uint8_t m_bDiscoveryEnabled; // bind the discovery responder; 1 at construction
    uint8_t m_byKestMultiplier;  // Kest long-frame multiplier of the TCP ports; 1 at construction

    // The port table as at start: the four default records, none replaced yet.
    void SetDefaultEntries();

    // Whether the Ethernet link is up and the network ports bound ("Comm Tasks").
    bool IsNetworkUp() const { return m_bNetworkUp != 0; }
    // The Ethernet bring-up "Comm Tasks" tries (Init_Ethernet_Link; tests put a model here).
    int (*m_pfnEthernetLink)();

  private:
    // One pass of "Comm Tasks" after the start: an Ethernet attempt when one is due, the wait for
    // received bytes, then every serial stack drained.
    void TryEthernet();
    void ServeSerialPorts();
    // While the TCP console tunnels to serial port 2, the device's answers are the tunnel's: the
    // stack bound to that port's driver is not polled.
    bool Tunnelled(const CSerialDriver* pDriver) const;

    uint8_t m_bKestTcp2Bound;      // the second TCP Kest port has its stack
    uint8_t m_bMonitorTcpBound;    // the TCP console has its port
    uint8_t m_bErtdTcpBound = 0;   // the real-time-data TCP stack serves a port
    uint8_t m_bErtdUdpBound = 0;   // the real-time-data UDP stack serves a port
    uint8_t m_bDiscoveryBound = 0; // the discovery responder serves a port
    volatile uint8_t m_bNetworkUp; // the Ethernet bring-up succeeded
    bool m_abDriverOpen[2];        // the serial driver was brought up

    // For the whole run: the fixed TCP Kest and UDP discovery records have been replaced from a
    // configuration, and the local time of the last Ethernet attempt.
    uint8_t m_bKestTcpReplaced;
    uint8_t m_bDiscoveryReplaced;
    uint32_t m_dwEthernetAttempt;

    // A record offered to a full table is reported on the console at once and in the event log:
    // at once when the SD card is ready, else (the configuration is read at start before the
    // card is mounted) by "Comm Tasks" when it starts, so that the entry reaches the card's log.
    void ReportDroppedEntry(const CCommEntry& rec);
    static constexpr int kDroppedKept = 4;
    static constexpr int kDroppedTextSize = 64;
    char m_aszDropped[kDroppedKept][kDroppedTextSize] = {};
};
