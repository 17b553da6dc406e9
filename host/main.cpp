// signfw: runs the sign controller's firmware on a Linux host. The options choose the state
// folder and the time mode; then the boot monitor and the board start, and the firmware is
// entered as the board's start-up code would enter it.
#include "instance.h"
#include "options.h"
#include "restart.h"
#include "state_dir.h"

#include "board.h"
#include "link_nodes.h"
#include "monitor.h"
#include "monitor_console.h"
#include "nx_host.h"
#include "startup.h"
#include "tx_host.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include <malloc.h>

// Takes the command line through to a running controller. Bad options, the help text and offline
// commands return first, before the state folder is locked, so a flash command also works on a
// folder that a running controller holds. After that the inputs are checked, the folder is locked,
// and time and network are set up. Then the monitor and the board start, and firmware_main takes
// over the thread. A failed check on the way returns 2 after one message on standard error.
int main(int argc, char** argv)
{
    // Frame encoders and file buffers come and go many times a second: keep the freed memory
    // instead of handing it back to the host and faulting it in again.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Blocks from the threshold up get their own mapping, which free() returns to the host at
    // once, so the trim setting alone would not keep them.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    host::keep_process_name();
    std::vector<std::string> args(argv + 1, argv + argc);
    host::ParseResult parsed = host::parse_options(args);
    if (!parsed.error.empty())
    {
        std::cerr << "signfw: " << parsed.error << "; see signfw --help\n";
        return 2;
    }
    if (parsed.show_help)
    {
        std::cout << host::usage_text();
        return 0;
    }
    const host::Options& opt = parsed.options;
    if (!opt.command.empty())
    {
        if (opt.command.front() == "flash")
        {
            std::vector<char*> cargs;
            // The pointers lead into opt.command, which outlives the call. The word "flash" itself
            // is passed as the first argument, like argv[0].
            for (const auto& a : opt.command)
                cargs.push_back(const_cast<char*>(a.c_str()));
            return monitor_offline_command(opt.state_dir, static_cast<int>(cargs.size()), cargs.data());
        }
        std::cerr << "signfw: unknown command " << opt.command.front() << "; see signfw --help\n";
        return 2;
    }
    if (!opt.link_nodes.empty())
    {
        const std::string error = board::link_script_nodes_file(opt.link_nodes);
        if (!error.empty())
        {
            std::cerr << "signfw: --link-nodes: " << error << "; see signfw --help\n";
            return 2;
        }
    }
    // The result needs no check for a given --bind: parse_options has already passed the text
    // through inet_pton.
    uint32_t bind_address = 0;
    nxhost::parse_address(opt.bind_address, bind_address);
    if (const std::string why = nxhost::bind_address_problem(bind_address); !why.empty())
    {
        std::cerr << "signfw: --bind " << opt.bind_address << ": " << why << "\n";
        return 2;
    }
    // Each step runs only while problem is empty, so the first failure is the one printed. The
    // folder comes before the lock because the lock file is created inside it.
    std::string problem = host::prepare_folder("--state", opt.state_dir);
    if (problem.empty())
        problem = host::lock_state_dir(opt.state_dir);
    if (problem.empty() && !opt.frames_dir.empty())
        problem = host::prepare_folder("--frames", opt.frames_dir);
    if (!problem.empty())
    {
        std::cerr << "signfw: " << problem << "\n";
        return 2;
    }
    // Only with the lock held: this unlinks uart0 and uart1 whoever made them, and would otherwise
    // take them from a controller still running on the folder.
    host::remove_stale_links(opt.state_dir);
    if (opt.card_mb_given)
        host::note_card_size(opt.state_dir, opt.card_mb);

    txhost::set_time_mode(opt.virtual_time ? txhost::TimeMode::Virtual : txhost::TimeMode::Real);
    txhost::set_peer_grace_ms(static_cast<uint32_t>(std::llround(opt.peer_grace_seconds * 1000.0)));
    const uint64_t elapsed = host::elapsed_ticks_before_restart();
    if (opt.run_for_seconds)
    {
        auto ticks = static_cast<uint64_t>(std::llround(*opt.run_for_seconds * 1000.0 / txhost::kTickMs));
        // After a restart only the rest of the time is left: with 10 ms ticks, --for 90 is 9000
        // ticks, and 2500 already elapsed leave 6500. The comparison keeps the unsigned
        // subtraction from wrapping; time used up, or --for 0, still gives one tick.
        ticks = ticks > elapsed ? ticks - elapsed : 1;
        txhost::stop_after(ticks,
                           []
                           {
                               monitor_power_off();
                               board::flush_files();
                               std::fflush(nullptr);
                               host::remove_links();
                           });
    }

    nxhost::set_bind_address(bind_address);
    nxhost::set_port_listing(true);
    // On the console's standard output as a line of its own, also when a console line is open.
    nxhost::set_line_sink([](const std::string& line) { monhost::console().host_line(line); });
    for (const auto& network : opt.net_allow)
        nxhost::allow_network(network);
    nxhost::set_link_interface(nxhost::namespace_link());

    MonitorSettings monitor;
    monitor.state_dir = opt.state_dir;
    monitor.address = opt.address;
    monitor.temperature = opt.temperature;
    if (!opt.monitor_version.empty())
        monitor.version = opt.monitor_version;
    if (!monitor_start(monitor))
    {
        std::cerr << "signfw: the boot monitor cannot use state folder " << opt.state_dir << "\n";
        return 2;
    }
    board::Settings board_settings;
    board_settings.serial.link_dir = opt.state_dir;
    board_settings.serial.record_output = false;
    board_settings.state_dir = opt.state_dir;
    board_settings.frames_dir = opt.frames_dir;
    board_settings.card_mb = static_cast<uint32_t>(opt.card_mb);
    board_settings.link_logic_present = opt.module_link;
    board::start(board_settings);
    board::link_use_table_nodes(true);
    // Must follow board::start: it copies the terminals' names, and a port whose name is still
    // empty would get no link clean-up.
    host::install_exit_handling(opt.state_dir);
    for (int uart = 0; uart < 2; ++uart)
    {
        std::string pty = board::serial_pty_name(uart);
        if (!pty.empty())
            std::printf("UART%d on %s\n", uart, pty.c_str());
    }
    // Into a pipe or file standard output is fully buffered; without this a reader waiting for the
    // terminal names might not see them.
    std::fflush(stdout);
    host::install_restart(argv, elapsed);
    monitor_start_console_reader(0);

    firmware_main();
    return 0;
}
