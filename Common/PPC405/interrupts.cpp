// The interrupt entries, the external-interrupt dispatcher with its order of sources, the
// serial service loop, and the display pacing on the fixed-interval timer.
#include "ppc405.h"

#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"
#include "nx_ppc405_ether.h"

// Serves the external interrupts and the fixed-interval timer. external() reads the interrupt
// controller's masked status again and again, serving and acknowledging the sources it knows,
// until a pass finds nothing to do; UART work goes to SerialService, which loops in the same way
// over the UART's own causes. fit_handler() counts timer calls and turns them into render and DMA
// events for the display.
uint32_t gdwFrequencyCnt = 0;

namespace
{

constexpr uint32_t kUicAck = 0xC0;
constexpr uint32_t kUicMaskedStatus = 0xC6;
constexpr uint32_t kDmaStatus = 0x120;
constexpr uint32_t kDmaStatusClear = 0x22200000;
constexpr uint16_t kRs485Enable = 0x0100;
constexpr uint32_t kFrequencyLimit = 1000;

// The driver whose UART is the one that interrupted, else the other.
CFynSerialDriver& DriverFor(uint32_t dwUart)
{
    return g_Comm.m_SerialDriver[0].m_pUart == dwUart ? g_Comm.m_SerialDriver[0] : g_Comm.m_SerialDriver[1];
}

void SerialService(uint32_t dwUart)
{
    for (;;)
    {
        uint8_t byIir = bus_read8(dwUart + UART_IIR);
        if ((byIir & 0x01) != 0)
            return;
        // The mask drops the FIFO bits at the top: 0xCC, a receive timeout, becomes 12.
        switch (byIir & 0x0F)
        {
        case 0:
            // The read itself clears the modem-status cause; without it the loop would find the
            // same cause again.
            bus_read8(dwUart + UART_MSR);
            break;
        case 2:
            DriverFor(dwUart).TxIsr();
            break;
        case 4:
        case 12:
            while ((bus_read8(dwUart + UART_LSR) & 0x01) != 0)
                DriverFor(dwUart).RxIsr(bus_read8(dwUart + UART_RBR));
            break;
        case 6:
            bus_read8(dwUart + UART_LSR);
            break;
        default:
            break; // read the identification again
        }
    }
}

} // namespace

void external(void)
{
    // The RS-485 transmitter goes off once UART0 has sent its last bit.
    if ((bus_read8(UART0_BASE + UART_LSR) & 0x40) != 0)
    {
        uint32_t dwCs3 = mon_readnwriteCS3(1, 0);
        mon_readnwriteCS3(0, dwCs3 & ~(uint32_t)kRs485Enable);
    }

    uint32_t dwMsr = msr_read();
    // Clears the external-interrupt enable bit so that the dispatcher is not entered again while
    // it works; the saved state goes back at the end.
    msr_write(dwMsr & ~0x8000u);

    for (;;)
    {
        bool bHandled = false;
        uint32_t dwStatus = mon_getdcr(kUicMaskedStatus);
        if (nx_ppc405_ether_ISR(dwStatus) != 0)
            bHandled = true;

        if ((dwStatus & UIC_POWER_FAIL) != 0)
        {
            for (;;)
            {
                mon_setdcr(kUicAck, UIC_POWER_FAIL);
                mon_pioclr(0, 18);
                mon_appexit(0);
                g_Comm.m_MonitorSerialStack.WriteString("+5V Error\r\n");
            }
        }
        if ((dwStatus & UIC_MAINS_CLOCK) != 0)
        {
            g_Peripheral.m_Clock.Interrupt();
            mon_setdcr(kUicAck, UIC_MAINS_CLOCK);
            bHandled = true;
        }
        if ((dwStatus & UIC_UART0) != 0)
        {
            SerialService(UART0_BASE);
            mon_setdcr(kUicAck, UIC_UART0);
            bHandled = true;
        }
        if ((dwStatus & UIC_UART1) != 0)
        {
            SerialService(UART1_BASE);
            mon_setdcr(kUicAck, UIC_UART1);
            bHandled = true;
        }
        if ((dwStatus & UIC_CAN) != 0)
        {
            tx_event_flags_set(&g_Peripheral.m_EventFlags, PERIPHERAL_EVENT_CAN, TX_OR);
            mon_setdcr(kUicAck, UIC_CAN);
            bHandled = true;
        }
        if ((dwStatus & UIC_FREQUENCY) != 0)
        {
            gdwFrequencyCnt++;
            // At a count of 1000 the source is switched off in the enable register, so it raises
            // no more interrupts until it is enabled again.
            if (gdwFrequencyCnt >= kFrequencyLimit)
                ppcMtuicer(ppcMfuicer() & ~UIC_FREQUENCY);
            mon_setdcr(kUicAck, UIC_FREQUENCY);
            bHandled = true;
        }
        if ((dwStatus & UIC_SD_DMA) != 0)
        {
            sd_card_rx_isr(&g_FileSystem_SD.m_SdCardInfo);
            mon_setdcr(kDmaStatus, kDmaStatusClear);
            mon_setdcr(kUicAck, UIC_SD_DMA);
            // Goes straight to a fresh status read, so this source does not need bHandled.
            continue;
        }
        if (!bHandled)
            break;
    }
    msr_write(dwMsr);
}

void fit_handler(uint32_t)
{
    CDisplay& d = g_Display;
    d.m_wFitCount++;
    if (d.m_wFitCount >= d.m_wFitPeriod)
    {
        d.m_wFitCount = 0;
        d.m_byFrameTicks++;
        tx_event_flags_set(&d.m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_OR);
    }
    const CKestApplicationLayer& kest = g_Comm.m_KestSerialStack.m_ApplicationLayer;
    if (kest.m_bFileRxInProgress || kest.m_bFileTxInProgress)
    {
        // No DMA tick while a serial file transfer runs.
        d.m_wDmaFitCount = 0;
        // The render event above still goes out during a transfer, and the DMA count starts from 0
        // once it ends.
        return;
    }
    d.m_wDmaFitCount++;
    // With m_wFitPeriod at 80, a render event comes every 80 calls and a DMA event every 10, eight
    // to a frame. The division drops the remainder, so a period of 20 gives a limit of 2.
    if (d.m_wDmaFitCount >= d.m_wFitPeriod / 8)
    {
        d.m_wDmaFitCount = 0;
        tx_event_flags_set(&d.m_EventFlags, DISPLAY_EVENT_DMA_TICK, TX_OR);
    }
}

extern "C" void _tx_external_interrupt(void) { external(); }
// The body is empty, but _tx_initialize_low_level installs this address as the PIT vector, so the
// function must exist.
extern "C" void _tx_pit(void) {}
extern "C" void _tx_fit(void) { fit_handler(0); }
