// The DHCP client: messages, the state machine with its back-offs, the reply filter, the halt
// protocol of stop and release, and the checking operations the network manager calls.
#include "nx_dhcp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
// Set by nx_dhcp_set_pool_area, so that creation does not clear the record again.
UCHAR byDHCPClear = 0;

// Subnet mask, router, domain name servers.
const UCHAR _nx_dhcp_request_parameters[] = {1, 3, 6};

// Stands for no value: no server known, or no lease time received. Sent in option 51 it asks for
// an infinite lease.
constexpr ULONG kNone = 0xFFFFFFFFul;
// One kernel tick is 10 ms.
constexpr ULONG kTicksPerSecond = 100;
// The longest wait one timer part holds, in seconds.
constexpr ULONG kLongestDelay = 0xFFFFFFFEul / kTicksPerSecond - 2;
// 236 bytes of fixed fields and the 4-byte cookie come before the first option.
constexpr ULONG kOptionsAt = 240;
constexpr ULONG kOptionsEnd = 574; // an option must end before this offset
constexpr ULONG kCookie = 0x63825363ul;

// Internal result codes of option access.
constexpr UINT kOptionAbsent = NX_OPTION_ERROR;
constexpr UINT kOptionTooLong = NX_SIZE_ERROR;

bool IsLinkLocal(ULONG address)
{
    return (address & 0xFFFF0000ul) == 0xA9FE0000ul;
}

// An address that counts as a lease. A link-local one is treated like none, so the client goes on
// looking for a server while the instance uses it.
bool Routable(ULONG address)
{
    return address != 0 && !IsLinkLocal(address);
}

// Create writes the ID last and delete clears it, so a record whose creation failed is refused
// too.
bool Created(const NX_DHCP* dhcp)
{
    return dhcp != nullptr && dhcp->nx_dhcp_id == NX_DHCP_ID;
}

bool InThread()
{
    return tx_thread_identify() != nullptr;
}

// Network byte order, written byte by byte, so that unaligned option data can be filled in.
void Put32(UCHAR* p, ULONG value)
{
    p[0] = static_cast<UCHAR>(value >> 24);
    p[1] = static_cast<UCHAR>(value >> 16);
    p[2] = static_cast<UCHAR>(value >> 8);
    p[3] = static_cast<UCHAR>(value);
}

ULONG Get32(const UCHAR* p)
{
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
           p[3];
}

// What a walk over a message's options found.
enum class OptionWalk
{
    Found,
    Absent,
    Malformed, // an option runs past the end of the message
};

// No option has this code: a walk for it checks the whole option area.
constexpr UINT kNoOption = 256;

// Walks the options of a message of `length` bytes from offset 240, skipping PAD, up to END or
// the end of the message, never reading past it; the first option `code` gives its data and
// length.
OptionWalk WalkOptions(const UCHAR* message, ULONG length, UINT code, const UCHAR** data, UINT* option_length)
{
    ULONG at = kOptionsAt;
    while (at < length)
    {
        const UINT this_code = message[at];
        // END and PAD are single bytes without a length, so both are handled before a length byte
        // is read.
        if (this_code == 255)
            return OptionWalk::Absent;
        if (this_code == 0)
        {
            at++;
            continue;
        }
        // A code in the last byte has no room for its length.
        if (at + 1 >= length)
            return OptionWalk::Malformed;
        const UINT this_length = message[at + 1];
        // In a message of 576 bytes, an option at 570 that claims 10 data bytes would end at 582,
        // so the walk stops as malformed.
        if (at + 2 + this_length > length)
            return OptionWalk::Malformed;
        if (this_code == code)
        {
            *data = message + at + 2;
            *option_length = this_length;
            return OptionWalk::Found;
        }
        // Steps over code, length and data: a message type option at 240 holds one byte, so the
        // next option starts at 243.
        at += 2 + this_length;
    }
    return OptionWalk::Absent;
}

// The option's data and length within the first 576 bytes of a message; null when it is absent
// or cut off.
const UCHAR* FindOption(const UCHAR* message, ULONG length, UINT code, UINT* option_length)
{
    // Options past this limit are not looked up, even when the message is longer.
    if (length > NX_DHCP_MESSAGE_SIZE)
        length = NX_DHCP_MESSAGE_SIZE;
    const UCHAR* data = nullptr;
    return WalkOptions(message, length, code, &data, option_length) == OptionWalk::Found ? data : nullptr;
}

// Whether every option of a message lies within it: a server whose option claims more bytes than
// the message holds sent a malformed message, and nothing of it is taken.
bool OptionsIntact(const UCHAR* message, ULONG length)
{
    const UCHAR* data = nullptr;
    UINT option_length = 0;
    // A code byte cannot be 256, so the walk runs to END, to the end of the message or to a bad
    // option. What follows END is not checked.
    return WalkOptions(message, length, kNoOption, &data, &option_length) != OptionWalk::Malformed;
}

ULONG InstanceAddress(const NX_DHCP* dhcp)
{
    return dhcp->nx_dhcp_ip_ptr->nx_ip_address;
}

// The two high bytes of the hardware address are in the low half of the msw word, the other four
// in the lsw word.
void MacOf(const NX_DHCP* dhcp, UCHAR mac[6])
{
    const NX_IP* ip = dhcp->nx_dhcp_ip_ptr;
    mac[0] = static_cast<UCHAR>(ip->nx_ip_driver_physical_address_msw >> 8);
    mac[1] = static_cast<UCHAR>(ip->nx_ip_driver_physical_address_msw);
    Put32(mac + 2, ip->nx_ip_driver_physical_address_lsw);
}

