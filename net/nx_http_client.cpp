// The HTTP client: GET (and POST) starts with their content read packet by packet, PUT with its
// content sent packet by packet, and the clean-up that every failure does: the connection
// closed, the socket unbound, every held packet released, the client ready again.
#include "nx_http_client.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// ThreadX gives a null thread pointer when no thread is running. The wrappers use this to refuse
// calls from start-up code, since the working functions may block while they wait on the network.
bool InThread()
{
    return tx_thread_identify() != nullptr;
}

// The null test must come first, because the id can be read only from a real record.
bool Created(const NX_HTTP_CLIENT* client)
{
    return client != nullptr && client->nx_http_client_id == NX_HTTP_ID;
}

// A null text counts as length 0, so optional credentials can be measured without a test at each
// call; strlen itself must not be given null.
size_t Length(const CHAR* text)
{
    return text == nullptr ? 0 : strlen(text);
}

// The 1 stands for the colon that Basic authentication puts between the two parts: a username of 4
// and a password of 6 count as 11. Both starts test this before they bind the socket, so a refusal
// leaves nothing to undo.
bool CredentialsTooLong(const CHAR* username, const CHAR* password)
{
    return Length(username) + 1 + Length(password) > NX_HTTP_MAX_CREDENTIALS;
}

// Closes the connection and gives the socket's port back.
void Close(NX_HTTP_CLIENT* client, ULONG wait)
{
    // The connection has to end before the port is given back, as NetX unbinds only a closed
    // socket. Both results are ignored, because the callers already have the result they will
    // report.
    nx_tcp_socket_disconnect(&client->nx_http_client_socket, wait);
    nx_tcp_client_socket_unbind(&client->nx_http_client_socket);
}

// The end of a failed or finished exchange: pending content released, connection closed, ready.
UINT Fail(NX_HTTP_CLIENT* client, ULONG wait, UINT result)
{
    // Clearing the pointer after the release keeps a later clean-up or delete from releasing the
    // same packet twice.
    if (client->nx_http_client_first_packet != nullptr)
    {
        nx_packet_release(client->nx_http_client_first_packet);
        client->nx_http_client_first_packet = nullptr;
    }
    Close(client, wait);
    // Set only after the socket is closed and unbound, since a start accepts a ready client and
    // binds the socket at once.
    client->nx_http_client_state = NX_HTTP_CLIENT_STATE_READY;
    return result;
}

// The request header as the table of lines gives it.
std::string RequestHeader(const char* method, const CHAR* resource, const CHAR* username, const CHAR* password,
                          const char* host, const char* content_type, bool with_length, ULONG length)
{
    std::string h = method;
    h += ' ';
    // The request path must begin with a slash: "a/b.htm" is sent as "/a/b.htm", and an empty
    // resource becomes "/".
    if (resource[0] != '/')
        h += '/';
    h += resource;
    h += " HTTP/1.0 \r\n";
    // A non-null host is the only sign of the DNS variant. It switches on both the Host and the
    // User-Agent line, so the plain GET and the PUT, which pass null, send neither.
    const bool dns_variant = host != nullptr;
    if (dns_variant)
        h += std::string("Host: ") + host + "\r\n";
    // Both parts must be given; a username without a password sends no Authorization line.
    if (username != nullptr && password != nullptr)
        h += "Authorization: Basic " + nx_http_basic_credentials(username, password) + "\r\n";
    if (dns_variant)
        h += std::string("User-Agent: ") + NX_HTTP_USER_AGENT + "\r\n";
    if (content_type != nullptr)
        h += std::string("Content-Type: ") + content_type + "\r\n";
    if (with_length)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    // The empty line ends the header. A POST body is appended straight after it, so nothing may be
    // added to the text past this point.
    h += "\r\n";
    return h;
}

