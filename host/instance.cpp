// The state folder's lock, the serial-port links and the signals that end the program.
#include "instance.h"

#include "board.h"
#include "monitor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{

namespace
{

constexpr const char* kLockFile = "signfw.lock";
// A restart re-executes the program; the lock's descriptor stays open across it and its
// number travels in the environment, so the folder is never free in between.
constexpr const char* kLockFdVariable = "SIGNFW_LOCK_FD";

std::string link_path(const std::string& dir, int uart)
{
    return dir + "/uart" + std::to_string(uart);
}

// The links this run made and the terminals they point at, kept where a signal handler can
// reach them without allocating.
struct Link
{
    char path[4096];
    char target[256];
};
Link g_links[2];
int g_link_count = 0;

std::string process_name(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// On a line of its own: the console may be in the middle of one.
void on_power_off_signal(int signal)
{
    const char* text = signal == SIGINT ? "\nsignfw: SIGINT: the controller is switched off\n"
                                        : "\nsignfw: SIGTERM: the controller is switched off\n";
    // The clock keeps the time it showed, as after any power-off.
    monitor_power_off_from_signal();
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    remove_links();
    ::_exit(kExitSignalBase + signal);
}

} // namespace

std::string lock_state_dir(const std::string& dir)
{
    const std::string path = dir + "/" + kLockFile;
    int fd = -1;
    if (const char* text = std::getenv(kLockFdVariable))
    {
        const int inherited = std::atoi(text);
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (inherited > STDERR_FILENO && ::fstat(inherited, &held) == 0 &&
            ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            fd = inherited;
    }
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644); // no close-on-exec: see kLockFdVariable
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);

    struct flock whole
    {
    };
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) != 0)
    {
        const int error = errno;
        std::string holder = "another process";
        struct flock probe
        {
        };
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
        {
            holder = "process " + std::to_string(probe.l_pid);
            const std::string name = process_name(probe.l_pid);
            if (!name.empty())
                holder += " (" + name + ")";
        }
        ::close(fd);
        if (error == EACCES || error == EAGAIN)
            return "state folder " + dir + " is in use by " + holder;
        return "cannot lock " + path + ": " + std::strerror(error);
    }
    ::setenv(kLockFdVariable, std::to_string(fd).c_str(), 1);
    // The holder's process id, for people looking into the folder.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0)
    {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    return {};
}

void remove_stale_links(const std::string& dir)
{
    for (int uart = 0; uart < 2; ++uart)
    {
        const std::string path = link_path(dir, uart);
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(path.c_str());
    }
}

void note_card_size(const std::string& dir, int card_mb)
{
    struct stat st
    {
    };
    const std::string path = dir + "/sdcard.img";
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 || st.st_size == static_cast<off_t>(card_mb) << 20)
        return;
    std::fprintf(stderr, "signfw: --card-mb %d: the card %s already exists and keeps its size (%lld MB)\n",
                 card_mb, path.c_str(), static_cast<long long>(st.st_size >> 20));
}

void install_exit_handling(const std::string& dir)
{
    g_link_count = 0;
    for (int uart = 0; uart < 2; ++uart)
    {
        const std::string path = link_path(dir, uart);
        const std::string target = board::serial_pty_name(uart);
        if (target.empty() || path.size() >= sizeof g_links[0].path ||
            target.size() >= sizeof g_links[0].target)
            continue;
        Link& link = g_links[g_link_count++];
        std::memcpy(link.path, path.c_str(), path.size() + 1);
        std::memcpy(link.target, target.c_str(), target.size() + 1);
    }
    struct sigaction action
    {
    };
    action.sa_handler = on_power_off_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A board has no terminal to be stopped for. Ignored, SIGTTIN turns a read from the
    // background into an EIO failure the console looks past, and SIGTTOU lets output through
    // also under "stty tostop".
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
}

void remove_links()
{
    // Only links still pointing at this run's terminals: async-signal-safe calls only.
    for (int i = 0; i < g_link_count; ++i)
    {
        char target[sizeof g_links[0].target];
        const ssize_t n = ::readlink(g_links[i].path, target, sizeof target - 1);
        if (n < 0)
            continue;
        target[n] = '\0';
        if (std::strcmp(target, g_links[i].target) == 0)
            ::unlink(g_links[i].path);
    }
}

} // namespace host
