// The discovery responder: Probe parsing through expat, the decision, and the ProbeMatches
// reply POSTed to the Probe's ReplyTo listener after its "100 Continue".
#include "DiscoverAppLayer.h"

#include "FynEnet.h"
#include "Managers.h"
#include "UDPDriver.h"
#include "mon_services.h"

#include <expat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

TCP_CLIENT_STRUCT m_TCP_DiscoverClient;
uint8_t g_bFoundContinue = 0;

namespace
{

// A reply waiting for its time, with the Probe it answers.
struct PendingReply
{
    bool bWaiting = false;
    ULONG dwCame = 0; // when its Probe was taken
    ULONG dwDue = 0;  // when it goes
    CDiscoverProbe probe;
};
PendingReply s_Replies[DISCOVER_PENDING_REPLIES];
// The ProbeMatches document of the reply under way (also of the one being checked): a Probe fits
// one packet, and what the document repeats of it, escaped, stays well within this.
char s_szDocument[DISCOVER_DOCUMENT_SIZE];

// Addresses 127.x.y.z are the controller's own.
constexpr unsigned long kLoopbackNet = 127;

// Ticks from now until the tick, 0 once it has come.
ULONG TicksUntil(ULONG dwTick)
{
    const LONG nLeft = static_cast<LONG>(dwTick - tx_time_get());
    return nLeft > 0 ? static_cast<ULONG>(nLeft) : 0;
}

// The reply whose turn is next (the earliest due), or null when none waits.
PendingReply* NextReply()
{
    PendingReply* pNext = nullptr;
    for (PendingReply& r : s_Replies)
        if (r.bWaiting && (pNext == nullptr || static_cast<LONG>(r.dwDue - pNext->dwDue) < 0))
            pNext = &r;
    return pNext;
}

// A place for a new reply: a free one, else the one whose Probe came first (its turn is the
// least likely to come in time).
PendingReply& FreeReply()
{
    PendingReply* pOldest = &s_Replies[0];
    for (PendingReply& r : s_Replies)
    {
        if (!r.bWaiting)
            return r;
        if (static_cast<LONG>(r.dwCame - pOldest->dwCame) < 0)
            pOldest = &r;
    }
    return *pOldest;
}

uint32_t s_dwRandState = 1;

// A text written into a bounded buffer piece after piece; once a piece does not fit, the
// writer is spoilt and every later piece is ignored.
class CDocWriter
{
  public:
    CDocWriter(char* pOut, unsigned long dwSize) : m_pOut(pOut), m_dwSize(dwSize) {}

    void Format(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        if (m_bSpoilt)
            return;
        va_list args;
        va_start(args, pszFormat);
        const int n = std::vsnprintf(m_pOut + m_dwLength, m_dwSize - m_dwLength, pszFormat, args);
        va_end(args);
        if (n < 0 || static_cast<unsigned long>(n) >= m_dwSize - m_dwLength)
            m_bSpoilt = true;
        else
            m_dwLength += static_cast<unsigned long>(n);
    }
    // Text from a Probe or the configuration, with XML's special characters escaped.
    void Escaped(const std::string& text)
    {
        for (char c : text)
        {
            switch (c)
            {
            case '<': Format("&lt;"); break;
            case '>': Format("&gt;"); break;
            case '&': Format("&amp;"); break;
            case '"': Format("&quot;"); break;
            case '\'': Format("&apos;"); break;
            default: Format("%c", c); break;
            }
        }
    }
    unsigned long Length() const { return m_bSpoilt ? 0 : m_dwLength; }

  private:
    char* m_pOut;
    unsigned long m_dwSize;
    unsigned long m_dwLength = 0;
    bool m_bSpoilt = false;
};

const char* ColorText(uint8_t byDepth, uint8_t byColorType)
{
    switch (byDepth)
    {
    case 1: return "MONO1";
    case 2: return "TRI16";
    case 3: return "RGB8";
    case 4:
        if (byColorType == 1 || byColorType == 16)
            return "MONO16";
        return byColorType == 3 ? "TRI64" : "";
    case 6: return "MONO64";
    case 8:
        if (byColorType == 1 || byColorType == 16)
            return "MONO256";
        if (byColorType == 3)
            return "TRI256";
        return byColorType == 7 ? "RGB256" : "";
    case 15: return "RGB32K";
    case 16: return "RGB64K";
    case 24: return "RGB16M";
    default: return "";
    }
}

// A DOCTYPE has no place in a Probe; its entities are never expanded.
void DoctypeCallback(void* pParser, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    m_DiscoverProbe.m_nErrors++;
    XML_StopParser(static_cast<XML_Parser>(pParser), XML_FALSE);
}

} // namespace