// Appends one option when it fits before the end of the option area.
class OptionWriter
{
  public:
    explicit OptionWriter(UCHAR* message) : m_pMessage(message) {}
    void Add(UINT code, const UCHAR* data, UINT length)
    {
        // An option that does not fit is left out whole. The position never passes 574, so End
        // still has its byte inside the message of 576.
        if (m_nAt + 2 + length > kOptionsEnd)
            return;
        m_pMessage[m_nAt] = static_cast<UCHAR>(code);
        m_pMessage[m_nAt + 1] = static_cast<UCHAR>(length);
        memcpy(m_pMessage + m_nAt + 2, data, length);
        m_nAt += 2 + length;
    }
    void Add32(UINT code, ULONG value)
    {
        UCHAR b[4];
        Put32(b, value);
        Add(code, b, 4);
    }
    void End() { m_pMessage[m_nAt] = 255; }

  private:
    UCHAR* m_pMessage;
    ULONG m_nAt = kOptionsAt;
};

// Forgets the lease and the server and goes back to discovery. A link-local address stays on the
// instance, because it does not come from this client; another address is removed together with
// the gateway.
void Reset(NX_DHCP* dhcp)
{
    dhcp->nx_dhcp_ip_address = 0;
    dhcp->nx_dhcp_timeout = 0;
    dhcp->nx_dhcp_renewal_time = 0;
    dhcp->nx_dhcp_rebind_time = 0;
    dhcp->nx_dhcp_lease_time = kNone;
    dhcp->nx_dhcp_server_ip = kNone;
    dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT;
    if (!IsLinkLocal(InstanceAddress(dhcp)))
    {
        nx_ip_address_set(dhcp->nx_dhcp_ip_ptr, 0, 0);
        nx_ip_gateway_address_set(dhcp->nx_dhcp_ip_ptr, 0);
    }
}

// Whether a received datagram is a reply to this client: a server's BOOTREPLY with our
// transaction and hardware address, the magic cookie and options that lie within it.
bool AcceptReply(const NX_DHCP* dhcp, const UCHAR* data, ULONG length, UINT port)
{
    // The length is checked first, since the tests below read up to byte 239.
    if (port != NX_DHCP_SERVER_PORT || length < kOptionsAt || length > NX_DHCP_PACKET_PAYLOAD)
        return false;
    // Byte 0 is 2 in a reply. The transaction ID, the same in all requests of this record, tells
    // our replies from those for other clients.
    if (data[0] != 2 || Get32(data + 4) != dhcp->nx_dhcp_xid || Get32(data + 236) != kCookie)
        return false;
    UCHAR mac[6];
    MacOf(dhcp, mac);
    // The client hardware address at offset 28 must be ours, as broadcast replies for other hosts
    // reach this port too.
    if (memcmp(data + 28, mac, 6) != 0 || !OptionsIntact(data, length))
        return false;
    // A reply must say what it is.
    ULONG type = 0;
    return _nx_dhcp_get_option_value(data, length, 53, &type) == NX_SUCCESS;
}

// Gathers a received packet chain into the record's reply buffer; false when it does not fit.
bool TakeReply(NX_DHCP* dhcp, NX_PACKET* packet)
{
    ULONG length = 0;
    for (NX_PACKET* p = packet; p != nullptr; p = p->nx_packet_next)
    {
        const ULONG part = static_cast<ULONG>(p->nx_packet_append_ptr - p->nx_packet_prepend_ptr);
        // Tested before the copy, so that the buffer cannot overflow; the stored length changes
        // only after a complete copy.
        if (length + part > sizeof dhcp->nx_dhcp_reply)
            return false;
        memcpy(dhcp->nx_dhcp_reply + length, p->nx_packet_prepend_ptr, part);
        length += part;
    }
    dhcp->nx_dhcp_reply_length = length;
    return true;
}

UINT ReplyType(const NX_DHCP* dhcp)
{
    // Stays 0 when the option is missing. That matches none of the types the callers test for, so
    // they ignore the reply.
    ULONG type = 0;
    if (_nx_dhcp_get_option_value(dhcp->nx_dhcp_reply, dhcp->nx_dhcp_reply_length, 53, &type) != NX_SUCCESS)
        return 0;
    return static_cast<UINT>(type);
}

// Receives with the record's mutex given up; the waiting flag marks the blocked thread.
UINT Receive(NX_DHCP* dhcp, NX_PACKET** packet, ULONG ticks)
{
    // The mutex is free during the wait, so stop, force renew and option retrieval can get in. The
    // caller must hold it exactly once, and must expect a changed record afterwards.
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    dhcp->nx_dhcp_waiting = 1;
    const UINT status = nx_udp_socket_receive(&dhcp->nx_dhcp_socket, packet, ticks);
    dhcp->nx_dhcp_waiting = 0;
    // A wait abort aimed at the receive can also end this wait. The loop goes on until the mutex
    // is held, because the caller continues to work on the record and releases it later.
    while (tx_mutex_get(&dhcp->nx_dhcp_mutex, 100) != TX_SUCCESS)
    {
    }
    return status;
}

