// The remote diagnostics client in a booted controller whose configuration switches it on with
// a service name outside the test's networks: its thread, timer and event flags exist, and the
// failed look-up keeps it quietly in its connect loop.
#include "firmware_fixture.h"

#include "Managers.h"
#include "XumCmd.h"
#include "kernel_jobs.h"

#include <algorithm>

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