void DiscoverSeed(uint32_t dwSeed) { s_dwRandState = dwSeed; }

int DiscoverRand()
{
    s_dwRandState = s_dwRandState * 1103515245u + 12345u;
    return static_cast<int>((s_dwRandState / 65536u) % 32768u);
}

void CDiscoverAppLayer::CharacterDataCallback(void*, const char* pData, int nLength)
{
    if (nLength <= 0)
        return;
    m_DiscoverProbe.m_strText.assign(pData, static_cast<size_t>(nLength));
}

void CDiscoverAppLayer::startElementCallback(void* pParser, const char* pszName, const char** ppAttributes)
{
    CDiscoverProbe& probe = m_DiscoverProbe;
    const int nCount = XML_GetSpecifiedAttributeCount(static_cast<XML_Parser>(pParser));
    // A Probe is shallow; deep nesting is refused before it costs time or memory.
    if (++probe.m_nDepth > DISCOVER_MAX_DEPTH)
    {
        probe.m_nErrors++;
        XML_StopParser(static_cast<XML_Parser>(pParser), XML_FALSE);
        return;
    }
    if (std::strstr(pszName, ":Envelope") != nullptr)
    {
        if (probe.ParseNamespaces(nCount, ppAttributes) != 0)
            probe.m_nErrors++;
        probe.m_byChecks |= DISCOVER_CHECK_ENVELOPE;
    }
    else if (std::strstr(pszName, ":Scopes") != nullptr)
    {
        if (probe.ParseScopes(nCount, ppAttributes) == 0)
            probe.m_byChecks |= DISCOVER_CHECK_MATCHBY;
        else
            probe.m_nErrors++;
    }
}

void CDiscoverAppLayer::endElementCallback(void*, const char* pszName)
{
    CDiscoverProbe& probe = m_DiscoverProbe;
    probe.m_nDepth--;
    // The tests read the text up to its terminator, or compare it whole.
    const char* pszText = probe.m_strText.c_str();
    if (std::strstr(pszName, ":MessageID") != nullptr)
    {
        if (probe.CheckReceived(pszText) == 1)
        {
            mon_printf("Duplicate Probes received, MessageID %s\n", pszText);
            probe.m_nErrors++;
        }
        else
        {
            probe.m_byChecks |= DISCOVER_CHECK_MESSAGEID;
            probe.m_strMessageID = pszText;
        }
    }
    else if (std::strstr(pszName, ":Address") != nullptr)
    {
        if (probe.CheckReplyToAddress(pszText) == 1)
            probe.m_nErrors++;
        else
        {
            probe.m_byChecks |= DISCOVER_CHECK_REPLYTO;
            probe.m_strReplyTo = pszText;
        }
    }
    else if (std::strstr(pszName, ":To") != nullptr)
    {
        if (probe.m_strText == DISCOVER_TO_URN)
            probe.m_byChecks |= DISCOVER_CHECK_TO;
        else
            probe.m_nErrors++;
    }
    else if (std::strstr(pszName, ":Action") != nullptr)
    {
        if (probe.m_strText == DISCOVER_PROBE_ACTION)
        {
            probe.m_byChecks |= DISCOVER_CHECK_ACTION;
            probe.m_strReplyAction = DISCOVER_PROBEMATCHES_ACTION;
        }
        else
            probe.m_nErrors++;
    }
    else if (std::strstr(pszName, ":Types") != nullptr)
    {
        if (probe.VerifyTypes(pszText) == 0)
            probe.m_byChecks |= DISCOVER_CHECK_ACTION;
        else
            probe.m_nErrors++;
    }
    else if (std::strstr(pszName, ":Scope") != nullptr)
    {
        if (probe.VerifyScopes(pszText) == 0)
            probe.m_byChecks |= DISCOVER_CHECK_SCOPES;
        else
            probe.m_nErrors++;
    }
    // An element without text of its own after this one sees an empty text.
    if (!probe.m_strText.empty())
        probe.m_strText[0] = '\0';
}

int CDiscoverAppLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    // A datagram that waited long behind others (a flood, or a reply that took its whole time)
    // could not be answered in time: it is dropped unread, so that the port soon hears again.
    if (m_pLink != nullptr && m_pLink->m_dwBacklogTicks > DISCOVER_BACKLOG_LIMIT)
        return 0;
    m_pData = pData;
    m_nDataLength = static_cast<uint32_t>(dwLength);
    CDiscoverProbe& probe = m_DiscoverProbe;
    probe.InitVariables();
    probe.m_byChecks = 0;
    probe.m_nErrors = 0;

    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
    {
        mon_printf("Couldn't allocate memory for parser\n");
        probe.DeleteVariables();
        return 0;
    }
    XML_ParserReset(parser, nullptr);
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, startElementCallback, endElementCallback);
    XML_SetCharacterDataHandler(parser, CharacterDataCallback);
    XML_SetStartDoctypeDeclHandler(parser, DoctypeCallback);
    if (XML_Parse(parser, reinterpret_cast<const char*>(pData), static_cast<int>(dwLength), XML_TRUE) ==
        XML_STATUS_ERROR)
    {
        mon_printf("Parse error at line %d:\n%s\n", static_cast<int>(XML_GetCurrentLineNumber(parser)),
                   XML_ErrorString(XML_GetErrorCode(parser)));
        // Whatever was recorded before the error, a datagram that is not XML is not answered.
        probe.m_nErrors++;
    }

    if (probe.m_nErrors == 0 && probe.m_byChecks == DISCOVER_ALL_CHECKS)
    {
        // Spread the answers of many units over up to half a second.
        DiscoverSeed(g_Peripheral.m_Clock.GetLocalTime(false));
        const int r = DiscoverRand();
        m_dwReplyDelay = static_cast<ULONG>(r * 100 / 65536);
        SendResponse(pData, dwLength);
    }
    XML_ParserFree(parser);
    probe.DeleteVariables();
    return 0;
}

unsigned long CDiscoverAppLayer::GenerateDocument(char* pOut, unsigned long dwSize, unsigned long dwAddress)
{
    return GenerateDocument(m_DiscoverProbe, pOut, dwSize, dwAddress);
}