// Waits up to `timeout` seconds (randomised by up to a second) for a reply; true with the
// reply in the record's buffer.
bool GetResponse(NX_DHCP* dhcp, ULONG timeout)
{
    NX_PACKET* packet = nullptr;
    if (timeout == 0)
    {
        // Only a datagram already queued.
        for (;;)
        {
            // Does not block, so the mutex stays held. Datagrams that are not for us are dropped
            // until one fits or the queue is empty.
            if (nx_udp_socket_receive(&dhcp->nx_dhcp_socket, &packet, NX_NO_WAIT) != NX_SUCCESS)
                return false;
            ULONG source = 0;
            UINT port = 0;
            nx_udp_source_extract(packet, &source, &port);
            // The filter reads the message as one piece of memory, so a datagram spread over
            // several packets is refused.
            const bool bTaken = packet->nx_packet_next == nullptr &&
                                AcceptReply(dhcp, packet->nx_packet_prepend_ptr, packet->nx_packet_length, port) &&
                                TakeReply(dhcp, packet);
            // The reply has been copied into the record, so the packet goes back to its pool in
            // either case.
            nx_packet_release(packet);
            if (bTaken)
                return true;
        }
    }
    const UCHAR state = dhcp->nx_dhcp_state;
    // While no lease is held, one wait is limited to 64 seconds, the top of the back-off.
    if (state != NX_DHCP_STATE_BOUND && state != NX_DHCP_STATE_RENEWING && state != NX_DHCP_STATE_REBINDING &&
        timeout > 64)
        timeout = 64;
    ULONG remaining = timeout;
    for (;;)
    {
        const ULONG part = remaining < kLongestDelay ? remaining : kLongestDelay;
        remaining -= part;
        dhcp->nx_dhcp_remaining_delay = remaining == 0 ? kNone : remaining;
        // The masked draw is 0 to 16383, which scales to 0 to 199 and, less 100, gives -100 to +99
        // ticks. A wait of 4 seconds becomes 300 to 499 ticks, so clients started together drift
        // apart.
        const long offset = static_cast<long>((static_cast<ULONG>(rand()) & 0x3FFF) * 100 / 8192) - 100;
        long ticks = static_cast<long>(part * kTicksPerSecond) + offset;
        // One second with an offset of -100 would be 0 ticks, which is no wait at all.
        if (ticks < 1)
            ticks = 1;
        // A fixed end time: datagrams that are refused below do not make the wait longer.
        const ULONG deadline = tx_time_get() + static_cast<ULONG>(ticks);
        for (;;)
        {
            const ULONG now = tx_time_get();
            // The signed difference stays right when the tick counter wraps between now and the
            // deadline. Once the time is up, a wait of 0 still takes a datagram that is already
            // queued.
            const ULONG left = static_cast<long>(deadline - now) > 0 ? deadline - now : 0;
            const UINT status = Receive(dhcp, &packet, left);
            // Stop, release or force renew ended the wait. The caller sees the change in the state
            // or in the started flag.
            if (status == NX_WAIT_ABORTED || status == TX_WAIT_ABORTED)
            {
                dhcp->nx_dhcp_remaining_delay = 0;
                return false;
            }
            if (status == NX_NO_PACKET)
                break; // this part has passed
            if (status != NX_SUCCESS)
                return false;
            ULONG source = 0;
            UINT port = 0;
            nx_udp_source_extract(packet, &source, &port);
            ULONG length = packet->nx_packet_length;
            bool bTaken = false;
            if (packet->nx_packet_next == nullptr)
                bTaken = AcceptReply(dhcp, packet->nx_packet_prepend_ptr, length, port) && TakeReply(dhcp, packet);
            // Released whether taken or not; a refused datagram leads back to waiting for the time
            // left.
            nx_packet_release(packet);
            if (bTaken)
                return true;
        }
        if (remaining == 0)
            return false;
    }
}

void ExtractInformation(NX_DHCP* dhcp)
{
    const UCHAR* reply = dhcp->nx_dhcp_reply;
    const ULONG length = dhcp->nx_dhcp_reply_length;
    // Offset 16 is the address offered to us, offset 20 the server's address. A zero leaves the
    // value from an earlier message in place.
    if (Get32(reply + 16) != 0)
        dhcp->nx_dhcp_ip_address = Get32(reply + 16);
    if (Get32(reply + 20) != 0)
        dhcp->nx_dhcp_server_ip = Get32(reply + 20);
    ULONG value = 0;
    // The server identifier option takes precedence over the header field read above.
    if (_nx_dhcp_get_option_value(reply, length, 54, &value) == NX_SUCCESS && value != 0)
        dhcp->nx_dhcp_server_ip = value;
    // Defaults from the lease: half for renewal, seven eighths for rebinding. A lease of 86400
    // seconds gives 43200 and 75600; options 58 and 59 may replace them below.
    if (_nx_dhcp_get_option_value(reply, length, 51, &value) == NX_SUCCESS)
    {
        dhcp->nx_dhcp_lease_time = value;
        dhcp->nx_dhcp_renewal_time = value / 2;
        dhcp->nx_dhcp_rebind_time = value - value / 8;
    }
    // Only the lease limits the value here. With a lease of 1000 seconds and option 58 at 950, the
    // renewal would fall after the rebinding at 875; the last check then sets it to 500.
    if (_nx_dhcp_get_option_value(reply, length, 58, &value) == NX_SUCCESS && value <= dhcp->nx_dhcp_lease_time)
        dhcp->nx_dhcp_renewal_time = value;
    if (_nx_dhcp_get_option_value(reply, length, 59, &value) == NX_SUCCESS &&
        value <= dhcp->nx_dhcp_lease_time && value >= dhcp->nx_dhcp_renewal_time)
        dhcp->nx_dhcp_rebind_time = value;
    // A renewal time past the rebinding time (an option 58 near the lease's end without an option
    // 59 after it) would leave the renewal a wait of years: the renewal comes at half the lease, as
    // without the option.
    if (dhcp->nx_dhcp_lease_time != kNone && dhcp->nx_dhcp_renewal_time > dhcp->nx_dhcp_rebind_time)
        dhcp->nx_dhcp_renewal_time = std::min(dhcp->nx_dhcp_lease_time / 2, dhcp->nx_dhcp_rebind_time);
    // An offer comes while selecting, so its address is only noted in the record. The instance is
    // changed when the server has acknowledged, with the mask from option 1.
    const UCHAR state = dhcp->nx_dhcp_state;
    if (state == NX_DHCP_STATE_REQUESTING || state == NX_DHCP_STATE_RENEWING || state == NX_DHCP_STATE_REBINDING)
    {
        if (_nx_dhcp_get_option_value(reply, length, 1, &value) == NX_SUCCESS && value != 0)
            nx_ip_address_set(dhcp->nx_dhcp_ip_ptr, dhcp->nx_dhcp_ip_address, value);
        if (_nx_dhcp_get_option_value(reply, length, 3, &value) == NX_SUCCESS && value != 0 && value != kNone)
            nx_ip_gateway_address_set(dhcp->nx_dhcp_ip_ptr, value);
    }
}

