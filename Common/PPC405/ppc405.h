// The processor port: low-level set-up of the kernel's tick and the fixed-interval timer, the
// interrupt entries, the external-interrupt dispatcher and small processor routines.
#pragma once

#include <cstdint>

// Board addresses served here.
#define UART0_BASE 0xEF600300u
#define UART1_BASE 0xEF600400u
#define UART_RBR 0u
#define UART_IIR 2u
#define UART_LSR 5u
#define UART_MSR 6u
#define LOGIC_RESET_REGISTER 0xF0200020u

// Interrupt-controller source bits.
#define UIC_UART0 0x80000000u
#define UIC_UART1 0x40000000u
#define UIC_SD_DMA 0x01000000u
#define UIC_MAINS_CLOCK 0x40u
#define UIC_POWER_FAIL 0x10u
#define UIC_CAN 0x4u
#define UIC_FREQUENCY 0x2u

extern uint32_t gdwFrequencyCnt;

extern "C" void _tx_initialize_low_level(void);
extern "C" void _tx_external_interrupt(void);
extern "C" void _tx_pit(void);
extern "C" void _tx_fit(void);

void external(void);
void fit_handler(uint32_t interrupted_address);

void cache_flush(void);
// A point where a due tick or a pending interrupt may take the processor: on the board the
// timer interrupt preempts any instruction; long loops whose length the input decides (the
// markup parser's elements, image records) call this so that higher-priority threads still run.
void ppcPreemptionPoint(void);
void reset_logic(void);
uint32_t ppcMfmsr(void);
uint32_t ppcMfuicer(void);
void ppcMtuicer(uint32_t value);
