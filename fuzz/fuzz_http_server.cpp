// Fuzzes the HTTP server add-on's request handling: the server is created on a small FAT volume
// in memory and started (its own thread serves port 80), and each input is one connection from a
// client in memory whose request, in any number of segments, comes from the input: method,
// resource, query and parameters, Authorization, Content-Length and content. Optional hooks ask
// for Basic authentication and read the request's query values, parameters and content through
// the server's own calls. Checks: every answer is a status line of the server's own followed by
// a header; a Content-Length it gives matches what follows; the values the calls hand out stay
// within the buffers given; the connection ends; the pool is whole again.
//
// Input: a flag byte (bit 0 Basic authentication as "admin" with "secret"; bit 1 the request
// hook reads query values, parameters and content; bit 2 the request hook answers PUT and DELETE
// itself), then the request's segments, separated by "<<SEG>>".
#include "net_fuzz.h"
#include "fx_ram_media.h"
#include "nx_http_server.h"

namespace
{

using netfuzz::Bytes;

constexpr size_t kSector = 512;
constexpr size_t kSectors = 400;

uint8_t g_flags = 0;

// A FAT12 volume of 400 sectors with two files: A.HTM and B.TXT.
Bytes MakeVolume()
{
    Bytes v(kSectors * kSector, 0);
    const uint8_t boot[] = {0xEB,
                            0x3C,
                            0x90,
                            'M',
                            'S',
                            'D',
                            'O',
                            'S',
                            '5',
                            '.',
                            '0',
                            0x00,
                            0x02, // 512 bytes a sector
                            0x01, // one sector a cluster
                            0x01,
                            0x00, // one reserved sector
                            0x02, // two FATs
                            0x40,
                            0x00, // 64 root entries
                            kSectors & 0xFF,
                            kSectors >> 8,
                            0xF8,
                            0x02,
                            0x00, // two sectors a FAT
                            0x20,
                            0x00,
                            0x02,
                            0x00,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0x80,
                            0,
                            0x29,
                            1,
                            2,
                            3,
                            4,
                            'N',
                            'O',
                            ' ',
                            'N',
                            'A',
                            'M',
                            'E',
                            ' ',
                            ' ',
                            ' ',
                            ' ',
                            'F',
                            'A',
                            'T',
                            '1',
                            '2',
                            ' ',
                            ' ',
                            ' '};
    std::memcpy(v.data(), boot, sizeof boot);
    v[510] = 0x55;
    v[511] = 0xAA;
    // Clusters 2 and 3 are the files' own, each ending its chain.
    for (size_t fat : {kSector, 3 * kSector})
    {
        const uint8_t entries[] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(&v[fat], entries, sizeof entries);
    }
    const std::string page = "<html><body>Sign</body></html>\r\n";
    const std::string text = "status: playing\r\n";
    auto entry = [&](size_t index, const char* name, uint16_t cluster, size_t size)
    {
        uint8_t* e = &v[5 * kSector + index * 32];
        std::memcpy(e, name, 11);
        e[11] = 0x20;
        e[26] = static_cast<uint8_t>(cluster);
        e[27] = static_cast<uint8_t>(cluster >> 8);
        e[28] = static_cast<uint8_t>(size);
        e[29] = static_cast<uint8_t>(size >> 8);
    };
    entry(0, "A       HTM", 2, page.size());
    entry(1, "B       TXT", 3, text.size());
    const size_t data = 9 * kSector; // boot, two FATs of two, four root sectors
    std::memcpy(&v[data], page.data(), page.size());
    std::memcpy(&v[data + kSector], text.data(), text.size());
    return v;
}

struct Setup
{
    Bytes pristine;
    Bytes volume;
    FX_MEDIA media{};
    alignas(8) uint8_t media_memory[8192];
    NX_HTTP_SERVER server{};
    alignas(8) uint8_t stack[16384];
    netfuzz::MemoryPeer client;
};

Setup* g_setup = nullptr;

void RamDriver(FX_MEDIA* media)
{
    fx_ram_media_request(media, g_setup->volume);
}

UINT Authentication(NX_HTTP_SERVER*, UINT, CHAR*, CHAR** name, CHAR** password, CHAR** realm)
{
    if (!(g_flags & 1))
        return NX_HTTP_DONT_AUTHENTICATE;
    *name = const_cast<CHAR*>("admin");
    *password = const_cast<CHAR*>("secret");
    *realm = const_cast<CHAR*>("sign");
    return NX_HTTP_BASIC_AUTHENTICATE;
}

// Reads what the server's calls hand out, in buffers of their exact sizes.
UINT RequestHook(NX_HTTP_SERVER* server, UINT type, CHAR*, NX_PACKET* request)
{
    if (g_flags & 2)
    {
        for (UINT size : {1u, 8u, 64u})
            for (UINT index = 0; index < 3; index++)
            {
                std::vector<CHAR> buffer(size, 'Q');
                if (nx_http_server_query_get(request, index, buffer.data(), size) == NX_SUCCESS)
                    FUZZ_CHECK(strnlen(buffer.data(), size) < size);
                std::fill(buffer.begin(), buffer.end(), 'Q');
                if (nx_http_server_param_get(request, index, buffer.data(), size) == NX_SUCCESS)
                    FUZZ_CHECK(strnlen(buffer.data(), size) < size);
            }
        const ULONG length = nx_http_server_content_length_get(request);
        for (ULONG offset : {0ul, 5ul})
        {
            CHAR buffer[100];
            UINT actual = 0xFFFF;
            if (nx_http_server_content_get(server, request, offset, buffer, sizeof buffer, &actual) ==
                NX_SUCCESS)
                FUZZ_CHECK(actual <= sizeof buffer && offset + actual <= length);
        }
    }
    if ((g_flags & 4) && (type == NX_HTTP_SERVER_PUT_REQUEST || type == NX_HTTP_SERVER_DELETE_REQUEST))
        return NX_HTTP_CALLBACK_COMPLETED;
    return NX_SUCCESS;
}

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    g_setup = s;
    s->pristine = MakeVolume();
    s->volume = s->pristine;
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            FUZZ_CHECK(fx_media_open(&s->media, "RAM VOLUME", RamDriver, nullptr, s->media_memory,
                                     sizeof s->media_memory) == FX_SUCCESS);
            FUZZ_CHECK(nx_http_server_create(&s->server, "HTTP Server", &g_Enet.m_IP, &s->media, s->stack,
                                             sizeof s->stack, &g_Enet.m_PacketPool, Authentication,
                                             RequestHook) == NX_SUCCESS);
            FUZZ_CHECK(nx_http_server_start(&s->server) == NX_SUCCESS);
        },
        1000));
    return s;
}