// Binds, connects to port 80 and sends the request in one packet. 0, or 224 when the request
// could not be started, 226 when it could not be sent (the connection then closed again).
UINT SendRequest(NX_HTTP_CLIENT* client, ULONG server_ip, const std::string& header, const CHAR* body,
                 ULONG body_length, ULONG wait)
{
    NX_TCP_SOCKET* s = &client->nx_http_client_socket;
    // NetX picks a free local port. A failed bind needs no undoing, whereas each later failure
    // takes back the steps that have succeeded by then.
    if (nx_tcp_client_socket_bind(s, NX_ANY_PORT, wait) != NX_SUCCESS)
        return NX_HTTP_ERROR;
    // With no connection made there is nothing to disconnect, so only the port is given back here.
    if (nx_tcp_client_socket_connect(s, server_ip, NX_HTTP_SERVER_PORT, wait) != NX_SUCCESS)
    {
        nx_tcp_client_socket_unbind(s);
        return NX_HTTP_ERROR;
    }
    NX_PACKET* packet = nullptr;
    // NX_TCP_PACKET leaves room at the front of the packet for the protocol headers that the send
    // puts before the data.
    if (nx_packet_allocate(client->nx_http_client_packet_pool_ptr, &packet, NX_TCP_PACKET, wait) != NX_SUCCESS)
    {
        Close(client, wait);
        return NX_HTTP_ERROR;
    }
    // The append copies the bytes, so the header string need not outlive this call. The cast only
    // satisfies NetX's non-const parameter; the text is not changed.
    UINT status = nx_packet_data_append(packet, const_cast<char*>(header.data()), static_cast<ULONG>(header.size()),
                                        client->nx_http_client_packet_pool_ptr, wait);
    // A GET comes here with length 0 and perhaps a null body, so the append is skipped.
    if (status == NX_SUCCESS && body_length != 0)
        status = nx_packet_data_append(packet, const_cast<CHAR*>(body), body_length,
                                       client->nx_http_client_packet_pool_ptr, wait);
    if (status == NX_SUCCESS)
        status = nx_tcp_socket_send(s, packet, wait);
    // NetX takes the packet over only when the send succeeds. After a failed append or send it
    // still belongs to this function and must be released here.
    if (status != NX_SUCCESS)
    {
        nx_packet_release(packet);
        Close(client, wait);
        return NX_HTTP_FAILED;
    }
    return NX_SUCCESS;
}

// The first response packet's own bytes.
struct Response
{
    const UCHAR* data;
    ULONG size;
};

// Covers only the first packet of a chain, while nx_packet_length counts the whole chain. The view
// borrows the packet's memory, so it must not be used once the packet is released.
Response View(NX_PACKET* packet)
{
    return {packet->nx_packet_prepend_ptr,
            static_cast<ULONG>(packet->nx_packet_append_ptr - packet->nx_packet_prepend_ptr)};
}

// The offset after the first CR LF CR LF; 0 when the bytes hold none.
ULONG HeaderEnd(const Response& r)
{
    return nx_http_header_end(r.data, r.size);
}

// A 2xx status: the tenth character of a status line long enough to have one.
bool Status2xx(const Response& r)
{
    // In "HTTP/1.0 200" the version takes offsets 0 to 7 and the space offset 8, so the first
    // status digit is at 9. A shorter reply counts as not successful.
    return r.size >= 10 && r.data[9] == '2';
}

bool Status401(const Response& r)
{
    // The three digits fill offsets 9 to 11, hence the minimum of 12 bytes.
    return r.size >= 12 && memcmp(r.data + 9, "401", 3) == 0;
}

bool ContentLength(const Response& r, ULONG end, ULONG* length)
{
    // The size passed on is the header's end, not the packet's, so content that happens to contain
    // a length line is left out of the search.
    return nx_http_content_length(r.data, end, length);
}

