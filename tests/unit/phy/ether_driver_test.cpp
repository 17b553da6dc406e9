// The Ethernet driver over the board's controller, memory-access layer and PHY models: the
// link's requests and their refusals, frames leaving through the one transmit descriptor and
// its queue, frames arriving in the receive ring, the error counters, multicast reception, and
// the capture read back by tshark.
#include "board.h"
#include "board_bus.h"
#include "emac_phy.h"
#include "monitor.h"
#include "nx_api.h"
#include "nx_host.h"
#include "nx_ppc405_ether.h"
#include "scratch_monitor.h"
#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Frame = std::vector<uint8_t>;

// Split as two high bytes and four low ones, this address becomes 0x0050 and 0xC2123456 in the IP
// instance and in the controller's address registers.
const uint8_t kOwnMac[6] = {0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};
const uint8_t kPeerMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Stands in for the board's external interrupt handler. It clears the external-enable bit 0x8000
// of the MSR so that the driver's ISR is not interrupted by another external interrupt, hands the
// ISR the UIC's masked status, then writes the saved MSR back.
void ExternalInterrupt()
{
    const uint32_t msr = msr_read();
    msr_write(msr & ~0x8000u);
    nx_ppc405_ether_ISR(dcr_read(UIC_MSR));
    msr_write(msr);
}

// A frame as the stack would get it. The bytes are copied out because the packet itself may be
// back in its pool, and in use again, by the time a test compares them.
struct Received
{
    nxhost::LinkFrame kind;
    Frame data;
};

