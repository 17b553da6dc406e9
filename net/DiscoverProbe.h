// The discovery responder's Probe record: what one WS-Discovery Probe says, the unit's own
// discovery identity, and the tests that decide whether the Probe is for this kind of unit.
// The parser's event handlers (CDiscoverAppLayer) fill it while a datagram is parsed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The host of the maker's standards site, in the scope and type-namespace URIs.
#define DISCOVER_STANDARDS_HOST "standards.example.com"
// The namespace WS-Discovery (April 2005) defines for its own elements.
#define DISCOVER_WSD_NAMESPACE "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define DISCOVER_PROBE_ACTION DISCOVER_WSD_NAMESPACE "/Probe"
#define DISCOVER_PROBEMATCHES_ACTION DISCOVER_WSD_NAMESPACE "/ProbeMatches"
#define DISCOVER_MATCHBY_RFC2396 DISCOVER_WSD_NAMESPACE "/rfc2396"
// The To of every multicast Probe.
#define DISCOVER_TO_URN "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
#define DISCOVER_SCOPE "http://" DISCOVER_STANDARDS_HOST "/scopes/morvane/Kvr/Xum"
#define DISCOVER_TYPE_NAMESPACE "http://" DISCOVER_STANDARDS_HOST "/contracts/Ostrelmark_3_0"
#define DISCOVER_TYPE "Display"
// The prefix a reply declares for the type namespace when the Probe declared none.
#define DISCOVER_TYPE_PREFIX "dn"

// Check mask bits; a Probe is answered when the mask is DISCOVER_ALL_CHECKS and no test failed.
#define DISCOVER_CHECK_ENVELOPE 0x01
#define DISCOVER_CHECK_MATCHBY 0x02
#define DISCOVER_CHECK_MESSAGEID 0x04
#define DISCOVER_CHECK_REPLYTO 0x08
#define DISCOVER_CHECK_TO 0x10
#define DISCOVER_CHECK_ACTION 0x20
#define DISCOVER_CHECK_SCOPES 0x40
#define DISCOVER_ALL_CHECKS 0x7F

// Elements nested deeper than this refuse the Probe (a Probe nests five deep).
#define DISCOVER_MAX_DEPTH 32
// More namespace declarations than this on the Envelope refuse the Probe.
#define DISCOVER_MAX_DECLARATIONS 32

class CDiscoverProbe
{
  public:
    CDiscoverProbe() {}
    virtual ~CDiscoverProbe() {}

    // Per-datagram reset: empties the lists and loads the unit's identity.
    void InitVariables();
    // Per-datagram release: empties every text and list (counts, port, mask and errors stay).
    void DeleteVariables();
    // Reads the declarations among the Envelope's attributes (count: entries written, two per
    // attribute). 1 when there are more than DISCOVER_MAX_DECLARATIONS or a prefix cannot begin
    // an element name, else 0.
    int ParseNamespaces(int nCount, const char** ppAttributes);
    // Reads the Scopes element's type and MatchBy attributes: 0, or 1 when MatchBy is not ours.
    int ParseScopes(int nCount, const char** ppAttributes);
    // 1 when the MessageID was met before in this datagram, else remembers it and 0.
    int CheckReceived(const char* pszMessageID);
    // Splits "http://host:port/path" into host, port and path: 0, or 1 when it is not such an
    // address (no scheme, no ':' or '/' after the host, a port that is not 1-65535 in digits).
    int CheckReplyToAddress(const char* pszAddress);
    // The Types text: 0 when empty or one QName per unit type, each ours; else 1.
    int VerifyTypes(const char* pszText);
    // The Scopes text: 0 when empty or one matching word per unit scope; else 1.
    int VerifyScopes(const char* pszText);

    std::string m_strEnvPrefix, m_strEnvURI;
    std::string m_strEncPrefix, m_strEncURI;
    std::string m_strXsiPrefix, m_strXsiURI;
    std::string m_strXsdPrefix, m_strXsdURI;
    std::string m_strWsaPrefix, m_strWsaURI;
    std::string m_strWsdPrefix, m_strWsdURI;
    std::string m_strTypePrefix, m_strTypeURI;
    std::vector<std::string> m_vecOtherPrefixes; // other Envelope declarations, in order
    std::vector<std::string> m_vecOtherURIs;
    std::string m_strText; // the last piece of character data reported
    int m_nOtherCount = 0;
    std::vector<std::string> m_vecMessageIDs; // MessageIDs met in this datagram
    std::string m_strScopesTypePrefix;
    std::string m_strScopesType;
    std::string m_strMatchBy;
    std::string m_strReplyAction;
    std::vector<std::string> m_vecScopes; // the unit's scopes
    int m_nScopeCount = 0;
    std::string m_strTypeNamespace;
    int m_nTypeNamespaceCount = 0;
    std::vector<std::string> m_vecTypes; // the unit's type local names
    int m_nTypeCount = 0;
    std::string m_strOwnMatchBy;
    std::string m_strReplyTo;
    std::string m_strReplyPath;
    std::string m_strMessageID;
    std::string m_strReplyHost;
    unsigned int m_nReplyPort = 0;
    std::string m_strReplyMessageID;
    std::string m_strMetadataVersion;
    uint8_t m_byChecks = 0;
    int m_nErrors = 0;
    int m_nDepth = 0; // elements open at this point of the parse
};

extern CDiscoverProbe m_DiscoverProbe;
