// The controller's ICMP additions: echo requests with a chosen time to live (trace route), and
// the receive path of every ICMP message the instance hears.
#include "nx_icmp_ttl.h"

#include "tx_host.h"

#include <cstring>

namespace
{

constexpr UINT kDataTooLarge = 3;
constexpr UINT kIcmpProtocol = 1;
constexpr UINT kDefaultTtl = 128;

// A waiting ping: the stack's wait entry and the semaphore its thread sleeps on. Every entry of
// the instance's wait list is one of these (only _nx_icmp_ping_ttl adds entries).
struct PingWaiter
{
    NX_ICMP_PING_WAIT wait;
    TX_SEMAPHORE answered;
};

UINT Checksum(const UCHAR* pData, ULONG dwSize)
{
    ULONG dwSum = 0;
    for (ULONG i = 0; i + 1 < dwSize; i += 2)
        dwSum += static_cast<ULONG>(pData[i] << 8 | pData[i + 1]);
    if (dwSize & 1)
        dwSum += static_cast<ULONG>(pData[dwSize - 1] << 8);
    while (dwSum >> 16)
        dwSum = (dwSum & 0xFFFF) + (dwSum >> 16);
    return static_cast<UINT>(~dwSum & 0xFFFF);
}

void PutWord(UCHAR* p, UINT wValue)
{
    p[0] = static_cast<UCHAR>(wValue >> 8);
    p[1] = static_cast<UCHAR>(wValue);
}

UINT GetWord(const UCHAR* p)
{
    return static_cast<UINT>(p[0] << 8 | p[1]);
}

// Takes the entry out of the instance's circular list. Under the protection mutex.
void Unlink(NX_IP* ip, NX_ICMP_PING_WAIT* pWait)
{
    if (pWait->nx_icmp_ping_next == pWait)
        ip->nx_ip_icmp_ping_suspension_list = nullptr;
    else
    {
        pWait->nx_icmp_ping_previous->nx_icmp_ping_next = pWait->nx_icmp_ping_next;
        pWait->nx_icmp_ping_next->nx_icmp_ping_previous = pWait->nx_icmp_ping_previous;
        if (ip->nx_ip_icmp_ping_suspension_list == pWait)
            ip->nx_ip_icmp_ping_suspension_list = pWait->nx_icmp_ping_next;
    }
    pWait->nx_icmp_ping_next = pWait->nx_icmp_ping_previous = nullptr;
    if (ip->nx_ip_icmp_ping_suspended_count > 0)
        ip->nx_ip_icmp_ping_suspended_count--;
}

void Append(NX_IP* ip, NX_ICMP_PING_WAIT* pWait)
{
    NX_ICMP_PING_WAIT* pHead = ip->nx_ip_icmp_ping_suspension_list;
    if (pHead == nullptr)
    {
        pWait->nx_icmp_ping_next = pWait->nx_icmp_ping_previous = pWait;
        ip->nx_ip_icmp_ping_suspension_list = pWait;
    }
    else
    {
        NX_ICMP_PING_WAIT* pTail = pHead->nx_icmp_ping_previous;
        pWait->nx_icmp_ping_next = pHead;
        pWait->nx_icmp_ping_previous = pTail;
        pTail->nx_icmp_ping_next = pWait;
        pHead->nx_icmp_ping_previous = pWait;
    }
    ip->nx_ip_icmp_ping_suspended_count++;
}

// A ping whose wait ran out or was aborted: out of the list, no answer.
VOID PingCleanup(NX_ICMP_PING_WAIT* pWait)
{
    (void)pWait; // the owner unlinks it under the instance's mutex
}

// Hands the packet (past its ICMP header) to the waiting ping and wakes it. Under the mutex.
void Wake(NX_IP* ip, NX_ICMP_PING_WAIT* pWait, NX_PACKET* pPacket, UINT nResult)
{
    Unlink(ip, pWait);
    pWait->nx_icmp_ping_cleanup = nullptr;
    pPacket->nx_packet_prepend_ptr += NX_ICMP_HEADER_SIZE;
    pPacket->nx_packet_length -= NX_ICMP_HEADER_SIZE;
    pWait->nx_icmp_ping_answer = pPacket;
    pWait->nx_icmp_ping_result = nResult;
    tx_semaphore_put(&reinterpret_cast<PingWaiter*>(pWait)->answered);
}

NX_ICMP_PING_WAIT* FindSequence(NX_IP* ip, ULONG dwSequence)
{
    NX_ICMP_PING_WAIT* pWait = ip->nx_ip_icmp_ping_suspension_list;
    for (ULONG i = 0; pWait != nullptr && i < ip->nx_ip_icmp_ping_suspended_count; i++)
    {
        if ((pWait->nx_icmp_ping_sequence & 0xFFFF) == dwSequence)
            return pWait;
        pWait = pWait->nx_icmp_ping_next;
    }
    return nullptr;
}

// The ping a time-exceeded message belongs to: the one whose echo request it quotes; the first
// waiting ping when the message is too short to quote one; none when it quotes somebody else's
// datagram.
NX_ICMP_PING_WAIT* TimeExceededOwner(NX_IP* ip, const UCHAR* pMsg, ULONG dwSize)
{
    if (dwSize < NX_ICMP_HEADER_SIZE + 20)
        return ip->nx_ip_icmp_ping_suspension_list;
    const UCHAR* pQuoted = pMsg + NX_ICMP_HEADER_SIZE;
    const ULONG dwIpHeader = static_cast<ULONG>(pQuoted[0] & 0x0F) * 4;
    if (dwIpHeader < 20 || dwSize < NX_ICMP_HEADER_SIZE + dwIpHeader + NX_ICMP_HEADER_SIZE)
        return ip->nx_ip_icmp_ping_suspension_list;
    const UCHAR* pEcho = pQuoted + dwIpHeader;
    if (pQuoted[9] != kIcmpProtocol || pEcho[0] != NX_ICMP_ECHO_REQUEST_TYPE ||
        GetWord(pEcho + 4) != (ip->nx_ip_address & 0xFFFF))
        return nullptr;
    return FindSequence(ip, GetWord(pEcho + 6));
}

bool InThread()
{
    return txhost::current_context() == txhost::Context::Thread && tx_thread_identify() != nullptr;
}

} // namespace

