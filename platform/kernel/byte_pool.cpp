// The byte pool: variable-size blocks carved first-fit out of memory the application gives it,
// each with a small header, merged again on release.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

namespace
{

// Must stay a power of two, because round_up and the pool size are computed with a mask of kAlign
// - 1.
constexpr ULONG kAlign = 16;
constexpr ULONG kHeader = 16; // each block's bookkeeping inside the pool
constexpr ULONG kMinBlock = kHeader + kAlign;

// Rounds up to a multiple of 16: 20 becomes 32, and 32 stays 32.
ULONG round_up(ULONG n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Carves a block for size bytes; returns the user pointer or null.
void* carve(BytePoolImpl* p, ULONG size)
{
    // Checked before rounding, so that a huge size cannot wrap round to a small one.
    if (size > p->size)
        return nullptr;
    const ULONG need = round_up(size) + kHeader;
    for (size_t i = 0; i < p->free_blocks.size(); ++i)
    {
        auto [offset, length] = p->free_blocks[i];
        if (length < need)
            continue;
        ULONG taken = need;
        // A remainder under 32 bytes could not hold a header and 16 bytes of data, so it goes with
        // the block. A request for 20 needs 48: a free block of 64 is handed out whole, while one
        // of 80 is split and keeps 32.
        if (length - need < kMinBlock)
            taken = length;
        if (taken == length)
            p->free_blocks.erase(p->free_blocks.begin() + static_cast<long>(i));
        else
            p->free_blocks[i] = {offset + taken, length - taken};
        // used_blocks stays sorted by offset, which the binary search in tx_byte_release relies
        // on. A length of 0 sorts ahead of any real block at the same offset.
        auto pos = std::lower_bound(p->used_blocks.begin(), p->used_blocks.end(), std::make_pair(offset, 0u));
        p->used_blocks.insert(pos, {offset, taken});
        return p->start + offset + kHeader;
    }
    return nullptr;
}

// A release names no pool, so the owner is found by address range. The first pointer carve can
// hand out lies one header past the start, hence the lower bound. The caller holds the kernel
// lock.
BytePoolImpl* pool_of(const void* memory)
{
    auto* addr = static_cast<const uint8_t*>(memory);
    for (auto& p : K().pools)
        if (addr >= p->start + kHeader && addr < p->start + p->size)
            return p.get();
    return nullptr;
}

} // namespace

UINT tx_byte_pool_create(TX_BYTE_POOL* pool, const CHAR* name, VOID* pool_start, ULONG pool_size)
{
    if (pool == nullptr || pool_start == nullptr)
        return TX_PTR_ERROR;
    if (pool_size < 100)
        return TX_SIZE_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    if (lookup<BytePoolImpl>(pool) != nullptr)
        return TX_POOL_ERROR;
    auto impl = std::make_unique<TxBytePoolImpl>();
    impl->cb = pool;
    impl->name = name;
    log_creation("pool", name);
    // Blocks start on an aligned address.
    auto* start = static_cast<uint8_t*>(pool_start);
    // Bytes to the next multiple of 16: an address ending in 8 skips 8, and the outer modulo turns
    // 16 into 0 for one already aligned.
    ULONG skip = static_cast<ULONG>((kAlign - reinterpret_cast<uintptr_t>(start) % kAlign) % kAlign);
    impl->start = start + skip;
    // The rest is rounded down, so block lengths stay multiples of 16: 100 bytes with 8 skipped
    // leave 92, of which 80 are used.
    impl->size = (pool_size - skip) & ~(kAlign - 1);
    impl->free_blocks.push_back({0, impl->size});
    pool->tx_byte_pool_id = kPoolId;
    pool->tx_byte_pool_name = name;
    pool->tx_impl = impl.get();
    k.live.insert(static_cast<BytePoolImpl*>(impl.get()));
    k.pools.push_back(std::move(impl));
    return TX_SUCCESS;
}

UINT tx_byte_pool_delete(TX_BYTE_POOL* pool)
{
    Kernel& k = K();
    Lock lk(k.m);
    BytePoolImpl* p = lookup<BytePoolImpl>(pool);
    if (p == nullptr)
        return TX_POOL_ERROR;
    // Waiting threads get TX_DELETED while the pool object still exists; erasing it from k.pools
    // below destroys it.
    while (!p->waiters.empty())
    {
        ThreadImpl* w = p->waiters.front();
        p->waiters.pop_front();
        end_wait(w, TX_DELETED);
    }
    k.live.erase(p);
    pool->tx_byte_pool_id = 0;
    pool->tx_impl = nullptr;
    k.pools.erase(find_owned(k.pools, p));
    preempt_check(lk);
    return TX_SUCCESS;
}

// Tries to carve at once, and otherwise queues the calling thread. A waiting thread does not carve
// again when it wakes: tx_byte_release carves for it and leaves the pointer in pool_result.
UINT tx_byte_allocate(TX_BYTE_POOL* pool, VOID** memory, ULONG memory_size, ULONG wait_option)
{
    Kernel& k = K();
    Lock lk(k.m);
    BytePoolImpl* p = lookup<BytePoolImpl>(pool);
    if (p == nullptr)
        return TX_POOL_ERROR;
    if (memory == nullptr)
        return TX_PTR_ERROR;
    if (memory_size == 0)
        return TX_SIZE_ERROR;
    // Interrupt and timer callers are refused even with TX_NO_WAIT.
    const txhost::Context ctx = context_locked();
    if (ctx == txhost::Context::Isr || ctx == txhost::Context::Timer)
        return TX_CALLER_ERROR;
    if (const UINT fault = take_fault(txhost::Fault::ByteAllocate, p->name); fault != 0)
        return fault;
    *memory = carve(p, memory_size);
    if (*memory != nullptr)
        return TX_SUCCESS;
    if (wait_option == TX_NO_WAIT)
        return TX_NO_MEMORY;
    // Other contexts outside a thread may take memory that is free now, but have no thread to
    // block.
    if (ctx != txhost::Context::Thread)
        return TX_WAIT_ERROR;
    ThreadImpl* self = k.current;
    // The size is kept on the thread because tx_byte_release reads it there when it retries the
    // request.
    self->pool_size = memory_size;
    self->pool_result = nullptr;
    p->waiters.push_back(self);
    UINT status = block_current(lk, TX_BYTE_MEMORY, WaitKind::Pool, p, wait_option, TX_NO_MEMORY);
    if (status == TX_SUCCESS)
        *memory = self->pool_result;
    return status;
}

UINT tx_byte_release(VOID* memory)
{
    if (memory == nullptr)
        return TX_PTR_ERROR;
    Lock lk(K().m);
    BytePoolImpl* p = pool_of(memory);
    if (p == nullptr)
        return TX_PTR_ERROR;
    // Steps back over the header to the block's offset. pool_of has ensured that the pointer is at
    // least one header into the pool, so this cannot go below zero.
    const ULONG offset = static_cast<ULONG>(static_cast<uint8_t*>(memory) - p->start) - kHeader;
    auto it = std::lower_bound(p->used_blocks.begin(), p->used_blocks.end(), std::make_pair(offset, 0u));
    // A pointer into the middle of a block, or to one already released, matches no used offset and
    // is refused.
    if (it == p->used_blocks.end() || it->first != offset)
        return TX_PTR_ERROR;
    auto block = *it;
    p->used_blocks.erase(it);
    // free_blocks is kept in offset order, so only the entries on either side can touch this one.
    // Releasing {48, 48} between {0, 48} and {96, 32} first gives {48, 80}, then {0, 128}.
    auto pos = std::lower_bound(p->free_blocks.begin(), p->free_blocks.end(), block);
    pos = p->free_blocks.insert(pos, block);
    // Merge with the neighbours.
    if (pos + 1 != p->free_blocks.end() && pos->first + pos->second == (pos + 1)->first)
    {
        pos->second += (pos + 1)->second;
        p->free_blocks.erase(pos + 1);
    }
    if (pos != p->free_blocks.begin() && (pos - 1)->first + (pos - 1)->second == pos->first)
    {
        (pos - 1)->second += pos->second;
        p->free_blocks.erase(pos);
    }
    // Serve waiting threads in order, as far as the memory reaches.
    bool woke = false;
    for (auto w = p->waiters.begin(); w != p->waiters.end();)
    {
        void* got = carve(p, (*w)->pool_size);
        // Stopping at the first request that does not fit keeps the queue order: a large one at
        // the front holds back smaller ones behind it.
        if (got == nullptr)
            break;
        ThreadImpl* t = *w;
        w = p->waiters.erase(w);
        t->pool_result = got;
        end_wait(t, TX_SUCCESS);
        woke = true;
    }
    if (woke)
        preempt_check(lk);
    return TX_SUCCESS;
}
