// The kernel's host side: descriptors watched by the idle loop, and the threads' own stacks
// (dropped without unwinding when a thread is terminated, a guard page below each).
#include "file_tools.h"
#include "kernel_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace
{

TX_THREAD g_threads[3];
txhost::WaitQueue g_queue;
TX_SEMAPHORE g_never;

void waits_for_input(ULONG_PTR)
{
    const UINT status = txhost::wait_on(g_queue, 100, TX_NOT_AVAILABLE);
    note("woke " + std::to_string(status) + "@" + std::to_string(tx_time_get()));
}

class HostIoTest : public KernelTest
{
public:
    void TearDown() override
    {
        KernelTest::TearDown();
        for (int fd : fds_)
            ::close(fd);
    }
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

} // namespace

TEST_F(HostIoTest, PipeInputIsSeenBeforeVirtualTimeMovesOnAndWakesAWaitingThread)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    g_queue = {};
    spawn(&g_threads[0], "reader", waits_for_input, 0, 5);
    const int id = txhost::io_watch_add(p[0], EPOLLIN,
                                        [fd = p[0]](uint32_t events)
                                        {
                                            char buf[16];
                                            const ssize_t n = ::read(fd, buf, sizeof buf);
                                            note("input " + std::string(buf, n > 0 ? size_t(n) : 0) +
                                                 ((events & EPOLLIN) != 0 ? " in" : ""));
                                            txhost::wake_one(g_queue);
                                        });
    ASSERT_GE(id, 0);
    start();
    txhost::run_until_idle();
    txhost::advance(10);
    EXPECT_TRUE(trace().empty());
    ASSERT_EQ(::write(p[1], "ab", 2), 2);
    txhost::advance(50);
    EXPECT_EQ(trace(), (std::vector<std::string>{"input ab in", "woke 0@10"}));
    txhost::io_watch_remove(id);
}

namespace
{
TX_TIMER g_every_tick;
int g_tick_work = 0;
} // namespace

// With a timer on every tick the CPU never idles long enough to jump: input that is there when
// time is asked to move on is still taken before the first tick, and input that comes later
// is taken on a later pass.
TEST_F(HostIoTest, PipeInputIsSeenAtOnceWhileTheCpuHasWorkOnEveryTick)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    g_tick_work = 0;
    ASSERT_EQ(tx_timer_create(&g_every_tick, "every tick", [](ULONG_PTR) { g_tick_work++; }, 0, 1, 1,
                              TX_AUTO_ACTIVATE),
              TX_SUCCESS);
    const int id = txhost::io_watch_add(p[0], EPOLLIN,
                                        [fd = p[0]](uint32_t)
                                        {
                                            char buf[16];
                                            const ssize_t n = ::read(fd, buf, sizeof buf);
                                            note(note_at("input " + std::string(buf, n > 0 ? size_t(n) : 0)));
                                        });
    ASSERT_GE(id, 0);
    start();
    txhost::advance(30);
    EXPECT_EQ(g_tick_work, 30);
    for (const char* text : {"a", "b"})
    {
        const ULONG before = tx_time_get();
        ASSERT_EQ(::write(p[1], text, 1), 1);
        txhost::advance(25);
        EXPECT_EQ(trace().back(), "input " + std::string(text) + "@" + std::to_string(before));
    }
    EXPECT_EQ(trace().size(), 2u);
    txhost::io_watch_remove(id);
    tx_timer_delete(&g_every_tick);
}

TEST_F(HostIoTest, RegularFileCountsAsAlwaysReadyAndItsWatchCanEndItself)
{
    std::string path = testsupport::ScratchRoot() + "/kernel-io-XXXXXX";
    const int fd = keep(::mkstemp(path.data()));
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    static int calls;
    static int id;
    static std::string got;
    calls = 0;
    got.clear();
    id = txhost::io_watch_add(fd, EPOLLIN,
                              [fd](uint32_t)
                              {
                                  calls++;
                                  char buf[4];
                                  const ssize_t n = ::read(fd, buf, sizeof buf);
                                  if (n > 0)
                                      got.append(buf, size_t(n));
                                  else
                                      txhost::io_watch_remove(id); // end of the file
                              });
    ASSERT_GE(id, 0);
    start();
    txhost::advance(20);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(calls, 4) << "three reads of data, one at the end of the file";
    txhost::advance(20);
    EXPECT_EQ(calls, 4) << "the watch ended itself";
    EXPECT_EQ(txhost::io_watch_add(-1, EPOLLIN, [](uint32_t) {}), -1);
}