// An ACK binds; a NAK starts over. Returns whether the reply was one of them.
bool TakeAckOrNak(NX_DHCP* dhcp)
{
    const UINT type = ReplyType(dhcp);
    if (type == NX_DHCP_TYPE_ACK)
    {
        // Must run before the state becomes BOUND, because it sets the instance's address only in
        // the requesting, renewing and rebinding states.
        ExtractInformation(dhcp);
        // In BOUND the timeout is the time until the renewal starts.
        dhcp->nx_dhcp_timeout = dhcp->nx_dhcp_renewal_time;
        dhcp->nx_dhcp_state = NX_DHCP_STATE_BOUND;
        return true;
    }
    if (type == NX_DHCP_TYPE_NAK)
    {
        Reset(dhcp);
        return true;
    }
    return false;
}

void GoRenewing(NX_DHCP* dhcp)
{
    // The first wait is half the time between renewal and rebinding, but at least 60 seconds, or
    // the whole span if that is shorter. A lease of 1000 seconds gives 875 - 500 = 375 and a wait
    // of 187; a span of 100 waits 60, a span of 40 waits 40.
    const ULONG d = dhcp->nx_dhcp_rebind_time - dhcp->nx_dhcp_renewal_time;
    ULONG timeout = d / 2;
    if (timeout < 60)
        timeout = d <= 60 ? d : 60;
    dhcp->nx_dhcp_timeout = timeout;
    // Set before sending, because the request is built from the state: while renewing, the address
    // goes in the header and not in option 50.
    dhcp->nx_dhcp_state = NX_DHCP_STATE_RENEWING;
    _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
}

// One pass of the state machine, under the record's mutex.
void Process(NX_DHCP* dhcp)
{
    // The state on entry, kept to notice a change made while the mutex was given up in a wait.
    const UCHAR state = dhcp->nx_dhcp_state;
    // A wait that ends without a reply after the state was changed from outside (stop, force
    // renew) only reports the change.
    auto Interrupted = [&] { return dhcp->nx_dhcp_state != state || !dhcp->nx_dhcp_started; };
    switch (state)
    {
    case NX_DHCP_STATE_INIT_REBOOT:
        // An address the instance already had is requested directly, without discovery.
        if (dhcp->nx_dhcp_ip_address != 0 && dhcp->nx_dhcp_ip_address != kNone)
        {
            // Zero times make the request carry a lease time option.
            dhcp->nx_dhcp_renewal_time = 0;
            dhcp->nx_dhcp_rebind_time = 0;
            _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
            dhcp->nx_dhcp_timeout = 4;
            dhcp->nx_dhcp_state = NX_DHCP_STATE_REQUESTING;
        }
        else
        {
            dhcp->nx_dhcp_timeout = 0;
            dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT;
        }
        return;
    case NX_DHCP_STATE_INIT:
        dhcp->nx_dhcp_renewal_time = 0;
        dhcp->nx_dhcp_rebind_time = 0;
        _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_DISCOVER);
        // The back-off starts at 4 seconds; the next pass, in SELECTING, does the waiting.
        dhcp->nx_dhcp_timeout = 4;
        dhcp->nx_dhcp_state = NX_DHCP_STATE_SELECTING;
        return;
    case NX_DHCP_STATE_SELECTING:
    case NX_DHCP_STATE_SELECTING_SLOW:
        if (GetResponse(dhcp, dhcp->nx_dhcp_timeout))
        {
            if (ReplyType(dhcp) == NX_DHCP_TYPE_OFFER)
            {
                // Done before the request, which names the offered address and the server just
                // stored.
                ExtractInformation(dhcp);
                _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
                dhcp->nx_dhcp_timeout = 4;
                dhcp->nx_dhcp_state = NX_DHCP_STATE_REQUESTING;
            }
            // Replies of other types change nothing, so the next pass waits again with the same
            // timeout.
            return;
        }
        if (Interrupted())
            return;
        // The waits are 4, 8, 16, 32 and 64 seconds, 124 in all before the randomising; then the
        // function returns 0 and the branches below apply.
        if (const ULONG next = _nx_dhcp_update_timeout(dhcp->nx_dhcp_timeout); next != 0)
            dhcp->nx_dhcp_timeout = next;
        else if (Routable(InstanceAddress(dhcp)))
        {
            // No server answered although the instance has a routable address. The address is
            // removed and the back-off starts over; the DISCOVER sent below then asks for a
            // broadcast reply.
            nx_ip_address_set(dhcp->nx_dhcp_ip_ptr, 0, 0);
            dhcp->nx_dhcp_timeout = 4;
        }
        else
        {
            // From here on, one DISCOVER goes out about every 64 seconds until an offer comes.
            dhcp->nx_dhcp_timeout = 64;
            dhcp->nx_dhcp_state = NX_DHCP_STATE_SELECTING_SLOW;
        }
        _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_DISCOVER);
        return;
    case NX_DHCP_STATE_REQUESTING:
        if (GetResponse(dhcp, dhcp->nx_dhcp_timeout))
        {
            TakeAckOrNak(dhcp);
            return;
        }
        if (Interrupted())
            return;
        // The request is repeated with the same back-off. After the 64-second wait the client
        // gives up and starts again with discovery, which also ends an INIT-REBOOT that nobody
        // answers.
        if (const ULONG next = _nx_dhcp_update_timeout(dhcp->nx_dhcp_timeout); next != 0)
        {
            dhcp->nx_dhcp_timeout = next;
            _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
        }
        else
            Reset(dhcp);
        return;
    case NX_DHCP_STATE_FORCE_RENEW:
        // Timeout 0 makes the code below look only at queued replies and then go straight to
        // renewing.
        dhcp->nx_dhcp_timeout = 0;
        dhcp->nx_dhcp_state = NX_DHCP_STATE_BOUND;
        [[fallthrough]];
    case NX_DHCP_STATE_BOUND:
    {
        // Read again, as the case above may just have set BOUND; comparing with the state on entry
        // would then report a change that nobody made.
        const UCHAR bound_state = dhcp->nx_dhcp_state;
        if (GetResponse(dhcp, dhcp->nx_dhcp_timeout))
        {
            if (ReplyType(dhcp) == NX_DHCP_TYPE_FORCERENEW)
            {
                dhcp->nx_dhcp_timeout = 0;
                dhcp->nx_dhcp_state = NX_DHCP_STATE_FORCE_RENEW;
            }
            return;
        }
        if (dhcp->nx_dhcp_state != bound_state || !dhcp->nx_dhcp_started)
            return;
        // Something else changed the instance's address. A renewal is forced, so that the
        // acknowledgement can put the leased address back. A pass that entered as FORCE_RENEW
        // skips this test, or it would come back here without end.
        if (InstanceAddress(dhcp) != dhcp->nx_dhcp_ip_address && state != NX_DHCP_STATE_FORCE_RENEW)
        {
            dhcp->nx_dhcp_timeout = 0;
            dhcp->nx_dhcp_state = NX_DHCP_STATE_FORCE_RENEW;
            return;
        }
        GoRenewing(dhcp);
        return;
    }
    case NX_DHCP_STATE_RENEWING:
    case NX_DHCP_STATE_REBINDING:
        if (GetResponse(dhcp, dhcp->nx_dhcp_timeout))
        {
            TakeAckOrNak(dhcp);
            return;
        }
        if (Interrupted())
            return;
        if (state == NX_DHCP_STATE_RENEWING)
        {
            ULONG actual = 0;
            // An instance without an address has nothing to renew, so discovery starts again.
            if (nx_ip_status_check(dhcp->nx_dhcp_ip_ptr, NX_IP_ADDRESS_RESOLVED, &actual, NX_NO_WAIT) !=
                NX_SUCCESS)
            {
                Reset(dhcp);
                return;
            }
        }
        // With a lease of 1000 seconds the waits are 187, 93 and 60 seconds, with a new request
        // after each of the first two; then 0 moves the client on to rebinding.
        if (const ULONG next = _nx_dhcp_update_renewal_timeout(dhcp->nx_dhcp_timeout); next != 0)
        {
            dhcp->nx_dhcp_timeout = next;
            _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
        }
        else if (state == NX_DHCP_STATE_RENEWING)
        {
            // Forgetting the server makes the requests broadcasts, so that another server can
            // extend the lease. The first wait is taken from the time left: 1000 - 875 = 125 gives
            // 62.
            dhcp->nx_dhcp_server_ip = kNone;
            dhcp->nx_dhcp_timeout =
                _nx_dhcp_update_renewal_timeout(dhcp->nx_dhcp_lease_time - dhcp->nx_dhcp_rebind_time);
            dhcp->nx_dhcp_state = NX_DHCP_STATE_REBINDING;
            _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_REQUEST);
        }
        else
            Reset(dhcp);
        return;
    default:
        return;
    }
}