// Each test drives the driver from kernel threads through InThread and looks at the results from
// outside: the request status, the console text, the controller model's registers and sent frames,
// and the frames caught by the link receive hook.
class EtherDriver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        nxhost::reset_for_tests();
        // Must be set before scratch.Start is given the settings; from then on the program's
        // output collects in console until a test clears it.
        monitor_settings.stdout_writer = [this](const char* data, size_t length) { console.append(data, length); };
        // A fatal failure here makes the test body be skipped, but TearDown still runs.
        ASSERT_TRUE(scratch.Start(monitor_settings, "ether"));
        board::Settings settings;
        settings.state_dir = scratch.Dir();
        settings.serial.ptys = false;
        board::start(settings);
        vector_install(0x500, ExternalInterrupt);
        // The hook takes the place of the stack. Returning false leaves the packet to the caller;
        // returning true means that the test now owns it and has to release it from kept.
        nxhost::set_link_receive_hook(
            [this](nxhost::LinkFrame kind, NX_IP*, NX_PACKET* p)
            {
                received.push_back({kind, Frame(p->nx_packet_prepend_ptr, p->nx_packet_prepend_ptr + p->nx_packet_length)});
                if (!keep_received)
                    return false;
                kept.push_back(p);
                return true;
            });
        // InThread waits for the kernel to go idle, so the scheduler is started before its first
        // use below.
        txhost::start_scheduler();
        InThread(
            [this]
            {
                ASSERT_EQ(nx_packet_pool_create(&pool_, "pool", 1540, pool_area_, sizeof pool_area_), NX_SUCCESS);
            });
        // ip_ never goes through nx_ip_create, so the ID that marks a valid instance is set by
        // hand.
        ip_.nx_ip_id = NX_IP_ID;
        // The driver's own packet memory and the MAC address are set here, before a test can send
        // NX_LINK_INITIALIZE.
        nx_set_packet_pool_address(region_.data());
        nx_set_mac_address(kOwnMac);
    }

    void TearDown() override
    {
        // The hook captures this fixture, so it is removed before anything else is taken down.
        nxhost::set_link_receive_hook(nullptr);
        board::stop();
        scratch.Stop();
        nxhost::reset_for_tests();
        txhost::reset_for_tests();
    }

    // Runs fn in a kernel thread of its own until every thread waits.
    void InThread(std::function<void()> fn)
    {
        // The thread receives only a pointer to its job, so the job has to outlive this call. A
        // deque keeps the addresses of its elements when more are added at the end, which a vector
        // would not; the same holds for the thread control blocks.
        jobs_.push_back(std::move(fn));
        threads_.emplace_back();
        stacks_.emplace_back(8192);
        // A lambda without captures converts to the plain function pointer ThreadX wants; the job
        // travels through the thread's input argument.
        auto entry = [](ULONG_PTR input) { (*reinterpret_cast<std::function<void()>*>(input))(); };
        txhost::with_cpu(
            [&]
            {
                // Priority and preemption threshold are both 10, so the threshold changes nothing,
                // and the thread starts at once without a time slice.
                ASSERT_EQ(tx_thread_create(&threads_.back(), "test thread", entry,
                                           reinterpret_cast<ULONG_PTR>(&jobs_.back()), stacks_.back().data(),
                                           8192, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START),
                          TX_SUCCESS);
            });
        // Waiting for idle here is what lets callers capture their locals by reference and read
        // the results straight after InThread returns. Interrupt work and driver threads set off
        // by the job have also settled by then.
        txhost::run_until_idle();
    }

    // Sends one command to the driver the way the IP stack does and returns the status it leaves
    // in the request. A result of 999 means that the driver call did not come back before the
    // kernel went idle.
    UINT Request(UINT command, NX_PACKET* packet = nullptr, ULONG* returned = nullptr, const uint8_t* mac = nullptr)
    {
        UINT status = 999;
        InThread(
            [&]
            {
                NX_IP_DRIVER request{};
                request.nx_ip_driver_command = command;
                request.nx_ip_driver_ptr = &ip_;
                request.nx_ip_driver_packet = packet;
                request.nx_ip_driver_return_ptr = returned;
                if (mac != nullptr)
                {
                    // The address is split as NetX expects it, two bytes high and four low:
                    // kPeerMac becomes 0x0211 and 0x22334455.
                    request.nx_ip_driver_physical_address_msw = static_cast<ULONG>(mac[0]) << 8 | mac[1];
                    request.nx_ip_driver_physical_address_lsw = static_cast<ULONG>(mac[2]) << 24 |
                                                                static_cast<ULONG>(mac[3]) << 16 |
                                                                static_cast<ULONG>(mac[4]) << 8 | mac[5];
                }
                nx_ppc405_driver(&request);
                status = request.nx_ip_driver_status;
            });
        return status;
    }

    // Brings the link up in the order the driver insists on, since enabling before initialising is
    // refused. The console is then emptied so that a test sees only the output of its own steps.
    void Start()
    {
        ASSERT_EQ(Request(NX_LINK_INITIALIZE), NX_SUCCESS);
        ASSERT_EQ(Request(NX_LINK_ENABLE), NX_SUCCESS);
        console.clear();
    }

    // Counts the free packets of the test's own pool, not the driver's. Tests take the count
    // before sending and compare it afterwards to show that the driver gave each packet back.
    ULONG FreePackets()
    {
        ULONG total = 0, free_packets = 0;
        nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
        return free_packets;
    }

    // A packet as the stack builds it for IP: the payload after the IP header room.
    NX_PACKET* Packet(size_t length, uint8_t fill = 0xA5, ULONG room = NX_IP_PACKET)
    {
        // Stays null if the pool is empty; the failed expectation is then recorded and the caller
        // gets null.
        NX_PACKET* packet = nullptr;
        InThread([&] { EXPECT_EQ(nx_packet_allocate(&pool_, &packet, room, NX_NO_WAIT), NX_SUCCESS); });
        if (packet == nullptr)
            return nullptr;
        // Nothing checks the length here: the header room and the payload together must fit the
        // pool's 1540 bytes. The longest payload used is 1501.
        std::memset(packet->nx_packet_prepend_ptr, fill, length);
        packet->nx_packet_append_ptr = packet->nx_packet_prepend_ptr + length;
        packet->nx_packet_length = static_cast<ULONG>(length);
        return packet;
    }

    // Offers a frame to the controller model in a kernel thread, so the driver has dealt with it
    // on return. The result says whether the controller took the frame, not whether the driver
    // passed it on: a frame with a bad frame check is taken and then dropped.
    bool Arrive(const Frame& frame, uint16_t status = 0)
    {
        bool taken = false;
        InThread([&] { taken = board::emac_receive(frame, status); });
        return taken;
    }

    // An Ethernet frame to the controller carrying an IP datagram whose header claims
    // `total` bytes, padded with zeros to `size` bytes.
    static Frame IpFrame(uint16_t total, size_t size, const uint8_t* destination = kOwnMac)
    {
        // The size must be at least 18, as the bytes up to index 17 are written unconditionally.
        Frame f(size, 0);
        std::memcpy(f.data(), destination, 6);
        std::memcpy(f.data() + 6, kPeerMac, 6);
        // Byte 13 is still zero, which makes the type 0x0800, IP.
        f[12] = 0x08;
        // IP version 4 with a header of five words, 20 bytes.
        f[14] = 0x45;
        f[16] = static_cast<uint8_t>(total >> 8);
        f[17] = static_cast<uint8_t>(total);
        // The data starts at 34, after 14 bytes of Ethernet and 20 of IP header, and each byte
        // holds its own index. With total 28 and size 60, bytes 34 to 41 are numbered and 42 to 59
        // stay zero as padding. The bound on size covers headers that claim more than the frame
        // holds.
        for (size_t i = 34; i < 14u + total && i < size; ++i)
            f[i] = static_cast<uint8_t>(i);
        return f;
    }

    // A broadcast frame of any type, filled with 0x5A after the header. It carries no length of
    // its own, so the driver cannot tell padding from data.
    static Frame TypedFrame(uint16_t type, size_t size)
    {
        Frame f(size, 0x5A);
        std::memset(f.data(), 0xFF, 6);
        std::memcpy(f.data() + 6, kPeerMac, 6);
        f[12] = static_cast<uint8_t>(type >> 8);
        f[13] = static_cast<uint8_t>(type);
        return f;
    }

    MonitorSettings monitor_settings;
    testsupport::ScratchMonitor scratch;
    std::string console;
    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    // One stack of 8192 bytes for each thread; they are kept until the fixture goes, as the kernel
    // holds their addresses.
    std::deque<std::vector<uint8_t>> stacks_;
    NX_PACKET_POOL pool_{};
    // Room for twelve packets, each with 1540 bytes of payload and its header.
    alignas(8) uint8_t pool_area_[12 * (1540 + NX_PACKET_BOARD_HEADER)]{};
    NX_IP ip_{};
    // One mebibyte for the driver's packets. It must not be resized after SetUp, because the
    // driver has been given its address.
    std::vector<uint8_t> region_ = std::vector<uint8_t>(1 << 20);
    std::vector<Received> received;
    // Set by a test to hold back received packets and so drain the driver's pool.
    bool keep_received = false;
    std::vector<NX_PACKET*> kept;
};

