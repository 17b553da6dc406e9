// The TCP client module: local port choice, open, segmented send, receive through the caller's
// callback, close, and the one-shot and step-by-step exchanges built on them.
#include "tcp_client.h"

#include "Managers.h"
#include "mon_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

ULONG uinTimeout = 60;    // seconds
ULONG uinBeginAt = 51000; // lowest local port
ULONG uinFinalAt = 53000; // highest local port
// Zero, or a value outside the range, makes the next bind draw a random start.
ULONG uinNextPort = 0;    // next local port to try
UCHAR bSendObjectsCreated = 0;
TX_MUTEX g_TCPSendMutex;
TX_TIMER g_TCPSendTimer;
// Null while no exchange is watched; volatile because the timer expiry reads it outside the thread
// that sets it.
TCP_CLIENT_STRUCT* volatile pCurrentClient = nullptr;

// One time-out in ticks.
ULONG OneTimeout()
{
    // At 100 ticks to the second, the default of 60 gives 6000.
    return uinTimeout * 100;
}

// A wait of the record's exchange: the given one, cut to the record's limit when it has one.
ULONG Wait(const TCP_CLIENT_STRUCT* client, ULONG ticks)
{
    // With 6000 ticks asked, a limit of 500 gives 500 and a limit of 8000 leaves 6000.
    return client->wait_limit != 0 && client->wait_limit < ticks ? client->wait_limit : ticks;
}

// Starts the exchange timer for the record: one-shot, `ticks` long.
void StartTimer(TCP_CLIENT_STRUCT* client, ULONG ticks)
{
    pCurrentClient = client;
    // ThreadX expects a timer to be inactive while its length is changed, hence this order.
    tx_timer_deactivate(&g_TCPSendTimer);
    // ThreadX refuses an initial time of 0, so the shortest watch is one tick.
    tx_timer_change(&g_TCPSendTimer, ticks == 0 ? 1 : ticks, 0);
    tx_timer_activate(&g_TCPSendTimer);
}

// Ends the watch of the running exchange.
void StopTimer()
{
    // Cleared before the timer is stopped, so an expiry in between finds no record to mark.
    pCurrentClient = nullptr;
    tx_timer_deactivate(&g_TCPSendTimer);
}

// Binds the record's socket to the next free port of the range; 0, or 67 when every port of the
// range was tried. The range is used low to high whichever way round it was set.
UINT tcp_client_do_bind(TCP_CLIENT_STRUCT* client)
{
    const ULONG low = std::min(uinBeginAt, uinFinalAt);
    const ULONG high = std::max(uinBeginAt, uinFinalAt);
    if (uinNextPort == 0 || uinNextPort < low || uinNextPort > high)
    {
        srand(cpe_fw_get_local_time());
        // With 51000 to 53000 the remainder is taken by 2001, giving offsets 0 to 2000, so both
        // ends can be drawn.
        uinNextPort = low + static_cast<ULONG>(rand()) % (high - low + 1);
    }
    // The socket keeps its port after an exchange, and NetX refuses to bind a socket that is still
    // bound.
    nx_tcp_client_socket_unbind(&client->socket);
    for (ULONG tries = high - low + 1; tries > 0; tries--)
    {
        const ULONG port = uinNextPort;
        // Moved on before the bind, so busy and used ports are both passed over; 53000 wraps to
        // 51000.
        uinNextPort = port >= high ? low : port + 1;
        if (nx_tcp_client_socket_bind(&client->socket, port, NX_NO_WAIT) == NX_SUCCESS)
            return NX_SUCCESS;
    }
    return NX_NOT_SUCCESSFUL;
}

