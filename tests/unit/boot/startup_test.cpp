// The small routines of the start-up file and the shared buffers, case by case:
// strncmp_insensitive over exactly n bytes, the flash time-stamp hooks (a stamp handed out
// once, the formatter's buffer size and the 0xFFFFFFFF time, checked against Python's datetime
// values), the buffers' borrow and return from threads, from outside thread context and from a
// timer callback, and buffer 1 held as the files' lock for one stretch of work.
#include "boot_support.h"

#include <cstring>

using namespace boot_test;

namespace
{

using StartupTest = BootUnitTest;

} // namespace

TEST(StrncmpInsensitive, ComparesExactlyNBytesFoldingOnlyAsciiCapitals)
{
    struct Case
    {
        const char* a;
        const char* b;
        int n;
        int expected;
    };
    // Both texts hold at least n readable bytes (past their terminator where n is larger).
    const Case cases[] = {
        {"Content-Length", "content-length", 14, 0},
        {"CONTENT-LENGTH", "content-length", 14, 0},
        {"Content-Length", "Content-Type..", 14, 1},
        {"Content-Length", "Content-Type..", 8, 0}, // "Content-" alike
        {"abc", "abd", 3, 1},
        {"abc", "abd", 2, 0},
        {"abc", "xyz", 0, 0},
        {"abc", "xyz", -1, 0},
        {"abc", "xyz", -100, 0},
        {"ab\0X", "AB\0x", 4, 0}, // the terminator does not stop it
        {"ab\0X", "ab\0Y", 4, 1},
        {"ab\0X", "ab\0Y", 3, 0},
        {"[", "{", 1, 1},       // 0x5B and 0x7B: not letters
        {"@", "`", 1, 1},       // 0x40 and 0x60
        {"\xC4", "\xE4", 1, 1}, // only ASCII capitals fold
        {"Z", "z", 1, 0},
        {"A", "a", 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " n=" + std::to_string(c.n));
        EXPECT_EQ(strncmp_insensitive(c.a, c.b, c.n), c.expected);
        EXPECT_EQ(strncmp_insensitive(c.b, c.a, c.n), c.expected);
    }
}

// A stored stamp is handed out exactly once; then the clock's UTC time (the virtual clock starts
// at kEpoch with no zone offset). Through the monitor's flash: the first file stored after the
// stamp carries it, the next one the clock's time.
TEST_F(StartupTest, TheTimeGetterHandsOutAStoredStampOnce)
{
    const uint32_t kStamp = 1234567890;
    uint32_t first = 0, second = 0, third = 0;
    txhost::with_cpu(
        [&]
        {
            g_ExternalTimeStamp = kStamp;
            first = tfs_time_getter();
            second = tfs_time_getter();
            third = tfs_time_getter();
        });
    EXPECT_EQ(first, kStamp);
    EXPECT_NEAR(static_cast<double>(second), static_cast<double>(kEpoch), 5.0);
    EXPECT_NEAR(static_cast<double>(third), static_cast<double>(kEpoch), 5.0);
    EXPECT_EQ(g_ExternalTimeStamp, 0u);

    txhost::with_cpu(
        []
        {
            g_ExternalTimeStamp = 1234567890;
            testsupport::PutFlashFile("ONE.TXT", "one", "");
            testsupport::PutFlashFile("TWO.TXT", "two", "");
        });
    EXPECT_EQ(FlashTime("ONE.TXT"), kStamp);
    EXPECT_NEAR(static_cast<double>(FlashTime("TWO.TXT")), static_cast<double>(kEpoch), 5.0);
}

// "%02d/%02d/%04d %02d:%02d\n" of the UTC time when the buffer holds 18 bytes or more and the
// time is not 0xFFFFFFFF; an empty text otherwise. Expected texts from Python's datetime.
TEST_F(StartupTest, TheTimeFormatterNeedsEighteenBytesAndARealTime)
{
    struct Case
    {
        uint32_t seconds;
        int size;
        const char* expected;
    };
    const Case cases[] = {
        {0, 18, "01/01/1970 00:00\n"},
        {1772366400, 18, "03/01/2026 12:00\n"},
        {1772366400, 64, "03/01/2026 12:00\n"},
        {1772366400, 17, ""},
        {1772366400, 1, ""},
        {0x7FFFFFFFu, 18, "01/19/2038 03:14\n"},
        {0x80000000u, 18, "01/19/2038 03:14\n"},
        {0xFFFFFFFEu, 18, "02/07/2106 06:28\n"},
        {0xFFFFFFFFu, 64, ""},
        {0xFFFFFFFFu, 17, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.seconds) + " size " + std::to_string(c.size));
        char buffer[65];
        memset(buffer, 'x', sizeof buffer);
        char* result = nullptr;
        txhost::with_cpu([&] { result = tfs_time_formatter(c.seconds, buffer, c.size); });
        EXPECT_EQ(result, buffer);
        EXPECT_EQ(std::string(buffer, strnlen(buffer, static_cast<size_t>(c.size))), c.expected);
        EXPECT_EQ(buffer[c.size], 'x') << "nothing past the size";
    }
}

