// The TCP server pool: creation, giving ports to records, relisten after a connection, the
// listen and disconnect callbacks, and the server thread's accept-serve-close loop.
#include "server_thread.h"

#include "Managers.h"
#include "Server.h"
#include "network_status.h"
#include "network_watch.h"
#include "shared_buffers.h"

#include <cstddef>
#include <cstdio>
#include <vector>

// Serves TCP clients from a fixed set of records, each joining one thread with one socket.
// server_thread_initialize has to run first; server_thread_listen_setup then ties a free record to
// a port and an owner, and server_thread_entry accepts a client, lets the owner serve it, closes
// the socket and offers the port again. The two callbacks steer that loop from outside by setting
// syn_received or clearing connected and then breaking the thread's wait.
SERVER_THREAD_STRUCT server_thread_array[SERVER_THREAD_COUNT];
// Guards the handing out of records: available, port, owner and relisten_pending change under it
// once the pool is running. A ThreadX mutex counts repeated gets by its owner, which
// server_thread_entry needs, since it holds the lock while server_thread_relisten_setup takes it
// again.
TX_MUTEX server_mutex;
NX_PACKET_POOL* pool_ptr = nullptr;

// Both callbacks receive just the socket's address and cast it to the record, which is right only
// while the two addresses are the same.
static_assert(offsetof(SERVER_THREAD_STRUCT, socket) == 0, "the socket must be the record's first field");

namespace
{

// Goes to the monitor's serial port and not to the debug log. szFormat must hold one %d for the
// status.
void ConsoleStatus(const char* szFormat, UINT nStatus)
{
    char szLine[SERVER_LINE_SIZE];
    snprintf(szLine, sizeof szLine, szFormat, static_cast<int>(nStatus));
    g_Comm.m_MonitorSerialStack.WriteString(szLine);
}

void LogPort(const SERVER_THREAD_STRUCT* pRecord, const char* szFormat)
{
    char szLine[SERVER_LINE_SIZE];
    snprintf(szLine, sizeof szLine, szFormat, static_cast<int>(pRecord->port));
    ServerLog(szLine);
}

// szFormat needs two %d, the port first and the status second.
void LogPortStatus(const SERVER_THREAD_STRUCT* pRecord, const char* szFormat, UINT nStatus)
{
    char szLine[SERVER_LINE_SIZE];
    snprintf(szLine, sizeof szLine, szFormat, static_cast<int>(pRecord->port), static_cast<int>(nStatus));
    ServerLog(szLine);
}

// Failures the peer causes (a reset, a port scan) are not the link's: they leave the error flag
// alone, so a client cannot make the idle wait renegotiate the link.
bool LinkFailure(UINT nStatus)
{
    // NX_SUCCESS would count as a failure here, so callers must test for success first.
    return nStatus != NX_NOT_CONNECTED;
}

// Takes four bytes, highest first: 192, 0, 2, 1 become 0xC0000201. The casts come before the
// shifts because a byte of 128 or more, promoted to a signed int, would overflow when shifted by
// 24.
uint32_t AddressOf(const uint8_t* pBytes)
{
    return (static_cast<uint32_t>(pBytes[0]) << 24) | (static_cast<uint32_t>(pBytes[1]) << 16) |
           (static_cast<uint32_t>(pBytes[2]) << 8) | pBytes[3];
}

} // namespace