// Marks the thread halted and suspends it; a start resumes it here.
void HaltSelf(NX_DHCP* dhcp)
{
    // The value 2 tells HaltThread that the thread has stopped working on the record. It is set
    // before the suspension, as the thread cannot set it afterwards.
    dhcp->nx_dhcp_waiting = 2;
    tx_thread_suspend(tx_thread_identify());
    dhcp->nx_dhcp_waiting = 0;
}

VOID _nx_dhcp_thread_entry(ULONG_PTR input)
{
    NX_DHCP* dhcp = reinterpret_cast<NX_DHCP*>(input);
    for (;;)
    {
        tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
        // Reached after a stop or a release. The mutex is given up before suspending, or the next
        // start would block on it.
        if (!dhcp->nx_dhcp_started)
        {
            tx_mutex_put(&dhcp->nx_dhcp_mutex);
            HaltSelf(dhcp);
            continue;
        }
        const UCHAR before = dhcp->nx_dhcp_state;
        Process(dhcp);
        // The state, callback and flag are copied under the mutex, so that the callback can run
        // without holding it.
        const UCHAR after = dhcp->nx_dhcp_state;
        auto callback = dhcp->nx_dhcp_state_change_callback;
        const bool bStarted = dhcp->nx_dhcp_started;
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        // The callback runs on the client's own thread. After a stop or a release the thread stays
        // silent, because those operations report the state themselves.
        if (after != before && bStarted && callback != nullptr)
            callback(dhcp, after);
        if (!bStarted)
            continue;
        // A pause of one second between passes keeps a run of quick state changes from flooding
        // the network. It is marked as a wait like the one in Receive.
        dhcp->nx_dhcp_waiting = 1;
        tx_thread_sleep(kTicksPerSecond);
        dhcp->nx_dhcp_waiting = 0;
    }
}

// Stops the client's thread: ends its current wait and lets it suspend itself. Called with the
// started flag already cleared and the mutex not held.
void HaltThread(NX_DHCP* dhcp)
{
    // One abort may hit a short wait for the mutex instead of the receive, so it is repeated each
    // tick until the thread reports 2. After 1000 tries, about 10 seconds, the loop gives up.
    for (int tries = 0; dhcp->nx_dhcp_waiting != 2 && tries < 1000; tries++)
    {
        tx_thread_wait_abort(&dhcp->nx_dhcp_thread);
        if (dhcp->nx_dhcp_waiting != 2)
            tx_thread_sleep(1);
    }
    // Comes after the halt, so that the port is not taken away while the thread still receives on
    // it. The next start binds it again.
    nx_udp_socket_unbind(&dhcp->nx_dhcp_socket);
}

// Clears the lease but not the address or the state; stop calls InitialState afterwards to set
// those two.
void ClearTimes(NX_DHCP* dhcp)
{
    dhcp->nx_dhcp_lease_time = kNone;
    dhcp->nx_dhcp_renewal_time = 0;
    dhcp->nx_dhcp_rebind_time = 0;
    dhcp->nx_dhcp_timeout = 0;
    dhcp->nx_dhcp_remaining_delay = 0;
    dhcp->nx_dhcp_server_ip = kNone;
}

