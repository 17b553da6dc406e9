// The processor's own devices: the universal interrupt controller, the machine-state and
// timer-control registers, the exception vectors, and the fixed-interval timer delivered in
// batches at the kernel tick (39.0625 interrupts of 256 us per 10 ms tick).
#include "board_bus.h"
#include "board_internal.h"

#include "tx_api.h"
#include "tx_host.h"

#include <vector>

namespace board
{

namespace
{

class InterruptController : public DcrDevice
{
public:
    uint32_t read_dcr(uint32_t reg) override
    {
        switch (reg)
        {
        case UIC_SR:
            return latched_ | levels_;
        case UIC_ER:
            return enable_;
        case UIC_MSR:
            return (latched_ | levels_) & enable_;
        case UIC_CR:
            return critical_;
        case UIC_PR:
            return polarity_;
        case UIC_TR:
            return trigger_;
        case UIC_VCR:
            return vcr_;
        default:
            return 0;
        }
    }

    void write_dcr(uint32_t reg, uint32_t value) override
    {
        switch (reg)
        {
        case UIC_SR:
            latched_ &= ~value; // a level source that is still high stays pending
            break;
        case UIC_ER:
            enable_ = value;
            signal();
            break;
        case UIC_CR:
            critical_ = value;
            break;
        case UIC_PR:
            polarity_ = value;
            break;
        case UIC_TR:
            trigger_ = value;
            break;
        case UIC_VCR:
            vcr_ = value;
            break;
        default:
            break;
        }
    }

    void set_level(uint32_t source, bool high)
    {
        if (high)
            levels_ |= source;
        else
            levels_ &= ~source;
        signal();
    }

    void pulse(uint32_t source)
    {
        latched_ |= source;
        signal();
    }

    uint32_t enabled() const { return enable_; }

private:
    // A pending enabled source asks the processor for the external interrupt; sources that
    // become pending while masked are delivered once enabled.
    void signal()
    {
        if (((latched_ | levels_) & enable_) != 0)
            txhost::isr_raise(kExternalVector);
    }

    uint32_t latched_ = 0;
    uint32_t levels_ = 0;
    // The boot monitor leaves the board's sources enabled when it starts the firmware.
    uint32_t enable_ = kIrqUart0 | kIrqUart1 | kIrqSdDma | kIrqMainsClock | kIrqPowerFail | kIrqCan | kIrqFrequency;
    uint32_t critical_ = 0;
    uint32_t polarity_ = 0;
    uint32_t trigger_ = 0;
    uint32_t vcr_ = 0;
};

struct Processor
{
    InterruptController uic;
    uint32_t msr = 0x8010; // external interrupts on, data relocation on
    uint32_t tcr = 0;
    void (*fit_entry)(void) = nullptr;
    uint64_t fit_ticks = 0;
    UINT saved_posture = TX_INT_ENABLE;
};

Processor*& processor()
{
    static Processor* p = nullptr;
    return p;
}

constexpr uint32_t kTcrFitEnable = 0x04000000u;

bool fit_running()
{
    ModelLock lock(models_lock());
    Processor* p = processor();
    return p != nullptr && p->fit_entry != nullptr && (p->tcr & kTcrFitEnable) != 0;
}

// 256 us periods per 10 ms tick: 39.0625, i.e. 625 interrupts every 16 ticks.
void fit_tick()
{
    void (*entry)(void) = nullptr;
    unsigned count = 0;
    {
        ModelLock lock(models_lock());
        Processor* p = processor();
        if (p == nullptr || p->fit_entry == nullptr || (p->tcr & kTcrFitEnable) == 0)
            return;
        const uint64_t n = p->fit_ticks++;
        count = static_cast<unsigned>(((n + 1) * 625) / 16 - (n * 625) / 16);
        entry = p->fit_entry;
    }
    for (unsigned i = 0; i < count; ++i)
        entry();
}

} // namespace

void processor_start()
{
    ModelLock lock(models_lock());
    delete processor();
    processor() = new Processor;
    map_dcr(UIC_SR, UIC_VR, &processor()->uic);
    on_tick(fit_tick, fit_running);
}

void processor_stop()
{
    ModelLock lock(models_lock());
    delete processor();
    processor() = nullptr;
}

void irq_set_level(uint32_t source, bool high)
{
    ModelLock lock(models_lock());
    if (processor() != nullptr)
        processor()->uic.set_level(source, high);
}

void irq_pulse(uint32_t source)
{
    ModelLock lock(models_lock());
    if (processor() != nullptr)
        processor()->uic.pulse(source);
}

uint32_t irq_enabled_mask()
{
    ModelLock lock(models_lock());
    return processor() != nullptr ? processor()->uic.enabled() : 0;
}

void on_tick(std::function<void()> work, std::function<bool()> needs_every_tick)
{
    txhost::tick_hook_add({std::move(work), std::move(needs_every_tick)});
}

} // namespace board

using namespace board;

uint32_t msr_read(void)
{
    ModelLock lock(models_lock());
    return processor() != nullptr ? processor()->msr : 0x8010;
}

void msr_write(uint32_t value)
{
    bool was_enabled;
    {
        ModelLock lock(models_lock());
        if (processor() == nullptr)
            return;
        was_enabled = (processor()->msr & 0x8000) != 0;
        processor()->msr = value;
    }
    // The external-interrupt enable bit is the processor's interrupt posture.
    const bool enabled = (value & 0x8000) != 0;
    if (was_enabled && !enabled)
        tx_interrupt_control(TX_INT_DISABLE);
    else if (!was_enabled && enabled)
        tx_interrupt_control(TX_INT_ENABLE);
}

void tcr_write(uint32_t value)
{
    ModelLock lock(models_lock());
    if (processor() != nullptr)
        processor()->tcr = value;
}

void vector_install(uint32_t offset, void (*entry)(void))
{
    switch (offset)
    {
    case 0x500:
        txhost::isr_register(kExternalVector, entry);
        break;
    case 0x1010: {
        ModelLock lock(models_lock());
        if (processor() != nullptr)
            processor()->fit_entry = entry;
        break;
    }
    default:
        // The programmable-interval timer is the kernel's own tick.
        break;
    }
}
