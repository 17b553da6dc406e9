// The ProbeMatches document and its request header: the Kest ports as XAddrs in table order, the
// Color text from depth and colour type, the DHCP host name only for a lease, and a header that
// does not fit its buffer refusing the reply.
#include "discovery_support.h"

#include <expat.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace discovery_test
{
namespace
{

// The text of the first element of that name in the document ("" when missing).
std::string Element(const std::string& document, const std::string& name)
{
    // The opening tag is matched literally, so the name must carry its prefix as written and an
    // element with attributes is not found. An empty element gives "" just as a missing one does.
    const std::string open = "<" + name + ">";
    const size_t start = document.find(open);
    if (start == std::string::npos)
        return "";
    // The end tag is searched for from the opening one, so the first element of that name is read
    // up to its nearest closing tag.
    const size_t end = document.find("</" + name + ">", start);
    return document.substr(start + open.size(), end - start - open.size());
}

bool WellFormed(const std::string& document)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    // XML_TRUE marks the text as the whole document, so an element left open at the end counts as
    // an error too.
    const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// The Types text read as the QNames it is: each prefix resolved by the namespaces in scope at the
// Types element, as "{uri}local" (expat with namespace processing).
std::vector<std::string> ResolvedTypes(const std::string& document)
{
    // Expat's callbacks are plain function pointers and their lambdas cannot capture, so what they
    // share travels through the user data pointer.
    struct Reader
    {
        // One entry for each open element, on top of an empty one, so that back() is valid when
        // the root element starts.
        std::vector<std::map<std::string, std::string>> scopes{{}};
        std::map<std::string, std::string> declared; // declarations of the element about to start
        std::map<std::string, std::string> atTypes;
        bool inTypes = false;
        std::string text;
    } r;
    // With '|' as separator expat reports an element as its namespace URI, '|' and its local name;
    // the comparison with the Types name below relies on that.
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    XML_SetUserData(parser, &r);
    // Expat reports an element's namespace declarations before its start, so they are gathered
    // here and merged into the scope by the start handler.
    XML_SetStartNamespaceDeclHandler(parser,
                                     [](void* data, const XML_Char* prefix, const XML_Char* uri)
                                     {
                                         auto* reader = static_cast<Reader*>(data);
                                         // A null prefix means the default namespace, kept under
                                         // ""; a null URI means that the declaration is withdrawn.
                                         reader->declared[prefix != nullptr ? prefix : ""] =
                                             uri != nullptr ? uri : "";
                                     });
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**)
        {
            auto* reader = static_cast<Reader*>(data);
            // A copy of the parent's scope, so an inner declaration overrides an outer one without
            // changing what the siblings see once this element is popped.
            auto scope = reader->scopes.back();
            for (const auto& [prefix, uri] : reader->declared)
                scope[prefix] = uri;
            // Without this the next element would take these declarations for its own, even
            // outside the element that made them.
            reader->declared.clear();
            reader->scopes.push_back(scope);
            if (std::string(name) == "http://schemas.xmlsoap.org/ws/2005/04/discovery|Types")
            {
                reader->inTypes = true;
                reader->atTypes = scope;
            }
        },
        [](void* data, const XML_Char*)
        {
            auto* reader = static_cast<Reader*>(data);
            reader->scopes.pop_back();
            // Any end tag stops the collecting, which is enough for a Types element that holds
            // only text.
            reader->inTypes = false;
        });
    XML_SetCharacterDataHandler(parser,
                                [](void* data, const XML_Char* text, int length)
                                {
                                    // Expat may deliver one run of text in several pieces, so they
                                    // are appended.
                                    auto* reader = static_cast<Reader*>(data);
                                    if (reader->inTypes)
                                        reader->text.append(text, static_cast<size_t>(length));
                                });
    const bool ok =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    std::vector<std::string> resolved;
    // The marker matches no expected name, so a broken document fails the comparison instead of
    // passing as one without types.
    if (!ok)
        return {"not well-formed"};
    std::istringstream words(r.text);
    for (std::string qname; words >> qname;)
    {
        // For "dn:Display" the colon is at 2: "dn" is looked up among the declarations at Types
        // and "Display" follows the URI in braces. A name without a colon is reported as
        // unresolved, even where a default namespace is declared.
        const size_t colon = qname.find(':');
        const auto uri =
            colon == std::string::npos ? r.atTypes.end() : r.atTypes.find(qname.substr(0, colon));
        resolved.push_back(uri == r.atTypes.end() ? "unresolved " + qname
                                                  : "{" + uri->second + "}" + qname.substr(colon + 1));
    }
    return resolved;
}