// Keeps the content that came with the header as the pending packet (or releases a packet that
// held only the header).
void KeepBody(NX_HTTP_CLIENT* client, NX_PACKET* packet, ULONG header_end)
{
    // Either way the packet is taken over from the caller: it is released here or held as pending,
    // and the caller must not release it.
    if (packet->nx_packet_length <= header_end)
    {
        nx_packet_release(packet);
        client->nx_http_client_first_packet = nullptr;
        return;
    }
    // Start and length move together, so that the later byte count sees content only: a packet of
    // 300 bytes with a header of 180 is kept as 120 bytes.
    packet->nx_packet_prepend_ptr += header_end;
    packet->nx_packet_length -= header_end;
    client->nx_http_client_first_packet = packet;
}

// The common body of the three GET starts. It sends the request, judges the first reply packet,
// and on success leaves the connection open in the GET state for get-packet to read. A null host
// selects the plain GET, which has stricter rules for the reply.
UINT GetStart(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource, const CHAR* input_ptr,
              UINT input_size, const CHAR* username, const CHAR* password, ULONG wait, CHAR* reply_word,
              const CHAR* host)
{
    const bool dns_variant = host != nullptr;
    // The one socket serves one exchange at a time, so a new start is refused until the previous
    // exchange has been read to its end or has failed.
    if (client->nx_http_client_state != NX_HTTP_CLIENT_STATE_READY)
        return NX_HTTP_NOT_READY;
    if (CredentialsTooLong(username, password))
        return NX_HTTP_ERROR;
    // A POST needs both a pointer and a size; if either is missing, the request is a GET without a
    // body.
    const bool post = input_ptr != nullptr && input_size != 0;
    const std::string header =
        RequestHeader(post ? "POST" : "GET", resource, username, password, host, nullptr, post, input_size);
    UINT status = SendRequest(client, server_ip, header, input_ptr, post ? input_size : 0, wait);
    // SendRequest has already undone its own steps and the state is still ready, so Fail is not
    // needed here.
    if (status != NX_SUCCESS)
        return status;
    NX_PACKET* packet = nullptr;
    if (nx_tcp_socket_receive(&client->nx_http_client_socket, &packet, wait) != NX_SUCCESS)
        return Fail(client, wait, NX_HTTP_FAILED);
    const Response r = View(packet);
    const ULONG end = HeaderEnd(r);
    // Copied before the status is judged, so the caller gets the server's word even when the start
    // fails. A body "ok" gives 'o', 'k' and three zeros; a body of five or more characters fills
    // the array with no terminating zero. Only the first packet is looked at, so content that
    // starts in a later one leaves all zeros.
    if (reply_word != nullptr)
    {
        ULONG i = 0;
        for (; i < NX_HTTP_REPLY_WORD && end + i < r.size && r.data[end + i] != 0; i++)
            reply_word[i] = static_cast<CHAR>(r.data[end + i]);
        for (; i < NX_HTTP_REPLY_WORD; i++)
            reply_word[i] = 0;
    }
    ULONG total = 0;
    const bool has_length = end != 0 && ContentLength(r, end, &total);
    // Every GET needs a 2xx status and a complete header in the first packet. The plain GET also
    // needs a length above 0, while the DNS variant accepts a reply without one. The packet is not
    // yet pending, so Fail would not release it and it is released here first.
    if (!Status2xx(r) || end == 0 || (!dns_variant && (!has_length || total == 0)))
    {
        nx_packet_release(packet);
        return Fail(client, wait, NX_HTTP_FAILED);
    }
    KeepBody(client, packet, end);
    // get-packet counts up to this total to know when the content is complete, so a reply without
    // a length needs an assumed one.
    client->nx_http_client_total_transfer_bytes = has_length ? total : NX_HTTP_DNS_CONTENT_LENGTH;
    client->nx_http_client_actual_bytes_transferred = 0;
    client->nx_http_client_state = NX_HTTP_CLIENT_STATE_GET;
    return NX_SUCCESS;
}

} // namespace

