// Packet pools: fixed packets with their control block directly in front of the data area,
// as many as the pool area holds on the board; allocation waits for a release.
#include "netstack_internal.h"

#include <cstring>

using namespace nxk;

namespace
{

// Control block and payload are both rounded up to this multiple, so each data area starts at a
// multiple of 8 from the start of the pool's storage.
constexpr size_t kAlign = 8;

// Adding kAlign - 1 before the integer division makes a partly used unit count in full: 9 gives 16
// / 8 * 8 = 16, 8 gives 15 / 8 * 8 = 8, and 0 stays 0.
size_t round_up(size_t n)
{
    return (n + kAlign - 1) / kAlign * kAlign;
}

// Pops the head of the free list, or returns null and changes nothing when the list is empty. The
// caller holds the layer's lock, since list and counter must change together. The data pointers
// are left to nx_packet_allocate, which knows the header room.
NX_PACKET* take_free(NX_PACKET_POOL* pool)
{
    NX_PACKET* p = pool->nx_packet_pool_available_list;
    if (p == nullptr)
        return nullptr;
    pool->nx_packet_pool_available_list = p->nx_packet_next;
    pool->nx_packet_pool_available--;
    // The same link joins free packets in the pool and the packets of a chain in use. Left
    // uncleared, a release or packet_bytes would walk on from this packet into the free list.
    p->nx_packet_next = nullptr;
    p->nx_packet_queue_next = nullptr;
    p->nx_packet_last = nullptr;
    p->nx_packet_length = 0;
    p->nx_packet_ip_source = 0;
    p->nx_packet_port_source = 0;
    p->nx_packet_arrival_tick = 0;
    // nx_packet_release takes back only packets carrying this 1, which is how a second release is
    // noticed.
    p->nx_packet_allocated = 1;
    return p;
}

// Null is tested before the block is read. Call it under the lock: nx_packet_pool_delete clears
// both the id and the implementation pointer there, so a deleted pool fails here.
bool valid_pool(NX_PACKET_POOL* pool)
{
    return pool != nullptr && pool->nx_packet_pool_id == NX_PACKET_POOL_ID && pool_impl(pool) != nullptr;
}

} // namespace

UINT nx_packet_pool_create(NX_PACKET_POOL* pool, const CHAR* name, ULONG payload_size, VOID* memory,
                           ULONG memory_size)
{
    if (pool == nullptr || memory == nullptr)
        return NX_PTR_ERROR;
    if (payload_size == 0)
        return NX_SIZE_ERROR;
    UINT fault = NX_SUCCESS;
    if (take_fault(nxhost::Fault::PacketPoolCreate, fault))
        return fault;
    // The board counts 44 bytes of control block per packet and word-aligned payloads.
    const ULONG board_payload = (payload_size + 3u) & ~3u;
    // With a payload of 1501 and an area of 10000 bytes, the payload rounds to 1504, a packet
    // costs 1548, and 10000 / 1548 gives 6 packets; the remainder is unused.
    const ULONG count = memory_size / (board_payload + NX_PACKET_BOARD_HEADER);
    if (count == 0)
        return NX_SIZE_ERROR;
    Lock lk(S().mu);
    // Both conditions are needed: a block that is still in the map but whose id was wiped is set
    // up anew, and the assignment at the end then replaces its old implementation.
    if (S().pools.count(pool) != 0 && pool->nx_packet_pool_id == NX_PACKET_POOL_ID)
        return NX_POOL_ERROR;
    auto impl = std::make_unique<NxPoolImpl>();
    // On the host the control block is larger than on the board, so the packets live in the
    // layer's own memory; the caller's area is recorded only.
    const size_t stride = round_up(sizeof(NX_PACKET)) + round_up(board_payload);
    impl->storage = std::make_unique<uint8_t[]>(stride * count);
    std::memset(pool, 0, sizeof *pool);
    pool->nx_packet_pool_id = NX_PACKET_POOL_ID;
    pool->nx_packet_pool_name = name;
    pool->nx_packet_pool_payload_size = payload_size;
    pool->nx_packet_pool_start = memory;
    pool->nx_packet_pool_size = memory_size;
    pool->nx_packet_pool_total = count;
    pool->nx_packet_pool_available = count;
    NX_PACKET* prev = nullptr;
    for (ULONG i = 0; i < count; ++i)
    {
        uint8_t* base = impl->storage.get() + i * stride;
        // The data area follows the control block directly.
        uint8_t* data = base + round_up(sizeof(NX_PACKET));
        // The control block is placed backwards from the data, so it ends exactly where the data
        // begins; a gap from rounding would lie in front of it.
        auto* p = reinterpret_cast<NX_PACKET*>(data - sizeof(NX_PACKET));
        std::memset(p, 0, sizeof *p);
        p->nx_packet_pool_owner = pool;
        p->nx_packet_data_start = data;
        // The end follows the payload size asked for, not the rounded one: of the 1504 bytes
        // reserved for 1501, the last 3 are never offered as room.
        p->nx_packet_data_end = data + payload_size;
        p->nx_packet_prepend_ptr = data;
        p->nx_packet_append_ptr = data;
        // Packets are linked in rising address order, and the memset above leaves the last link
        // null, which ends the list.
        if (prev == nullptr)
            pool->nx_packet_pool_available_list = p;
        else
            prev->nx_packet_next = p;
        prev = p;
    }
    // The pool block holds a plain pointer while the map owns the object, so the pointer is taken
    // before the move empties impl.
    pool->nx_impl = impl.get();
    S().pools[pool] = std::move(impl);
    return NX_SUCCESS;
}

