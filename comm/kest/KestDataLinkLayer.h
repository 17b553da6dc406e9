// The Kest data-link layer: finds frames in the byte stream (sync bytes, station address, both
// checksums), recognises repeated requests by their tag, answers the link's own frame types
// (ping, multiplier query, broadcast groups, baud change) and hands data frames to the Kest
// application layer; replies go out framed, and the last frame sent is kept for a resend.
#pragma once

#include "Protocol.h"

#include <cstdint>
#include <cstring>

// Frame types (low nibble of the control byte).
#define KEST_TYPE_DATA 0
#define KEST_TYPE_REPLY 1 // no payload: acknowledgement
#define KEST_TYPE_NAK 2
#define KEST_TYPE_PING 3
#define KEST_TYPE_UNSUPPORTED 4
#define KEST_TYPE_LONG_DATA 5
#define KEST_TYPE_LONG_REPLY 6
#define KEST_TYPE_MULTIPLIER 7
#define KEST_TYPE_GROUP_ENABLE 8
#define KEST_TYPE_GROUP_DISABLE 9
#define KEST_TYPE_GROUP_RECEIPT 10
#define KEST_TYPE_GROUP_MASK 11
#define KEST_TYPE_BAUD 12
#define KEST_TYPE_RESEND 0xFF // SendPacket: the last frame again

#define KEST_SYNC1 0x55
#define KEST_SYNC2 0xAA
#define KEST_HEADER_SIZE 6
#define KEST_MAX_SHORT_PAYLOAD 255
#define KEST_MAX_LONG_PAYLOAD (255 * 255)
#define KEST_RX_BUFFER_SIZE 65030 // address, length, control, header sum, payload, payload sum
#define KEST_TX_BUFFER_SIZE 65032 // header, payload, payload sum
#define KEST_FIRST_GROUP 241
// The longest pause, in ticks, between two bytes of one frame on a serial line.
#define KEST_SERIAL_FRAME_PAUSE 50
#define KEST_GROUP_COUNT 15

// Receive states.
#define KEST_RX_HUNT 0
#define KEST_RX_SYNC 1
#define KEST_RX_HEADER 2
#define KEST_RX_PAYLOAD 3
#define KEST_RX_ANSWERED 4
#define KEST_RX_DELIVERED 5

class CKestDataLinkLayer : public CProtocol
{
  public:
    CKestDataLinkLayer();

    // The transport below is polled, never this layer.
    int Poll() override { return 0; }
    // A reply of the application layer: long when the request was long or the reply needs it.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Every byte through the receive state machine; the length.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CKestDataLinkLayer() override {}
    // The connection's input ended: a partial frame is abandoned and the layer above told. The
    // next connection is another session, so no first tag of it is taken for a repeat: not on
    // the own address (it would get the last client's reply), nor on the all-call address and
    // the groups (it would be dropped). The enabled groups stay.
    void ResetReceive() override
    {
        ProcessChar(-1);
        m_byLastTag = 0xFF;
        m_byAllCallTag = 0xFF;
        memset(m_byGroupTag, 0xFF, sizeof m_byGroupTag);
        if (m_pUpperLayer != nullptr)
            m_pUpperLayer->ResetReceive();
    }
    // A serial line fell silent in the middle of a frame: the frame is dropped, silently.
    void InputPaused() override;
    // Builds and sends one frame (KEST_TYPE_RESEND: the last frame again); 0 when sent, -1 when
    // nothing was sent (no lower layer, or the frame answered went to all stations or a group).
    virtual int SendPacket(unsigned char* pData, unsigned long dwLength, unsigned char byType);

    void Configure(uint8_t byAddress, bool bResetGroups, bool bLoginRequired, uint8_t byMultiplier);
    // One received byte (0-255), or -1 to reset the receiver; 0 for -1, else 1.
    int ProcessChar(int nChar);
    CKestDataLinkLayer& operator<<(int nChar)
    {
        ProcessChar(nChar);
        return *this;
    }
    // 1 when a frame with this address is for this controller.
    int MatchAddress(uint8_t byAddress);
    // 1 when a frame with this tag and address is new, 0 when it repeats the last one.
    int MatchTag(uint8_t byTag, uint8_t byAddress);
    void EnableBroadcast(uint8_t byAddress);
    void DisableBroadcast(uint8_t byAddress);
    // Bit 0 for group 241 up to bit 14 for group 255.
    uint16_t GetEnabledBroadcastAddresses();
    // Changes the rate of serial port 1 once the reply before it has left the line; 0.
    int SetBaudRate(int nRate);

    uint8_t m_byAddress;   // own station address, 1-240
    uint8_t m_byRxAddress; // address of the frame being received or answered
    uint8_t m_byRxTag;     // its tag, in the high nibble
    uint8_t m_byLastTag;   // tag of the last frame accepted for the own address; 0xFF: none
    uint8_t m_byChecksum;  // running checksum of the frame being received
    uint8_t m_RxBuffer[KEST_RX_BUFFER_SIZE];
    uint8_t m_TxHeader[KEST_HEADER_SIZE];    // header of the last frame sent
    uint8_t m_TxBuffer[KEST_TX_BUFFER_SIZE]; // the last frame sent, whole
    uint16_t m_wRxIndex;                     // bytes stored in the current receive stage
    uint32_t m_nRxState;                     // KEST_RX_*
    uint8_t m_bGroupFrameOk;                 // the last frame to a group passed its checksum
    uint8_t m_bGroupEnabled[KEST_GROUP_COUNT];
    uint8_t m_byGroupTag[KEST_GROUP_COUNT];
    uint8_t m_byAllCallTag;
    uint8_t m_byMultiplier; // long-frame unit, 1-255
    uint16_t m_wRxExpected; // payload length of the frame being received
    uint8_t m_bLongFrame;   // the last data frame was long: its reply goes out long

    // Set for every frame addressed to this controller on any port; the schedule engine reads
    // and clears it.
    static inline uint8_t m_bDataReceived = 1;

  private:
    void ReceiveHeader(uint8_t byValue);
    void ReceivePayload(uint8_t byValue);
    void SendControl(unsigned char byType) { SendPacket(nullptr, 0, byType); }
    // The debug-log lines of a receive state abandoned in the middle of a frame.
    void LogLockup();
    static bool IsGroup(uint8_t byAddress) { return byAddress >= KEST_FIRST_GROUP; }
    // Whether a receive state lies within a frame (after its first sync byte, before its end).
    static bool InFrame(uint32_t nState)
    {
        return nState == KEST_RX_SYNC || nState == KEST_RX_HEADER || nState == KEST_RX_PAYLOAD;
    }
};
