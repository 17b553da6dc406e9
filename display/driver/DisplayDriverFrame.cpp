// The display driver's frame output: a finished frame (or sign section) is converted into the
// display logic's frame-memory layout in the staging buffer and carried to the logic by DMA, in
// one transfer or a chain of up to ten. The whole-display output and the section output lock
// each other out, and a section pair is never assembled while a transfer reads the buffer.
#include "DisplayDriver.h"

#include "board_bus.h"
#include "bus_memory.h"
#include "byte_order.h"
#include "mon_services.h"
#include "ppc405.h"

#include <cstring>

namespace
{

// The destination in the staging buffer (the second section continues after the first) and
// the bytes counted toward the next transfer.
uint8_t* s_pDestination = nullptr;
uint32_t s_dwByteCount = 0;
uint32_t s_dwBusyPolls = 0;

bool s_bReportedOverflow = false;
bool s_bReportedCut = false;

struct Interleave
{
    uint32_t dwRows;  // rows per band
    uint32_t dwBands; // bands emitted
    bool bAdded;      // the parity rule added a band past the frame
};

// Bands of the interleaved layouts (codes 1-5); an odd band count up to the code's limit gets
// one band more.
Interleave BandsOf(int nCode, uint32_t dwHeight)
{
    Interleave il = {0, 0, false};
    uint32_t dwLimit = 0;
    switch (nCode)
    {
    case 1:
        il.dwRows = 8;
        dwLimit = 15;
        break;
    case 2:
        il.dwRows = 4;
        break;
    case 3:
        il.dwRows = 16;
        dwLimit = 7;
        break;
    case 4:
        il.dwRows = 24;
        dwLimit = 7;
        break;
    case 5:
        il.dwRows = 7;
        dwLimit = 15;
        break;
    default:
        return il;
    }
    il.dwBands = dwHeight / il.dwRows;
    if (nCode == 2 && dwHeight % il.dwRows != 0)
        il.dwBands++;
    if (dwLimit != 0 && il.dwBands % 2 == 1 && il.dwBands <= dwLimit)
    {
        il.dwBands++;
        il.bAdded = true;
    }
    return il;
}

// Byte p of every band lies together. Code 5 emits the even bands first, then the odd ones.
// Rows past the frame (an added band, the end of the last band) are sent as 0.
uint32_t ConvertInterleaved(uint8_t* pOut, const uint8_t* pData, uint32_t dwHeight, uint32_t dwWidth,
                            int nCode, const Interleave& il)
{
    const uint32_t dwBandBytes = il.dwRows * dwWidth;
    const uint32_t dwFrameBytes = dwHeight * dwWidth;
    const uint32_t dwEven = (il.dwBands + 1) / 2;
    uint8_t* p = pOut;
    for (uint32_t dwPos = 0; dwPos < dwBandBytes; ++dwPos)
    {
        for (uint32_t j = 0; j < il.dwBands; ++j)
        {
            const uint32_t dwBand = nCode == 5 ? (j < dwEven ? 2 * j : 2 * (j - dwEven) + 1) : j;
            const uint32_t dwIndex = dwBand * dwBandBytes + dwPos;
            *p++ = dwIndex < dwFrameBytes ? pData[dwIndex] : 0;
        }
    }
    return static_cast<uint32_t>(p - pOut);
}

// The linear layout: shallow depths become three bytes per pixel in the bytes that the colour
// assignment selects (bit 2 byte 0, bit 1 byte 1, bit 0 byte 2); 15-bit pixels become three
// 5-bit components; other depths are copied as they are.
uint32_t ConvertLinear(uint8_t* pOut, const uint8_t* pData, uint32_t dwPixels, uint8_t byBpp, uint8_t byBytes,
                       uint8_t byAssignment)
{
    switch (byBpp)
    {
    case 1:
    case 3:
    case 6:
    case 8:
    {
        if (byAssignment > 7)
        {
            memset(pOut, 0, static_cast<size_t>(dwPixels) * 3);
            return 0;
        }
        for (uint32_t i = 0; i < dwPixels; ++i)
        {
            const uint8_t byValue = pData[i];
            uint8_t byOut = byValue;
            if (byBpp == 1 || byBpp == 3)
                byOut = byValue != 0 ? 255 : 0;
            else if (byBpp == 6)
                byOut = static_cast<uint8_t>(byValue * 4);
            for (int k = 0; k < 3; ++k)
                pOut[3 * i + k] = (byAssignment & (4 >> k)) != 0 ? byOut : 0;
        }
        return dwPixels * 3;
    }
    case 15:
        for (uint32_t i = 0; i < dwPixels; ++i)
        {
            const uint16_t wValue = get_le16(pData + 2 * i);
            pOut[3 * i] = static_cast<uint8_t>((wValue & 0x1F) << 3);
            pOut[3 * i + 1] = static_cast<uint8_t>(((wValue >> 5) & 0x1F) << 3);
            pOut[3 * i + 2] = static_cast<uint8_t>(((wValue >> 10) & 0x1F) << 3);
        }
        return dwPixels * 3;
    default:
    {
        // Three bytes a pixel are reserved: what the copy leaves of them is cleared.
        const uint32_t dwBytes = dwPixels * byBytes;
        memcpy(pOut, pData, dwBytes);
        if (dwBytes < dwPixels * 3)
            memset(pOut + dwBytes, 0, dwPixels * 3 - dwBytes);
        return dwBytes;
    }
    }
}

} // namespace

