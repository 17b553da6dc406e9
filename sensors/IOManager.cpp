// The digital I/O manager: the port table, directives and the output step.
#include "IOManager.h"

namespace
{
// Switches output ports on, off or blinking by counting steps and sending each affected node one
// mask that covers its ports that are on. AddEntry fills the table; ClearPorts and then InitPort
// set the countdowns, and CheckIOPorts does the switching and sending. A countdown of 0 makes a
// port due at the next step, so a port that is on, cleared and given a directive again before that
// step stays on without a gap.
constexpr uint16_t kRefreshOff = 0xFFFF;
constexpr uint16_t kRefreshSteps = 1500; // 150 s
constexpr int kMaskMarkByte = 3;         // set to 0xFF in frames to an I/O node
} // namespace

int CIOManager::AddEntry(CIOPort* pPort)
{
    if (pPort == nullptr)
        return 0;
    int nIndex = 0;
    while (nIndex < m_nPortCount && m_Ports[nIndex].m_byPort != pPort->m_byPort)
        nIndex++;
    if (nIndex == m_nPortCount)
    {
        if (m_nPortCount >= IO_MAX_PORTS)
            return 0;
        m_nPortCount++;
    }
    CIOPort& port = m_Ports[nIndex];
    port.m_byPort = pPort->m_byPort;
    memcpy(port.m_byMask, pPort->m_byMask, sizeof port.m_byMask);
    port.m_dwNodeId = pPort->m_dwNodeId;
    port.m_dwOnTime = 0;
    port.m_dwOffTime = 0;
    port.m_nCountdown = IO_NO_CHANGE;
    port.m_bOn = 0;
    return 1;
}

void CIOManager::InitPort(CIOPort* pPort)
{
    if (pPort == nullptr || pPort->m_dwOnTime == 0)
        return;
    for (int i = 0; i < m_nPortCount; i++)
    {
        CIOPort& port = m_Ports[i];
        if (port.m_byPort != pPort->m_byPort)
            continue;
        port.m_dwOnTime = pPort->m_dwOnTime;
        port.m_dwOffTime = pPort->m_dwOffTime;
        // A port that is already on is not switched again. Its countdown gets one extra step
        // because the next step counts down before it looks: with 5 steps on, 6 becomes 5, as if
        // the port had been switched on in that step.
        if (port.m_bOn == 0)
            port.m_nCountdown = 0;
        else
            port.m_nCountdown = port.m_dwOffTime != 0 ? static_cast<int32_t>(port.m_dwOnTime + 1) : IO_NO_CHANGE;
    }
}

void CIOManager::ClearPorts()
{
    for (int i = 0; i < m_nPortCount; i++)
        m_Ports[i].ClearPort();
    // Makes the very next CheckIOPorts call run a step instead of waiting out the divider.
    m_nDividerCountdown = 0;
}

void CIOManager::Send(uint32_t dwNodeId, const uint8_t* pMask)
{
    Poll(dwNodeId, CAN_CODE_OUTPUT, pMask, IO_MASK_SIZE);
}

void CIOManager::CheckIOPorts()
{
    // Signed: a divider of 0 runs the step on every call.
    if (--m_nDividerCountdown >= 1)
        return;

    // Refresh: every 150 s each node gets the masks of its ports that are on again.
    if (m_wRefreshCount != kRefreshOff && ++m_wRefreshCount >= kRefreshSteps)
    {
        m_wRefreshCount = 0;
        for (int k = 0; k < m_nPortCount; k++)
        {
            const uint32_t dwNode = m_Ports[k].m_dwNodeId;
            if (!IsIONode(dwNode))
                continue;
            // Only the lowest table entry of a node sends, so a node with several ports gets one
            // frame.
            bool bFirst = true;
            for (int j = 0; j < k; j++)
                if (m_Ports[j].m_dwNodeId == dwNode)
                    bFirst = false;
            if (!bFirst)
                continue;
            uint8_t abyMask[IO_MASK_SIZE] = {};
            for (int j = 0; j < m_nPortCount; j++)
                if (m_Ports[j].m_dwNodeId == dwNode && m_Ports[j].m_bOn != 0)
                    for (int b = 0; b < IO_MASK_SIZE; b++)
                        abyMask[b] |= m_Ports[j].m_byMask[b];
            abyMask[kMaskMarkByte] = 0xFF;
            Send(dwNode, abyMask);
        }
    }

    // Without an off time the countdown stands still, so a port that is on stays on until it is
    // cleared.
    for (int i = 0; i < m_nPortCount; i++)
        if (m_Ports[i].m_nCountdown != 0 && m_Ports[i].m_dwOffTime != 0)
            m_Ports[i].m_nCountdown--;

    for (int k = 0; k < m_nPortCount; k++)
    {
        if (m_Ports[k].m_nCountdown != 0)
            continue;
        const uint32_t dwNode = m_Ports[k].m_dwNodeId;
        uint8_t abyMask[IO_MASK_SIZE] = {};
        // Handles all due ports of this node together; each leaves with a nonzero countdown, so
        // the outer loop does not send to the node again in this step.
        for (int j = 0; j < m_nPortCount; j++)
        {
            CIOPort& port = m_Ports[j];
            if (port.m_dwNodeId != dwNode)
                continue;
            if (port.m_nCountdown != 0)
            {
                if (port.m_bOn != 0)
                    for (int b = 0; b < IO_MASK_SIZE; b++)
                        abyMask[b] |= port.m_byMask[b];
            }
            else if (port.m_bOn != 0)
            {
                port.m_bOn = 0;
                port.m_nCountdown = port.m_dwOffTime != 0 ? static_cast<int32_t>(port.m_dwOffTime) : IO_NO_CHANGE;
            }
            else
            {
                for (int b = 0; b < IO_MASK_SIZE; b++)
                    abyMask[b] |= port.m_byMask[b];
                port.m_bOn = 1;
                port.m_nCountdown = static_cast<int32_t>(port.m_dwOnTime);
            }
        }
        if (IsIONode(dwNode))
        {
            // Restarts the refresh interval, or starts it on the first send to an I/O node.
            m_wRefreshCount = 0;
            abyMask[kMaskMarkByte] = 0xFF;
        }
        Send(dwNode, abyMask);
    }

    m_nDividerCountdown = static_cast<int32_t>(m_dwTickDivider);
}
