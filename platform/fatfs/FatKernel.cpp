// Kernel glue of the FAT layer: thread identity, ticks and the media lock.
#include "FatKernel.h"

#include "tx_host.h"

namespace fatfs
{

namespace
{
bool in_thread_context()
{
    return txhost::current_context() == txhost::Context::Thread;
}
} // namespace

const void* calling_thread()
{
    return in_thread_context() ? tx_thread_identify() : nullptr;
}

uint32_t tick_count()
{
    return tx_time_get();
}

bool media_lock_create(TX_MUTEX& mutex)
{
    // With TX_INHERIT a low-priority holder runs at the priority of its highest waiter, so threads
    // in between cannot hold that waiter up.
    return tx_mutex_create(&mutex, "FAT Media Mutex", TX_INHERIT) == TX_SUCCESS;
}

void media_lock_delete(TX_MUTEX& mutex)
{
    tx_mutex_delete(&mutex);
}

// Outside a thread nothing is taken and held() stays true, so the call goes on unlocked; in a
// thread a failed get makes held() false.
MediaLockGuard::MediaLockGuard(TX_MUTEX& mutex) : m_mutex(mutex)
{
    if (in_thread_context())
    {
        m_taken = tx_mutex_get(&m_mutex, TX_WAIT_FOREVER) == TX_SUCCESS;
        m_ok = m_taken;
    }
}

MediaLockGuard::~MediaLockGuard()
{
    // m_taken decides rather than m_ok, which is also true when no lock was taken.
    if (m_taken)
        tx_mutex_put(&m_mutex);
}

} // namespace fatfs
