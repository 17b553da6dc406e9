// A large block of host memory (the flash image): mapped on its own, aligned to 2 MB and
// offered huge pages, so that filling it costs a few page faults rather than one per 4 KB page.
// Filled and compared with memset and memcmp: a block of 13 MB goes through no element-wise
// code, whatever the build's optimisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace monhost
{

class LargeBlock
{
  public:
    static constexpr size_t kHuge = size_t{2} << 20;

    LargeBlock() = default;
    LargeBlock(size_t size, uint8_t fill) { assign(size, fill); }
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;
    LargeBlock(LargeBlock&& other) noexcept { swap(other); }
    LargeBlock& operator=(LargeBlock&& other) noexcept
    {
        LargeBlock(std::move(other)).swap(*this);
        return *this;
    }
    ~LargeBlock() { clear(); }

    // Makes the block `size` bytes long, every byte `fill` (its memory is mapped anew when the
    // size changes).
    void assign(size_t size, uint8_t fill)
    {
        if (size != m_size)
        {
            clear();
            if (size > 0)
                m_data = map(size);
            m_size = size;
        }
        std::memset(m_data, fill, m_size);
    }

    // Gives the memory back: the block is empty.
    void clear()
    {
        if (m_data != nullptr)
            ::munmap(m_data, mapped_size(m_size));
        m_data = nullptr;
        m_size = 0;
    }

    void swap(LargeBlock& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
    }

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    uint8_t& operator[](size_t i) { return m_data[i]; }
    uint8_t operator[](size_t i) const { return m_data[i]; }

    bool operator==(const LargeBlock& other) const
    {
        return m_size == other.m_size && (m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0);
    }

  private:
    static size_t mapped_size(size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

    static uint8_t* map(size_t n)
    {
        const size_t size = mapped_size(n);
        // Map one huge page more than needed and give back the ends outside the aligned block.
        void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
        if (aligned > start)
            ::munmap(raw, aligned - start);
        const size_t tail = start + size + kHuge - (aligned + size);
        if (tail > 0)
            ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<uint8_t*>(aligned);
    }

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace monhost