// The answer as a client reads it: a status line of the server's, a header, and when the
// header gives a Content-Length, that much after it (a HEAD answer has only the header).
void CheckAnswer(const std::string& answer, const std::string& request)
{
    if (answer.empty())
        return;
    FUZZ_CHECK(answer.rfind("HTTP/1.0 ", 0) == 0 && answer.size() >= 12);
    FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(answer[9])) &&
               std::isdigit(static_cast<unsigned char>(answer[10])) &&
               std::isdigit(static_cast<unsigned char>(answer[11])));
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return; // a bare status line (a request the hook completed)
    const size_t at = answer.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > end)
        return;
    const unsigned long length = std::strtoul(answer.c_str() + at + 18, nullptr, 10);
    const size_t body = answer.size() - (end + 4);
    const bool head = request.rfind("HEAD ", 0) == 0;
    FUZZ_CHECK(body == length || (head && body == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 65536)
        return 0;
    netfuzz::NewInput();
    g_flags = data[0];
    std::vector<Bytes> request = netfuzz::Split(data + 1, size - 1);
    std::string request_text;
    for (const Bytes& b : request)
        request_text += netfuzz::Text(b);
    const int fd = nxhost::connect_in_memory(&g_Enet.m_IP, NX_HTTP_SERVER_PORT);
    FUZZ_CHECK(fd >= 0);
    s->client.Adopt(fd, request);

    // The connection is served when the server has closed it.
    const bool ended = netfuzz::Run(
        [&]
        {
            for (int n = 0; n < 400 && !s->client.Connections().at(0).closed; n++)
                tx_thread_sleep(10);
        },
        100000, [&] { return s->client.Step(); });
    FUZZ_CHECK(ended);
    s->client.Step();
    const netfuzz::MemoryConnection& c = s->client.Connections().at(0);
    netfuzz::Trace("closed %d answer %.60s\n", c.closed, netfuzz::Text(c.received).c_str());
    FUZZ_CHECK(c.closed);
    CheckAnswer(netfuzz::Text(c.received), request_text);
    s->client.Close();
    // The volume as it was, for the next request.
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            fx_media_close(&s->media);
            s->volume = s->pristine;
            FUZZ_CHECK(fx_media_open(&s->media, "RAM VOLUME", RamDriver, nullptr, s->media_memory,
                                     sizeof s->media_memory) == FX_SUCCESS);
        },
        1000));
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
