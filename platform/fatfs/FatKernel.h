// The FAT layer's few needs from the kernel: the calling thread, the tick count and the media
// lock, which is taken only in thread context (elsewhere a wait would fail at once).
#pragma once

#include "tx_api.h"

#include <cstdint>

namespace fatfs
{

// Identifies the calling flow for per-thread state (null outside a kernel thread).
const void* calling_thread();

// Kernel ticks since start (10 ms each).
uint32_t tick_count();

// Creates and deletes the media lock.
bool media_lock_create(TX_MUTEX& mutex);
void media_lock_delete(TX_MUTEX& mutex);

// Holds the media lock for its lifetime when the caller is a kernel thread.
class MediaLockGuard
{
  public:
    explicit MediaLockGuard(TX_MUTEX& mutex);
    ~MediaLockGuard();
    MediaLockGuard(const MediaLockGuard&) = delete;
    MediaLockGuard& operator=(const MediaLockGuard&) = delete;
    // False when the lock could not be taken (the media was closed meanwhile).
    bool held() const { return m_ok; }

  private:
    TX_MUTEX& m_mutex;
    bool m_taken = false;
    bool m_ok = true;
};

} // namespace fatfs