// stacks must provide SERVER_THREAD_COUNT times SERVER_THREAD_STACK_SIZE bytes and stay valid
// while the threads live, as record i runs on the i-th slice. The return value is the mutex's
// status alone; thread and socket failures show on the console.
UINT server_thread_initialize(NX_IP* ip, uint8_t* stacks, NX_PACKET_POOL* pool)
{
    pool_ptr = pool;
    for (int i = 0; i < SERVER_THREAD_COUNT; i++)
    {
        SERVER_THREAD_STRUCT* pRecord = &server_thread_array[i];
        // TX_DONT_START keeps the thread suspended, so it cannot read its record before the fields
        // below are set. It gets the record's address as its input.
        UINT nStatus = tx_thread_create(
            &pRecord->thread, "server thread", server_thread_entry, reinterpret_cast<ULONG_PTR>(pRecord),
            stacks + i * SERVER_THREAD_STACK_SIZE, SERVER_THREAD_STACK_SIZE, SERVER_THREAD_PRIORITY,
            SERVER_THREAD_PRIORITY, TX_NO_TIME_SLICE, TX_DONT_START);
        if (nStatus != TX_SUCCESS)
            ConsoleStatus("Status 5 = %d\n\r", nStatus);
        nStatus = nx_tcp_socket_create(ip, &pRecord->socket, "server thread socket", NX_IP_NORMAL,
                                       NX_FRAGMENT_OKAY, SERVER_SOCKET_TTL, SERVER_SOCKET_WINDOW, nullptr,
                                       server_thread_disconnect_callback);
        if (nStatus != NX_SUCCESS)
            ConsoleStatus("Status 6 = %d\n\r", nStatus);
        nStatus = nx_tcp_socket_transmit_configure(&pRecord->socket, SERVER_TX_QUEUE, SERVER_TX_TIMEOUT,
                                                   SERVER_TX_RETRIES, SERVER_TX_SHIFT);
        if (nStatus != NX_SUCCESS)
            ConsoleStatus("TX Config = %d\n\r", nStatus);
        pRecord->ip_ptr = ip;
        pRecord->available = 1;
        pRecord->port = 0;
        pRecord->connected = 0;
        pRecord->relisten_pending = 0;
        pRecord->owner = nullptr;
        pRecord->syn_received = 0;
    }
    return tx_mutex_create(&server_mutex, "server mutex", TX_NO_INHERIT);
}

// Takes the first free record and returns 0, or 1 if none is free or the port cannot be listened
// on. With start false the thread stays suspended until the first request, when
// server_thread_listen_callback resumes it.
UINT server_thread_listen_setup(UINT port, CServer* owner, bool start)
{
    tx_mutex_get(&server_mutex, TX_WAIT_FOREVER);
    for (int i = 0; i < SERVER_THREAD_COUNT; i++)
    {
        SERVER_THREAD_STRUCT* pRecord = &server_thread_array[i];
        if (pRecord->available != 1)
            continue;
        pRecord->relisten_pending = 0;
        pRecord->owner = owner;
        pRecord->port = port;
        // The record is filled in before the listen call because a request can arrive as soon as
        // the port listens, and the callback already reads the port from it.
        pRecord->available = 0;
        const UINT nStatus = nx_tcp_server_socket_listen(pRecord->ip_ptr, port, &pRecord->socket, 1,
                                                         server_thread_listen_callback);
        if (nStatus == NX_SUCCESS)
        {
            // Released before the resume, so that the thread it starts never finds this lock held
            // by its starter.
            tx_mutex_put(&server_mutex);
            if (start)
                tx_thread_resume(&pRecord->thread);
            return 0;
        }
        ConsoleStatus("Status 5 = %d\n\r", nStatus);
        // The record goes back to the pool; another record cannot do better on the same port.
        pRecord->available = 1;
        break;
    }
    tx_mutex_put(&server_mutex);
    return 1;
}

// Passes no callback and resumes no thread: the port keeps the callback given at the first listen,
// which therefore has to come before.
UINT server_thread_relisten_setup(UINT port, CServer* owner)
{
    tx_mutex_get(&server_mutex, TX_WAIT_FOREVER);
    for (int i = 0; i < SERVER_THREAD_COUNT; i++)
    {
        SERVER_THREAD_STRUCT* pRecord = &server_thread_array[i];
        if (pRecord->available != 1)
            continue;
        pRecord->relisten_pending = 0;
        pRecord->owner = owner;
        pRecord->port = port;
        pRecord->available = 0;
        const UINT nStatus = nx_tcp_server_socket_relisten(pRecord->ip_ptr, port, &pRecord->socket);
        // NX_CONNECTION_PENDING is a success as well: a client was already queued and is now bound
        // to this socket. server_thread_entry recognises that by the socket's port and skips the
        // idle wait.
        if (nStatus == NX_SUCCESS || nStatus == NX_CONNECTION_PENDING)
        {
            tx_mutex_put(&server_mutex);
            return 0;
        }
        pRecord->available = 1;
        break;
    }
    tx_mutex_put(&server_mutex);
    return 1;
}

// Handles the first pending record and returns its result, or 0 if nothing is pending. It takes no
// lock for its own scan; server_thread_entry calls it with server_mutex held.
UINT server_thread_relisten_retry(void)
{
    for (int i = 0; i < SERVER_THREAD_COUNT; i++)
    {
        SERVER_THREAD_STRUCT* pRecord = &server_thread_array[i];
        if (pRecord->relisten_pending == 1)
            return server_thread_relisten_setup(pRecord->port, pRecord->owner);
    }
    return 0;
}

