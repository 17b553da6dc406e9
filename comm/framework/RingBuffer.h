// A byte ring of a serial driver: 16-bit count and indexes, capacity fixed when made.
#pragma once

#include <cstdint>

class CRingBuffer
{
public:
    explicit CRingBuffer(uint32_t nSize);
    virtual ~CRingBuffer();

    // Stores one byte; a full ring drops it. 1 when stored.
    int Put(uint8_t byValue);
    // Takes the oldest byte; -1 when the ring is empty.
    int Get();

    uint16_t m_wCount;
    uint16_t m_wWriteIndex;
    uint16_t m_wReadIndex;
    uint8_t* m_pData;
    uint32_t m_nSize;
};