namespace
{

// A kernel thread that takes buffers 2 and 3 and holds them until told to give them back.
struct Holder
{
    TX_THREAD thread;
    volatile bool holding = false;
    volatile bool release = false;
    volatile bool done = false;
    uint8_t* pBuffer2 = nullptr;
    uint8_t* pBuffer3 = nullptr;
    int put2 = -1, put3 = -1;

    static void Entry(ULONG_PTR input)
    {
        Holder* h = reinterpret_cast<Holder*>(input);
        h->pBuffer2 = GetBuffer2();
        h->pBuffer3 = GetBuffer3();
        h->holding = true;
        while (!h->release)
            tx_thread_sleep(1);
        h->put2 = PutBuffer2();
        h->put3 = PutBuffer3();
        h->done = true;
    }
};

// A kernel thread that waits for buffer 3.
struct Waiter
{
    TX_THREAD thread;
    volatile bool done = false;
    uint8_t* pBuffer3 = nullptr;
    int put3 = -1;

    static void Entry(ULONG_PTR input)
    {
        Waiter* w = reinterpret_cast<Waiter*>(input);
        w->pBuffer3 = GetBuffer3();
        w->put3 = PutBuffer3();
        w->done = true;
    }
};

struct TimerProbe
{
    TX_TIMER timer;
    volatile bool fired = false;
    uint8_t* pBuffers[4] = {reinterpret_cast<uint8_t*>(1), reinterpret_cast<uint8_t*>(1),
                            reinterpret_cast<uint8_t*>(1), reinterpret_cast<uint8_t*>(1)};

    static void Expire(ULONG_PTR input)
    {
        TimerProbe* p = reinterpret_cast<TimerProbe*>(input);
        p->pBuffers[0] = GetBuffer1();
        p->pBuffers[1] = GetBuffer2();
        p->pBuffers[2] = GetBuffer3();
        p->pBuffers[3] = GetBuffer3_NoWait();
        p->fired = true;
    }
};

} // namespace

