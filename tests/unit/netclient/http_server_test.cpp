// The HTTP server on port 80 of this test's loopback address, serving a small FAT image: raw
// requests, curl, Basic credentials made by Python and curl, the user's hooks and the readers
// they use, files checked with mtools, and the checking wrappers' codes.
#include "card_images.h"
#include "file_tools.h"
#include "netclient_fixture.h"
#include "nx_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string kPage = "<html><body>Sign ready</body></html>\r\n";
const std::string kText = std::string(3000, 't'); // more than two response packets

// What the hooks do and saw; set by the tests, read in the server thread.
struct HookState
{
    UINT auth_verdict = NX_HTTP_DONT_AUTHENTICATE;
    UINT request_verdict = NX_SUCCESS;
    std::vector<std::string> seen; // "type resource"
    std::atomic<int> calls{0};     // requests the request hook has seen
    // What the request hook read of a POST.
    std::string content;
    std::vector<UINT> content_codes;
    ULONG content_length = 0;
    std::string query[3];
    UINT query_codes[3] = {};
    std::string param;
    UINT param_code = 0;

    void Reset()
    {
        auth_verdict = NX_HTTP_DONT_AUTHENTICATE;
        request_verdict = NX_SUCCESS;
        seen.clear();
        calls = 0;
        content.clear();
        content_codes.clear();
        content_length = 0;
        for (int i = 0; i < 3; i++)
        {
            query[i].clear();
            query_codes[i] = 0;
        }
        param.clear();
        param_code = 0;
    }
};
HookState g_hooks;

CHAR g_name[] = "admin";
CHAR g_password[] = "s3cret!";
CHAR g_realm[] = "Xum Display";

UINT AuthHook(NX_HTTP_SERVER*, UINT, CHAR*, CHAR** name, CHAR** password, CHAR** realm)
{
    *name = g_name;
    *password = g_password;
    *realm = g_realm;
    return g_hooks.auth_verdict;
}

UINT RequestHook(NX_HTTP_SERVER* server, UINT type, CHAR* resource, NX_PACKET* packet)
{
    g_hooks.seen.push_back(std::to_string(type) + " " + resource);
    g_hooks.calls++;
    if (type == NX_HTTP_SERVER_POST_REQUEST)
    {
        g_hooks.content_length = nx_http_server_content_length_get(packet);
        // Read in small pieces, so that the pieces reach past the first packet.
        for (ULONG offset = 0;;)
        {
            CHAR buffer[7];
            UINT actual = 0;
            const UINT status =
                nx_http_server_content_get(server, packet, offset, buffer, sizeof buffer, &actual);
            g_hooks.content_codes.push_back(status);
            if (status != NX_SUCCESS)
                break;
            g_hooks.content.append(buffer, actual);
            offset += actual;
        }
        for (UINT i = 0; i < 3; i++)
        {
            CHAR value[8] = {};
            g_hooks.query_codes[i] = nx_http_server_query_get(packet, i, value, sizeof value);
            g_hooks.query[i] = value;
        }
        CHAR value[16] = {};
        g_hooks.param_code = nx_http_server_param_get(packet, 0, value, sizeof value);
        g_hooks.param = value;
    }
    return g_hooks.request_verdict;
}

// A response split at its empty line.
struct Response
{
    std::string head;
    std::string body;
    std::string whole;
};

Response Split(const std::string& whole)
{
    Response r;
    r.whole = whole;
    const size_t end = whole.find("\r\n\r\n");
    r.head = whole.substr(0, end == std::string::npos ? whole.size() : end + 4);
    if (end != std::string::npos)
        r.body = whole.substr(end + 4);
    return r;
}

