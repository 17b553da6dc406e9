// The HTTP server: a small HTTP/1.0 file server on TCP port 80 that serves the files of a FAT
// media to one connection at a time (GET, HEAD, POST, PUT, DELETE), with optional Basic
// authentication and a request hook supplied by its user. The controller itself creates none;
// a user creates it, starts it, and its "HTTP Server Thread" does the rest.
#pragma once

#include "fx_api.h"
#include "nx_api.h"
#include "nx_http_common.h"
#include "tx_api.h"

// Request types handed to the hooks.
#define NX_HTTP_SERVER_GET_REQUEST 1
#define NX_HTTP_SERVER_POST_REQUEST 2
#define NX_HTTP_SERVER_HEAD_REQUEST 3
#define NX_HTTP_SERVER_PUT_REQUEST 4
#define NX_HTTP_SERVER_DELETE_REQUEST 5

// Result codes (besides NX_HTTP_ERROR 224, NX_HTTP_FAILED 226 and NX_HTTP_POOL_ERROR 233).
#define NX_HTTP_TIMEOUT 225            // a receive for more content failed
#define NX_HTTP_DONT_AUTHENTICATE 227  // authentication hook: the request needs none
#define NX_HTTP_BASIC_AUTHENTICATE 228 // authentication hook: check the request's credentials
#define NX_HTTP_NOT_FOUND 230          // no such query value or parameter
#define NX_HTTP_DATA_END 231           // the offset is at or past the request's content
#define NX_HTTP_CALLBACK_COMPLETED 232 // request hook: it has answered the request itself

#define NX_HTTP_SERVER_THREAD_NAME "HTTP Server Thread"
#define NX_HTTP_SERVER_PRIORITY 16
#define NX_HTTP_SERVER_WINDOW 2048
#define NX_HTTP_SERVER_TIME_TO_LIVE 128
#define NX_HTTP_SERVER_LISTEN_QUEUE 5
// Ticks each accept, receive, send and disconnect may take.
#define NX_HTTP_SERVER_TIMEOUT 600
// Pool packets must hold at least this much.
#define NX_HTTP_SERVER_MIN_PACKET 600
// File data sent per packet.
#define NX_HTTP_SERVER_MAX_SEND 1200
// The resource buffer: up to 39 characters and the terminating zero.
#define NX_HTTP_MAX_RESOURCE 40
// A request whose header does not end within this many bytes is refused.
#define NX_HTTP_SERVER_MAX_HEADER 4096
// The Basic token read from a request, and the bytes it may decode to.
#define NX_HTTP_MAX_BASIC_TOKEN 59
#define NX_HTTP_MAX_BASIC_DECODED 60

struct NX_HTTP_SERVER_STRUCT;

// The server's socket and, just behind it, the server that owns it: the listen callback gets
// the socket and finds its server there.
struct NX_HTTP_SERVER_SOCKET
{
    NX_TCP_SOCKET nx_http_server_tcp_socket;
    NX_HTTP_SERVER_STRUCT* nx_http_server_owner;
};

struct NX_HTTP_SERVER_STRUCT
{
    ULONG nx_http_server_id; // "HTTP" once created, 0 after delete
    const CHAR* nx_http_server_name;
    NX_IP* nx_http_server_ip_ptr;
    CHAR nx_http_server_request_resource[NX_HTTP_MAX_RESOURCE];
    NX_PACKET_POOL* nx_http_server_packet_pool_ptr;
    FX_MEDIA* nx_http_server_media_ptr;
    UINT nx_http_server_connection_pending; // set by the listen callback
    FX_FILE nx_http_server_file;
    NX_HTTP_SERVER_SOCKET nx_http_server_socket;
    TX_THREAD nx_http_server_thread;
    // (server, request type, resource, name out, password out, realm out): 227 no
    // authentication, 228 Basic with the returned name, password and realm, 0 go on, another
    // code ends the request without an answer.
    UINT (*nx_http_server_authentication_check)(NX_HTTP_SERVER_STRUCT*, UINT, CHAR*, CHAR**, CHAR**, CHAR**);
    // (server, request type, resource, request packet): 0 lets the server answer, 232 when the
    // hook has answered itself, another code aborts the request.
    UINT (*nx_http_server_request_notify)(NX_HTTP_SERVER_STRUCT*, UINT, CHAR*, NX_PACKET*);
};
typedef NX_HTTP_SERVER_STRUCT NX_HTTP_SERVER;

