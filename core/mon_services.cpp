// The monitor binding: the service table, the lock modes and one stub per service.
#include "mon_services.h"

#include "byte_order.h"

#include <cstdarg>
#include <type_traits>

namespace
{

// Reaches the boot monitor through a table of function pointers that monConnect fills by asking
// the monitor's entry point for one service number after another. A stub picks its slot by number,
// casts it to that service's function type and calls it, either between MonLockTake and
// MonLockRelease or, for the watchdog and tracing services, bare. Until monConnect has run with an
// entry point the slots are null, and a stub does nothing or returns a fixed fallback. The stubs
// share the two lock callbacks and the lock mode. The tfshdr accessors at the end decode a
// header's bytes in place and take no lock.
MonEntryFn s_pMonEntry = nullptr;
int (*s_pMonLock)(void) = nullptr;
int (*s_pMonUnlock)(void) = nullptr;

// 0 lock around each call, 1 no locking, 2 skip the next lock (then 1).
int s_nMonLockMode = 0;

// Indexed by the service number itself, so slot 0 stays unused. Static storage starts out zeroed,
// which is how a stub knows its service is not bound yet.
MonServiceSlot s_MonServices[MON_SERVICE_COUNT + 1];

void MonLockTake()
{
    if (s_pMonLock == nullptr || s_nMonLockMode == 1)
        return;
    // After DisableMonLock the first take turns 2 into 1 and skips the lock; the matching release
    // then sees 1 and skips the unlock, so the pair stays balanced.
    if (s_nMonLockMode == 2)
    {
        s_nMonLockMode = 1;
        return;
    }
    // Outside thread context the lock fails at once and the call runs unlocked.
    s_pMonLock();
}

void MonLockRelease()
{
    if (s_pMonUnlock == nullptr || s_nMonLockMode == 1)
        return;
    // Mode 2 here means DisableMonLock ran between the take and this release. The lock was really
    // taken, so it is still given back below, and locking is off from then on.
    if (s_nMonLockMode == 2)
        s_nMonLockMode = 1;
    s_pMonUnlock();
}

// Nothing checks that Fn is the type of service n: a stub's function type and its service number
// have to be changed together.
template <class Fn> Fn Service(int n)
{
    return reinterpret_cast<Fn>(s_MonServices[n]);
}

// A service under the lock; before the table is bound the call does nothing and gives fallback.
template <class Fn, class... Args>
std::invoke_result_t<Fn, Args...> CallLocked(int n, std::invoke_result_t<Fn, Args...> fallback, Args... args)
{
    // Looked up before locking, so an unbound service never touches the lock. The result type
    // follows from Fn alone, which lets a plain nullptr or -1 serve as the fallback.
    Fn fn = Service<Fn>(n);
    if (fn == nullptr)
        return fallback;
    MonLockTake();
    // Kept in a local so that the lock can be released between the service's return and our own.
    const std::invoke_result_t<Fn, Args...> result = fn(args...);
    MonLockRelease();
    return result;
}

template <class Fn, class... Args> void CallLockedVoid(int n, Args... args)
{
    Fn fn = Service<Fn>(n);
    if (fn == nullptr)
        return;
    MonLockTake();
    fn(args...);
    MonLockRelease();
}

// The watchdog services and the three tracing services take no lock.
template <class Fn, class... Args> void CallUnlockedVoid(int n, Args... args)
{
    Fn fn = Service<Fn>(n);
    if (fn != nullptr)
        fn(args...);
}

const unsigned char* HdrBytes(const tfshdr* hdr)
{
    return reinterpret_cast<const unsigned char*>(hdr);
}

} // namespace

int monConnect(MonEntryFn entry, int (*lock)(void), int (*unlock)(void))
{
    // The callbacks are replaced even when entry is null; the table and the stored entry point
    // then keep what they held.
    s_pMonLock = lock;
    s_pMonUnlock = unlock;
    if (entry != nullptr)
    {
        s_pMonEntry = entry;
        // The entry point is called directly here, without the lock, and gets the address of slot
        // n to store the service in.
        for (int n = 1; n <= MON_SERVICE_COUNT; n++)
            entry(n, &s_MonServices[n], nullptr, nullptr);
    }
    return 0;
}

