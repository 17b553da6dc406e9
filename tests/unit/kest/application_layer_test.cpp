// The Kest application layer over a recording lower layer: the cursor search of the legacy
// handlers, the protocol time-out that extended commands keep alive in virtual time, and
// requests shorter than the fields a handler reads.
#include "kest_app_stack.h"

#include "Managers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kesttest::Bytes;
using kesttest::Link;
using kesttest::Stack;

class KestApplication : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        txhost::start_scheduler();
        g_Enet.m_bAuthentication = 1;
        strcpy(g_Enet.m_szPassword, "abc");
        // A port that requires login, as the data link's configuration leaves it.
        s.app.m_bAuthenticated = 0;
        s.link.m_bAuthenticated = 0;
    }
    void TearDown() override
    {
        g_Enet.m_bAuthentication = 0;
        g_Enet.m_szPassword[0] = '\0';
        txhost::reset_for_tests();
    }

    // Hands the payload up as the link does: followed by its checksum byte, in a buffer of zeros.
    Bytes Command(const Bytes& payload)
    {
        uint8_t buffer[128] = {};
        memcpy(buffer, payload.data(), payload.size());
        uint8_t sum = 0;
        for (uint8_t b : payload)
            sum = static_cast<uint8_t>(sum + b);
        buffer[payload.size()] = static_cast<uint8_t>(0 - sum);
        s.link.replies.clear();
        s.app.ProcessData(buffer, payload.size() + 1);
        return s.link.replies.empty() ? Bytes{} : s.link.replies.back();
    }
    // A plain log-in with "abc" and the time-out in seconds; the reply's status byte.
    int LogIn(uint16_t seconds)
    {
        Bytes request = {
            0x80, 0x18, 0x00, static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8), 'a', 0, 'b',
            0,    'c',  0};
        request.resize(45, 0);
        const Bytes reply = Command(request);
        return reply.size() == 8 ? reply[2] : -1;
    }
    bool LoggedIn() const { return s.app.m_bAuthenticated != 0 && s.link.m_bAuthenticated != 0; }

    Stack s;
};

} // namespace

TEST(KestFindChar, MovesBehindTheCharacterOrStopsAtTheEnd)
{
    struct Case
    {
        const char* text;
        int end; // index of the end position
        char c;
        int found;
        int cursor; // index of the cursor afterwards
    };
    const Case cases[] = {
        {"ab,cd", 4, ',', 1, 3}, // behind the character
        {",bcd", 3, ',', 1, 1},  // at the cursor itself
        {"abcd", 3, ',', 0, 3},  // not there: at the end
        {"abc,", 3, ',', 1, 3},  // at the end position: the cursor stays on it
        {"ab,c", 1, ',', 0, 1},  // beyond the end is not looked at
        {"a", 0, 'a', 1, 0},     // one position, the end itself
    };
    for (const Case& c : cases)
    {
        std::string text = c.text;
        char* cursor = text.data();
        EXPECT_EQ(CKestApplicationLayer::FindChar(&cursor, text.data() + c.end, c.c), c.found) << c.text;
        EXPECT_EQ(cursor - text.data(), c.cursor) << c.text;
    }
}

TEST_F(KestApplication, ExtendedCommandsKeepTheLoginAliveAndLegacyCommandsDoNot)
{
    ASSERT_EQ(LogIn(3), 0);
    EXPECT_TRUE(LoggedIn());
    txhost::advance(250);
    // Any extended command, supported or not, restarts the three seconds.
    EXPECT_EQ(Command({0x80, 0x40}), (Bytes{0x80, 0x00, 0x40, 0, 0, 0, 0, 0}));
    txhost::advance(250);
    EXPECT_TRUE(LoggedIn());
    EXPECT_EQ(Command({0x01}), Bytes(8, 0));
    txhost::advance(60);
    EXPECT_FALSE(s.app.m_bAuthenticated);
    EXPECT_FALSE(s.link.m_bAuthenticated) << "the time-out closes the link too";
    EXPECT_EQ(Command({0x80, 0x40}), (Bytes{0x80, 0x19, 0x40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Command({0x02}), Bytes{}) << "no answer to a legacy command while logged out";
}

TEST_F(KestApplication, ARefusedLoginLeavesTheStateAndALogOutStopsNothingButTheLogin)
{
    ASSERT_EQ(LogIn(0), 14);
    EXPECT_FALSE(LoggedIn());
    ASSERT_EQ(LogIn(2), 0);
    ASSERT_EQ(LogIn(0), 14);
    EXPECT_TRUE(LoggedIn()) << "status 14 changes nothing";
    EXPECT_EQ(Command({0x80, 0x1A}), (Bytes{0x80, 0x1A, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(s.app.m_bAuthenticated);
    EXPECT_FALSE(s.link.m_bAuthenticated);
    // The armed time-out still expires later, harmlessly.
    txhost::advance(300);
    EXPECT_FALSE(LoggedIn());
    EXPECT_EQ(LogIn(5), 0);
}

TEST_F(KestApplication, AShortRequestReadsAsZerosPastItsEnd)
{
    // An empty password: a log-in that stops after its time-out carries the all-zero form; the
    // checksum byte behind it must not count as the form's first byte.
    g_Enet.m_szPassword[0] = '\0';
    EXPECT_EQ(Command({0x80, 0x18, 0x00, 0x05, 0x00}), (Bytes{0x80, 0x18, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(LoggedIn());
    // And with a password, the same short request is refused.
    strcpy(g_Enet.m_szPassword, "abc");
    EXPECT_EQ(Command({0x80, 0x18, 0x00, 0x05, 0x00}), (Bytes{0x80, 0x18, 12, 0, 0, 0, 0, 0}));
}
