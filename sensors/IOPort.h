// One digital output port on a CAN I/O node: its number, the output mask it drives, the node's
// id, and (for a message's output directive) its on and off times.
#pragma once

#include <cstdint>
#include <cstring>

#define IO_MASK_SIZE 5

class CIOPort
{
  public:
    CIOPort() : m_byPort(0), m_byId(0), m_dwOnTime(0), m_dwOffTime(0)
    {
        memset(m_byMask, 0, sizeof m_byMask);
    }
    virtual ~CIOPort() {}

    uint8_t m_byPort;               // the number that identifies the port
    uint8_t m_byMask[IO_MASK_SIZE]; // output mask
    uint8_t m_byId;                 // id of the I/O node
    uint32_t m_dwOnTime;            // tenths of a second
    uint32_t m_dwOffTime;           // tenths of a second
};
