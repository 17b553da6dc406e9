// The idle loop's epoll set: the real-time tick timer, a wake-up for other host threads and
// the host descriptors platform layers watch (pseudo-terminals, the console, sockets).
#include "kernel_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace txk
{

namespace
{

// The key comes back in data.u64 of each event. Watch id n travels as n + 2, so id 0 gives key 2
// and cannot be taken for the timer or the wake-up.
constexpr uint64_t kTimerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr uint64_t kFirstWatchKey = 2;

// One read takes everything: the timer's expirations, the wake-up's count.
void drain(int fd)
{
    uint64_t value = 0;
    // Both descriptors are non-blocking, so a read with nothing to take returns at once and its
    // result can be ignored.
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

} // namespace

void ensure_epoll()
{
    Kernel& k = K();
    if (k.epoll_fd >= 0)
        return;
    k.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    k.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    k.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (k.epoll_fd < 0 || k.timer_fd < 0 || k.wake_fd < 0)
    {
        std::perror("kernel: idle loop");
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    ::epoll_ctl(k.epoll_fd, EPOLL_CTL_ADD, k.timer_fd, &ev);
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(k.epoll_fd, EPOLL_CTL_ADD, k.wake_fd, &ev);
}

int run_io(Lock& lk, int timeout_ms)
{
    Kernel& k = K();
    // A mere look with nothing to watch costs no system call.
    if (timeout_ms == 0 && k.io_watches.empty())
        return 0;
    ensure_epoll();
    std::vector<std::pair<std::shared_ptr<IoWatch>, uint32_t>> ready;
    if (k.always_ready_watches > 0)
        for (auto& [id, w] : k.io_watches)
            if (w->always_ready)
                ready.emplace_back(w, EPOLLIN);
    if (!ready.empty())
        timeout_ms = 0;
    epoll_event events[32];
    // Set before the mutex is let go, so note_async_change sees a sleeper and writes to wake_fd.
    // The count stays in the eventfd, so a write made before epoll_wait starts still ends the
    // wait.
    if (timeout_ms != 0)
        k.driver_sleeping = true;
    lk.unlock();
    // On failure n is -1 and the loop below is skipped. Descriptors beyond the 32 taken here are
    // left for a later call.
    int n = ::epoll_wait(k.epoll_fd, events, 32, timeout_ms);
    lk.lock();
    k.driver_sleeping = false;
    for (int i = 0; i < n; ++i)
    {
        const uint64_t key = events[i].data.u64;
        if (key == kTimerKey)
            drain(k.timer_fd); // the read also sets a periodic timer going again
        else if (key == kWakeKey)
            drain(k.wake_fd);
        else
        {
            // The mutex was free during the wait, so the watch may be gone by now.
            auto it = k.io_watches.find(static_cast<int>(key - kFirstWatchKey));
            if (it != k.io_watches.end())
                ready.emplace_back(it->second, static_cast<uint32_t>(events[i].events));
        }
    }
    if (ready.empty())
        return 0;
    lk.unlock();
    int ran = 0;
    for (auto& [w, ev] : ready)
    {
        // An earlier callback may have removed this watch; the shared pointer in ready keeps it
        // alive meanwhile.
        if (w->removed)
            continue;
        w->on_ready(ev);
        ran++;
    }
    lk.lock();
    return ran;
}

} // namespace txk

namespace txhost
{
using namespace txk;

int io_watch_add(int fd, uint32_t events, std::function<void(uint32_t)> on_ready)
{
    if (fd < 0 || !on_ready)
        return -1;
    Kernel& k = K();
    Lock lk(k.m);
    ensure_epoll();
    auto w = std::make_shared<IoWatch>();
    w->fd = fd;
    w->events = events;
    w->on_ready = std::move(on_ready);
    const int id = k.next_io_id++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = kFirstWatchKey + static_cast<uint64_t>(id);
    if (::epoll_ctl(k.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
    {
        // EPERM is how epoll refuses a regular file; run_io then takes it as readable without
        // asking epoll.
        if (errno != EPERM)
            return -1;
        w->always_ready = true;
        k.always_ready_watches++;
    }
    k.io_watches.emplace(id, std::move(w));
    // A driver already asleep built its ready list without this watch. Epoll would notice a new
    // descriptor, but not an always-ready one.
    note_async_change();
    return id;
}

void io_watch_remove(int id)
{
    Kernel& k = K();
    Lock lk(k.m);
    auto it = k.io_watches.find(id);
    if (it == k.io_watches.end())
        return;
    it->second->removed = true;
    if (it->second->always_ready)
        k.always_ready_watches--;
    else
        ::epoll_ctl(k.epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
    k.io_watches.erase(it);
}

} // namespace txhost
