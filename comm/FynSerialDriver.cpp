// The UART driver's thread half (rings, with every external interrupt masked around each ring
// operation) and interrupt half (receive into the ring, refill the transmitter, RS-485 turn).
#include "FynSerialDriver.h"

#include "board_bus.h"
#include "mon_services.h"
#include "ppc405.h"

namespace
{
constexpr uint32_t kUicEnable = 0xC2;
constexpr uint32_t kIer = 1, kMcr = 4, kLsr = 5, kMsr = 6;
constexpr uint16_t kRs485Enable = 0x0100;
// Must equal COMM_RX_EVENT in comm/Comm.h, the bit that "Comm Tasks" and the console's tunnel wait
// for.
constexpr uint32_t kRxEventBit = 0x1;
} // namespace

CFynSerialDriver::CFynSerialDriver() : m_bTxIdle(1), m_pRxEventFlags(nullptr), m_pBoardControl(nullptr), m_pUart(0)
{
}

int CFynSerialDriver::Initialize(int nPort, int nBaud, int nDataBits, int nFlags, int nRingSize)
{
    m_pRxRing = new CRingBuffer(static_cast<uint32_t>(nRingSize));
    m_pTxRing = new CRingBuffer(static_cast<uint32_t>(nRingSize));
    if (nPort == 0)
    {
        m_pUart = UART0_BASE;
        mon_cominit(0, nBaud, nDataBits, nFlags);
    }
    else
    {
        m_pUart = UART1_BASE;
        mon_cominit(nPort, nBaud, nDataBits, nFlags);
    }
    // Fetched before SetCTRL, which does nothing while this pointer is null.
    m_pBoardControl = (uint16_t*)mon_getCS3ptr();
    SetCTRL(false);
    SetRTS(false);
    return 1;
}

int CFynSerialDriver::WriteChar(unsigned char byValue)
{
    uint32_t dwEnable = mon_getdcr(kUicEnable);
    mon_setdcr(kUicEnable, 0);
    if (m_pTxRing != nullptr)
        m_pTxRing->Put(byValue);
    // Set after the byte is in the ring, so the transmit interrupt finds it there. It stays inside
    // the masked section because TxIsr clears the same bit: an interrupt between the read and the
    // write could undo either change.
    bus_write8(m_pUart + kIer, static_cast<uint8_t>(bus_read8(m_pUart + kIer) | 0x02));
    mon_setdcr(kUicEnable, dwEnable);
    return 1;
}

// The result tells whether more bytes wait, not whether one was read. With one byte in the ring,
// *pnValue gets it and the result is 0; with none, *pnValue is -1 and the result is also 0.
// Callers must therefore test the value first.
int CFynSerialDriver::ReadChar(int* pnValue)
{
    uint32_t dwEnable = mon_getdcr(kUicEnable);
    mon_setdcr(kUicEnable, 0);
    int nValue = m_pRxRing != nullptr ? m_pRxRing->Get() : -1;
    int nMore = (nValue >= 0 && m_pRxRing->m_wCount > 0) ? 1 : 0;
    mon_setdcr(kUicEnable, dwEnable);
    if (pnValue != nullptr)
        *pnValue = nValue;
    return nMore;
}

void CFynSerialDriver::WriteString(const char* szText)
{
    if (szText == nullptr)
        return;
    while (*szText != '\0')
        WriteChar(static_cast<unsigned char>(*szText++));
}

int CFynSerialDriver::GetDCD() { return (bus_read8(m_pUart + kMsr) & 0x80) != 0 ? 1 : 0; }

void CFynSerialDriver::SetRTS(bool bOn)
{
    uint8_t byMcr = bus_read8(m_pUart + kMcr);
    bus_write8(m_pUart + kMcr, static_cast<uint8_t>(bOn ? (byMcr | 0x02) : (byMcr & ~0x02)));
}

void CFynSerialDriver::SetCTRL(bool bOn)
{
    if (m_pBoardControl == nullptr)
        return;
    if (bOn)
        *m_pBoardControl = static_cast<uint16_t>(*m_pBoardControl | kRs485Enable);
    else
        *m_pBoardControl = static_cast<uint16_t>(*m_pBoardControl & ~kRs485Enable);
    mon_readnwriteCS3(0, *m_pBoardControl);
}

void CFynSerialDriver::RxIsr(unsigned char byValue)
{
    if (m_pRxRing != nullptr)
        m_pRxRing->Put(byValue);
    // Signalled after the Put, so a woken thread finds the byte in the ring.
    if (m_pRxEventFlags != nullptr)
        tx_event_flags_set(m_pRxEventFlags, kRxEventBit, TX_OR);
}

// Each call with data waiting sends at most 15 bytes. If 40 are queued and no more come, three
// calls send 15, 15 and 10, and a fourth finds the ring empty and turns the line round.
void CFynSerialDriver::TxIsr()
{
    if (m_pTxRing != nullptr && m_pTxRing->m_wCount > 0)
    {
        SetRTS(false);
        SetCTRL(true);
        m_bTxIdle = 0;
        for (int i = 0; i < 15 && m_pTxRing->m_wCount > 0; ++i)
            bus_write8(m_pUart, static_cast<uint8_t>(m_pTxRing->Get()));
        return;
    }
    bus_write8(m_pUart + kIer, static_cast<uint8_t>(bus_read8(m_pUart + kIer) & ~0x02));
    // SetCTRL(false) must wait until the last byte has left the transmitter, or its end could be
    // cut off. The count bounds the wait inside the interrupt.
    for (int n = 0; n < 200000; ++n)
        if ((bus_read8(m_pUart + kLsr) & 0x40) != 0)
            break;
    m_bTxIdle = 1;
    SetRTS(true);
    SetCTRL(false);
}