TEST_F(EtherDriver, RequestsFollowTheLinkState)
{
    struct Step
    {
        const char* what;
        UINT command;
        UINT status;
        ULONG link; // the instance's link flag afterwards
        const char* console;
    };
    // The rows are one sequence, not separate cases: each starts from the link state the row
    // before it left, so they cannot be reordered. Status 67 answers an enable before
    // initialising, 20 a request that needs an enabled link, and 21 a second enable.
    const Step steps[] = {
        {"enable before initialise", NX_LINK_ENABLE, 67, 0, "nx_ppc405_driver: NX_LINK_ENABLE failed 1: 1\n"},
        {"initialise", NX_LINK_INITIALIZE, NX_SUCCESS, 0, ""},
        {"disable before enable", NX_LINK_DISABLE, 20, 0, "nx_ppc405_driver: NX_LINK_DISABLE failed\n"},
        {"join before enable", NX_LINK_MULTICAST_JOIN, 20, 0, "nx_ppc405_driver: NX_LINK_MULTICAST_JOIN failed 20\n"},
        {"enable", NX_LINK_ENABLE, NX_SUCCESS, 1, ""},
        {"enable again", NX_LINK_ENABLE, 21, 1, "nx_ppc405_driver: NX_LINK_ENABLE failed 2: 6\n"},
        {"initialise again does nothing", NX_LINK_INITIALIZE, NX_SUCCESS, 1, ""},
        {"disable", NX_LINK_DISABLE, NX_SUCCESS, 0, "nx_ppc405_driver: NX_LINK_DISABLE\n"},
        {"leave while disabled", NX_LINK_MULTICAST_LEAVE, 20, 0, "nx_ppc405_driver: NX_LINK_MULTICAST_LEAVE failed 20\n"},
        {"enable after disable", NX_LINK_ENABLE, NX_SUCCESS, 1, ""},
    };
    // The flag starts at 67 and reads 0 once the link is enabled, so zero is the good state here.
    EXPECT_EQ(gbyEnetEnabled, 67);
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        console.clear();
        EXPECT_EQ(Request(s.command), s.status);
        EXPECT_EQ(console, s.console);
        EXPECT_EQ(ip_.nx_ip_driver_link_up, s.link);
        // Starts at a value the link flag never has, so a driver that leaves it unwritten fails
        // the check.
        ULONG reported = 99;
        EXPECT_EQ(Request(NX_LINK_GET_STATUS, nullptr, &reported), NX_SUCCESS);
        EXPECT_EQ(reported, s.link);
    }
    EXPECT_EQ(gbyEnetEnabled, 0);
    EXPECT_EQ(ip_.nx_ip_driver_mtu, 1500u);
    EXPECT_EQ(ip_.nx_ip_driver_physical_address_msw, 0x0050u);
    EXPECT_EQ(ip_.nx_ip_driver_physical_address_lsw, 0xC2123456u);
    console.clear();
    ULONG returned = 99;
    // An unknown command gets status 68, and the driver also clears the return value, which was 99
    // before.
    EXPECT_EQ(Request(99, nullptr, &returned), 68u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(console, "nx_ppc405_driver: NX_UNHANDLED_COMMAND 99\n");
}

