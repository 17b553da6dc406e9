// The IP instance and its link driver: the requests the driver sees, the link and address
// states that nx_ip_status_check reports, and its wait in ticks.
#include "netstack_fixture.h"

namespace
{

// One text for each driver request, in order of arrival: the command's number, with the MAC
// address after it for multicast requests.
std::vector<std::string> g_requests;
// What the driver answers to NX_LINK_GET_STATUS; 0 is down, and a test sets 1 to bring the link
// up.
ULONG g_link = 0;

void fake_driver(NX_IP_DRIVER* request)
{
    NX_IP* ip = request->nx_ip_driver_ptr;
    // Recorded before the switch, so that commands the driver does not handle show up in the list
    // too.
    g_requests.push_back(std::to_string(request->nx_ip_driver_command));
    switch (request->nx_ip_driver_command)
    {
    case NX_LINK_INITIALIZE:
        // The upper 16 bits are here and the lower 32 in the next field: 00:02:5E:00:00:01.
        ip->nx_ip_driver_physical_address_msw = 0x0002;
        ip->nx_ip_driver_physical_address_lsw = 0x5E000001;
        break;
    case NX_LINK_ENABLE:
        ip->nx_ip_driver_link_up = 1;
        break;
    case NX_LINK_MULTICAST_JOIN:
    case NX_LINK_MULTICAST_LEAVE:
        // back() is the entry pushed above for this same request.
        g_requests.back() += " " + std::to_string(request->nx_ip_driver_physical_address_msw) + ":" +
                             std::to_string(request->nx_ip_driver_physical_address_lsw);
        break;
    case NX_LINK_GET_STATUS:
        *request->nx_ip_driver_return_ptr = g_link;
        break;
    default:
        // Returns at once, because the line after the switch would overwrite this status with
        // success.
        request->nx_ip_driver_status = NX_UNHANDLED_COMMAND;
        return;
    }
    request->nx_ip_driver_status = NX_SUCCESS;
}

NX_IP* g_ip = nullptr;
TX_THREAD g_thread;
std::vector<std::string> g_log;

// Runs as a thread because the first two checks may block. The address check starts its 10 ticks
// when the link check returns, so its end is measured from there.
void check_states(ULONG_PTR)
{
    ULONG actual = 0;
    UINT st = nx_ip_status_check(g_ip, NX_IP_LINK_ENABLED, &actual, 10);
    g_log.push_back("link " + std::to_string(st) + " at " + std::to_string(tx_time_get()));
    st = nx_ip_status_check(g_ip, NX_IP_ADDRESS_RESOLVED, &actual, 10);
    g_log.push_back("address " + std::to_string(st) + " at " + std::to_string(tx_time_get()));
    st = nx_ip_status_check(g_ip, NX_IP_INITIALIZE_DONE, &actual, NX_NO_WAIT);
    g_log.push_back("initialised " + std::to_string(st));
}

// Does not call NetstackTest::SetUp but builds the instance itself, since these tests need the
// recording driver and an address of 0 from the start.
class LinkDriverTest : public NetstackTest
{
  public:
    void SetUp() override
    {
        g_requests.clear();
        g_log.clear();
        g_link = 0;
        txhost::reset_for_tests();
        nxhost::reset_for_tests();
        // Ticks pass only as the tests advance them, which makes the logged times repeatable.
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        nxhost::set_bind_address(testsupport::OwnLoopbackAddress());
        nx_system_initialize();
        ASSERT_EQ(nx_packet_pool_create(&pool_, "main pool", kPayload, pool_memory_, sizeof pool_memory_),
                  NX_SUCCESS);
        // No address yet, as before DHCP.
        ASSERT_EQ(nx_ip_create(&ip_, "NetX IP Instance 0", 0, 0, &pool_, fake_driver, ip_stack_,
                               sizeof ip_stack_, 4),
                  NX_SUCCESS);
        nx_igmp_enable(&ip_);
        g_ip = &ip_;
        txhost::start_scheduler();
        // Lets the start-up work finish, so that the initialise and enable requests are in
        // g_requests before a test looks.
        txhost::run_until_idle();
    }
};

} // namespace

TEST_F(LinkDriverTest, TheDriverInitialisesAndEnablesTheLinkAndHearsOfGroupsAndStatusQueries)
{
    EXPECT_EQ(g_requests, (std::vector<std::string>{"1", "2"}));
    txhost::with_cpu(
        []
        {
            EXPECT_EQ(nx_igmp_multicast_join(g_ip, 0xEFFFFFFAu), NX_SUCCESS);
            EXPECT_EQ(nx_igmp_multicast_leave(g_ip, 0xEFFFFFFAu), NX_SUCCESS);
        });
    // 01:00:5E:7F:FF:FA, the group's MAC address.
    const std::string mac = std::to_string(0x0100) + ":" + std::to_string(0x5E7FFFFA);
    // The MAC takes the group's low 23 bits: 0xEFFFFFFA gives 0x7FFFFA, added to 0x5E000000. The
    // texts are decimal, so the entry for the join reads "8 256:1585446906".
    EXPECT_EQ(g_requests, (std::vector<std::string>{"1", "2", "8 " + mac, "9 " + mac}));
    EXPECT_EQ(ip_.nx_ip_igmp_groups_joined, 0u);
}

