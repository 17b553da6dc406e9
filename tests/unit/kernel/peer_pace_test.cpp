// Virtual time beside a peer on the host: after traffic with one, the clock keeps the host's
// pace for the grace, so a peer that answers in host time meets the firmware's deadlines; with
// no traffic for that long it runs free again.
#include "kernel_fixture.h"

#include <chrono>
#include <thread>

#include <sys/epoll.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

TX_THREAD g_thread;
txhost::WaitQueue g_answer;
int g_request[2] = {-1, -1}; // the firmware's request to the peer
int g_reply[2] = {-1, -1};   // the peer's answer
UINT g_status = 0xFF;
ULONG g_answered_at = 0;
bool g_done = false;

// Sends a request, as a platform layer would, and waits up to 3 s of its time for the answer.
void asks_the_peer(ULONG_PTR)
{
    [[maybe_unused]] const ssize_t n = ::write(g_request[1], "?", 1);
    txhost::peer_traffic();
    g_status = txhost::wait_on(g_answer, 300, TX_NOT_AVAILABLE);
    g_answered_at = tx_time_get();
    g_done = true;
}

class PeerPaceTest : public KernelTest
{
  public:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(::pipe(g_request), 0);
        ASSERT_EQ(::pipe(g_reply), 0);
        g_answer = {};
        g_done = false;
    }
    void TearDown() override
    {
        KernelTest::TearDown();
        txhost::set_peer_grace_ms(0);
        for (int* p : {g_request, g_reply})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0)
                    ::close(p[i]);
    }
};

} // namespace

// The peer reads the request and answers after 50 ms of its own time. In free-running virtual
// time the 3 s wait would be over long before that; with the grace the clock waits for the
// host's and the answer comes in time, after no more controller time than the host took.
TEST_F(PeerPaceTest, PeerThatAnswersInHostTimeMeetsTheFirmwaresDeadline)
{
    txhost::set_peer_grace_ms(5000);
    std::thread peer(
        []
        {
            char c;
            if (::read(g_request[0], &c, 1) == 1)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                [[maybe_unused]] const ssize_t n = ::write(g_reply[1], "!", 1);
            }
        });
    const int id = txhost::io_watch_add(g_reply[0], EPOLLIN,
                                        [](uint32_t)
                                        {
                                            char c;
                                            if (::read(g_reply[0], &c, 1) == 1)
                                            {
                                                txhost::peer_traffic();
                                                txhost::wake_one(g_answer);
                                            }
                                        });
    ASSERT_GE(id, 0);
    spawn(&g_thread, "asker", asks_the_peer, 0, 5);
    start();
    const auto begun = Clock::now();
    EXPECT_TRUE(txhost::advance_until([] { return g_done; }, 400));
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    peer.join();
    txhost::io_watch_remove(id);
    EXPECT_EQ(g_status, TX_SUCCESS);
    EXPECT_GE(g_answered_at, 4u); // the host's 50 ms pass for the controller too
    EXPECT_LE(g_answered_at * txhost::kTickMs, static_cast<ULONG>(host_ms) + txhost::kTickMs);
    EXPECT_GT(txhost::paced_waits(), 0u);
}

namespace
{
TX_TIMER g_every_tick;
} // namespace

// Within the grace the clock never gets ahead of the host's, also while the processor has work
// on every tick; once the grace is over it runs as fast as the work allows, without a wait.
TEST_F(PeerPaceTest, ClockKeepsTheHostsPaceForTheGraceThenRunsFree)
{
    constexpr uint32_t kGraceMs = 200;
    txhost::set_peer_grace_ms(kGraceMs);
    ASSERT_EQ(tx_timer_create(
                  &g_every_tick, "every tick", [](ULONG_PTR) {}, 0, 1, 1, TX_AUTO_ACTIVATE),
              TX_SUCCESS);
    start();
    txhost::advance(5);
    const auto begun = Clock::now();
    txhost::peer_traffic();
    const ULONG from = tx_time_get();
    txhost::advance(10);
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    EXPECT_GE(host_ms + txhost::kTickMs, 10 * static_cast<int64_t>(txhost::kTickMs));
    EXPECT_EQ(tx_time_get() - from, 10u);

    // Past the grace, a minute of controller time passes without one wait for the host.
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 50));
    const uint64_t waits = txhost::paced_waits();
    txhost::advance(6000);
    EXPECT_EQ(txhost::paced_waits(), waits);
    tx_timer_delete(&g_every_tick);
}

namespace
{
// Polls a device, as a driver loop does (each register access is a preemption point), and the
// clock now and then, until the given number of ticks has passed.
void polls_a_device(ULONG_PTR ticks)
{
    const ULONG from = tx_time_get();
    while (tx_time_get() - from < ticks)
        for (int i = 0; i < 100; ++i)
            txhost::preemption_point();
    g_done = true;
}
} // namespace

// A busy processor's own work moves virtual time, but within the grace no faster than the host's
// clock: the thread's 30 ticks take at least their 300 ms of host time.
TEST_F(PeerPaceTest, BusyThreadMakesNoTickAheadOfTheHostDuringTheGrace)
{
    constexpr ULONG kTicks = 30;
    txhost::set_peer_grace_ms(60000);
    spawn(&g_thread, "busy", polls_a_device, kTicks, 5);
    start();
    const auto begun = Clock::now();
    txhost::peer_traffic();
    const ULONG from = tx_time_get();
    EXPECT_TRUE(txhost::advance_until([] { return g_done; }, 10 * kTicks));
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    const ULONG made = tx_time_get() - from;
    EXPECT_GE(made, kTicks);
    EXPECT_LE(made * txhost::kTickMs, static_cast<ULONG>(host_ms) + txhost::kTickMs)
        << "host " << host_ms << " ms";
}

// Without traffic, or with the grace turned off, virtual time never waits for the host.
TEST_F(PeerPaceTest, NoGraceWithoutTrafficOrWhenTurnedOff)
{
    txhost::set_peer_grace_ms(1000);
    start();
    txhost::advance(60000);
    EXPECT_EQ(txhost::paced_waits(), 0u);
    txhost::set_peer_grace_ms(0);
    txhost::peer_traffic();
    txhost::advance(60000);
    EXPECT_EQ(txhost::paced_waits(), 0u);
}

// A peer that has said its last ends its grace at once; traffic from another peer after it keeps
// the grace that traffic began.
TEST_F(PeerPaceTest, APeerThatIsDoneEndsOnlyItsOwnGrace)
{
    txhost::set_peer_grace_ms(60000);
    start();
    txhost::peer_done(txhost::peer_traffic());
    txhost::advance(100);
    EXPECT_EQ(txhost::paced_waits(), 0u);

    const int64_t done = txhost::peer_traffic();
    while (txhost::peer_traffic() == done) // another peer, later
    {
    }
    txhost::peer_done(done);
    txhost::advance(3);
    EXPECT_GT(txhost::paced_waits(), 0u);
}