unsigned long CDiscoverAppLayer::GenerateDocument(const CDiscoverProbe& p, char* pOut, unsigned long dwSize,
                                                  unsigned long dwAddress)
{
    const char* S = p.m_strEnvPrefix.c_str();
    const char* A = p.m_strWsaPrefix.c_str();
    const char* D = p.m_strWsdPrefix.c_str();
    const char* T = p.m_strTypePrefix.c_str();
    CDocWriter w(pOut, dwSize);

    w.Format("<%s:Envelope ", S);
    const std::string* pairs[][2] = {{&p.m_strEnvPrefix, &p.m_strEnvURI}, {&p.m_strEncPrefix, &p.m_strEncURI},
                                     {&p.m_strXsiPrefix, &p.m_strXsiURI}, {&p.m_strXsdPrefix, &p.m_strXsdURI},
                                     {&p.m_strWsaPrefix, &p.m_strWsaURI}, {&p.m_strWsdPrefix, &p.m_strWsdURI},
                                     {&p.m_strTypePrefix, &p.m_strTypeURI}};
    for (const auto& pair : pairs)
    {
        if (pair[1]->empty())
            continue;
        w.Format("xmlns:%s=\"", pair[0]->c_str());
        w.Escaped(*pair[1]);
        w.Format("\" ");
    }
    for (int k = 0; k < p.m_nOtherCount && k < static_cast<int>(p.m_vecOtherURIs.size()); k++)
    {
        w.Format("xmlns:%s=\"", p.m_vecOtherPrefixes[k].c_str());
        w.Escaped(p.m_vecOtherURIs[k]);
        w.Format("\" ");
    }
    w.Format(">");
    w.Format("<%s:Header>", S);
    w.Format("<%s:MessageID>urn:uuid:%s</%s:MessageID>", A, p.m_strReplyMessageID.c_str(), A);
    w.Format("<%s:RelatesTo>", A);
    w.Escaped(p.m_strMessageID);
    w.Format("</%s:RelatesTo>", A);
    w.Format("<%s:To>", A);
    w.Escaped(p.m_strReplyTo);
    w.Format("</%s:To>", A);
    w.Format("<%s:Action>%s</%s:Action>", A, p.m_strReplyAction.c_str(), A);
    w.Format("</%s:Header>", S);
    w.Format("<%s:Body>", S);
    w.Format("<%s:ProbeMatches>", D);
    w.Format("<%s:ProbeMatch>", D);
    w.Format("<%s:EndpointReference>", A);
    w.Format("<%s:Address>uuid:%s</%s:Address>", A, g_SystemManager.GetGUID(), A);
    w.Format("</%s:EndpointReference>", A);
    // Types are QNames: a Probe that declared no prefix for the unit's type namespace (it asked
    // by Action alone) gets one declared on the element, so that they resolve.
    if (p.m_strTypePrefix.empty())
    {
        T = DISCOVER_TYPE_PREFIX;
        w.Format("<%s:Types xmlns:%s=\"", D, T);
        w.Escaped(p.m_strTypeNamespace);
        w.Format("\">");
    }
    else
        w.Format("<%s:Types>", D);
    for (size_t i = 0; i < p.m_vecTypes.size(); i++)
        w.Format("%s%s:%s", i == 0 ? "" : " ", T, p.m_vecTypes[i].c_str());
    w.Format("</%s:Types>", D);
    // The Probe's own Scopes attributes repeated; a type attribute it did not have is left out
    // (a name without its prefix would spoil the document).
    w.Format("<%s:Scopes ", D);
    if (!p.m_strScopesTypePrefix.empty())
    {
        w.Format("%s:type=\"", p.m_strScopesTypePrefix.c_str());
        w.Escaped(p.m_strScopesType);
        w.Format("\" ");
    }
    w.Format("MatchBy=\"");
    w.Escaped(p.m_strMatchBy);
    w.Format("\">");
    for (size_t i = 0; i < p.m_vecScopes.size(); i++)
        w.Format("%s%s", i == 0 ? "" : " ", p.m_vecScopes[i].c_str());
    w.Format("</%s:Scopes>", D);
    w.Format("<%s:XAddrs>", D);
    bool bFirst = true;
    for (int i = 0;; i++)
    {
        const CCommEntry* pEntry = g_Comm.GetEntry(i);
        if (pEntry == nullptr)
            break;
        if ((pEntry->m_byType != COMM_TYPE_TCPIP && pEntry->m_byType != COMM_TYPE_UDPIP) ||
            pEntry->m_byProtocol != COMM_PROTOCOL_KEST)
            continue;
        w.Format("%shttp://%lu.%lu.%lu.%lu:%d", bFirst ? "" : " ", (dwAddress >> 24) & 0xFF,
                 (dwAddress >> 16) & 0xFF, (dwAddress >> 8) & 0xFF, dwAddress & 0xFF,
                 static_cast<int>(pEntry->m_wNumber));
        bFirst = false;
    }
    w.Format("</%s:XAddrs>", D);
    w.Format("<%s:MetadataVersion>%s</%s:MetadataVersion>", D, p.m_strMetadataVersion.c_str(), D);
    const CConfig& config = g_StatusFile.m_Config;
    w.Format("<Width>%d</Width>", g_Display.GetWidth());
    w.Format("<Height>%d</Height>", g_Display.GetHeight());
    w.Format("<Color>%s</Color>", ColorText(config.m_byBitsPerPixel, config.m_byColorType));
    w.Format("<Description>");
    w.Escaped(std::string(config.m_szDisplayName, strnlen(config.m_szDisplayName, sizeof config.m_szDisplayName)));
    w.Format("</Description>");
    w.Format("<ProductFamily>%s</ProductFamily>", "Plarion");
    w.Format("<ModulePitch>%d</ModulePitch>", static_cast<int>(config.m_wPP));
    w.Format("<HWAddress>%d</HWAddress>", mon_address());
    w.Format("<InterleaveConfig>0x00</InterleaveConfig>");
    const char* pszMac = mon_getenv("ETHERADD");
    w.Format("<MAC>");
    w.Escaped(pszMac != nullptr ? pszMac : "");
    w.Format("</MAC>");
    const bool bLease = g_Enet.m_szHostName[0] != '\0' && (g_Enet.m_bDhcpInUse != 0 || g_Enet.m_dwIpAddress == 0) &&
                        g_Enet.m_bDhcpFailed == 0;
    if (bLease)
    {
        w.Format("<DHCPName>");
        w.Escaped(std::string(g_Enet.m_szHostName, strnlen(g_Enet.m_szHostName, sizeof g_Enet.m_szHostName)));
        w.Format("</DHCPName>");
    }
    else
        w.Format("<DHCPName></DHCPName>");
    w.Format("<DiscoveryVersion>%d</DiscoveryVersion>", 1);
    w.Format("</%s:ProbeMatch>", D);
    w.Format("</%s:ProbeMatches>", D);
    w.Format("</%s:Body>", S);
    w.Format("</%s:Envelope>", S);
    return w.Length();
}

