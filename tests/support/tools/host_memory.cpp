// Gaps above a region held by inaccessible mappings, from /proc/self/maps.
#include "host_memory.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mman.h>

namespace testsupport
{

NextMappingAt::NextMappingAt(const void* address, size_t length)
{
    const uintptr_t page = 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = (start + length + page - 1) & ~(page - 1);
    std::vector<std::pair<uintptr_t, uintptr_t>> mapped;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
    {
        std::istringstream in(line);
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        if (in >> std::hex >> from >> dash >> to && dash == '-')
            mapped.emplace_back(from, to);
    }
    // The gaps between the mappings from the region's end up: where a mapping above it could go.
    uintptr_t gap = end;
    for (const auto& [from, to] : mapped)
    {
        if (to <= end)
            continue;
        if (from > gap)
        {
            void* p = ::mmap(reinterpret_cast<void*>(gap), from - gap, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(gap))
                m_held.emplace_back(p, from - gap);
            else if (p != MAP_FAILED)
                ::munmap(p, from - gap);
        }
        gap = to > gap ? to : gap;
    }
}

NextMappingAt::~NextMappingAt()
{
    for (const auto& [p, n] : m_held)
        ::munmap(p, n);
}

} // namespace testsupport
