// The board-control registers (16-bit, at 0xF0200000): the CS3 control word, board identity,
// light sensor, card detect, the line-frequency counter, the DMA gate and the logic reset; and
// the board-identity byte at 0xF0000000.
#include "board_control.h"
#include "board_internal.h"
#include "register_trace.h"

namespace board
{

namespace
{

// Models two bus windows: a block of 16-bit registers and a single identity byte. Bus accesses
// reach the objects through map_window, while the free functions below reach the same state
// through g_control, so both sides see one CS3 word. The kernel's tick drives the line-frequency
// counter that register reads then drain. The classes take no lock themselves; the bus and the
// free functions that touch them hold models_lock. While the board is stopped g_control is null:
// getters then give 0 or null and setters do nothing.
class BoardControl : public Device
{
public:
    explicit BoardControl(const Settings& s) : identity_(s.board_identity), mains_hz_(s.mains_hz) {}

    uint32_t read(uint32_t offset, int width) override
    {
        switch (offset)
        {
        case 0x00:
            return cs3_;
        case 0x04:
            return identity_;
        case 0x06:
            return light_;
        case 0x08:
            return 0; // card detect is not routed on this board
        case 0x0C:
            // A byte read gives the high half of the count and leaves it standing; only a wider
            // read takes the count and starts it again from zero.
            if (width == 1)
                return static_cast<uint8_t>(mains_count_ >> 8);
            {
                // Mains cycles since the previous read.
                uint32_t count = mains_count_;
                mains_count_ = 0;
                return count & 0xFFFF;
            }
        case 0x0D:
            return last_second_;
        case 0x10:
            return dma_gate_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, int) override
    {
        switch (offset)
        {
        case 0x00:
            cs3_ = static_cast<uint16_t>(value);
            register_trace_record(false, kBoardControlBase, cs3_, 2);
            break;
        case 0x0E:
            break; // card-detect clear
        case 0x10:
            dma_gate_ = static_cast<uint16_t>(value);
            break;
        case 0x20:
            if ((value & 0xFFFF) == 0xBEEF)
                logic_resets_++;
            break;
        default:
            break;
        }
    }

    // Mains cycles counted from controller time.
    void tick()
    {
        if (mains_hz_ <= 0)
            return;
        // Ticks come 100 to the second, so each adds mains_hz_ hundredths of a cycle. At 60 Hz the
        // first tick leaves 60 and counts nothing, the second makes 120, counts one cycle and
        // keeps 20; 100 ticks give exactly 60 cycles.
        sub_cycles_ += static_cast<uint32_t>(mains_hz_);
        mains_count_ += sub_cycles_ / 100;
        second_cycles_ += sub_cycles_ / 100;
        sub_cycles_ %= 100;
        if (++ticks_in_second_ == 100)
        {
            // The finished second's count stays readable at 0x0D until another 100 ticks have
            // passed.
            last_second_ = static_cast<uint8_t>(second_cycles_);
            second_cycles_ = 0;
            ticks_in_second_ = 0;
        }
    }

    uint16_t cs3_ = 0;
    uint16_t* cs3_pointer() { return &cs3_; }
    uint16_t identity_;
    uint16_t light_ = 0;
    int mains_hz_;
    uint32_t mains_count_ = 0;
    uint32_t sub_cycles_ = 0;
    uint32_t second_cycles_ = 0;
    uint32_t ticks_in_second_ = 0;
    uint8_t last_second_ = 0;
    uint16_t dma_gate_ = 0;
    int logic_resets_ = 0;
};

class BoardId : public Device
{
public:
    explicit BoardId(uint8_t id) : id_(id) {}
    uint32_t read(uint32_t, int) override { return id_; }
    void write(uint32_t, uint32_t, int) override {}

private:
    uint8_t id_;
};

BoardControl* g_control = nullptr;
BoardId* g_board_id = nullptr;

// While this is true virtual time may not jump over ticks, since each skipped tick would lose
// mains cycles.
bool mains_running()
{
    ModelLock lock(models_lock());
    return g_control != nullptr && g_control->mains_hz_ > 0;
}

void mains_tick()
{
    ModelLock lock(models_lock());
    if (g_control != nullptr)
        g_control->tick();
}

} // namespace

void board_control_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    delete g_control;
    delete g_board_id;
    g_control = new BoardControl(settings);
    g_board_id = new BoardId(settings.board_id);
    // The bus keeps these raw pointers, so the maps must be cleared before the objects are
    // deleted; start() and stop() call clear_maps first.
    map_window(kBoardControlBase, 0x100, g_control);
    map_window(kBoardIdAddress, 1, g_board_id);
    on_tick(mains_tick, mains_running);
}

void board_control_stop()
{
    ModelLock lock(models_lock());
    delete g_control;
    delete g_board_id;
    g_control = nullptr;
    g_board_id = nullptr;
}

uint16_t cs3_read()
{
    ModelLock lock(models_lock());
    return g_control != nullptr ? g_control->cs3_ : 0;
}

void cs3_write(uint16_t value)
{
    ModelLock lock(models_lock());
    if (g_control != nullptr)
    {
        g_control->cs3_ = value;
        register_trace_record(false, kBoardControlBase, value, 2);
    }
}

// The pointer is good only until the next start or stop, which deletes the object behind it. A
// store through it leaves no entry in the register trace, unlike cs3_write.
uint16_t* cs3_pointer()
{
    ModelLock lock(models_lock());
    return g_control != nullptr ? g_control->cs3_pointer() : nullptr;
}

uint16_t cs3_value() { return cs3_read(); }

void set_light_sensor(uint16_t value)
{
    ModelLock lock(models_lock());
    if (g_control != nullptr)
        g_control->light_ = value;
}

void set_mains_hz(int hz)
{
    ModelLock lock(models_lock());
    if (g_control != nullptr)
        g_control->mains_hz_ = hz;
}

int logic_resets()
{
    ModelLock lock(models_lock());
    return g_control != nullptr ? g_control->logic_resets_ : 0;
}

void raise_power_failure() { irq_pulse(kIrqPowerFail); }

} // namespace board
