// The console on a terminal that the program shares with an interactive shell: while the
// shell's process group has the terminal, what is typed there is left to it (a read would stop
// the program); once the program's group has the terminal ("fg"), the typed line is read and
// run, and only then counts as traffic with a peer.
#include "monitor.h"
#include "mon_services.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// What went wrong in a process of the scenario, one line each, written to `report`; the
// process's exit status says whether anything did.
class Report
{
  public:
    explicit Report(int fd) : m_fd(fd) {}
    void Fail(const std::string& what) { m_failures += what + "\n"; }
    int Finish()
    {
        if (!m_failures.empty() && ::write(m_fd, m_failures.data(), m_failures.size()) < 0)
            return 2;
        return m_failures.empty() ? 0 : 1;
    }
    int GiveUp(const std::string& what)
    {
        Fail(what);
        return Finish();
    }

  private:
    int m_fd;
    std::string m_failures;
};

// The program, in a process group of its own in the shell's session, started in the background
// (the shell's group has the terminal). It types a line on the terminal itself, then asks the
// shell for the terminal (a byte on `ask`) and waits until it has it (a byte on `given`).
int Program(int master, int terminal, int ask, int given, Report& report)
{
    txhost::reset_for_tests();
    MonitorSettings settings;
    settings.stdout_writer = [](const char*, size_t) {};
    testsupport::ScratchMonitor scratch;
    if (!scratch.Start(settings, "console-terminal"))
        return report.GiveUp("no monitor");
    txhost::start_scheduler();
    txhost::set_peer_grace_ms(1000);
    monitor_start_console_reader(terminal);

    const char line[] = "set TYPED yes\n";
    pollfd typed{terminal, POLLIN, 0};
    if (::write(master, line, sizeof line - 1) != sizeof line - 1 || ::poll(&typed, 1, 30000) != 1)
        report.Fail("the typed line never reached the terminal");
    txhost::advance(200);
    if (mon_getenv("TYPED") != nullptr)
        report.Fail("a line typed for the shell was run");
    if (txhost::paced_waits() != 0)
        report.Fail("input left unread held the clock to the host's pace");

    char byte = 'f';
    if (::write(ask, &byte, 1) != 1 || ::read(given, &byte, 1) != 1)
        return report.GiveUp("the shell did not give the terminal");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mon_getenv("TYPED") == nullptr && std::chrono::steady_clock::now() < deadline)
    {
        txhost::advance(1);
        ::usleep(1000);
    }
    if (mon_getenv("TYPED") == nullptr || std::strcmp(mon_getenv("TYPED"), "yes") != 0)
        report.Fail("the line was not run once the program had the terminal");
    const uint64_t paced = txhost::paced_waits();
    txhost::advance(20);
    if (txhost::paced_waits() == paced)
        report.Fail("the line read was no traffic with a peer");
    txhost::reset_for_tests();
    scratch.Stop();
    return report.Finish();
}

// The shell: the session leader of a new terminal, its process group in the foreground. It
// starts the program in the background, gives it the terminal when asked, and watches that it
// is never stopped.
int Shell(Report& report)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0)
        return report.GiveUp("no terminal");
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    int ask[2], given[2];
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || ::pipe(ask) != 0 || ::pipe(given) != 0)
        return report.GiveUp("no controlling terminal");
    const pid_t program = ::fork();
    if (program == 0)
    {
        ::setpgid(0, 0);
        ::_exit(Program(master, terminal, ask[1], given[0], report));
    }
    ::setpgid(program, program);
    ::close(ask[1]);
    for (int status = 0;;)
    {
        const pid_t changed = ::waitpid(program, &status, WNOHANG | WUNTRACED);
        if (changed == program && WIFSTOPPED(status))
        {
            report.Fail("the program was stopped by its terminal (signal " +
                        std::to_string(WSTOPSIG(status)) + ")");
            ::kill(program, SIGKILL);
            ::waitpid(program, &status, 0);
            break;
        }
        if (changed == program)
        {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                report.Fail("the program ended with status " + std::to_string(status));
            break;
        }
        pollfd asked{ask[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&asked, 1, 10) == 1 && ::read(ask[0], &byte, 1) == 1)
        {
            if (::tcsetpgrp(terminal, program) != 0 || ::write(given[1], &byte, 1) != 1)
                report.Fail("the terminal could not be given to the program");
        }
    }
    return report.Finish();
}

TEST(ConsoleTerminal, TypedLinesWaitWhileTheProgramIsInTheBackgroundAndRunInTheForeground)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0)
    {
        ::close(report[0]);
        Report own(report[1]);
        ::_exit(Shell(own));
    }
    ::close(report[1]);
    std::string failures;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        failures.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
