// The byte ring of the serial drivers.
#include "RingBuffer.h"

#include <new>

CRingBuffer::CRingBuffer(uint32_t nSize) : m_wCount(0), m_wWriteIndex(0), m_wReadIndex(0), m_pData(nullptr), m_nSize(0)
{
    // The indexes are 16 bits wide: a ring never holds more than 65,535 bytes.
    if (nSize > 65535)
        nSize = 65535;
    m_pData = new (std::nothrow) uint8_t[nSize > 0 ? nSize : 1];
    if (m_pData != nullptr)
        m_nSize = nSize;
}

CRingBuffer::~CRingBuffer() { delete[] m_pData; }

int CRingBuffer::Put(uint8_t byValue)
{
    if (m_wCount >= m_nSize)
        return 0;
    m_pData[m_wWriteIndex] = byValue;
    m_wCount++;
    m_wWriteIndex = (m_wWriteIndex >= m_nSize - 1) ? 0 : static_cast<uint16_t>(m_wWriteIndex + 1);
    return 1;
}

int CRingBuffer::Get()
{
    if (m_wCount == 0)
        return -1;
    uint8_t byValue = m_pData[m_wReadIndex];
    m_wCount--;
    m_wReadIndex = (m_wReadIndex >= m_nSize - 1) ? 0 : static_cast<uint16_t>(m_wReadIndex + 1);
    return byValue;
}
