// Header readers and writers that the HTTP client and the HTTP server share.
#include "nx_http_common.h"

#include "base64.h"

#include <cctype>
#include <cstring>
#include <vector>

// Scans raw header bytes, which need not end in a NUL, and builds or picks the text that goes into
// headers. The Content-Length reader builds on the field search, and both stay within the byte
// count they are given. Nothing here keeps state between calls.
ULONG nx_http_header_end(const UCHAR* data, ULONG size)
{
    for (ULONG i = 0; i + 4 <= size; i++)
        if (memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

const UCHAR* nx_http_field_find(const UCHAR* data, ULONG end, const char* name)
{
    const ULONG n = static_cast<ULONG>(strlen(name));
    for (ULONG i = 0; i + n <= end; i++)
    {
        ULONG k = 0;
        while (k < n && tolower(data[i + k]) == tolower(static_cast<unsigned char>(name[k])))
            k++;
        if (k == n)
            return data + i + n;
    }
    return nullptr;
}

bool nx_http_content_length(const UCHAR* data, ULONG end, ULONG* length)
{
    const UCHAR* value = nx_http_field_find(data, end, "content-length: ");
    if (value == nullptr)
        return false;
    const UCHAR* stop = data + end;
    unsigned long long number = 0;
    int digits = 0;
    // Ten digits are enough for the largest value accepted, 4294967295. The range test below
    // refuses 4294967296, and an eleventh digit fails the test for a blank or CR.
    while (value < stop && isdigit(*value) && digits < 10)
    {
        number = number * 10 + static_cast<unsigned>(*value - '0');
        value++;
        digits++;
    }
    if (digits == 0 || value >= stop || (*value != ' ' && *value != '\r') || number > 0xFFFFFFFFull)
        return false;
    *length = static_cast<ULONG>(number);
    return true;
}

std::string nx_http_basic_credentials(const CHAR* username, const CHAR* password)
{
    const std::string plain = std::string(username) + ":" + password;
    // Four characters for each group of three bytes, begun or full, and a NUL: the 9 bytes of
    // "user:pass" need 4 * 3 + 1 = 13.
    std::vector<char> text(4 * ((plain.size() + 2) / 3) + 1, 0);
    encode_base64(reinterpret_cast<const uint8_t*>(plain.data()), text.data(),
                  static_cast<uint32_t>(plain.size()));
    return std::string(text.data());
}

const char* nx_http_content_type(const CHAR* name)
{
    const char* dot = strrchr(name, '.');
    if (dot == nullptr)
        return "text/plain";
    std::string ext(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "htm")
        return "text/html";
    if (ext == "gif")
        return "image/gif";
    if (ext == "xbm")
        return "image/x-xbitmap";
    return "text/plain";
}
