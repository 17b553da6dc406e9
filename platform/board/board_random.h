// The board's random source: bytes for key material from the host's random generator, which
// tests can replace with bytes of their own.
#pragma once

#include <cstdint>
#include <vector>

// Fills n bytes; 1 when done, 0 when no random bytes could be had.
int board_random_bytes(uint8_t* out, uint32_t n);

namespace board
{

// Bytes handed out, in order, before the host's generator is asked (for tests): each call takes
// from the front of what is left.
void random_inject(const std::vector<uint8_t>& bytes);
// Forgets what is left of the injected bytes.
void random_clear();

} // namespace board
