// Host side of the boot monitor: starting it on a state folder, the settings the host program
// passes from its options, the board backend the board layer fills, the restart hook, console
// input, and the offline flash commands. Firmware code never includes this header.
#pragma once

#include "monitor_abi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostdisk
{
class DiskFiles;
}

// What the host program passes from its options.
struct MonitorSettings
{
    std::string state_dir = "var";
    int address = 1;      // the address switch (mon_address)
    int temperature = 25; // board temperature in degrees Celsius (mon_gettemp)
    // mon_version; must begin with the build date "Mmm dd yyyy" (blank-padded day). Empty: this
    // program's own build date and time.
    std::string version;
    std::string mrv_version = "Version 1.0";    // mon_mrvversion
    std::string etheradd = "02:00:00:53:46:01"; // ETHERADD of a fresh environment
    // Virtual time: UTC seconds at tick 0 of the real-time clock's base (0: the host clock when
    // the monitor starts). Real time always uses the host clock.
    int64_t virtual_epoch = 0;
    // While the console sits on a UART, also show its output on standard output.
    bool mirror_uart_console = true;
    // Where console output for standard output goes (default: file descriptor 1).
    std::function<void(const char* data, size_t length)> stdout_writer;
    // The file calls on the state folder's files: the flash image, the environment, the clock and
    // the restart record (none: the host's own). A test's disk model outlives the monitor.
    hostdisk::DiskFiles* files = nullptr;
};

// How a UART's line stands after the last byte it sent.
enum class MonitorUartLine
{
    Closed,            // at a line start
    OpenByTransmitter, // left open by the firmware, through the transmit register
    OpenByConsole,     // left open by the monitor console
};

// Board-related services: the board layer fills these at start-up. Empty members keep the
// defaults given beside them. Members called from interrupt context (get_dcr, set_dcr, cs3,
// pio) must not wait.
struct MonitorBoardBackend
{
    std::function<uint32_t(uint32_t reg)> get_dcr;                            // default: 0
    std::function<void(uint32_t reg, uint32_t value)> set_dcr;                // default: ignored
    std::function<void(int port, int bit, bool level)> pio;                   // default: levels recorded only
    std::function<uint32_t()> read_cs3;                                       // default: the monitor's copy
    std::function<void(uint32_t value)> write_cs3;                            // default: the monitor's copy
    std::function<uint16_t*()> cs3_pointer;                                   // default: the monitor's copy
    std::function<int(int uart, long baud, int bits, int flags)> com_init;    // default: 0
    std::function<int(int channel, int mode, int rate, void* area)> can_init; // default: 0
    std::function<int(uint32_t id, int extended, int length, const uint8_t* data)> can_tx; // default: 0
    // Non-zero when a frame was delivered. Default: 0 (none waits).
    std::function<int(uint32_t* id, uint8_t* extended, uint8_t* length, uint8_t* data)> can_rx;
    // The "sensor" command (its words after the name): the text to show, an error beginning
    // with "error: ". Default: no devices to feed.
    std::function<std::string(const std::vector<std::string>& words)> sensor_command;
    // A logic image was loaded (mon_progepld found the file): name and stored bytes.
    std::function<void(const std::string& name, const uint8_t* data, size_t length)> program_logic;
    // The monitor console on UART 0 or 1 ("idev -dN console"): one character out; one character
    // in (-1 when none waits); "idev -dN baud R".
    std::function<void(int uart, char c)> uart_put;
    std::function<int(int uart)> uart_get;
    std::function<void(int uart, long baud)> uart_baud;
    // The console takes (true) or gives back (false) a UART's received bytes: while taken, they
    // wait for the console's character input instead of raising the receive interrupt. On
    // giving back, unread (0-255, or -1 for none) is a byte the console looked at but did not
    // read; it goes back to the front of the UART's input.
    std::function<void(int uart, bool taken, int unread)> uart_take;
    // How the UART's line stands after the last byte it sent. Default: Closed.
    std::function<MonitorUartLine(int uart)> uart_line;
};

enum class MonitorRestartKind
{
    Restart,  // mon_restart
    AppExit,  // mon_appexit
    Watchdog, // the watchdog was not served in time
    Command,  // the monitor's own "reset" command
};

