// The idle wait of a server thread and its list of watched network counters.
#pragma once

#include "server_thread.h"

#include <cstdint>
#include <string>
#include <vector>

// One watched counter.
struct DebugVar
{
    std::string name;
    uint32_t last_value;
    ULONG* counter;
};

// Appends the watched counters to the list (the counter watch comes later: none yet).
void CreateDebugVars(std::vector<DebugVar>& vars);
// Sleeps in one-second steps until a connection request reaches the record's socket or a sleep
// is cut short; acts on the error flag and clears it before it returns.
void WaitForConnection(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                       std::vector<DebugVar>& vars, bool& bError);