// Binds the next local port and connects to the configured server; a failure is left for the
// caller to clean up through EndExchange.
LONG tcp_client_do_open(TCP_CLIENT_STRUCT* client)
{
    if (client->socket.nx_tcp_socket_state != NX_TCP_CLOSED)
        return TCP_CLIENT_NOT_CLOSED;
    UINT nStatus = tcp_client_do_bind(client);
    if (nStatus != NX_SUCCESS)
    {
        mon_printf("bind failed = %d\n", nStatus);
        return TCP_CLIENT_BIND_FAILED;
    }
    nStatus = nx_tcp_client_socket_connect(&client->socket, client->server_ip, client->server_port,
                                           Wait(client, OneTimeout()));
    if (nStatus != NX_SUCCESS)
    {
        mon_printf("Connect failed = %d\n", nStatus);
        return TCP_CLIENT_CONNECT_FAILED;
    }
    return 0;
}

// Cuts the data into packets of at most TCP_CLIENT_SEGMENT bytes: 2500 bytes go out as 1000, 1000
// and 500. The loop body runs before the length is compared, so callers keep a length of 0 away. A
// failure can follow segments already sent.
LONG tcp_client_do_send(TCP_CLIENT_STRUCT* client, UCHAR* data, ULONG length)
{
    ULONG offset = 0;
    for (;;)
    {
        // The timer expiry and the stack's disconnect callback raise these flags while this loop
        // runs, so both are tested again before each segment.
        if (client->timed_out)
        {
            mon_printf("App Disconnect\n");
            return TCP_CLIENT_TIMED_OUT;
        }
        if (client->disconnected)
        {
            mon_printf("App Disconnect2\n");
            return TCP_CLIENT_DISCONNECTED;
        }
        UINT nStatus = nx_packet_allocate(client->pool_ptr, &client->packet_ptr, NX_TCP_PACKET,
                                          Wait(client, OneTimeout()));
        if (nStatus != NX_SUCCESS)
        {
            mon_printf("Packet All Failed = %d, pool=0x%x\n", nStatus,
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(client->pool_ptr)));
            return NX_NOT_SUCCESSFUL;
        }
        const ULONG size = std::min(length - offset, static_cast<ULONG>(TCP_CLIENT_SEGMENT));
        nStatus = nx_packet_data_append(client->packet_ptr, data + offset, size, client->pool_ptr,
                                        Wait(client, OneTimeout()));
        if (nStatus != NX_SUCCESS)
        {
            mon_printf("Packet App Failure = %d, send@=%d\n", nStatus,
                       static_cast<int>(reinterpret_cast<uintptr_t>(data + offset)));
            // The packet is ours until a send succeeds and NetX takes it over; without the
            // release, each failure would cost the pool a packet.
            nx_packet_release(client->packet_ptr);
            return NX_NOT_SUCCESSFUL;
        }
        nStatus = nx_tcp_socket_send(&client->socket, client->packet_ptr, Wait(client, OneTimeout()));
        if (nStatus != NX_SUCCESS)
        {
            mon_printf("Secket Send Error = %d\n", nStatus);
            nx_packet_release(client->packet_ptr);
            return TCP_CLIENT_SEND_FAILED;
        }
        offset += size;
        if (offset >= length)
            return 0;
    }
}

// Hands received data to the callback until that sets done to 1. A receive status other than
// NX_SUCCESS ends the loop and is returned as it is.
LONG tcp_client_do_read(TCP_CLIENT_STRUCT* client)
{
    for (;;)
    {
        // Bounds a reply that keeps trickling in: each receive may succeed within its own wait,
        // yet the loop ends once the timer has raised the flag.
        if (client->timed_out)
            return TCP_CLIENT_TIMED_OUT;
        NX_PACKET* packet = nullptr;
        const UINT nStatus =
            nx_tcp_socket_receive(&client->socket, &packet, Wait(client, client->receive_wait));
        if (nStatus != NX_SUCCESS)
            return static_cast<LONG>(nStatus);
        ULONG done = 0;
        // A segment always arrives in one packet of the pool; a chained one is handed over part
        // by part.
        for (NX_PACKET* p = packet; p != nullptr; p = p->nx_packet_next)
        {
            const ULONG n = static_cast<ULONG>(p->nx_packet_append_ptr - p->nx_packet_prepend_ptr);
            if (client->receive_callback != nullptr)
                client->receive_callback(p->nx_packet_prepend_ptr, n, &done);
            else
                done = 1;
        }
        // The callback was given pointers into this packet, so whatever it wants to keep must have
        // been copied by now.
        nx_packet_release(packet);
        tx_semaphore_get(&client->transmit_semaphore, TX_NO_WAIT);
        if (done == 1)
            return 0;
    }
}

