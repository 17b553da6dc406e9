// The DNS client against scripted servers (peers.py) and dnsmasq, all on loopback: the query
// on the wire, the order servers are asked in, bad replies, the server list.
#include "file_tools.h"
#include "netclient_fixture.h"
#include "nx_dns.h"

#include <string>
#include <vector>

namespace
{

// A query as a server saw it.
struct Query
{
    std::string source;
    int port = 0;
    Bytes bytes;
    unsigned id() const { return bytes.size() >= 2 ? (bytes[0] << 8 | bytes[1]) : 0; }
    // The question section (after the header).
    Bytes question() const { return Bytes(bytes.begin() + 12, bytes.end()); }
};

// A reply to q: header with the given flags and counts, the question when qd is 1, then body.
Bytes Reply(const Query& q, unsigned flags, unsigned qd, unsigned an, const Bytes& body, int id_delta = 0)
{
    const unsigned id = (q.id() + static_cast<unsigned>(id_delta)) & 0xFFFF;
    Bytes r = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
    if (qd == 1)
    {
        Bytes question = q.question();
        r.insert(r.end(), question.begin(), question.end());
    }
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// An answer record: a pointer to the question's name, type, class IN, TTL 60, the data.
Bytes Answer(unsigned type, const Bytes& data)
{
    Bytes a = {0xC0, 0x0C, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(data.size())};
    a.insert(a.end(), data.begin(), data.end());
    return a;
}

class DnsClientTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the servers take ports 53, 80 and 123: root (CI runs as root)";
        ASSERT_EQ(nx_dns_set_pool_area(&dns_, pool_area_), NX_SUCCESS);
        UINT status = 99;
        ASSERT_TRUE(run([&] { status = nx_dns_create(&dns_, &ip_, "DNS Instance"); }));
        ASSERT_EQ(status, NX_SUCCESS);
        EXPECT_EQ(dns_.nx_dns_server_ip_array[0], 0u) << "the instance has no gateway";
    }

    UINT Add(ULONG server)
    {
        UINT status = 99;
        EXPECT_TRUE(run([&] { status = nx_dns_server_add(&dns_, server); }));
        return status;
    }
    UINT Remove(ULONG server)
    {
        UINT status = 99;
        EXPECT_TRUE(run([&] { status = nx_dns_server_remove(&dns_, server); }));
        return status;
    }

    // Starts a look-up of the name in a thread.
    void StartLookup(const std::string& name, ULONG wait = 100)
    {
        name_ = name;
        result_ = 999;
        address_out_ = 0xDEADBEEF;
        start([this, wait] { result_ = nx_dns_host_by_name_get(&dns_, name_.c_str(), &address_out_, wait); });
    }

    // The next query the server gets; virtual time moves on while none comes (a silent server's
    // wait runs out).
    Query NextQuery(NetPeer& server, int limit_ticks = 1000)
    {
        Query q;
        for (int t = 0; t < limit_ticks; t += 10)
        {
            std::string l = server.line(40);
            if (l.rfind("Q ", 0) == 0)
                return ParseQuery(l);
            txhost::advance(10);
        }
        return q;
    }

    // A peer's line "Q <source> <port> <hex>".
    static Query ParseQuery(const std::string& line)
    {
        auto f = testsupport::Fields(line);
        Query q;
        q.source = f[1];
        q.port = std::stoi(f[2]);
        q.bytes = FromHex(f[3]);
        return q;
    }

    // The next query the server gets while virtual time stands still (within 10 s of host time):
    // one the client sends at once, without waiting for anything.
    Query QueryAtOnce(NetPeer& server)
    {
        for (int i = 0; i < 250; i++)
        {
            txhost::advance(0);
            std::string l = server.line(40);
            if (l.rfind("Q ", 0) == 0)
                return ParseQuery(l);
        }
        return {};
    }

    bool PoolPacketFree()
    {
        ULONG total = 0, free_packets = 0;
        nx_packet_pool_info_get(&dns_.nx_dns_pool, &total, &free_packets, nullptr, nullptr, nullptr);
        return total == 1 && free_packets == 1;
    }

    NX_DNS dns_{};
    alignas(8) uint8_t pool_area_[NX_DNS_POOL_SIZE]{};
    std::string name_;
    UINT result_ = 999;
    ULONG address_out_ = 0;
};

