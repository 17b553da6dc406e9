// A device on the CAN bus: its id, the requests sent to it (a payload split into 8-byte frames),
// the filter that decides whether a received frame is its own, the answer to a device's own
// request, its type and version report, the skip-next-poll rule and the connection status
// judged from the frames it sent. Derived classes interpret the five payload bytes of a reading.
#pragma once

#include <cstdint>

// Byte 0 of a frame: class in bits 7-6, code in bits 5-0.
#define CAN_CLASS_REQUEST 0x00u // from the controller
#define CAN_CLASS_DATA 0x40u    // from the device
#define CAN_CLASS_ANSWER 0xC0u  // the controller's answer to a device's request
#define CAN_CLASS_MASK 0xC0u
#define CAN_CODE_MASK 0x3Fu
#define CAN_CODE_READING 0u
#define CAN_CODE_OUTPUT 1u
#define CAN_CODE_TYPE 2u

#define CAN_FRAME_SIZE 8
#define CAN_PAYLOAD_SIZE 5
#define CAN_ANSWER_OFFSET 0x80u     // a device answers on its id + 0x80
#define CAN_GROUP_MASK 0x000FFF00u  // bits that a group node (low byte 0) matches

// The 8 data bytes of every frame on the bus.
struct CANNodeFrame
{
    uint8_t byClassCode;
    uint8_t byIndex; // from 1
    uint8_t byCount;
    uint8_t abyPayload[CAN_PAYLOAD_SIZE];
};

class CCANNode
{
  public:
    CCANNode() {}
    virtual ~CCANNode() {}
    // Back to the state without a reading.
    virtual void SetDefault() = 0;
    // A reading: the five payload bytes of a data frame of code 0.
    virtual void Set(const uint8_t* pPayload) = 0;

    // Stores the node's CAN id (nodes with a fixed id).
    void Init(uint32_t dwId) { m_dwCanId = dwId; }
    // Unless a reading was just accepted, stores the id and sends a request of kind 0, 1 or 2
    // with the payload; the skip flag is cleared in every case.
    void Poll(uint32_t dwId, uint8_t byKind, const uint8_t* pData, uint8_t byLength);
    // Sends the payload as frames of the class and code to the node's id. Returns 1.
    int SendCmnd(uint8_t byClass, uint8_t byCode, uint32_t dwId, uint8_t byLength, const uint8_t* pData);
    // One frame through the monitor. Returns 1.
    int SendPacket(uint32_t dwId, bool bFlag, uint8_t byLength, const uint8_t* pData);
    // Offers a received frame; 1 when the node took it.
    int Process(uint32_t dwId, bool bFlag, uint8_t byLength, const uint8_t* pData);
    // The periodic connection check: connected while at least 3 frames came since the last.
    void UpdateCANConnectionStatus();

    uint8_t m_bConnected = 1;      // the device is considered present
    uint32_t m_dwCanId = 0;        // requests go to this id; answers come on it + 0x80
    uint8_t m_bSkipNextPoll = 0;   // a reading was just accepted
    uint16_t m_wDeviceType = 0;    // as the device reported it
    uint16_t m_wDeviceVersion = 0; // as the device reported it
    uint32_t m_dwFrameCount = 3;   // frames accepted since the last connection check
};