std::string TextResponse(const std::string& status, const std::string& body)
{
    return status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpServerTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the server takes port 80: root (CI runs as root)";
        g_hooks.Reset();
        image_path_ = dir_.path + "/card.img";
        testsupport::MakeImage(image_path_, 4096, 0, "-F 12");
        const std::vector<std::pair<std::string, std::string>> files = {
            {"A.htm", kPage}, {"B.TXT", kText}, {"C.gif", "GIF89a"}, {"CONFIG.XML", "<CONFIG/>"}};
        for (const auto& [name, data] : files)
        {
            testsupport::WriteFile(dir_.path + "/in", data);
            ASSERT_EQ(testsupport::Shell("mcopy -i " + testsupport::Quote(image_path_) + " " +
                                         testsupport::Quote(dir_.path + "/in") + " ::" + name),
                      0);
        }
        const std::string bytes = testsupport::ReadFile(image_path_);
        image_.assign(bytes.begin(), bytes.end());
        UINT status = 99;
        ASSERT_TRUE(run(
            [&]
            {
                status = fx_media_open(&media_, "SD CARD", testsupport::RamDiskDriver, &image_, media_memory_,
                                       sizeof media_memory_);
            }));
        ASSERT_EQ(status, FX_SUCCESS);
        ASSERT_EQ(nx_packet_pool_create(&server_pool_, "http pool", 1000, server_pool_memory_,
                                        sizeof server_pool_memory_),
                  NX_SUCCESS);
    }

    UINT Create(bool hooks)
    {
        UINT status = 99;
        EXPECT_TRUE(run(
            [&]
            {
                status = nx_http_server_create(&server_, "HTTP Server", &ip_, &media_, server_stack_,
                                               sizeof server_stack_, &server_pool_,
                                               hooks ? AuthHook : nullptr, hooks ? RequestHook : nullptr);
                if (status == NX_SUCCESS)
                    status = nx_http_server_start(&server_);
            }));
        return status;
    }

    // Runs a host-side client while the kernel runs; virtual time moves only once move_time
    // (when given) holds.
    void Serve(const std::function<void()>& client, const std::function<bool()>& move_time = nullptr)
    {
        std::atomic<bool> finished{false};
        std::thread t(
            [&]
            {
                client();
                finished = true;
            });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished && std::chrono::steady_clock::now() < end)
        {
            settle([&] { return finished.load(); }, 30);
            if (move_time && move_time() && !finished)
                txhost::advance(10);
        }
        t.join();
    }

    // Sends the pieces of a request one after another (the server sees them as separate
    // packets) and reads the response until the server closes.
    Response Exchange(const std::vector<std::string>& pieces,
                      const std::function<bool()>& move_time = nullptr)
    {
        std::string got;
        Serve(
            [&]
            {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(80);
                sa.sin_addr.s_addr = htonl(address_);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                {
                    ::close(fd);
                    return;
                }
                for (size_t i = 0; i < pieces.size(); i++)
                {
                    if (i != 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0)
                        break;
                }
                for (;;)
                {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 30000) <= 0)
                        break;
                    char buf[4096];
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
                ::close(fd);
            },
            move_time);
        return Split(got);
    }

    // A shell command (curl, socat) run while the kernel serves; its output.
    std::string Command(const std::string& command)
    {
        std::string out;
        Serve([&] { testsupport::Shell(command, &out, false); });
        return out;
    }

    std::string Url(const std::string& path) const { return "http://" + address_text() + path; }

    // A file of the image as mtools reads it ("<missing>" when mtype fails).
    std::string Mtype(const std::string& name)
    {
        EXPECT_TRUE(run([&] { fx_media_flush(&media_); }));
        testsupport::WriteFile(image_path_, image_);
        std::string out;
        if (testsupport::Shell("mtype -i " + testsupport::Quote(image_path_) + " ::" + name, &out, false) !=
            0)
            return "<missing>";
        return out;
    }

    testsupport::TempDir dir_;
    std::string image_path_;
    std::vector<uint8_t> image_;
    FX_MEDIA media_{};
    uint8_t media_memory_[51200]{};
    NX_PACKET_POOL server_pool_{};
    alignas(8) uint8_t server_pool_memory_[40000]{};
    NX_HTTP_SERVER server_{};
    uint8_t server_stack_[4096]{};
};