UINT _nx_icmp_ping_ttl(NX_IP* ip, ULONG dwAddress, CHAR* pData, ULONG dwSize, NX_PACKET** ppResponse,
                       ULONG dwWait, UINT nTtl)
{
    *ppResponse = nullptr;
    NX_PACKET* pPacket = nullptr;
    UINT nStatus = nx_packet_allocate(ip->nx_ip_default_packet_pool, &pPacket, NX_IP_PACKET, dwWait);
    if (nStatus != NX_SUCCESS)
        return nStatus;
    if (dwSize + NX_ICMP_HEADER_SIZE >
        static_cast<ULONG>(pPacket->nx_packet_data_end - pPacket->nx_packet_prepend_ptr))
    {
        nx_packet_release(pPacket);
        return kDataTooLarge;
    }

    tx_mutex_get(&ip->nx_ip_protection, TX_WAIT_FOREVER);
    ip->nx_ip_pings_sent++;
    const UINT wSequence = static_cast<UINT>(++ip->nx_ip_icmp_sequence & 0xFFFF);
    UCHAR* pMsg = pPacket->nx_packet_prepend_ptr;
    std::memset(pMsg, 0, NX_ICMP_HEADER_SIZE);
    pMsg[0] = NX_ICMP_ECHO_REQUEST_TYPE;
    PutWord(pMsg + 4, static_cast<UINT>(ip->nx_ip_address & 0xFFFF));
    PutWord(pMsg + 6, wSequence);
    if (dwSize > 0)
        std::memcpy(pMsg + NX_ICMP_HEADER_SIZE, pData, dwSize);
    PutWord(pMsg + 2, Checksum(pMsg, dwSize + NX_ICMP_HEADER_SIZE));
    pPacket->nx_packet_append_ptr = pMsg + dwSize + NX_ICMP_HEADER_SIZE;
    pPacket->nx_packet_length = dwSize + NX_ICMP_HEADER_SIZE;

    PingWaiter waiter{};
    if (dwWait != NX_NO_WAIT)
    {
        tx_semaphore_create(&waiter.answered, "Ping Answer", 0);
        waiter.wait.nx_icmp_ping_thread = tx_thread_identify();
        waiter.wait.nx_icmp_ping_sequence = wSequence;
        waiter.wait.nx_icmp_ping_result = NX_NO_RESPONSE;
        waiter.wait.nx_icmp_ping_cleanup = PingCleanup;
        Append(ip, &waiter.wait);
        ip->nx_ip_ping_threads_suspended++;
    }
    if (nx_ip_packet_send(ip, pPacket, dwAddress, NX_IP_NORMAL, nTtl == 0 ? kDefaultTtl : nTtl,
                          kIcmpProtocol) != NX_SUCCESS)
    {
        // Not sent (no route): an echo nobody answers.
        nx_packet_release(pPacket);
        ip->nx_ip_send_packets_dropped++;
    }
    tx_mutex_put(&ip->nx_ip_protection);
    if (dwWait == NX_NO_WAIT)
        return NX_NO_RESPONSE;

    tx_semaphore_get(&waiter.answered, dwWait);
    // Whatever ended the wait, the receive path may have answered meanwhile: it unlinks the
    // entry and clears its clean-up routine under the mutex.
    tx_mutex_get(&ip->nx_ip_protection, TX_WAIT_FOREVER);
    if (waiter.wait.nx_icmp_ping_cleanup != nullptr)
    {
        waiter.wait.nx_icmp_ping_cleanup(&waiter.wait);
        Unlink(ip, &waiter.wait);
        waiter.wait.nx_icmp_ping_cleanup = nullptr;
        ip->nx_ip_ping_timeouts++;
    }
    tx_mutex_put(&ip->nx_ip_protection);
    tx_semaphore_delete(&waiter.answered);
    *ppResponse = waiter.wait.nx_icmp_ping_answer;
    return waiter.wait.nx_icmp_ping_result;
}

