// A device on the CAN bus. This first form holds what the node reports about itself and what
// the diagnostics file reads: its CAN id, device type and device version.
#pragma once

#include <cstdint>

class CCANNode
{
  public:
    CCANNode() {}
    virtual ~CCANNode() {}

    uint8_t m_bConnected = 1;      // the device is considered present
    uint32_t m_dwCanId = 0;        // requests go to this id; answers come on it + 0x80
    uint8_t m_bSkipNextPoll = 0;   // a reading was just accepted
    uint16_t m_wDeviceType = 0;    // as the device reported it
    uint16_t m_wDeviceVersion = 0; // as the device reported it
    uint32_t m_dwFrameCount = 3;   // frames accepted since the last connection check
};