struct MonitorRestartRequest
{
    MonitorRestartKind kind = MonitorRestartKind::Restart;
    int reason = 0;      // the argument of mon_restart / mon_appexit
    uint8_t scratch = 0; // UART0's scratch register at the time
};

// Watchdog period in kernel ticks of controller time (10 s).
constexpr uint32_t kMonitorWatchdogTicks = 1000;

// The state folder holds "flash.img" (the flash file system's image, see monitor_tfs.h),
// "monitor.env" (NAME=VALUE lines), "monitor.rtc" (the clock offset) and "monitor.restart"
// (how the last run ended and UART0's scratch register).
//
// Starts the monitor on the state folder (created when missing): the flash image (recovered
// when damaged, defragmented when bit 0 of the kept scratch register is set), the environment,
// the clock offset, the restart record of the previous run, then "monrc". Registers its kernel
// hooks (again after txhost::reset_for_tests). False when the state folder is unusable.
bool monitor_start(const MonitorSettings& settings);
// Forgets the running monitor (in-process tests); the state folder stays as it is.
void monitor_stop();
// The run ends (power off): the clock keeps the time it shows, as a battery-backed clock runs
// on, so that a later start in virtual time never finds it gone back to the host clock.
void monitor_power_off();
// The same from a signal handler (async-signal-safe).
void monitor_power_off_from_signal();
bool monitor_running();

// Board layer: set once at start-up, before the firmware runs.
void monitor_set_board_backend(const MonitorBoardBackend& backend);

// UART0's scratch register (0xEF600307): the board's UART model keeps its value here, so that it
// survives restarts. Bit 0 asks for defragmentation at the next monitor start.
uint8_t monitor_scratch_register();
void monitor_set_scratch_register(uint8_t value);
// The board temperature mon_gettemp reads, in degrees Celsius (also "sensor boardtemp C").
void monitor_set_temperature(int celsius);
// One "sensor" console command (the words after "sensor"): the board's own temperature here, the
// CAN devices through the board. Returns the text to show; an error begins with "error: ".
std::string monitor_sensor_command(const std::vector<std::string>& words);
// Runs a "sensors.rc" file: one sensor command a line (with or without the word "sensor"),
// a word beginning with '#' starting a comment to the end of the line; blank lines are skipped.
// Lines that fail are reported on standard error with their line number.
void monitor_run_sensor_script(const std::string& path);

// Restart: the hook runs after the request is recorded and persisted; the host program
// re-executes itself there. When the hook returns (or none is installed), a caller in thread
// context is parked for ever (mon_restart does not return); other contexts return to the caller.
void monitor_set_restart_hook(std::function<void(const MonitorRestartRequest&)> hook);
// The request made in this run (in-process tests), if any.
std::optional<MonitorRestartRequest> monitor_restart_request();
// The request that ended the previous run of this state folder, if it ended by one.
std::optional<MonitorRestartRequest> monitor_previous_restart();

// Console input. Bytes typed on standard input (any host thread except one holding the CPU).
// Until the firmware reads the console (mon_getchar / mon_gotachar while the console is on
// standard input), every complete line is run by the monitor's interpreter on the simulated
// CPU (txhost::with_cpu, init context) once the kernel's scheduler has started; from then on
// the bytes wait for mon_getchar.
void monitor_console_input(const char* data, size_t length);
// Watches file descriptor fd (standard input) from the kernel's idle loop and passes what comes
// to monitor_console_input, until monitor_stop or the end of the input.
void monitor_start_console_reader(int fd = 0);
// Runs one line in the interpreter in the calling flow (which must hold the simulated CPU:
// a kernel thread, or host code inside txhost::with_cpu). Returns the command's result, -1 for
// an unknown command.
int monitor_run_line(const char* line);

// For a technician with a state folder: "flash ls", "flash info" and "flash cat NAME" on the
// flash image without booting (read only). Output on standard output, problems on standard
// error. Returns the exit code: 0 success, 1 no image or no such file, 2 usage.
int monitor_offline_command(const std::string& state_dir, int argc, char** argv);

// Test and model views.
std::string monitor_last_logic_image(); // the name mon_progepld last loaded
bool monitor_pio_level(int port, int bit);
// The name and data of each live flash file, in flash order, until visit returns true.
void monitor_tfs_visit(const std::function<bool(const std::string& name, const uint8_t* data, size_t length)>& visit);
bool monitor_watchdog_enabled();
