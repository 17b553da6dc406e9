// Restart by re-executing the program. The controller time that passed so far travels in the
// environment, so that a time limit given with --for covers every run together; so does the
// process's name, which the program re-executed through /proc/self/exe would otherwise lose.
#include "restart.h"

#include "monitor.h"
#include "tx_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace host
{

namespace
{
constexpr const char* kElapsedVariable = "SIGNFW_ELAPSED_TICKS";
constexpr const char* kNameVariable = "SIGNFW_PROCESS_NAME";
char** g_argv = nullptr;
uint64_t g_elapsed_before = 0;
} // namespace

uint64_t elapsed_ticks_before_restart()
{
    const char* text = std::getenv(kElapsedVariable);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

void keep_process_name()
{
    const char* name = std::getenv(kNameVariable);
    if (name == nullptr)
        return;
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::unsetenv(kNameVariable);
}

void install_restart(char** argv, uint64_t elapsed_before)
{
    g_argv = argv;
    g_elapsed_before = elapsed_before;
    monitor_set_restart_hook(
        [](const MonitorRestartRequest& request)
        {
            std::fflush(nullptr);
            std::string elapsed = std::to_string(g_elapsed_before + txhost::ticks());
            ::setenv(kElapsedVariable, elapsed.c_str(), 1);
            // The name ps and pgrep show: the program's own, not that of the link executed.
            std::string name;
            std::getline(std::ifstream("/proc/self/comm"), name);
            if (!name.empty())
                ::setenv(kNameVariable, name.c_str(), 1);
            ::execv("/proc/self/exe", g_argv);
            std::fprintf(stderr, "signfw: restart failed: %s\n", std::strerror(errno));
            std::_Exit(1);
        });
}

} // namespace host
