// The HTTP client against a raw Python server on port 80 of a loopback address: the request's
// lines, the reply word, the codes, content read packet by packet, and replies that must fail
// cleanly.
#include "netclient_fixture.h"
#include "nx_http_client.h"

#include <string>
#include <vector>

namespace
{

std::string Hex(const std::string& text)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : text)
    {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string Unhex(const std::string& hex)
{
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s;
}

std::string Http(const std::string& status, const std::string& headers, const std::string& body)
{
    return "HTTP/1.0 " + status + "\r\n" + headers + "\r\n" + body;
}

class HttpClientTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the servers take ports 53, 80 and 123: root (CI runs as root)";
        UINT status = 99;
        ASSERT_TRUE(run([&] { status = nx_http_client_create(&client_, "Fyn DNS Update Client", &ip_, &pool_, 570); }));
        ASSERT_EQ(status, NX_SUCCESS);
        server_ = ServerAddress();
    }
    // A server on port 80 that answers each request with the given reply.
    std::unique_ptr<NetPeer> Server(const std::vector<std::string>& replies, int body = 0)
    {
        std::vector<std::string> args = {"tcp", nxhost::format_address(server_) + ":80"};
        for (const std::string& r : replies)
            args.push_back("http:" + std::to_string(body) + ":" + Hex(r));
        auto peer = std::make_unique<NetPeer>(args);
        EXPECT_EQ(peer->port(), 80);
        return peer;
    }
    UINT StartDns(const char* resource, const char* body, UINT body_length, const char* user, const char* password)
    {
        UINT status = 99;
        memset(word_, 'X', sizeof word_);
        EXPECT_TRUE(run([&] {
            status = _nx_http_client_get_start_DNS(&client_, server_, resource, body, body_length, user, password,
                                                   400, word_);
        }));
        return status;
    }
    // Reads content until get-packet stops; the content and the last code.
    std::pair<std::string, UINT> ReadAll()
    {
        std::string content;
        UINT status = 0;
        EXPECT_TRUE(run([&] {
            for (int i = 0; i < 100; i++)
            {
                NX_PACKET* p = nullptr;
                status = nx_http_client_get_packet(&client_, &p, 200);
                if (status != NX_SUCCESS)
                    break;
                for (NX_PACKET* q = p; q != nullptr; q = q->nx_packet_next)
                    content.append(reinterpret_cast<char*>(q->nx_packet_prepend_ptr),
                                   q->nx_packet_append_ptr - q->nx_packet_prepend_ptr);
                nx_packet_release(p);
            }
        }));
        return {content, status};
    }
    bool PoolFull()
    {
        ULONG total = 0, free_packets = 0;
        nx_packet_pool_info_get(&pool_, &total, &free_packets, nullptr, nullptr, nullptr);
        return total == free_packets;
    }

    NX_HTTP_CLIENT client_{};
    uint32_t server_ = 0;
    CHAR word_[8];
};

TEST_F(HttpClientTest, UpdateRequestLinesAndAGoodReply)
{
    auto server = Server({Http("200 OK", "Content-Type: text/plain\r\n", "good 1.2.3.4")});
    static const char body[] = "unused";
    EXPECT_EQ(StartDns("nic/update?hostname=a.example", body, 0, "u", "p"), NX_SUCCESS);
    const std::string request = Unhex(server->expect("REQ "));
    EXPECT_EQ(request, std::string("GET /nic/update?hostname=a.example HTTP/1.0 \r\n") + "Host: " +
                           DYN_DNS_UPDATE_HOST + "\r\n" + "Authorization: Basic dTpw\r\n" +
                           "User-Agent: Fyn Firmware/3.11 Morvane INC\r\n\r\n");
    EXPECT_EQ(std::string(word_, 5), "good ");
    EXPECT_EQ(client_.nx_http_client_state, static_cast<UINT>(NX_HTTP_CLIENT_STATE_GET));
    EXPECT_EQ(client_.nx_http_client_total_transfer_bytes, 158u) << "no Content-Length: 158";
    auto [content, last] = ReadAll();
    EXPECT_EQ(content, "good 1.2.3.4");
    EXPECT_EQ(last, static_cast<UINT>(NX_HTTP_FAILED)) << "the server closed before 158 bytes";
    EXPECT_EQ(client_.nx_http_client_state, static_cast<UINT>(NX_HTTP_CLIENT_STATE_READY));
    EXPECT_TRUE(PoolFull());
}

