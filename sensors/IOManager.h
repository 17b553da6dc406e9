// The digital I/O manager: the output ports of the CAN I/O nodes, switched on, off or blinking
// by the messages' output directives. It only sends: each change goes to the port's node as the
// OR of the masks of its ports that are on, and the whole set is sent again every 150 s.
#pragma once

#include "CANNode.h"
#include "IOPort.h"

#define IO_MAX_PORTS 40
#define IO_NODE_MASK 0x42600u

class CIOManager : public CCANNode
{
  public:
    CIOManager() {}
    ~CIOManager() override {}

    void SetDefault() override {}
    void Set(const uint8_t*) override {}

    // Adds a configured output port, or replaces the one with the same number; 0 when the
    // table is full.
    int AddEntry(CIOPort* pPort);
    // A message's output directive for its port number.
    void InitPort(CIOPort* pPort);
    // Before each message: every port back to off.
    void ClearPorts();
    // Every display tick: one step of the durations every divider calls.
    void CheckIOPorts();
    // Display ticks per step (a tenth of a second).
    void SetTickDivider(uint32_t dwDivider) { m_dwTickDivider = dwDivider; }

    static bool IsIONode(uint32_t dwId) { return (dwId & IO_NODE_MASK) == IO_NODE_MASK; }

    CIOPort m_Ports[IO_MAX_PORTS];
    int m_nPortCount = 0;
    uint32_t m_dwTickDivider = 0;
    int32_t m_nDividerCountdown = 0;

  private:
    void Send(uint32_t dwNodeId, const uint8_t* pMask);

    uint16_t m_wRefreshCount = 0xFFFF; // steps since the last send; 65535 = nothing sent yet
};