UINT _nx_http_client_create(NX_HTTP_CLIENT* client, const CHAR* name, NX_IP* ip, NX_PACKET_POOL* pool,
                            ULONG window_size)
{
    // Zeroing also makes the pending packet null, which Fail relies on to know that nothing is
    // held.
    memset(client, 0, sizeof *client);
    if (nx_tcp_socket_create(ip, &client->nx_http_client_socket, name, NX_IP_NORMAL, NX_DONT_FRAGMENT, 128,
                             window_size, nullptr, nullptr) != NX_SUCCESS)
        return NX_HTTP_ERROR;
    client->nx_http_client_name = name;
    client->nx_http_client_ip_ptr = ip;
    client->nx_http_client_packet_pool_ptr = pool;
    client->nx_http_client_state = NX_HTTP_CLIENT_STATE_READY;
    // Set last, so a record whose socket could not be created is never taken for a usable client.
    client->nx_http_client_id = NX_HTTP_ID;
    return NX_SUCCESS;
}

UINT _nx_http_client_delete(NX_HTTP_CLIENT* client)
{
    // Cleared first, so the wrappers refuse new calls while the closing below may still wait.
    client->nx_http_client_id = 0;
    // Any other state means an exchange is open. Its pending packet must be released and its
    // socket unbound, because NetX does not delete a bound socket. The disconnect waits at most
    // 600 ticks.
    if (client->nx_http_client_state != NX_HTTP_CLIENT_STATE_READY)
        Fail(client, 600, NX_SUCCESS);
    nx_tcp_socket_delete(&client->nx_http_client_socket);
    return NX_SUCCESS;
}

UINT _nx_http_client_get_start_DNS(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                   const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                   const CHAR* password, ULONG wait_option, CHAR* reply_word)
{
    return GetStart(client, server_ip, resource, input_ptr, input_size, username, password, wait_option, reply_word,
                    DYN_DNS_UPDATE_HOST);
}

UINT _nx_http_client_get_start_host(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* host,
                                    const CHAR* resource, const CHAR* input_ptr, UINT input_size,
                                    const CHAR* username, const CHAR* password, ULONG wait_option,
                                    CHAR* reply_word)
{
    // The fallback keeps the host non-null, so a caller that passes null still gets the DNS
    // variant and not the plain GET.
    return GetStart(client, server_ip, resource, input_ptr, input_size, username, password, wait_option, reply_word,
                    host != nullptr ? host : DYN_DNS_UPDATE_HOST);
}

UINT _nx_http_client_get_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                               const CHAR* input_ptr, UINT input_size, const CHAR* username,
                               const CHAR* password, ULONG wait_option)
{
    // With no host and no reply word, this start succeeds only for a reply that states a length
    // above 0.
    return GetStart(client, server_ip, resource, input_ptr, input_size, username, password, wait_option, nullptr,
                    nullptr);
}

// Called again and again after a GET start. Each success hands one packet to the caller, who must
// release it; any result other than success and "not ready" has closed the connection.
UINT _nx_http_client_get_packet(NX_HTTP_CLIENT* client, NX_PACKET** packet_ptr, ULONG wait_option)
{
    *packet_ptr = nullptr;
    if (client->nx_http_client_state != NX_HTTP_CLIENT_STATE_GET)
        return NX_HTTP_NOT_READY;
    // The end is found by counting, without waiting for the server to close. With a total of 500,
    // packets of 300 and 200 give two successes, and the third call closes the connection and
    // returns NX_HTTP_GET_DONE.
    if (client->nx_http_client_actual_bytes_transferred == client->nx_http_client_total_transfer_bytes)
        return Fail(client, wait_option, NX_HTTP_GET_DONE);
    // Content that came with the header is the start of the body, so it goes out before anything
    // new is received. The pointer is cleared because the packet now passes to the caller.
    NX_PACKET* packet = client->nx_http_client_first_packet;
    client->nx_http_client_first_packet = nullptr;
    if (packet == nullptr &&
        nx_tcp_socket_receive(&client->nx_http_client_socket, &packet, wait_option) != NX_SUCCESS)
        packet = nullptr;
    // The transferred count never passes the total, so this unsigned subtraction cannot wrap.
    const ULONG left =
        client->nx_http_client_total_transfer_bytes - client->nx_http_client_actual_bytes_transferred;
    // A packet that would overrun the total is refused whole: with 200 bytes left, one of 250
    // fails the exchange. A failed receive before the total is reached ends it in the same way.
    if (packet == nullptr || packet->nx_packet_length > left)
    {
        if (packet != nullptr)
            nx_packet_release(packet);
        return Fail(client, wait_option, NX_HTTP_FAILED);
    }
    client->nx_http_client_actual_bytes_transferred += packet->nx_packet_length;
    *packet_ptr = packet;
    return NX_SUCCESS;
}