UINT _nxe_icmp_ping_ttl(NX_IP* ip, ULONG dwAddress, CHAR* pData, ULONG dwSize, NX_PACKET** ppResponse,
                        ULONG dwWait, UINT nTtl)
{
    if (ip == nullptr || ip->nx_ip_id != NX_IP_ID || ppResponse == nullptr)
        return NX_PTR_ERROR;
    if (dwAddress == 0)
        return NX_IP_ADDRESS_ERROR;
    if (!(ip->nx_ip_enabled & NX_IP_ICMP_ENABLED))
        return NX_NOT_ENABLED;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_icmp_ping_ttl(ip, dwAddress, pData, dwSize, ppResponse, dwWait, nTtl);
}

VOID _nx_icmp_packet_process(NX_IP* ip, NX_PACKET* pPacket)
{
    UCHAR* pMsg = pPacket->nx_packet_prepend_ptr;
    const ULONG dwSize = static_cast<ULONG>(pPacket->nx_packet_append_ptr - pMsg);
    if (dwSize < NX_ICMP_HEADER_SIZE || Checksum(pMsg, dwSize) != 0)
    {
        ip->nx_ip_icmp_checksum_errors++;
        ip->nx_ip_icmp_invalid_packets++;
        nx_packet_release(pPacket);
        return;
    }
    switch (pMsg[0])
    {
    case NX_ICMP_ECHO_REPLY_TYPE:
    {
        ip->nx_ip_ping_responses_received++;
        tx_mutex_get(&ip->nx_ip_protection, TX_WAIT_FOREVER);
        NX_ICMP_PING_WAIT* pWait = FindSequence(ip, GetWord(pMsg + 6));
        if (pWait != nullptr)
            Wake(ip, pWait, pPacket, NX_SUCCESS);
        tx_mutex_put(&ip->nx_ip_protection);
        if (pWait == nullptr)
            nx_packet_release(pPacket);
        return;
    }
    case NX_ICMP_ECHO_REQUEST_TYPE:
    {
        pMsg[0] = NX_ICMP_ECHO_REPLY_TYPE;
        pMsg[1] = 0;
        PutWord(pMsg + 2, 0);
        PutWord(pMsg + 2, Checksum(pMsg, dwSize));
        ip->nx_ip_pings_responded_to++;
        if (nx_ip_packet_send(ip, pPacket, pPacket->nx_packet_ip_source, NX_IP_NORMAL, kDefaultTtl,
                              kIcmpProtocol) != NX_SUCCESS)
            nx_packet_release(pPacket);
        return;
    }
    case NX_ICMP_TIME_EXCEEDED_TYPE:
    {
        tx_mutex_get(&ip->nx_ip_protection, TX_WAIT_FOREVER);
        NX_ICMP_PING_WAIT* pWait = TimeExceededOwner(ip, pMsg, dwSize);
        if (pWait != nullptr)
            Wake(ip, pWait, pPacket, NX_NO_RESPONSE);
        tx_mutex_put(&ip->nx_ip_protection);
        if (pWait == nullptr)
            nx_packet_release(pPacket);
        return;
    }
    default:
        ip->nx_ip_icmp_unhandled_messages++;
        nx_packet_release(pPacket);
        return;
    }
}