TEST_F(EtherDriver, InitialiseAndEnableSetTheController)
{
    // Set before Start, because the partner's abilities decide the speed and duplex mode that end
    // up in MR1.
    board::phy_set_partner(0x0020); // a partner that only does 10 Mbit/s half duplex
    Start();
    EXPECT_EQ(board::cpc0_ecr(), 0x60606000u);
    EXPECT_EQ(board::emac_register(0x1C), 0x0050u);      // IAHR
    EXPECT_EQ(board::emac_register(0x20), 0xC2123456u);  // IALR
    EXPECT_EQ(board::emac_register(0x04), 0x01380000u);  // MR1: 10 Mbit/s, half duplex
    EXPECT_EQ(board::emac_register(0x0C), 0x480F0000u);  // TMR1
    EXPECT_EQ(board::emac_register(0x10), 0x40500000u);  // RMR
    EXPECT_EQ(board::emac_register(0x18), 0x03FF0048u);  // ISER
    EXPECT_EQ(board::emac_register(0x00), 0x18000000u);  // MR0: transmit and receive on
    EXPECT_EQ(board::mal_register(board::kMalRcbs0), 0x60u);
    EXPECT_EQ(board::mal_register(board::kMalCfg), 0x0007C082u);
    // The mask covers six interrupt sources; all six must be on after enabling and all off after
    // disabling.
    EXPECT_EQ(board::irq_enabled_mask() & 0x003F0000u, 0x003F0000u);
    // Initialise and enable together reset the controller once.
    EXPECT_EQ(board::emac_soft_resets(), 1);

    // Disable stops the controller and masks the driver's interrupt sources.
    ASSERT_EQ(Request(NX_LINK_DISABLE), NX_SUCCESS);
    EXPECT_EQ(board::emac_register(0x00) & 0x18000000u, 0u);
    EXPECT_EQ(board::irq_enabled_mask() & 0x003F0000u, 0u);
    EXPECT_EQ(board::emac_register(0x18), 0u);
    // The frame is addressed to this station, so only the stopped receiver can be the reason it is
    // not taken.
    EXPECT_FALSE(Arrive(IpFrame(40, 60)));
}

