// The ProbeMatches document and its request header: the Kest ports as XAddrs in table order, the
// Color text from depth and colour type, the DHCP host name only for a lease, and a header that
// does not fit its buffer refusing the reply.
#include "discovery_support.h"

#include <expat.h>

#include <cstring>

namespace discovery_test
{
namespace
{

// The text of the first element of that name in the document ("" when missing).
std::string Element(const std::string& document, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t start = document.find(open);
    if (start == std::string::npos)
        return "";
    const size_t end = document.find("</" + name + ">", start);
    return document.substr(start + open.size(), end - start - open.size());
}

bool WellFormed(const std::string& document)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

TEST_F(DiscoveryTest, XAddrsListTheKestTcpAndUdpPortsInTableOrder)
{
    g_Comm.m_nEntries = 5;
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

    g_Comm.m_nEntries = 1;
    g_Comm.m_Entries[0] = CCommEntry(COMM_TYPE_UDPIP, 3702, 0, COMM_PROTOCOL_DSC);
    answer = Probe(ProbeParts{}.Text());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Element(answer->document, "wsd:XAddrs"), "");
}

TEST_F(DiscoveryTest, ColorFollowsDepthAndColourType)
{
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
    ASSERT_EQ(CDiscoverAppLayer::GeneratePost(nullptr, 1234, header), 1);
    EXPECT_STREQ(header, "POST /wsd/reply HTTP/1.1\r\n"
                         "Content-Type: application/soap+xml; charset=utf-8\r\n"
                         "Host: 10.1.2.3:8080\r\n"
                         "Content-Length: 1234\r\n"
                         "Expect: 100-continue\r\n\r\n");
    m_DiscoverProbe.m_strReplyPath = "/" + std::string(2048, 'p');
    EXPECT_EQ(CDiscoverAppLayer::GeneratePost(nullptr, 1234, header), 0);
    m_DiscoverProbe.DeleteVariables();
}

TEST_F(DiscoveryTest, ListenerAddressesComeFromDottedTextOnly)
{
    EXPECT_EQ(CDiscoverAppLayer::GetServerAddress("10.1.2.3"), 0x0A010203UL);
    for (const char* host : {"", "10.1.2", "10.1.2.300", "..."})
        EXPECT_EQ(CDiscoverAppLayer::GetServerAddress(host), 0UL) << host;
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name("peer.test"), 1);
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name("10.1.2.3"), 0);
    EXPECT_EQ(CDiscoverAppLayer::Is_DNS_Name(""), 0);
}

} // namespace
} // namespace discovery_test
