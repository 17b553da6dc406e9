// The firmware's binding to the monitor: filling the table, the lock around each service, the
// lock modes, the header accessors and the variadic console print.
#include "monitor_fixture.h"

#include <cstring>
#include <functional>

namespace
{

// The two lock callbacks count into these, so equal counts mean each lock taken was given back.
// They run on across calls, so a test that expects an exact count must zero them after its own
// preparation, which takes the lock too.
int g_locks = 0;
int g_unlocks = 0;
int lock_counter()
{
    g_locks++;
    return 0;
}
int unlock_counter()
{
    g_unlocks++;
    return 0;
}

struct EntryCall
{
    long command;
    void* arg1;
    void* arg2;
    void* arg3;
};
std::vector<EntryCall> g_entry_calls;
// Records the request and returns without filling the slot, so after a connect through it the
// table holds no service from this entry.
long recording_entry(long command, void* arg1, void* arg2, void* arg3)
{
    g_entry_calls.push_back({command, arg1, arg2, arg3});
    return 0;
}

// Run as a monitor command, this switches locking off while mon_docommand is still holding the
// lock, a moment a direct call from the test could not reach.
int disable_lock_command(int, char**)
{
    DisableMonLock();
    return 0;
}
const char* const kNoHelp[] = {"test", "", nullptr};
const monCommand kLockCommands[] = {{"disablelock", disable_lock_command, kNoHelp, 0},
                                    {nullptr, nullptr, nullptr, 0}};

} // namespace

// Binds the table to the monitor's real entry with the counting callbacks. The binding comes after
// the base SetUp, so the services called are the real ones and only the lock is replaced.
class MonitorBindingLocks : public MonitorTest
{
  public:
    void SetUp() override
    {
        MonitorTest::SetUp();
        g_locks = g_unlocks = 0;
        monConnect(monitor_entry_point(), lock_counter, unlock_counter);
    }
    void TearDown() override
    {
        // The lock mode belongs to the binding, not to this object. Putting it back here covers a
        // test that stops half way, which would otherwise leave the next one counting no locks at
        // all.
        EnableMonLock();
        MonitorTest::TearDown();
    }
};

TEST(MonitorBinding, ConnectAsksTheEntryForEveryServiceWithTheSlotAddress)
{
    g_entry_calls.clear();
    monConnect(recording_entry, nullptr, nullptr);
    ASSERT_EQ(g_entry_calls.size(), 80u);
    for (size_t i = 0; i < g_entry_calls.size(); i++)
    {
        // Services are numbered from 1: call 0 asks for command 1 and call 79 for command 80.
        EXPECT_EQ(g_entry_calls[i].command, static_cast<long>(i + 1));
        EXPECT_NE(g_entry_calls[i].arg1, nullptr);
        EXPECT_EQ(g_entry_calls[i].arg2, nullptr);
        EXPECT_EQ(g_entry_calls[i].arg3, nullptr);
        if (i > 0) // one slot per service
        {
            // The difference is taken in bytes, hence the char casts. Slots one MonServiceSlot
            // apart in command order leave no gap and no slot asked for twice.
            EXPECT_EQ(static_cast<char*>(g_entry_calls[i].arg1) -
                          static_cast<char*>(g_entry_calls[i - 1].arg1),
                      static_cast<long>(sizeof(MonServiceSlot)));
        }
    }
}