UINT _nx_http_client_put_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                               const CHAR* username, const CHAR* password, ULONG total_bytes, ULONG wait_option)
{
    if (client->nx_http_client_state != NX_HTTP_CLIENT_STATE_READY)
        return NX_HTTP_NOT_READY;
    if (CredentialsTooLong(username, password))
        return NX_HTTP_ERROR;
    // The header promises exactly total_bytes, and the packets sent later must add up to it. No
    // host is passed, so the request has no Host or User-Agent line.
    const std::string header =
        RequestHeader("PUT", resource, username, password, nullptr, nx_http_content_type(resource), true, total_bytes);
    // Only the header goes out here; the content follows through put-packet.
    const UINT status = SendRequest(client, server_ip, header, nullptr, 0, wait_option);
    if (status != NX_SUCCESS)
        return status;
    client->nx_http_client_state = NX_HTTP_CLIENT_STATE_PUT;
    client->nx_http_client_total_transfer_bytes = total_bytes;
    client->nx_http_client_actual_bytes_transferred = 0;
    return NX_SUCCESS;
}

UINT _nx_http_client_put_packet(NX_HTTP_CLIENT* client, NX_PACKET* packet_ptr, ULONG wait_option)
{
    if (client->nx_http_client_state != NX_HTTP_CLIENT_STATE_PUT)
        return NX_HTTP_NOT_READY;
    NX_TCP_SOCKET* s = &client->nx_http_client_socket;
    // An exchange that ends with 226 or 235 has sent the packet or given it back, so that a
    // caller never has to guess whose it is.
    // A server that has answered already has refused the transfer.
    NX_PACKET* response = nullptr;
    // A poll without waiting, made before each packet. Any reply at this point ends the transfer,
    // even a 2xx one, since content is still owed; a 401 is told apart so the caller can ask for
    // other credentials.
    if (nx_tcp_socket_receive(s, &response, NX_NO_WAIT) == NX_SUCCESS)
    {
        const UINT result = Status401(View(response)) ? NX_HTTP_AUTHENTICATION : NX_HTTP_FAILED;
        nx_packet_release(response);
        nx_packet_release(packet_ptr);
        return Fail(client, wait_option, result);
    }
    const ULONG left =
        client->nx_http_client_total_transfer_bytes - client->nx_http_client_actual_bytes_transferred;
    // Read before the send, because after a successful send the packet belongs to NetX and may no
    // longer be looked at.
    const ULONG length = packet_ptr->nx_packet_length;
    // Nothing is closed here: with 1000 bytes promised and 900 sent, a packet of 150 is refused,
    // the caller keeps it, and the transfer can go on with a smaller one.
    if (length > left)
        return NX_HTTP_ERROR;
    if (nx_tcp_socket_send(s, packet_ptr, wait_option) != NX_SUCCESS)
    {
        nx_packet_release(packet_ptr);
        return Fail(client, wait_option, NX_HTTP_FAILED);
    }
    client->nx_http_client_actual_bytes_transferred += length;
    // The server's final answer is awaited only once the last promised byte has been sent.
    if (client->nx_http_client_actual_bytes_transferred < client->nx_http_client_total_transfer_bytes)
        return NX_SUCCESS;
    // Stays the result when no answer comes within the wait; only a 2xx answer turns it into
    // success.
    UINT result = NX_HTTP_FAILED;
    if (nx_tcp_socket_receive(s, &response, wait_option) == NX_SUCCESS)
    {
        result = Status2xx(View(response)) ? NX_SUCCESS : NX_HTTP_FAILED;
        nx_packet_release(response);
    }
    // A successful PUT also ends through Fail, which closes the connection and makes the client
    // ready again.
    return Fail(client, wait_option, result);
}

