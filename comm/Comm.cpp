// The communications manager's start: the event group the serial receive interrupts signal,
// the "Comm Tasks" thread, and the serial ports it brings up.
#include "Comm.h"

#include "Managers.h"
#include "mon_services.h"

#include <cstring>
#include <new>

namespace
{
constexpr ULONG kCommStackSize = 10000;
constexpr int kRingSize = 65535;
constexpr ULONG kRxWaitTicks = 1000;
} // namespace

CComm::CComm()
    : m_nLocalTime(0), m_RxEventFlags{}, m_CommThread{}, m_byKestMultiplier(1), m_bDiscoveryEnabled(1),
      m_bModemPresent(0), m_nPortCount(0)
{
    memset(m_szModemInit, 0, sizeof m_szModemInit);
    strncpy(m_szModemInit, "AT&F&D0&C0&K0V0S0=1&W0\r", sizeof m_szModemInit - 1);
}

int CComm::AddEntry(CCommEntry* pEntry)
{
    if (pEntry == nullptr || m_nPortCount >= COMM_MAX_PORTS)
        return 0;
    m_Ports[m_nPortCount].m_byType = pEntry->m_byType;
    m_Ports[m_nPortCount].m_wNumber = pEntry->m_wNumber;
    m_Ports[m_nPortCount].m_dwBaud = pEntry->m_dwBaud;
    m_Ports[m_nPortCount].m_byProtocol = pEntry->m_byProtocol;
    m_nPortCount++;
    return 1;
}

CCommEntry* CComm::GetEntry(int nIndex)
{
    if (nIndex < 0 || nIndex >= m_nPortCount)
        return nullptr;
    return &m_Ports[nIndex];
}

void CComm::SetKestMultiplier(unsigned char byMultiplier)
{
    m_byKestMultiplier = byMultiplier == 0 ? 1 : byMultiplier;
}

void CComm::NotifyKestTimeout()
{
    if (m_RxEventFlags.tx_event_flags_group_id != 0)
        tx_event_flags_set(&m_RxEventFlags, COMM_KEST_TIMEOUT_EVENT, TX_OR);
}

int CComm::Initialize()
{
    if (tx_event_flags_create(&m_RxEventFlags, "RX_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create COMM ERROR");
        return 0;
    }
    m_SerialDriver[0].m_pRxEventFlags = &m_RxEventFlags;
    m_SerialDriver[1].m_pRxEventFlags = &m_RxEventFlags;
    void* pStack = new (std::nothrow) uint8_t[kCommStackSize];
    if (tx_thread_create(&m_CommThread, "Comm Tasks", CommThreadProc, (ULONG_PTR)this, pStack, kCommStackSize, 10,
                         10, TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create COMM ERROR");
        return 0;
    }
    return 1;
}

// Serial port 1 on UART0 at 115200 baud with the Kest protocol on it (the unit's station
// address, login as the network settings say, multiplier 1; at address 1 a modem check comes
// first), serial port 2 on UART1 at 19200 baud.
void CComm::InitPorts()
{
    mon_enawatchdog(0);
    const int nAddress = g_Peripheral.m_Address.GetAddress();
    m_KestSerialStack.m_DataLinkLayer.Configure(static_cast<uint8_t>(nAddress), false,
                                                g_Enet.m_bAuthentication != 0, 1);
    m_SerialDriver[0].Initialize(0, 115200, 8, 0x1121, kRingSize);
    if (nAddress == 1 && CheckForModem() != 0)
        m_bModemPresent = 1;
    m_KestSerialStack.m_ApplicationLayer.m_byMultiplier = 1;
    m_KestSerialStack.ConfigureDriver(&m_SerialDriver[0]);
    m_SerialDriver[1].Initialize(1, 19200, 8, 0x1121, kRingSize);
    mon_enawatchdog(255);
}

void CComm::CommThreadProc(ULONG_PTR input)
{
    CComm* pThis = (CComm*)input;
    pThis->InitPorts();
    for (;;)
    {
        ULONG dwActual = 0;
        tx_event_flags_get(&pThis->m_RxEventFlags, COMM_RX_EVENT | COMM_KEST_TIMEOUT_EVENT, TX_OR_CLEAR, &dwActual,
                           kRxWaitTicks);
        pThis->m_KestSerialStack.m_ApplicationLayer.WritePendingTimeoutLog();
        // Every received byte through the serial stacks, one per poll.
        while (pThis->m_KestSerialStack.Poll() != 0)
        {
        }
    }
}