TEST_F(EtherDriver, FramesUpToTheMaximumLeaveAndLargerOnesAreRefused)
{
    Start();
    const ULONG all = FreePackets();
    struct Case
    {
        size_t payload;
        UINT status;
        const char* console;
    };
    // The limit is 1500 bytes of payload: with the 14-byte Ethernet header that makes 1514, while
    // 1501 makes the 1515 named in the message.
    const Case cases[] = {
        {1500, NX_SUCCESS, ""},
        {1501, 67, "nx_ppc405_output: packet too large, size 1515\nnx_ppc405_driver: NX_LINK_PACKET_SEND failed 67\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.payload);
        console.clear();
        NX_PACKET* p = Packet(c.payload);
        EXPECT_EQ(Request(NX_LINK_PACKET_SEND, p, nullptr, kPeerMac), c.status);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(FreePackets(), all); // sent or refused, the packet is back in its pool
    }
    // Taking the sent frames also empties the model's list, which the last check of this test
    // relies on.
    const auto sent = board::emac_take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1514u);

    // Before the link is enabled nothing leaves, and the packet goes back.
    ASSERT_EQ(Request(NX_LINK_DISABLE), NX_SUCCESS);
    console.clear();
    EXPECT_EQ(Request(NX_LINK_ARP_SEND, Packet(28)), 20u);
    EXPECT_EQ(console, "nx_ppc405_driver: NX_LINK_ARP_SEND failed 20\n");
    EXPECT_EQ(FreePackets(), all);
    EXPECT_TRUE(board::emac_take_sent().empty());
}

TEST_F(EtherDriver, PacketsSentWhileTheDescriptorIsBusyLeaveInOrder)
{
    Start();
    const ULONG all = FreePackets();
    // With transmission held, the first packet occupies the only descriptor and the other three
    // have to wait in the driver's queue.
    board::emac_hold_transmit(true);
    for (uint8_t n = 1; n <= 4; ++n)
        ASSERT_EQ(Request(NX_LINK_PACKET_SEND, Packet(100, n), nullptr, kPeerMac), NX_SUCCESS);
    EXPECT_TRUE(board::emac_take_sent().empty());
    // Released from a kernel thread so that the completions, each of which lets the next queued
    // packet go, have all run before the frames are read.
    InThread([] { board::emac_hold_transmit(false); });
    const auto sent = board::emac_take_sent();
    ASSERT_EQ(sent.size(), 4u);
    for (uint8_t n = 1; n <= 4; ++n)
    {
        SCOPED_TRACE(static_cast<int>(n));
        EXPECT_EQ(sent[n - 1].size(), 114u);
        // Byte 14 is the first after the Ethernet header; the fill value n tells which packet this
        // is.
        EXPECT_EQ(sent[n - 1][14], n);
    }
    EXPECT_EQ(FreePackets(), all);
    // A short frame leaves padded to the minimum length.
    ASSERT_EQ(Request(NX_LINK_ARP_SEND, Packet(28, 0x11, NX_PHYSICAL_PACKET)), NX_SUCCESS);
    const auto arp = board::emac_take_sent();
    ASSERT_EQ(arp.size(), 1u);
    // 28 bytes of ARP and 14 of header make 42, so 18 bytes of padding are added.
    EXPECT_EQ(arp[0].size(), 60u);
}

