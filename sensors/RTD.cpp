// The real-time-data buffer.
#include "RTD.h"

#include <cstdlib>
#include <cstring>

// Keeps two copies of the real-time data, one displayed and one being worked on, so that deferred
// writes appear together. Write and WriteAll change the working copy and, when immediate, the
// displayed one too; UpdateRTD publishes the rest. Both start as blanks, and if an allocation
// fails, writes return 0.
CRTD::CRTD() : m_pDisplayed(nullptr), m_pWorking(nullptr), m_bDirty(0)
{
    // Allocated once; the global aggregate keeps them for the whole run.
    m_pDisplayed = static_cast<uint8_t*>(malloc(RTD_BUFFER_SIZE));
    m_pWorking = static_cast<uint8_t*>(malloc(RTD_BUFFER_SIZE));
    if (m_pDisplayed != nullptr)
        memset(m_pDisplayed, ' ', RTD_BUFFER_SIZE);
    if (m_pWorking != nullptr)
        memset(m_pWorking, ' ', RTD_BUFFER_SIZE);
}

CRTD::~CRTD()
{
    free(m_pDisplayed);
    free(m_pWorking);
}

int CRTD::Write(uint16_t wOffset, const uint8_t* pData, uint16_t wLength, bool bImmediate)
{
    if (!Inside(wOffset, wLength) || m_pDisplayed == nullptr || m_pWorking == nullptr ||
        (pData == nullptr && wLength != 0))
        return 0;
    if (wLength == 0)
        return 1;
    // The working copy is changed for immediate writes as well, since the next UpdateRTD may copy
    // it whole and would otherwise undo them.
    memcpy(m_pWorking + wOffset, pData, wLength);
    if (bImmediate)
        memcpy(m_pDisplayed + wOffset, pData, wLength);
    else
        m_bDirty = 1;
    return 1;
}

int CRTD::WriteAll(uint16_t wOffset, char cFill, uint16_t wLength, bool bImmediate)
{
    if (!Inside(wOffset, wLength) || m_pDisplayed == nullptr || m_pWorking == nullptr)
        return 0;
    memset(m_pWorking + wOffset, cFill, wLength);
    if (bImmediate)
        memset(m_pDisplayed + wOffset, cFill, wLength);
    else
        m_bDirty = 1;
    return 1;
}

const uint8_t* CRTD::Read(uint16_t wOffset)
{
    if (wOffset >= RTD_BUFFER_SIZE || m_pDisplayed == nullptr)
        return nullptr;
    return m_pDisplayed + wOffset;
}

void CRTD::UpdateRTD()
{
    if (m_bDirty == 0 || m_pDisplayed == nullptr || m_pWorking == nullptr)
        return;
    // Cleared before the copy, so a deferred write that lands during it marks the buffer again for
    // the next call.
    m_bDirty = 0;
    memcpy(m_pDisplayed, m_pWorking, RTD_BUFFER_SIZE);
}
