// The UDP listener slots and their threads.
#include "UDPThread.h"

#include "Managers.h"

#include <cstdio>

// Serves UDP ports from a fixed set of slots, a socket and a thread apiece. udp_thread_initialize
// creates the threads stopped; udp_thread_listen_setup then claims a free slot for a port and its
// driver and resumes the thread, which polls that driver for ever. Claiming runs under udp_mutex,
// so initialization must come first.
UDP_THREAD_STRUCT udp_thread_array[UDP_THREAD_COUNT];
TX_MUTEX udp_mutex;
NX_PACKET_POOL* udp_pool_ptr = nullptr;

namespace
{

void ConsoleStatus(const char* szFormat, UINT status)
{
    // The longest number, such as -2147483648, makes 11 + 11 + 2 characters and a terminator: 25
    // of the 32 bytes.
    char szLine[32];
    std::snprintf(szLine, sizeof szLine, szFormat, static_cast<int>(status));
    g_Comm.m_MonitorSerialStack.WriteString(szLine);
}

} // namespace

UINT udp_thread_initialize(NX_IP* ip_ptr, VOID* pStackMemory, NX_PACKET_POOL* pool_ptr)
{
    udp_pool_ptr = pool_ptr;
    for (int i = 0; i < UDP_THREAD_COUNT; ++i)
    {
        UDP_THREAD_STRUCT* pSlot = &udp_thread_array[i];
        // Created but not started: the entry function uses the slot's owner, which is set only
        // once a port is given to the slot. Slot 1's stack begins 2048 bytes into pStackMemory.
        UINT status = tx_thread_create(
            &pSlot->thread, "udp thread", udp_thread_entry, reinterpret_cast<ULONG_PTR>(pSlot),
            static_cast<UCHAR*>(pStackMemory) + i * UDP_THREAD_STACK_SIZE, UDP_THREAD_STACK_SIZE,
            UDP_THREAD_PRIORITY, UDP_THREAD_PRIORITY, TX_NO_TIME_SLICE, TX_DONT_START);
        if (status != TX_SUCCESS)
            ConsoleStatus("Status 5 = %d\n\r", status);
        status = nx_udp_socket_create(ip_ptr, &pSlot->socket, "udp thread socket", NX_IP_NORMAL,
                                      NX_FRAGMENT_OKAY, 128, 1000);
        if (status != NX_SUCCESS)
            ConsoleStatus("Status 6 = %d\n\r", status);
        pSlot->ip_ptr = ip_ptr;
        pSlot->available = 1;
    }
    return tx_mutex_create(&udp_mutex, "udp mutex", TX_NO_INHERIT);
}

UINT udp_thread_listen_setup(UINT port, CUDPDriver* owner)
{
    tx_mutex_get(&udp_mutex, TX_WAIT_FOREVER);
    for (int i = 0; i < UDP_THREAD_COUNT; ++i)
    {
        UDP_THREAD_STRUCT* pSlot = &udp_thread_array[i];
        if (pSlot->available != 1)
            continue;
        pSlot->available = 0;
        pSlot->port = port;
        pSlot->owner = owner;
        // With NX_NO_WAIT a port that is already bound fails at once instead of blocking here with
        // the mutex held.
        UINT status = nx_udp_socket_bind(&pSlot->socket, port, NX_NO_WAIT);
        if (status == NX_SUCCESS)
        {
            tx_mutex_put(&udp_mutex);
            // Port and owner are stored by now; the thread reads its owner once, at its start.
            tx_thread_resume(&pSlot->thread);
            return 0;
        }
        ConsoleStatus("Status 5 = %d\n\r", status);
        // The slot serves nothing: it stays free for a later port.
        pSlot->port = 0;
        pSlot->owner = nullptr;
        pSlot->available = 1;
    }
    tx_mutex_put(&udp_mutex);
    return 1;
}

VOID udp_thread_entry(ULONG_PTR thread_input)
{
    UDP_THREAD_STRUCT* pSlot = reinterpret_cast<UDP_THREAD_STRUCT*>(thread_input);
    CUDPDriver* pOwner = pSlot->owner;
    for (;;)
    {
        pOwner->m_pSocket = &pSlot->socket;
        pOwner->Poll();
    }
}
