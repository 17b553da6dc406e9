// A received datagram carries the tick it reached the host's socket, so that a listener can tell
// how long it waited from its own arrival.
#include "netstack_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

TEST_F(NetstackTest, AReceivedDatagramCarriesTheTickOfItsArrival)
{
    txhost::advance(1000); // a clock well past the ages counted back
    NX_UDP_SOCKET s{};
    ASSERT_EQ(nx_udp_socket_create(&ip_, &s, "udp", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128, 5), NX_SUCCESS);
    ASSERT_EQ(nx_udp_socket_bind(&s, NX_ANY_PORT, NX_NO_WAIT), NX_SUCCESS);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.nx_udp_socket_port));
    to.sin_addr.s_addr = htonl(address_);

    ULONG arrivals[2] = {};
    ULONG now = 0;
    int received = 0;
    // Takes what has come, up to the wanted count, with the tick of the last look.
    const auto receive = [&](int wanted)
    {
        return settle(
            [&]
            {
                txhost::with_cpu(
                    [&]
                    {
                        NX_PACKET* p = nullptr;
                        while (received < wanted && nx_udp_socket_receive(&s, &p, NX_NO_WAIT) == NX_SUCCESS)
                        {
                            arrivals[received++] = p->nx_packet_arrival_tick;
                            nx_packet_release(p);
                        }
                        now = tx_time_get();
                    });
                return received == wanted;
            });
    };
    const auto send = [&](const char* text)
    { return ::sendto(sender, text, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1; };

    // The kernel turns its receive stamps on a moment after the first socket asks for them (from
    // a work queue), and stamps a datagram that came before when it is read. Once a datagram is
    // stamped on arrival (it has aged by the time it is taken), the stamps are live.
    constexpr auto kAge = std::chrono::milliseconds(50);
    bool live = false;
    for (int tries = 0; tries < 100 && !live; ++tries)
    {
        ASSERT_TRUE(send("p"));
        std::this_thread::sleep_for(kAge);
        received = 0;
        ASSERT_TRUE(receive(1));
        live = now - arrivals[0] >= static_cast<ULONG>(kAge.count() / txhost::kTickMs / 2);
    }
    ASSERT_TRUE(live) << "the host never stamped a datagram on its arrival";

    // Two datagrams at least 300 ms of host time apart; the host clock tells the gap's most.
    constexpr auto kGap = std::chrono::milliseconds(300);
    const auto first_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("a"));
    std::this_thread::sleep_for(kGap);
    ASSERT_TRUE(send("b"));
    const auto second_sent = std::chrono::steady_clock::now();
    ::close(sender);

    received = 0;
    ASSERT_TRUE(receive(2));

    const ULONG gap_ticks = arrivals[1] - arrivals[0];
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(second_sent - first_sent).count();
    EXPECT_GE(gap_ticks, kGap.count() / txhost::kTickMs);
    EXPECT_LE(gap_ticks, static_cast<ULONG>(most / txhost::kTickMs + 1));
    EXPECT_GE(now - arrivals[0], kGap.count() / txhost::kTickMs) << "the first waited the gap at least";
    EXPECT_LE(static_cast<LONG>(arrivals[1] - now), 0) << "no arrival after its receive";
}
