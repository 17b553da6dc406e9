// The Ethernet link driver's requests as the IP instance makes them: the link's state through
// initialise, enable and disable, refusals on a link that is not enabled, and every frame
// handed to the driver going back to its pool.
#include "nx_api.h"
#include "nx_host.h"
#include "nx_ppc405_ether.h"
#include "tx_host.h"

#include <gtest/gtest.h>

namespace
{

class EtherDriver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        nxhost::reset_for_tests();
        ASSERT_EQ(nx_packet_pool_create(&pool_, "pool", 1540, pool_area_, sizeof pool_area_), NX_SUCCESS);
        ip_.nx_ip_id = NX_IP_ID;
    }
    void TearDown() override
    {
        nxhost::reset_for_tests();
        txhost::reset_for_tests();
    }

    // One request; its status, with the value written through the return pointer.
    UINT Request(UINT command, NX_PACKET* packet = nullptr, ULONG* returned = nullptr)
    {
        NX_IP_DRIVER request{};
        request.nx_ip_driver_command = command;
        request.nx_ip_driver_ptr = &ip_;
        request.nx_ip_driver_packet = packet;
        request.nx_ip_driver_return_ptr = returned;
        nx_ppc405_driver(&request);
        return request.nx_ip_driver_status;
    }

    ULONG FreePackets()
    {
        ULONG total = 0, free_packets = 0;
        nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
        return free_packets;
    }

    NX_PACKET* Packet()
    {
        NX_PACKET* packet = nullptr;
        EXPECT_EQ(nx_packet_allocate(&pool_, &packet, NX_IP_PACKET, NX_NO_WAIT), NX_SUCCESS);
        return packet;
    }

    NX_PACKET_POOL pool_{};
    alignas(8) uint8_t pool_area_[8 * (1540 + NX_PACKET_BOARD_HEADER)]{};
    NX_IP ip_{};
};

TEST_F(EtherDriver, LinkFollowsInitialiseEnableAndDisable)
{
    struct Step
    {
        const char* what;
        UINT command;
        UINT status;
        ULONG link; // the instance's link flag afterwards
    };
    const Step steps[] = {
        {"enable before initialise", NX_LINK_ENABLE, 20, 0},
        {"initialise", NX_LINK_INITIALIZE, NX_SUCCESS, 0},
        {"disable while disabled", NX_LINK_DISABLE, 20, 0},
        {"multicast while disabled", NX_LINK_MULTICAST_JOIN, 20, 0},
        {"enable", NX_LINK_ENABLE, NX_SUCCESS, 1},
        {"enable again", NX_LINK_ENABLE, 21, 1},
        {"initialise again", NX_LINK_INITIALIZE, NX_SUCCESS, 1},
        {"join", NX_LINK_MULTICAST_JOIN, NX_SUCCESS, 1},
        {"leave", NX_LINK_MULTICAST_LEAVE, NX_SUCCESS, 1},
        {"disable", NX_LINK_DISABLE, NX_SUCCESS, 0},
        {"enable after disable", NX_LINK_ENABLE, NX_SUCCESS, 1},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(Request(s.command), s.status);
        EXPECT_EQ(ip_.nx_ip_driver_link_up, s.link);
        ULONG reported = 99;
        EXPECT_EQ(Request(NX_LINK_GET_STATUS, nullptr, &reported), NX_SUCCESS);
        EXPECT_EQ(reported, s.link);
    }
    EXPECT_EQ(ip_.nx_ip_driver_mtu, 1500u);
    ULONG returned = 99;
    EXPECT_EQ(Request(99, nullptr, &returned), 68u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(EtherDriver, FramesGoBackToTheirPoolEnabledOrNot)
{
    const UINT sends[] = {NX_LINK_PACKET_SEND, NX_LINK_PACKET_BROADCAST, NX_LINK_ARP_SEND,
                          NX_LINK_ARP_RESPONSE_SEND, NX_LINK_RARP_SEND};
    const ULONG all = FreePackets();
    ASSERT_GT(all, 0u);
    Request(NX_LINK_INITIALIZE);
    for (UINT command : sends)
    {
        SCOPED_TRACE(command);
        EXPECT_EQ(Request(command, Packet()), 20u);
        EXPECT_EQ(FreePackets(), all);
    }
    Request(NX_LINK_ENABLE);
    for (UINT command : sends)
    {
        SCOPED_TRACE(command);
        EXPECT_EQ(Request(command, Packet()), NX_SUCCESS);
        EXPECT_EQ(FreePackets(), all);
    }
}

} // namespace
