// The DNS client: a one-packet pool in the network manager's memory, a UDP socket that takes a
// fresh random port for every query, and look-ups that ask each server of the list twice.
// Replies are read only within their own bytes, and only a reply from the server asked, to the
// query's random ID and port, is taken.
#include "nx_dns.h"

#include "board_random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static UCHAR byDnsClear = 0;
static const CHAR lookup_end[] = NX_DNS_LOOKUP_END;

namespace
{

// Header fields of a message.
constexpr ULONG kHeaderSize = 12;
constexpr unsigned kFlagResponse = 0x8000;
constexpr unsigned kRcodeMask = 0x000F;
constexpr unsigned kMaxLabel = 63;
// Compression pointers followed while a name is decoded (more means a loop).
constexpr int kMaxPointers = 32;
// A query's source port is drawn from the dynamic ports, 49152-65535, where none of the
// controller's services listens by default; a port in use is drawn again, a few times.
constexpr unsigned kFirstQueryPort = 49152;
constexpr unsigned kQueryPorts = 16384;
constexpr int kPortDraws = 8;

unsigned Get16(const UCHAR* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

void Put16(UCHAR* p, unsigned v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}

// 16 bits nobody can guess.
unsigned RandomWord()
{
    UCHAR b[2];
    if (board_random_bytes(b, sizeof b) == 1)
        return Get16(b);
    return static_cast<unsigned>(rand()) & 0xFFFF;
}

// A query ID nobody can guess.
unsigned NewQueryId()
{
    return RandomWord();
}

// Moves the socket to a fresh random port for the next query, as resolvers do: a forged answer
// must then guess the port as well as the ID, and a late answer to an earlier query no longer
// arrives. When every port drawn is in use (or the one just left), the stack chooses one.
// NX_SUCCESS or the bind's status.
UINT NewQueryPort(NX_DNS* dns)
{
    const UINT old_port = dns->nx_dns_socket.nx_udp_socket_port;
    nx_udp_socket_unbind(&dns->nx_dns_socket); // not bound only after a failed move
    for (int i = 0; i < kPortDraws; i++)
    {
        const UINT port = kFirstQueryPort + RandomWord() % kQueryPorts;
        if (port != old_port && nx_udp_socket_bind(&dns->nx_dns_socket, port, NX_NO_WAIT) == NX_SUCCESS)
            return NX_SUCCESS;
    }
    return nx_udp_socket_bind(&dns->nx_dns_socket, NX_ANY_PORT, NX_NO_WAIT);
}

bool InThread()
{
    return tx_thread_identify() != nullptr;
}

bool Created(const NX_DNS* dns)
{
    return dns != nullptr && dns->nx_dns_id == NX_DNS_ID;
}

// Builds the query for the name into out (room bytes); its length, or 0 when the name has an
// empty label inside, a label over 63 characters, or does not fit.
ULONG BuildQuery(UCHAR* out, ULONG room, unsigned id, const CHAR* name, unsigned type)
{
    const size_t len = strlen(name);
    if (len + 6 + kHeaderSize >= NX_DNS_PACKET_PAYLOAD || len + 6 + kHeaderSize > room || len == 0)
        return 0;
    memset(out, 0, kHeaderSize);
    Put16(out, id);
    Put16(out + 2, 0x0100); // recursion desired
    Put16(out + 4, 1);
    ULONG at = kHeaderSize;
    const CHAR* p = name;
    while (*p != 0)
    {
        const CHAR* dot = strchr(p, '.');
        const size_t label = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        if (label == 0 || label > kMaxLabel)
            return 0;
        out[at++] = static_cast<UCHAR>(label);
        memcpy(out + at, p, label);
        at += static_cast<ULONG>(label);
        p += label;
        if (*p == '.')
            p++; // a trailing dot ends the name
    }
    out[at++] = 0;
    Put16(out + at, type);
    Put16(out + at + 2, 1); // class IN
    return at + 4;
}

// Skips a name at `at` in the reply; the offset after it, or 0 when it is invalid or runs past
// the reply.
ULONG SkipName(const UCHAR* msg, ULONG size, ULONG at)
{
    for (;;)
    {
        if (at >= size)
            return 0;
        const UCHAR b = msg[at];
        if (b == 0)
            return at + 1;
        if ((b & 0xC0) == 0xC0)
            return at + 2 <= size ? at + 2 : 0;
        if (b > kMaxLabel)
            return 0;
        at += 1u + b;
    }
}

// Decodes a name at `at` (following compression) into out of `size` bytes (size - 1 characters
// at most, terminated); the characters written, or -1 for a name that is invalid, loops or runs
// past the reply.
int DecodeName(const UCHAR* msg, ULONG msg_size, ULONG at, CHAR* out, UINT size)
{
    UINT written = 0;
    int pointers = 0;
    bool first = true;
    for (;;)
    {
        if (at >= msg_size)
            return -1;
        const UCHAR b = msg[at];
        if (b == 0)
            break;
        if ((b & 0xC0) == 0xC0)
        {
            if (at + 2 > msg_size || ++pointers > kMaxPointers)
                return -1;
            at = (static_cast<ULONG>(b & 0x3F) << 8) | msg[at + 1];
            continue;
        }
        if (b > kMaxLabel || at + 1 + b > msg_size)
            return -1;
        if (!first && written + 1 < size)
            out[written++] = '.';
        first = false;
        for (UINT i = 0; i < b && written + 1 < size; i++)
            out[written++] = static_cast<CHAR>(msg[at + 1 + i]);
        at += 1u + b;
    }
    out[written] = 0;
    return static_cast<int>(written);
}

// What one reply tells a look-up.
enum class Reply
{
    Retry,      // not an answer to this query: the next attempt
    NextServer, // an answer without what was asked: the next server
    Found,      // the answer
    Bad,        // an address answer of the wrong size: the look-up fails
};

// Reads the reply to a query of the given type. For type A the address goes to *address; for
// PTR the name goes to name.
Reply ReadReply(const UCHAR* msg, ULONG size, unsigned id, unsigned type, ULONG* address, CHAR* name,
                UINT name_size, bool* bad_name)
{
    if (size <= kHeaderSize || Get16(msg) != id)
        return Reply::Retry;
    const unsigned flags = Get16(msg + 2);
    const unsigned questions = Get16(msg + 4);
    unsigned answers = Get16(msg + 6);
    if ((flags & kFlagResponse) == 0 || (flags & kRcodeMask) != 0 || answers == 0)
        return Reply::NextServer;
    ULONG at = kHeaderSize;
    if (questions == 1)
    {
        at = SkipName(msg, size, at);
        if (at == 0 || at + 4 > size)
            return Reply::NextServer;
        at += 4;
    }
    for (; answers > 0; answers--)
    {
        at = SkipName(msg, size, at);
        if (at == 0 || at + 10 > size)
            return Reply::NextServer;
        const unsigned rtype = Get16(msg + at);
        const unsigned rdlength = Get16(msg + at + 8);
        at += 10;
        if (at + rdlength > size)
            return Reply::NextServer;
        if (rtype == type && type == NX_DNS_RR_TYPE_A)
        {
            if (rdlength != 4)
                return Reply::Bad;
            *address = static_cast<ULONG>(msg[at]) << 24 | static_cast<ULONG>(msg[at + 1]) << 16 |
                       static_cast<ULONG>(msg[at + 2]) << 8 | msg[at + 3];
            return Reply::Found;
        }
        if (rtype == type && type == NX_DNS_RR_TYPE_PTR)
        {
            *bad_name = DecodeName(msg, at + rdlength, at, name, name_size) <= 0;
            return Reply::Found;
        }
        at += rdlength;
    }
    return Reply::NextServer;
}

// Waits for the reply from `server` to the query sent, up to `wait` ticks; replies from anyone
// else are dropped and the wait goes on for what is left of it. NX_SUCCESS with the reply
// copied into the client's pool, NX_NO_PACKET when none came, another status on failure.
UINT ReceiveFrom(NX_DNS* dns, ULONG server, ULONG wait, NX_PACKET** reply)
{
    const ULONG start = tx_time_get();
    for (;;)
    {
        const ULONG spent = tx_time_get() - start;
        const ULONG left = wait == NX_WAIT_FOREVER ? wait : (spent >= wait ? 0 : wait - spent);
        NX_PACKET* packet = nullptr;
        UINT status = nx_udp_socket_receive(&dns->nx_dns_socket, &packet, left);
        if (status != NX_SUCCESS)
            return status;
        ULONG source = 0;
        UINT port = 0;
        nx_udp_source_extract(packet, &source, &port);
        if (source != server || port != NX_DNS_PORT)
        {
            nx_packet_release(packet);
            if (left == 0)
                return NX_NO_PACKET;
            continue;
        }
        status = nx_packet_copy(packet, reply, &dns->nx_dns_pool, NX_NO_WAIT);
        nx_packet_release(packet);
        return status == NX_SUCCESS ? NX_SUCCESS : NX_DNS_ERROR;
    }
}

// The look-up loop shared by both directions: a query for `name` of the given type to each
// server in turn.
UINT Lookup(NX_DNS* dns, const CHAR* name, unsigned type, ULONG* address, CHAR* out, UINT out_size, ULONG wait)
{
    if (tx_mutex_get(&dns->nx_dns_mutex, wait) != TX_SUCCESS)
        return NX_DNS_MUTEX_TIMEOUT;
    UINT result = NX_DNS_QUERY_FAILED;
    for (int i = 0; i < NX_DNS_MAX_SERVERS && dns->nx_dns_server_ip_array[i] != 0; i++)
    {
        const ULONG server = dns->nx_dns_server_ip_array[i];
        bool next_server = false;
        for (ULONG attempt = 0; attempt < dns->nx_dns_retries && !next_server; attempt++)
        {
            if (NewQueryPort(dns) != NX_SUCCESS)
            {
                tx_mutex_put(&dns->nx_dns_mutex);
                return NX_DNS_ERROR;
            }
            const unsigned id = NewQueryId();
            NX_PACKET* packet = nullptr;
            if (nx_packet_allocate(&dns->nx_dns_pool, &packet, NX_UDP_PACKET, NX_WAIT_FOREVER) != NX_SUCCESS)
            {
                tx_mutex_put(&dns->nx_dns_mutex);
                return NX_DNS_ERROR;
            }
            const ULONG room = static_cast<ULONG>(packet->nx_packet_data_end - packet->nx_packet_prepend_ptr);
            const ULONG length = BuildQuery(packet->nx_packet_prepend_ptr, room, id, name, type);
            if (length == 0)
            {
                nx_packet_release(packet);
                tx_mutex_put(&dns->nx_dns_mutex);
                return NX_DNS_ERROR;
            }
            packet->nx_packet_append_ptr = packet->nx_packet_prepend_ptr + length;
            packet->nx_packet_length = length;
            UINT status = nx_udp_socket_send(&dns->nx_dns_socket, packet, server, NX_DNS_PORT);
            if (status != NX_SUCCESS)
            {
                nx_packet_release(packet);
                if (status == NX_NO_PACKET)
                    continue;
                tx_mutex_put(&dns->nx_dns_mutex);
                return NX_DNS_ERROR;
            }
            NX_PACKET* reply = nullptr;
            status = ReceiveFrom(dns, server, wait, &reply);
            if (status == NX_NO_PACKET)
                continue;
            if (status != NX_SUCCESS)
            {
                tx_mutex_put(&dns->nx_dns_mutex);
                return NX_DNS_ERROR;
            }
            const ULONG size = reply->nx_packet_length;
            UCHAR* msg = reply->nx_packet_prepend_ptr;
            bool bad_name = false;
            const Reply r = ReadReply(msg, size, id, type, address, out, out_size, &bad_name);
            nx_packet_release(reply);
            if (r == Reply::Retry)
                continue;
            if (r == Reply::NextServer)
            {
                next_server = true;
                continue;
            }
            tx_mutex_put(&dns->nx_dns_mutex);
            if (r == Reply::Bad)
            {
                *address = 0;
                return NX_DNS_ERROR;
            }
            return bad_name ? NX_DNS_BAD_NAME : NX_SUCCESS;
        }
    }
    tx_mutex_put(&dns->nx_dns_mutex);
    return result;
}

} // namespace

UINT nx_dns_set_pool_area(NX_DNS* dns, VOID* area)
{
    if (dns == nullptr || area == nullptr)
        return NX_PTR_ERROR;
    memset(dns, 0, sizeof *dns);
    byDnsClear = 1;
    dns->nx_dns_pool_area = area;
    return NX_SUCCESS;
}

UINT _nx_dns_create(NX_DNS* dns, NX_IP* ip, const CHAR* name)
{
    if (!byDnsClear)
        memset(dns, 0, sizeof *dns);
    if (dns->nx_dns_pool_area == nullptr ||
        nx_packet_pool_create(&dns->nx_dns_pool, "DNS Pool", NX_DNS_PACKET_PAYLOAD, dns->nx_dns_pool_area,
                              NX_DNS_POOL_SIZE) != NX_SUCCESS)
        return NX_DNS_ERROR;
    if (nx_udp_socket_create(ip, &dns->nx_dns_socket, "DNS Socket", NX_IP_NORMAL, NX_DONT_FRAGMENT, 128, 5) !=
        NX_SUCCESS)
    {
        nx_packet_pool_delete(&dns->nx_dns_pool);
        return NX_DNS_ERROR;
    }
    // Bound at once, on a port of the stack's choosing; every query moves it to a random one.
    if (nx_udp_socket_bind(&dns->nx_dns_socket, NX_ANY_PORT, NX_WAIT_FOREVER) != NX_SUCCESS)
    {
        nx_udp_socket_delete(&dns->nx_dns_socket);
        nx_packet_pool_delete(&dns->nx_dns_pool);
        return NX_DNS_ERROR;
    }
    if (tx_mutex_create(&dns->nx_dns_mutex, "DNS Mutex", TX_NO_INHERIT) != TX_SUCCESS)
    {
        nx_udp_socket_unbind(&dns->nx_dns_socket);
        nx_udp_socket_delete(&dns->nx_dns_socket);
        nx_packet_pool_delete(&dns->nx_dns_pool);
        return NX_DNS_ERROR;
    }
    dns->nx_dns_id = NX_DNS_ID;
    dns->nx_dns_ip_ptr = ip;
    dns->nx_dns_name = name;
    dns->nx_dns_server_ip_array[0] = ip->nx_ip_gateway_address;
    dns->nx_dns_server_ip_array[1] = 0;
    dns->nx_dns_server_list_end = 0;
    dns->nx_dns_retries = NX_DNS_RETRIES;
    return NX_SUCCESS;
}

UINT nx_dns_create(NX_DNS* dns, NX_IP* ip, const CHAR* name)
{
    if (dns == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || dns->nx_dns_id == NX_DNS_ID)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_create(dns, ip, name);
}

UINT _nx_dns_delete(NX_DNS* dns)
{
    UINT result = NX_SUCCESS;
    if (nx_udp_socket_unbind(&dns->nx_dns_socket) != NX_SUCCESS)
        result = NX_DNS_ERROR;
    if (nx_udp_socket_delete(&dns->nx_dns_socket) != NX_SUCCESS)
        result = NX_DNS_ERROR;
    if (nx_packet_pool_delete(&dns->nx_dns_pool) != NX_SUCCESS)
        result = NX_DNS_ERROR;
    if (tx_mutex_delete(&dns->nx_dns_mutex) != TX_SUCCESS)
        result = NX_DNS_ERROR;
    dns->nx_dns_id = 0;
    dns->nx_dns_ip_ptr = nullptr;
    return result;
}

UINT nx_dns_delete(NX_DNS* dns)
{
    if (!Created(dns))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_delete(dns);
}

UINT _nx_dns_server_add(NX_DNS* dns, ULONG server_address)
{
    if (tx_mutex_get(&dns->nx_dns_mutex, TX_WAIT_FOREVER) != TX_SUCCESS)
        return NX_DNS_ERROR;
    UINT result = NX_NO_MORE_ENTRIES;
    for (int i = 0; i < NX_DNS_MAX_SERVERS; i++)
    {
        if (dns->nx_dns_server_ip_array[i] == 0)
        {
            dns->nx_dns_server_ip_array[i] = server_address;
            if (i + 1 < NX_DNS_MAX_SERVERS)
                dns->nx_dns_server_ip_array[i + 1] = 0;
            result = NX_SUCCESS;
            break;
        }
    }
    tx_mutex_put(&dns->nx_dns_mutex);
    return result;
}

UINT nx_dns_server_add(NX_DNS* dns, ULONG server_address)
{
    if (!Created(dns))
        return NX_PTR_ERROR;
    if (server_address == 0)
        return NX_IP_ADDRESS_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_server_add(dns, server_address);
}

UINT _nx_dns_server_remove(NX_DNS* dns, ULONG server_address)
{
    if (tx_mutex_get(&dns->nx_dns_mutex, TX_WAIT_FOREVER) != TX_SUCCESS)
        return NX_DNS_ERROR;
    for (int i = 0; i < NX_DNS_MAX_SERVERS; i++)
    {
        if (dns->nx_dns_server_ip_array[i] == server_address)
        {
            memmove(&dns->nx_dns_server_ip_array[i], &dns->nx_dns_server_ip_array[i + 1],
                    (NX_DNS_MAX_SERVERS - i - 1) * sizeof(ULONG));
            dns->nx_dns_server_ip_array[NX_DNS_MAX_SERVERS - 1] = 0;
            break;
        }
    }
    tx_mutex_put(&dns->nx_dns_mutex);
    return NX_SUCCESS;
}

UINT nx_dns_server_remove(NX_DNS* dns, ULONG server_address)
{
    if (!Created(dns))
        return NX_PTR_ERROR;
    if (server_address == 0)
        return NX_IP_ADDRESS_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_server_remove(dns, server_address);
}

UINT _nx_dns_host_by_name_get(NX_DNS* dns, const CHAR* host_name, ULONG* host_address, ULONG wait_option)
{
    *host_address = 0;
    if (dns->nx_dns_server_ip_array[0] == 0)
        return NX_DNS_NO_SERVER;
    ULONG address = 0;
    const UINT result = Lookup(dns, host_name, NX_DNS_RR_TYPE_A, &address, nullptr, 0, wait_option);
    if (result == NX_SUCCESS)
        *host_address = address;
    return result;
}

UINT nx_dns_host_by_name_get(NX_DNS* dns, const CHAR* host_name, ULONG* host_address, ULONG wait_option)
{
    if (!Created(dns) || host_name == nullptr || host_address == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_host_by_name_get(dns, host_name, host_address, wait_option);
}

UINT _nx_dns_host_by_address_get(NX_DNS* dns, ULONG host_address, CHAR* host_name, UINT name_size,
                                 ULONG wait_option)
{
    if (name_size == 0)
        return NX_DNS_BAD_NAME;
    host_name[0] = 0;
    if (dns->nx_dns_server_ip_array[0] == 0)
        return NX_SUCCESS;
    CHAR query[48];
    snprintf(query, sizeof query, "%lu.%lu.%lu.%lu.%s", static_cast<unsigned long>(host_address & 0xFF),
             static_cast<unsigned long>((host_address >> 8) & 0xFF),
             static_cast<unsigned long>((host_address >> 16) & 0xFF),
             static_cast<unsigned long>(host_address >> 24), lookup_end);
    ULONG unused = 0;
    const UINT result = Lookup(dns, query, NX_DNS_RR_TYPE_PTR, &unused, host_name, name_size, wait_option);
    // A name that could not be decoded may have been written in part, without its end: the caller
    // gets an empty name.
    if (result != NX_SUCCESS)
        host_name[0] = 0;
    return result;
}

UINT nx_dns_host_by_address_get(NX_DNS* dns, ULONG host_address, CHAR* host_name, UINT name_size,
                                ULONG wait_option)
{
    if (!Created(dns) || host_name == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_dns_host_by_address_get(dns, host_address, host_name, name_size, wait_option);
}
