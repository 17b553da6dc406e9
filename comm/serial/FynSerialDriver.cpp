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
constexpr uint32_t kRxEventBit = 0x1;
constexpr uint8_t kIerTxEmpty = 0x02;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kLsrTxEmpty = 0x40;
constexpr uint8_t kMsrCarrier = 0x80;
constexpr int kTxBurst = 15;         // bytes written per transmit interrupt
constexpr int kDrainReads = 200000;  // line-status reads waiting for the transmitter to empty
constexpr uint32_t kMaxRing = 65535; // a ring's 16-bit count holds no more
} // namespace

CFynSerialDriver::CFynSerialDriver()
    : m_bTxIdle(1), m_pRxEventFlags(nullptr), m_pBoardControl(nullptr), m_pUart(0)
{
}

int CFynSerialDriver::Initialize(int nPort, int nBaud, int nDataBits, int nFlags, int nRingSize)
{
    PrepareRing(m_pRxRing, nRingSize);
    PrepareRing(m_pTxRing, nRingSize);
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
    m_pBoardControl = (uint16_t*)mon_getCS3ptr();
    SetCTRL(false);
    SetRTS(false);
    return 1;
}

// A driver brought up again keeps the rings it has and the bytes in them; only a ring of another
// capacity is replaced, the bytes it held moving over (as many as fit).
void CFynSerialDriver::PrepareRing(CRingBuffer*& pRing, int nSize)
{
    const uint32_t nCapacity = static_cast<uint32_t>(nSize > 0 ? nSize : 0);
    if (pRing != nullptr && pRing->m_nSize == (nCapacity < kMaxRing ? nCapacity : kMaxRing))
        return;
    CRingBuffer* pNew = new CRingBuffer(nCapacity);
    if (pRing == nullptr)
    {
        pRing = pNew;
        return;
    }
    const uint32_t dwEnable = MaskInterrupts();
    for (int nValue = pRing->Get(); nValue >= 0; nValue = pRing->Get())
        pNew->Put(static_cast<uint8_t>(nValue));
    CRingBuffer* pOld = pRing;
    pRing = pNew;
    RestoreInterrupts(dwEnable);
    delete pOld;
}

// Every external interrupt masked, so that the interrupt half cannot touch a ring meanwhile; the
// previous enable value is restored afterwards (not simply set), so nested use is safe.
uint32_t CFynSerialDriver::MaskInterrupts()
{
    const uint32_t dwEnable = mon_getdcr(kUicEnable);
    mon_setdcr(kUicEnable, 0);
    return dwEnable;
}

void CFynSerialDriver::RestoreInterrupts(uint32_t dwEnable)
{
    mon_setdcr(kUicEnable, dwEnable);
}

int CFynSerialDriver::WriteChar(unsigned char byValue)
{
    // Before Initialize there is neither a ring nor a UART to start.
    if (m_pTxRing == nullptr)
        return 1;
    const uint32_t dwEnable = MaskInterrupts();
    m_pTxRing->Put(byValue); // a full ring drops the byte
    bus_write8(m_pUart + kIer, static_cast<uint8_t>(bus_read8(m_pUart + kIer) | kIerTxEmpty));
    RestoreInterrupts(dwEnable);
    return 1;
}

int CFynSerialDriver::ReadChar(int* pnValue)
{
    int nValue = -1;
    int nMore = 0;
    if (m_pRxRing != nullptr)
    {
        const uint32_t dwEnable = MaskInterrupts();
        nValue = m_pRxRing->Get();
        nMore = (nValue >= 0 && m_pRxRing->m_wCount > 0) ? 1 : 0;
        RestoreInterrupts(dwEnable);
    }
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

int CFynSerialDriver::GetDCD()
{
    return (bus_read8(m_pUart + kMsr) & kMsrCarrier) != 0 ? 1 : 0;
}

void CFynSerialDriver::SetRTS(bool bOn)
{
    uint8_t byMcr = bus_read8(m_pUart + kMcr);
    bus_write8(m_pUart + kMcr, static_cast<uint8_t>(bOn ? (byMcr | kMcrRts) : (byMcr & ~kMcrRts)));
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
    // A byte that finds the ring empty starts a burst: the silence before it is kept for the
    // reader, who can tell a pause on the line from one of its own.
    const uint32_t dwNow = static_cast<uint32_t>(tx_time_get());
    if (m_pRxRing == nullptr || m_pRxRing->m_wCount == 0)
        m_dwRxPause = dwNow - m_dwRxTick;
    m_dwRxTick = dwNow;
    if (m_pRxRing != nullptr)
        m_pRxRing->Put(byValue); // a full ring drops the byte
    // Signalled in every case, so that the reader keeps draining a full ring.
    if (m_pRxEventFlags != nullptr)
        tx_event_flags_set(m_pRxEventFlags, kRxEventBit, TX_OR);
}

void CFynSerialDriver::TxIsr()
{
    if (m_pTxRing != nullptr && m_pTxRing->m_wCount > 0)
    {
        SetRTS(false);
        SetCTRL(true);
        m_bTxIdle = 0;
        for (int i = 0; i < kTxBurst && m_pTxRing->m_wCount > 0; ++i)
            bus_write8(m_pUart, static_cast<uint8_t>(m_pTxRing->Get()));
        return;
    }
    // The burst is over: no more transmit interrupts, and the RS-485 transmitter stays on until
    // the last bit has left the UART (or the wait runs out).
    bus_write8(m_pUart + kIer, static_cast<uint8_t>(bus_read8(m_pUart + kIer) & ~kIerTxEmpty));
    for (int n = 0; n < kDrainReads; ++n)
        if ((bus_read8(m_pUart + kLsr) & kLsrTxEmpty) != 0)
            break;
    m_bTxIdle = 1;
    SetRTS(true);
    SetCTRL(false);
}
