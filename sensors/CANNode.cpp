// The CAN node base: requests, the receive filter and the connection check.
#include "CANNode.h"

#include "mon_services.h"

#include <cstring>

void CCANNode::Poll(uint32_t dwId, uint8_t byKind, const uint8_t* pData, uint8_t byLength)
{
    // A skipped poll leaves the stored id alone as well, and the flag suppresses just one call
    // because it is cleared below.
    if (m_bSkipNextPoll == 0)
    {
        m_dwCanId = dwId;
        // A kind above 2 still stores the id but sends nothing.
        if (byKind <= CAN_CODE_TYPE)
            SendCmnd(CAN_CLASS_REQUEST, byKind, dwId, byLength, pData);
    }
    m_bSkipNextPoll = 0;
}

// The id argument is ignored: frames go to m_dwCanId, which Init or Poll must have set.
int CCANNode::SendCmnd(uint8_t byClass, uint8_t byCode, uint32_t, uint8_t byLength, const uint8_t* pData)
{
    // Five payload bytes a frame; an empty payload still makes one frame.
    uint8_t byCount = static_cast<uint8_t>(byLength / CAN_PAYLOAD_SIZE);
    // 12 bytes give 12 / 5 = 2 full frames and one more for the last 2 bytes, while 10 bytes give
    // exactly 2.
    if (byLength == 0 || byLength % CAN_PAYLOAD_SIZE != 0)
        byCount++;
    for (uint8_t i = 0; i < byCount; i++)
    {
        // Zeroed for each frame, so a short last payload, or a null pData, goes out padded with
        // zeros.
        uint8_t abyFrame[CAN_FRAME_SIZE] = {};
        abyFrame[0] = static_cast<uint8_t>(byClass | byCode);
        abyFrame[1] = static_cast<uint8_t>(i + 1);
        abyFrame[2] = byCount;
        const unsigned nFrom = static_cast<unsigned>(i) * CAN_PAYLOAD_SIZE;
        if (pData != nullptr && nFrom < byLength)
        {
            const unsigned nBytes = byLength - nFrom < CAN_PAYLOAD_SIZE ? byLength - nFrom : CAN_PAYLOAD_SIZE;
            memcpy(abyFrame + 3, pData + nFrom, nBytes);
        }
        SendPacket(m_dwCanId, false, CAN_FRAME_SIZE, abyFrame);
    }
    return 1;
}

int CCANNode::SendPacket(uint32_t dwId, bool bFlag, uint8_t byLength, const uint8_t* pData)
{
    mon_cantx(dwId, bFlag ? 1 : 0, byLength, pData);
    return 1;
}

// The length is not consulted, so pData must point to a full 8-byte frame.
int CCANNode::Process(uint32_t dwId, bool, uint8_t, const uint8_t* pData)
{
    const bool bOwn = dwId == m_dwCanId + CAN_ANSWER_OFFSET;
    // A node whose id has low byte 0 takes answers from its whole group: id 0x300 accepts 0x380 to
    // 0x3FF. Bits 8 to 19 must match.
    const bool bGroup = (m_dwCanId & 0xFFu) == 0 && (dwId & 0x80u) != 0 &&
                        (dwId & CAN_GROUP_MASK) == (m_dwCanId & CAN_GROUP_MASK);
    if (!bOwn && !bGroup)
        return 0;
    // Counted before the class is examined, so frames of an unhandled class or code also keep the
    // device connected.
    m_dwFrameCount++;
    const uint8_t byClass = pData[0] & CAN_CLASS_MASK;
    const uint8_t byCode = pData[0] & CAN_CODE_MASK;
    if (byClass == CAN_CLASS_REQUEST)
    {
        // The device asked: answer with the same code and an empty payload.
        uint8_t abyAnswer[CAN_FRAME_SIZE] = {static_cast<uint8_t>(CAN_CLASS_ANSWER | byCode), 1, 1, 0, 0, 0, 0, 0};
        SendPacket(m_dwCanId, false, CAN_FRAME_SIZE, abyAnswer);
    }
    else if (byClass == CAN_CLASS_DATA && byCode == CAN_CODE_READING)
        Set(pData + 3);
    else if (byClass == CAN_CLASS_DATA && byCode == CAN_CODE_TYPE)
    {
        // Type and version are big-endian: payload bytes 0x01 0x02 give 0x0102.
        m_wDeviceType = static_cast<uint16_t>((pData[3] << 8) | pData[4]);
        m_wDeviceVersion = static_cast<uint16_t>((pData[5] << 8) | pData[6]);
    }
    return 1;
}

void CCANNode::UpdateCANConnectionStatus()
{
    m_bConnected = m_dwFrameCount >= 3 ? 1 : 0;
    // Each check judges only the frames since the previous one. The initial count of 3 lets the
    // first check pass before any frame has come.
    m_dwFrameCount = 0;
}