// Borrowing and giving back, by who calls: a thread, a thread that does not hold the buffer, code
// outside thread context, a timer callback; and buffer 3 while another thread holds it.
TEST_F(StartupTest, SharedBuffersGoOnlyToThreadsAndBackOnlyFromTheirHolder)
{
    // Outside thread context (as before the scheduler runs): every get fails at once.
    uint8_t* outside[4] = {};
    txhost::with_cpu(
        [&]
        {
            outside[0] = GetBuffer1();
            outside[1] = GetBuffer2();
            outside[2] = GetBuffer3();
            outside[3] = GetBuffer3_NoWait();
        });
    for (uint8_t* p : outside)
        EXPECT_EQ(p, nullptr);

    // In a timer callback: the same.
    static TimerProbe probe;
    txhost::with_cpu(
        []
        {
            tx_timer_create(&probe.timer, "buffer probe", TimerProbe::Expire,
                            reinterpret_cast<ULONG_PTR>(&probe), 2, 0, TX_AUTO_ACTIVATE);
        });
    ASSERT_TRUE(txhost::advance_until([] { return probe.fired; }, 100));
    for (uint8_t* p : probe.pBuffers)
        EXPECT_EQ(p, nullptr);

    // A thread that holds nothing gives nothing back.
    struct Case
    {
        const char* what;
        int (*put)(void);
    };
    const Case puts[] = {{"buffer 1", PutBuffer1}, {"buffer 2", PutBuffer2}, {"buffer 3", PutBuffer3}};
    for (const Case& c : puts)
    {
        SCOPED_TRACE(c.what);
        int result = -1;
        Run([&] { result = c.put(); });
        EXPECT_EQ(result, 0);
    }

    // Another thread holds buffers 2 and 3.
    static Holder holder;
    txhost::with_cpu(
        []
        {
            tx_thread_create(&holder.thread, "buffer holder", Holder::Entry,
                             reinterpret_cast<ULONG_PTR>(&holder), nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    ASSERT_TRUE(txhost::advance_until([] { return holder.holding; }, 100));
    ASSERT_NE(holder.pBuffer2, nullptr);
    ASSERT_NE(holder.pBuffer3, nullptr);
    uint8_t* noWait = reinterpret_cast<uint8_t*>(1);
    int put2 = -1, put3 = -1;
    Run(
        [&]
        {
            noWait = GetBuffer3_NoWait();
            put2 = PutBuffer2();
            put3 = PutBuffer3();
        });
    EXPECT_EQ(noWait, nullptr) << "held by another thread";
    EXPECT_EQ(put2, 0) << "a put by a thread that does not hold it";
    EXPECT_EQ(put3, 0);
    // Those puts changed nothing: the holder still holds buffer 3, so a waiting get waits.
    static Waiter waiter;
    txhost::with_cpu(
        []
        {
            tx_thread_create(&waiter.thread, "buffer waiter", Waiter::Entry,
                             reinterpret_cast<ULONG_PTR>(&waiter), nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    txhost::advance(50);
    EXPECT_FALSE(waiter.done) << "GetBuffer3 waits while another thread holds it";
    holder.release = true;
    ASSERT_TRUE(txhost::advance_until([] { return holder.done && waiter.done; }, 100));
    EXPECT_EQ(holder.put2, 1);
    EXPECT_EQ(holder.put3, 1);
    EXPECT_EQ(waiter.pBuffer3, holder.pBuffer3) << "the waiter got it once it was given back";
    EXPECT_EQ(waiter.put3, 1);
    // Free again: a thread borrows and gives back each buffer.
    uint8_t* got[4] = {};
    int back[4] = {};
    Run(
        [&]
        {
            got[0] = GetBuffer1();
            back[0] = PutBuffer1();
            got[1] = GetBuffer2();
            back[1] = PutBuffer2();
            got[2] = GetBuffer3();
            back[2] = PutBuffer3();
            got[3] = GetBuffer3_NoWait();
            back[3] = PutBuffer3();
        });
    for (int i = 0; i < 4; i++)
    {
        EXPECT_NE(got[i], nullptr) << i;
        EXPECT_EQ(back[i], 1) << i;
    }
}

// Buffer 1 held as the files' lock for a stretch of work: another thread waits for it while the
// stretch runs and gets it as soon as the stretch is over; a stretch inside another (a file
// written by a writer that holds the lock already) keeps it held until the outer one ends.
TEST_F(StartupTest, ABufferOneLockHoldsTheBufferForItsScopeOnly)
{
    struct Step
    {
        const char* what;
        bool bNested;
    };
    const Step steps[] = {{"one stretch", false}, {"a stretch inside another", true}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        static volatile int nPhase;
        static volatile bool bWaiterGot;
        static bool bNested;
        nPhase = 0;
        bWaiterGot = false;
        bNested = step.bNested;
        struct Worker
        {
            static void Entry(ULONG_PTR)
            {
                {
                    CBuffer1Lock outer;
                    if (bNested)
                    {
                        CBuffer1Lock inner;
                    }
                    nPhase = 1; // the inner stretch is over, the outer one holds on
                    while (nPhase == 1)
                        tx_thread_sleep(1);
                }
                nPhase = 3;
                for (;;)
                    tx_thread_sleep(100);
            }
        };
        struct Other
        {
            static void Entry(ULONG_PTR)
            {
                if (GetBuffer1() != nullptr)
                {
                    bWaiterGot = true;
                    PutBuffer1();
                }
            }
        };
        static TX_THREAD worker, other;
        txhost::with_cpu(
            []
            {
                tx_thread_create(&worker, "lock worker", Worker::Entry, 0, nullptr, 0, 20, 20,
                                 TX_NO_TIME_SLICE, TX_AUTO_START);
            });
        ASSERT_TRUE(txhost::advance_until([] { return nPhase == 1; }, 100));
        txhost::with_cpu(
            []
            {
                tx_thread_create(&other, "lock waiter", Other::Entry, 0, nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                                 TX_AUTO_START);
            });
        txhost::advance(50);
        EXPECT_FALSE(bWaiterGot) << "held while the outer stretch runs";
        nPhase = 2;
        ASSERT_TRUE(txhost::advance_until([] { return nPhase == 3 && bWaiterGot; }, 100))
            << "given back when the stretch ends";
        txhost::with_cpu(
            []
            {
                tx_thread_terminate(&worker);
                tx_thread_delete(&worker);
                tx_thread_terminate(&other);
                tx_thread_delete(&other);
            });
    }
}
