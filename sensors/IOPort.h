// One digital output port on a CAN I/O node: its number, the output mask it drives, the node's
// CAN id, and (for a message's output directive) its on and off durations with the countdown
// that the I/O manager keeps.
#pragma once

#include <cstdint>
#include <cstring>

#define IO_MASK_SIZE 5
#define IO_NO_CHANGE (-1)

class CIOPort
{
  public:
    CIOPort() { memset(m_byMask, 0, sizeof m_byMask); }
    virtual ~CIOPort() {}

    // Back to no directive: switched off at the next step when it is on.
    void ClearPort()
    {
        m_dwOnTime = 0;
        m_dwOffTime = 0;
        m_nCountdown = m_bOn != 0 ? 0 : IO_NO_CHANGE;
    }

    uint8_t m_byPort = 0;               // the number that names the port
    uint8_t m_byMask[IO_MASK_SIZE];     // the bits the port drives on its node
    uint32_t m_dwNodeId = 0;            // CAN id of the I/O node
    uint32_t m_dwOnTime = 0;            // steps (tenths of a second) on; 0 = no directive
    uint32_t m_dwOffTime = 0;           // steps off between on periods; 0 = stay on
    int32_t m_nCountdown = IO_NO_CHANGE; // steps left in this state; 0 = due now
    uint8_t m_bOn = 0;
};
