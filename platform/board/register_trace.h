// A record of the register writes that reach the display-side models (display logic, module-link
// logic, DMA controller, bus controller), the UARTs and the board-control word, in order, for
// register-trace tests.
// Off unless a test switches it on.
#pragma once

#include <cstdint>
#include <vector>

namespace board
{

struct RegisterWrite
{
    bool dcr;         // a device-control register, else a bus address
    uint32_t address; // bus address or register number
    uint32_t value;
    int width; // bytes (4 for device-control registers)

    bool operator==(const RegisterWrite&) const = default;
};

void register_trace_enable(bool on);
// The writes recorded since the last take.
std::vector<RegisterWrite> register_trace_take();
void register_trace_record(bool dcr, uint32_t address, uint32_t value, int width);

} // namespace board