int CDiscoverAppLayer::GeneratePost(unsigned char*, unsigned long dwBodyLength, char* pOut)
{
    return GeneratePost(m_DiscoverProbe, dwBodyLength, pOut);
}

int CDiscoverAppLayer::GeneratePost(const CDiscoverProbe& p, unsigned long dwBodyLength, char* pOut)
{
    std::memset(pOut, 0, 4);
    const int n = std::snprintf(pOut, DISCOVER_HEADER_SIZE,
                                "POST %s HTTP/1.1\r\n"
                                "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                "Host: %s:%d\r\n"
                                "Content-Length: %d\r\n"
                                "Expect: 100-continue\r\n\r\n",
                                p.m_strReplyPath.c_str(), p.m_strReplyHost.c_str(), static_cast<int>(p.m_nReplyPort),
                                static_cast<int>(dwBodyLength));
    return n > 0 && n < DISCOVER_HEADER_SIZE ? 1 : 0;
}

int CDiscoverAppLayer::GenerateMDVer(unsigned char* pOut)
{
    struct tm local = g_Peripheral.m_Clock.m_tmLastLocal;
    const int64_t seconds = CClock::ConvertStructToSeconds(&local);
    DiscoverSeed(static_cast<uint32_t>(seconds * 3));
    char text[64];
    const int a = DiscoverRand(), b = DiscoverRand(), c = DiscoverRand(), d = DiscoverRand();
    std::snprintf(text, sizeof text, "%d%d%d%d", a, b, c, d);
    std::memcpy(pOut, text, 10);
    pOut[10] = '\0';
    return 0;
}

int CDiscoverAppLayer::Is_DNS_Name(const char* pszHost)
{
    for (const char* p = pszHost; *p != '\0'; p++)
        if ((*p < '0' || *p > '9') && *p != '.')
            return 1;
    return 0;
}

unsigned long CDiscoverAppLayer::GetServerAddress(const char* pszHost)
{
    if (Is_DNS_Name(pszHost))
    {
        ULONG dwAddress = 0;
        if (g_Enet.dns_host_by_name_get(pszHost, &dwAddress, DISCOVER_REPLY_WAIT) != 0)
            return 0;
        return dwAddress;
    }
    // A dotted host that does not parse (or an empty one) has no address.
    unsigned char abAddress[4];
    if (CFynEnet::Address_to_long(pszHost, abAddress) != 0)
        return 0;
    return (static_cast<unsigned long>(abAddress[0]) << 24) | (static_cast<unsigned long>(abAddress[1]) << 16) |
           (static_cast<unsigned long>(abAddress[2]) << 8) | abAddress[3];
}

VOID CDiscoverAppLayer::ProcessResp(UCHAR* pData, ULONG dwLength, ULONG* pDone)
{
    *pDone = 1;
    static const char kContinue[] = "100 Continue";
    const size_t nNeedle = sizeof kContinue - 1;
    for (ULONG i = 0; i + nNeedle <= dwLength; i++)
    {
        if (std::memcmp(pData + i, kContinue, nNeedle) == 0)
        {
            g_bFoundContinue = 1;
            return;
        }
    }
}

int CDiscoverAppLayer::IsReachable(unsigned long dwServer)
{
    if ((dwServer >> 24) == kLoopbackNet)
        return 1;
    ULONG dwAddress = 0, dwMask = 0;
    nx_ip_address_get(&g_Enet.m_IP, &dwAddress, &dwMask);
    if (dwAddress != 0 && (dwServer & dwMask) == (dwAddress & dwMask))
        return 1;
    return g_Enet.m_IP.nx_ip_gateway_address != 0 ? 1 : 0;
}

