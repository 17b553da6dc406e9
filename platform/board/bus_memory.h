// Bus addresses of memory that the processor's DMA controller reads or writes. On the board a
// buffer's bus address is its address; on the host the board layer hands out 32-bit bus
// addresses for host memory and translates them back when a transfer runs.
#pragma once

#include <cstdint>

// The bus address of the `size` bytes at `memory` (0 for a null pointer). The same memory keeps
// its address; a part of memory already given an address gets the matching address inside it.
uint32_t bus_address_of(const void* memory, uint32_t size);
// The memory at a bus address handed out by bus_address_of (the way back, for a driver that
// finds its buffers from the addresses in its descriptors); null for an unknown address.
void* memory_at_bus_address(uint32_t address, uint32_t size);
