// The remote diagnostics client in a booted controller whose configuration switches it on with
// a service name outside the test's networks: its thread, timer and event flags exist, and the
// failed look-up keeps it quietly in its connect loop.
#include "../unit/netclient/netclient_fixture.h"
#include "firmware_fixture.h"
#include "firmware_state.h"

#include "Managers.h"
#include "XumCmd.h"
#include "kernel_jobs.h"

#include <algorithm>
#include <string>
#include <vector>

TEST_F(FirmwareTest, DiagnosticsClientStartsAndWaitsQuietlyForItsService)
{
    Options options;
    options.flash_files.push_back(
        {"CONFIG.XML",
         "<CFG type=\"16x32RGB16M.PLARN.Xum\">\r\n<DNS pri=\"0.0.0.0\" sec=\"0.0.0.0\"/>\r\n"
         "<DSC url=\"http://diagnostics.plarion.com/FynService/Diagnostics.mrvx\" client=\"ON\" cmp=\"9\"/>\r\n</CFG>",
         "p"});
    Boot(options);
    const auto objects = txhost::created_objects();
    for (const char* name :
         {"thread:Diag HTTP Tasks", "timer:Http Client Timer", "flags:DIAG_EVENT_FLAGS", "mutex:http mutex"})
        EXPECT_NE(std::find(objects.begin(), objects.end(), name), objects.end()) << name;
    CHttpDiagAppLayer& client = g_WebClientManager.m_HttpDiagAppLayer;
    UINT priority = 0;
    ASSERT_EQ(tx_thread_info_get(&client.m_Thread, nullptr, nullptr, nullptr, &priority, nullptr, nullptr, nullptr,
                                 nullptr),
              TX_SUCCESS);
    EXPECT_EQ(priority, 13u);
    const std::string before = ConsoleText();
    // The first attempt comes about 10 s after the thread starts; the look-up cannot succeed.
    ASSERT_TRUE(AdvanceUntil([&] { return (client.m_wStatusFlags & DIAG_FLAG_ADDRESS) != 0; }, 120 * 100))
        << client.m_szStatus;
    EXPECT_EQ(std::string(client.m_szStatus).rfind("DNS Error: name:!diagnostics.plarion.com!,stat:", 0), 0u)
        << client.m_szStatus;
    // It stays in the connect loop, trying again, and nothing of it reaches the consoles at
    // debug level 0.
    Advance(30 * 100);
    EXPECT_EQ(client.m_dwLastPoll, 0u);
    const std::string after = ConsoleText().substr(before.size());
    EXPECT_EQ(after.find("ULVO"), std::string::npos) << after;
    EXPECT_EQ(after.find("Poll"), std::string::npos) << after;
    // The console's view of it.
    const size_t mark = ConsoleText().size();
    char xum[] = "xum", d[] = "-d", ulvo[] = "ulvo", stat[] = "stat";
    char* argv[] = {xum, d, ulvo, stat, nullptr};
    ASSERT_TRUE(testsupport::RunInThread([&] { XumCmd(4, argv); }, 2000, {"console test", 20, false}));
    const std::string shown = ConsoleText().substr(mark);
    EXPECT_NE(shown.find("Poll Period = 30\n\r"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Status: DNS Error: name:!diagnostics.plarion.com!,stat:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Status Flags: 0x2\n\r"), std::string::npos) << shown;
}

namespace
{

std::string Hex(const std::string& text)
{
    return ToHex(Bytes(text.begin(), text.end()));
}

// Ends the scripted service (by its pid) however the test ends.
struct PeerGuard
{
    pid_t pid = -1;
    int fd = -1;
    ~PeerGuard()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            ::close(fd);
    }
};

std::string ReplyHex(const std::string& lines, const std::string& body)
{
    const std::string text =
        "HTTP/1.0 200 OK\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Hex(text);
}

} // namespace

// A schedule with a display reset and a setting to acknowledge: once the acknowledgement is
// taken, both entries reach the event log and the controller goes back to the boot monitor.
TEST_F(FirmwareTest, AnAcknowledgedResetIsLoggedAndHandsBackToTheMonitor)
{
    const std::string schedule = "<PollResponseDataset>\r\n"
                                 "<WCMDS WCID=\"2001\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>\r\n"
                                 "<WCMDS WCID=\"2002\" HT=\"16\" GT=\"4\" CMDID=\"23\" PRMS=\"1\"/>\r\n"
                                 "</PollResponseDataset>\r\n";
    std::vector<std::string> args = {"127.0.0.1", ReplyHex("", ""), ReplyHex("", ""),
                                     ReplyHex("ChangeFlag: 1\r\n", schedule), ReplyHex("", "")};
    PeerGuard peer;
    peer.pid = testsupport::SpawnPython("unit/remote/diag_peer.py", args, nullptr, &peer.fd);
    ASSERT_GT(peer.pid, 0);
    const int from = peer.fd;
    std::string output;
    auto has = [&](const std::string& text)
    {
        char buf[65536];
        pollfd p{from, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0)
        {
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0)
                break;
            output.append(buf, static_cast<size_t>(n));
        }
        return output.find(text) != std::string::npos;
    };
    for (int i = 0; i < 1000 && !has("\n"); i++)
        ::usleep(10000);
    ASSERT_EQ(output.rfind("PORT ", 0), 0u) << output;
    const int port = std::stoi(output.substr(5));

    Options options;
    options.flash_files.push_back({"CONFIG.XML",
                                   "<CFG type=\"16x32RGB16M.PLARN.Xum\">\r\n"
                                   "<DSC url=\"http://127.0.0.1/FynService/Diagnostics.mrvx\" client=\"ON\"/>\r\n</CFG>",
                                   "p"});
    Boot(options);
    // The service's own port stands in for 80 (set before the first attempt, 10 s away).
    g_WebClientManager.m_HttpDiagAppLayer.m_dwServerPort = static_cast<uint32_t>(port);
    Advance(900);
    const uint64_t end = txhost::ticks() + 6000;
    while (!RestartRequest().has_value() && txhost::ticks() < end)
    {
        NetstackTest::settle([&] { return RestartRequest().has_value(); }, 30);
        if (!RestartRequest().has_value())
            Advance(10);
    }
    ASSERT_TRUE(RestartRequest().has_value()) << output;
    EXPECT_EQ(RestartRequest()->kind, MonitorRestartKind::AppExit);
    has("");
    EXPECT_NE(output.find(Hex("DiagAction: WriteCmdAck\r\n")), std::string::npos);
    EXPECT_NE(output.find(Hex("<WCMDACK wcid=\"2001\" rc=\"")), std::string::npos);
    EXPECT_EQ(testsupport::LogCount(DIAG_LOG_TYPE, "WriteCmdAck Success"), 1);
    EXPECT_EQ(testsupport::LogCount(DIAG_LOG_TYPE, "Caddon Reset Command Issued"), 1);
}
