// signfw: runs the sign controller's firmware on a Linux host. The options choose the state
// folder and the time mode; then the kernel is entered as the board's start-up code would.
#include "options.h"
#include "state_dir.h"

#include "tx_api.h"
#include "tx_host.h"

#include <cmath>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    host::ParseResult parsed = host::parse_options(args);
    if (!parsed.error.empty())
    {
        std::cerr << "signfw: " << parsed.error << "\n" << host::usage_text();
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
        std::cerr << "signfw: unknown command " << opt.command.front() << "\n" << host::usage_text();
        return 2;
    }
    std::string problem = host::prepare_state_dir(opt.state_dir);
    if (!problem.empty())
    {
        std::cerr << "signfw: " << problem << "\n";
        return 2;
    }

    txhost::set_time_mode(opt.virtual_time ? txhost::TimeMode::Virtual : txhost::TimeMode::Real);
    if (opt.run_for_seconds)
    {
        auto ticks = static_cast<uint64_t>(std::llround(*opt.run_for_seconds * 1000.0 / txhost::kTickMs));
        txhost::stop_after(ticks == 0 ? 1 : ticks, [] { std::fflush(nullptr); });
    }
    _tx_initialize_kernel_enter();
    return 0;
}
