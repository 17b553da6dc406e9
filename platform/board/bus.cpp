// The register bus: decodes memory-mapped addresses and device-control registers to the device
// models. Every access is a preemption point of the simulated CPU.
#include "board_bus.h"
#include "board_internal.h"

#include "tx_host.h"

#include <cstdio>
#include <set>
#include <vector>

namespace board
{

namespace
{

// Routes each access to the first registered window or register range that holds its address, and
// hands the device an offset from the window's base, or the full register number for
// device-control registers. The bus functions first pass a preemption point, then take
// models_lock, then look up and call the device, so a device model runs with the lock held. The
// tables hold plain pointers and own nothing: a device must outlive its entry, and clear_maps
// drops all entries at once.
struct Window
{
    uint32_t base;
    uint32_t size;
    Device* device;
};

struct DcrRange
{
    uint32_t first;
    uint32_t last;
    DcrDevice* device;
};

std::vector<Window>& windows()
{
    static std::vector<Window> w;
    return w;
}

std::vector<DcrRange>& dcr_ranges()
{
    static std::vector<DcrRange> d;
    return d;
}

// Unmapped addresses read 0 and ignore writes; each is reported once on standard error so a
// missing model is noticed.
void report_unmapped(const char* what, uint32_t address)
{
    // Reads and writes share this set, so an address that was reported for a read stays quiet when
    // it is written later. Callers hold models_lock, which also guards the set.
    static std::set<uint32_t> seen;
    if (seen.insert(address).second)
        std::fprintf(stderr, "board: %s of unmapped %s 0x%08X\n", what, what[0] == 'd' ? "register" : "address",
                     address);
}

// The window that holds the address; null for none.
Window* window_of(uint32_t address)
{
    // One unsigned compare checks both ends, because an address below the base wraps to a huge
    // number. With base 0xF0200000 and size 0x100, 0xF0200010 gives 0x10 and matches, while
    // 0xF01FFFFF gives 0xFFFFFFFF and does not.
    for (auto& w : windows())
        if (address - w.base < w.size)
            return &w;
    return nullptr;
}

uint32_t read(uint32_t address, int width)
{
    // Stays ahead of the lock, so that whoever takes the processor here does not find the models
    // locked by this thread.
    txhost::preemption_point();
    ModelLock lock(models_lock());
    if (Window* w = window_of(address))
        return w->device->read(address - w->base, width);
    report_unmapped("read", address);
    return 0;
}

void write(uint32_t address, uint32_t value, int width)
{
    txhost::preemption_point();
    ModelLock lock(models_lock());
    if (Window* w = window_of(address))
        w->device->write(address - w->base, value, width);
    else
        report_unmapped("write", address);
}

void write_words(uint32_t address, const uint8_t* words, uint32_t count)
{
    txhost::preemption_point(count);
    ModelLock lock(models_lock());
    // The window is looked up once for the whole run, since every word goes to the same register.
    if (Window* w = window_of(address))
        w->device->write_words(address - w->base, words, count);
    else
        report_unmapped("write", address);
}

} // namespace

// Recursive because calls nest: can_command holds the lock when its "onboard" command calls
// set_light_sensor, which takes it again.
std::recursive_mutex& models_lock()
{
    static std::recursive_mutex m;
    return m;
}

void map_window(uint32_t base, uint32_t size, Device* device)
{
    ModelLock lock(models_lock());
    windows().push_back({base, size, device});
}

void map_dcr(uint32_t first, uint32_t last, DcrDevice* device)
{
    ModelLock lock(models_lock());
    dcr_ranges().push_back({first, last, device});
}

void clear_maps()
{
    ModelLock lock(models_lock());
    windows().clear();
    dcr_ranges().clear();
}

} // namespace board

using namespace board;

uint8_t bus_read8(uint32_t address) { return static_cast<uint8_t>(read(address, 1)); }
uint16_t bus_read16(uint32_t address) { return static_cast<uint16_t>(read(address, 2)); }
uint32_t bus_read32(uint32_t address) { return read(address, 4); }
void bus_write8(uint32_t address, uint8_t value) { write(address, value, 1); }
void bus_write16(uint32_t address, uint16_t value) { write(address, value, 2); }
void bus_write32(uint32_t address, uint32_t value) { write(address, value, 4); }
void bus_write32_from(uint32_t address, const void* memory, uint32_t count)
{
    // An empty run touches no device and is not a preemption point.
    if (count != 0)
        write_words(address, static_cast<const uint8_t*>(memory), count);
}

uint32_t dcr_read(uint32_t reg)
{
    txhost::preemption_point();
    ModelLock lock(models_lock());
    // Both ends of a range belong to it, unlike a window, which is a base and a size.
    for (auto& d : dcr_ranges())
        if (reg >= d.first && reg <= d.last)
            return d.device->read_dcr(reg);
    return 0; // registers no model needs (bus controller set-up and the like) read 0
}

// A write that no range claims is dropped without a report, unlike one to an unmapped memory
// address.
void dcr_write(uint32_t reg, uint32_t value)
{
    txhost::preemption_point();
    ModelLock lock(models_lock());
    for (auto& d : dcr_ranges())
    {
        if (reg >= d.first && reg <= d.last)
        {
            d.device->write_dcr(reg, value);
            return;
        }
    }
}