int CDiscoverAppLayer::SendResponse(unsigned char*, unsigned long)
{
    CDiscoverProbe& probe = m_DiscoverProbe;
    char szGuid[40] = {};
    g_SystemManager.GenerateGUID(szGuid);
    szGuid[36] = '\0';
    probe.m_strReplyMessageID = szGuid;
    unsigned char abVersion[16];
    GenerateMDVer(abVersion);
    probe.m_strMetadataVersion = reinterpret_cast<char*>(abVersion);
    ULONG dwAddress = 0, dwMask = 0;
    nx_ip_address_get(&g_Enet.m_IP, &dwAddress, &dwMask);

    // A reply whose document or header would not fit is not queued. The document has a buffer
    // of its own, so a reply never waits for a shared buffer another thread is using.
    std::memset(s_szDocument, 0, 2000);
    const unsigned long dwDocLength = GenerateDocument(probe, s_szDocument, sizeof s_szDocument, dwAddress);
    char szHeader[DISCOVER_HEADER_SIZE];
    if (dwDocLength == 0 || GeneratePost(probe, dwDocLength, szHeader) == 0)
        return 0;
    PendingReply& reply = FreeReply();
    reply.probe = probe;
    reply.dwCame = tx_time_get();
    reply.dwDue = reply.dwCame + m_dwReplyDelay;
    reply.bWaiting = true;
    return 0;
}

int CDiscoverAppLayer::Poll()
{
    for (PendingReply* pReply = NextReply(); pReply != nullptr; pReply = NextReply())
    {
        const ULONG dwLeft = TicksUntil(pReply->dwDue);
        if (dwLeft != 0)
            return static_cast<int>(dwLeft);
        pReply->bWaiting = false;
        // One that waited too long behind others is not answered at all.
        if (tx_time_get() - pReply->dwCame > DISCOVER_ANSWER_LIMIT)
            continue;
        PostReply(pReply->probe);
        pReply->probe.DeleteVariables();
    }
    return 0;
}

void CDiscoverAppLayer::PostReply(const CDiscoverProbe& probe)
{
    // The whole exchange has DISCOVER_REPLY_WAIT: each step may wait what the steps before it
    // left, so that a listener that is slow or silent holds up the Probes behind it no longer.
    const ULONG dwStart = tx_time_get();
    auto left = [dwStart]() -> ULONG
    {
        const ULONG dwUsed = tx_time_get() - dwStart;
        return dwUsed + 1 < DISCOVER_REPLY_WAIT ? DISCOVER_REPLY_WAIT - dwUsed : 1;
    };
    const char* pszHost = probe.m_strReplyHost.c_str();
    const unsigned long dwServer = GetServerAddress(pszHost);
    if (dwServer == 0)
    {
        mon_printf(DISCOVER_NO_SERVER_TEXT, pszHost);
        return;
    }
    // An address the controller has no route to could only be waited for: the reply goes now.
    if (IsReachable(dwServer) == 0 || tx_time_get() - dwStart >= DISCOVER_REPLY_WAIT)
    {
        mon_printf("Error opening socket\n");
        return;
    }
    TCP_CLIENT_STRUCT* pClient = &m_TCP_DiscoverClient;
    tcp_client_initialize(pClient, &g_Enet.m_IP, 0, &g_Enet.m_PacketPool, ProcessResp);
    pClient->wait_limit = left();
    tcp_client_configure(pClient, 0, dwServer, probe.m_nReplyPort);
    tcpclient_open(pClient);
    if (pClient->status != 0)
    {
        mon_printf("Error opening socket\n");
        return;
    }
    // XAddrs name the address the listener sees the controller at, where its ports serve; the
    // IP instance's when the connection does not tell.
    ULONG dwAddress = pClient->socket.nx_tcp_socket_local_ip;
    if (dwAddress == 0)
    {
        ULONG dwMask = 0;
        nx_ip_address_get(&g_Enet.m_IP, &dwAddress, &dwMask);
    }
    const unsigned long dwDocLength = GenerateDocument(probe, s_szDocument, sizeof s_szDocument, dwAddress);
    char szHeader[DISCOVER_HEADER_SIZE];
    if (dwDocLength == 0 || GeneratePost(probe, dwDocLength, szHeader) == 0)
    {
        tcpclient_close(pClient);
        return;
    }
    g_bFoundContinue = 0;
    pClient->wait_limit = left();
    tcpclient_senddata(pClient, reinterpret_cast<UCHAR*>(szHeader),
                       static_cast<ULONG>(std::strlen(szHeader)));
    if (pClient->status != 0)
    {
        mon_printf("Error writing socket\n");
        return;
    }
    pClient->wait_limit = left();
    tcpclient_read(pClient);
    if (pClient->status != 0)
    {
        mon_printf("Error reading socket\n");
        tcpclient_close(pClient);
        return;
    }
    pClient->wait_limit = left();
    if (g_bFoundContinue == 1)
        tcpclient_senddata(pClient, reinterpret_cast<UCHAR*>(s_szDocument), dwDocLength);
    tcpclient_close(pClient);
}