int CDisplayDriver::LockFrame(ULONG dwWait)
{
    if (!m_bFrameMutexCreated)
        return 0;
    const UINT nStatus = tx_mutex_get(&m_FrameMutex, dwWait);
    if (nStatus == TX_SUCCESS)
        return 1;
    if (nStatus == TX_NOT_AVAILABLE)
        return -1;
    return 0; // not in a thread: nothing can interleave
}

void CDisplayDriver::UnlockFrame(int nLocked)
{
    if (nLocked == 1)
        tx_mutex_put(&m_FrameMutex);
}

void CDisplayDriver::DMA_Xfer(unsigned char* pBuffer, int nCount, unsigned char byChannel, unsigned char)
{
    if (pBuffer == nullptr || nCount <= 0)
        return;
    uint32_t dwControl = DMA0_CR0, dwCount = DMA0_CT0, dwSource = DMA0_SA0;
    uint32_t dwTerminalCount = 0x80000000u, dwClear = 0x88888880u;
    if (byChannel == 1)
    {
        dwControl = DMA0_CR1;
        dwCount = DMA0_CT1;
        dwSource = DMA0_SA1;
        dwTerminalCount = 0x40000000u;
        dwClear = 0x44444440u;
    }
    else if (byChannel == 2)
    {
        dwControl = DMA0_CR2;
        dwCount = DMA0_CT2;
        dwSource = DMA0_SA2;
        dwTerminalCount = 0x20000000u;
        dwClear = 0x22222220u;
    }
    bus_write16(BOARD_DMA_GATE, 0);
    dcr_write(DMA0_SR, dwTerminalCount);
    cache_flush();
    dcr_write(dwSource, bus_address_of(pBuffer, static_cast<uint32_t>(nCount) * 4));
    dcr_write(dwCount, static_cast<uint32_t>(nCount));
    dcr_write(DMA0_SR, dwClear);
    dcr_write(dwControl, DMA_CONTROL_START);
    mon_pioset(0, 18);
    bus_write16(BOARD_DMA_GATE, 1);
    bus_write32(DISPLAY_DMA_MARK, 0xFFFFFFFFu);
}

int CDisplayDriver::DMABusy()
{
    if (!m_bFrameDmaEnable)
        return 0;
    const int nLocked = LockFrame(TX_NO_WAIT);
    if (nLocked < 0)
        return 1; // another thread is setting up a frame
    const int nBusy = DMABusyLocked();
    UnlockFrame(nLocked);
    return nBusy;
}