// Leads the socket back to NX_TCP_CLOSED, which the next open demands. The result is nonzero when
// the disconnect fails and the socket is still not closed.
LONG tcp_client_do_close(TCP_CLIENT_STRUCT* client)
{
    NX_TCP_SOCKET* s = &client->socket;
    const UINT state = s->nx_tcp_socket_state;
    if (state == NX_TCP_CLOSED)
        return 0;
    if (state == NX_TCP_SYN_SENT || state == NX_TCP_ESTABLISHED || state == NX_TCP_CLOSE_WAIT)
    {
        const UINT nStatus = nx_tcp_socket_disconnect(s, Wait(client, OneTimeout()));
        // The state is looked at before the status, because a disconnect that reports an error may
        // still have closed the socket.
        if (s->nx_tcp_socket_state == NX_TCP_CLOSED)
            return 0;
        if (nStatus != NX_SUCCESS)
            return NX_NOT_SUCCESSFUL;
    }
    if (nx_tcp_socket_state_wait(s, NX_TCP_CLOSED, Wait(client, OneTimeout())) == NX_SUCCESS)
        return 0;
    // tcp_client_do_open compares this field and would otherwise answer the next open with
    // TCP_CLIENT_NOT_CLOSED.
    s->nx_tcp_socket_state = NX_TCP_CLOSED;
    return 0;
}

// Gives back one hold of the exchange mutex when the calling thread has one (a step-by-step user
// that skipped its close must not block itself); a thread holding none is unaffected.
void ReleaseOwnHold()
{
    tx_mutex_put(&g_TCPSendMutex);
}

// The end of every exchange, whatever its outcome: close, stop the watch, release the mutex.
void EndExchange(TCP_CLIENT_STRUCT* client)
{
    // The order matters: the socket closes while this exchange still holds the mutex, and the
    // timer stops before the mutex goes, because a later stop could end the watch of the next
    // record's exchange.
    tcp_client_do_close(client);
    StopTimer();
    tx_mutex_put(&g_TCPSendMutex);
}

// Receive, close and end, as both one-shot exchanges finish.
void FinishExchange(TCP_CLIENT_STRUCT* client)
{
    const LONG nResult = tcp_client_do_read(client);
    if (nResult != 0)
        mon_printf("TCP read failed = %d\n", static_cast<int>(nResult));
    EndExchange(client);
    client->status = nResult;
}

} // namespace

ULONG cpe_fw_get_local_time(VOID)
{
    return g_Peripheral.m_Clock.GetLocalTime(false);
}

ULONG tcp_client_next_port(VOID)
{
    return uinNextPort;
}

VOID tcp_client_set_next_port(ULONG port)
{
    uinNextPort = port;
}