// INIT-REBOOT with the instance's address when it has a routable one, else INIT.
void InitialState(NX_DHCP* dhcp)
{
    // Used by create, start and stop, so an address set on the instance while the client is
    // stopped is what the next start asks for.
    const ULONG address = InstanceAddress(dhcp);
    if (Routable(address))
    {
        dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT_REBOOT;
        dhcp->nx_dhcp_ip_address = address;
    }
    else
    {
        dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT;
        dhcp->nx_dhcp_ip_address = 0;
    }
}

} // namespace

ULONG _nx_dhcp_update_timeout(ULONG timeout)
{
    if (timeout == 0)
        return 0;
    // Doubles 4, 8, 16 and 32; values from 33 to 63 go to 64, and 64 or more returns 0, meaning
    // that the back-off is used up.
    if (timeout <= 32)
        return 2 * timeout;
    if (timeout < 64)
        return 64;
    return 0;
}

ULONG _nx_dhcp_update_renewal_timeout(ULONG timeout)
{
    // Halves the wait but does not go below 60 seconds: 187 gives 93, 93 gives 60, and 60 gives 0,
    // which ends the phase.
    if (timeout == 0 || timeout <= 60)
        return 0;
    if (timeout <= 120)
        return 60;
    return timeout / 2;
}

UINT _nx_dhcp_get_option_value(const UCHAR* message, ULONG length, UINT code, ULONG* value)
{
    UINT option_length = 0;
    const UCHAR* data = FindOption(message, length, code, &option_length);
    if (data == nullptr)
        return kOptionAbsent;
    // The result holds four bytes. A router option may list several addresses, of which the first
    // is used; other options this long are refused.
    if (option_length > 4)
    {
        if (code != 3)
            return kOptionTooLong;
        option_length = 4;
    }
    // Big-endian for 0 to 4 bytes: a message type of one byte gives that byte, an empty option
    // gives 0.
    ULONG result = 0;
    for (UINT i = 0; i < option_length; i++)
        result = (result << 8) | data[i];
    *value = result;
    return NX_SUCCESS;
}

UINT _nx_dhcp_send_request(NX_DHCP* dhcp, UINT type)
{
    NX_PACKET* packet = nullptr;
    // Waits up to a second for a free packet. Callers in the state machine ignore a failure,
    // because the next timeout sends again.
    UINT status = nx_packet_allocate(&dhcp->nx_dhcp_pool, &packet, NX_UDP_PACKET, 100);
    if (status != NX_SUCCESS)
        return status;
    UCHAR* m = packet->nx_packet_prepend_ptr;
    // The whole message is zeroed first, so fields that are not set below go out as 0 and no old
    // packet data is sent.
    memset(m, 0, NX_DHCP_MESSAGE_SIZE);
    NX_IP* ip = dhcp->nx_dhcp_ip_ptr;
    const ULONG own = ip->nx_ip_address;
    const UCHAR state = dhcp->nx_dhcp_state;
    const bool bRenewing = state == NX_DHCP_STATE_RENEWING || state == NX_DHCP_STATE_REBINDING;
    // A request, over Ethernet, with hardware addresses of 6 bytes.
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    Put32(m + 4, dhcp->nx_dhcp_xid);
    // The broadcast flag: without a routable address the client could not receive a reply sent to
    // the offered address. It is also set while rebinding.
    if (own == 0 || IsLinkLocal(own) || state == NX_DHCP_STATE_REBINDING)
        m[10] = 0x80;
    // The header's client address is filled in just while renewing or rebinding, when the lease is
    // still in use.
    if (bRenewing)
        Put32(m + 12, dhcp->nx_dhcp_ip_address);
    MacOf(dhcp, m + 28);
    Put32(m + 236, kCookie);

    OptionWriter options(m);
    const UCHAR byType = static_cast<UCHAR>(type);
    // The message type goes first, so it is sure to fit.
    options.Add(53, &byType, 1);
    const CHAR* name = dhcp->nx_dhcp_name;
    // An option's length is one byte, hence the limit of 255 characters.
    const UINT name_length = name != nullptr ? static_cast<UINT>(strnlen(name, 255)) : 0;
    const bool bHasAddress = dhcp->nx_dhcp_ip_address != 0 && dhcp->nx_dhcp_ip_address != kNone;
    switch (type)
    {
    case NX_DHCP_TYPE_DISCOVER:
        // Asks for the earlier address again if there is one; the server may offer another.
        if (bHasAddress)
            options.Add32(50, dhcp->nx_dhcp_ip_address);
        options.Add32(51, kNone);
        if (name != nullptr)
            options.Add(12, reinterpret_cast<const UCHAR*>(name), name_length);
        options.Add(55, _nx_dhcp_request_parameters, sizeof _nx_dhcp_request_parameters);
        break;
    case NX_DHCP_TYPE_REQUEST:
        if (name != nullptr)
            options.Add(12, reinterpret_cast<const UCHAR*>(name), name_length);
        // Option 50 and the header's client address exclude each other: this one is for a lease
        // not yet held.
        if (bHasAddress && !bRenewing)
            options.Add32(50, dhcp->nx_dhcp_ip_address);
        // The times are zero when no offer came before, as in INIT-REBOOT; after an offer with a
        // lease time the option is normally left out.
        if (dhcp->nx_dhcp_renewal_time == 0 || dhcp->nx_dhcp_rebind_time == 0)
            options.Add32(51, kNone);
        // Names the server whose offer is accepted, so that others can take back theirs. In
        // INIT-REBOOT after a create or a stop no server is known, and the option is left out.
        if (!bRenewing && dhcp->nx_dhcp_server_ip != kNone)
            options.Add32(54, dhcp->nx_dhcp_server_ip);
        options.Add(55, _nx_dhcp_request_parameters, sizeof _nx_dhcp_request_parameters);
        break;
    case NX_DHCP_TYPE_RELEASE:
        if (name != nullptr)
            options.Add(12, reinterpret_cast<const UCHAR*>(name), name_length);
        break;
    default:
        break;
    }
    options.End();
    // The message has its full fixed size however few options it holds.
    packet->nx_packet_append_ptr = m + NX_DHCP_MESSAGE_SIZE;
    packet->nx_packet_length = NX_DHCP_MESSAGE_SIZE;

    const ULONG server = dhcp->nx_dhcp_server_ip;
    const ULONG mask = ip->nx_ip_network_mask;
    ULONG destination = 0xFFFFFFFFul;
    if (server != 0 && server != kNone && Routable(own) && (server & mask) == (own & mask))
        destination = server;

    // A link-local address is hidden while the message goes out.
    const bool bHide = IsLinkLocal(own);
    if (bHide)
        ip->nx_ip_address = 0;
    status = nx_udp_socket_send(&dhcp->nx_dhcp_socket, packet, destination, NX_DHCP_SERVER_PORT);
    if (bHide)
        ip->nx_ip_address = own;
    // A failed send leaves the packet with the caller, so without this the small pool would run
    // dry.
    if (status != NX_SUCCESS)
        nx_packet_release(packet);
    return status;
}