// The pool is made invalid under the lock, and the waiters are woken after it. Until the return,
// doomed keeps the wait queue alive for that wake-up. The packets' storage goes with it, so
// packets of this pool must no longer be in use when it is deleted.
UINT nx_packet_pool_delete(NX_PACKET_POOL* pool)
{
    txhost::WaitQueue* waiters = nullptr;
    std::unique_ptr<NxPoolImpl> doomed;
    {
        Lock lk(S().mu);
        if (!valid_pool(pool))
            return NX_POOL_ERROR;
        auto it = S().pools.find(pool);
        doomed = std::move(it->second);
        S().pools.erase(it);
        pool->nx_packet_pool_id = 0;
        pool->nx_impl = nullptr;
        waiters = &doomed->waiters;
    }
    // Threads waiting for a packet of a deleted pool end their wait empty-handed.
    txhost::wake_all(*waiters, NX_POOL_ERROR);
    return NX_SUCCESS;
}

// Null output pointers are skipped. The empty counters count passes through the loop in
// nx_packet_allocate, so one call that is woken and again finds nothing adds to them more than
// once.
UINT nx_packet_pool_info_get(NX_PACKET_POOL* pool, ULONG* total_packets, ULONG* free_packets,
                             ULONG* empty_requests, ULONG* empty_suspensions, ULONG* invalid_releases)
{
    Lock lk(S().mu);
    if (!valid_pool(pool))
        return NX_POOL_ERROR;
    if (total_packets)
        *total_packets = pool->nx_packet_pool_total;
    if (free_packets)
        *free_packets = pool->nx_packet_pool_available;
    if (empty_requests)
        *empty_requests = pool->nx_packet_pool_empty_requests;
    if (empty_suspensions)
        *empty_suspensions = pool->nx_packet_pool_empty_suspensions;
    if (invalid_releases)
        *invalid_releases = pool->nx_packet_pool_invalid_releases;
    return NX_SUCCESS;
}

