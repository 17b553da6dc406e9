// The board's register bus as the firmware sees it: memory-mapped board registers (big-endian,
// 8/16/32-bit), the processor's device-control registers, its machine-state and timer-control
// registers, and the exception vectors. Every access is a point where an interrupt or a
// higher-priority thread may take the processor.
#pragma once

#include <cstdint>

uint8_t bus_read8(uint32_t address);
uint16_t bus_read16(uint32_t address);
uint32_t bus_read32(uint32_t address);
void bus_write8(uint32_t address, uint8_t value);
void bus_write16(uint32_t address, uint16_t value);
void bus_write32(uint32_t address, uint32_t value);
// Stores count words of memory, each read as the processor reads a word (big-endian), one after
// the other into the register at the address: a driver's loop that feeds a data port. The run is
// one preemption point and counts as count accesses of the processor's time; keep runs short (a
// sector) so that an interrupt waits no longer than between two of them.
void bus_write32_from(uint32_t address, const void* memory, uint32_t count);

// Device-control registers (interrupt controller, DMA, external bus controller, ...).
uint32_t dcr_read(uint32_t reg);
void dcr_write(uint32_t reg, uint32_t value);

// Machine-state register: 0x10 data relocation, 0x8000 external interrupts enabled.
uint32_t msr_read(void);
void msr_write(uint32_t value);

// Timer-control register: 0x04000000 enables the fixed-interval-timer interrupt.
void tcr_write(uint32_t value);

// Exception vectors: 0x500 external interrupt, 0x1000 programmable-interval timer, 0x1010
// fixed-interval timer. The entry runs in interrupt context.
void vector_install(uint32_t offset, void (*entry)(void));

// Interrupt-controller registers.
#define UIC_SR 0xC0u  // status; writing 1s acknowledges
#define UIC_ER 0xC2u  // enable
#define UIC_CR 0xC3u  // critical
#define UIC_PR 0xC4u  // polarity
#define UIC_TR 0xC5u  // trigger
#define UIC_MSR 0xC6u // masked status
#define UIC_VCR 0xC7u // vector configuration
#define UIC_VR 0xC8u  // vector