TEST_F(HttpServerTest, AnswersWithoutHooks)
{
    ASSERT_EQ(Create(false), NX_SUCCESS);
    const std::string r39 = "/" + std::string(38, 'r');
    const std::string r40 = "/" + std::string(39, 'r');
    struct Case
    {
        const char* what;
        std::vector<std::string> request;
        std::string response; // the whole response, or its head when body is set
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a page",
         {"GET /A.htm HTTP/1.0\r\n\r\n"},
         "HTTP/1.0 200 \r\nContent-Length: " + std::to_string(kPage.size()) +
             "\r\nContent-Type: text/html\r\n\r\n",
         kPage},
        {"a text in packets of 1200",
         {"GET /B.TXT?x=1 HTTP/1.0\r\n\r\n"},
         "HTTP/1.0 200 \r\nContent-Length: 3000\r\nContent-Type: text/plain\r\n\r\n",
         kText},
        {"a picture, the request line in two packets",
         {"GET /C.g", "if HTTP/1.0\r\nAccept: */*\r\n\r\n"},
         "HTTP/1.0 200 \r\nContent-Length: 6\r\nContent-Type: image/gif\r\n\r\n",
         "GIF89a"},
        {"HEAD sends the header alone",
         {"HEAD /A.htm HTTP/1.0\r\n\r\n"},
         "HTTP/1.0 200 \r\nContent-Length: " + std::to_string(kPage.size()) +
             "\r\nContent-Type: text/html\r\n\r\n",
         ""},
        {"POST with content serves the file",
         {"POST /C.gif HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"},
         "HTTP/1.0 200 \r\nContent-Length: 6\r\nContent-Type: image/gif\r\n\r\n",
         "GIF89a"},
        {"a missing file",
         {"GET /NONE.HTM HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 404 ", "NetX HTTP Server unable to find file: /NONE.HTM"),
         ""},
        {"a resource of 39 characters",
         {"GET " + r39 + " HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 404 ", "NetX HTTP Server unable to find file: " + r39),
         ""},
        {"a resource of 40 characters",
         {"GET " + r40 + " HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP URL Bad"),
         ""},
        {"no resource",
         {"GET HTTP/1.0\r\nHost: a/b\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP URL Bad"),
         ""},
        {"a resource nothing ends",
         {"GET /A.htm\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP URL Bad"),
         ""},
        {"a way out of the folder",
         {"GET /../CONFIG.XML HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP URL Bad"),
         ""},
        {"a backslash",
         {"GET /x\\CONFIG.XML HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP URL Bad"),
         ""},
        {"POST without Content-Length",
         {"POST /A.htm HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 411 ", "NetX HTTP No Content Length"),
         ""},
        {"PUT without an authentication hook",
         {"PUT /NEW.TXT HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"},
         TextResponse("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented"),
         ""},
        {"DELETE without an authentication hook",
         {"DELETE /A.htm HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented"),
         ""},
        {"another method",
         {"PATCH /A.htm HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented"),
         ""},
        {"a lower-case method",
         {"get /A.htm HTTP/1.0\r\n\r\n"},
         TextResponse("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented"),
         ""},
        {"a request that starts with another letter", {"OPTIONS /A.htm HTTP/1.0\r\n\r\n"}, "", ""},
        {"a header over 4 KB",
         {"GET /A.htm HTTP/1.0\r\nX-Pad: " + std::string(2000, 'p'), std::string(2100, 'p') + "\r\n\r\n"},
         TextResponse("HTTP/1.0 400 ", "NetX HTTP Request Header Too Long"),
         ""},
        {"a header of just under 4 KB",
         {"GET /C.gif HTTP/1.0\r\nX-Pad: " + std::string(4096 - 33, 'p') + "\r\n\r\n"},
         "HTTP/1.0 200 \r\nContent-Length: 6\r\nContent-Type: image/gif\r\n\r\n",
         "GIF89a"},
    };
    for (const Case& c : cases)
    {
        const Response r = Exchange(c.request);
        if (c.body.empty())
            EXPECT_EQ(r.whole, c.response) << c.what;
        else
        {
            EXPECT_EQ(r.head, c.response) << c.what;
            EXPECT_EQ(r.body, c.body) << c.what;
        }
    }

    // curl as the client.
    const std::string page = Command("curl -s -i --max-time 30 " + Url("/A.htm"));
    EXPECT_EQ(page.rfind("HTTP/1.0 200 \r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Content-Length: " + std::to_string(kPage.size()) + "\r\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos) << page;
    EXPECT_EQ(Split(page).body, kPage);
    const std::string patch = Command("curl -s -i --max-time 30 -X PATCH " + Url("/A.htm"));
    EXPECT_EQ(patch.rfind("HTTP/1.0 501 ", 0), 0u) << patch;

    // Deleted, the server gives its port back: a new one serves at once.
    UINT status = 99;
    ASSERT_TRUE(run([&] { status = nx_http_server_delete(&server_); }));
    EXPECT_EQ(status, NX_SUCCESS);
    EXPECT_EQ(server_.nx_http_server_id, 0u);
    ASSERT_EQ(Create(false), NX_SUCCESS);
    EXPECT_EQ(Exchange({"GET /C.gif HTTP/1.0\r\n\r\n"}).body, "GIF89a");
}

TEST_F(HttpServerTest, BasicAuthenticationAndHooks)
{
    ASSERT_EQ(Create(true), NX_SUCCESS);
    g_hooks.auth_verdict = NX_HTTP_BASIC_AUTHENTICATE;
    std::string token;
    ASSERT_EQ(
        testsupport::Shell(
            testsupport::PythonPath() +
                " -c \"import base64,sys; sys.stdout.write(base64.b64encode(b'admin:s3cret!').decode())\"",
            &token, false),
        0);
    ASSERT_EQ(token, "YWRtaW46czNjcmV0IQ==");
    const std::string unauthorized =
        "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Xum Display\"\r\n\r\n";
    struct Case
    {
        const char* what;
        std::string authorization; // the header line, or ""
        std::string response;
    };
    const std::vector<Case> cases = {
        {"no credentials", "", unauthorized},
        {"Python's token", "Authorization: Basic " + token + "\r\n", "HTTP/1.0 200 \r\n\r\n"},
        {"the field name in any case", "AUTHORIZATION: Basic " + token + "\r\n", "HTTP/1.0 200 \r\n\r\n"},
        {"a wrong password", "Authorization: Basic YWRtaW46czNjcmV0Pw==\r\n", unauthorized},
        {"the name alone", "Authorization: Basic YWRtaW4=\r\n", unauthorized},
        {"a token of 60 characters", "Authorization: Basic " + std::string(60, 'Q') + "\r\n", unauthorized},
        {"not Basic", "Authorization: Digest " + token + "\r\n", unauthorized},
    };
    for (const Case& c : cases)
    {
        const Response r =
            Exchange({"PUT /NEW.TXT HTTP/1.0\r\n" + c.authorization + "Content-Length: 5\r\n\r\nhello"});
        EXPECT_EQ(r.whole, c.response) << c.what;
    }
    EXPECT_EQ(Mtype("NEW.TXT"), "hello");

    // A PUT whose content comes in further packets, over a longer file: the file is replaced.
    const std::string content = testsupport::Pattern(2500, 7);
    const std::string head =
        "PUT /NEW.TXT HTTP/1.0\r\nAuthorization: Basic " + token + "\r\nContent-Length: 2500\r\n\r\n";
    EXPECT_EQ(
        Exchange({head + content.substr(0, 100), content.substr(100, 1400), content.substr(1500)}).whole,
        "HTTP/1.0 200 \r\n\r\n");
    EXPECT_EQ(Mtype("NEW.TXT"), content);
    const std::string curl_put = Command(
        "curl -s -i --max-time 30 -u admin:s3cret! -X PUT --data-binary 'from curl' " + Url("/NEW.TXT"));
    EXPECT_EQ(curl_put.rfind("HTTP/1.0 200 ", 0), 0u) << curl_put;
    EXPECT_EQ(Mtype("NEW.TXT"), "from curl");
    std::string report;
    EXPECT_EQ(testsupport::Fsck(image_path_, 0, &report, false), 0) << report;

    // A PUT without Content-Length, sent by socat.
    const std::string socat = Command("printf 'PUT /NEW.TXT HTTP/1.0\\r\\nAuthorization: Basic " + token +
                                      "\\r\\n\\r\\n' | socat -t 30 - TCP:" + address_text() + ":80");
    EXPECT_EQ(socat, TextResponse("HTTP/1.0 411 ", "NetX HTTP No Content Length"));

    // Content that stops coming: time moves on once the server has the header.
    const int calls = g_hooks.calls;
    EXPECT_EQ(Exchange({head + "abc"}, [&] { return g_hooks.calls > calls; }).whole,
              TextResponse("HTTP/1.0 500 ", "NetX HTTP Receive Timeout"));

    // DELETE.
    const std::string del = "DELETE /NEW.TXT HTTP/1.0\r\nAuthorization: Basic " + token + "\r\n\r\n";
    EXPECT_EQ(Exchange({del}).whole, "HTTP/1.0 200 \r\n\r\n");
    EXPECT_EQ(Mtype("NEW.TXT"), "<missing>");
    EXPECT_EQ(Exchange({del}).whole, TextResponse("HTTP/1.0 500 ", "NetX HTTP File Delete Failed"));

    // The authentication hook ends a request without an answer; 0 lets it through.
    g_hooks.auth_verdict = 99;
    EXPECT_EQ(Exchange({"GET /A.htm HTTP/1.0\r\n\r\n"}).whole, "");
    g_hooks.auth_verdict = NX_SUCCESS;
    EXPECT_EQ(Exchange({"GET /A.htm HTTP/1.0\r\n\r\n"}).body, kPage);

    // The request hook: an abort gives 500; a PUT it completed itself a bare 200, a GET nothing
    // more.
    g_hooks.request_verdict = 99;
    EXPECT_EQ(Exchange({"GET /A.htm HTTP/1.0\r\n\r\n"}).whole,
              TextResponse("HTTP/1.0 500 ", "NetX HTTP Request Aborted"));
    g_hooks.request_verdict = NX_HTTP_CALLBACK_COMPLETED;
    EXPECT_EQ(Exchange({"PUT /D.TXT HTTP/1.0\r\nContent-Length: 1\r\n\r\nx"}).whole, "HTTP/1.0 200 \r\n\r\n");
    EXPECT_EQ(Mtype("D.TXT"), "<missing>") << "the hook did the work";
    EXPECT_EQ(Exchange({"GET /A.htm HTTP/1.0\r\n\r\n"}).whole, "");
    g_hooks.request_verdict = NX_SUCCESS;

    // A POST whose content the hook reads across packets, with query values and a parameter.
    g_hooks.seen.clear();
    const std::string body = "first part|" + std::string(20, 'm') + "|second part";
    const Response post = Exchange({"POST /C.gif;v=2?a=1&&c=xyzxyzxyz HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 11),
                                    body.substr(11)});
    EXPECT_EQ(post.body, "GIF89a");
    EXPECT_EQ(g_hooks.seen, (std::vector<std::string>{"2 /C.gif"}));
    EXPECT_EQ(g_hooks.content_length, body.size());
    EXPECT_EQ(g_hooks.content, body);
    ASSERT_FALSE(g_hooks.content_codes.empty());
    EXPECT_EQ(g_hooks.content_codes.back(), static_cast<UINT>(NX_HTTP_DATA_END));
    EXPECT_EQ(g_hooks.query[0], "a=1");
    EXPECT_EQ(g_hooks.query_codes[0], NX_SUCCESS);
    EXPECT_EQ(g_hooks.query[1], "");
    EXPECT_EQ(g_hooks.query_codes[1], static_cast<UINT>(NX_HTTP_FAILED)) << "an empty value";
    EXPECT_EQ(g_hooks.query[2], "c=xyzxy") << "cut to the buffer";
    EXPECT_EQ(g_hooks.query_codes[2], NX_SUCCESS);
    EXPECT_EQ(g_hooks.param, "v=2");
    EXPECT_EQ(g_hooks.param_code, NX_SUCCESS);
}

TEST_F(HttpServerTest, CheckingWrapperCodes)
{
    NX_PACKET_POOL small{};
    static uint8_t small_memory[8000];
    ASSERT_EQ(nx_packet_pool_create(&small, "small pool", 500, small_memory, sizeof small_memory),
              NX_SUCCESS);
    NX_IP not_created{};
    struct Case
    {
        const char* what;
        std::function<UINT()> call;
        UINT expected;
    };
    NX_HTTP_SERVER other{};
    NX_PACKET* packet = nullptr;
    CHAR buffer[8];
    UINT actual = 0;
    const std::vector<Case> cases = {
        {"create without a server",
         [&]
         {
             return nx_http_server_create(nullptr, "s", &ip_, &media_, server_stack_, 4096, &server_pool_,
                                          nullptr, nullptr);
         },
         NX_PTR_ERROR},
        {"create on an IP instance never created",
         [&]
         {
             return nx_http_server_create(&other, "s", &not_created, &media_, server_stack_, 4096,
                                          &server_pool_, nullptr, nullptr);
         },
         NX_PTR_ERROR},
        {"create without a stack",
         [&] {
             return nx_http_server_create(&other, "s", &ip_, &media_, nullptr, 4096, &server_pool_, nullptr,
                                          nullptr);
         },
         NX_PTR_ERROR},
        {"create without a pool",
         [&] {
             return nx_http_server_create(&other, "s", &ip_, &media_, server_stack_, 4096, nullptr, nullptr,
                                          nullptr);
         },
         NX_PTR_ERROR},
        {"create with packets under 600 bytes",
         [&] {
             return nx_http_server_create(&other, "s", &ip_, &media_, server_stack_, 4096, &small, nullptr,
                                          nullptr);
         },
         NX_HTTP_POOL_ERROR},
        {"create",
         [&]
         {
             return nx_http_server_create(&server_, "HTTP Server", &ip_, &media_, server_stack_, 4096,
                                          &server_pool_, nullptr, nullptr);
         },
         NX_SUCCESS},
        {"create again",
         [&]
         {
             return nx_http_server_create(&server_, "s", &ip_, &media_, server_stack_, 4096, &server_pool_,
                                          nullptr, nullptr);
         },
         NX_PTR_ERROR},
        {"start a server never created", [&] { return nx_http_server_start(&other); }, NX_PTR_ERROR},
        {"stop without a server", [&] { return nx_http_server_stop(nullptr); }, NX_PTR_ERROR},
        {"content of a server never created",
         [&] { return nx_http_server_content_get(&other, packet, 0, buffer, 8, &actual); }, NX_PTR_ERROR},
        {"content without a packet",
         [&] { return nx_http_server_content_get(&server_, nullptr, 0, buffer, 8, &actual); }, NX_PTR_ERROR},
        {"the length of no packet",
         [&] { return static_cast<UINT>(nx_http_server_content_length_get(nullptr)); }, 0},
        {"a query value without a buffer", [&] { return nx_http_server_query_get(packet, 0, nullptr, 8); },
         NX_PTR_ERROR},
        {"a parameter without a packet", [&] { return nx_http_server_param_get(nullptr, 0, buffer, 8); },
         NX_PTR_ERROR},
        {"start", [&] { return nx_http_server_start(&server_); }, NX_SUCCESS},
        {"stop", [&] { return nx_http_server_stop(&server_); }, NX_SUCCESS},
        {"delete", [&] { return nx_http_server_delete(&server_); }, NX_SUCCESS},
        {"delete again", [&] { return nx_http_server_delete(&server_); }, NX_PTR_ERROR},
    };
    for (const Case& c : cases)
    {
        UINT status = 99;
        ASSERT_TRUE(run(
            [&]
            {
                if (nx_packet_allocate(&server_pool_, &packet, NX_TCP_PACKET, NX_NO_WAIT) != NX_SUCCESS)
                    packet = nullptr;
                status = c.call();
                if (packet != nullptr)
                    nx_packet_release(packet);
            }));
        EXPECT_EQ(status, c.expected) << c.what;
    }
    // Outside a thread.
    EXPECT_EQ(nx_http_server_create(&other, "s", &ip_, &media_, server_stack_, 4096, &server_pool_, nullptr,
                                    nullptr),
              static_cast<UINT>(NX_CALLER_ERROR));
    ASSERT_TRUE(run(
        [&]
        {
            nx_http_server_create(&server_, "HTTP Server", &ip_, &media_, server_stack_, 4096, &server_pool_,
                                  nullptr, nullptr);
        }));
    EXPECT_EQ(nx_http_server_start(&server_), static_cast<UINT>(NX_CALLER_ERROR));
    // From a timer's expiry.
    static UINT from_timer;
    from_timer = 99;
    TX_TIMER timer{};
    ASSERT_EQ(tx_timer_create(
                  &timer, "http test timer",
                  [](ULONG_PTR input)
                  { from_timer = nx_http_server_start(reinterpret_cast<NX_HTTP_SERVER*>(input)); },
                  reinterpret_cast<ULONG_PTR>(&server_), 1, 0, TX_AUTO_ACTIVATE),
              TX_SUCCESS);
    txhost::advance(2);
    EXPECT_EQ(from_timer, static_cast<UINT>(NX_CALLER_ERROR));
    EXPECT_EQ(nx_http_server_delete(&server_), static_cast<UINT>(NX_CALLER_ERROR));
}

} // namespace