TEST_F(MonitorBindingLocks, EveryStubLocksOnceExceptTheFiveUnlockedOnes)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
        bool locked;
    };
    char buf[64];
    uint32_t id = 0;
    unsigned char ext = 0, len = 0, data[8] = {};
    struct tm t = {};
    static const char* const help[] = {"x", nullptr};
    // Static storage lets the lambdas without a capture name the table, and keeps it in existence
    // after the test has returned, since it has been handed to the monitor.
    static const monCommand table[] = {{"nothing", [](int, char**) { return 0; }, help, 0},
                                       {nullptr, nullptr, nullptr, 0}};
    // Only the lock counts are checked, not what the services return, so a case may run on
    // whatever earlier ones left: mon_tfsstat("F") comes after mon_tfsunlink("F") and need not
    // find the file. Order matters in one way: mon_addcommand comes before the mon_docommand that
    // names its command. A new stub needs a row here with its expected locking.
    const std::vector<Case> cases = {
        {"mon_com", [] { mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr); }, true},
        {"mon_putchar", [] { mon_putchar('x'); }, true},
        {"mon_getchar", [] { mon_getchar(); }, true},
        {"mon_gotachar", [] { mon_gotachar(); }, true},
        {"mon_printf", [] { mon_printf("%d", 1); }, true},
        {"mon_restart", [] { mon_restart(0); }, true},
        {"mon_getenv", [] { mon_getenv("ETHERADD"); }, true},
        {"mon_setenv", [] { mon_setenv("X", "1"); }, true},
        {"mon_tfsadd", [] { add_text("F", "x"); }, true},
        {"mon_tfsunlink", [] { mon_tfsunlink("F"); }, true},
        {"mon_tfsnext", [] { mon_tfsnext(nullptr); }, true},
        {"mon_tfsstat", [] { mon_tfsstat("F"); }, true},
        {"mon_tfsopen", [&] { mon_tfsopen("RW7305916.EXE", TFS_OPEN_COPY, buf); }, true},
        {"mon_tfsopen_within", [&] { mon_tfsopen_within("F", TFS_OPEN_COPY, buf, sizeof buf); }, true},
        {"mon_tfsipmod", [] { mon_tfsipmod("F", "x", 0, 1); }, true},
        {"mon_tfsctrl", [] { mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0); }, true},
        {"mon_addcommand", [] { mon_addcommand(table); }, true},
        {"mon_docommand", [] { mon_docommand("nothing", 0); }, true},
        {"mon_pioset", [] { mon_pioset(0, 18); }, true},
        {"mon_pioclr", [] { mon_pioclr(0, 18); }, true},
        {"mon_appexit", [] { mon_appexit(0); }, true},
        {"mon_version", [] { mon_version(); }, true},
        {"mon_gettime", [&] { mon_gettime(&t); }, true},
        {"mon_settime", [&] { mon_settime(&t); }, true},
        {"mon_cominit", [] { mon_cominit(0, 115200, 8, 0x1121); }, true},
        {"mon_address", [] { mon_address(); }, true},
        {"mon_progepld", [] { mon_progepld("NONE.RBF"); }, true},
        {"mon_gettemp", [] { mon_gettemp(); }, true},
        {"mon_setdcr", [] { mon_setdcr(0xC0, 1); }, true},
        {"mon_getdcr", [] { mon_getdcr(0xC6); }, true},
        {"mon_enawatchdog", [] { mon_enawatchdog(0); }, true},
        {"mon_mrvversion", [] { mon_mrvversion(); }, true},
        {"mon_enads", [] { mon_enads(0); }, true},
        {"mon_readnwriteCS3", [] { mon_readnwriteCS3(1, 0); }, true},
        {"mon_caninit", [&] { mon_caninit(1, 6, 200, &id); }, true},
        {"mon_cantx", [&] { mon_cantx(0x42101, 0, 8, data); }, true},
        {"mon_canrx", [&] { mon_canrx(&id, &ext, &len, data); }, true},
        {"mon_tfschange", [] { mon_tfschange(2); }, true},
        {"mon_getCS3ptr", [] { mon_getCS3ptr(); }, true},
        {"mon_watchdog", [] { mon_watchdog(); }, false},
        {"mon_watchdog2", [] { mon_watchdog2(); }, false},
        {"mon_bbc", [] { mon_bbc("file", 1); }, false},
        {"mon_profiler", [] { mon_profiler(nullptr); }, false},
        {"mon_memtrace", [] { mon_memtrace("text"); }, false},
    };
    for (const Case& c : cases)
    {
        g_locks = g_unlocks = 0;
        c.call();
        EXPECT_EQ(g_locks, c.locked ? 1 : 0) << c.name;
        EXPECT_EQ(g_unlocks, c.locked ? 1 : 0) << c.name;
    }
}

