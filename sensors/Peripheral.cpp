// The sensor aggregate's construction, its task, and the frames and polls of its nodes.
#include "Peripheral.h"

#include "Managers.h"
#include "startup.h"

namespace
{
// Runs a task that takes CAN frames and hands each to the sensor node that claims it, and sends
// requests to those nodes. Init creates the event flags and the thread; the thread waits on the
// flags, reads a frame and passes it to Process, which stops at the first node that accepts it.
// Poll is the outgoing side and picks the node by device number.
constexpr ULONG kPeripheralStackSize = 2048;
constexpr UINT kPeripheralPriority = 9;
constexpr ULONG kCanWaitTicks = 1500;
constexpr uint8_t kGpsRequest = 3;
} // namespace

// m_bDsw is bound to the DCIO board's own byte, so a write through either name changes the same
// setting.
CPeripheral::CPeripheral()
    : m_EventFlags{}, m_PeripheralThread{}, m_byErtdAddress(1), m_bDsw(m_DcioBoard.m_bEnclosureInput)
{
}

int CPeripheral::Init()
{
    // Has to come before the thread, which starts at once and waits on these flags.
    if (tx_event_flags_create(&m_EventFlags, "PERIPERAL_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create PERIPHERAL ERROR");
        return 0;
    }
    void* pStack = nullptr;
    if (tx_byte_allocate(&g_BytePool, &pStack, kPeripheralStackSize, TX_NO_WAIT) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_byte_allocate PERIPHERAL ERROR");
        return 0;
    }
    if (tx_thread_create(&m_PeripheralThread, "Peripheral Task", PeripheralThreadProc, (ULONG_PTR)this, pStack,
                         kPeripheralStackSize, kPeripheralPriority, kPeripheralPriority, TX_NO_TIME_SLICE,
                         TX_AUTO_START) != TX_SUCCESS)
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
        // One frame per wake; the wait also ends every 15 s so that a frame whose interrupt
        // was missed is still taken.
        ULONG dwActual = 0;
        // The result is not checked: after a timeout the receive below is tried just the same.
        tx_event_flags_get(&pThis->m_EventFlags, PERIPHERAL_EVENT_CAN, TX_AND_CLEAR, &dwActual, kCanWaitTicks);
        uint32_t dwId = 0;
        unsigned char byFlag = 0;
        unsigned char byLength = 0;
        unsigned char abyData[CAN_FRAME_SIZE] = {};
        if (mon_canrx(&dwId, &byFlag, &byLength, abyData) != 0)
            pThis->Process(dwId, byFlag != 0, byLength, abyData);
    }
}

int CPeripheral::Process(uint32_t dwId, bool bFlag, uint8_t byLength, const uint8_t* pData)
{
    // The order decides which node is offered a frame first. The I/O manager is left out because
    // it only sends.
    CCANNode* const apNodes[] = {&m_Temperature, &m_Light,       &m_GPS,
                                 &m_Humidity,    &m_Diagnostics, &m_DcioBoard};
    for (CCANNode* pNode : apNodes)
        if (pNode->Process(dwId, bFlag, byLength, pData) != 0)
            return 1;
    return 0;
}

void CPeripheral::Poll(unsigned char byDevice, unsigned long dwAddress, unsigned char byKind, unsigned char byData)
{
    const uint32_t dwId = static_cast<uint32_t>(dwAddress);
    switch (byDevice)
    {
    case PERIPHERAL_TEMPERATURE:
        m_Temperature.Poll(dwId, byKind, nullptr, 0);
        break;
    case PERIPHERAL_LIGHT:
        m_Light.Poll(dwId, byKind, nullptr, 0);
        break;
    case PERIPHERAL_GPS:
        // Sends a fixed byte; the caller's byData is used for the diagnostics board alone.
        m_GPS.Poll(dwId, byKind, &kGpsRequest, 1);
        break;
    case PERIPHERAL_HUMIDITY:
        m_Humidity.Poll(dwId, byKind, nullptr, 0);
        break;
    case PERIPHERAL_DIAGNOSTICS:
        m_Diagnostics.Poll(dwId, byKind, &byData, 1);
        break;
    case PERIPHERAL_DCIO:
        m_DcioBoard.Poll(dwId, byKind, nullptr, 0);
        break;
    default:
        break;
    }
}