VOID server_thread_listen_callback(NX_TCP_SOCKET* socket, UINT)
{
    SERVER_THREAD_STRUCT* pRecord = reinterpret_cast<SERVER_THREAD_STRUCT*>(socket);
    // Set before the thread is woken, so that the thread finds the flag whichever way it leaves
    // its wait.
    pRecord->syn_received = 1;
    // Succeeds if the thread is still suspended, as it is after creation when the port was set up
    // with start false.
    if (tx_thread_resume(&pRecord->thread) == TX_SUCCESS)
    {
        LogPort(pRecord, "%d: SYN RECEIVED. Thread is suspended, resuming.\r\n");
        return;
    }
    // Ends whatever wait the thread is in. If it is in none, the flag is enough, as
    // WaitForConnection looks at it before it sleeps.
    const UINT nStatus = tx_thread_wait_abort(&pRecord->thread);
    if (nStatus == TX_SUCCESS)
        LogPort(pRecord, "%d: SYN RECEIVED. Thread is sleeping, waking.\r\n");
    else
    {
        char szLine[SERVER_LINE_SIZE];
        snprintf(szLine, sizeof szLine,
                 "%d: SYN RECEIVED. Thread isn't sleeping. Pending connection added, don't sleep. (0x%x)\r\n",
                 static_cast<int>(pRecord->port), nStatus);
        ServerLog(szLine);
    }
}

VOID server_thread_disconnect_callback(NX_TCP_SOCKET* socket)
{
    SERVER_THREAD_STRUCT* pRecord = reinterpret_cast<SERVER_THREAD_STRUCT*>(socket);
    // The server thread clears connected itself before it closes a served connection, so its own
    // disconnect does not pass this test and its wait there is not aborted.
    if (pRecord->connected != 1)
        return;
    LogPort(pRecord, "%d: Disconnect received from the the client\r\n");
    // Cleared before the abort, so that the woken thread already sees the connection as gone.
    pRecord->connected = 0;
    tx_thread_wait_abort(&pRecord->thread);
}