TEST_F(MonitorBindingLocks, LockModeTwoSkipsTheFirstLockAndEveryLaterOneUntilEnabled)
{
    DisableMonLock();
    mon_address();
    EXPECT_EQ(g_locks, 0);
    EXPECT_EQ(g_unlocks, 0);
    // Two more stubs, one of them the variadic print: a mode that skipped just one lock would show
    // here.
    mon_gettemp();
    mon_printf("x");
    EXPECT_EQ(g_locks, 0);
    EXPECT_EQ(g_unlocks, 0);
    EnableMonLock();
    mon_address();
    // The counters have not been zeroed since SetUp, so exactly 1 also shows that enabling does
    // not make up for the skipped calls.
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
}

TEST_F(MonitorBindingLocks, DisablingInsideALockedCallStillUnlocksThatCall)
{
    mon_addcommand(kLockCommands);
    // Registering the command took the lock once itself, so the counts start again here.
    g_locks = g_unlocks = 0;
    // The lock is taken (1), the command changes the mode, and the unlock must still follow (1).
    // An unlock that went by the new mode would leave the lock held for good.
    mon_docommand("disablelock", 0);
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
    mon_address();
    // Still 1 and 1: the mode set inside the command holds for the next call, which neither locks
    // nor unlocks.
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
}

TEST(MonitorBinding, HeaderAccessorsReadBigEndianFieldsAtTheirOffsets)
{
    // A header built by hand, byte by byte.
    unsigned char h[300] = {};
    h[0] = 0x01; // header size 0x0100
    h[1] = 0x00;
    // Most significant byte first: 0x000186A0 is 1 * 65536 + 34464 = 100000. A read in the byte
    // order of a little-endian host would give another number.
    h[4] = 0x00, h[5] = 0x01, h[6] = 0x86, h[7] = 0xA0;     // size 100000
    h[8] = 0x00, h[9] = 0x40, h[10] = 0x00, h[11] = 0x52;   // flags 0x00400052
    h[20] = 0x65, h[21] = 0xE1, h[22] = 0xC1, h[23] = 0xC0; // 1709294016
    // Eleven bytes are the ten characters and the terminating null.
    std::memcpy(h + 28, "CONFIG.XML", 11);
    h[204] = 0xFF, h[205] = 0xFF, h[206] = 0xFF, h[207] = 0xFE; // -2
    // The data begins where the header size says, at 0x0100 = 256, still inside the 300 bytes.
    h[256] = 'D';
    const tfshdr* hdr = reinterpret_cast<const tfshdr*>(h);
    EXPECT_EQ(tfshdr_hdrsize(hdr), 256);
    EXPECT_EQ(tfshdr_size(hdr), 100000);
    EXPECT_EQ(tfshdr_flags(hdr), 0x00400052u);
    EXPECT_EQ(tfshdr_mtime(hdr), 1709294016u);
    EXPECT_STREQ(tfshdr_name(hdr), "CONFIG.XML");
    // The field is signed: FF FF FF FE must come out as -2, not as 4294967294.
    EXPECT_EQ(tfshdr_info(hdr), -2);
    EXPECT_EQ(tfshdr_datalen(hdr), -2); // bit 0x40 set: the second size
    EXPECT_EQ(tfshdr_data(hdr)[0], 'D');
    // Only the low flag byte changes, 0x52 to 0x12, so the length falls back to the first size
    // while the second stays -2 in the header.
    h[11] = 0x12; // without 0x40
    EXPECT_EQ(tfshdr_datalen(hdr), 100000);
    EXPECT_EQ(tfshdr_address(hdr), 0u); // not in the flash
}

