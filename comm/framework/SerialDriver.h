// The abstract serial driver of the protocol stacks: a transmit ring and a receive ring.
#pragma once

#include "RingBuffer.h"

class CSerialDriver
{
public:
    CSerialDriver() : m_pTxRing(nullptr), m_pRxRing(nullptr) {}

    virtual int WriteChar(unsigned char byValue) = 0;
    // Stores the byte (0-255) or -1 through pnValue; 1 when a byte was taken and more wait.
    virtual int ReadChar(int* pnValue) = 0;
    virtual int Initialize(int nPort, int nBaud, int nDataBits, int nFlags, int nRingSize) = 0;
    virtual ~CSerialDriver() {}
    virtual int GetRxFree();
    virtual int GetRxSize();
    virtual void FlushBuffers();

    CRingBuffer* m_pTxRing;
    CRingBuffer* m_pRxRing;
    // Kept by the receiving half: the tick of the last byte received, and how long the line had
    // been silent before the last byte that found the receive ring empty.
    uint32_t m_dwRxTick = 0;
    uint32_t m_dwRxPause = 0;
};
