// Starting and stopping the monitor on a state folder, the restart record, the watchdog, the
// console reader, and the offline flash commands.
#include "monitor_state.h"

#include "tx_host.h"

#include "../../Common/General/byte_order.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace monhost
{

namespace
{

std::atomic<State*> g_state{nullptr};
std::atomic<uint64_t> g_generation{0};
MonitorBoardBackend g_backend;
std::mutex g_hook_mutex;
std::function<void(const MonitorRestartRequest&)> g_restart_hook;
std::atomic<uint8_t> g_scratch{0};

int g_reader_fd = -1;     // the console's standard input
int g_reader_watch = -1;  // its watch in the kernel's idle loop; -1 while it is not watched
int g_look_again_fd = -1; // a timer: when a terminal that was not ours is looked at again
int g_look_again_watch = -1;
int64_t g_last_input = 0; // the stamp of the console input's last traffic with its writer

constexpr const char* kFlashFile = "flash.img";
constexpr const char* kEnvFile = "monitor.env";
constexpr const char* kRtcFile = "monitor.rtc";
constexpr const char* kRestartFile = "monitor.restart";
constexpr const char* kFirmwarePlaceholder = "RW7305916.EXE";
constexpr const char* kPlaceholderText = "Firmware image placeholder of the host build.\n";

std::string path_in(const State& s, const char* name)
{
    return s.dir + "/" + name;
}

const char* kind_name(MonitorRestartKind kind)
{
    switch (kind)
    {
    case MonitorRestartKind::Restart:
        return "restart";
    case MonitorRestartKind::AppExit:
        return "appexit";
    case MonitorRestartKind::Watchdog:
        return "watchdog";
    case MonitorRestartKind::Command:
        return "command";
    }
    return "restart";
}

// The restart record: "scratch N", "kind K" (none while running), "reason R".
void save_restart_record(hostdisk::DiskFiles& files, const std::string& path, const char* kind, int reason,
                         uint8_t scratch)
{
    hostdisk::write_beside_lasting(files, path,
                                   "scratch " + std::to_string(scratch) + "\nkind " + kind + "\nreason " +
                                       std::to_string(reason) + "\n");
}

void load_restart_record(hostdisk::DiskFiles& files, const std::string& path,
                         std::optional<MonitorRestartRequest>& previous, uint8_t& scratch)
{
    previous.reset();
    scratch = 0;
    std::string text;
    if (!hostdisk::read_file(files, path, text))
        return;
    unsigned value = 0;
    int reason = 0;
    char kind[32] = "";
    if (std::sscanf(text.c_str(), "scratch %u kind %31s reason %d", &value, kind, &reason) != 3)
        return;
    scratch = static_cast<uint8_t>(value);
    const std::string k = kind;
    for (MonitorRestartKind candidate : {MonitorRestartKind::Restart, MonitorRestartKind::AppExit,
                                         MonitorRestartKind::Watchdog, MonitorRestartKind::Command})
        if (k == kind_name(candidate))
            previous = MonitorRestartRequest{candidate, reason, scratch};
}

void watchdog_timer_expired(ULONG_PTR)
{
    // Nothing to do here: the timer only makes virtual time stop at the deadline, where the
    // tick hook looks at the watchdog.
}

void watchdog_tick(uint64_t generation)
{
    State* s = state();
    if (s == nullptr || s->generation != generation)
        return;
    const uint64_t now = txhost::ticks();
    s->now_tick.store(now);
    s->rtc.note_ticks(now);
    if (!s->wd_enabled.load())
        return;
    if (s->wd_served.exchange(false))
    {
        const uint64_t deadline = s->wd_served_at.load() + kMonitorWatchdogTicks;
        s->wd_deadline.store(deadline);
        if (deadline > now)
        {
            tx_timer_deactivate(&s->wd_timer);
            tx_timer_change(&s->wd_timer, static_cast<ULONG>(deadline - now), 0);
            tx_timer_activate(&s->wd_timer);
            return;
        }
    }
    if (now >= s->wd_deadline.load())
    {
        s->wd_enabled.store(false);
        console().line("Watchdog expired: restarting");
        request_restart(MonitorRestartKind::Watchdog, 0);
    }
}

void run_monrc(State& s)
{
    const uint8_t* h = s.tfs.stat("monrc");
    if (h == nullptr)
        return;
    if ((get_be32(h + TFSHDR_FLAGS_OFFSET) & TFS_FLAG_EXEC) == 0)
    {
        console().line("monrc: not an executable script (flag e), not run");
        return;
    }
    const std::string script(reinterpret_cast<const char*>(s.tfs.data_of(h)),
                             static_cast<size_t>(Tfs::data_length(h)));
    size_t pos = 0;
    while (pos < script.size())
    {
        size_t end = script.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = script.size();
        const std::string line = script.substr(pos, end - pos);
        pos = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        s.interp.run(line.c_str());
    }
}

void stop_reader()
{
    if (g_reader_watch >= 0)
        txhost::io_watch_remove(g_reader_watch);
    if (g_look_again_watch >= 0)
        txhost::io_watch_remove(g_look_again_watch);
    if (g_look_again_fd >= 0)
        ::close(g_look_again_fd);
    g_reader_fd = g_reader_watch = g_look_again_fd = g_look_again_watch = -1;
}

void stop_running()
{
    stop_reader();
    State* s = g_state.exchange(nullptr);
    if (s == nullptr)
        return;
    tx_timer_delete(&s->wd_timer);
    s->tfs.close();
    delete s;
}

std::vector<char> zero_terminated(const std::string& text)
{
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

} // namespace

State* state()
{
    return g_state.load();
}

const MonitorBoardBackend& backend()
{
    return g_backend;
}

uint32_t tfs_stamp_time(State& s)
{
    if (s.time_getter != nullptr)
        return s.time_getter();
    return static_cast<uint32_t>(s.rtc.utc_seconds());
}

void request_restart(MonitorRestartKind kind, int reason)
{
    State* s = state();
    if (s == nullptr)
        return;
    const MonitorRestartRequest req{kind, reason, g_scratch.load()};
    bool first = false;
    {
        std::lock_guard<std::mutex> lk(s->request_mutex);
        if (!s->request)
        {
            s->request = req;
            first = true;
        }
    }
    if (first)
    {
        s->wd_enabled.store(false);
        save_restart_record(s->files, path_in(*s, kRestartFile), kind_name(kind), reason, req.scratch);
        s->rtc.save_for_restart();
        std::function<void(const MonitorRestartRequest&)> hook;
        {
            std::lock_guard<std::mutex> lk(g_hook_mutex);
            hook = g_restart_hook;
        }
        if (hook)
            hook(req);
    }
    // The controller has stopped: a thread that asked never comes back.
    if (txhost::current_context() == txhost::Context::Thread)
    {
        TX_THREAD* self = tx_thread_identify();
        for (;;)
            if (tx_thread_suspend(self) != TX_SUCCESS)
                tx_thread_sleep(1000000);
    }
}

} // namespace monhost

// --- Host API ---------------------------------------------------------------------------------------

using namespace monhost;

bool monitor_start(const MonitorSettings& settings)
{
    stop_running();
    auto s =
        std::make_unique<State>(settings.files != nullptr ? *settings.files : hostdisk::host_disk_files());
    s->settings = settings;
    s->temperature.store(settings.temperature);
    s->dir = settings.state_dir.empty() ? std::string("var") : settings.state_dir;
    console().reset(settings.stdout_writer, settings.mirror_uart_console);
    const Tfs::Report report = [](const std::string& line) { console().line(line); };

    std::error_code ec;
    std::filesystem::create_directories(s->dir, ec);
    if (!std::filesystem::is_directory(s->dir, ec))
    {
        report("monitor: cannot use the state folder " + s->dir);
        return false;
    }

    // What the previous run left: how it ended and UART0's scratch register.
    uint8_t scratch = 0;
    load_restart_record(s->files, path_in(*s, kRestartFile), s->previous, scratch);
    g_scratch.store(scratch);

    if (!s->env.load(s->files, path_in(*s, kEnvFile), report))
        s->env.set("ETHERADD", settings.etheradd.c_str());

    s->rtc.load(s->files, path_in(*s, kRtcFile), settings.virtual_epoch * 1000, report);

    if (!s->tfs.open(path_in(*s, kFlashFile), report))
        return false;
    if (s->tfs.created_fresh())
        s->tfs.add(kFirmwarePlaceholder, 0, "bE", reinterpret_cast<const uint8_t*>(kPlaceholderText),
                   static_cast<int>(std::strlen(kPlaceholderText)),
                   static_cast<uint32_t>(s->rtc.utc_seconds()));
    if (scratch & 1)
    {
        report("Defragmenting the flash file system...");
        s->tfs.defragment(report);
        g_scratch.store(scratch & ~1u);
    }
    save_restart_record(s->files, path_in(*s, kRestartFile), "none", 0, g_scratch.load());

    const std::string version =
        settings.version.empty() ? std::string(__DATE__ " " __TIME__) : settings.version;
    s->version_text = zero_terminated(version);
    s->mrv_text = zero_terminated(settings.mrv_version);
    s->generation = ++g_generation;
    s->now_tick.store(txhost::ticks());
    reset_board_defaults();

    State* running = s.release();
    g_state.store(running);
    run_monrc(*running);

    // Kernel hooks (txhost::reset_for_tests drops them; a new start adds them again).
    const uint64_t generation = running->generation;
    txhost::tick_hook_add({[generation] { watchdog_tick(generation); }, nullptr});
    txhost::poll_hook_add(
        [generation]
        {
            State* now = state();
            if (now != nullptr && now->generation == generation)
                now->rtc.save_lead_if_due();
            return false;
        });
    tx_timer_create(&running->wd_timer, "Monitor Watchdog", watchdog_timer_expired, 0, kMonitorWatchdogTicks,
                    0, TX_NO_ACTIVATE);
    return true;
}

void monitor_stop()
{
    if (State* s = state())
        s->rtc.forget_lead();
    stop_running();
    g_backend = MonitorBoardBackend{};
    {
        std::lock_guard<std::mutex> lk(g_hook_mutex);
        g_restart_hook = nullptr;
    }
    g_scratch.store(0);
    reset_board_defaults();
    console().reset(nullptr, true);
}

void monitor_power_off()
{
    State* s = state();
    if (s != nullptr)
        s->rtc.save_at_power_off();
}

void monitor_power_off_from_signal()
{
    State* s = state();
    if (s != nullptr)
        s->rtc.save_at_power_off_from_signal();
}

bool monitor_running()
{
    return state() != nullptr;
}

void monitor_set_board_backend(const MonitorBoardBackend& backend)
{
    g_backend = backend;
}

uint8_t monitor_scratch_register()
{
    return g_scratch.load();
}

void monitor_set_scratch_register(uint8_t value)
{
    g_scratch.store(value);
}

void monitor_set_temperature(int celsius)
{
    State* s = state();
    if (s != nullptr)
        s->temperature.store(celsius);
}

void monitor_set_restart_hook(std::function<void(const MonitorRestartRequest&)> hook)
{
    std::lock_guard<std::mutex> lk(g_hook_mutex);
    g_restart_hook = std::move(hook);
}

std::optional<MonitorRestartRequest> monitor_restart_request()
{
    State* s = state();
    if (s == nullptr)
        return std::nullopt;
    std::lock_guard<std::mutex> lk(s->request_mutex);
    return s->request;
}

std::optional<MonitorRestartRequest> monitor_previous_restart()
{
    State* s = state();
    return s != nullptr ? s->previous : std::nullopt;
}

namespace
{

// Typed lines run in a kernel thread of the console, as the commands of a board's console do:
// the firmware's locks (the DNS client's, the debug log's) and waits work there as in any of its
// threads. The thread lives as long as the kernel; the first typed line creates it.
constexpr UINT kConsoleThreadPriority = 10;
constexpr size_t kConsoleStackSize = 64 * 1024;
TX_THREAD g_console_thread;
std::vector<uint8_t> g_console_stack(kConsoleStackSize);
txhost::WaitQueue g_console_lines; // the thread waits here for typed lines

void console_thread_entry(ULONG_PTR)
{
    for (;;)
    {
        std::string line;
        while (console().take_line(line))
            monitor_run_line(line.c_str());
        txhost::wait_on(g_console_lines, TX_WAIT_FOREVER, TX_NOT_AVAILABLE);
    }
}

// Typed lines run once the kernel's scheduler runs: before that the firmware's set-up holds
// the CPU without the kernel knowing it.
void run_typed_lines()
{
    if (!txhost::scheduler_started())
        return;
    txhost::with_cpu(
        []
        {
            // Fails without effect while the thread exists.
            tx_thread_create(&g_console_thread, "Monitor Console", console_thread_entry, 0,
                             g_console_stack.data(), static_cast<ULONG>(g_console_stack.size()),
                             kConsoleThreadPriority, kConsoleThreadPriority, TX_NO_TIME_SLICE, TX_AUTO_START);
            txhost::wake_one(g_console_lines);
        });
}

} // namespace

void monitor_console_input(const char* data, size_t length)
{
    if (data != nullptr && length > 0)
        console().input(data, length);
    run_typed_lines();
}

namespace
{

// How long the console leaves a terminal alone once it found it in another process group's
// hands (host time).
constexpr long kLookAgainMs = 200;

// A terminal's input belongs to its foreground process group. While the program runs in the
// background of an interactive shell, what is typed there is the shell's, and a read would
// stop the program (SIGTTIN). Input that is not a terminal, or a terminal that is not the
// program's controlling one, is always the console's.
bool console_input_is_ours(int fd)
{
    if (::isatty(fd) == 0)
        return true;
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground < 0 || foreground == ::getpgrp();
}

void on_console_input(uint32_t);

void watch_console_input()
{
    if (g_reader_fd >= 0 && g_reader_watch < 0)
        g_reader_watch = txhost::io_watch_add(g_reader_fd, EPOLLIN, on_console_input);
}

// The terminal is another process group's: the console stops watching it and looks again a
// little later, so that it neither reads what is typed for the shell nor spins on it. Once
// the program is brought to the foreground (fg), the next look reads what is typed.
void look_again_later()
{
    if (g_reader_watch >= 0)
        txhost::io_watch_remove(g_reader_watch);
    g_reader_watch = -1;
    if (g_look_again_fd < 0)
    {
        g_look_again_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (g_look_again_fd < 0)
            return;
        g_look_again_watch =
            txhost::io_watch_add(g_look_again_fd, EPOLLIN,
                                 [](uint32_t)
                                 {
                                     uint64_t expirations = 0;
                                     if (::read(g_look_again_fd, &expirations, sizeof expirations) > 0)
                                         watch_console_input();
                                 });
    }
    itimerspec once{};
    once.it_value.tv_nsec = kLookAgainMs * 1000000L;
    ::timerfd_settime(g_look_again_fd, 0, &once, nullptr);
}

// The idle loop runs this on the kernel's own host thread whenever input is there (lines typed
// before the scheduler started wait in the descriptor until it runs). Only input actually read
// is traffic with a peer.
void on_console_input(uint32_t)
{
    if (!console_input_is_ours(g_reader_fd))
    {
        look_again_later();
        return;
    }
    char buf[512];
    const ssize_t got = ::read(g_reader_fd, buf, sizeof buf);
    if (got > 0)
    {
        g_last_input = txhost::peer_traffic();
        console().input(buf, static_cast<size_t>(got));
    }
    else if (got < 0 && errno == EIO && !console_input_is_ours(g_reader_fd))
        look_again_later(); // sent to the background between the look and the read
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
    {
        stop_reader(); // end of input: typed lines still run
        txhost::peer_done(g_last_input);
    }
    run_typed_lines();
}

} // namespace

void monitor_start_console_reader(int fd)
{
    stop_reader();
    // Someone typing is a peer in host time. A program that writes our input through a pipe
    // or a socket is one from the start: the lines it is about to write may reach us a little
    // late on a busy host, and a run of a few virtual seconds must not be over by then. Once
    // its input ends, the console needs no grace.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        g_last_input = txhost::peer_traffic();
    g_reader_fd = fd;
    watch_console_input();
}

int monitor_run_line(const char* line)
{
    State* s = state();
    return s != nullptr ? s->interp.run(line) : -1;
}

int monitor_offline_command(const std::string& state_dir, int argc, char** argv)
{
    const auto usage = []
    {
        std::fprintf(stderr, "usage: flash {ls | info | cat NAME}\n");
        return 2;
    };
    if (argc < 2 || argv == nullptr || std::strcmp(argv[0], "flash") != 0)
        return usage();
    const std::string op = argv[1];
    if (!((op == "ls" || op == "info") && argc == 2) && !(op == "cat" && argc == 3))
        return usage();

    Tfs tfs;
    const Tfs::Report report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!tfs.open((state_dir.empty() ? std::string("var") : state_dir) + "/" + kFlashFile, report, true))
        return 1;
    const Out out = [](const char* data, size_t length) { std::fwrite(data, 1, length, stdout); };
    int rc = 0;
    if (op == "ls")
        tfs_list(tfs, out);
    else if (op == "info")
        tfs_info(tfs, -2, out);
    else if (!tfs_cat(tfs, argv[2], out))
    {
        std::fprintf(stderr, "flash: %s: no such file\n", argv[2]);
        rc = 1;
    }
    std::fflush(stdout);
    return rc;
}

std::string monitor_last_logic_image()
{
    State* s = state();
    return s != nullptr ? s->logic_image : std::string();
}

void monitor_tfs_visit(const std::function<bool(const std::string& name, const uint8_t* data, size_t length)>& visit)
{
    State* s = state();
    if (s == nullptr || !s->tfs.is_open())
        return;
    for (const monhost::TfsFileInfo& f : s->tfs.files())
    {
        const uint8_t* header = s->tfs.stat(f.name.c_str());
        if (header != nullptr && f.data_length > 0 &&
            visit(f.name, s->tfs.data_of(header), static_cast<size_t>(f.data_length)))
            return;
    }
}

bool monitor_pio_level(int port, int bit)
{
    return pio_level(port, bit);
}

bool monitor_watchdog_enabled()
{
    State* s = state();
    return s != nullptr && s->wd_enabled.load();
}