TEST_F(EtherDriver, ReceivedFramesReachTheStackWithTheirOwnLength)
{
    Start();
    struct Case
    {
        const char* what;
        Frame frame;
        uint16_t status;
        bool delivered;
        nxhost::LinkFrame kind;
        size_t length; // of what reaches the stack
    };
    // For IP the length is the smaller of what the header claims and what arrived after the
    // Ethernet header: 28 of 46 for the padded frame, but 46 when 1400 are claimed. ARP and RARP
    // have no such length and keep their padding. In rows that are not delivered, the kind and
    // length are not looked at.
    const Case cases[] = {
        {"IP padded to 60 bytes", IpFrame(28, 60), 0, true, nxhost::LinkFrame::Ip, 28},
        {"IP of full size", IpFrame(1500, 1514), 0, true, nxhost::LinkFrame::Ip, 1500},
        {"IP claiming more than arrived", IpFrame(1400, 60), 0, true, nxhost::LinkFrame::Ip, 46},
        {"IP claiming less than a header", IpFrame(12, 60), 0, false, nxhost::LinkFrame::Ip, 0},
        {"ARP", TypedFrame(0x0806, 60), 0, true, nxhost::LinkFrame::Arp, 46},
        {"RARP", TypedFrame(0x8035, 60), 0, true, nxhost::LinkFrame::Rarp, 46},
        {"other type", TypedFrame(0x86DD, 80), 0, false, nxhost::LinkFrame::Ip, 0},
        {"bad frame check", IpFrame(28, 60), 0x0008, false, nxhost::LinkFrame::Ip, 0},
        {"too long", IpFrame(1500, 1518), 0, false, nxhost::LinkFrame::Ip, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        received.clear();
        // The controller takes the bad frames too; it is the driver that drops them.
        ASSERT_TRUE(Arrive(c.frame, c.status));
        if (!c.delivered)
        {
            EXPECT_TRUE(received.empty());
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].kind, c.kind);
        // The driver strips the 14-byte Ethernet header, so the comparison starts after it.
        EXPECT_EQ(received[0].data, Frame(c.frame.begin() + 14, c.frame.begin() + 14 + static_cast<long>(c.length)));
    }
    EXPECT_EQ(g_rxBadFCS, 1u);
    EXPECT_EQ(g_rxOverMTU, 1u);
}

TEST_F(EtherDriver, AnEmptyPoolDropsTheFrameAndTheRingGoesOn)
{
    Start();
    keep_received = true; // the stack holds on to what it gets
    const ULONG dropped = g_rxDroppedPacket;
    int delivered = 0;
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_TRUE(Arrive(IpFrame(28, 60)));
        delivered = static_cast<int>(received.size());
    }
    // The driver's pool holds 52 packets, 40 of them in the ring: twelve frames got through.
    EXPECT_EQ(delivered, 12);
    // The other eight of the twenty frames are dropped and counted. The controller still took
    // them, so the ring kept its buffers.
    EXPECT_EQ(g_rxDroppedPacket - dropped, 8u);
    // With keep_received set the hook took these packets over, so the test gives them back; until
    // then the driver has nothing to refill its ring with.
    InThread(
        [this]
        {
            for (NX_PACKET* p : kept)
                nx_packet_release(p);
        });
    kept.clear();
    keep_received = false;
    // Well past the end of the ring, every frame arrives again.
    received.clear();
    // Fifty frames are more than the 40 places in the ring, so it wraps round at least once.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(Arrive(IpFrame(28, 60)));
    EXPECT_EQ(received.size(), 50u);
    EXPECT_EQ(board::emac_receive_overruns(), 0);
}

TEST_F(EtherDriver, MulticastStaysOpenWhileAnyGroupIsJoined)
{
    Start();
    // The lowest bit of the first byte is set, which marks a group address.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
    const Frame multicast = IpFrame(28, 60, group);
    EXPECT_FALSE(Arrive(multicast));
    struct Step
    {
        UINT command;
        bool open;
    };
    // The number of joined groups goes 1, 2, 1, 0, so the first leave must not close reception.
    // The requests name no group: joining opens all four hash registers completely instead of
    // setting a single bit.
    const Step steps[] = {{NX_LINK_MULTICAST_JOIN, true}, {NX_LINK_MULTICAST_JOIN, true},
                          {NX_LINK_MULTICAST_LEAVE, true}, {NX_LINK_MULTICAST_LEAVE, false}};
    for (const Step& s : steps)
    {
        ASSERT_EQ(Request(s.command), NX_SUCCESS);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(board::emac_register(0x40 + 4 * i), s.open ? 0xFFFFu : 0u);
        EXPECT_EQ((board::emac_register(0x10) & 0x00080000u) != 0, s.open);
        EXPECT_EQ(Arrive(multicast), s.open);
        EXPECT_EQ(board::emac_register(0x00) & 0x08000000u, 0x08000000u); // receive on again
    }
}

