// An allocator for large blocks of host memory (the flash image): each block is mapped on its
// own, aligned to 2 MB and offered huge pages, so that filling it costs a few page faults
// rather than one per 4 KB page. Small blocks come from operator new as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace monhost
{

template <class T> struct LargeBlockAllocator
{
    using value_type = T;

    static constexpr size_t kHuge = size_t{2} << 20;
    static constexpr size_t kLarge = size_t{1} << 20; // below this, operator new

    LargeBlockAllocator() = default;
    template <class U> LargeBlockAllocator(const LargeBlockAllocator<U>&) {}

    static size_t mapped_size(size_t n) { return (n * sizeof(T) + kHuge - 1) & ~(kHuge - 1); }

    T* allocate(size_t n)
    {
        if (n * sizeof(T) < kLarge)
            return static_cast<T*>(::operator new(n * sizeof(T)));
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
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, size_t n)
    {
        if (n * sizeof(T) < kLarge)
            ::operator delete(p);
        else
            ::munmap(p, mapped_size(n));
    }

    template <class U> bool operator==(const LargeBlockAllocator<U>&) const { return true; }
};

} // namespace monhost
