// Restart by re-executing the program. The controller time that passed so far travels in the
// environment, so that a time limit given with --for covers every run together.
#include "restart.h"

#include "monitor.h"
#include "tx_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace host
{

namespace
{
constexpr const char* kElapsedVariable = "SIGNFW_ELAPSED_TICKS";
char** g_argv = nullptr;
uint64_t g_elapsed_before = 0;
} // namespace

uint64_t elapsed_ticks_before_restart()
{
    const char* text = std::getenv(kElapsedVariable);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

void install_restart(char** argv, uint64_t elapsed_before)
{
    g_argv = argv;
    g_elapsed_before = elapsed_before;
    monitor_set_restart_hook([](const MonitorRestartRequest& request) {
        std::fflush(nullptr);
        std::string elapsed = std::to_string(g_elapsed_before + txhost::ticks());
        ::setenv(kElapsedVariable, elapsed.c_str(), 1);
        ::execv("/proc/self/exe", g_argv);
        std::fprintf(stderr, "signfw: restart failed: %s\n", std::strerror(errno));
        std::_Exit(1);
    });
}

} // namespace host
