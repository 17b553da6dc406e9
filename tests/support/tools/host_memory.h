// The host's placement of anonymous memory mappings, steered for a test: a record of the flash
// that the monitor maps on its own goes, once unmapped, to the highest gap that fits the next
// mapping, which is its own old place unless a higher gap fits too.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace testsupport
{

// While it lives, every gap of the process's address space above the region [address, address +
// length) (just unmapped) is held by an inaccessible mapping of the test's, so the next mapping
// of that length lands at the address, as it does whenever nothing above it was freed.
class NextMappingAt
{
  public:
    NextMappingAt(const void* address, size_t length);
    ~NextMappingAt();
    NextMappingAt(const NextMappingAt&) = delete;
    NextMappingAt& operator=(const NextMappingAt&) = delete;

  private:
    std::vector<std::pair<void*, size_t>> m_held;
};

} // namespace testsupport
