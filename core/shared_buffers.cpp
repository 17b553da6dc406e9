// The shared buffers and their mutexes (with priority inheritance, so a low-priority holder
// is raised while a higher-priority thread waits).
#include "shared_buffers.h"

#include "mon_services.h"

namespace
{

// The memory is not cleared between borrowers, so a new holder finds what the last one left.
uint8_t s_Buffer1[BUFFER1_SIZE];
uint8_t s_Buffer2[BUFFER2_SIZE];
uint8_t s_Buffer3[BUFFER3_SIZE];

TX_MUTEX s_Buff1Mutex;
TX_MUTEX s_Buff2Mutex;
TX_MUTEX s_Buff3Mutex;

uint8_t* Take(TX_MUTEX* pMutex, uint8_t* pBuffer, ULONG dwWait)
{
    // Null means that the mutex was not obtained, so the caller must neither touch the memory nor
    // give the buffer back.
    return tx_mutex_get(pMutex, dwWait) == TX_SUCCESS ? pBuffer : nullptr;
}

int Give(TX_MUTEX* pMutex)
{
    // The kernel refuses a put by a thread that does not own the mutex, which is how a Put without
    // a matching Get comes to return 0. Each put undoes one get.
    return tx_mutex_put(pMutex) == TX_SUCCESS ? 1 : 0;
}

void PrintStat(TX_MUTEX* pMutex)
{
    CHAR* szName = nullptr;
    ULONG dwCount = 0;
    TX_THREAD* pOwner = nullptr;
    TX_THREAD* pFirst = nullptr;
    ULONG dwSuspended = 0;
    // The values are a snapshot taken without holding the mutex, so the owner may have changed by
    // the time they are printed. The locals start at null and zero, so a failed query still prints
    // defined values.
    UINT nStatus = tx_mutex_info_get(pMutex, &szName, &dwCount, &pOwner, &pFirst, &dwSuspended, nullptr);
    mon_printf("status = %d\n\r", nStatus);
    mon_printf("count = %d\n\r", (int)dwCount);
    if (pOwner != nullptr)
        mon_printf("owner name = %s\n\r", pOwner->tx_thread_name);
    else
        mon_printf("owner thread pointer unavailable\n\r");
    if (pFirst != nullptr)
        mon_printf("First Suspended = %s\n\r", pFirst->tx_thread_name);
    else
        mon_printf("first suspended thread pointer unavailable\n\r");
    mon_printf("suspended Count = %d\n\r", (int)dwSuspended);
}

UINT CreateMutexes(void)
{
    tx_mutex_create(&s_Buff1Mutex, "Buff1 Mutex", TX_INHERIT);
    tx_mutex_create(&s_Buff2Mutex, "Buff2 Mutex", TX_INHERIT);
    return tx_mutex_create(&s_Buff3Mutex, "Buff3 Mutex", TX_INHERIT);
}

} // namespace

UINT InitBuffers(void)
{
    return CreateMutexes();
}

uint8_t* GetBuffer1(void)
{
    return Take(&s_Buff1Mutex, s_Buffer1, TX_WAIT_FOREVER);
}
uint8_t* GetBuffer2(void)
{
    return Take(&s_Buff2Mutex, s_Buffer2, TX_WAIT_FOREVER);
}
uint8_t* GetBuffer3(void)
{
    return Take(&s_Buff3Mutex, s_Buffer3, TX_WAIT_FOREVER);
}
uint8_t* GetBuffer3_NoWait(void)
{
    // Null comes back at once while another thread holds the buffer. The thread that already holds
    // it succeeds and then owes one more PutBuffer3.
    return Take(&s_Buff3Mutex, s_Buffer3, TX_NO_WAIT);
}
int PutBuffer1(void)
{
    return Give(&s_Buff1Mutex);
}
int PutBuffer1HeldByCaller(void)
{
    CHAR* szName = nullptr;
    ULONG dwCount = 0;
    TX_THREAD* pOwner = nullptr;
    // The null test comes first because outside a thread the current thread is null too and would
    // match a free mutex. Once the caller is known to be the owner, the count cannot change under
    // it, since only the owner can take or release the mutex.
    if (tx_mutex_info_get(&s_Buff1Mutex, &szName, &dwCount, &pOwner, nullptr, nullptr, nullptr) !=
            TX_SUCCESS ||
        pOwner == nullptr || pOwner != tx_thread_identify())
        return 0;
    int nGiven = 0;
    // One put is made for each nested get: a thread that took the buffer three times gets 3 back.
    // The loop ends early if a put fails.
    for (ULONG i = 0; i < dwCount && Give(&s_Buff1Mutex) != 0; i++)
        nGiven++;
    return nGiven;
}
int PutBuffer2(void)
{
    return Give(&s_Buff2Mutex);
}
int PutBuffer3(void)
{
    return Give(&s_Buff3Mutex);
}
uint8_t* Buffer1Memory(void)
{
    // No mutex is taken here, so there is nothing to give back.
    return s_Buffer1;
}

void ResetGPBufferMutexes(void)
{
    mon_printf("resetting general purpose buffers\n\r");
    // Deleting a mutex wakes the threads waiting for it with an error, so their Get returns null.
    // A thread that held a buffer does not own the new mutex, and its later Put returns 0. The
    // deletes must come before CreateMutexes, which uses the same control blocks again.
    mon_printf("Mutex Delete 1 stat = %d\n\r", tx_mutex_delete(&s_Buff1Mutex));
    mon_printf("Mutex Delete 2 stat = %d\n\r", tx_mutex_delete(&s_Buff2Mutex));
    mon_printf("Mutex Delete 3 stat = %d\n\r", tx_mutex_delete(&s_Buff3Mutex));
    CreateMutexes();
}

void PrintGPBuffersStat(void)
{
    mon_printf("************Buffer 1************\n\r");
    // Only the mutex state is queried, so this also works while the buffers are held.
    PrintStat(&s_Buff1Mutex);
    mon_printf("\n\r************Buffer 2************\n\r");
    PrintStat(&s_Buff2Mutex);
    mon_printf("\n\r************Buffer 3************\n\r");
    PrintStat(&s_Buff3Mutex);
}