void DisableMonLock(void)
{
    // Set to 2 rather than 1 because the caller may be inside a locked call, whose release must
    // still unlock once.
    s_nMonLockMode = 2;
}

void EnableMonLock(void)
{
    s_nMonLockMode = 0;
}

int MonLockSuspend(void)
{
    // With locking switched off there are no counted holds to give back; the 0 makes the matching
    // MonLockResume do nothing.
    if (s_pMonLock == nullptr || s_pMonUnlock == nullptr || s_nMonLockMode != 0)
        return 0;
    // The unlock fails once the calling thread holds the lock no more (or outside a thread).
    constexpr int kMostHolds = 64;
    int nHeld = 0;
    // A zero from the unlock means one hold released. With two holds it succeeds twice, fails the
    // third time and nHeld is 2. The bound ends the loop should the unlock keep succeeding.
    while (nHeld < kMostHolds && s_pMonUnlock() == 0)
        nHeld++;
    return nHeld;
}

// Calls the lock directly, not through MonLockTake, so the lock mode cannot change how many holds
// are restored.
void MonLockResume(int nHeld)
{
    for (int i = 0; i < nHeld && s_pMonLock != nullptr; i++)
        s_pMonLock();
}

int mon_com(int command, void* arg1, void* arg2, void* arg3)
{
    if (s_pMonEntry == nullptr)
        return -1;
    MonLockTake();
    const long result = s_pMonEntry(command, arg1, arg2, arg3);
    MonLockRelease();
    return static_cast<int>(result);
}

int mon_putchar(char c)
{
    // Through unsigned char first, so that a character above 127 arrives as 128 to 255 and not as
    // a negative int where char is signed: 0xE9 goes out as 233, not -23.
    return CallLocked<MonPutcharFn>(MON_SVC_PUTCHAR, -1, static_cast<int>(static_cast<unsigned char>(c)));
}

int mon_getchar(void)
{
    return CallLocked<MonGetcharFn>(MON_SVC_GETCHAR, -1);
}

int mon_gotachar(void)
{
    return CallLocked<MonGotacharFn>(MON_SVC_GOTACHAR, 0);
}

int mon_printf(const char* format, ...)
{
    // Written out instead of using CallLocked because the service takes the started va_list, which
    // must stay valid until the call is over and be ended afterwards.
    MonPrintfFn fn = Service<MonPrintfFn>(MON_SVC_PRINTF);
    if (fn == nullptr)
        return 0;
    va_list args;
    va_start(args, format);
    MonLockTake();
    const int result = fn(format, args);
    MonLockRelease();
    va_end(args);
    return result;
}

void mon_restart(int reason)
{
    CallLockedVoid<MonRestartFn>(MON_SVC_RESTART, reason);
}

char* mon_getenv(const char* name)
{
    return CallLocked<MonGetenvFn>(MON_SVC_GETENV, nullptr, name);
}

int mon_setenv(const char* name, const char* value)
{
    return CallLocked<MonSetenvFn>(MON_SVC_SETENV, -1, name, value);
}

int mon_tfsadd(const char* name, const char* info, const char* flags, const unsigned char* data, int size)
{
    return CallLocked<MonTfsaddFn>(MON_SVC_TFSADD, TFS_ERR_IO, name, info, flags, data, size);
}

int mon_tfsunlink(const char* name)
{
    return CallLocked<MonTfsunlinkFn>(MON_SVC_TFSUNLINK, TFS_ERR_NOFILE, name);
}

// The lock covers the lookup only, not the later use of the returned header. A walk or a look
// followed by a change that must hold together belongs in mon_locked.
tfshdr* mon_tfsnext(tfshdr* previous)
{
    return CallLocked<MonTfsnextFn>(MON_SVC_TFSNEXT, nullptr, previous);
}

tfshdr* mon_tfsstat(const char* name)
{
    return CallLocked<MonTfsstatFn>(MON_SVC_TFSSTAT, nullptr, name);
}

int mon_tfsopen(const char* name, long mode, void* buffer)
{
    return CallLocked<MonTfsopenFn>(MON_SVC_TFSOPEN, TFS_ERR_NOFILE, name, mode, buffer);
}