UINT nx_dhcp_set_pool_area(NX_DHCP* dhcp, VOID* area)
{
    if (dhcp == nullptr || area == nullptr)
        return NX_PTR_ERROR;
    // Wipes the whole record, so this belongs before create and must not be called for a client
    // that exists.
    memset(dhcp, 0, sizeof *dhcp);
    byDHCPClear = 1;
    dhcp->nx_dhcp_pool_area = area;
    return NX_SUCCESS;
}

UINT nx_dhcp_create(NX_DHCP* dhcp, NX_IP* ip, const CHAR* name)
{
    // A second create is refused, as it would overwrite the control blocks of a running client.
    if (dhcp == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    if (!byDHCPClear)
        memset(dhcp, 0, sizeof *dhcp);
    // Create cannot work without an earlier nx_dhcp_set_pool_area: the record was then just
    // cleared and has no area.
    if (dhcp->nx_dhcp_pool_area == nullptr)
        return NX_DHCP_ERROR;
    if (nx_packet_pool_create(&dhcp->nx_dhcp_pool, "NetX DHCP Client", NX_DHCP_PACKET_PAYLOAD,
                              dhcp->nx_dhcp_pool_area, NX_DHCP_POOL_AREA_SIZE) != NX_SUCCESS)
        return NX_DHCP_ERROR;
    if (nx_udp_socket_create(ip, &dhcp->nx_dhcp_socket, "NetX DHCP Client", NX_IP_NORMAL, NX_DONT_FRAGMENT, 128,
                             2) != NX_SUCCESS)
    {
        // Each failure from here on undoes the earlier steps in reverse order, so that nothing
        // stays registered with the kernel or the stack.
        nx_packet_pool_delete(&dhcp->nx_dhcp_pool);
        return NX_DHCP_ERROR;
    }
    if (tx_mutex_create(&dhcp->nx_dhcp_mutex, "NetX DHCP Client", TX_NO_INHERIT) != TX_SUCCESS)
    {
        nx_udp_socket_delete(&dhcp->nx_dhcp_socket);
        nx_packet_pool_delete(&dhcp->nx_dhcp_pool);
        return NX_DHCP_ERROR;
    }
    // The thread does not run before nx_dhcp_start, so the fields below can be set without the
    // mutex.
    if (tx_thread_create(&dhcp->nx_dhcp_thread, "NetX DHCP Client", _nx_dhcp_thread_entry,
                         reinterpret_cast<ULONG_PTR>(dhcp), dhcp->nx_dhcp_thread_stack,
                         sizeof dhcp->nx_dhcp_thread_stack, NX_DHCP_THREAD_PRIORITY, NX_DHCP_THREAD_PRIORITY, 1,
                         TX_DONT_START) != TX_SUCCESS)
    {
        tx_mutex_delete(&dhcp->nx_dhcp_mutex);
        nx_udp_socket_delete(&dhcp->nx_dhcp_socket);
        nx_packet_pool_delete(&dhcp->nx_dhcp_pool);
        return NX_DHCP_ERROR;
    }
    dhcp->nx_dhcp_ip_ptr = ip;
    dhcp->nx_dhcp_name = name;
    dhcp->nx_dhcp_lease_time = kNone;
    dhcp->nx_dhcp_server_ip = kNone;
    dhcp->nx_dhcp_ip_address = 0;
    dhcp->nx_dhcp_renewal_time = 0;
    dhcp->nx_dhcp_rebind_time = 0;
    dhcp->nx_dhcp_timeout = 0;
    dhcp->nx_dhcp_remaining_delay = 0;
    InitialState(dhcp);
    UCHAR mac[6];
    MacOf(dhcp, mac);
    // The transaction ID mixes the hardware address with a random number, so that devices with the
    // same rand() sequence still differ. It is made once and not changed afterwards.
    const ULONG high = (static_cast<ULONG>(mac[0]) << 8) | mac[1];
    dhcp->nx_dhcp_xid = (high ^ Get32(mac + 2)) ^ static_cast<ULONG>(rand());
    dhcp->nx_dhcp_id = NX_DHCP_ID;
    return NX_SUCCESS;
}

UINT nx_dhcp_state_change_notify(NX_DHCP* dhcp, VOID (*callback)(NX_DHCP*, UCHAR))
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    // The mutex keeps the thread from copying the pointer during the change. Null turns the
    // notification off.
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    dhcp->nx_dhcp_state_change_callback = callback;
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    return NX_SUCCESS;
}

UINT nx_dhcp_start(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    if (dhcp->nx_dhcp_started)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_ALREADY_STARTED;
    }
    // Done again at each start, because the instance's address may have changed since create or
    // the last stop.
    InitialState(dhcp);
    if (nx_udp_socket_bind(&dhcp->nx_dhcp_socket, NX_DHCP_CLIENT_PORT, NX_NO_WAIT) != NX_SUCCESS)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_ERROR;
    }
    // Set before the thread is resumed; otherwise it would find the flag clear and suspend itself
    // again.
    dhcp->nx_dhcp_started = 1;
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    const UINT status = tx_thread_resume(&dhcp->nx_dhcp_thread);
    // TX_SUSPEND_LIFTED means that the thread's suspension was still pending and has been
    // cancelled, so it runs on as wanted.
    if (status != TX_SUCCESS && status != TX_SUSPEND_LIFTED)
    {
        dhcp->nx_dhcp_started = 0;
        nx_udp_socket_unbind(&dhcp->nx_dhcp_socket);
        return NX_DHCP_ERROR;
    }
    return NX_SUCCESS;
}