// packet_type is used as a number of bytes to keep free for headers: 54 in a payload of 1500
// leaves 1446 for data. Being woken does not reserve a packet, because another thread may take it
// first, so the loop tries again with what remains of the one deadline.
UINT nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** packet, ULONG packet_type, ULONG wait_option)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    *packet = nullptr;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    Deadline deadline(wait_option);
    for (;;)
    {
        NxPoolImpl* impl = nullptr;
        // Time is read before the layer's lock is taken: no kernel call is made under it.
        const ULONG remaining = deadline.remaining();
        {
            Lock lk(S().mu);
            if (!valid_pool(pool))
                return NX_POOL_ERROR;
            if (packet_type > pool->nx_packet_pool_payload_size)
                return NX_INVALID_PARAMETERS;
            NX_PACKET* p = take_free(pool);
            if (p != nullptr)
            {
                p->nx_packet_prepend_ptr = p->nx_packet_data_start + packet_type;
                p->nx_packet_append_ptr = p->nx_packet_prepend_ptr;
                p->nx_packet_last = p;
                *packet = p;
                return NX_SUCCESS;
            }
            pool->nx_packet_pool_empty_requests++;
            // The free list was tried before this test, so a caller with no wait still gets one
            // attempt. Only a call that goes on to wait counts as a suspension.
            if (remaining == 0)
                return NX_NO_PACKET;
            pool->nx_packet_pool_empty_suspensions++;
            impl = pool_impl(pool);
        }
        UINT st = txhost::wait_on(impl->waiters, remaining, NX_NO_PACKET);
        if (st != TX_SUCCESS)
            return wait_status(st, NX_NO_PACKET);
    }
}

// Only the first packet is checked with an error result; further down the chain, a packet that is
// not allocated or has no valid pool just ends the walk. Waiters are woken after the lock is
// dropped.
UINT nx_packet_release(NX_PACKET* packet)
{
    if (packet == nullptr)
        return NX_PTR_ERROR;
    std::vector<NxPoolImpl*> to_wake;
    {
        Lock lk(S().mu);
        NX_PACKET_POOL* pool = packet->nx_packet_pool_owner;
        if (!valid_pool(pool))
            return NX_PTR_ERROR;
        if (packet->nx_packet_allocated != 1)
        {
            pool->nx_packet_pool_invalid_releases++;
            return NX_ALREADY_RELEASED;
        }
        // The whole chain goes back, each packet to its own pool.
        NX_PACKET* p = packet;
        while (p != nullptr)
        {
            // The successor must be read now, because the link is reused below for the free list.
            NX_PACKET* next = p->nx_packet_next;
            NX_PACKET_POOL* owner = p->nx_packet_pool_owner;
            if (!valid_pool(owner) || p->nx_packet_allocated != 1)
                break;
            // Clearing the mark also ends a chain that leads back to itself, since the second
            // visit finds 0.
            p->nx_packet_allocated = 0;
            p->nx_packet_queue_next = nullptr;
            p->nx_packet_last = nullptr;
            p->nx_packet_length = 0;
            p->nx_packet_prepend_ptr = p->nx_packet_data_start;
            p->nx_packet_append_ptr = p->nx_packet_data_start;
            p->nx_packet_next = owner->nx_packet_pool_available_list;
            owner->nx_packet_pool_available_list = p;
            owner->nx_packet_pool_available++;
            // There is one entry per packet, even for the same pool, so three packets returned can
            // serve three waiting threads.
            to_wake.push_back(pool_impl(owner));
            p = next;
        }
    }
    for (NxPoolImpl* impl : to_wake)
        txhost::wake_one(impl->waiters);
    return NX_SUCCESS;
}

UINT nx_packet_transmit_release(NX_PACKET* packet)
{
    return nx_packet_release(packet);
}