TEST_F(MonitorBindingLocks, PrintfIsARealVariadicPrintf)
{
    // Drops what set-up printed, so that the comparison sees this one line.
    take_output();
    long big = 1234567890123L;
    // The values catch arguments passed on at the wrong width or sign: 4000000000 is past the
    // signed 32-bit range, and big needs more than 32 bits.
    mon_printf("%d %i %u %x %X %02X %08x %s %c %ld|", -5, 7, 4000000000u, 0xabcu, 0xabcu, 5u, 0x1234u, "str",
               'q', big);
    EXPECT_EQ(take_output(), "-5 7 4000000000 abc ABC 05 00001234 str q 1234567890123|");
}

// A copy into a buffer of a given size looks the file up and copies it under one lock: a file
// larger than the buffer (its data, or its stored bytes for a raw copy) copies nothing.
TEST_F(MonitorBindingLocks, ABoundedCopyTakesNoMoreThanItsBuffer)
{
    ASSERT_EQ(add_text("F", "0123456789"), TFS_OKAY);
    // The pointer carries the number 4, not an address. With the "c" flag it is the data length,
    // so the file stores 8 bytes but a plain copy yields 4.
    ASSERT_EQ(mon_tfsadd("C", reinterpret_cast<const char*>(uintptr_t{4}), "c",
                         reinterpret_cast<const unsigned char*>("abcdefgh"), 8),
              TFS_OKAY);
    struct Case
    {
        const char* name;
        long mode;
        uint32_t size;
        int result;
        const char* copied;
    };
    // Sizes sit on the limit: F has 10 bytes, so 10 fits and 9 is refused whole, not cut short.
    // For C a buffer of 4 holds the data (4) but not the stored bytes (8), which only the raw copy
    // asks for.
    const Case cases[] = {
        {"F", TFS_OPEN_COPY, 10, 10, "0123456789"},
        {"F", TFS_OPEN_COPY, 9, TFS_ERR_FILEFULL, ""},
        {"F", TFS_OPEN_RAW, 9, TFS_ERR_FILEFULL, ""},
        {"C", TFS_OPEN_COPY, 4, 4, "abcd"},
        {"C", TFS_OPEN_RAW, 4, TFS_ERR_FILEFULL, ""},
        {"C", TFS_OPEN_RAW, 8, 8, "abcdefgh"},
        {"NONE", TFS_OPEN_COPY, 16, TFS_ERR_NOFILE, ""},
    };
    for (const Case& c : cases)
    {
        char buf[16];
        memset(buf, '#', sizeof buf);
        g_locks = g_unlocks = 0;
        EXPECT_EQ(mon_tfsopen_within(c.name, c.mode, buf, c.size), c.result) << c.name << " " << c.size;
        const size_t n = strlen(c.copied);
        EXPECT_EQ(std::string(buf, n), c.copied) << c.name << " " << c.size;
        // No terminator is added either, as a null here would fail. For a refused copy n is 0, so
        // the first byte must be untouched.
        EXPECT_EQ(buf[n], '#') << c.name << " " << c.size << ": copied past the file or the buffer";
        EXPECT_EQ(g_locks, 1);
        EXPECT_EQ(g_unlocks, 1);
    }
}

// The null table stays connected afterwards; MonitorBindingLocks binds anew in its SetUp, and a
// test that uses services without it must do the same.
TEST(MonitorBinding, StubsBeforeConnectDoNothing)
{
    // A fresh process has no table: the first test to run here may be this one, so connect a
    // table of nulls explicitly.
    monConnect(
        [](long, void* slot, void*, void*) -> long
        {
            *static_cast<MonServiceSlot*>(slot) = nullptr;
            return 0;
        },
        nullptr, nullptr);
    // With an empty slot a stub returns null or 0, and the void ones simply return.
    EXPECT_EQ(mon_tfsstat("X"), nullptr);
    EXPECT_EQ(mon_getenv("ETHERADD"), nullptr);
    mon_watchdog();
    mon_restart(1);
    EXPECT_EQ(mon_printf("x"), 0);
}
