// The idle wait of a server thread: the network self-test it runs while no connection comes,
// the renegotiation of the Ethernet link after a failed test, and the watch over the network
// counters of the IP instance, the Ethernet driver and the PHY poll.
#pragma once

#include "server_thread.h"

#include <cstdint>
#include <string>
#include <vector>

// One watched counter.
struct DebugVar
{
    std::string name;    // display name
    uint32_t last_value; // the counter at the last comparison; 0 at creation
    ULONG* counter;      // the live counter, only read here
};

// The last address of every test address list: an address of the documentation range, which
// the stack's outgoing guard refuses, so nothing is ever sent towards it. Its silence is logged
// and never counts as a failed test.
#define NETWORK_OUTSIDE_ADDRESS 0xC0000201UL // 192.0.2.1

// No network test has run yet since start-up: counter changes are taken in silently, and the
// first test comes as soon as the display's start-up screens are done.
extern uint8_t first_network_test;
// The PHY's cable-length estimate (metres) taken at the end of the last wait of any thread.
extern int last_good_cable_length;

// Appends the 116 watched counters in their display order, each with last value 0.
void CreateDebugVars(std::vector<DebugVar>& vars);
// Compares one counter with its last value; when it moved and bPrint is set, logs
// "<port>: <name> = <value> (+<difference>)". The length of the line logged, else 0.
unsigned CompareDebugVar(SERVER_THREAD_STRUCT* pRecord, std::vector<DebugVar>::iterator& it, bool bPrint);
// Every counter in order (empty name), or only the first one of that exact name; the total
// length of the lines logged.
unsigned CheckDebugVars(SERVER_THREAD_STRUCT* pRecord, std::vector<DebugVar>& vars, bool bPrint,
                        std::string name);
// Renegotiates the link, judges the PHY's cable-length estimate against the last good one and
// pings the test addresses again: true while the link must still be treated as failed.
bool ReconfigureEthernet(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                         int nLastGoodCableLength);
// Sleeps in one-second steps until a connection request reaches the record's socket or a sleep
// is cut short, running the network self-test after "pinginterval" idle minutes; reconfigures
// the link while the error flag is set and clears the flag before it returns.
void WaitForConnection(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                       std::vector<DebugVar>& vars, bool& bError);

// Where the self-test's pings and trace routes go: the network's ping and trace route, unless a
// test puts its own here.
extern int (*g_pfnNetworkPing)(unsigned long dwAddress, const bool& bAbort);
extern void (*g_pfnNetworkTraceRoute)(unsigned long dwAddress, const bool& bAbort);