TEST_F(EtherDriver, HardwareErrorsAreCounted)
{
    Start();
    // The counters are compared with their values before the event, so earlier counts do not
    // matter.
    const ULONG overrun = g_emacIsr_Overrun, mma = g_emacIsr_MMAOperationFailed, fcs = g_emacIsr_BadFCS;
    // Three error bits are raised in one interrupt; each must be counted once, none hiding
    // another.
    InThread([] { board::emac_raise_status(0x02000000u | 0x00080000u | 0x1u); });
    EXPECT_EQ(g_emacIsr_Overrun - overrun, 1u);
    EXPECT_EQ(g_emacIsr_BadFCS - fcs, 1u);
    EXPECT_EQ(g_emacIsr_MMAOperationFailed - mma, 1u);

    // A bus error starts the whole controller again; frames still go both ways.
    const ULONG plb = g_malISR_plb;
    const int resets = board::emac_soft_resets();
    InThread([] { board::mal_raise_error(0x80000000u | 0x00010000u); });
    EXPECT_EQ(g_malISR_plb - plb, 1u);
    EXPECT_EQ(board::emac_soft_resets() - resets, 1);
    // A receive channel's descriptor error rebuilds the ring.
    const ULONG serr = g_malISR_Serr_rx;
    InThread([] { board::mal_raise_error(0x80000000u | 0x40000000u | 0x00080000u); });
    EXPECT_EQ(g_malISR_Serr_rx - serr, 1u);
    received.clear();
    // Delivery of this frame shows that the rebuilt ring is in use again, and the send below shows
    // the same for the transmit side.
    ASSERT_TRUE(Arrive(IpFrame(28, 60)));
    EXPECT_EQ(received.size(), 1u);
    ASSERT_EQ(Request(NX_LINK_PACKET_SEND, Packet(100), nullptr, kPeerMac), NX_SUCCESS);
    EXPECT_EQ(board::emac_take_sent().size(), 1u);
}

TEST_F(EtherDriver, TsharkReadsTheCaptureWithTheRightAddressesAndTypes)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string capture = scratch.Dir() + "/sent.pcap";
    // Set before the first send so that the file holds exactly the frames the test compares.
    board::emac_set_capture(capture);
    Start();
    // The order of these five sends is the order of the lines expected below. The broadcast, ARP
    // and RARP requests pass no address, so the driver itself has to supply the broadcast one.
    ASSERT_EQ(Request(NX_LINK_PACKET_SEND, Packet(40), nullptr, kPeerMac), NX_SUCCESS);
    ASSERT_EQ(Request(NX_LINK_PACKET_BROADCAST, Packet(40)), NX_SUCCESS);
    ASSERT_EQ(Request(NX_LINK_ARP_SEND, Packet(28, 0, NX_PHYSICAL_PACKET)), NX_SUCCESS);
    ASSERT_EQ(Request(NX_LINK_ARP_RESPONSE_SEND, Packet(28, 0, NX_PHYSICAL_PACKET), nullptr, kPeerMac), NX_SUCCESS);
    ASSERT_EQ(Request(NX_LINK_RARP_SEND, Packet(28, 0, NX_PHYSICAL_PACKET)), NX_SUCCESS);
    board::emac_set_capture("");

    // Prints one line per frame with destination, source and type; messages on the error stream
    // are discarded so they cannot mix with the output.
    const std::string command =
        "tshark -r '" + capture + "' -T fields -e eth.dst -e eth.src -e eth.type -E separator=' ' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    // Zero means that tshark read the whole capture without an error, so the text compared next is
    // complete.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, "02:11:22:33:44:55 00:50:c2:12:34:56 0x0800\n"
                   "ff:ff:ff:ff:ff:ff 00:50:c2:12:34:56 0x0800\n"
                   "ff:ff:ff:ff:ff:ff 00:50:c2:12:34:56 0x0806\n"
                   "02:11:22:33:44:55 00:50:c2:12:34:56 0x0806\n"
                   "ff:ff:ff:ff:ff:ff 00:50:c2:12:34:56 0x8035\n");
}

} // namespace
