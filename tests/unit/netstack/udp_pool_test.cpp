// UDP against Python peers, and packet pools: exact packet counts, waits for a release,
// header room, chaining on append and copy.
#include "netstack_fixture.h"

#include <cstring>

namespace
{

// The tests here run UDP sockets and packet pools against Python peers or on their own. A threaded
// test resets g_done or g_log, spawns a body that blocks in a receive or an allocate, and lets it
// reach that wait before it causes the event that ends it. The body leaves its results in these
// globals, because a kernel thread entry takes only one integer. In the UDP tests the body sets
// g_done last, and the test settles on it before it reads anything else. The globals outlive a
// test, so a value that is not reset carries over into the next one.
NetstackTest* g_test = nullptr;
NX_UDP_SOCKET g_udp;
TX_THREAD g_thread;
bool g_done = false;
// NX_SUCCESS is 0, so a start value of zero would look like a receive that went well.
UINT g_status = 0xFFFF;
std::string g_text;
ULONG g_from = 0;
UINT g_from_port = 0;

// Takes one datagram, records its text and sender, and answers "pong" from the same socket. The
// body ends after one round, whatever the outcome.
void receive_one(ULONG_PTR)
{
    NX_PACKET* p = nullptr;
    g_status = nx_udp_socket_receive(&g_udp, &p, NX_WAIT_FOREVER);
    if (g_status == NX_SUCCESS)
    {
        // The length counts the whole chain while the pointer reaches into the first packet only,
        // so this read holds for a datagram that fits one packet, as "hello" does.
        g_text.assign(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
        // The sender is read out of the packet's own headers, so this has to come before the
        // release.
        nx_udp_source_extract(p, &g_from, &g_from_port);
        // The reply goes back to the sender.
        NX_PACKET* reply = nullptr;
        // The received packet is still held here, so the pool must supply a second one. With an
        // endless wait, an empty pool would stop the thread at this point.
        nx_packet_allocate(&g_test->pool_, &reply, NX_UDP_PACKET, NX_WAIT_FOREVER);
        nx_packet_data_append(reply, const_cast<char*>("pong"), 4, &g_test->pool_, NX_NO_WAIT);
        nx_packet_release(p);
        // A successful send hands the packet over to the stack. After a failed one it still
        // belongs to the caller, who has to release it or the pool loses it.
        if (nx_udp_socket_send(&g_udp, reply, g_from, g_from_port) != NX_SUCCESS)
            nx_packet_release(reply);
    }
    // Set after all results are stored, since the test reads them as soon as it sees the flag.
    g_done = true;
}

} // namespace

TEST_F(NetstackTest, UdpSourceExtractNamesThePythonSender)
{
    g_test = this;
    g_done = false;
    ASSERT_EQ(
        nx_udp_socket_create(&ip_, &g_udp, "udp thread socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 1000),
        NX_SUCCESS);
    ASSERT_EQ(nx_udp_socket_bind(&g_udp, 3702, NX_NO_WAIT), NX_SUCCESS);
    spawn(&g_thread, "udp thread", receive_one, 0, 8);
    // Lets the thread reach its blocking receive before the peer sends.
    txhost::run_until_idle();
    Peer sender({"udp-send", "127.0.0.1", address_text(), "3702", "hello"});
    // The peer's first output line is the port it sends from, which the extracted port must match
    // below.
    int sender_port = std::stoi(sender.line());
    ASSERT_TRUE(settle([] { return g_done; }));
    EXPECT_EQ(g_status, NX_SUCCESS);
    EXPECT_EQ(g_text, "hello");
    EXPECT_EQ(nxhost::format_address(g_from), "127.0.0.1");
    EXPECT_EQ(g_from_port, static_cast<UINT>(sender_port));
}

namespace
{

// Lengths of the datagrams received, each with the number of packets that held it, until one
// of five bytes.
std::vector<std::pair<ULONG, int>> g_received;

// Records datagrams until one of five bytes has come, so a test ends the loop by sending "hello"
// last. A failed receive ends it too, and g_status then keeps the error.
void receive_until_short(ULONG_PTR)
{
    for (;;)
    {
        NX_PACKET* p = nullptr;
        g_status = nx_udp_socket_receive(&g_udp, &p, NX_WAIT_FOREVER);
        if (g_status != NX_SUCCESS)
            break;
        int packets = 0;
        for (NX_PACKET* q = p; q != nullptr; q = q->nx_packet_next)
            packets++;
        // Copied out before the release, because the loop still needs the length after the packet
        // has gone back to the pool.
        const ULONG length = p->nx_packet_length;
        g_received.emplace_back(length, packets);
        nx_packet_release(p);
        if (length == 5)
            break;
    }
    g_done = true;
}

} // namespace

TEST_F(NetstackTest, ADatagramLargerThanThePoolIsDroppedAndTheSocketReceivesTheNext)
{
    // The pool holds 25 packets of 1540 bytes: 55,000 bytes can never fit it.
    g_received.clear();
    g_done = false;
    ASSERT_EQ(
        nx_udp_socket_create(&ip_, &g_udp, "udp thread socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 1000),
        NX_SUCCESS);
    ASSERT_EQ(nx_udp_socket_bind(&g_udp, 3702, NX_NO_WAIT), NX_SUCCESS);
    spawn(&g_thread, "udp thread", receive_until_short, 0, 8);
    txhost::run_until_idle();
    // The oversized datagram goes first, so the two after it show that its partly filled packets
    // were given back and that the socket still receives.
    Peer sender({"udp-send", "127.0.0.1", address_text(), "3702", "size:55000", "size:3000", "hello"});
    ASSERT_TRUE(settle([] { return g_done; }));
    EXPECT_EQ(g_status, NX_SUCCESS);
    // 3000 bytes exceed one payload of 1540 but fit in two (3080), hence two packets. The 55,000
    // bytes leave no entry at all.
    const std::vector<std::pair<ULONG, int>> expected = {{3000, 2}, {5, 1}};
    EXPECT_EQ(g_received, expected);
    EXPECT_EQ(ip_.nx_ip_udp_receive_packets_dropped, 1u);
    // Every packet is back in the pool.
    ULONG total = 0, free_packets = 0;
    nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, total);
}

TEST_F(NetstackTest, UdpReplyReachesAPythonListener)
{
    NX_UDP_SOCKET s{};
    ASSERT_EQ(nx_udp_socket_create(&ip_, &s, "udp", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5), NX_SUCCESS);
    // The stack picks a free port and stores it in nx_udp_socket_port, which the expected line
    // below is built from.
    ASSERT_EQ(nx_udp_socket_bind(&s, NX_ANY_PORT, NX_NO_WAIT), NX_SUCCESS);
    EXPECT_NE(s.nx_udp_socket_port, 0u);
    Peer listener({"udp-listen", "127.0.0.1", "0"});
    // Asked for port 0, the listener gets one from the host and prints it as its first line.
    int port = std::stoi(listener.line());
    NX_PACKET* p = nullptr;
    // Kernel calls made from the test itself go through with_cpu. A failed ASSERT in the lambda
    // leaves the lambda only, not the test.
    txhost::with_cpu(
        [&]
        {
            ASSERT_EQ(nx_packet_allocate(&pool_, &p, NX_UDP_PACKET, NX_NO_WAIT), NX_SUCCESS);
            nx_packet_data_append(p, const_cast<char*>("datagram"), 8, &pool_, NX_NO_WAIT);
            EXPECT_EQ(nx_udp_socket_send(&s, p, 0x7F000001u, static_cast<UINT>(port)), NX_SUCCESS);
        });
    EXPECT_EQ(listener.line(),
              "FROM " + address_text() + ":" + std::to_string(s.nx_udp_socket_port) + " datagram");
    EXPECT_EQ(ip_.nx_ip_udp_packets_sent, 1u);
}

TEST_F(NetstackTest, BindingATakenUdpPortFails)
{
    NX_UDP_SOCKET a{}, b{};
    nx_udp_socket_create(&ip_, &a, "a", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5);
    nx_udp_socket_create(&ip_, &b, "b", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5);
    ASSERT_EQ(nx_udp_socket_bind(&a, 3702, NX_NO_WAIT), NX_SUCCESS);
    EXPECT_NE(nx_udp_socket_bind(&b, 3702, NX_NO_WAIT), NX_SUCCESS);
    // A bound socket cannot move to another port, even a free one. It has to be unbound first,
    // which also frees 3702 for the other socket.
    EXPECT_EQ(nx_udp_socket_bind(&a, 3703, NX_NO_WAIT), NX_ALREADY_BOUND);
    EXPECT_EQ(nx_udp_socket_unbind(&a), NX_SUCCESS);
    EXPECT_EQ(nx_udp_socket_bind(&b, 3702, NX_NO_WAIT), NX_SUCCESS);
}

// --- Pools --------------------------------------------------------------------------------------

TEST_F(NetstackTest, APoolHoldsAsManyPacketsAsItsAreaHoldsOnTheBoard)
{
    // The expected counts follow from the payload plus 44 bytes for each packet. A payload of 556
    // fits an area of 600 but not 599. With 1540, 25 packets take 39,600 of the 40,000 bytes, and
    // 82,368 is exactly 52 times 1584.
    struct Case
    {
        ULONG payload;
        ULONG area;
        ULONG packets;
    };
    // The main pool, the DHCP client's and the DNS client's pool areas.
    const Case cases[] = {{1540, 40000, 25}, {720, 764, 1}, {556, 600, 1}, {556, 599, 0}, {1540, 82368, 52}};
    for (const Case& c : cases)
    {
        std::vector<uint8_t> area(c.area);
        NX_PACKET_POOL pool{};
        UINT st = nx_packet_pool_create(&pool, "pool", c.payload, area.data(), c.area);
        if (c.packets == 0)
        {
            // An area too small for a single packet makes the create fail, so there is no pool to
            // delete.
            EXPECT_NE(st, NX_SUCCESS);
            continue;
        }
        ASSERT_EQ(st, NX_SUCCESS);
        ULONG total = 0;
        nx_packet_pool_info_get(&pool, &total, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(total, c.packets) << c.payload << " in " << c.area;
        std::vector<NX_PACKET*> taken;
        NX_PACKET* p = nullptr;
        // Drains the pool until an allocate is refused. That one refusal is the single empty
        // request counted below.
        while (nx_packet_allocate(&pool, &p, 0, NX_NO_WAIT) == NX_SUCCESS)
        {
            // The control block lies directly in front of the data area.
            EXPECT_EQ(reinterpret_cast<uint8_t*>(p + 1), p->nx_packet_data_start);
            taken.push_back(p);
        }
        EXPECT_EQ(taken.size(), c.packets);
        ULONG empty_requests = 0;
        nx_packet_pool_info_get(&pool, nullptr, nullptr, &empty_requests, nullptr, nullptr);
        EXPECT_EQ(empty_requests, 1u);
        for (NX_PACKET* q : taken)
            EXPECT_EQ(nx_packet_release(q), NX_SUCCESS);
        // The pool has to go before the vector that holds its area is freed at the end of the
        // round.
        EXPECT_EQ(nx_packet_pool_delete(&pool), NX_SUCCESS);
    }
}

TEST_F(NetstackTest, PacketHeaderRoomLiesInFrontOfTheData)
{
    // Each room is that of the layer below plus one header: 16 for the link, 20 more for IP makes
    // 36, then 8 for UDP makes 44 or 20 for TCP makes 56.
    const std::pair<ULONG, ULONG> cases[] = {
        {NX_TCP_PACKET, 56}, {NX_UDP_PACKET, 44}, {NX_IP_PACKET, 36}, {NX_PHYSICAL_PACKET, 16}};
    for (auto [type, room] : cases)
    {
        NX_PACKET* p = nullptr;
        ASSERT_EQ(nx_packet_allocate(&pool_, &p, type, NX_NO_WAIT), NX_SUCCESS);
        EXPECT_EQ(static_cast<ULONG>(p->nx_packet_prepend_ptr - p->nx_packet_data_start), room);
        EXPECT_EQ(p->nx_packet_length, 0u);
        nx_packet_release(p);
    }
    NX_PACKET* p = nullptr;
    nx_packet_allocate(&pool_, &p, 0, NX_NO_WAIT);
    nx_packet_release(p);
    // A second release of the same packet is refused and counted by the pool, and does not put the
    // packet on the free list twice.
    EXPECT_EQ(nx_packet_release(p), NX_ALREADY_RELEASED);
    ULONG invalid = 0;
    nx_packet_pool_info_get(&pool_, nullptr, nullptr, nullptr, nullptr, &invalid);
    EXPECT_EQ(invalid, 1u);
}

TEST_F(NetstackTest, AppendChainsFurtherPacketsAndCopyMovesAChainIntoAOnePacketPool)
{
    std::vector<uint8_t> data(3000);
    // The pattern repeats only after 256 bytes, so a chunk that is lost, swapped or shifted by
    // less than that shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    NX_PACKET* p = nullptr;
    ASSERT_EQ(nx_packet_allocate(&pool_, &p, NX_TCP_PACKET, NX_NO_WAIT), NX_SUCCESS);
    ASSERT_EQ(nx_packet_data_append(p, data.data(), 3000, &pool_, NX_NO_WAIT), NX_SUCCESS);
    EXPECT_EQ(p->nx_packet_length, 3000u);
    ASSERT_NE(p->nx_packet_next, nullptr);
    std::vector<uint8_t> back;
    // The total length stands in the first packet, while each packet's own data runs from its
    // prepend to its append pointer. Joining these spans gives back the original bytes.
    for (NX_PACKET* q = p; q != nullptr; q = q->nx_packet_next)
        back.insert(back.end(), q->nx_packet_prepend_ptr, q->nx_packet_append_ptr);
    EXPECT_EQ(back, data);

    // A one-packet pool takes a copy that fits, and refuses one that does not.
    uint8_t area[764];
    NX_PACKET_POOL small{};
    ASSERT_EQ(nx_packet_pool_create(&small, "small", 720, area, sizeof area), NX_SUCCESS);
    NX_PACKET* copy = nullptr;
    // The copy would need 3000 bytes from a pool of one 720-byte packet. A failed copy must give
    // back what it took, so the free count is 1 again.
    EXPECT_NE(nx_packet_copy(p, &copy, &small, NX_NO_WAIT), NX_SUCCESS);
    ULONG free_packets = 0;
    nx_packet_pool_info_get(&small, nullptr, &free_packets, nullptr, nullptr, nullptr);
    EXPECT_EQ(free_packets, 1u);
    NX_PACKET* little = nullptr;
    nx_packet_allocate(&pool_, &little, NX_UDP_PACKET, NX_NO_WAIT);
    nx_packet_data_append(little, data.data(), 300, &pool_, NX_NO_WAIT);
    ASSERT_EQ(nx_packet_copy(little, &copy, &small, NX_NO_WAIT), NX_SUCCESS);
    EXPECT_EQ(copy->nx_packet_length, 300u);
    EXPECT_EQ(0, std::memcmp(copy->nx_packet_prepend_ptr, data.data(), 300));
    nx_packet_release(copy);
    nx_packet_release(little);
    nx_packet_release(p);
}

namespace
{

NX_PACKET_POOL g_one;
uint8_t g_one_area[600];
std::vector<std::string> g_log;

// Allocates twice from the one-packet pool, first with a limit of 100 ticks, then without one, and
// logs status and tick of each return.
void waiting_allocator(ULONG_PTR)
{
    NX_PACKET* p = nullptr;
    UINT st = nx_packet_allocate(&g_one, &p, NX_UDP_PACKET, 100);
    g_log.push_back("first " + std::to_string(st) + " at " + std::to_string(tx_time_get()));
    st = nx_packet_allocate(&g_one, &p, NX_UDP_PACKET, NX_WAIT_FOREVER);
    g_log.push_back("second " + std::to_string(st) + " at " + std::to_string(tx_time_get()));
}

} // namespace

TEST_F(NetstackTest, AllocateWaitsForAReleaseAndTimesOutInTicks)
{
    g_log.clear();
    ASSERT_EQ(nx_packet_pool_create(&g_one, "DNS Pool", 556, g_one_area, sizeof g_one_area), NX_SUCCESS);
    NX_PACKET* held = nullptr;
    // Holds the only packet, so both allocates in the thread have to wait.
    ASSERT_EQ(nx_packet_allocate(&g_one, &held, 0, NX_NO_WAIT), NX_SUCCESS);
    spawn(&g_thread, "allocator", waiting_allocator, 0, 10);
    txhost::advance(99);
    EXPECT_TRUE(g_log.empty());
    txhost::advance(1);
    ASSERT_EQ(g_log.size(), 1u);
    // Status 1 is NX_NO_PACKET. The wait began at tick 0 and ends at tick 100 exactly, not at 99.
    EXPECT_EQ(g_log[0], "first 1 at 100");
    txhost::advance(50);
    txhost::with_cpu([&] { nx_packet_release(held); });
    txhost::run_until_idle();
    ASSERT_EQ(g_log.size(), 2u);
    // The release at 100 + 50 ticks wakes the waiter in that same tick.
    EXPECT_EQ(g_log[1], "second 0 at 150");
}