// Each call during a transfer counts one poll; 180 polls end a transfer that never finishes
// (given up: the display logic may hold part of the frame).
int CDisplayDriver::DMABusyLocked()
{
    switch (m_nDMAState)
    {
    case 1:
    {
        const bool bRunning = (dcr_read(DMA0_SR) & DMA_SR_SG_ACTIVE0) != 0;
        if (bRunning && s_dwBusyPolls < DMA_BUSY_POLLS)
        {
            s_dwBusyPolls++;
            return 1;
        }
        m_bTransferGivenUp = bRunning ? 1 : 0;
        reset_logic();
        s_dwBusyPolls = 0;
        m_nDMAState = -1;
        return 0;
    }
    case 0:
    {
        const bool bRunning = (dcr_read(DMA0_SR) & 0x80000000u) == 0;
        if (bRunning && s_dwBusyPolls < DMA_BUSY_POLLS)
        {
            s_dwBusyPolls++;
            return 1;
        }
        m_bTransferGivenUp = bRunning ? 1 : 0;
        s_dwBusyPolls = 0;
        bus_write32(DISPLAY_DMA_MARK, 0);
        reset_logic();
        m_nDMAState = -1;
        return 0;
    }
    default:
        m_nDMAState = -1;
        return 0;
    }
}

int CDisplayDriver::CopyToDualPort(unsigned char* pData, int nHeight, int nWidth, int nPort)
{
    if (!m_bLogicLoaded)
        return 1;
    if (m_pFrameBuffer == nullptr || pData == nullptr || nHeight <= 0 || nWidth <= 0)
        return 0;
    // While the module bootloader owns the link no frame is sent.
    if (!m_bFrameDmaEnable)
        return 1;
    const int nLocked = LockFrame(TX_WAIT_FOREVER);

    if (nPort == 2 && !m_bSectionStarted)
    {
        // The first section was not assembled (a transfer was running) or the whole display
        // took the buffer since: this pair waits for the next tick.
        UnlockFrame(nLocked);
        return 1;
    }
    m_bSectionStarted = 0;
    if (nPort == 1 && DMABusyLocked())
    {
        UnlockFrame(nLocked);
        return 1; // the buffer is still being read: no section pair now
    }
    if (nPort != 2)
    {
        s_pDestination = m_pFrameBuffer;
        s_dwByteCount = 0;
    }

    const int nCode = GetMemoryMap(nPort);
    const uint32_t dwHeight = static_cast<uint32_t>(nHeight);
    const uint32_t dwWidth = static_cast<uint32_t>(nWidth);
    const uint64_t qwPixels = static_cast<uint64_t>(dwHeight) * dwWidth;
    const bool bInterleaved = nCode >= 1 && nCode <= 5;
    const bool bNoLayout = nCode >= 6 && nCode <= 8;
    const Interleave il = BandsOf(nCode, dwHeight);

    // What this conversion writes or clears, and what it counts toward the transfer; both must
    // stay inside the staging buffer (whole words of it), with what the first section left.
    uint64_t qwNeeded = 0;
    uint64_t qwCounted = 0;
    if (bInterleaved)
    {
        qwNeeded = static_cast<uint64_t>(il.dwBands) * il.dwRows * dwWidth;
        qwCounted = il.bAdded ? qwNeeded : qwPixels;
    }
    else if (!bNoLayout)
    {
        qwNeeded = qwPixels * (m_byBytesPerPixel > 3 ? m_byBytesPerPixel : 3);
        qwCounted = qwNeeded; // at most what is written
    }
    const uint64_t qwLimit = m_dwStagingSize & ~3u;
    const uint64_t qwUsed = static_cast<uint64_t>(s_pDestination - m_pFrameBuffer);
    if (qwUsed + qwNeeded > qwLimit || s_dwByteCount + qwCounted > qwLimit)
    {
        if (!s_bReportedOverflow)
        {
            s_bReportedOverflow = true;
            mon_printf("Frame %dx%d for port %d does not fit the frame buffer\n\r", nWidth, nHeight, nPort);
        }
        UnlockFrame(nLocked);
        return 0;
    }

    uint32_t dwWritten = 0;
    if (bInterleaved)
    {
        dwWritten = ConvertInterleaved(s_pDestination, pData, dwHeight, dwWidth, nCode, il);
        s_dwByteCount += static_cast<uint32_t>(qwCounted);
    }
    else if (!bNoLayout)
    {
        dwWritten = ConvertLinear(s_pDestination, pData, static_cast<uint32_t>(qwPixels), m_byBitsPerPixel,
                                  m_byBytesPerPixel, m_byColorAssignment);
        s_dwByteCount += dwWritten;
    }
    s_pDestination += dwWritten;

    if (nPort == 1)
    {
        m_bSectionStarted = 1; // the transfer waits for the second section
        UnlockFrame(nLocked);
        return 1;
    }
    // The transfer covers every byte written, and what the layout counts beyond them (sent as 0).
    const uint32_t dwWrittenTotal = static_cast<uint32_t>(s_pDestination - m_pFrameBuffer);
    if (s_dwByteCount > dwWrittenTotal)
        memset(s_pDestination, 0, s_dwByteCount - dwWrittenTotal);
    const uint32_t dwTotal = s_dwByteCount > dwWrittenTotal ? s_dwByteCount : dwWrittenTotal;
    if (dwTotal != 0)
        StartFrameTransfer(dwTotal);
    UnlockFrame(nLocked);
    return 1;
}

