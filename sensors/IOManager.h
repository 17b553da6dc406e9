// The digital I/O manager: the output ports of the CAN I/O nodes. This first form keeps the
// configured ports.
#pragma once

#include "IOPort.h"

#define IO_MAX_PORTS 40

class CIOManager
{
  public:
    CIOManager() : m_nPortCount(0) {}
    virtual ~CIOManager() {}

    // Adds a configured output port, or updates the one with the same id; 0 when the table is
    // full.
    int AddEntry(CIOPort* pPort);

    CIOPort m_Ports[IO_MAX_PORTS];
    int m_nPortCount;
};