int mon_tfsopen_within(const char* name, long mode, void* buffer, uint32_t size)
{
    // Both services are fetched raw and called under a single take below; going through
    // mon_tfsstat and mon_tfsopen would release the lock between the two.
    MonTfsstatFn stat = Service<MonTfsstatFn>(MON_SVC_TFSSTAT);
    MonTfsopenFn open = Service<MonTfsopenFn>(MON_SVC_TFSOPEN);
    if (stat == nullptr || open == nullptr)
        return TFS_ERR_NOFILE;
    MonLockTake();
    int result = TFS_ERR_NOFILE;
    if (const tfshdr* hdr = stat(name))
    {
        // A raw open is measured by the stored size, other modes by the data length. With size 100
        // and a length of 120, open is not called; a negative length is refused too, before the
        // cast could turn it into a large unsigned value.
        const int32_t length = mode == TFS_OPEN_RAW ? tfshdr_size(hdr) : tfshdr_datalen(hdr);
        result =
            length < 0 || static_cast<uint32_t>(length) > size ? TFS_ERR_FILEFULL : open(name, mode, buffer);
    }
    MonLockRelease();
    return result;
}

long mon_locked(long (*step)(void* context), void* context)
{
    if (step == nullptr)
        return 0;
    // The step's own stub calls take the lock again, so the lock callback must allow nested holds
    // by one thread.
    MonLockTake();
    const long result = step(context);
    MonLockRelease();
    return result;
}

int mon_tfsipmod(const char* name, const void* data, int offset, int size)
{
    return CallLocked<MonTfsipmodFn>(MON_SVC_TFSIPMOD, TFS_ERR_NOFILE, name, data, offset, size);
}

long mon_tfsctrl(int request, long arg1, long arg2)
{
    return CallLocked<MonTfsctrlFn>(MON_SVC_TFSCTRL, static_cast<long>(TFS_ERR_BADARG), request, arg1, arg2);
}

int mon_addcommand(const monCommand* table)
{
    return CallLocked<MonAddcommandFn>(MON_SVC_ADDCOMMAND, -1, table);
}

int mon_docommand(const char* line, int verbose)
{
    return CallLocked<MonDocommandFn>(MON_SVC_DOCOMMAND, -1, line, verbose);
}

void mon_pioset(int port, int bit)
{
    CallLockedVoid<MonPioFn>(MON_SVC_PIOSET, port, bit);
}

void mon_pioclr(int port, int bit)
{
    CallLockedVoid<MonPioFn>(MON_SVC_PIOCLR, port, bit);
}

void mon_appexit(int value)
{
    CallLockedVoid<MonAppexitFn>(MON_SVC_APPEXIT, value);
}

long mon_profiler(void* data)
{
    MonGenericFn fn = Service<MonGenericFn>(MON_SVC_PROFILER);
    return fn != nullptr ? fn(reinterpret_cast<long>(data), 0, 0, 0) : -1;
}

void mon_bbc(const char* file, int line)
{
    CallUnlockedVoid<MonGenericFn>(MON_SVC_BBC, reinterpret_cast<long>(file), static_cast<long>(line), 0L,
                                   0L);
}

void mon_memtrace(const char* text)
{
    CallUnlockedVoid<MonGenericFn>(MON_SVC_MEMTRACE, reinterpret_cast<long>(text), 0L, 0L, 0L);
}

char* mon_version(void)
{
    return CallLocked<MonVersionFn>(MON_SVC_VERSION, nullptr);
}

int mon_gettime(struct tm* time)
{
    return CallLocked<MonTimeFn>(MON_SVC_GETTIME, -1, time);
}

int mon_settime(struct tm* time)
{
    return CallLocked<MonTimeFn>(MON_SVC_SETTIME, -1, time);
}

int mon_cominit(int uart, long baud, int data_bits, int line_flags)
{
    return CallLocked<MonCominitFn>(MON_SVC_COMINIT, -1, uart, baud, data_bits, line_flags);
}

int mon_address(void)
{
    return CallLocked<MonAddressFn>(MON_SVC_ADDRESS, 0);
}

void mon_watchdog(void)
{
    CallUnlockedVoid<MonWatchdogFn>(MON_SVC_WATCHDOG);
}

int mon_progepld(const char* name)
{
    return CallLocked<MonProgepldFn>(MON_SVC_PROGEPLD, 0, name);
}

int mon_gettemp(void)
{
    return CallLocked<MonGettempFn>(MON_SVC_GETTEMP, 0);
}