// May be called again for the same record. The record must start out zeroed, because the semaphore
// is created only when its id is 0.
VOID tcp_client_initialize(TCP_CLIENT_STRUCT* client, NX_IP* ip, ULONG, NX_PACKET_POOL* pool,
                           TCP_CLIENT_RECEIVE callback)
{
    if (client == nullptr)
        return;
    client->pool_ptr = pool;
    client->disconnected = 0;
    client->status = 0;
    // Fixed at this moment: a later tcp_client_set_timeout changes the other waits but not this
    // one, until the record is initialised again.
    client->receive_wait = OneTimeout();
    client->wait_limit = 0;
    client->ip_ptr = ip;
    // On a second initialisation the socket and the semaphore exist: these fail without effect.
    nx_tcp_socket_create(ip, &client->socket, "tcp client socket", NX_IP_NORMAL, NX_FRAGMENT_OKAY, 128,
                         TCP_CLIENT_WINDOW, nullptr, tcp_client_thread_disconnect_callback);
    if (client->transmit_semaphore.tx_semaphore_id == 0)
        tx_semaphore_create(&client->transmit_semaphore, "transmit semaphore", 0);
    client->receive_callback = callback;
    // The kernel is asked too: a kernel started afresh, as the in-process tests start one, holds
    // none of the objects the flag speaks of.
    if (!bSendObjectsCreated || tx_mutex_info_get(&g_TCPSendMutex, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr) != TX_SUCCESS)
    {
        bSendObjectsCreated = 1;
        // With priority inheritance, a low-priority holder is raised while a more urgent thread
        // waits, so threads in between do not delay it.
        UINT nStatus = tx_mutex_create(&g_TCPSendMutex, "tcp send Mutex", TX_INHERIT);
        if (nStatus != TX_SUCCESS)
            mon_printf("TCP Mutex Create Failure - %d\n", nStatus);
        nStatus = tx_timer_create(&g_TCPSendTimer, "TCP SEND Timer", tcp_client_timer_expired, 0, OneTimeout(), 0,
                                  TX_NO_ACTIVATE);
        if (nStatus != TX_SUCCESS)
            mon_printf("failed to create tcp timer = %d\n", nStatus);
    }
}

VOID tcp_client_configure(TCP_CLIENT_STRUCT* client, ULONG, ULONG server_ip, ULONG server_port)
{
    if (client == nullptr)
        return;
    client->status = 0;
    client->server_ip = server_ip;
    client->server_port = server_port;
}

// The control blocks are wiped, not deleted in the kernel, so call this once the kernel that held
// them is gone.
VOID tcp_client_reset_module_state(VOID)
{
    bSendObjectsCreated = 0;
    memset(&g_TCPSendMutex, 0, sizeof g_TCPSendMutex);
    memset(&g_TCPSendTimer, 0, sizeof g_TCPSendTimer);
    pCurrentClient = nullptr;
}

VOID tcp_client_set_port_low(ULONG port)
{
    uinBeginAt = port;
}

VOID tcp_client_set_port_high(ULONG port)
{
    uinFinalAt = port;
}

VOID tcp_client_set_timeout(ULONG seconds)
{
    uinTimeout = seconds;
}

ULONG tcp_client_get_port_low(VOID)
{
    return uinBeginAt;
}

ULONG tcp_client_get_port_high(VOID)
{
    return uinFinalAt;
}

ULONG tcp_client_get_timeout(VOID)
{
    return uinTimeout;
}

// Runs a whole exchange in one call and leaves its outcome in status. A length of 0 returns with
// status 0 and no traffic.
VOID tcp_client_send_data(TCP_CLIENT_STRUCT* client, UCHAR* data, ULONG length)
{
    if (client == nullptr)
        return;
    client->status = 0;
    if (length == 0)
        return;
    ReleaseOwnHold();
    if (tx_mutex_get(&g_TCPSendMutex, Wait(client, 2 * OneTimeout())) != TX_SUCCESS)
    {
        client->status = TCP_CLIENT_NO_MUTEX;
        mon_printf("failed to get mutex\n");
        return;
    }
    // One watch covers open, send and receive together, 12000 ticks by default, while the steps
    // inside have their own waits.
    StartTimer(client, Wait(client, 2 * OneTimeout()));
    client->timed_out = 0;
    client->disconnected = 0;
    // A connection left up by a skipped tcpclient_close would make the open below fail.
    tcp_client_do_close(client);
    LONG nResult = tcp_client_do_open(client);
    if (nResult != 0)
    {
        client->status = nResult;
        EndExchange(client);
        mon_printf("tcp client open failure\n");
        return;
    }
    nResult = tcp_client_do_send(client, data, length);
    if (nResult != 0)
    {
        client->status = nResult;
        EndExchange(client);
        mon_printf("tcp client send failure\n");
        return;
    }
    FinishExchange(client);
}

