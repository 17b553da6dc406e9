// The processor's DMA controller as the board layer sees it: the devices on the far side of
// its channels, the memory behind bus addresses, and the knobs tests turn (completion time,
// a transfer that never ends).
#pragma once

#include "board.h"

#include <cstdint>
#include <vector>

namespace board
{

// Device-control registers of the DMA controller.
constexpr uint32_t kDmaCr0 = 0x100; // channel n: control 0x100 + 8n
constexpr uint32_t kDmaCt0 = 0x101; // count in 32-bit words
constexpr uint32_t kDmaDa0 = 0x102; // destination
constexpr uint32_t kDmaSa0 = 0x103; // source
constexpr uint32_t kDmaSg0 = 0x104; // first scatter/gather descriptor
constexpr uint32_t kDmaSr = 0x120;  // status: write 1s to clear
constexpr uint32_t kDmaSgc = 0x123; // scatter/gather command
constexpr uint32_t kDmaLast = 0x12F;

constexpr uint32_t kDmaChannelEnable = 0x80000000u; // control: start the channel
constexpr uint32_t kDmaSgStart0 = 0x80000000u;      // SGC: start channel 0's chain
constexpr uint32_t kDmaSgMore = 0x8000u;            // descriptor flag: another follows
constexpr uint32_t kDmaSrSgActive0 = 0x80u;         // SR: channel 0's chain runs
constexpr int kDmaMaxDescriptors = 16;              // a longer chain is taken as a loop

inline uint32_t dma_terminal_count_bit(int channel)
{
    return 0x80000000u >> channel;
}

// One transfer, or one descriptor's part of a chain, as a device sees it.
struct DmaTransfer
{
    int channel = 0;
    uint32_t control = 0;
    uint32_t source = 0;      // bus address
    uint32_t destination = 0; // bus address (0 for the display logic's frame port)
    uint32_t words = 0;       // 32-bit words
    bool first = true;        // the first part of a transfer (a chain has several parts)
    bool last = true;         // its last part
};

// A device that serves transfers on a channel. It reads or writes the memory itself through
// bus_memory().
class DmaPeer
{
  public:
    virtual ~DmaPeer() = default;
    virtual bool dma_accepts(int channel, uint32_t control) = 0;
    virtual void dma_transfer(const DmaTransfer& transfer) = 0;
};

void dma_controller_start();
void dma_controller_stop();
void dma_attach(DmaPeer* peer);
void dma_detach(DmaPeer* peer);

// Host memory behind `length` bytes at a bus address, or null when no memory was given that
// address (see bus_memory.h).
uint8_t* bus_memory(uint32_t address, uint32_t length);

// Tests: transfers end this many ticks after they start (0: at once, the default); a stalled
// controller never ends a transfer (until it is started again).
void dma_set_completion_ticks(uint32_t ticks);
void dma_set_stalled(bool stalled);
bool dma_transfer_pending();
// The descriptors of the last chain that ran: source and word count of each.
struct DmaChunk
{
    uint32_t source;
    uint32_t words;
};
std::vector<DmaChunk> dma_last_chain();

} // namespace board
