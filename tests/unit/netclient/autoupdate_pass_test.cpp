// The update client's first pass against a service that takes the connection and never
// answers: each exchange ends at the TCP client's time-out, SecurityInit counts a security
// error, the poll a poll error, and the poll interval falls back to 300 s, as the console's
// "xum -d autoup stat" shows.
#include "netclient_fixture.h"

#include "Managers.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tcp_client.h"

#include <string>

namespace
{

class AutoUpdatePassTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        monitor_.stdout_writer = [this](const char* data, size_t length) { console_.append(data, length); };
        ASSERT_TRUE(scratch_.Start(monitor_, "autoup-pass", "state"));
        txhost::with_cpu([] { InitBuffers(); });
    }
    void TearDown() override
    {
        scratch_.Stop();
        NetClientTest::TearDown();
    }

    MonitorSettings monitor_;
    testsupport::ScratchMonitor scratch_;
    std::string console_;
};

} // namespace

TEST_F(AutoUpdatePassTest, ASilentServiceCountsOneSecurityAndOnePollError)
{
    NetPeer peer({"tcp", address_text(), "mute:100", "mute:100"});
    const int port = peer.port();
    ASSERT_GT(port, 0);
    CWebClientManager& manager = g_WebClientManager;
    CAutoUpdateHttpHandler& handler = manager.m_AutoUpdateHttpHandler;
    CAutoUpdateHttpContext& context = manager.m_AutoUpdateHttpContext;
    manager.m_bUpdateClientEnabled = 1;
    context.UseServerURL(("http://" + address_text() + ":" + std::to_string(port) + "/httphandler/service.ashx").c_str());
    context.UseServerPort(static_cast<uint32_t>(port));
    context.UseDataCollectorId("0a1b2c3d-0000-1111-2222-333344445555");
    handler.m_pIp = &ip_;
    handler.m_pPool = &pool_;
    ASSERT_EQ(handler.SetFirmwareUsed("RW7305916"), 1);
    // A short time-out keeps the test quick; the exchange must still wait for all of it.
    const ULONG timeout = tcp_client_get_timeout();
    tcp_client_set_timeout(3);
    const uint64_t before = txhost::ticks();
    ASSERT_TRUE(run([&] { handler.Task(&context); }, 200000));
    const uint64_t elapsed = txhost::ticks() - before;
    tcp_client_set_timeout(timeout);
    // Both exchanges reached the service and waited for its answer until the time-out.
    EXPECT_NE(peer.expect("GOT "), "");
    EXPECT_NE(peer.expect("GOT "), "");
    EXPECT_GE(elapsed, 2ull * 300);
    const CAutoUpdateHttpMetrics& metrics = context.m_Metrics;
    EXPECT_EQ(metrics.m_dwSecurityErrors, 1u);
    EXPECT_EQ(metrics.m_dwPollErrors, 1u);
    EXPECT_EQ(metrics.m_dwPollInterval, 300u);
    EXPECT_EQ(handler.m_nCountdown, 300);
    console_.clear();
    txhost::with_cpu([&] { handler.PrintDetails(); });
    EXPECT_NE(console_.find("***********AutoUpdater Details***********"), std::string::npos) << console_;
    EXPECT_NE(console_.find("Poll Interval - 300\n\r"), std::string::npos) << console_;
    EXPECT_NE(console_.find("Poll Error Counter = 1\n\r"), std::string::npos) << console_;
    EXPECT_NE(console_.find("Security Error Counter = 1\n\r"), std::string::npos) << console_;
    EXPECT_NE(console_.find("File dwnld Error Counter = 0\n\r"), std::string::npos) << console_;
    manager.m_bUpdateClientEnabled = 0;
}