// Header and body are sent by separate calls, so the body starts in a packet of its own: 300 and
// 1200 bytes go out as 300, 1000 and 200. An empty header returns with status untouched.
VOID tcp_client_uses_http(TCP_CLIENT_STRUCT* client)
{
    if (client == nullptr || client->header_length == 0)
        return;
    ReleaseOwnHold();
    const UINT nMutex = tx_mutex_get(&g_TCPSendMutex, Wait(client, 2 * OneTimeout()));
    if (nMutex != TX_SUCCESS)
    {
        client->status = TCP_CLIENT_NO_MUTEX;
        mon_printf("failed to get mutex2 - %d\n", nMutex);
        return;
    }
    StartTimer(client, Wait(client, OneTimeout()));
    client->timed_out = 0;
    client->disconnected = 0;
    LONG nResult = tcp_client_do_open(client);
    if (nResult == 0)
        nResult = tcp_client_do_send(client, client->header_ptr, client->header_length);
    if (nResult != 0)
    {
        // The failure is reported like any other, so the caller looks its server up again.
        client->status = nResult;
        EndExchange(client);
        return;
    }
    // tcp_client_do_send builds at least one packet, so an empty body is left out here.
    if (client->body_length != 0)
    {
        nResult = tcp_client_do_send(client, client->body_ptr, client->body_length);
        if (nResult != 0)
        {
            client->status = nResult;
            EndExchange(client);
            mon_printf("tcp client send failure\n");
            return;
        }
    }
    FinishExchange(client);
}

// On success the connection stays up and the mutex stays with the calling thread. ThreadX lets
// only the owner release a mutex, so the same thread must make the later calls. The timer is first
// started by tcpclient_senddata.
VOID tcpclient_open(TCP_CLIENT_STRUCT* client)
{
    if (client == nullptr)
        return;
    client->status = 0;
    ReleaseOwnHold();
    client->timed_out = 0;
    client->disconnected = 0;
    tcp_client_do_close(client);
    if (tx_mutex_get(&g_TCPSendMutex, Wait(client, 2 * OneTimeout())) != TX_SUCCESS)
    {
        client->status = TCP_CLIENT_NO_MUTEX;
        mon_printf("failed to get mutex\n");
        return;
    }
    const LONG nResult = tcp_client_do_open(client);
    if (nResult != 0)
    {
        client->status = nResult;
        EndExchange(client);
        mon_printf("tcp client open failure\n");
        return;
    }
    client->status = 0;
}

// Restarts the watch and lets it run on after a good send, so a following tcpclient_read shares
// what is left of it. Success leaves status as it was; failure ends the exchange and releases the
// mutex.
VOID tcpclient_senddata(TCP_CLIENT_STRUCT* client, UCHAR* data, ULONG length)
{
    if (client == nullptr || length == 0)
        return;
    client->disconnected = 0;
    client->timed_out = 0;
    StartTimer(client, Wait(client, 2 * OneTimeout()));
    const LONG nResult = tcp_client_do_send(client, data, length);
    if (nResult != 0)
    {
        client->status = nResult;
        EndExchange(client);
        mon_printf("tcp client send failure\n");
    }
}

VOID tcpclient_read(TCP_CLIENT_STRUCT* client)
{
    if (client == nullptr)
        return;
    const LONG nResult = tcp_client_do_read(client);
    // A wait that ran out without data counts as no error here, so status 0 does not prove a
    // complete reply. The one-shot exchanges keep NX_NO_PACKET in status.
    const LONG nStored = nResult == static_cast<LONG>(NX_NO_PACKET) ? 0 : nResult;
    if (nResult != 0)
        mon_printf("TCP read failed = %d\n", static_cast<int>(nStored));
    client->status = nStored;
}

VOID tcpclient_close(TCP_CLIENT_STRUCT* client)
{
    if (client == nullptr)
        return;
    tcp_client_do_close(client);
    // Overwrites the outcome of the read, so the caller has to look at status before closing.
    client->status = 0;
    StopTimer();
    tx_mutex_put(&g_TCPSendMutex);
}