TEST_F(DnsClientTest, QueryMatchesAReferenceQueryAndTheAnswerIsTaken)
{
    const uint32_t a = ServerAddress(0);
    NetPeer server({"udp", nxhost::format_address(a), "53"});
    ASSERT_EQ(server.port(), 53);
    ASSERT_EQ(Add(a), NX_SUCCESS);
    const auto reference = testsupport::RunPython("unit/netclient/peers.py", {"query", "a.bc"});
    ASSERT_EQ(reference.size(), 1u);

    std::vector<unsigned> ids;
    for (int i = 0; i < 2; i++)
    {
        StartLookup("a.bc");
        Query q = NextQuery(server);
        ASSERT_EQ(q.bytes.size(), 22u);
        Bytes zeroed = q.bytes;
        zeroed[0] = zeroed[1] = 0;
        EXPECT_EQ(ToHex(zeroed), reference[0]);
        EXPECT_EQ(q.source, address_text());
        EXPECT_NE(q.port, 53) << "replies are awaited on a port of the stack's choosing";
        ids.push_back(q.id());
        server.send("R " + ToHex(Reply(q, 0x8180, 1, 1, Answer(1, {10, 20, 30, 40}))));
        ASSERT_TRUE(finish());
        EXPECT_EQ(result_, NX_SUCCESS);
        EXPECT_EQ(address_out_, 0x0A141E28u);
        EXPECT_TRUE(PoolPacketFree());
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(DnsClientTest, SilentServersAreAskedTwiceEachThenTheLookUpFails)
{
    const uint32_t a = ServerAddress(0), b = ServerAddress(1);
    NetPeer sa({"udp", nxhost::format_address(a), "53"});
    NetPeer sb({"udp", nxhost::format_address(b), "53"});
    ASSERT_EQ(sa.port(), 53);
    ASSERT_EQ(sb.port(), 53);
    ASSERT_EQ(Add(a), NX_SUCCESS);
    ASSERT_EQ(Add(b), NX_SUCCESS);
    const uint64_t t0 = txhost::ticks();
    StartLookup("quiet.test", 100);
    // Each query from a fresh port of the dynamic range: never the one the last query left from.
    int last_port = 0;
    for (NetPeer* server : {&sa, &sa, &sb, &sb})
    {
        Query q = NextQuery(*server);
        EXPECT_FALSE(q.bytes.empty());
        EXPECT_GE(q.port, 49152);
        EXPECT_NE(q.port, last_port);
        last_port = q.port;
    }
    ASSERT_TRUE(finish());
    EXPECT_EQ(result_, NX_DNS_QUERY_FAILED);
    EXPECT_EQ(address_out_, 0u);
    EXPECT_GE(txhost::ticks() - t0, 400u) << "four waits";
    EXPECT_EQ(sa.line(100), "") << "no third query to A";

    // A name error from A moves on to B at once.
    StartLookup("missing.test", 100);
    Query q = NextQuery(sa);
    sa.send("R " + ToHex(Reply(q, 0x8183, 1, 0, {})));
    const uint64_t replied = txhost::ticks();
    Query qb = QueryAtOnce(sb);
    ASSERT_FALSE(qb.bytes.empty()) << "B is asked without a second query to A";
    EXPECT_EQ(txhost::ticks(), replied);
    sb.send("R " + ToHex(Reply(qb, 0x8180, 1, 1, Answer(1, {1, 2, 3, 4}))));
    ASSERT_TRUE(finish());
    EXPECT_EQ(result_, NX_SUCCESS);
    EXPECT_EQ(address_out_, 0x01020304u);
}

// Replies that must not be taken: each fails cleanly, leaves the pool's packet free, and the
// next look-up (at dnsmasq) works.
TEST_F(DnsClientTest, BadRepliesFailCleanlyAndTheNextLookUpWorks)
{
    const uint32_t a = ServerAddress(0), real = ServerAddress(2);
    NetPeer sa({"udp", nxhost::format_address(a), "53"});
    const std::string folder = testsupport::MakeTempDir("netclient-dns");
    ASSERT_FALSE(folder.empty());
    NetPeer dnsmasq({"dnsmasq", nxhost::format_address(real), folder, "time.test=127.1.2.3"});
    ASSERT_EQ(sa.port(), 53);
    ASSERT_EQ(dnsmasq.port(), 53) << "dnsmasq did not start";

    struct Case
    {
        const char* what;
        std::function<Bytes(const Query&)> reply;
        UINT result;
    };
    const std::vector<Case> cases = {
        {"an A answer of 3 bytes", [](const Query& q) { return Reply(q, 0x8180, 1, 1, Answer(1, {1, 2, 3})); },
         NX_DNS_ERROR},
        {"answers counted but missing", [](const Query& q) { return Reply(q, 0x8180, 1, 2, {}); },
         NX_DNS_QUERY_FAILED},
        {"a question cut short",
         [](const Query& q) {
             Bytes r = Reply(q, 0x8180, 1, 1, {});
             r.resize(r.size() - 3);
             return r;
         },
         NX_DNS_QUERY_FAILED},
        {"an answer cut inside its data",
         [](const Query& q) {
             Bytes r = Reply(q, 0x8180, 1, 1, Answer(1, {9, 9, 9, 9}));
             r.resize(r.size() - 2);
             return r;
         },
         NX_DNS_QUERY_FAILED},
        {"a compression loop in the answer name",
         [](const Query& q) {
             Bytes r = Reply(q, 0x8180, 1, 1, {});
             const uint8_t at = static_cast<uint8_t>(r.size());
             Bytes loop = {0xC0, at, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 5, 6, 7, 8};
             r.insert(r.end(), loop.begin(), loop.end());
             return r;
         },
         NX_SUCCESS},
        {"a label over 63 in the question",
         [](const Query& q) { return Reply(q, 0x8180, 0, 1, Bytes{64, 'x'}); }, NX_DNS_QUERY_FAILED},
        {"no answers", [](const Query& q) { return Reply(q, 0x8180, 1, 0, {}); }, NX_DNS_QUERY_FAILED},
        {"a query instead of a reply", [](const Query& q) { return Reply(q, 0x0100, 1, 1, Answer(1, {1, 1, 1, 1})); },
         NX_DNS_QUERY_FAILED},
        {"only a CNAME", [](const Query& q) { return Reply(q, 0x8180, 1, 1, Answer(5, {0})); }, NX_DNS_QUERY_FAILED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Add(a), NX_SUCCESS);
        StartLookup("x.test", 100);
        Query q = NextQuery(sa);
        ASSERT_FALSE(q.bytes.empty());
        sa.send("R " + ToHex(c.reply(q)));
        ASSERT_TRUE(finish());
        EXPECT_EQ(result_, c.result);
        if (c.result != NX_SUCCESS)
        {
            EXPECT_EQ(address_out_, 0u);
        }
        EXPECT_TRUE(PoolPacketFree());
        ASSERT_EQ(Remove(a), NX_SUCCESS);

        ASSERT_EQ(Add(real), NX_SUCCESS);
        StartLookup("time.test", 200);
        ASSERT_TRUE(finish());
        EXPECT_EQ(result_, NX_SUCCESS);
        EXPECT_EQ(address_out_, 0x7F010203u);
        ASSERT_EQ(Remove(real), NX_SUCCESS);
    }
    testsupport::Shell(std::string("rm -rf ") + folder);
}

// Replies that are not the answer to this query: dropped, and the look-up goes on.
TEST_F(DnsClientTest, RepliesWithAnotherIdOrFromAnotherAddressAreNotTaken)
{
    const uint32_t a = ServerAddress(0), forger = ServerAddress(3);
    NetPeer sa({"udp", nxhost::format_address(a), "53"});
    ASSERT_EQ(sa.port(), 53);
    ASSERT_EQ(Add(a), NX_SUCCESS);
    StartLookup("x.test", 100);
    Query q = NextQuery(sa);
    // From another address, with the right ID: ignored, the wait goes on.
    sa.send("F " + nxhost::format_address(forger) + " " + ToHex(Reply(q, 0x8180, 1, 1, Answer(1, {6, 6, 6, 6}))));
    // The wrong ID: the next attempt sends a new query.
    sa.send("R " + ToHex(Reply(q, 0x8180, 1, 1, Answer(1, {7, 7, 7, 7}), 1)));
    Query q2 = NextQuery(sa);
    ASSERT_FALSE(q2.bytes.empty());
    // Twelve bytes only: not a reply either; and then nothing more.
    sa.send("R " + ToHex(Bytes(q2.bytes.begin(), q2.bytes.begin() + 12)));
    ASSERT_TRUE(finish());
    EXPECT_EQ(result_, NX_DNS_QUERY_FAILED);
    EXPECT_EQ(address_out_, 0u);
    EXPECT_TRUE(PoolPacketFree());
}

TEST_F(DnsClientTest, ServerListAndNamesThatCannotBeAsked)
{
    StartLookup("a.bc");
    ASSERT_TRUE(finish());
    EXPECT_EQ(result_, NX_DNS_NO_SERVER);
    EXPECT_EQ(Add(0), NX_IP_ADDRESS_ERROR);
    for (ULONG i = 1; i <= 5; i++)
        EXPECT_EQ(Add(ServerAddress(0) + i), NX_SUCCESS);
    EXPECT_EQ(Add(ServerAddress(0) + 6), NX_NO_MORE_ENTRIES);
    EXPECT_EQ(Remove(ServerAddress(0) + 2), NX_SUCCESS);
    EXPECT_EQ(dns_.nx_dns_server_ip_array[1], ServerAddress(0) + 3);
    EXPECT_EQ(dns_.nx_dns_server_ip_array[4], 0u);

    const std::string long_label(64, 'x');
    const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                  "." + std::string(60, 'd') + "." + std::string(60, 'e') + "." +
                                  std::string(60, 'f') + "." + std::string(60, 'g') + "." +
                                  std::string(60, 'h') + "." + std::string(60, 'i');
    for (const std::string& name : {long_label + ".test", long_name, std::string("a..b"), std::string("")})
    {
        StartLookup(name);
        ASSERT_TRUE(finish());
        EXPECT_EQ(result_, NX_DNS_ERROR) << name;
        EXPECT_TRUE(PoolPacketFree());
    }
    // The wrappers' checks.
    UINT status = 0;
    ULONG out = 0;
    ASSERT_TRUE(run([&] { status = nx_dns_host_by_name_get(nullptr, "a", &out, 1); }));
    EXPECT_EQ(status, NX_PTR_ERROR);
    ASSERT_TRUE(run([&] { status = nx_dns_create(&dns_, &ip_, "again"); }));
    EXPECT_EQ(status, NX_PTR_ERROR);
    txhost::with_cpu([&] { status = nx_dns_server_add(&dns_, 1); });
    EXPECT_EQ(status, NX_CALLER_ERROR);
}

} // namespace
