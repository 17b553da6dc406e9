// The bus-address map of host memory: each region the firmware hands to the DMA controller gets
// a 32-bit bus address (keeping its alignment), which the controller translates back.
#include "board_internal.h"
#include "bus_memory.h"
#include "dma_controller.h"

#include <vector>

namespace board
{

namespace
{

struct Region
{
    uintptr_t host;
    uint64_t size;
    uint64_t bus;
};

// Bus addresses for host memory lie below the board's register windows.
constexpr uint64_t kFirstBusAddress = 0x00100000u;
constexpr uint64_t kBusAddressEnd = 0xE0000000u;

struct Map
{
    std::vector<Region> regions;
    uint64_t next = kFirstBusAddress;
};

Map& map()
{
    static Map m;
    return m;
}

} // namespace

uint8_t* bus_memory(uint32_t address, uint32_t length)
{
    ModelLock lock(models_lock());
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (const Region& r : map().regions)
        if (address >= r.bus && end <= r.bus + r.size)
            return reinterpret_cast<uint8_t*>(r.host + (address - r.bus));
    return nullptr;
}

} // namespace board

using namespace board;

uint32_t bus_address_of(const void* memory, uint32_t size)
{
    if (memory == nullptr)
        return 0;
    ModelLock lock(models_lock());
    Map& m = map();
    const uintptr_t host = reinterpret_cast<uintptr_t>(memory);
    const uint64_t length = size == 0 ? 1 : size;
    for (const Region& r : m.regions)
        if (host >= r.host && host + length <= r.host + r.size)
            return static_cast<uint32_t>(r.bus + (host - r.host));
    // Memory that overlaps older regions replaces them: it was freed and handed out again.
    std::erase_if(m.regions,
                  [&](const Region& r) { return host < r.host + r.size && r.host < host + length; });
    uint64_t bus = (m.next & ~uint64_t{15}) + (host & 15);
    if (bus < m.next)
        bus += 16;
    if (bus + length + 16 > kBusAddressEnd)
    {
        // The bus space is used up: start over (older addresses become invalid).
        m.regions.clear();
        bus = kFirstBusAddress + (host & 15);
    }
    m.regions.push_back({host, length, bus});
    m.next = bus + length + 16;
    return static_cast<uint32_t>(bus);
}

void* memory_at_bus_address(uint32_t address, uint32_t size)
{
    return board::bus_memory(address, size == 0 ? 1 : size);
}