// Names are compared by URI, so the reply may choose any prefix as long as it is bound correctly
// where Types stands.
TEST_F(DiscoveryTest, TheTypesQNameResolvesWhetherOrNotTheProbeDeclaredItsPrefix)
{
    const std::vector<std::string> unit = {"{http://standards.example.com/contracts/Ostrelmark_3_0}Display"};
    struct Case
    {
        const char* what;
        void (*change)(ProbeParts&);
    };
    const Case cases[] = {
        {"Types with the Envelope's prefix", [](ProbeParts&) {}},
        {"Types with another prefix",
         [](ProbeParts& p)
         {
             // The dn declaration stays, so two prefixes now stand for the same URI.
             p.envelope_attrs += " xmlns:t=\"http://standards.example.com/contracts/Ostrelmark_3_0\"";
             p.types = "<wsd:Types>t:Display</wsd:Types>";
         }},
        {"no Types and no declaration, found by its Action",
         [](ProbeParts& p)
         {
             // The dn declaration is the last of the default attributes, so cutting from there
             // removes nothing else.
             p.envelope_attrs = p.envelope_attrs.substr(0, p.envelope_attrs.find(" xmlns:dn="));
             p.types.clear();
         }},
        {"no Types, and dn declared for something else",
         [](ProbeParts& p)
         {
             // A reply that used dn while this binding held would resolve to
             // {urn:example:other}Display and fail.
             p.envelope_attrs = p.envelope_attrs.substr(0, p.envelope_attrs.find(" xmlns:dn=")) +
                                " xmlns:dn=\"urn:example:other\"";
             p.types.clear();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ProbeParts parts;
        c.change(parts);
        auto answer = Probe(parts.Text());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(ResolvedTypes(answer->document), unit) << answer->document;
    }
}

TEST_F(DiscoveryTest, XAddrsListTheKestTcpAndUdpPortsInTableOrder)
{
    g_Comm.m_nEntries = 5;
    // Entries 1 and 3 must be left out, one for its protocol and the other for its type. TCP and
    // UDP alternate among the rest, so a list grouped by type would fail.
    g_Comm.m_Entries[0] = CCommEntry(COMM_TYPE_TCPIP, 3001, 0, COMM_PROTOCOL_KEST);
    g_Comm.m_Entries[1] = CCommEntry(COMM_TYPE_UDPIP, 3702, 0, COMM_PROTOCOL_DSC);
    g_Comm.m_Entries[2] = CCommEntry(COMM_TYPE_UDPIP, 3005, 0, COMM_PROTOCOL_KEST);
    g_Comm.m_Entries[3] = CCommEntry(COMM_TYPE_DIRECT, 1, 9600, COMM_PROTOCOL_KEST);
    g_Comm.m_Entries[4] = CCommEntry(COMM_TYPE_TCPIP, 3010, 0, COMM_PROTOCOL_KEST);
    auto answer = Probe(ProbeParts{}.Text());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(WellFormed(answer->document)) << answer->document;
    EXPECT_EQ(Element(answer->document, "wsd:XAddrs"),
              "http://192.168.1.7:3001 http://192.168.1.7:3005 http://192.168.1.7:3010");

    // The Kest entries 2 and 4 are still in the array, so an empty list also shows that m_nEntries
    // bounds the walk.
    g_Comm.m_nEntries = 1;
    g_Comm.m_Entries[0] = CCommEntry(COMM_TYPE_UDPIP, 3702, 0, COMM_PROTOCOL_DSC);
    answer = Probe(ProbeParts{}.Text());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Element(answer->document, "wsd:XAddrs"), "");
}

TEST_F(DiscoveryTest, ColorFollowsDepthAndColourType)
{
    // In the MONO and RGB names the number is two to the power of the depth (6 gives 64, 15 gives
    // 32K), except MONO1 for depth 1. Depth 24 gives RGB16M even with type 1. The last two rows,
    // an unlisted type and an unlisted depth, give no text.
    struct
    {
        uint8_t depth, type;
        const char* color;
    } cases[] = {{1, 7, "MONO1"},   {2, 3, "TRI16"},   {3, 7, "RGB8"},   {4, 1, "MONO16"}, {4, 16, "MONO16"},
                 {4, 3, "TRI64"},   {6, 1, "MONO64"},  {8, 1, "MONO256"}, {8, 3, "TRI256"}, {8, 7, "RGB256"},
                 {15, 7, "RGB32K"}, {16, 7, "RGB64K"}, {24, 1, "RGB16M"}, {24, 7, "RGB16M"}, {8, 5, ""},
                 {12, 7, ""}};
    for (const auto& c : cases)
    {
        g_StatusFile.m_Config.m_byBitsPerPixel = c.depth;
        g_StatusFile.m_Config.m_byColorType = c.type;
        auto answer = Probe(ProbeParts{}.Text());
        ASSERT_TRUE(answer.has_value());
        // The int casts make the bytes print as numbers rather than characters.
        EXPECT_EQ(Element(answer->document, "Color"), c.color) << int(c.depth) << "/" << int(c.type);
    }
}

TEST_F(DiscoveryTest, DhcpNameIsShownOnlyForALease)
{
    std::strncpy(g_Enet.m_szHostName, "sign-42", sizeof g_Enet.m_szHostName);
    struct
    {
        uint8_t dhcp_in_use;
        uint32_t static_address;
        uint8_t dhcp_failed;
        const char* name;
    } cases[] = {
        {1, 0xAC10C019, 0, "sign-42"}, {0, 0, 0, "sign-42"}, {0, 0xAC10C019, 0, ""}, {1, 0, 1, ""},
    };
    for (const auto& c : cases)
    {
        g_Enet.m_bDhcpInUse = c.dhcp_in_use;
        g_Enet.m_dwIpAddress = c.static_address;
        g_Enet.m_bDhcpFailed = c.dhcp_failed;
        auto answer = Probe(ProbeParts{}.Text());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(Element(answer->document, "DHCPName"), c.name)
            << int(c.dhcp_in_use) << " " << c.static_address << " " << int(c.dhcp_failed);
    }
}

TEST_F(DiscoveryTest, TheHeaderIsExactAndALongOneIsRefused)
{
    m_DiscoverProbe.m_strReplyPath = "/wsd/reply";
    m_DiscoverProbe.m_strReplyHost = "10.1.2.3";
    m_DiscoverProbe.m_nReplyPort = 8080;
    char header[DISCOVER_HEADER_SIZE];
    // An assertion that stops the test, because the header is uninitialised until GeneratePost has
    // filled it.
    ASSERT_EQ(CDiscoverAppLayer::GeneratePost(nullptr, 1234, header), 1);
    EXPECT_STREQ(header, "POST /wsd/reply HTTP/1.1\r\n"
                         "Content-Type: application/soap+xml; charset=utf-8\r\n"
                         "Host: 10.1.2.3:8080\r\n"
                         "Content-Length: 1234\r\n"
                         "Expect: 100-continue\r\n\r\n");
    // The path alone is 2049 characters; it must stay too long for DISCOVER_HEADER_SIZE if that
    // constant grows.
    m_DiscoverProbe.m_strReplyPath = "/" + std::string(2048, 'p');
    EXPECT_EQ(CDiscoverAppLayer::GeneratePost(nullptr, 1234, header), 0);
    // The record belongs to neither the fixture nor a layer object, so it outlives this test.
    m_DiscoverProbe.DeleteVariables();
}

TEST_F(DiscoveryTest, ListenerAddressesComeFromDottedTextOnly)
{
    // The first octet lands in the highest byte. A result of 0 means that the text is no address:
    // too few parts, an octet above 255 or no digits.
    EXPECT_EQ(CDiscoverAppLayer::GetServerAddress("10.1.2.3"), 0x0A010203UL);
    for (const char* host : {"", "10.1.2", "10.1.2.300", "..."})
        EXPECT_EQ(CDiscoverAppLayer::GetServerAddress(host), 0UL) << host;
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name("peer.test"), 1);
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name("10.1.2.3"), 0);
    // An empty host is neither a name nor an address, so 0 here does not imply dotted text.
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name(""), 0);
}

} // namespace
} // namespace discovery_test
