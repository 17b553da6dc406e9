// Network status printouts of the TCP server module: a server socket's state and counters, the
// connected client, the ARP table, the IP instance's TCP totals, and the link speed and duplex.
#pragma once

#include "server_thread.h"

#include <cstdint>
#include <string>
#include <vector>

// Logs the socket block in one stamped write: the state line alone when bBrief.
void PrintSocketStats(SERVER_THREAD_STRUCT* pRecord, bool bBrief);
// Logs "<port>: client = a.b.c.d:p" in one stamped write; the address list is not used.
void PrintTCPSocketClient(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses);
// Logs the ARP table unstamped, flushed in pieces so that any number of entries fits.
void PrintArpCache(void);
// Logs the IP instance's TCP totals in one stamped write.
void PrintIPStats(SERVER_THREAD_STRUCT* pRecord);
// "100Mbps", "10Mbps" or "Error <code>".
std::string GetLinkSpeed(void);
// "Full", "Half" or "Error <code>".
std::string GetLinkDuplex(void);

// Where the module's log writes go: the debug log, unless a test puts its own writer here to
// see each write on its own.
extern void (*g_pfnServerLogWrite)(const char* szText, bool bTimestamp);
