// What the HTTP client and the HTTP server share: the record identifier, the codes both return,
// and the small readers and writers of HTTP/1.0 headers (the header end, the Content-Length,
// Basic credentials, the content type by file extension).
#pragma once

#include "nx_api.h"

#include <string>

#define NX_HTTP_ID 0x48545450UL // "HTTP"
#define NX_HTTP_SERVER_PORT 80

// Codes shared by the client and the server.
#define NX_HTTP_ERROR 224      // the client: request not started; the server: a set-up failure
#define NX_HTTP_FAILED 226     // the client: the exchange failed; the server: an empty value
#define NX_HTTP_POOL_ERROR 233 // pool packets too small

// The longest "user:password" that Basic credentials carry.
#define NX_HTTP_MAX_CREDENTIALS 59

// The offset just past the first CR LF CR LF of the bytes; 0 when they hold none.
ULONG nx_http_header_end(const UCHAR* data, ULONG size);

// The Content-Length of a header (its first `end` bytes): case-insensitive "Content-length: "
// followed by digits that a blank or CR ends, at most 10 of them; false when there is none or
// it is malformed.
bool nx_http_content_length(const UCHAR* data, ULONG end, ULONG* length);

// Where the value of a header field begins (just past the case-insensitive name, which holds the
// ": "), within the first `end` bytes; null when the header has no such field.
const UCHAR* nx_http_field_find(const UCHAR* data, ULONG end, const char* name);

// The base64 text of "user:password" for an Authorization line.
std::string nx_http_basic_credentials(const CHAR* username, const CHAR* password);

// The content type of a file by its extension (any case): "text/html" for htm, "image/gif",
// "image/x-xbitmap" for xbm, otherwise "text/plain".
const char* nx_http_content_type(const CHAR* name);
