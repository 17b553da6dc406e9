// The serial driver base: ring figures and flush.
#include "SerialDriver.h"

#include <initializer_list>

// Reports the receive ring's free space and capacity, both 0 while no ring is attached, and
// empties both rings on request.
int CSerialDriver::GetRxFree()
{
    return m_pRxRing != nullptr ? static_cast<int>(m_pRxRing->m_nSize) - m_pRxRing->m_wCount : 0;
}

int CSerialDriver::GetRxSize() { return m_pRxRing != nullptr ? static_cast<int>(m_pRxRing->m_nSize) : 0; }

void CSerialDriver::FlushBuffers()
{
    for (CRingBuffer* ring : {m_pRxRing, m_pTxRing})
    {
        if (ring == nullptr)
            continue;
        // Resetting the count alone would empty the ring; the stored bytes are left in place.
        ring->m_wCount = 0;
        ring->m_wWriteIndex = 0;
        ring->m_wReadIndex = 0;
    }
}