// Runs in the kernel's timer context, which must not block, so it raises a flag that the send and
// read loops test between steps.
VOID tcp_client_timer_expired(ULONG_PTR)
{
    // Read once into a local, because StopTimer can clear the pointer between the test and the
    // write.
    TCP_CLIENT_STRUCT* client = pCurrentClient;
    if (client != nullptr)
        client->timed_out = 1;
}

// The send loop tests this flag; tcp_client_do_read does not, and goes by the receive status
// instead.
VOID tcp_client_thread_disconnect_callback(NX_TCP_SOCKET* socket)
{
    reinterpret_cast<TCP_CLIENT_STRUCT*>(socket)->disconnected = 1;
}

VOID print_client_info(TCP_CLIENT_STRUCT* client)
{
    mon_printf("****IP Client Stat****\n\r");
    if (client == nullptr)
        return;
    // Shared by the three queries below: 10 values for IP, 11 for TCP, 5 for the packet pool.
    ULONG v[11] = {};
    if (nx_ip_info_get(client->ip_ptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) ==
        NX_SUCCESS)
    {
        static const char* const kIp[] = {"ip_packets_sent",
                                          "ip_bytes_sent",
                                          "ip_packets_received",
                                          "ip_bytes_received",
                                          "ip_invalid_packets",
                                          "ip_receive_packets_dropped",
                                          "ip_checksum_errors",
                                          "ip_send_packets_dropped",
                                          "ip_total_fragments_sent",
                                          "ip_total_fragments_received"};
        for (int i = 0; i < 10; i++)
            mon_printf("%s = %d\n\r", kIp[i], static_cast<int>(v[i]));
    }
    UINT nStatus = nx_tcp_info_get(client->ip_ptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                   &v[9], &v[10]);
    mon_printf("***TCP Info = (%d)***\n\r", nStatus);
    if (nStatus == NX_SUCCESS)
    {
        static const char* const kTcp[] = {"tcp_packets_sent",     "tcp_bytes_sent",
                                           "tcp_packets_received", "tcp_bytes_received",
                                           "tcp_invalid_packets",  "tcp_receive_packets_dropped",
                                           "tcp_checksum_errors",  "tcp_connections",
                                           "tcp_disconnections",   "tcp_connections_dropped",
                                           "tcp_retransmit_packets"};
        for (int i = 0; i < 11; i++)
            mon_printf("%s = %d\n\r", kTcp[i], static_cast<int>(v[i]));
    }
    mon_printf("IP Resets Sent = %d\n\r",
               client->ip_ptr != nullptr ? static_cast<int>(client->ip_ptr->nx_ip_tcp_resets_sent) : 0);
    nStatus = nx_packet_pool_info_get(client->pool_ptr, &v[0], &v[1], &v[2], &v[3], &v[4]);
    mon_printf("\n\r***NX PACKET POOL Info = (%d)***\n\r", nStatus);
    if (nStatus == NX_SUCCESS)
    {
        mon_printf("total_packets = %d\n\r", static_cast<int>(v[0]));
        mon_printf("free_packets = %d\n\r", static_cast<int>(v[1]));
        mon_printf("empty_pool_requests = %d\n\r", static_cast<int>(v[2]));
        mon_printf("empty_pool_suspensions = %d\n\r", static_cast<int>(v[3]));
        mon_printf("invalid_packet_releases = %d\n\r", static_cast<int>(v[4]));
    }
    CHAR* name = nullptr;
    ULONG count = 0;
    TX_THREAD* first = nullptr;
    ULONG suspended = 0;
    TX_SEMAPHORE* next = nullptr;
    tx_semaphore_info_get(&client->transmit_semaphore, &name, &count, &first, &suspended, &next);
    mon_printf("\n\r***TCP Client Semaphore Info***\n\r");
    mon_printf("current_value = %d\n\r", static_cast<int>(count));
    mon_printf("suspended_count = %d\n\r", static_cast<int>(suspended));
}