using NX_HTTP_AUTHENTICATION_CHECK = UINT (*)(NX_HTTP_SERVER*, UINT, CHAR*, CHAR**, CHAR**, CHAR**);
using NX_HTTP_REQUEST_NOTIFY = UINT (*)(NX_HTTP_SERVER*, UINT, CHAR*, NX_PACKET*);

// The working functions.
UINT _nx_http_server_create(NX_HTTP_SERVER* server, const CHAR* name, NX_IP* ip, FX_MEDIA* media, VOID* stack,
                            ULONG stack_size, NX_PACKET_POOL* pool,
                            NX_HTTP_AUTHENTICATION_CHECK authentication_check,
                            NX_HTTP_REQUEST_NOTIFY request_notify);
UINT _nx_http_server_start(NX_HTTP_SERVER* server);
UINT _nx_http_server_stop(NX_HTTP_SERVER* server);
UINT _nx_http_server_delete(NX_HTTP_SERVER* server);
// Copies request content from the offset (counted from the content's start), receiving further
// packets as needed; *actual is what was copied (at most size, never past the Content-Length).
UINT _nx_http_server_content_get(NX_HTTP_SERVER* server, NX_PACKET* packet, ULONG offset, CHAR* buffer,
                                 UINT size, UINT* actual);
// The request's Content-Length, 0 when it has none.
ULONG _nx_http_server_content_length_get(NX_PACKET* packet);
// The index-th query value (after "?" or "&") or ";" parameter of the request line, as text of
// at most size - 1 characters.
UINT _nx_http_server_query_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size);
UINT _nx_http_server_param_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size);

// The listen callback (IP thread): notes the connection and wakes the server thread.
VOID _nx_http_server_connection_present(NX_TCP_SOCKET* socket, UINT port);
// "HTTP Server Thread".
VOID _nx_http_server_thread_entry(ULONG_PTR input);

// The checking wrappers: 7 for a null or not-created server or a null pointer argument (create:
// also a wrong IP instance or a server already created), 17 outside a thread, 233 from create
// when the pool's packets hold fewer than 600 bytes; otherwise the working function's result.
UINT _nxe_http_server_create(NX_HTTP_SERVER* server, const CHAR* name, NX_IP* ip, FX_MEDIA* media,
                             VOID* stack, ULONG stack_size, NX_PACKET_POOL* pool,
                             NX_HTTP_AUTHENTICATION_CHECK authentication_check,
                             NX_HTTP_REQUEST_NOTIFY request_notify);
UINT _nxe_http_server_start(NX_HTTP_SERVER* server);
UINT _nxe_http_server_stop(NX_HTTP_SERVER* server);
UINT _nxe_http_server_delete(NX_HTTP_SERVER* server);
UINT _nxe_http_server_content_get(NX_HTTP_SERVER* server, NX_PACKET* packet, ULONG offset, CHAR* buffer,
                                  UINT size, UINT* actual);
// 0 for a null packet.
ULONG _nxe_http_server_content_length_get(NX_PACKET* packet);
UINT _nxe_http_server_query_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size);
UINT _nxe_http_server_param_get(NX_PACKET* packet, UINT index, CHAR* buffer, UINT size);

#define nx_http_server_create _nxe_http_server_create
#define nx_http_server_start _nxe_http_server_start
#define nx_http_server_stop _nxe_http_server_stop
#define nx_http_server_delete _nxe_http_server_delete
#define nx_http_server_content_get _nxe_http_server_content_get
#define nx_http_server_content_length_get _nxe_http_server_content_length_get
#define nx_http_server_query_get _nxe_http_server_query_get
#define nx_http_server_param_get _nxe_http_server_param_get