// Never returns. With DHCP it first waits up to SERVER_DHCP_WAITS seconds for an address, then
// carries on with or without one.
VOID server_thread_entry(ULONG_PTR input)
{
    SERVER_THREAD_STRUCT* pRecord = reinterpret_cast<SERVER_THREAD_STRUCT*>(input);
    // With DHCP, give the address some time to come.
    if (g_Enet.m_bDhcpInUse != 0)
        for (int i = 0; i < SERVER_DHCP_WAITS && g_Enet.m_bAddressValid == 0; i++)
            tx_thread_sleep(100);

    // The own address, the configured ping address and the gateway go in if they are not 0, and
    // the outside address goes last. That order matters: the ping loops stop at the outside
    // address, so a local one behind it would never be tested.
    std::vector<uint32_t> testAddresses;
    if (pRecord->ip_ptr->nx_ip_address != 0)
        testAddresses.push_back(pRecord->ip_ptr->nx_ip_address);
    if (AddressOf(g_Enet.m_abPingIp) != 0)
        testAddresses.push_back(AddressOf(g_Enet.m_abPingIp));
    if (pRecord->ip_ptr->nx_ip_gateway_address != 0)
        testAddresses.push_back(pRecord->ip_ptr->nx_ip_gateway_address);
    testAddresses.push_back(NETWORK_OUTSIDE_ADDRESS);
    std::vector<DebugVar> counters;
    CreateDebugVars(counters);
    // Lives across connections: a link failure noted while serving one client makes the next
    // WaitForConnection renegotiate.
    bool bError = false;

    for (;;)
    {
        UINT nOldThreshold = SERVER_THREAD_PRIORITY;
        // Holds for the idle phase only and is put back before the accept. ReconfigureEthernet
        // relies on it when it creates its lock.
        tx_thread_preemption_change(&pRecord->thread, SERVER_IDLE_THRESHOLD, &nOldThreshold);
        PrintSocketStats(pRecord, true);
        LogPort(pRecord, "%d: Ready for next connection...\r\n\n");
        // A request handed over by a relisten binds the socket to the port at once.
        if (pRecord->available == 0 && pRecord->socket.nx_tcp_socket_port == pRecord->port &&
            pRecord->port != 0)
            LogPort(pRecord, "%d: Pending connection detected, process.\r\n\n");
        else
            WaitForConnection(pRecord, testAddresses, counters, bError);
        UINT nIgnored = 0;
        tx_thread_preemption_change(&pRecord->thread, nOldThreshold, &nIgnored);

        if (pRecord->syn_received != 0)
        {
            LogPort(pRecord, "%d: Connection ready to be made.\r\n");
            // Left at 1, the flag would make the next WaitForConnection return without waiting.
            pRecord->syn_received = 0;
        }

        // The callback reports only the client's first packet; this call waits up to
        // SERVER_ACCEPT_WAIT for the connection to be complete.
        UINT nStatus = nx_tcp_server_socket_accept(&pRecord->socket, SERVER_ACCEPT_WAIT);
        if (nStatus == NX_SUCCESS)
        {
            PrintSocketStats(pRecord, true);
            PrintTCPSocketClient(pRecord, testAddresses);
            // Set before BeginConnection, so that a disconnect during the set-up passes the
            // callback's test and clears it again. The check before the poll loop then skips
            // serving.
            pRecord->connected = 1;
            CServer* pOwner = pRecord->owner;
            pOwner->BeginConnection(&pRecord->socket);
            ULONG dwMss = 0;
            const UINT nMss = nx_tcp_socket_mss_peer_get(&pRecord->socket, &dwMss);
            char szLine[SERVER_LINE_SIZE];
            if (nMss == NX_SUCCESS)
                pOwner->m_nMss = dwMss;
            else
            {
                bError = true;
                LogPortStatus(pRecord, "%d: ERROR - TCP Failed to get mss, err=%d\r\n", nMss);
                pOwner->m_nMss = SERVER_DEFAULT_MSS;
            }
            // The timeout is held in ticks, 100 to the second: 3000 is logged as 30s.
            snprintf(szLine, sizeof szLine, "%d: TCP mss=%d timeout=%ds\r\n", static_cast<int>(pRecord->port),
                     static_cast<int>(pOwner->m_nMss), static_cast<int>(g_Enet.m_dwTcpTimeout / 100));
            ServerLog(szLine);
            if (pRecord->connected == 1)
            {
                LogPort(pRecord, "%d: Waiting for commands...\r\n");
                // The owner does its work inside Poll, and a result of 0 ends the connection.
                while (pOwner->Poll() != 0)
                {
                }
                pRecord->connected = 0;
            }
            // No layer keeps shared buffer 1 past a request; one that missed its release would
            // stop every writer of the XML files until a restart: it is given back here, and said.
            if (PutBuffer1HeldByCaller() != 0)
                LogPort(pRecord, "%d: Shared buffer 1 was left held by the connection: given back\r\n");
            nStatus = nx_tcp_socket_disconnect(&pRecord->socket, SERVER_DISCONNECT_WAIT);
        }
        else
        {
            if (LinkFailure(nStatus))
                bError = true;
            LogPortStatus(pRecord, "%d: ERROR - TCP Failed to connect! err=%d\r\n", nStatus);
            // A failed accept can leave a half-made connection, which has to be closed before the
            // socket can be unaccepted.
            nStatus = nx_tcp_socket_disconnect(&pRecord->socket, SERVER_DISCONNECT_WAIT);
        }
        if (nStatus != NX_SUCCESS)
        {
            if (LinkFailure(nStatus))
                bError = true;
            LogPortStatus(pRecord, "%d: ERROR - TCP Failed to disconnect! err=%d\r\n", nStatus);
            PrintSocketStats(pRecord, true);
        }
        // Frees the socket from the port. NetX wants this after the disconnect and before the
        // socket can be used for a relisten.
        nStatus = nx_tcp_server_socket_unaccept(&pRecord->socket);
        if (nStatus != NX_SUCCESS)
        {
            if (LinkFailure(nStatus))
                bError = true;
            LogPortStatus(pRecord, "%d: ERROR - TCP Failed to unaccept the socket! err=%d\r\n", nStatus);
            PrintSocketStats(pRecord, true);
        }
        nStatus = tx_mutex_get(&server_mutex, TX_WAIT_FOREVER);
        if (nStatus != TX_SUCCESS)
        {
            bError = true;
            LogPortStatus(pRecord, "%d: ERROR - Failed to get server mutex! err=%d\r\n", nStatus);
        }
        pRecord->connected = 0;
        // Changed under the lock together with relisten_pending, so another server thread does not
        // see a free record whose port still waits to be offered. port and owner stay in place, as
        // the retry reads them.
        pRecord->available = 1;
        pRecord->relisten_pending = 1;
        server_thread_relisten_retry();
        nStatus = tx_mutex_put(&server_mutex);
        if (nStatus != TX_SUCCESS)
        {
            bError = true;
            LogPortStatus(pRecord, "%d: ERROR - Failed to release server mutex! err=%d\r\n", nStatus);
        }
    }
}