void mon_setdcr(uint32_t reg, uint32_t value)
{
    CallLockedVoid<MonSetdcrFn>(MON_SVC_SETDCR, reg, value);
}

uint32_t mon_getdcr(uint32_t reg)
{
    return CallLocked<MonGetdcrFn>(MON_SVC_GETDCR, 0u, reg);
}

void mon_enawatchdog(int enable)
{
    CallLockedVoid<MonEnawatchdogFn>(MON_SVC_ENAWATCHDOG, enable);
}

char* mon_mrvversion(void)
{
    return CallLocked<MonVersionFn>(MON_SVC_MRVVERSION, nullptr);
}

int mon_enads(int value)
{
    return CallLocked<MonEnadsFn>(MON_SVC_ENADS, 0, value);
}

uint32_t mon_readnwriteCS3(int read, uint32_t value)
{
    return CallLocked<MonReadnwriteCS3Fn>(MON_SVC_READNWRITECS3, 0u, read, value);
}

int mon_caninit(int channel, int mode, int rate, void* area)
{
    return CallLocked<MonCaninitFn>(MON_SVC_CANINIT, -1, channel, mode, rate, area);
}

int mon_cantx(uint32_t id, int extended, int length, const unsigned char* data)
{
    return CallLocked<MonCantxFn>(MON_SVC_CANTX, -1, id, extended, length, data);
}

int mon_canrx(uint32_t* id, unsigned char* extended, unsigned char* length, unsigned char* data)
{
    return CallLocked<MonCanrxFn>(MON_SVC_CANRX, 0, id, extended, length, data);
}

int mon_tfschange(int query)
{
    return CallLocked<MonTfschangeFn>(MON_SVC_TFSCHANGE, 0, query);
}

uint16_t* mon_getCS3ptr(void)
{
    return CallLocked<MonGetCS3ptrFn>(MON_SVC_GETCS3PTR, nullptr);
}

void mon_watchdog2(void)
{
    CallUnlockedVoid<MonWatchdogFn>(MON_SVC_WATCHDOG2);
}

// --- Flash file header ------------------------------------------------------------------------------

uint16_t tfshdr_hdrsize(const tfshdr* hdr)
{
    // Fields are assembled from single bytes at fixed offsets, so neither the processor's byte
    // order nor the header's alignment matters: bytes 00 5C give 92.
    return get_be16(HdrBytes(hdr) + TFSHDR_HDRSIZE_OFFSET);
}

int32_t tfshdr_size(const tfshdr* hdr)
{
    // A stored value with the top bit set comes out negative, which mon_tfsopen_within relies on
    // to refuse it.
    return static_cast<int32_t>(get_be32(HdrBytes(hdr) + TFSHDR_SIZE_OFFSET));
}

uint32_t tfshdr_flags(const tfshdr* hdr)
{
    return get_be32(HdrBytes(hdr) + TFSHDR_FLAGS_OFFSET);
}

uint32_t tfshdr_mtime(const tfshdr* hdr)
{
    return get_be32(HdrBytes(hdr) + TFSHDR_MTIME_OFFSET);
}

uint32_t tfshdr_sequence(const tfshdr* hdr)
{
    return get_be32(HdrBytes(hdr) + TFSHDR_SEQUENCE_OFFSET);
}

const char* tfshdr_name(const tfshdr* hdr)
{
    return reinterpret_cast<const char*>(HdrBytes(hdr) + TFSHDR_NAME_OFFSET);
}

int32_t tfshdr_info(const tfshdr* hdr)
{
    return static_cast<int32_t>(get_be32(HdrBytes(hdr) + TFSHDR_INFO_OFFSET));
}

int32_t tfshdr_datalen(const tfshdr* hdr)
{
    return (tfshdr_flags(hdr) & TFS_FLAG_DATALEN) != 0 ? tfshdr_info(hdr) : tfshdr_size(hdr);
}

const unsigned char* tfshdr_data(const tfshdr* hdr)
{
    // Uses the size stored in the header, not a compile-time one, so a header of another length
    // still leads to its data.
    return HdrBytes(hdr) + tfshdr_hdrsize(hdr);
}

uint32_t tfshdr_address(const tfshdr* hdr)
{
    return monitor_flash_address(hdr);
}