TEST_F(HttpClientTest, RepliesAndTheirCodes)
{
    const std::string body158(158, 'b');
    struct Case
    {
        const char* what;
        std::string reply;
        UINT start;
        std::string word;
        std::string content;
        UINT last;
    };
    const std::vector<Case> cases = {
        {"401 with a seven-letter body", Http("401 Unauthorized", "", "badauth"), NX_HTTP_FAILED, "badau", "", 0},
        {"a body of exactly 158", Http("200 OK", "", body158), NX_SUCCESS, "bbbbb", body158, NX_HTTP_GET_DONE},
        {"a body past 158", Http("200 OK", "", body158 + "x"), NX_SUCCESS, "bbbbb", "", NX_HTTP_FAILED},
        {"a Content-Length", Http("200 OK", "content-LENGTH: 5\r\n", "abcde"), NX_SUCCESS, "abcde", "abcde",
         NX_HTTP_GET_DONE},
        {"a body past its Content-Length", Http("200 OK", "Content-Length: 4\r\n", "abcdefghij"), NX_SUCCESS,
         "abcde", "", NX_HTTP_FAILED},
        {"a short body", Http("200 OK", "", "ok"), NX_SUCCESS, std::string("ok\0\0\0", 5), "ok", NX_HTTP_FAILED},
        {"a status line under 10 characters", "HTTP/1\r\n\r\n", NX_HTTP_FAILED, std::string(5, '\0'), "", 0},
        {"a header of 8 KB", Http("200 OK", "X-Pad: " + std::string(8192, 'p') + "\r\n", "good 1"),
         NX_HTTP_FAILED, "HTTP/", "", 0},
        {"no header end", "HTTP/1.0 200 OK\r\nabc", NX_HTTP_FAILED, "HTTP/", "", 0},
    };
    std::vector<std::string> replies;
    for (const Case& c : cases)
        replies.push_back(c.reply);
    replies.push_back(Http("200 OK", "", "good 9.9.9.9"));
    auto server = Server(replies);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StartDns("/u", nullptr, 0, nullptr, nullptr), c.start);
        EXPECT_FALSE(server->expect("REQ ").empty());
        EXPECT_EQ(std::string(word_, 5), c.word);
        if (c.start == NX_SUCCESS)
        {
            auto [content, last] = ReadAll();
            EXPECT_EQ(content, c.content);
            EXPECT_EQ(last, c.last);
        }
        EXPECT_EQ(client_.nx_http_client_state, static_cast<UINT>(NX_HTTP_CLIENT_STATE_READY));
        EXPECT_EQ(client_.nx_http_client_first_packet, nullptr);
        EXPECT_TRUE(PoolFull());
    }
    // The next request works.
    EXPECT_EQ(StartDns("/u", nullptr, 0, nullptr, nullptr), NX_SUCCESS);
    EXPECT_EQ(std::string(word_, 5), "good ");
}

TEST_F(HttpClientTest, RequestsThatAreNotStarted)
{
    auto server = Server({Http("200 OK", "Content-Length: 3\r\n", "abc")}, 3);
    // 30 + 1 + 29 characters: refused before any connection.
    EXPECT_EQ(StartDns("/u", nullptr, 0, std::string(30, 'u').c_str(), std::string(29, 'p').c_str()),
              static_cast<UINT>(NX_HTTP_ERROR));
    EXPECT_EQ(server->line(200), "") << "no connection";
    // A POST carries its length and body; the plain start takes the Content-Length as the total.
    UINT status = 99;
    static const char body[] = "xyz";
    ASSERT_TRUE(run([&] { status = nx_http_client_get_start(&client_, server_, "p", body, 3, "a", "", 400); }));
    EXPECT_EQ(status, NX_SUCCESS);
    EXPECT_EQ(Unhex(server->expect("REQ ")),
              "POST /p HTTP/1.0 \r\nAuthorization: Basic YTo=\r\nContent-Length: 3\r\n\r\nxyz");
    // Another start while content waits is refused.
    ASSERT_TRUE(run([&] { status = nx_http_client_get_start(&client_, server_, "p", nullptr, 0, nullptr, nullptr, 1); }));
    EXPECT_EQ(status, static_cast<UINT>(NX_HTTP_NOT_READY));
    auto [content, last] = ReadAll();
    EXPECT_EQ(content, "abc");
    EXPECT_EQ(last, static_cast<UINT>(NX_HTTP_GET_DONE));
    // Nobody on port 80 of another address: not started.
    server_ = ServerAddress() + 1;
    EXPECT_EQ(StartDns("/u", nullptr, 0, nullptr, nullptr), static_cast<UINT>(NX_HTTP_ERROR));
    EXPECT_TRUE(PoolFull());
}

TEST_F(HttpClientTest, PutSendsItsContentAndReadsTheAnswer)
{
    auto server = Server({Http("200 OK", "", "")}, 5);
    UINT status = 99;
    ASSERT_TRUE(run([&] {
        status = nx_http_client_put_start(&client_, server_, "/f.HTM", "a", "b", 5, 400);
        if (status != NX_SUCCESS)
            return;
        NX_PACKET* p = nullptr;
        nx_packet_allocate(&pool_, &p, NX_TCP_PACKET, 100);
        nx_packet_data_append(p, const_cast<char*>("hello"), 5, &pool_, 100);
        status = nx_http_client_put_packet(&client_, p, 400);
    }));
    EXPECT_EQ(status, NX_SUCCESS);
    EXPECT_EQ(Unhex(server->expect("REQ ")), "PUT /f.HTM HTTP/1.0 \r\nAuthorization: Basic YTpi\r\n"
                                             "Content-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client_.nx_http_client_state, static_cast<UINT>(NX_HTTP_CLIENT_STATE_READY));
    ASSERT_TRUE(run([&] { status = nx_http_client_put_start(&client_, server_, "/f", nullptr, nullptr, 0, 1); }));
    EXPECT_EQ(status, static_cast<UINT>(NX_SIZE_ERROR));
}

} // namespace
