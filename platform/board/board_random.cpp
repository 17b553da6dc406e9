// The board's random source on the host: getrandom, behind the bytes a test injected.
#include "board_random.h"

#include <cerrno>
#include <cstddef>
#include <deque>
#include <mutex>
#include <sys/random.h>

namespace
{

// Fills a buffer from a queue of injected bytes first and from getrandom for the rest, with
// g_mutex guarding the queue and released before the system call.
std::mutex g_mutex;
std::deque<uint8_t> g_injected;

} // namespace

int board_random_bytes(uint8_t* out, uint32_t n)
{
    if (out == nullptr)
        return 0;
    uint32_t done = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        while (done < n && !g_injected.empty())
        {
            out[done++] = g_injected.front();
            g_injected.pop_front();
        }
    }
    // getrandom may deliver fewer bytes than asked, or be broken off by a signal before it
    // delivers any, so the loop goes on until all n are there.
    while (done < n)
    {
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += static_cast<uint32_t>(got);
    }
    return 1;
}

namespace board
{

void random_inject(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_injected.insert(g_injected.end(), bytes.begin(), bytes.end());
}

void random_clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_injected.clear();
}

} // namespace board
