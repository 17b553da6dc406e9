// The service table behind the monitor's entry point: one function per service the firmware
// uses, with the types of monitor_abi.h, and a stub for every other number that says so.
#include "monitor_state.h"

#include "tx_host.h"

#include <array>
#include <atomic>
#include <utility>

namespace monhost
{

namespace
{

// Answers firmware requests by number: the entry function hands out the address of a service from
// a table, and the firmware then calls that service directly. The table is filled with reporting
// stubs first and real services over them. Most services fetch the shared monitor state on each
// call and return a fixed fallback when there is none; the board services go to the backend's
// hooks where those are set. Output pin levels and a copy of the CS3 register are kept here and
// cleared by the board reset.
constexpr int kPioPorts = 4;
constexpr int kPioBits = 32;
// Last level set for each pin, kept whether or not a backend takes pin changes, so that pio_level
// can answer. Atomic because reader and writer may be different threads.
std::atomic<bool> g_pio[kPioPorts][kPioBits];
// The board control register (CS3) when no board layer keeps it.
uint16_t g_cs3_copy = 0;

// --- Console ---------------------------------------------------------------------------------

int svc_putchar(int c)
{
    console().put(static_cast<char>(c));
    return c;
}

int svc_gotachar()
{
    return console().char_waiting() ? 1 : 0;
}

int svc_getchar()
{
    // Blocks a thread until a character comes; other flows cannot wait and get -1.
    for (;;)
    {
        // Asked before the context check, so a flow that cannot wait still gets a character that
        // is already there.
        const int c = console().get_char();
        if (c >= 0)
            return c;
        if (txhost::current_context() != txhost::Context::Thread)
            return -1;
        // Sleeps one tick between polls, which lets other threads run while this one waits.
        tx_thread_sleep(1);
    }
}

int svc_printf(const char* format, va_list args)
{
    return console().vprintf(format, args);
}

// --- Restart, environment ---------------------------------------------------------------------

void svc_restart(int reason)
{
    request_restart(MonitorRestartKind::Restart, reason);
}

void svc_appexit(int value)
{
    request_restart(MonitorRestartKind::AppExit, value);
}

char* svc_getenv(const char* name)
{
    State* s = state();
    // The cast only fits the service's declared type. The text belongs to the environment, so the
    // firmware must not write to it or free it.
    return s != nullptr ? const_cast<char*>(s->env.get(name)) : nullptr;
}

int svc_setenv(const char* name, const char* value)
{
    State* s = state();
    // Also -1 when the value was set but the file could not be written.
    return s != nullptr && s->env.set(name, value) ? 0 : -1;
}

// --- Flash file system -----------------------------------------------------------------------------

int svc_tfsadd(const char* name, const char* info, const char* flags, const unsigned char* data, int size)
{
    State* s = state();
    if (s == nullptr)
        return TFS_ERR_IO;
    // A drive short of erased room may still take the file: the add may compact it.
    const int rc = s->tfs.check_add(name, flags, size);
    // Other errors end here, before the firmware's time getter is called for nothing. A full flash
    // goes on to the add, which has the last word.
    if (rc != TFS_OKAY && rc != TFS_ERR_FLASHFULL)
        return rc;
    // The time getter is firmware code; the add checks everything again after it.
    const uint32_t mtime = tfs_stamp_time(*s);
    // The info argument carries a word in its pointer value (a size or an old info word).
    return s->tfs.add(name, static_cast<long>(reinterpret_cast<intptr_t>(info)), flags, data, size, mtime);
}

int svc_tfsunlink(const char* name)
{
    State* s = state();
    return s != nullptr ? s->tfs.unlink(name) : TFS_ERR_NOFILE;
}

tfshdr* svc_tfsnext(tfshdr* previous)
{
    State* s = state();
    return s != nullptr ? reinterpret_cast<tfshdr*>(s->tfs.next(previous)) : nullptr;
}

tfshdr* svc_tfsstat(const char* name)
{
    State* s = state();
    return s != nullptr ? reinterpret_cast<tfshdr*>(s->tfs.stat(name)) : nullptr;
}

int svc_tfsopen(const char* name, long mode, void* buffer)
{
    State* s = state();
    return s != nullptr ? s->tfs.read(name, mode, buffer) : TFS_ERR_NOFILE;
}

int svc_tfsipmod(const char* name, const void* data, int offset, int size)
{
    State* s = state();
    return s != nullptr ? s->tfs.ipmod(name, data, offset, size) : TFS_ERR_NOFILE;
}

// The two arguments are plain numbers or pointers carried in a long, depending on the request. Bad
// arguments, unknown requests and a missing state share the answer TFS_ERR_BADARG.
long svc_tfsctrl(int request, long arg1, long arg2)
{
    State* s = state();
    if (s == nullptr)
        return TFS_ERR_BADARG;
    switch (request)
    {
    case TFS_CTRL_FILECOUNT:
        // Null stands where TFS_CTRL_PREFIXCOUNT passes a name prefix, so no prefix narrows this
        // count.
        return s->tfs.count(nullptr);
    case TFS_CTRL_DEADBYTES:
        return static_cast<long>(s->tfs.dead_bytes());
    // Both requests get the same figure, as no separate volatile room is worked out here.
    case TFS_CTRL_FREEBYTES:
    case TFS_CTRL_VOLATILEROOM:
        return static_cast<long>(s->tfs.free_bytes());
    case TFS_CTRL_NEWFILEROOM:
        // Checked first because the choice below would treat any other drive number as the
        // standard drive.
        if (arg1 != TFS_DRIVE_STANDARD && arg1 != TFS_DRIVE_PROTECTED)
            return TFS_ERR_BADARG;
        return static_cast<long>(
            s->tfs.room_for_new_file(arg1 == TFS_DRIVE_PROTECTED ? TfsDrive::Protected : TfsDrive::Standard));
    case TFS_CTRL_TAKENAME:
        // Both arguments are names passed as pointers; the in-place request below differs only in
        // the extra mode it hands to take_name.
        return s->tfs.take_name(reinterpret_cast<const char*>(arg1), reinterpret_cast<const char*>(arg2));
    case TFS_CTRL_TAKENAME_INPLACE:
        return s->tfs.take_name(reinterpret_cast<const char*>(arg1), reinterpret_cast<const char*>(arg2),
                                Tfs::TakeAs::InPlace);
    case TFS_CTRL_HELDREAD:
    {
        // A long has no room for five parameters, so the caller passes the address of a filled-in
        // structure.
        const auto* held = reinterpret_cast<const TfsHeldRead*>(arg1);
        if (held == nullptr)
            return TFS_ERR_BADARG;
        return s->tfs.read_held(held->name, held->sequence, held->offset, held->buffer, held->size);
    }
    case TFS_CTRL_HOSTDISKFULL:
        return s->tfs.host_disk_full() ? 1 : 0;
    case TFS_CTRL_RECORDSIZE:
        return static_cast<long>(Tfs::record_size(arg1));
    case TFS_CTRL_DRIVEROOM:
        // The second argument is the address the result is written to, so zero is refused along
        // with an unknown drive.
        if ((arg1 != TFS_DRIVE_STANDARD && arg1 != TFS_DRIVE_PROTECTED) || arg2 == 0)
            return TFS_ERR_BADARG;
        *reinterpret_cast<TfsDriveRoom*>(arg2) =
            s->tfs.drive_room(arg1 == TFS_DRIVE_PROTECTED ? TfsDrive::Protected : TfsDrive::Standard);
        return TFS_OKAY;
    case TFS_CTRL_TIMEHOOKS:
        // Both hooks are replaced together: a caller that wants to change one must pass the other
        // again, since a zero overwrites it.
        s->time_getter = reinterpret_cast<TfsTimeGetter>(arg1);
        s->time_formatter = reinterpret_cast<TfsTimeFormatter>(arg2);
        return 0;
    case TFS_CTRL_PREFIXCOUNT:
        return s->tfs.count(reinterpret_cast<const char*>(arg1));
    case TFS_CTRL_VOLATILECOUNT:
        // Adds the counts of the two spellings; a mixed one such as "Volatile\" is not asked for.
        return s->tfs.count("VOLATILE\\") + s->tfs.count("volatile\\");
    case TFS_CTRL_STREAMHOOKS:
        s->stream_decompress = arg1;
        s->stream_compress = arg2;
        return 0;
    default:
        return TFS_ERR_BADARG;
    }
}

int svc_tfschange(int query)
{
    State* s = state();
    // Query 2 passes true to changed and other values pass false; without a state the answer is 0,
    // no change.
    return s != nullptr && s->tfs.changed(query == 2) ? 1 : 0;
}

// --- Interpreter -----------------------------------------------------------------------------------

int svc_addcommand(const monCommand* table)
{
    State* s = state();
    return s != nullptr ? s->interp.add_table(table) : -1;
}

int svc_docommand(const char* line, int)
{
    State* s = state();
    return s != nullptr ? s->interp.run(line) : -1;
}

// --- Board -------------------------------------------------------------------------------------

void set_pio(int port, int bit, bool level)
{
    // The range check guards the array alone. The backend below still receives a port or bit
    // outside it, for example port 4, and must judge it itself.
    if (port >= 0 && port < kPioPorts && bit >= 0 && bit < kPioBits)
        g_pio[port][bit].store(level);
    if (backend().pio)
        backend().pio(port, bit, level);
}

void svc_pioset(int port, int bit)
{
    set_pio(port, bit, true);
}
void svc_pioclr(int port, int bit)
{
    set_pio(port, bit, false);
}

void svc_setdcr(uint32_t reg, uint32_t value)
{
    if (backend().set_dcr)
        backend().set_dcr(reg, value);
}

uint32_t svc_getdcr(uint32_t reg)
{
    // A register reads as 0 when no backend supplies it.
    return backend().get_dcr ? backend().get_dcr(reg) : 0;
}

uint32_t svc_readnwriteCS3(int read, uint32_t value)
{
    const MonitorBoardBackend& b = backend();
    // A nonzero first argument reads and ignores the value; zero writes. The read and write hooks
    // are tested separately, so a backend should supply both or neither, or reads and writes will
    // reach different registers.
    if (read != 0)
        return b.read_cs3 ? b.read_cs3() : g_cs3_copy;
    if (b.write_cs3)
        b.write_cs3(value);
    else
        g_cs3_copy = static_cast<uint16_t>(value);
    return value;
}

uint16_t* svc_getCS3ptr()
{
    // The firmware can change the register through this pointer without a further call. With the
    // local copy, such a change shows in the next read, but no write hook runs.
    return backend().cs3_pointer ? backend().cs3_pointer() : &g_cs3_copy;
}

int svc_cominit(int uart, long baud, int bits, int flags)
{
    // Without a hook the call answers 0, as the CAN services below do.
    return backend().com_init ? backend().com_init(uart, baud, bits, flags) : 0;
}

int svc_caninit(int channel, int mode, int rate, void* area)
{
    return backend().can_init ? backend().can_init(channel, mode, rate, area) : 0;
}

int svc_cantx(uint32_t id, int extended, int length, const unsigned char* data)
{
    return backend().can_tx ? backend().can_tx(id, extended, length, data) : 0;
}

int svc_canrx(uint32_t* id, unsigned char* extended, unsigned char* length, unsigned char* data)
{
    return backend().can_rx ? backend().can_rx(id, extended, length, data) : 0;
}

int svc_progepld(const char* name)
{
    State* s = state();
    // 0 means that nothing was programmed: no state, no name, or no such file on the drive.
    if (s == nullptr || name == nullptr)
        return 0;
    const uint8_t* h = s->tfs.stat(name);
    if (h == nullptr)
        return 0;
    // Noted before the hook is tested, so the image name is known and 1 is returned even on a
    // board without a logic hook.
    s->logic_image = name;
    if (backend().program_logic)
        backend().program_logic(name, s->tfs.data_of(h), static_cast<size_t>(Tfs::data_length(h)));
    return 1;
}

// --- Settings, clock, watchdog ------------------------------------------------------------------

char* svc_version()
{
    State* s = state();
    // Points into the state's own buffer, which stays the owner of the text.
    return s != nullptr ? s->version_text.data() : nullptr;
}

char* svc_mrvversion()
{
    State* s = state();
    return s != nullptr ? s->mrv_text.data() : nullptr;
}

int svc_address()
{
    State* s = state();
    return s != nullptr ? s->settings.address : 0;
}

int svc_gettemp()
{
    State* s = state();
    return s != nullptr ? s->temperature.load() : 0;
}

int svc_gettime(struct tm* t)
{
    State* s = state();
    if (s == nullptr || t == nullptr)
        return -1;
    // The clock's local seconds are already shifted from UTC, so the conversion applies no zone of
    // its own.
    seconds_to_tm(s->rtc.local_seconds(), t);
    return 0;
}

int svc_settime(struct tm* t)
{
    State* s = state();
    if (s == nullptr || t == nullptr)
        return -1;
    // The clock runs on at the new time; -1 says its offset could not be stored for the next start.
    return s->rtc.set_local_seconds(tm_to_seconds(t)) ? 0 : -1;
}

int svc_enads(int)
{
    // Accepts the call and does nothing, where the table's stub would print a message and return
    // -1.
    return 0;
}

void svc_watchdog()
{
    if (State* s = state())
    {
        // The tick is stored before the flag, so whoever sees the flag set finds a tick at least
        // as recent as this service.
        s->wd_served_at.store(s->now_tick.load());
        s->wd_served.store(true);
    }
}

void svc_enawatchdog(int enable)
{
    State* s = state();
    if (s == nullptr)
        return;
    // Counts as a service, so a watchdog enabled after a long pause is not judged by an old tick.
    // That is why the enable flag is stored last.
    s->wd_served_at.store(s->now_tick.load());
    s->wd_served.store(true);
    s->wd_enabled.store(enable != 0);
    // Disabling also stops the timer; enabling does not start it here.
    if (enable == 0)
        tx_timer_deactivate(&s->wd_timer);
}

// --- The table -----------------------------------------------------------------------------------

template <int N> long unsupported(long, long, long, long)
{
    console().printf("unsupported monitor service %d\n", N);
    return -1;
}

using Table = std::array<MonServiceSlot, MON_SERVICE_COUNT + 1>;

// Expands to one assignment per number, from 0 up to and including MON_SERVICE_COUNT, so no slot
// is left null.
template <int... Ns> void fill_unsupported(Table& t, std::integer_sequence<int, Ns...>)
{
    ((t[Ns] = reinterpret_cast<MonServiceSlot>(static_cast<MonGenericFn>(&unsupported<Ns>))), ...);
}

// The function is converted to the service's declared type first, so a mismatch does not build.
template <class Fn> void put(Table& t, int n, Fn fn)
{
    // Slots share one function pointer type, so the caller must convert back to the service's real
    // type before calling.
    t[n] = reinterpret_cast<MonServiceSlot>(fn);
}

Table build_table()
{
    Table t{};
    // Must come before the entries below, or the stubs would overwrite them. A new service needs
    // its own put line; without one its number keeps the stub.
    fill_unsupported(t, std::make_integer_sequence<int, MON_SERVICE_COUNT + 1>{});
    put<MonPutcharFn>(t, MON_SVC_PUTCHAR, svc_putchar);
    put<MonGetcharFn>(t, MON_SVC_GETCHAR, svc_getchar);
    put<MonGotacharFn>(t, MON_SVC_GOTACHAR, svc_gotachar);
    put<MonPrintfFn>(t, MON_SVC_PRINTF, svc_printf);
    put<MonRestartFn>(t, MON_SVC_RESTART, svc_restart);
    put<MonGetenvFn>(t, MON_SVC_GETENV, svc_getenv);
    put<MonSetenvFn>(t, MON_SVC_SETENV, svc_setenv);
    put<MonTfsaddFn>(t, MON_SVC_TFSADD, svc_tfsadd);
    put<MonTfsunlinkFn>(t, MON_SVC_TFSUNLINK, svc_tfsunlink);
    put<MonTfsnextFn>(t, MON_SVC_TFSNEXT, svc_tfsnext);
    put<MonTfsstatFn>(t, MON_SVC_TFSSTAT, svc_tfsstat);
    put<MonTfsopenFn>(t, MON_SVC_TFSOPEN, svc_tfsopen);
    put<MonTfsipmodFn>(t, MON_SVC_TFSIPMOD, svc_tfsipmod);
    put<MonTfsctrlFn>(t, MON_SVC_TFSCTRL, svc_tfsctrl);
    put<MonAddcommandFn>(t, MON_SVC_ADDCOMMAND, svc_addcommand);
    put<MonDocommandFn>(t, MON_SVC_DOCOMMAND, svc_docommand);
    put<MonPioFn>(t, MON_SVC_PIOSET, svc_pioset);
    put<MonPioFn>(t, MON_SVC_PIOCLR, svc_pioclr);
    put<MonAppexitFn>(t, MON_SVC_APPEXIT, svc_appexit);
    put<MonVersionFn>(t, MON_SVC_VERSION, svc_version);
    put<MonTimeFn>(t, MON_SVC_GETTIME, svc_gettime);
    put<MonTimeFn>(t, MON_SVC_SETTIME, svc_settime);
    put<MonCominitFn>(t, MON_SVC_COMINIT, svc_cominit);
    put<MonAddressFn>(t, MON_SVC_ADDRESS, svc_address);
    put<MonWatchdogFn>(t, MON_SVC_WATCHDOG, svc_watchdog);
    put<MonProgepldFn>(t, MON_SVC_PROGEPLD, svc_progepld);
    put<MonGettempFn>(t, MON_SVC_GETTEMP, svc_gettemp);
    put<MonSetdcrFn>(t, MON_SVC_SETDCR, svc_setdcr);
    put<MonGetdcrFn>(t, MON_SVC_GETDCR, svc_getdcr);
    put<MonEnawatchdogFn>(t, MON_SVC_ENAWATCHDOG, svc_enawatchdog);
    put<MonVersionFn>(t, MON_SVC_MRVVERSION, svc_mrvversion);
    put<MonEnadsFn>(t, MON_SVC_ENADS, svc_enads);
    put<MonReadnwriteCS3Fn>(t, MON_SVC_READNWRITECS3, svc_readnwriteCS3);
    put<MonCaninitFn>(t, MON_SVC_CANINIT, svc_caninit);
    put<MonCantxFn>(t, MON_SVC_CANTX, svc_cantx);
    put<MonCanrxFn>(t, MON_SVC_CANRX, svc_canrx);
    put<MonTfschangeFn>(t, MON_SVC_TFSCHANGE, svc_tfschange);
    put<MonGetCS3ptrFn>(t, MON_SVC_GETCS3PTR, svc_getCS3ptr);
    // A second number for the same function, so either one serves the watchdog.
    put<MonWatchdogFn>(t, MON_SVC_WATCHDOG2, svc_watchdog);
    return t;
}

const Table& table()
{
    // Built on first use, once even if several threads arrive together, and constant afterwards,
    // so lookups need no lock.
    static const Table t = build_table();
    return t;
}

// For a service number, arg1 is the address of the caller's pointer, which receives the function;
// the service itself is not run. For the output sink request, arg1 is the function itself. Returns
// 0 when done and -1 when refused.
long monitor_entry(long command, void* arg1, void*, void*)
{
    if (command >= 1 && command <= MON_SERVICE_COUNT)
    {
        if (arg1 == nullptr)
            return -1;
        *static_cast<MonServiceSlot*>(arg1) = table()[static_cast<size_t>(command)];
        return 0;
    }
    if (command == MON_COM_SET_OUTPUT_SINK)
    {
        // A null arg1 stores a null sink, which sends output back to the console device.
        console().set_sink(reinterpret_cast<MonCharSink>(arg1));
        return 0;
    }
    console().printf("unsupported monitor request %ld\n", command);
    return -1;
}

} // namespace

bool pio_level(int port, int bit)
{
    // The range tests come first and stop the array access; a pin that does not exist reads as
    // low.
    return port >= 0 && port < kPioPorts && bit >= 0 && bit < kPioBits && g_pio[port][bit].load();
}

void reset_board_defaults()
{
    // Clears the remembered levels without calling the backend, so a board layer must reset its
    // own pins.
    for (auto& port : g_pio)
        for (auto& bit : port)
            bit.store(false);
    g_cs3_copy = 0;
}

} // namespace monhost

MonEntryFn monitor_entry_point(void)
{
    return &monhost::monitor_entry;
}

uint32_t monitor_flash_address(const void* p)
{
    monhost::State* s = monhost::state();
    // 0 stands for no address while the monitor has no state.
    return s != nullptr ? s->tfs.address_of(p) : 0;
}
