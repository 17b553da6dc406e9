// The running monitor's state, shared by its services, commands and host functions.
#pragma once

#include "monitor.h"
#include "monitor_console.h"
#include "monitor_env.h"
#include "monitor_interp.h"
#include "monitor_rtc.h"
#include "monitor_tfs.h"
#include "tx_api.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace monhost
{

struct State
{
    explicit State(hostdisk::DiskFiles& disk) : files(disk), tfs(disk) {}

    MonitorSettings settings;
    std::string dir;
    uint64_t generation = 0;

    hostdisk::DiskFiles& files; // the state folder's
    Tfs tfs;
    Environment env;
    Rtc rtc;
    Interpreter interp;

    std::vector<char> version_text; // zero-terminated, handed out as char*
    std::vector<char> mrv_text;

    TfsTimeGetter time_getter = nullptr;
    TfsTimeFormatter time_formatter = nullptr;
    long stream_decompress = 0; // kept; the host never compresses
    long stream_compress = 0;

    std::atomic<int> temperature{25}; // mon_gettemp: from the settings, changed at run time
    int flash_protect = -1; // sectors given to "flash prot", -1 none
    std::string logic_image;

    // Watchdog: the tick of the last service and the deadline, checked at kernel ticks; the
    // timer only makes virtual time stop at the deadline. now_tick is the tick the CPU's flows
    // run at (kept by the tick hook, so serving costs no kernel call).
    std::atomic<bool> wd_enabled{false};
    std::atomic<bool> wd_served{false};
    std::atomic<uint64_t> wd_served_at{0};
    std::atomic<uint64_t> now_tick{0};
    std::atomic<uint64_t> wd_deadline{0};
    TX_TIMER wd_timer{};

    std::mutex request_mutex;
    std::optional<MonitorRestartRequest> request;
    std::optional<MonitorRestartRequest> previous;
};

// The running monitor, or null.
State* state();
const MonitorBoardBackend& backend();

// Records a restart request, persists it with the scratch register, calls the host's hook and,
// in thread context, parks the caller.
void request_restart(MonitorRestartKind kind, int reason);

// Board defaults used when no board layer serves them.
bool pio_level(int port, int bit);
void reset_board_defaults();

// Seconds for a new file's time stamp: the installed getter, else host UTC.
uint32_t tfs_stamp_time(State& s);

// Output helpers for listings shared by the console commands and the offline commands.
using Out = std::function<void(const char* data, size_t length)>;
void out_printf(const Out& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tfs_list(const Tfs& tfs, const Out& out, const std::string& prefix = "");
void tfs_info(const Tfs& tfs, int protect, const Out& out);
// Writes a file's data; false when there is no such file.
bool tfs_cat(Tfs& tfs, const char* name, const Out& out);

} // namespace monhost
