// The processor's DMA controller (device-control registers 0x100-0x12F): four channels started
// by their control register, channel 0's scatter/gather chains of 20-byte big-endian
// descriptors, and the status register. A transfer reaches the device that accepts its channel
// and control word; it ends at once or after the ticks a test asks for, and then sets its
// terminal-count bit (channel 2, the SD card's read channel, also raises its interrupt).
#include "dma_controller.h"

#include "board_internal.h"
#include "register_trace.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace board
{

namespace
{

// Eight registers for each of the four channels fill 0x100 to 0x11F, so the status register at
// 0x120 falls outside the channel decoding.
constexpr int kChannels = 4;

// Builds the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. The casts come before the shifts because a first byte of 0x80 or more would otherwise
// shift into an int's sign bit.
uint32_t be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The class takes no lock itself: the tick callbacks and the free functions below hold the models
// lock while they use it.
class DmaController : public DcrDevice
{
  public:
    uint32_t read_dcr(uint32_t reg) override
    {
        // The active bit is worked out from the pending chain at each read and is not kept in
        // status_, so writing 1s cannot clear it.
        if (reg == kDmaSr)
            return status_ | (pending_[0].active && pending_[0].chain ? kDmaSrSgActive0 : 0);
        if (reg == kDmaSgc)
            return sgc_;
        if (reg >= kDmaCr0 && reg < kDmaCr0 + 8 * kChannels)
        {
            // Register 0x10B is 11 past the base: 11 / 8 selects channel 1 and 11 % 8 = 3 its
            // source.
            const Channel& c = channels_[(reg - kDmaCr0) / 8];
            switch ((reg - kDmaCr0) % 8)
            {
            case 0:
                return c.control;
            case 1:
                return c.count;
            case 2:
                return c.destination;
            case 3:
                return c.source;
            case 4:
                return c.descriptor;
            default:
                return 0;
            }
        }
        return 0;
    }

    void write_dcr(uint32_t reg, uint32_t value) override
    {
        register_trace_record(true, reg, value, 4);
        if (reg == kDmaSr)
        {
            status_ &= ~value;
            return;
        }
        if (reg == kDmaSgc)
        {
            // The start bit is not stored, so a read of this register does not show it; a running
            // chain shows in the status register.
            sgc_ = value & ~kDmaSgStart0;
            if ((value & kDmaSgStart0) != 0)
                start({0, true});
            return;
        }
        if (reg < kDmaCr0 || reg >= kDmaCr0 + 8 * kChannels)
            return;
        const int n = static_cast<int>((reg - kDmaCr0) / 8);
        Channel& c = channels_[n];
        switch ((reg - kDmaCr0) % 8)
        {
        case 0:
            // The control word is stored before the start because a transfer without delay
            // finishes inside start() and reads it there. Count, source and destination must
            // therefore be written before the enable bit.
            c.control = value;
            // Clearing the enable bit drops a plain transfer without its terminal count. A pending
            // chain goes on, since the scatter/gather command started it.
            if ((value & kDmaChannelEnable) != 0)
                start({n, false});
            else if (!pending_[n].chain)
                pending_[n].active = false; // the channel was switched off
            break;
        case 1:
            c.count = value & 0xFFFF;
            break;
        case 2:
            c.destination = value;
            break;
        case 3:
            c.source = value;
            break;
        case 4:
            c.descriptor = value;
            break;
        default:
            break;
        }
    }

    void tick()
    {
        // A stall freezes the countdowns; they go on from the same value once it is lifted.
        if (stalled_)
            return;
        for (int n = 0; n < kChannels; ++n)
        {
            Pending& p = pending_[n];
            // The test for 0 comes first so that the unsigned count cannot wrap; 0 occurs when a
            // transfer without delay was started during a stall. A count of 3 ends on the third
            // tick.
            if (p.active && (p.ticks_left == 0 || --p.ticks_left == 0))
                finish(n);
        }
    }

    bool any_pending() const
    {
        return std::any_of(std::begin(pending_), std::end(pending_),
                           [](const Pending& p) { return p.active; });
    }
    // A stalled transfer still counts as pending but asks for no ticks.
    bool needs_ticks() const { return any_pending() && !stalled_; }

    // Not owned: a device must be detached before it is destroyed. The list goes with the
    // controller, so devices attach again after a restart.
    std::vector<DmaPeer*> peers;
    uint32_t completion_ticks = 0;
    bool stalled_ = false;
    std::vector<DmaChunk> last_chain;

    struct Pending
    {
        bool active = false;
        bool chain = false;
        uint32_t ticks_left = 0;
    };
    Pending pending_[kChannels];

  private:
    // The registers keep what was written: a transfer neither counts the count down nor moves the
    // addresses on.
    struct Channel
    {
        uint32_t control = 0;
        uint32_t count = 0;
        uint32_t destination = 0;
        uint32_t source = 0;
        uint32_t descriptor = 0;
    };

    struct Start
    {
        int channel;
        bool chain;
    };

    // A new start replaces a transfer of the channel that has not ended (the firmware gave up
    // on it).
    void start(Start s)
    {
        // The delay is copied here, so changing completion_ticks leaves a running transfer alone.
        // Channel 0's plain transfers and chains share one slot and replace each other.
        pending_[s.channel] = {true, s.chain, completion_ticks};
        if (completion_ticks == 0 && !stalled_)
            finish(s.channel);
    }

    // The first attached device that accepts the channel and control word gets the transfer, so
    // the order of attaching decides between two that would.
    DmaPeer* peer_for(int channel, uint32_t control)
    {
        for (DmaPeer* p : peers)
            if (p->dma_accepts(channel, control))
                return p;
        // The set outlives a restart of the controller, so each pair of channel and control word
        // is printed once per process. The channel sits above the 32 control bits in the key.
        static std::set<uint64_t> reported;
        if (reported.insert((static_cast<uint64_t>(channel) << 32) | control).second)
            std::fprintf(stderr, "board: DMA channel %d transfer (control 0x%08X) reaches no device\n",
                         channel, control);
        return nullptr;
    }

    void finish(int channel)
    {
        Pending& p = pending_[channel];
        // Cleared before the device runs, so that a start it makes on the same channel is not
        // wiped out afterwards.
        p.active = false;
        if (p.chain)
            run_chain();
        else
        {
            const Channel& c = channels_[channel];
            DmaTransfer t;
            t.channel = channel;
            t.control = c.control;
            t.source = c.source;
            t.destination = c.destination;
            t.words = c.count;
            if (DmaPeer* peer = peer_for(channel, c.control))
                peer->dma_transfer(t);
        }
        // Set after the data has moved, and also when no device took the transfer, so firmware
        // waiting for the bit goes on. Channel 2 gives 0x20000000.
        status_ |= dma_terminal_count_bit(channel);
        if (channel == 2)
            irq_pulse(kIrqSdDma);
    }

    // Walks channel 0's descriptors from the first; each moves its words to the device.
    void run_chain()
    {
        struct Descriptor
        {
            uint32_t control, source, destination, words;
        };
        // The whole chain is read before any data moves: the last part must be known, and data
        // written over a descriptor must not change the walk.
        std::vector<Descriptor> chain;
        uint32_t address = channels_[0].descriptor;
        for (int i = 0; i < kDmaMaxDescriptors; ++i)
        {
            const uint8_t* d = bus_memory(address, 20);
            // The chain ends here, but the descriptors read so far are still carried out and the
            // final one of them is marked last.
            if (d == nullptr)
            {
                std::fprintf(stderr, "board: DMA descriptor at 0x%08X is not in memory\n", address);
                break;
            }
            // The fourth word has the flags in its upper half and the count in its lower:
            // 0x80000100 means 256 words and another descriptor after this one.
            const uint32_t flags_count = be32(d + 12);
            chain.push_back({be32(d), be32(d + 4), be32(d + 8), flags_count & 0xFFFF});
            if ((flags_count & (kDmaSgMore << 16)) == 0)
                break;
            address = be32(d + 16);
        }
        last_chain.clear();
        for (size_t i = 0; i < chain.size(); ++i)
        {
            last_chain.push_back({chain[i].source, chain[i].words});
            DmaTransfer t;
            t.channel = 0;
            t.control = chain[i].control;
            t.source = chain[i].source;
            t.destination = chain[i].destination;
            t.words = chain[i].words;
            t.first = i == 0;
            t.last = i + 1 == chain.size();
            // The device is looked up for each descriptor by that descriptor's own control word,
            // not by the channel's control register.
            if (DmaPeer* peer = peer_for(0, t.control))
                peer->dma_transfer(t);
        }
    }

    Channel channels_[kChannels];
    uint32_t status_ = 0;
    uint32_t sgc_ = 0;
};

// Null before the start and after the stop, which is why the functions below test it.
DmaController*& controller()
{
    static DmaController* c = nullptr;
    return c;
}

} // namespace

void dma_controller_start()
{
    ModelLock lock(models_lock());
    delete controller();
    controller() = new DmaController;
    map_dcr(kDmaCr0, kDmaLast, controller());
    // Both callbacks look the controller up on each call and do not capture it, so after a stop
    // they find null and not a deleted object.
    on_tick(
        []
        {
            ModelLock lock(models_lock());
            if (controller() != nullptr)
                controller()->tick();
        },
        []
        {
            ModelLock lock(models_lock());
            return controller() != nullptr && controller()->needs_ticks();
        });
}

void dma_controller_stop()
{
    ModelLock lock(models_lock());
    delete controller();
    controller() = nullptr;
}

// Without a running controller the call is dropped and not remembered, so dma_controller_start()
// must come first.
void dma_attach(DmaPeer* peer)
{
    ModelLock lock(models_lock());
    if (controller() != nullptr && peer != nullptr)
        controller()->peers.push_back(peer);
}

void dma_detach(DmaPeer* peer)
{
    ModelLock lock(models_lock());
    if (controller() != nullptr)
        std::erase(controller()->peers, peer);
}

void dma_set_completion_ticks(uint32_t ticks)
{
    ModelLock lock(models_lock());
    if (controller() != nullptr)
        controller()->completion_ticks = ticks;
}

void dma_set_stalled(bool stalled)
{
    ModelLock lock(models_lock());
    if (controller() != nullptr)
        controller()->stalled_ = stalled;
}

bool dma_transfer_pending()
{
    ModelLock lock(models_lock());
    return controller() != nullptr && controller()->any_pending();
}

// Returns a copy, which the caller can use after the lock is released.
std::vector<DmaChunk> dma_last_chain()
{
    ModelLock lock(models_lock());
    return controller() != nullptr ? controller()->last_chain : std::vector<DmaChunk>{};
}

} // namespace board
