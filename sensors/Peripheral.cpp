// The sensor aggregate's construction and its task.
#include "Peripheral.h"

#include "Managers.h"
#include "startup.h"

namespace
{
constexpr ULONG kPeripheralStackSize = 2048;
constexpr UINT kPeripheralPriority = 9;
constexpr ULONG kCanWaitTicks = 1500;
constexpr int kMaxFramesPerWake = 64;
} // namespace

CPeripheral::CPeripheral() : m_EventFlags{}, m_byErtdAddress(0), m_bDsw(0), m_PeripheralThread{} {}

int CPeripheral::Init()
{
    if (tx_event_flags_create(&m_EventFlags, "PERIPERAL_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create Peripheral ERROR");
        return 0;
    }
    void* pStack = nullptr;
    if (tx_byte_allocate(&g_BytePool, &pStack, kPeripheralStackSize, TX_NO_WAIT) != TX_SUCCESS ||
        tx_thread_create(&m_PeripheralThread, "Peripheral Task", PeripheralThreadProc, (ULONG_PTR)this,
                         pStack, kPeripheralStackSize, kPeripheralPriority, kPeripheralPriority,
                         TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create Peripheral ERROR");
        return 0;
    }
    return 1;
}

void CPeripheral::PeripheralThreadProc(ULONG_PTR input)
{
    CPeripheral* pThis = (CPeripheral*)input;
    for (;;)
    {
        ULONG dwActual = 0;
        tx_event_flags_get(&pThis->m_EventFlags, PERIPHERAL_EVENT_CAN, TX_OR_CLEAR, &dwActual, kCanWaitTicks);
        uint32_t dwId = 0;
        unsigned char byExtended = 0;
        unsigned char byLength = 0;
        unsigned char abyData[8];
        for (int i = 0; i < kMaxFramesPerWake && mon_canrx(&dwId, &byExtended, &byLength, abyData) > 0; i++)
        {
        }
    }
}