UINT _nxe_http_client_create(NX_HTTP_CLIENT* client, const CHAR* name, NX_IP* ip, NX_PACKET_POOL* pool,
                             ULONG window_size)
{
    // The null tests stand before the reads of each id. A client that already bears the id is
    // refused, because creating it again would zero a live socket.
    if (client == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || pool == nullptr ||
        pool->nx_packet_pool_id != NX_PACKET_POOL_ID || client->nx_http_client_id == NX_HTTP_ID)
        return NX_PTR_ERROR;
    // The pool's payload size is fixed when the pool is made, so testing it once here holds for
    // every later packet from it.
    if (pool->nx_packet_pool_payload_size < NX_HTTP_MIN_PACKET)
        return NX_HTTP_POOL_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_create(client, name, ip, pool, window_size);
}

UINT _nxe_http_client_delete(NX_HTTP_CLIENT* client)
{
    // A second delete is refused here, since the first one cleared the id.
    if (!Created(client))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_delete(client);
}

UINT _nxe_http_client_get_start_DNS(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                    const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                    const CHAR* password, ULONG wait_option, CHAR* reply_word)
{
    // The body, the credentials and the reply word are not tested, because null is a valid way to
    // leave each of them out.
    if (!Created(client) || resource == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_get_start_DNS(client, server_ip, resource, input_ptr, input_size, username, password,
                                         wait_option, reply_word);
}

UINT _nxe_http_client_get_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                const CHAR* input_ptr, UINT input_size, const CHAR* username,
                                const CHAR* password, ULONG wait_option)
{
    if (!Created(client) || resource == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_get_start(client, server_ip, resource, input_ptr, input_size, username, password,
                                     wait_option);
}

UINT _nxe_http_client_get_packet(NX_HTTP_CLIENT* client, NX_PACKET** packet_ptr, ULONG wait_option)
{
    // The output pointer must be tested here, as the working function writes null through it
    // before it looks at the state.
    if (!Created(client) || packet_ptr == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_get_packet(client, packet_ptr, wait_option);
}

UINT _nxe_http_client_put_start(NX_HTTP_CLIENT* client, ULONG server_ip, const CHAR* resource,
                                const CHAR* username, const CHAR* password, ULONG total_bytes, ULONG wait_option)
{
    if (!Created(client) || resource == nullptr)
        return NX_PTR_ERROR;
    // A PUT finishes inside put-packet, when the count reaches the total, so one without content
    // is refused at the start.
    if (total_bytes == 0)
        return NX_SIZE_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_put_start(client, server_ip, resource, username, password, total_bytes, wait_option);
}

UINT _nxe_http_client_put_packet(NX_HTTP_CLIENT* client, NX_PACKET* packet_ptr, ULONG wait_option)
{
    if (!Created(client) || packet_ptr == nullptr)
        return NX_PTR_ERROR;
    // The caller's packet must have been allocated with NX_TCP_PACKET, or the send would have no
    // room for its headers in front of the data. The test comes before anything is sent, so the
    // packet stays the caller's.
    if (static_cast<ULONG>(packet_ptr->nx_packet_prepend_ptr - packet_ptr->nx_packet_data_start) < NX_TCP_PACKET)
        return NX_UNDERFLOW;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_client_put_packet(client, packet_ptr, wait_option);
}
