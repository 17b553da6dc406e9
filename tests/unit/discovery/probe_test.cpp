// Which Probes the responder answers: the reference Probe and its variants (prefixes, Types,
// Scopes, MatchBy, MessageID, ReplyTo, text pieces), the record the reply reads, and datagrams
// that must get no answer whatever they hold.
#include "discovery_support.h"

#include <functional>

namespace discovery_test
{
namespace
{

// Root of the scope texts used in these tests. Matching goes by whole path segments: this base
// alone is answered and so is the base with /Kvr/Xum behind it, while the base with /Kv is refused
// although /Kv begins /Kvr as plain text.
const char kScopeBase[] = "http://standards.example.com/scopes/morvane";

// One variation of the reference Probe, kept as an edit on its pieces so that a row shows just
// what differs.
struct ProbeCase
{
    // Printed with the whole datagram on failure, since the loop reports the same source line for
    // each row.
    const char* name;
    // Receives freshly built parts and changes them in place; an empty body leaves the reference
    // Probe as it is.
    std::function<void(ProbeParts&)> edit;
    // Whether Probe() must return a reply for the edited datagram.
    bool answered;
};

// Turns each row into a datagram: default ProbeParts, the row's edit, then Text() to join the
// pieces. Just the presence of a reply is checked here; the record behind it has its own test
// below.
TEST_F(DiscoveryTest, ProbeVariantsAreAnsweredOnlyWhenEveryCheckPasses)
{
    // Left unclosed on purpose: a row appends its scope text and the closing tag. The lambdas that
    // use it capture by reference, which holds because they run before this function returns.
    const std::string scopes_open =
        "<wsd:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396\">";
    // Rows that replace xmlns:wsd overwrite exactly its nine characters in the envelope attributes
    // and leave the tags in the other pieces as they were. The combining-mark literal is split
    // before the d because d is a hex digit and would otherwise be read as part of the \x81
    // escape.
    const ProbeCase cases[] = {
        {"the reference Probe", [](ProbeParts&) {}, true},
        {"a default namespace and no prefixes",
         [](ProbeParts& p)
         {
             p = ProbeParts{};
             p.envelope_attrs = "xmlns=\"http://www.w3.org/2003/05/soap-envelope\"";
             // Pointers, so that the erasing below changes the pieces inside p and not copies of
             // them.
             for (std::string* s : {&p.message_id, &p.reply_to, &p.to, &p.action, &p.types, &p.scopes})
             {
                 // Both prefixes are four characters long, which is what erase(at, 4) relies on; a
                 // prefix of another length would need its own count. Each erase removes one
                 // occurrence, so the inner loop ends when find() has nothing left.
                 for (const char* prefix : {"wsa:", "wsd:"})
                     for (size_t at; (at = s->find(prefix)) != std::string::npos;)
                         s->erase(at, 4);
             }
         },
         false},
        {"Types declared on the Types element",
         [](ProbeParts& p)
         {
             // Cuts the attributes from the dn declaration to their end, so anything declared
             // after dn goes too. The Types element then declares dn itself, which is valid XML
             // but is still expected to get no answer.
             p.envelope_attrs = p.envelope_attrs.substr(0, p.envelope_attrs.find(" xmlns:dn"));
             p.types = "<wsd:Types xmlns:dn=\"http://standards.example.com/contracts/Ostrelmark_3_0\">"
                       "dn:Display</wsd:Types>";
         },
         false},
        {"Types without a prefix", [](ProbeParts& p) { p.types = "<wsd:Types>Display</wsd:Types>"; }, false},
        {"two Types QNames", [](ProbeParts& p) { p.types = "<wsd:Types>dn:Display dn:Display</wsd:Types>"; },
         false},
        {"two scope words",
         [&](ProbeParts& p)
         {
             // The base scope alone is answered in a later row, so the refusal here comes from
             // there being two words, not from either word.
             p.scopes = scopes_open + std::string(kScopeBase) + " " + kScopeBase + "</wsd:Scopes>";
         },
         false},
        {"a scope with a trailing slash",
         [&](ProbeParts& p) { p.scopes = scopes_open + std::string(kScopeBase) + "/Kvr/Xum/</wsd:Scopes>"; },
         false},
        {"a shorter scope", [&](ProbeParts& p) { p.scopes = scopes_open + std::string(kScopeBase) + "</wsd:Scopes>"; },
         true},
        {"a scope cut inside a word",
         [&](ProbeParts& p) { p.scopes = scopes_open + std::string(kScopeBase) + "/Kv</wsd:Scopes>"; }, false},
        {"no MatchBy",
         [](ProbeParts& p)
         { p.scopes = "<wsd:Scopes>http://standards.example.com/scopes/morvane/Kvr/Xum</wsd:Scopes>"; },
         true},
        {"another MatchBy",
         [](ProbeParts& p)
         {
             // The scope text is the one that is answered without any MatchBy, which leaves the
             // matching rule as the sole ground for refusal.
             p.scopes = "<wsd:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
                        "http://standards.example.com/scopes/morvane/Kvr/Xum</wsd:Scopes>";
         },
         false},
        {"no Scopes element", [](ProbeParts& p) { p.scopes.clear(); }, false},
        {"an empty Scopes element right after Types",
         [&](ProbeParts& p) { p.scopes = scopes_open + "</wsd:Scopes>"; }, true},
        {"a Scopes text ending in a line break",
         [&](ProbeParts& p)
         { p.scopes = scopes_open + "http://standards.example.com/scopes/morvane/Kvr/Xum\n</wsd:Scopes>"; },
         false},
        {"a Types element after a line break",
         [](ProbeParts& p) { p.types = "\n<wsd:Types></wsd:Types>"; }, false},
        {"a repeated MessageID", [](ProbeParts& p) { p.extra_header = p.message_id; }, false},
        {"a ReplyTo without http://",
         [](ProbeParts& p)
         { p.reply_to = "<wsa:ReplyTo><wsa:Address>urn:nowhere</wsa:Address></wsa:ReplyTo>"; },
         false},
        {"another To", [](ProbeParts& p) { p.to = "<wsa:To>urn:somewhere-else</wsa:To>"; }, false},
        {"another Action",
         [](ProbeParts& p)
         { p.action = "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve</wsa:Action>"; },
         false},
        {"Types alone, no Action", [](ProbeParts& p) { p.action.clear(); }, true},
        {"Action alone, no Types", [](ProbeParts& p) { p.types.clear(); }, true},
        {"no To", [](ProbeParts& p) { p.to.clear(); }, false},
        {"no MessageID", [](ProbeParts& p) { p.message_id.clear(); }, false},
        // The reply's elements would carry the prefix: "<7sd:ProbeMatches>" is not XML.
        {"a declared prefix that cannot begin an element name",
         [](ProbeParts& p) { p.envelope_attrs.replace(p.envelope_attrs.find("xmlns:wsd"), 9, "xmlns:7sd"); }, false},
        {"a declared prefix beginning with a combining mark",
         [](ProbeParts& p) { p.envelope_attrs.replace(p.envelope_attrs.find("xmlns:wsd"), 9, "xmlns:\xCC\x81" "d"); },
         false},
        {"a declared prefix with a digit after its first letter",
         [](ProbeParts& p) { p.envelope_attrs.replace(p.envelope_attrs.find("xmlns:wsd"), 9, "xmlns:w7d"); }, true},
        {"texts and attributes holding markup characters",
         [](ProbeParts& p)
         {
             // The escaped < must survive parsing as text; a MessageID with markup characters is
             // still acceptable.
             p.message_id = "<wsa:MessageID>urn:x&lt;</wsa:MessageID>";
             // Puts one more attribute in front of MatchBy. insert() throws if find() fails, so
             // this row needs the reference Scopes to carry a MatchBy.
             p.scopes.insert(p.scopes.find("MatchBy"), "ex:type=\"&lt;&amp;&quot;\" ");
         },
         true},
    };
    // EXPECT is used so that one failing row does not hide the rows after it.
    for (const ProbeCase& c : cases)
    {
        // Built anew for each row; edits would otherwise pile up from one row to the next.
        ProbeParts parts;
        c.edit(parts);
        EXPECT_EQ(Probe(parts.Text()).has_value(), c.answered) << c.name << "\n" << parts.Text();
    }
}

// The duplicate is a second MessageID header inside one datagram. Besides the refusal, the console
// must name the ID, so the text expected below has to change together with the ID in ProbeParts.
TEST_F(DiscoveryTest, ARepeatedMessageIdIsReportedOnTheConsole)
{
    ProbeParts parts;
    parts.extra_header = parts.message_id;
    EXPECT_FALSE(Probe(parts.Text()).has_value());
    EXPECT_NE(console_.find("Duplicate Probes received, MessageID urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a\n"),
              std::string::npos)
        << console_;
}

// Declares the namespaces under unusual prefixes and checks that the record takes its prefixes and
// URIs from the Probe instead of assuming the customary ones.
TEST_F(DiscoveryTest, TheRecordHoldsTheProbesPrefixesAddressAndAttributes)
{
    ProbeParts parts;
    // The order of declarations matters: a and w both name an addressing namespace, so the later
    // one must win, and x and y stand apart to show that unknown namespaces are collected in
    // document order.
    parts.envelope_attrs = "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                           "xmlns:x=\"urn:first-other\" "
                           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                           "xmlns:t=\"http://standards.example.com/contracts/Ostrelmark_3_0\" "
                           "xmlns:y=\"urn:second-other\" "
                           "xmlns:w=\"http://www.w3.org/2005/08/addressing\"";
    // The prefixes are rewritten in the joined text, because Text() supplies the soap: tags
    // itself.
    std::string text = parts.Text();
    // No replacement contains the text it replaces, so each inner loop ends. The colon in the
    // search text keeps the namespace URIs intact: soap-envelope does not match "soap:". This must
    // run before the insertions below, which look for the new prefixes.
    for (auto [from, to] : {std::pair<std::string, std::string>{"soap:", "s:"},
                            {"wsa:", "a:"},
                            {"wsd:", "d:"},
                            {"dn:Display", "t:Display"}})
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    // A second ReplyTo address later in the document wins.
    text.insert(text.find("</s:Header>"),
                "<a:ReplyTo><a:Address>http://peer.test:9090/second</a:Address></a:ReplyTo>");
    // Ten is the length of "<d:Scopes " with its space, so the attribute lands directly before
    // those already there.
    text.insert(text.find("<d:Scopes ") + 10, "x:type=\"kvr\" ");
    auto answer = Probe(text);
    // ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(answer.has_value()) << text;
    const CDiscoverProbe& p = answer->probe;
    EXPECT_EQ(p.m_strEnvPrefix, "s");
    EXPECT_EQ(p.m_strWsaPrefix, "w"); // the later declaration of the kind
    // Prefix and URI must come from the same declaration; w with the URI declared for a would bind
    // the reply to the wrong namespace.
    EXPECT_EQ(p.m_strWsaURI, "http://www.w3.org/2005/08/addressing");
    EXPECT_EQ(p.m_strWsdPrefix, "d");
    EXPECT_EQ(p.m_strTypePrefix, "t");
    // The two lists run in parallel: index 0 is x with urn:first-other, index 1 is y with
    // urn:second-other, and m_nOtherCount must agree with their length.
    EXPECT_EQ(p.m_vecOtherPrefixes, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.m_vecOtherURIs, (std::vector<std::string>{"urn:first-other", "urn:second-other"}));
    EXPECT_EQ(p.m_nOtherCount, 2);
    EXPECT_EQ(p.m_strReplyTo, "http://peer.test:9090/second");
    EXPECT_EQ(p.m_strReplyHost, "peer.test");
    EXPECT_EQ(p.m_nReplyPort, 9090u);
    EXPECT_EQ(p.m_strReplyPath, "/second");
    EXPECT_EQ(p.m_strMessageID, "urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a");
    // Both values come from the x:type="kvr" attribute inserted above.
    EXPECT_EQ(p.m_strScopesTypePrefix, "x");
    EXPECT_EQ(p.m_strScopesType, "kvr");
    EXPECT_EQ(p.m_strMatchBy, "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396");
    EXPECT_EQ(p.m_strReplyAction, "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
}

// An address needs an accepted scheme, a decimal port from 1 to 65535 and a path that begins with
// a slash. The path keeps its query, as /a/b?c shows, and a missing port is refused rather than
// given a default.
TEST_F(DiscoveryTest, ReplyToAddressesAreSplitOrRefused)
{
    struct
    {
        const char* address;
        // 0 for an address that was split, 1 for one that was refused; the host, port and path of
        // a refused row are placeholders that are not compared.
        int result;
        const char* host;
        unsigned port;
        const char* path;
    } cases[] = {
        {"http://10.0.0.5:80/", 0, "10.0.0.5", 80, "/"},
        {"soap.udp+http://host.test:65535/a/b?c", 0, "host.test", 65535, "/a/b?c"},
        {"http://host.test/no-port", 1, "", 0, ""},
        {"http://host.test:8080", 1, "", 0, ""},
        {"http://host.test:/path", 1, "", 0, ""},
        {"http://host.test:80a/path", 1, "", 0, ""},
        {"http://host.test:70000/path", 1, "", 0, ""},
        {"http://host.test:0/path", 1, "", 0, ""},
        {"ftp://host.test:21/", 1, "", 0, ""},
    };
    CDiscoverProbe probe;
    for (const auto& c : cases)
    {
        // One probe object serves all rows, so the port is cleared to keep an earlier row's value
        // from passing for this one's.
        probe.m_nReplyPort = 0;
        EXPECT_EQ(probe.CheckReplyToAddress(c.address), c.result) << c.address;
        if (c.result == 0)
        {
            EXPECT_EQ(probe.m_strReplyHost, c.host) << c.address;
            EXPECT_EQ(probe.m_nReplyPort, c.port) << c.address;
            EXPECT_EQ(probe.m_strReplyPath, c.path) << c.address;
        }
    }
}

// Sends the refused datagrams first and an ordinary Probe last, so the test also shows that none
// of them stops the fixture from answering.
TEST_F(DiscoveryTest, HostileDatagramsGetNoAnswerAndTheNextProbeDoes)
{
    const std::string probe = ProbeParts{}.Text();
    const std::string body_start = "<soap:Body>";
    // Puts the given text into the header of an otherwise reference Probe.
    auto with_header = [&](const std::string& extra)
    {
        ProbeParts p;
        p.extra_header = extra;
        return p.Text();
    };
    std::string nested;
    // Each pass adds 11 characters and one level, so the loop stops at 5958 levels and 65538
    // characters.
    while (nested.size() < 64 * 1024)
        nested = "<x:a>" + nested + "</x:a>";
    // The names n0 to n1999 differ, so the attributes do not repeat and the document stays
    // well-formed in that respect.
    std::string many_declarations;
    for (int i = 0; i < 2000; i++)
        many_declarations += " xmlns:n" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
    // Every word is a scope that would be answered alone; 5000 of them at 44 characters make
    // 220,000.
    std::string many_words;
    for (int i = 0; i < 5000; i++)
        many_words += std::string(kScopeBase) + " ";
    // Fully expanded, d would be 8 times c, c 10 times b and b 10 times a: 8 x 10 x 10 x 10 = 8000
    // characters. The document is cut at the Envelope tag so that the DOCTYPE comes before the
    // root element, where XML allows it.
    const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE soap:Envelope ["
                               "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
                               probe.substr(probe.find("<soap:Envelope"));
    std::string long_host = ProbeParts{}.Text();
    long_host.replace(long_host.find("127.0.0.1"), 9, std::string(2048, 'h'));
    std::string long_path = ProbeParts{}.Text();
    long_path.replace(long_path.find("/probe/reply"), 12, "/" + std::string(2048, 'p'));

    // The lambdas are called on the spot, so the array holds finished datagrams. The binary row
    // passes its length because its first byte is zero; built from a plain literal it would be an
    // empty string and repeat the row before it.
    const std::pair<const char*, std::string> cases[] = {
        {"64 KB of nested elements", with_header(nested)},
        {"malformed XML", probe.substr(0, probe.size() - 5)},
        {"a complete Probe followed by junk", probe + "<junk"},
        {"a DOCTYPE with nested entities", laughs},
        {"thousands of namespace declarations",
         [&]
         {
             ProbeParts p;
             p.envelope_attrs += many_declarations;
             return p.Text();
         }()},
        {"thousands of scope words",
         [&]
         {
             ProbeParts p;
             p.scopes = "<wsd:Scopes>" + many_words + "</wsd:Scopes>";
             return p.Text();
         }()},
        {"a ReplyTo without a port",
         [&]
         {
             ProbeParts p;
             p.reply_to = "<wsa:ReplyTo><wsa:Address>http://127.0.0.1/x</wsa:Address></wsa:ReplyTo>";
             return p.Text();
         }()},
        {"a ReplyTo with port 70000",
         [&]
         {
             ProbeParts p;
             p.reply_to = "<wsa:ReplyTo><wsa:Address>http://127.0.0.1:70000/x</wsa:Address></wsa:ReplyTo>";
             return p.Text();
         }()},
        {"nothing at all", ""},
        {"binary bytes", std::string("\x00\xff\xfe<\x01", 5)},
    };
    for (const auto& [name, datagram] : cases)
        EXPECT_FALSE(Probe(datagram).has_value()) << name;
    // Over-long hosts and paths pass the Probe checks; the reply's own bounds deal with them.
    for (const std::string& datagram : {long_host, long_path})
        EXPECT_TRUE(Probe(datagram).has_value());
    // Uses the same MessageID as the two answered datagrams above, so a repeat across datagrams is
    // not a ground for refusal, unlike a repeat within one.
    EXPECT_TRUE(Probe(probe).has_value());
}

} // namespace
} // namespace discovery_test