TEST_F(LinkDriverTest, StatusCheckFollowsTheDriversLinkAndTheAddressAndWaitsInTicks)
{
    spawn(&g_thread, "thread 0", check_states, 0, 3);
    txhost::advance(5);
    g_link = 1; // the PHY reports the link up within the wait
    // Enough for both waits: the link is seen by tick 6 and the address check gives up 10 ticks
    // later, at 16 at the latest, well before 25.
    txhost::advance(20);
    ASSERT_EQ(g_log.size(), 3u);
    EXPECT_EQ(g_log[0].rfind("link 0 at ", 0), 0u) << g_log[0];
    // "link 0 at " is ten characters long, so the tick starts at index 10.
    const ULONG link_at = std::stoul(g_log[0].substr(10));
    EXPECT_GE(link_at, 5u);
    EXPECT_LE(link_at, 6u);
    // No address: the wait runs out after 10 ticks with a non-zero status.
    EXPECT_EQ(g_log[1],
              "address " + std::to_string(NX_NOT_SUCCESSFUL) + " at " + std::to_string(link_at + 10));
    EXPECT_EQ(g_log[2], "initialised 0");
    // Command 10 is NX_LINK_GET_STATUS. The enable request had already set nx_ip_driver_link_up,
    // so the wait until tick 5 shows that the check asks the driver and does not rely on that
    // flag.
    EXPECT_NE(std::find(g_requests.begin(), g_requests.end(), "10"), g_requests.end());
    // An address set later resolves it at once.
    txhost::with_cpu(
        []
        {
            nx_ip_address_set(g_ip, 0x7F000001u, 0xFF000000u);
            ULONG actual = 0;
            EXPECT_EQ(nx_ip_status_check(g_ip, NX_IP_ADDRESS_RESOLVED, &actual, NX_NO_WAIT), NX_SUCCESS);
            EXPECT_TRUE(actual & NX_IP_ADDRESS_RESOLVED);
        });
}

namespace
{

NX_IP* s_pinger = nullptr;
std::vector<std::string> g_pings;
ULONG s_start = 0;

void ping_own_address(ULONG_PTR)
{
    NX_PACKET* answer = nullptr;
    const ULONG own = s_pinger->nx_ip_address;
    // 11 is the length of the text without its terminating zero. The cast is needed because the
    // call takes a non-const pointer.
    UINT st = nx_icmp_ping(s_pinger, own, const_cast<char*>("TRACE-ROUTE"), 11, &answer, 500);
    std::string line = "echo " + std::to_string(st) + " after " + std::to_string(tx_time_get() - s_start);
    if (answer != nullptr)
    {
        line += " '" + std::string(reinterpret_cast<char*>(answer->nx_packet_prepend_ptr), answer->nx_packet_length) +
                "' from " + nxhost::format_address(answer->nx_packet_ip_source);
        // The answer belongs to the caller, and the next ping reuses the pointer, so it is
        // released first.
        nx_packet_release(answer);
    }
    g_pings.push_back(line);
    st = nx_icmp_ping(s_pinger, own, nullptr, 0, &answer, 500);
    // A null answer is logged as 99, because 0 is the correct length of an empty echo.
    g_pings.push_back("empty " + std::to_string(st) + " " + std::to_string(answer ? answer->nx_packet_length : 99));
    if (answer != nullptr)
        nx_packet_release(answer);
}

} // namespace

// The instance's own address is answered by the stack itself, wherever that address lives (the
// configured address of a sign is on no interface of the host): at once, with the echo's data.
TEST_F(NetstackTest, AnEchoToTheInstancesOwnAddressIsAnsweredByTheStack)
{
    const ULONG own = 0x0ACE9451; // 10.206.148.81, on no interface of this host
    txhost::with_cpu([&] { nx_ip_address_set(&ip_, own, 0xFFFFFF00u); });
    s_pinger = &ip_;
    g_pings.clear();
    const ULONG sent = ip_.nx_ip_pings_sent;
    txhost::with_cpu([] { s_start = tx_time_get(); });
    TX_THREAD thread{};
    spawn(&thread, "pinger", ping_own_address, 0, 3);
    // Each ping may wait 500 ticks but only 10 pass here, so two log entries mean that neither ran
    // into its time-out.
    txhost::advance(10);
    ASSERT_EQ(g_pings.size(), 2u);
    EXPECT_EQ(g_pings[0], "echo 0 after 0 'TRACE-ROUTE' from 10.206.148.81");
    EXPECT_EQ(g_pings[1], "empty 0 0");
    // The instance is both ends of the exchange, so each of the two pings counts once as sent,
    // received, responded to and answered.
    EXPECT_EQ(ip_.nx_ip_pings_sent - sent, 2u);
    EXPECT_EQ(ip_.nx_ip_pings_received, 2u);
    EXPECT_EQ(ip_.nx_ip_pings_responded_to, 2u);
    EXPECT_EQ(ip_.nx_ip_ping_responses_received, 2u);
    EXPECT_EQ(ip_.nx_ip_ping_timeouts, 0u);
    EXPECT_TRUE(nxhost::refusal_lines().empty()) << "nothing was sent towards the host";
}
