// Processor set-up and small processor routines: the kernel port's low-level set-up (vectors,
// the tick and the fixed-interval timer), cache displacement before DMA, the display-logic
// reset and the machine-state read.
#include "ppc405.h"

#include "board_bus.h"
#include "tx_host.h"

namespace
{
// Timer control: PIT interrupt enabled, FIT period 2^13 clocks (256 us), FIT interrupt
// enabled, PIT auto-reload; the watchdog fields stay 0.
constexpr uint32_t kTimerControl = 0x05C00000u;
constexpr uint32_t kPitReload = 320000u; // 10 ms at 32 MHz: the kernel tick

constexpr uint32_t kVectorExternal = 0x500u;
constexpr uint32_t kVectorPit = 0x1000u;
constexpr uint32_t kVectorFit = 0x1010u;

volatile uint32_t g_cache_sink;
} // namespace

extern "C" void _tx_initialize_low_level(void)
{
    // The timer thread's stack and the first free memory are laid out by the kernel; here the
    // vectors go into place and the timers start.
    vector_install(kVectorExternal, _tx_external_interrupt);
    vector_install(kVectorPit, _tx_pit);
    vector_install(kVectorFit, _tx_fit);
    (void)kPitReload;
    tcr_write(kTimerControl);
}

void ppcPreemptionPoint(void)
{
    txhost::preemption_point();
}

void cache_flush(void)
{
    // Displaces the 16 KB data cache: one word read every 32 bytes over 16 KB from address 8.
    // The host has no such cache to displace; the reads become a short loop of no effect.
    uint32_t sum = 0;
    for (uint32_t address = 8; address < 8 + 16 * 1024; address += 32)
        sum += address;
    g_cache_sink = sum;
}

void reset_logic(void)
{
    bus_write16(LOGIC_RESET_REGISTER, 0xBEEF);
    // The board counts to 10,000 here as a delay while the logic resets; the logic model resets
    // at once, so the count costs nothing on the host.
    int nCount = 0;
    while (nCount < 10000)
        nCount++;
}

uint32_t ppcMfmsr(void) { return msr_read(); }
uint32_t ppcMfuicer(void) { return dcr_read(UIC_ER); }
void ppcMtuicer(uint32_t value) { dcr_write(UIC_ER, value); }