namespace
{
std::atomic<bool> g_waiting{false};
std::atomic<bool> g_written{false};
std::atomic<ULONG> g_wait_start{0};

// Waits ten ticks for input, again while none was written.
void waits_briefly_for_input(ULONG_PTR)
{
    for (;;)
    {
        g_wait_start = tx_time_get();
        g_waiting = true;
        const UINT status = txhost::wait_on(g_queue, 10, TX_NOT_AVAILABLE);
        g_waiting = false;
        if (status == TX_SUCCESS)
        {
            note("woke by the input");
            return;
        }
        if (g_written)
        {
            note("timed out with the input there");
            return;
        }
    }
}
} // namespace

// In real time the host may hold the controller's process off (other work has the processors)
// while a peer answers: the answer came before the ticks missed meanwhile, and a board would
// have taken it in its interrupt before them. Here the host is held off in a poller, right after
// the input is written within the wait and long past the wait's end.
TEST_F(HostIoTest, InputThatCameWhileTheHostHeldUsOffComesBeforeTheTicksMissedMeanwhile)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    keep(p[0]);
    keep(p[1]);
    g_queue = {};
    g_waiting = false;
    g_written = false;
    txhost::set_time_mode(txhost::TimeMode::Real);
    spawn(&g_threads[0], "reader", waits_briefly_for_input, 0, 5);
    const int id = txhost::io_watch_add(p[0], EPOLLIN,
                                        [fd = p[0]](uint32_t)
                                        {
                                            char buf[16];
                                            [[maybe_unused]] const ssize_t n = ::read(fd, buf, sizeof buf);
                                            txhost::wake_one(g_queue);
                                        });
    ASSERT_GE(id, 0);
    txhost::poll_hook_add(
        [fd = p[1]]
        {
            // No tick runs while a poller does: a wait seen here before its last tick has not
            // ended yet.
            if (g_written || !g_waiting || tx_time_get() >= g_wait_start + 9)
                return false;
            g_written = ::write(fd, "x", 1) == 1;
            ::usleep(300 * 1000);
            return false;
        });
    start();
    txhost::run_real_time_for(80);
    EXPECT_EQ(trace(), (std::vector<std::string>{"woke by the input"}));
    txhost::io_watch_remove(id);
}

namespace
{

struct NotesWhenUnwound
{
    ~NotesWhenUnwound() { note("unwound"); }
};

void blocks_holding_an_object(ULONG_PTR)
{
    NotesWhenUnwound guard;
    note("holding");
    tx_semaphore_get(&g_never, TX_WAIT_FOREVER);
    note("never");
}

void terminates_self(ULONG_PTR)
{
    NotesWhenUnwound guard;
    tx_thread_terminate(&g_threads[1]);
    note("never");
}

void terminates_the_other(ULONG_PTR)
{
    note("terminate " + std::to_string(tx_thread_terminate(&g_threads[0])));
    note("delete " + std::to_string(tx_thread_delete(&g_threads[0])));
}

} // namespace

TEST_F(HostIoTest, TerminatedThreadsStacksAreDroppedWithoutUnwinding)
{
    tx_semaphore_create(&g_never, "never", 0);
    spawn(&g_threads[0], "holder", blocks_holding_an_object, 0, 5);
    spawn(&g_threads[1], "self", terminates_self, 0, 6);
    spawn(&g_threads[2], "other", terminates_the_other, 0, 7);
    start();
    txhost::run_until_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"holding", "terminate 0", "delete 0"}));
    UINT state = 0;
    tx_thread_info_get(&g_threads[1], nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(state, TX_TERMINATED);
}

namespace
{

int recurse(int depth)
{
    volatile char frame[2048];
    frame[0] = static_cast<char>(depth);
    if (depth > (1 << 30))
        return 0;
    return recurse(depth + 1) + frame[0];
}

void overflows(ULONG_PTR) { note(std::to_string(recurse(0))); }

} // namespace

TEST_F(HostIoTest, StackOverflowIsACrashNotCorruption)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            spawn(&g_threads[0], "deep", overflows, 0, 5);
            start();
            txhost::run_until_idle();
        },
        "");
}
