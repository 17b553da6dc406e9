// The real-time-data transport layer: finds command frames in the byte stream of its link,
// checks their checksum, hands the payload to the command layer and wraps every reply into a
// 19-byte reply frame. It also takes the unframed stream records (CR, frame digit, frame number,
// then characters for the real-time-data buffer).
#pragma once

#include "Protocol.h"

#include <cstdint>

#define ERTD_SYN 0x16
#define ERTD_SOH 0x01
#define ERTD_STX 0x02
#define ERTD_EOT 0x04
#define ERTD_ETB 0x17
#define ERTD_CR 0x0D

// Payload bytes kept of one frame; further bytes before EOT only enter the checksum.
#define ERTD_MAX_PAYLOAD 20000u
// A reply frame: SYN, 8 header characters, SOH, 5 reply characters, EOT, 2 checksum
// characters, ETB.
#define ERTD_REPLY_SIZE 19u
#define ERTD_REPLY_CHARS 5u

class CERTDTransLayer : public CProtocol
{
  public:
    CERTDTransLayer();
    ~CERTDTransLayer() override {}

    int Poll() override { return 0; }
    // Sends the five reply characters as a reply frame (nothing while the remembered header
    // character is '0'); the length is not looked at. 0.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Runs the receive state machine over the bytes; -1.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    // The link's input has ended (a TCP peer gone): a half-received frame or stream record
    // is dropped, so the next peer's bytes never complete it.
    void ResetReceive() override;
    void ConfigureDriver(unsigned char byConfig) { m_byConfig = byConfig; }

    // The two upper-case hexadecimal digits of the sum into m_szCheckSum.
    void ChckSumToASCII(unsigned char bySum);
    // The value of the two characters in m_szCheckSum; 0 when either is not '0'-'9' or 'A'-'F'.
    unsigned char ASCIIToChckSum();

    // The frame number most recently selected by a stream record, on any transport: there is
    // one display.
    static uint32_t nLastFrame;

    uint8_t m_byState; // receive state 0 to 6
    uint8_t m_byConfig;
    uint8_t m_byData[ERTD_MAX_PAYLOAD]; // payload; a stream record's frame-number text
    char m_szError[ERTD_REPLY_CHARS];
    char m_szCheckSum[2];
    uint8_t m_byReply[ERTD_REPLY_SIZE];
    uint8_t m_byLastDigit; // frame digit of this transport's previous stream record

    // Receive counters of this transport.
    uint32_t m_nDataCount; // payload bytes kept; in a stream record the next data offset
    uint8_t m_byCheckSum;  // running sum of the frame
    uint8_t m_byErrorCode; // 0, or '3' after a checksum mismatch
    uint8_t m_byCharCount; // header, checksum and ignored stream characters
    uint8_t m_bFrameChanged;
    uint8_t m_byStreamState;

  private:
    void Receive(uint8_t b);
    void Stream(uint8_t b);
    // A frame or a stream record has been received whole: the link below is told.
    void Completed();
};