UINT nx_dhcp_stop(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    if (!dhcp->nx_dhcp_started)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_NOT_STARTED;
    }
    dhcp->nx_dhcp_started = 0;
    // The mutex must be free here, because the thread needs it to leave its wait and reach the
    // point where it halts.
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    HaltThread(dhcp);
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    // The thread has been halted, so the record can be put back to its starting values. The
    // instance keeps its address, and a routable one makes the state INIT-REBOOT.
    ClearTimes(dhcp);
    InitialState(dhcp);
    const UCHAR state = dhcp->nx_dhcp_state;
    auto callback = dhcp->nx_dhcp_state_change_callback;
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    // Called on the stopping thread, after the mutex is released, even when the state is the same
    // as before.
    if (callback != nullptr)
        callback(dhcp, state);
    return NX_SUCCESS;
}

UINT nx_dhcp_force_renew(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    if (dhcp->nx_dhcp_state != NX_DHCP_STATE_BOUND)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_NOT_BOUND;
    }
    // The state is changed before the wait is aborted, so that the woken thread sees it and takes
    // the forced renewal on its next pass.
    dhcp->nx_dhcp_state = NX_DHCP_STATE_FORCE_RENEW;
    dhcp->nx_dhcp_remaining_delay = 0;
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    UINT status = tx_thread_wait_abort(&dhcp->nx_dhcp_thread);
    // An abort error just means that the thread was not waiting; it will find the new state by
    // itself.
    if (status != TX_SUCCESS && status != TX_WAIT_ABORT_ERROR)
        return status;
    return NX_SUCCESS;
}

UINT nx_dhcp_user_option_retrieve(NX_DHCP* dhcp, UINT code, UCHAR* destination, UINT* size)
{
    if (!Created(dhcp) || destination == nullptr || size == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    UINT status = NX_SUCCESS;
    UINT length = 0;
    const UCHAR* data = nullptr;
    // The lookup reads the last reply the client accepted, so it is allowed only with a lease. On
    // entry *size is the room in the destination, on success the option's length; on an error it
    // is unchanged.
    if (dhcp->nx_dhcp_state != NX_DHCP_STATE_BOUND)
        status = NX_DHCP_NOT_BOUND;
    else if ((data = FindOption(dhcp->nx_dhcp_reply, dhcp->nx_dhcp_reply_length, code, &length)) == nullptr)
        status = NX_DHCP_ERROR;
    else if (length > *size)
        status = NX_DHCP_DEST_TO_SMALL;
    else
    {
        // Copied under the mutex, because the next reply overwrites the buffer that data points
        // into.
        memcpy(destination, data, length);
        *size = length;
    }
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    return status;
}

UINT nx_dhcp_release(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    tx_mutex_get(&dhcp->nx_dhcp_mutex, TX_WAIT_FOREVER);
    if (!dhcp->nx_dhcp_started)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_NOT_STARTED;
    }
    if (dhcp->nx_dhcp_state != NX_DHCP_STATE_BOUND)
    {
        tx_mutex_put(&dhcp->nx_dhcp_mutex);
        return NX_DHCP_NOT_BOUND;
    }
    dhcp->nx_dhcp_started = 0;
    // Sent before the record and the instance are cleared, since the message's destination depends
    // on the server and on our address.
    _nx_dhcp_send_request(dhcp, NX_DHCP_TYPE_RELEASE);
    dhcp->nx_dhcp_server_ip = 0;
    dhcp->nx_dhcp_ip_address = 0;
    dhcp->nx_dhcp_renewal_time = 0;
    dhcp->nx_dhcp_rebind_time = 0;
    dhcp->nx_dhcp_timeout = 0;
    dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT;
    if (!IsLinkLocal(InstanceAddress(dhcp)))
    {
        // Done while the mutex is still held, so the thread cannot run a pass between giving up
        // the lease and removing the address.
        nx_ip_address_set(dhcp->nx_dhcp_ip_ptr, 0, 0);
        nx_ip_gateway_address_set(dhcp->nx_dhcp_ip_ptr, 0);
    }
    auto callback = dhcp->nx_dhcp_state_change_callback;
    tx_mutex_put(&dhcp->nx_dhcp_mutex);
    // Wakes the thread, which finds the started flag cleared and suspends itself; this also
    // unbinds the port for a later start.
    HaltThread(dhcp);
    if (callback != nullptr)
        callback(dhcp, NX_DHCP_STATE_INIT);
    return NX_SUCCESS;
}

UINT nx_dhcp_delete(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    // The leased address must not be used once nobody renews it. A link-local one stays.
    if (!IsLinkLocal(InstanceAddress(dhcp)))
    {
        nx_ip_address_set(dhcp->nx_dhcp_ip_ptr, 0, 0);
        nx_ip_gateway_address_set(dhcp->nx_dhcp_ip_ptr, 0);
    }
    // The thread goes first, as it uses the mutex, the socket and the pool that are deleted after
    // it.
    tx_thread_terminate(&dhcp->nx_dhcp_thread);
    tx_thread_delete(&dhcp->nx_dhcp_thread);
    tx_mutex_delete(&dhcp->nx_dhcp_mutex);
    // NetX does not delete a socket that is still bound. For a client already stopped, the
    // unbinding fails and that is ignored.
    nx_udp_socket_unbind(&dhcp->nx_dhcp_socket);
    nx_udp_socket_delete(&dhcp->nx_dhcp_socket);
    nx_packet_pool_delete(&dhcp->nx_dhcp_pool);
    dhcp->nx_dhcp_started = 0;
    // From here the other operations refuse the record, and create accepts it again.
    dhcp->nx_dhcp_id = 0;
    return NX_SUCCESS;
}
