// The communications manager's start: the event group the serial receive interrupts signal,
// the "Comm Tasks" thread, and the serial ports it brings up.
#include "Comm.h"

#include "Managers.h"
#include "mon_services.h"

#include <new>

namespace
{
constexpr ULONG kCommStackSize = 10000;
constexpr int kRingSize = 65535;
constexpr ULONG kRxWaitTicks = 1000;
} // namespace

CComm::CComm() : m_nLocalTime(0), m_RxEventFlags{}, m_CommThread{} {}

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

// Serial port 1 on UART0 at 115200 baud, serial port 2 on UART1 at 19200 baud.
void CComm::InitPorts()
{
    mon_enawatchdog(0);
    m_SerialDriver[0].Initialize(0, 115200, 8, 0x1121, kRingSize);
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
        tx_event_flags_get(&pThis->m_RxEventFlags, 0x1, TX_OR_CLEAR, &dwActual, kRxWaitTicks);
    }
}
