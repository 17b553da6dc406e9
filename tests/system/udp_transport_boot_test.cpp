// The UDP transport in the booted firmware: the network manager's IP instance on the test's own
// loopback address, the two listener slots made with it, two stacks bound through their
// ConfigureDriver and served among the firmware's threads, before and after controller time
// moves on.
#include "Managers.h"
#include "firmware_fixture.h"
#include "mon_services.h"
#include "net_namespaces.h"
#include "nx_api.h"
#include "nx_host.h"
#include "udp_test_stack.h"

#include <map>

namespace
{

class UdpTransportBootTest : public FirmwareTest
{
  public:
    int Configure(udptest::CTestUdpStack& stack, unsigned short port)
    {
        int result = -1;
        udptest::InThread([&] { result = stack.ConfigureDriver(port); }, jobs_, threads_, stacks_);
        return result;
    }

    std::deque<std::function<void()>> jobs_;
    std::deque<TX_THREAD> threads_;
    std::deque<std::vector<uint8_t>> stacks_;
};

} // namespace

TEST_F(UdpTransportBootTest, TwoPortsAnswerEachSenderAndAThirdGetsNoSlot)
{
    // The test starts the stack itself: "Comm Tasks" leaves the link alone.
    g_Comm.m_pfnEthernetLink = nullptr;
    Boot();
    const uint32_t address = testsupport::OwnLoopbackAddress();
    // The network manager's start-up makes the instance and both listener slots.
    int started = 99;
    udptest::InThread(
        [&]
        {
            mon_setenv("IPADD", nxhost::format_address(address).c_str());
            mon_setenv("NETMASK", "255.0.0.0");
            started = g_Enet.InitNX();
        },
        jobs_, threads_, stacks_);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(udp_thread_array[0].ip_ptr, g_Enet.IpInstance());
    udptest::CTestUdpStack discover("D"), ertd("E"), third("T");
    EXPECT_EQ(Configure(discover, 3702), 0);
    EXPECT_EQ(Configure(ertd, 3001), 0);
    EXPECT_EQ(Configure(third, 3003), 1);

    const std::string destination = nxhost::format_address(address);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "just bound" : "a minute later");
        auto lines = udptest::Exchange(
            destination, {"a:3702:hello", "b:3702:there", "a:3001:one", "b:3001:two", "bind:3003"});
        ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
        std::map<std::string, std::string> ports; // socket -> its own port
        for (int i : {0, 2, 4, 6})
        {
            auto fields = testsupport::Fields(lines[static_cast<size_t>(i)]);
            ASSERT_EQ(fields.size(), 5u) << lines[static_cast<size_t>(i)];
            if (ports.count(fields[0]) == 0)
                ports[fields[0]] = fields[1];
            EXPECT_EQ(fields[1], ports[fields[0]]) << "replies reach the socket that sent";
            EXPECT_EQ(lines[static_cast<size_t>(i) + 1], "DONE " + fields[0]);
        }
        EXPECT_NE(ports["a"], ports["b"]);
        EXPECT_EQ(lines[0], "a " + ports["a"] + " 3702 7 D:hello");
        EXPECT_EQ(lines[2], "b " + ports["b"] + " 3702 7 D:there");
        EXPECT_EQ(lines[4], "a " + ports["a"] + " 3001 5 E:one");
        EXPECT_EQ(lines[6], "b " + ports["b"] + " 3001 5 E:two");
        EXPECT_EQ(lines[8], "bind 3003 free");
        Advance(6000);
    }
    EXPECT_TRUE(third.m_App.m_received.empty());
}