// Works in three steps: measure the room, reserve further packets, then copy. With 100 bytes of
// room, 3000 to add and packets of 1460, n is 100 and two packets are reserved for 1460 and 1440.
// The wait option applies to each reservation on its own.
UINT nx_packet_data_append(NX_PACKET* packet, VOID* data, ULONG size, NX_PACKET_POOL* pool, ULONG wait_option)
{
    if (packet == nullptr || (data == nullptr && size != 0))
        return NX_PTR_ERROR;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    const auto* src = static_cast<const uint8_t*>(data);
    NX_PACKET* last = packet->nx_packet_last != nullptr ? packet->nx_packet_last : packet;
    // First what fits behind the data of the last packet.
    ULONG room = static_cast<ULONG>(last->nx_packet_data_end - last->nx_packet_append_ptr);
    ULONG n = size < room ? size : room;
    // Packets for the rest are taken before anything is changed, so a failure leaves the
    // packet as it was.
    std::vector<NX_PACKET*> extra;
    ULONG rest = size - n;
    while (rest > 0)
    {
        NX_PACKET* p = nullptr;
        UINT st = nx_packet_allocate(pool, &p, 0, wait_option);
        if (st != NX_SUCCESS)
        {
            for (NX_PACKET* q : extra)
                nx_packet_release(q);
            return st;
        }
        ULONG cap = static_cast<ULONG>(p->nx_packet_data_end - p->nx_packet_prepend_ptr);
        extra.push_back(p);
        rest -= rest < cap ? rest : cap;
    }
    // With a size of 0 the data pointer may be null, so the copy is skipped.
    if (n > 0)
    {
        std::memcpy(last->nx_packet_append_ptr, src, n);
        last->nx_packet_append_ptr += n;
    }
    ULONG done = n;
    for (NX_PACKET* p : extra)
    {
        ULONG cap = static_cast<ULONG>(p->nx_packet_data_end - p->nx_packet_prepend_ptr);
        ULONG m = size - done < cap ? size - done : cap;
        std::memcpy(p->nx_packet_prepend_ptr, src + done, m);
        p->nx_packet_append_ptr = p->nx_packet_prepend_ptr + m;
        // Only the first packet of a chain carries the length, which is that of the whole chain.
        p->nx_packet_length = 0;
        done += m;
        last->nx_packet_next = p;
        last = p;
    }
    // Remembering the tail lets the next append continue there without walking the chain.
    packet->nx_packet_last = last;
    packet->nx_packet_length += size;
    return NX_SUCCESS;
}

UINT nx_packet_copy(NX_PACKET* packet, NX_PACKET** new_packet, NX_PACKET_POOL* pool, ULONG wait_option)
{
    if (packet == nullptr || new_packet == nullptr)
        return NX_PTR_ERROR;
    *new_packet = nullptr;
    if (!may_wait(wait_option))
        return NX_CALLER_ERROR;
    // The copy keeps the original's header room in front of its data.
    ULONG header = static_cast<ULONG>(packet->nx_packet_prepend_ptr - packet->nx_packet_data_start);
    // The chain is flattened and built again, so the copy may consist of fewer or more packets
    // than the original when the pools differ in payload size.
    std::vector<uint8_t> bytes = packet_bytes(packet);
    UINT st = packet_from_bytes(pool, bytes.data(), bytes.size(), header, Deadline(wait_option), new_packet);
    if (st == NX_SUCCESS)
    {
        (*new_packet)->nx_packet_ip_source = packet->nx_packet_ip_source;
        (*new_packet)->nx_packet_port_source = packet->nx_packet_port_source;
        (*new_packet)->nx_packet_arrival_tick = packet->nx_packet_arrival_tick;
    }
    return st;
}

namespace nxk
{

// Takes the bytes between the two data pointers of each packet and does not consult
// nx_packet_length. A null packet gives an empty result.
std::vector<uint8_t> packet_bytes(const NX_PACKET* packet)
{
    std::vector<uint8_t> out;
    for (const NX_PACKET* p = packet; p != nullptr; p = p->nx_packet_next)
        out.insert(out.end(), p->nx_packet_prepend_ptr, p->nx_packet_append_ptr);
    return out;
}

UINT packet_from_bytes(NX_PACKET_POOL* pool, const uint8_t* data, size_t size, ULONG header_room,
                       const Deadline& deadline, NX_PACKET** out)
{
    *out = nullptr;
    {
        Lock lk(S().mu);
        if (!valid_pool(pool))
            return NX_POOL_ERROR;
        // A copy into a pool with smaller packets may ask for more header room than they hold.
        // Dropping the room keeps nx_packet_allocate from refusing the request.
        if (header_room > pool->nx_packet_pool_payload_size)
            header_room = 0;
    }
    NX_PACKET* p = nullptr;
    UINT st = nx_packet_allocate(pool, &p, header_room, deadline.remaining());
    if (st != NX_SUCCESS)
        return st;
    // The cast is sound because the append only reads the data. Both steps draw on the same
    // deadline, and an empty vector's null pointer is accepted with size 0.
    st = nx_packet_data_append(p, const_cast<uint8_t*>(data), static_cast<ULONG>(size), pool,
                               deadline.remaining());
    if (st != NX_SUCCESS)
    {
        nx_packet_release(p);
        return st;
    }
    *out = p;
    return NX_SUCCESS;
}

} // namespace nxk