void CDisplayDriver::StartFrameTransfer(uint32_t dwBytes)
{
    const uint32_t dwWords = (dwBytes + 3) / 4;
    if (dwWords <= DMA_MAX_WORDS)
    {
        m_nDMAState = 0;
        m_bTransferGivenUp = 0;
        DMA_Xfer(m_pFrameBuffer, static_cast<int>(dwWords), 0, 2);
        s_dwByteCount = 0;
        return;
    }
    if (m_pDescriptors == nullptr)
        return;
    uint32_t dwChunks = dwWords / DMA_CHUNK_WORDS;
    uint32_t dwLastWords = dwWords % DMA_CHUNK_WORDS;
    if (dwLastWords > 0)
        dwChunks++;
    else
        dwLastWords = DMA_CHUNK_WORDS;
    if (dwChunks > DMA_MAX_DESCRIPTORS)
    {
        // Longer frames are cut at ten chunks.
        dwChunks = DMA_MAX_DESCRIPTORS;
        dwLastWords = DMA_CHUNK_WORDS;
        if (!s_bReportedCut)
        {
            s_bReportedCut = true;
            mon_printf("Frame of %u bytes cut to %u\n\r", static_cast<unsigned>(dwBytes),
                       static_cast<unsigned>(DMA_MAX_DESCRIPTORS * DMA_CHUNK_WORDS * 4));
        }
    }
    cache_flush();
    const uint32_t dwStaging = bus_address_of(m_pFrameBuffer, m_dwStagingSize);
    const uint32_t dwFirst = bus_address_of(m_pDescriptors, DMA_MAX_DESCRIPTORS * DMA_DESCRIPTOR_SIZE);
    for (uint32_t k = 0; k < dwChunks; ++k)
    {
        uint8_t* pDescriptor = m_pDescriptors + k * DMA_DESCRIPTOR_SIZE;
        const bool bMore = k + 1 < dwChunks;
        put_be32(pDescriptor, DMA_CONTROL_START);
        put_be32(pDescriptor + 4, dwStaging + k * DMA_CHUNK_WORDS * 4);
        put_be32(pDescriptor + 8, 0);
        put_be16(pDescriptor + 12, bMore ? 0x8000 : 0);
        put_be16(pDescriptor + 14, static_cast<uint16_t>(bMore ? DMA_CHUNK_WORDS : dwLastWords));
        put_be32(pDescriptor + 16, bMore ? dwFirst + (k + 1) * DMA_DESCRIPTOR_SIZE : 0);
    }
    dcr_write(DMA0_SG0, dwFirst);
    dcr_write(DMA0_SGC, DMA_SGC_ENABLE0);
    dcr_write(DMA0_SGC, dcr_read(DMA0_SGC) | DMA_SGC_START0);
    m_nDMAState = 1;
    m_bTransferGivenUp = 0;
    s_dwByteCount = 0;
}
