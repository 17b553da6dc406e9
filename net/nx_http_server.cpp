// The HTTP server: its thread, which takes one connection at a time, reads the request header
// (at most 4 KB), checks the resource, the credentials and the user's hook, and answers GET,
// HEAD and POST with a file of the media, PUT by writing one and DELETE by removing one; and
// the readers a hook uses on the request (content, Content-Length, query values, parameters).
#include "nx_http_server.h"

#include "base64.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

// Serves files of a FileX media over one listening TCP socket, one connection at a time. The
// listen callback sets a flag and resumes the server's thread, which accepts, gathers the request
// into one packet, picks a handler by method, answers, disconnects and listens again. The handlers
// share the resource text and the single file object in the server block, so they rely on one
// request being handled at a time. Create comes before start, and delete ends the use of the
// block. The _nxe_ functions check the caller's arguments, then pass them to the _nx_ function of
// the same name.
static_assert(offsetof(NX_HTTP_SERVER_SOCKET, nx_http_server_tcp_socket) == 0,
              "the socket must come first, so that the listen callback finds its server");

namespace
{

constexpr char kStatus200[] = "HTTP/1.0 200 ";
constexpr char kStatus400[] = "HTTP/1.0 400 ";
constexpr char kStatus401[] = "HTTP/1.0 401 Unauthorized";
constexpr char kStatus404[] = "HTTP/1.0 404 ";
constexpr char kStatus411[] = "HTTP/1.0 411 ";
constexpr char kStatus500[] = "HTTP/1.0 500 ";
constexpr char kStatus501[] = "HTTP/1.0 501 ";

constexpr char kUrlBad[] = "NetX HTTP URL Bad";
constexpr char kHeaderTooLong[] = "NetX HTTP Request Header Too Long";
constexpr char kNotFound[] = "NetX HTTP Server unable to find file: ";
constexpr char kNoContentLength[] = "NetX HTTP No Content Length";
constexpr char kInvalidOffset[] = "NetX HTTP Invalid Content Offset";
constexpr char kAborted[] = "NetX HTTP Request Aborted";
constexpr char kCreateFailed[] = "NetX HTTP File Create/Open Failed";
constexpr char kWriteFailed[] = "NetX HTTP File Write Failed";
constexpr char kReceiveTimeout[] = "NetX HTTP Receive Timeout";
constexpr char kDeleteFailed[] = "NetX HTTP File Delete Failed";
constexpr char kNotImplemented[] = "NetX HTTP Request Not Implemented";

// ThreadX reports no current thread during initialization, and the calls guarded by this test may
// have to wait, which takes a thread that can be suspended.
bool InThread()
{
    return tx_thread_identify() != nullptr;
}

// The null test has to come first because the id is read through the pointer. Create sets the id
// as its last step and delete clears it as its first, so the block is accepted just between those
// two points.
bool Created(const NX_HTTP_SERVER* server)
{
    return server != nullptr && server->nx_http_server_id == NX_HTTP_ID;
}

NX_TCP_SOCKET* Socket(NX_HTTP_SERVER* server)
{
    return &server->nx_http_server_socket.nx_http_server_tcp_socket;
}

// Copies up to `count` bytes of a packet chain from `offset` on; the number copied.
ULONG CopyOut(const NX_PACKET* packet, ULONG offset, UCHAR* out, ULONG count)
{
    ULONG done = 0;
    // With packets of 100 and 50 bytes, offset 120 and count 40, the first packet is skipped and
    // leaves offset 20; the second gives its last 30 bytes, and 30 is returned. A result below
    // count therefore means that the chain ended, and 0 that nothing lies at the offset.
    for (const NX_PACKET* p = packet; p != nullptr && done < count; p = p->nx_packet_next)
    {
        const ULONG size = static_cast<ULONG>(p->nx_packet_append_ptr - p->nx_packet_prepend_ptr);
        if (offset >= size)
        {
            offset -= size;
            continue;
        }
        const ULONG n = size - offset < count - done ? size - offset : count - done;
        memcpy(out + done, p->nx_packet_prepend_ptr + offset, n);
        done += n;
        offset = 0;
    }
    return done;
}

// The request's header bytes: everything up to its CR LF CR LF, or its first 4 KB when it has
// none there.
std::string HeaderOf(const NX_PACKET* packet)
{
    const ULONG limit = packet->nx_packet_length < NX_HTTP_SERVER_MAX_HEADER ? packet->nx_packet_length
                                                                             : NX_HTTP_SERVER_MAX_HEADER;
    std::string text(limit, '\0');
    // The second resize keeps just the bytes that CopyOut delivered, so the search below never
    // looks at filler.
    text.resize(CopyOut(packet, 0, reinterpret_cast<UCHAR*>(&text[0]), limit));
    const ULONG end =
        nx_http_header_end(reinterpret_cast<const UCHAR*>(text.data()), static_cast<ULONG>(text.size()));
    if (end != 0)
        text.resize(end);
    return text;
}

const UCHAR* Bytes(const std::string& text)
{
    return reinterpret_cast<const UCHAR*>(text.data());
}

// HeaderOf cuts its text just past the blank line, so for a complete header this equals
// header.size(), and it is also the offset in the request packet where the content starts. It is 0
// when the header's end was not found.
ULONG HeaderEnd(const std::string& header)
{
    return nx_http_header_end(Bytes(header), static_cast<ULONG>(header.size()));
}

// The request line (up to its CR).
std::string RequestLine(const std::string& header)
{
    // Without a CR, find gives npos and the whole text counts as the request line.
    return header.substr(0, header.find('\r'));
}

// Appends every byte of a packet chain to another packet; the source is left to the caller.
UINT AppendChain(NX_PACKET* target, const NX_PACKET* source, NX_PACKET_POOL* pool)
{
    for (const NX_PACKET* p = source; p != nullptr; p = p->nx_packet_next)
    {
        const ULONG size = static_cast<ULONG>(p->nx_packet_append_ptr - p->nx_packet_prepend_ptr);
        // Packets of a chain may be empty; there is nothing to append for them.
        if (size == 0)
            continue;
        const UINT status =
            nx_packet_data_append(target, p->nx_packet_prepend_ptr, size, pool, NX_HTTP_SERVER_TIMEOUT);
        // The target keeps what was appended before the failure, so callers treat the whole
        // request as failed.
        if (status != NX_SUCCESS)
            return status;
    }
    return NX_SUCCESS;
}

// Sends bytes as one response packet from the server's pool; a packet that cannot be sent is
// released.
void SendBytes(NX_HTTP_SERVER* server, const void* data, ULONG size)
{
    NX_PACKET* packet = nullptr;
    if (nx_packet_allocate(server->nx_http_server_packet_pool_ptr, &packet, NX_TCP_PACKET,
                           NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
        return;
    // A successful send hands the packet over to the TCP stack, which releases it later; releasing
    // it here as well would free it twice. After a failed append or send it still belongs to this
    // function. The || also keeps a partly filled packet from being sent.
    if (nx_packet_data_append(packet, const_cast<void*>(data), size, server->nx_http_server_packet_pool_ptr,
                              NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS ||
        nx_tcp_socket_send(Socket(server), packet, NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
        nx_packet_release(packet);
}

void SendText(NX_HTTP_SERVER* server, const std::string& text)
{
    SendBytes(server, text.data(), static_cast<ULONG>(text.size()));
}

// A status line, and the text body (with its Content-Length) when there is one.
void SendStatus(NX_HTTP_SERVER* server, const char* status, const std::string& body = std::string())
{
    // The status constants carry no line end, so it is added here. With no body, the second CR LF
    // is the blank line that ends the header.
    std::string text = std::string(status) + "\r\n";
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    else
        text += "\r\n";
    SendText(server, text);
}

// The resource of the request line: from its first "/" up to a blank, ";" or "?", at most 39
// characters. A resource that is longer, that nothing ends, or that could leave the served
// folders (".." or "\") is refused.
bool TakeResource(NX_HTTP_SERVER* server, const std::string& header)
{
    CHAR* resource = server->nx_http_server_request_resource;
    // Cleared before any test, so a refused request does not leave the previous request's resource
    // in the server block.
    resource[0] = 0;
    const std::string line = RequestLine(header);
    const size_t slash = line.find('/');
    if (slash == std::string::npos)
        return false;
    // For "GET /docs/a.htm?x=1 HTTP/1.0" the slash is at 4 and the "?" at 15, which gives the 11
    // characters "/docs/a.htm". The query is not stored; ValueGet reads it from the packet again.
    const size_t end = line.find_first_of(" ;?", slash);
    // The comparison is >= because the terminating NUL needs a place in the array too.
    if (end == std::string::npos || end - slash >= NX_HTTP_MAX_RESOURCE)
        return false;
    const std::string text = line.substr(slash, end - slash);
    if (text.find("..") != std::string::npos || text.find('\\') != std::string::npos)
        return false;
    memcpy(resource, text.c_str(), text.size() + 1);
    return true;
}

// The request's Basic credentials against name ":" password.
bool CredentialsMatch(const std::string& header, const CHAR* name, const CHAR* password)
{
    const UCHAR* value = nx_http_field_find(Bytes(header), HeaderEnd(header), "authorization: ");
    if (value == nullptr)
        return false;
    const char* text = reinterpret_cast<const char*>(value);
    const char* stop = header.data() + header.size();
    static const char kBasic[] = "Basic ";
    // The length is tested first so that memcmp stays within the header text.
    if (stop - text < static_cast<std::ptrdiff_t>(sizeof kBasic - 1) ||
        memcmp(text, kBasic, sizeof kBasic - 1) != 0)
        return false;
    text += sizeof kBasic - 1;
    ULONG length = 0;
    while (text + length < stop && text[length] != '\r' && text[length] != ' ')
        length++;
    // decode_base64 is not told how large its output is, so this limit on the token is what has to
    // keep the result within the decoded array. Raising NX_HTTP_MAX_BASIC_TOKEN means raising
    // NX_HTTP_MAX_BASIC_DECODED with it.
    if (length == 0 || length > NX_HTTP_MAX_BASIC_TOKEN)
        return false;
    UCHAR decoded[NX_HTTP_MAX_BASIC_DECODED + 1];
    ULONG size = decode_base64(text, decoded, length);
    // Takes one byte off the size for each "=" among the last two characters. "YTpiYw==" stands
    // for "a:bc": its two signs take two off the 6 bytes that 8 characters span, leaving 4. For a
    // token of one character, length - 2 wraps to a huge value and the loop does not run.
    for (ULONG i = length; i > 0 && i > length - 2 && text[i - 1] == '=' && size > 0; i--)
        size--;
    const std::string expected = std::string(name) + ":" + password;
    // The sizes are compared first, so a name and password that merely begin with the expected
    // text do not match, and memcmp reads no further than either text.
    return size == expected.size() && memcmp(decoded, expected.data(), size) == 0;
}

// The authentication hook's verdict: true to go on with the request.
bool Authenticated(NX_HTTP_SERVER* server, UINT type, const std::string& header)
{
    // Without a hook the request goes on. HandlePutOrDelete tests for a missing hook itself before
    // it comes here, so this case serves GET, HEAD and POST.
    if (server->nx_http_server_authentication_check == nullptr)
        return true;
    CHAR* name = nullptr;
    CHAR* password = nullptr;
    CHAR* realm = nullptr;
    // The hook is given the resource from the server block, so TakeResource must have succeeded
    // before this call. The three pointers start as null because a hook may leave them unset; null
    // is later taken as empty text.
    const UINT verdict = server->nx_http_server_authentication_check(
        server, type, server->nx_http_server_request_resource, &name, &password, &realm);
    if (verdict == NX_SUCCESS || verdict == NX_HTTP_DONT_AUTHENTICATE)
        return true;
    if (verdict != NX_HTTP_BASIC_AUTHENTICATE)
        return false;
    if (CredentialsMatch(header, name != nullptr ? name : "", password != nullptr ? password : ""))
        return true;
    // The 401 with its realm is sent from here, so the callers just return on false and must not
    // add a second answer.
    SendText(server, std::string(kStatus401) + "\r\nWWW-Authenticate: Basic realm=\"" +
                         (realm != nullptr ? realm : "") + "\"\r\n\r\n");
    return false;
}

// Answers GET, HEAD and POST with the resource's file.
void SendFile(NX_HTTP_SERVER* server, bool with_content)
{
    const CHAR* resource = server->nx_http_server_request_resource;
    FX_FILE* file = &server->nx_http_server_file;
    if (fx_file_open(server->nx_http_server_media_ptr, file, resource, FX_OPEN_FOR_READ) != FX_SUCCESS)
    {
        SendStatus(server, kStatus404, std::string(kNotFound) + resource);
        return;
    }
    // The length comes from the opened file, so the open has to come first. HEAD gets the same
    // header lines as GET, with the length of the content that it leaves out.
    SendText(server, std::string(kStatus200) +
                         "\r\nContent-Length: " + std::to_string(file->fx_file_current_file_size) +
                         "\r\nContent-Type: " + nx_http_content_type(resource) + "\r\n\r\n");
    if (with_content)
    {
        UCHAR buffer[NX_HTTP_SERVER_MAX_SEND];
        ULONG actual = 0;
        // A read that does not fill the buffer was the last one. If the buffer held 1000 bytes, a
        // file of 2500 would go out as 1000, 1000 and 500 and stop there, while one of 2000 needs
        // a third read, which finds the end of the file and ends the loop.
        while (fx_file_read(file, buffer, sizeof buffer, &actual) == FX_SUCCESS && actual != 0)
        {
            SendBytes(server, buffer, actual);
            if (actual < sizeof buffer)
                break;
        }
    }
    fx_file_close(file);
}

// The order matters: the resource is taken first because both hooks are given it, and the
// credentials are checked before the request hook sees the request. The file is not opened until
// both have let the request pass.
void HandleGet(NX_HTTP_SERVER* server, UINT type, NX_PACKET* request, const std::string& header)
{
    if (!TakeResource(server, header))
    {
        SendStatus(server, kStatus400, kUrlBad);
        return;
    }
    if (!Authenticated(server, type, header))
        return;
    if (server->nx_http_server_request_notify != nullptr)
    {
        const UINT verdict = server->nx_http_server_request_notify(
            server, type, server->nx_http_server_request_resource, request);
        // A hook that answered the request itself has said all there is.
        if (verdict == NX_HTTP_CALLBACK_COMPLETED)
            return;
        if (verdict != NX_SUCCESS)
        {
            SendStatus(server, kStatus500, kAborted);
            return;
        }
    }
    // The content of a POST is not used here; a request hook reads it with
    // _nx_http_server_content_get. What is checked is that the header states a length and has an
    // end, and then the file is sent as for GET.
    if (type == NX_HTTP_SERVER_POST_REQUEST)
    {
        ULONG length = 0;
        if (!nx_http_content_length(Bytes(header), static_cast<ULONG>(header.size()), &length))
        {
            SendStatus(server, kStatus411, kNoContentLength);
            return;
        }
        if (HeaderEnd(header) == 0)
        {
            SendStatus(server, kStatus411, kInvalidOffset);
            return;
        }
    }
    SendFile(server, type != NX_HTTP_SERVER_HEAD_REQUEST);
}

// Writes the content of a PUT into the resource's file; the failure's text, or null.
const char* WriteContent(NX_HTTP_SERVER* server, NX_PACKET* request, ULONG header_end, ULONG length)
{
    FX_FILE* file = &server->nx_http_server_file;
    UCHAR buffer[NX_HTTP_SERVER_MAX_SEND];
    ULONG written = 0;
    // First what came with the header.
    ULONG offset = header_end;
    // The request packet can hold more than what arrived with the header: if the hook called
    // _nx_http_server_content_get, the content received there was appended to this packet.
    // Starting here therefore writes those bytes too, before more are received.
    while (written < length)
    {
        const ULONG want = length - written < sizeof buffer ? length - written : sizeof buffer;
        const ULONG n = CopyOut(request, offset, buffer, want);
        // The request packet is used up, and the remaining content has to come from the socket.
        if (n == 0)
            break;
        if (fx_file_write(file, buffer, n) != FX_SUCCESS)
            return kWriteFailed;
        offset += n;
        written += n;
    }
    // Then the rest, packet by packet.
    while (written < length)
    {
        NX_PACKET* packet = nullptr;
        if (nx_tcp_socket_receive(Socket(server), &packet, NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
            return kReceiveTimeout;
        ULONG at = 0;
        bool failed = false;
        while (written < length && !failed)
        {
            // The piece is limited by what is still missing as well as by the buffer, so bytes
            // past the stated length are not written. With 300 missing and a packet of 500, 300
            // are written and the other 200 go with the packet.
            const ULONG want = length - written < sizeof buffer ? length - written : sizeof buffer;
            const ULONG n = CopyOut(packet, at, buffer, want);
            if (n == 0)
                break;
            failed = fx_file_write(file, buffer, n) != FX_SUCCESS;
            at += n;
            written += n;
        }
        // Released before the failure is looked at, so that both outcomes give the packet back to
        // its pool.
        nx_packet_release(packet);
        if (failed)
            return kWriteFailed;
    }
    return nullptr;
}

void HandlePutOrDelete(NX_HTTP_SERVER* server, UINT type, NX_PACKET* request, const std::string& header)
{
    if (!TakeResource(server, header))
    {
        SendStatus(server, kStatus400, kUrlBad);
        return;
    }
    // Files are written and removed only for a user who can be asked who may do so.
    if (server->nx_http_server_authentication_check == nullptr)
    {
        SendStatus(server, kStatus501, kNotImplemented);
        return;
    }
    if (!Authenticated(server, type, header))
        return;
    if (server->nx_http_server_request_notify != nullptr)
    {
        const UINT verdict = server->nx_http_server_request_notify(
            server, type, server->nx_http_server_request_resource, request);
        // Unlike HandleGet, this sends the 200 itself when the hook reports the request as
        // completed, so a hook for PUT or DELETE must not send a status of its own.
        if (verdict == NX_HTTP_CALLBACK_COMPLETED)
        {
            SendStatus(server, kStatus200);
            return;
        }
        if (verdict != NX_SUCCESS)
        {
            SendStatus(server, kStatus500, kAborted);
            return;
        }
    }
    FX_MEDIA* media = server->nx_http_server_media_ptr;
    const CHAR* resource = server->nx_http_server_request_resource;
    if (type == NX_HTTP_SERVER_DELETE_REQUEST)
    {
        if (fx_file_delete(media, resource) != FX_SUCCESS)
            SendStatus(server, kStatus500, kDeleteFailed);
        else
            SendStatus(server, kStatus200);
        return;
    }
    ULONG length = 0;
    // The length and the header's end are checked before the file is touched, so a request refused
    // here leaves an existing file as it was.
    if (!nx_http_content_length(Bytes(header), static_cast<ULONG>(header.size()), &length))
    {
        SendStatus(server, kStatus411, kNoContentLength);
        return;
    }
    const ULONG header_end = HeaderEnd(header);
    if (header_end == 0)
    {
        SendStatus(server, kStatus411, kInvalidOffset);
        return;
    }
    // A file of that name is replaced, never appended to.
    UINT status = fx_file_create(media, resource);
    // For an existing name the first create reports FX_ALREADY_CREATED, the delete removes the old
    // file and the second create sets the status anew. If the delete fails, the status stays
    // FX_ALREADY_CREATED and the request ends with the create failure below.
    if (status == FX_ALREADY_CREATED && fx_file_delete(media, resource) == FX_SUCCESS)
        status = fx_file_create(media, resource);
    FX_FILE* file = &server->nx_http_server_file;
    if (status != FX_SUCCESS || fx_file_open(media, file, resource, FX_OPEN_FOR_WRITE) != FX_SUCCESS)
    {
        SendStatus(server, kStatus500, kCreateFailed);
        return;
    }
    const char* failure = WriteContent(server, request, header_end, length);
    // Closed on success and on failure alike, and before the answer. The file object is shared
    // with the next request, which has to find it closed before opening it again.
    fx_file_close(file);
    if (failure != nullptr)
        SendStatus(server, kStatus500, failure);
    else
        SendStatus(server, kStatus200);
}

// What reading a request came to.
enum class ReadResult
{
    // Here and for HeaderTooLong the request packet passes to the caller, who must release it; for
    // Failed the pointer is null.
    Complete,
    Failed, // nothing to answer: the connection is closed
    HeaderTooLong,
};

// Reads the request into one packet of the server's pool until its header ends.
ReadResult ReadRequest(NX_HTTP_SERVER* server, NX_PACKET** request)
{
    *request = nullptr;
    NX_PACKET_POOL* pool = server->nx_http_server_packet_pool_ptr;
    std::string head; // the first bytes, where the header end is looked for
    for (;;)
    {
        NX_PACKET* packet = nullptr;
        if (nx_tcp_socket_receive(Socket(server), &packet, NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
            break;
        // The request packet is allocated only once the first data has come, and its first byte
        // decides whether the connection is worth reading on.
        if (*request == nullptr)
        {
            const UCHAR first = static_cast<UCHAR>(
                toupper(packet->nx_packet_length != 0 ? *packet->nx_packet_prepend_ptr : 0));
            // strchr also finds the terminating NUL of its string, so a first byte of 0, which an
            // empty packet gives too, needs its own test. Letter case is ignored here but not in
            // Dispatch: "get /" is read in full and then answered with 501.
            if (strchr("GPDHT", first) == nullptr || first == 0 ||
                nx_packet_allocate(pool, request, NX_TCP_PACKET, NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
            {
                *request = nullptr;
                nx_packet_release(packet);
                break;
            }
        }
        const ULONG before = static_cast<ULONG>(head.size());
        if (before < NX_HTTP_SERVER_MAX_HEADER)
        {
            // Only the first 4 KB are copied for the search; the request packet below still
            // receives every byte. With 4000 bytes already in head, 96 more are taken however
            // large the packet is.
            const ULONG take = NX_HTTP_SERVER_MAX_HEADER - before;
            head.resize(before + take);
            head.resize(before + CopyOut(packet, 0, reinterpret_cast<UCHAR*>(&head[before]), take));
        }
        const UINT status = AppendChain(*request, packet, pool);
        nx_packet_release(packet);
        if (status != NX_SUCCESS)
            break;
        // The search runs over all bytes gathered so far and not just the new packet, so a CR LF
        // CR LF split between two packets is found. It comes before the size test, which lets a
        // header that ends exactly at the limit pass.
        if (nx_http_header_end(Bytes(head), static_cast<ULONG>(head.size())) != 0)
            return ReadResult::Complete;
        if (head.size() >= NX_HTTP_SERVER_MAX_HEADER)
            return ReadResult::HeaderTooLong;
    }
    // Reached by the breaks: a receive that failed or timed out, a first byte that is refused, or
    // a failed allocation or append. The partly filled request is given back here because the
    // caller does not release on Failed.
    if (*request != nullptr)
        nx_packet_release(*request);
    *request = nullptr;
    return ReadResult::Failed;
}

// Calls one handler at most, and the handler sends its own answer. The request packet stays with
// the thread, which releases it after this returns.
void Dispatch(NX_HTTP_SERVER* server, NX_PACKET* request)
{
    const std::string header = HeaderOf(request);
    struct Method
    {
        const char* start;
        UINT type;
    };
    static const Method kMethods[] = {
        {"GET ", NX_HTTP_SERVER_GET_REQUEST},       {"PUT ", NX_HTTP_SERVER_PUT_REQUEST},
        {"DELETE ", NX_HTTP_SERVER_DELETE_REQUEST}, {"POST ", NX_HTTP_SERVER_POST_REQUEST},
        {"HEAD ", NX_HTTP_SERVER_HEAD_REQUEST},
    };
    for (const Method& m : kMethods)
    {
        // The blank is part of each start text, so "GETS /" does not count as GET. The comparison
        // is case-sensitive.
        if (header.compare(0, strlen(m.start), m.start) != 0)
            continue;
        if (m.type == NX_HTTP_SERVER_PUT_REQUEST || m.type == NX_HTTP_SERVER_DELETE_REQUEST)
            HandlePutOrDelete(server, m.type, request, header);
        else
            HandleGet(server, m.type, request, header);
        return;
    }
    SendStatus(server, kStatus501, kNotImplemented);
}

// The end of every connection: closed, and the port listened on again.
void EndConnection(NX_HTTP_SERVER* server)
{
    // NetX needs this order: the connection is disconnected, unaccept takes the socket back from
    // the server connection, and only then can relisten offer it for the next client on the port.
    nx_tcp_socket_disconnect(Socket(server), NX_HTTP_SERVER_TIMEOUT);
    nx_tcp_server_socket_unaccept(Socket(server));
    nx_tcp_server_socket_relisten(server->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT, Socket(server));
}

// The index-th value after one of the separators in the request line, up to ";", "?", "&", a
// blank or CR.
UINT ValueGet(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size, const char* separators)
{
    const std::string line = RequestLine(HeaderOf(packet));
    size_t at = 0;
    UINT seen = 0;
    for (;;)
    {
        // In "GET /x?a=1&b=2 HTTP/1.0" with separators "?&", index 0 stops after the "?" and gives
        // "a=1", index 1 stops after the "&" and gives "b=2", and index 2 finds no separator and
        // returns NX_HTTP_NOT_FOUND.
        at = line.find_first_of(separators, at);
        if (at == std::string::npos)
            return NX_HTTP_NOT_FOUND;
        at++;
        if (seen++ == index)
            break;
    }
    const size_t end = line.find_first_of(";?& \r", at);
    const std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Tested before size - 1 is formed, which would wrap for 0 and let the copy run past the
    // buffer.
    if (size == 0)
        return NX_HTTP_FAILED;
    // A value that is too long is cut without an error: "a=1" in a buffer of 3 becomes "a=" and
    // the result is still NX_SUCCESS.
    const size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), n);
    buffer[n] = 0;
    // An empty value, as between "?" and "&" in "/x?&b=2", still counts as an index; the buffer
    // then holds empty text.
    return value.empty() ? NX_HTTP_FAILED : NX_SUCCESS;
}

} // namespace

// NetX passes only the socket. The cast leads back to the server because the TCP socket is the
// first member of the structure that also holds the owner pointer, which create sets before any
// listening starts.
VOID _nx_http_server_connection_present(NX_TCP_SOCKET* socket, UINT)
{
    NX_HTTP_SERVER* server = reinterpret_cast<NX_HTTP_SERVER_SOCKET*>(socket)->nx_http_server_owner;
    // Set before the resume. If the thread is still busy and not suspended, the resume has no
    // effect and the flag alone tells it later that a connection waits.
    server->nx_http_server_connection_pending = 1;
    tx_thread_resume(&server->nx_http_server_thread);
}

VOID _nx_http_server_thread_entry(ULONG_PTR input)
{
    NX_HTTP_SERVER* server = reinterpret_cast<NX_HTTP_SERVER*>(input);
    for (;;)
    {
        // Nothing may slip in between the look at the flag and the suspension.
        UINT old_threshold = NX_HTTP_SERVER_PRIORITY;
        UINT ignored = 0;
        // A preemption threshold of 0 keeps other threads from running here. Otherwise the
        // callback could set the flag and resume just after the test saw 0, and the suspend that
        // follows would put the thread to sleep with a connection waiting.
        tx_thread_preemption_change(&server->nx_http_server_thread, 0, &old_threshold);
        if (server->nx_http_server_connection_pending == 0)
            tx_thread_suspend(&server->nx_http_server_thread);
        // Cleared before the accept and still under the raised threshold, so a connection that is
        // reported later sets it again and is not lost.
        server->nx_http_server_connection_pending = 0;
        tx_thread_preemption_change(&server->nx_http_server_thread, old_threshold, &ignored);

        // A client may give up before the handshake is done. The socket is then taken back and
        // listened on again, as at the end of a normal connection, since otherwise the port would
        // take no further clients.
        if (nx_tcp_server_socket_accept(Socket(server), NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
        {
            nx_tcp_server_socket_unaccept(Socket(server));
            nx_tcp_server_socket_relisten(server->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT, Socket(server));
            continue;
        }
        NX_PACKET* request = nullptr;
        switch (ReadRequest(server, &request))
        {
        case ReadResult::Complete:
            Dispatch(server, request);
            // The request packet belongs to this thread and is released once its handler has
            // returned, so a hook must neither release it nor keep a pointer to it.
            nx_packet_release(request);
            break;
        case ReadResult::HeaderTooLong:
            SendStatus(server, kStatus400, kHeaderTooLong);
            nx_packet_release(request);
            break;
        case ReadResult::Failed:
            break;
        }
        EndConnection(server);
    }
}

UINT _nx_http_server_create(NX_HTTP_SERVER* server, const CHAR* name, NX_IP* ip, FX_MEDIA* media, VOID* stack,
                            ULONG stack_size, NX_PACKET_POOL* pool,
                            NX_HTTP_AUTHENTICATION_CHECK authentication_check,
                            NX_HTTP_REQUEST_NOTIFY request_notify)
{
    // Wipes the whole block, the id included, so it must not run on a server that is in use;
    // _nxe_http_server_create refuses one. It also leaves the file id at 0, which delete relies on
    // to tell whether a file is open.
    memset(server, 0, sizeof *server);
    NX_TCP_SOCKET* socket = Socket(server);
    if (nx_tcp_socket_create(ip, socket, name, NX_IP_NORMAL, NX_DONT_FRAGMENT, NX_HTTP_SERVER_TIME_TO_LIVE,
                             NX_HTTP_SERVER_WINDOW, nullptr, nullptr) != NX_SUCCESS)
        return NX_HTTP_ERROR;
    server->nx_http_server_socket.nx_http_server_owner = server;
    // TX_DONT_START keeps the thread from running before the fields below are filled in. It waits
    // until start, or the listen callback that start registers, resumes it.
    if (tx_thread_create(&server->nx_http_server_thread, const_cast<CHAR*>(NX_HTTP_SERVER_THREAD_NAME),
                         _nx_http_server_thread_entry, reinterpret_cast<ULONG_PTR>(server), stack, stack_size,
                         NX_HTTP_SERVER_PRIORITY, NX_HTTP_SERVER_PRIORITY, TX_NO_TIME_SLICE,
                         TX_DONT_START) != TX_SUCCESS)
    {
        // The socket already exists at this point and is removed again, so a failed create leaves
        // nothing registered with the IP instance.
        nx_tcp_socket_delete(socket);
        return NX_HTTP_ERROR;
    }
    server->nx_http_server_name = name;
    server->nx_http_server_ip_ptr = ip;
    server->nx_http_server_media_ptr = media;
    server->nx_http_server_packet_pool_ptr = pool;
    server->nx_http_server_authentication_check = authentication_check;
    server->nx_http_server_request_notify = request_notify;
    // Set last, so that the checking functions accept the block only when it is complete.
    server->nx_http_server_id = NX_HTTP_ID;
    return NX_SUCCESS;
}

UINT _nx_http_server_start(NX_HTTP_SERVER* server)
{
    if (nx_tcp_server_socket_listen(server->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT, Socket(server),
                                    NX_HTTP_SERVER_LISTEN_QUEUE,
                                    _nx_http_server_connection_present) != NX_SUCCESS)
        return NX_HTTP_ERROR;
    // On its first run the thread normally finds no connection pending and suspends itself until
    // the callback resumes it. If listening fails, the thread is not resumed.
    tx_thread_resume(&server->nx_http_server_thread);
    return NX_SUCCESS;
}

UINT _nx_http_server_stop(NX_HTTP_SERVER* server)
{
    tx_thread_suspend(&server->nx_http_server_thread);
    return NX_SUCCESS;
}

UINT _nx_http_server_delete(NX_HTTP_SERVER* server)
{
    // Cleared first, so that checked calls made from now on get NX_PTR_ERROR.
    server->nx_http_server_id = 0;
    // The thread goes first, so that nothing it waits in is pulled from under it.
    tx_thread_suspend(&server->nx_http_server_thread);
    tx_thread_terminate(&server->nx_http_server_thread);
    // The thread may have been ended in the middle of a transfer, with its file still open. FileX
    // keeps open files in a list of the media, so the object must be closed before the caller
    // reuses the block's memory.
    if (server->nx_http_server_file.fx_file_id == FX_FILE_ID)
        fx_file_close(&server->nx_http_server_file);
    NX_TCP_SOCKET* socket = Socket(server);
    // The steps go from the connection to the socket: a socket can be deleted only once it is
    // disconnected and no longer tied to the listening port. The thread can be deleted because it
    // was terminated above.
    nx_tcp_socket_disconnect(socket, NX_HTTP_SERVER_TIMEOUT);
    nx_tcp_server_socket_unaccept(socket);
    nx_tcp_server_socket_unlisten(server->nx_http_server_ip_ptr, NX_HTTP_SERVER_PORT);
    nx_tcp_socket_delete(socket);
    tx_thread_delete(&server->nx_http_server_thread);
    return NX_SUCCESS;
}

// Returns one piece of the content and may give less than asked for. A hook reads everything by
// adding actual to the offset and calling again until it gets NX_HTTP_DATA_END. With a header of
// 100 bytes and offset 20 the piece starts at byte 120; a packet of just 120 bytes does not hold
// that byte yet, so more is received first.
UINT _nx_http_server_content_get(NX_HTTP_SERVER* server, NX_PACKET* packet, ULONG offset, CHAR* buffer,
                                 UINT size, UINT* actual)
{
    *actual = 0;
    const std::string header = HeaderOf(packet);
    const ULONG header_end = HeaderEnd(header);
    if (header_end == 0)
        return NX_HTTP_ERROR;
    ULONG length = 0;
    // A missing or malformed Content-Length counts as no content, so the caller's loop ends at
    // once instead of waiting for data.
    if (!nx_http_content_length(Bytes(header), header_end, &length) || offset >= length)
        return NX_HTTP_DATA_END;
    // Limits the piece to the stated length: with a length of 300, offset 200 and a buffer of 256,
    // at most 100 bytes are given.
    const ULONG want = length - offset < size ? length - offset : size;
    const ULONG start = header_end + offset;
    // Content not yet come is received into the request packet, so later calls find it there.
    while (packet->nx_packet_length <= start)
    {
        NX_PACKET* more = nullptr;
        if (nx_tcp_socket_receive(Socket(server), &more, NX_HTTP_SERVER_TIMEOUT) != NX_SUCCESS)
            return NX_HTTP_TIMEOUT;
        const UINT status = AppendChain(packet, more, server->nx_http_server_packet_pool_ptr);
        nx_packet_release(more);
        if (status != NX_SUCCESS)
            return NX_HTTP_ERROR;
    }
    *actual = CopyOut(packet, start, reinterpret_cast<UCHAR*>(buffer), want);
    return NX_SUCCESS;
}

// A length of 0 and a missing or malformed Content-Length both give 0; the caller cannot tell them
// apart.
ULONG _nx_http_server_content_length_get(NX_PACKET* packet)
{
    const std::string header = HeaderOf(packet);
    ULONG length = 0;
    if (!nx_http_content_length(Bytes(header), static_cast<ULONG>(header.size()), &length))
        return 0;
    return length;
}

// "?" and "&" both start a value, so index 0 is the first one after the "?". The whole
// "name=value" text is returned, not split at the "=".
UINT _nx_http_server_query_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size)
{
    return ValueGet(packet, index, buffer, size, "?&");
}

// Only ";" starts a parameter, but any of the other end characters closes it: "/x;p=1?a=2" gives
// "p=1" for index 0.
UINT _nx_http_server_param_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size)
{
    return ValueGet(packet, index, buffer, size, ";");
}

UINT _nxe_http_server_create(NX_HTTP_SERVER* server, const CHAR* name, NX_IP* ip, FX_MEDIA* media,
                             VOID* stack, ULONG stack_size, NX_PACKET_POOL* pool,
                             NX_HTTP_AUTHENTICATION_CHECK authentication_check,
                             NX_HTTP_REQUEST_NOTIFY request_notify)
{
    // Each pointer is tested before it is followed. The id test refuses a block that is already a
    // server, which create would otherwise wipe; it reads the block before anything has
    // initialized it, so new memory must not happen to hold that id.
    if (server == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID ||
        server->nx_http_server_id == NX_HTTP_ID || stack == nullptr || pool == nullptr ||
        pool->nx_packet_pool_id != NX_PACKET_POOL_ID || media == nullptr)
        return NX_PTR_ERROR;
    if (pool->nx_packet_pool_payload_size < NX_HTTP_SERVER_MIN_PACKET)
        return NX_HTTP_POOL_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_create(server, name, ip, media, stack, stack_size, pool, authentication_check,
                                  request_notify);
}

UINT _nxe_http_server_start(NX_HTTP_SERVER* server)
{
    if (!Created(server))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_start(server);
}

// The checks repeat in the functions below: pointers and the id first, with NX_PTR_ERROR, then the
// calling context, with NX_CALLER_ERROR. When both are wrong, the pointer error is the one
// reported.
UINT _nxe_http_server_stop(NX_HTTP_SERVER* server)
{
    if (!Created(server))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_stop(server);
}

UINT _nxe_http_server_delete(NX_HTTP_SERVER* server)
{
    if (!Created(server))
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_delete(server);
}

UINT _nxe_http_server_content_get(NX_HTTP_SERVER* server, NX_PACKET* packet, ULONG offset, CHAR* buffer,
                                  UINT size, UINT* actual)
{
    if (!Created(server) || packet == nullptr || buffer == nullptr || actual == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_content_get(server, packet, offset, buffer, size, actual);
}

// The result is a length and not a status, so a null packet is reported as 0, the same as a
// request without a Content-Length.
ULONG _nxe_http_server_content_length_get(NX_PACKET* packet)
{
    if (packet == nullptr)
        return 0;
    return _nx_http_server_content_length_get(packet);
}

// A size of 0 is not refused here but in ValueGet, which returns NX_HTTP_NOT_FOUND if the index
// has no value and NX_HTTP_FAILED if it has one.
UINT _nxe_http_server_query_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size)
{
    if (packet == nullptr || buffer == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_query_get(packet, index, buffer, size);
}

UINT _nxe_http_server_param_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size)
{
    if (packet == nullptr || buffer == nullptr)
        return NX_PTR_ERROR;
    if (!InThread())
        return NX_CALLER_ERROR;
    return _nx_http_server_param_get(packet, index, buffer, size);
}
