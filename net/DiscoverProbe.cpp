// The discovery Probe record: identity, namespace and attribute reading, and the text tests.
#include "DiscoverProbe.h"

#include <cstring>

namespace
{

// Whether a declared prefix can begin an element name of the reply. The prefix is the end of an
// attribute name, so its characters are name characters; only some of them may come first (not
// a digit, '-', '.', U+00B7, U+0300-U+036F or U+203F-U+2040). An empty prefix is written as
// the name's leading ':', which is allowed.
bool PrefixStartsName(const char* pszPrefix)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszPrefix);
    if (p[0] == 0)
        return true;
    if ((p[0] >= '0' && p[0] <= '9') || p[0] == '-' || p[0] == '.')
        return false;
    if (p[0] == 0xC2 && p[1] == 0xB7)
        return false;
    if ((p[0] == 0xCC && p[1] >= 0x80) || (p[0] == 0xCD && p[1] <= 0xAF))
        return false;
    if (p[0] == 0xE2 && ((p[1] == 0x80 && p[2] == 0xBF) || (p[1] == 0x81 && p[2] == 0x80)))
        return false;
    return true;
}

} // namespace

void CDiscoverProbe::InitVariables()
{
    m_vecOtherPrefixes.clear();
    m_vecOtherURIs.clear();
    m_vecMessageIDs.clear();
    m_vecScopes.clear();
    m_vecTypes.clear();
    m_nOtherCount = 0;
    m_nDepth = 0;

    m_vecScopes.push_back(DISCOVER_SCOPE);
    m_nScopeCount = 1;
    m_strTypeNamespace = DISCOVER_TYPE_NAMESPACE;
    m_nTypeNamespaceCount = 1;
    m_vecTypes.push_back(DISCOVER_TYPE);
    m_nTypeCount = 1;
    m_strOwnMatchBy = DISCOVER_MATCHBY_RFC2396;
}

void CDiscoverProbe::DeleteVariables()
{
    std::string* texts[] = {&m_strEnvPrefix,     &m_strEnvURI,         &m_strEncPrefix,    &m_strEncURI,
                            &m_strXsiPrefix,     &m_strXsiURI,         &m_strXsdPrefix,    &m_strXsdURI,
                            &m_strWsaPrefix,     &m_strWsaURI,         &m_strWsdPrefix,    &m_strWsdURI,
                            &m_strTypePrefix,    &m_strTypeURI,        &m_strText,         &m_strScopesTypePrefix,
                            &m_strScopesType,    &m_strMatchBy,        &m_strReplyAction,  &m_strTypeNamespace,
                            &m_strOwnMatchBy,    &m_strReplyTo,        &m_strReplyPath,    &m_strMessageID,
                            &m_strReplyHost,     &m_strReplyMessageID, &m_strMetadataVersion};
    for (std::string* p : texts)
        std::string().swap(*p);
    std::vector<std::string>* lists[] = {&m_vecOtherPrefixes, &m_vecOtherURIs, &m_vecMessageIDs, &m_vecScopes,
                                         &m_vecTypes};
    for (std::vector<std::string>* p : lists)
        std::vector<std::string>().swap(*p);
}

int CDiscoverProbe::ParseNamespaces(int nCount, const char** ppAttributes)
{
    m_vecOtherPrefixes.clear();
    m_vecOtherURIs.clear();
    m_nOtherCount = 0;
    int nDeclarations = 0;
    for (int i = 0; i + 1 < nCount && ppAttributes[i] != nullptr; i += 2)
    {
        const char* pszDecl = std::strstr(ppAttributes[i], "xmlns:");
        if (pszDecl == nullptr)
            continue;
        // A Probe that declares more than a handful of namespaces is not one a tool sends; it
        // is refused before its lists can grow.
        if (++nDeclarations > DISCOVER_MAX_DECLARATIONS)
            return 1;
        const char* pszPrefix = pszDecl + 6;
        const char* pszURI = ppAttributes[i + 1];
        // The reply's elements carry the Probe's prefixes: one that cannot begin a name would
        // make the reply malformed (a namespace-aware reader refuses such a Probe too).
        if (!PrefixStartsName(pszPrefix))
            return 1;
        std::string* pPrefix;
        std::string* pURI;
        if (std::strstr(pszURI, "soap-envelope") != nullptr)
            pPrefix = &m_strEnvPrefix, pURI = &m_strEnvURI;
        else if (std::strstr(pszURI, "encoding") != nullptr)
            pPrefix = &m_strEncPrefix, pURI = &m_strEncURI;
        else if (std::strstr(pszURI, "XMLSchema-instance") != nullptr)
            pPrefix = &m_strXsiPrefix, pURI = &m_strXsiURI;
        else if (std::strstr(pszURI, "XMLSchema") != nullptr)
            pPrefix = &m_strXsdPrefix, pURI = &m_strXsdURI;
        else if (std::strstr(pszURI, "addressing") != nullptr)
            pPrefix = &m_strWsaPrefix, pURI = &m_strWsaURI;
        else if (std::strstr(pszURI, "discovery") != nullptr)
            pPrefix = &m_strWsdPrefix, pURI = &m_strWsdURI;
        else if (m_strTypeNamespace == pszURI)
            pPrefix = &m_strTypePrefix, pURI = &m_strTypeURI;
        else
        {
            m_vecOtherPrefixes.push_back(pszPrefix);
            m_vecOtherURIs.push_back(pszURI);
            m_nOtherCount++;
            continue;
        }
        *pPrefix = pszPrefix;
        *pURI = pszURI;
    }
    return 0;
}

int CDiscoverProbe::ParseScopes(int nCount, const char** ppAttributes)
{
    for (int i = 0; i + 1 < nCount && ppAttributes[i] != nullptr; i += 2)
    {
        const char* pszName = ppAttributes[i];
        if (std::strstr(pszName, ":type") != nullptr)
        {
            m_strScopesTypePrefix.assign(pszName, std::strchr(pszName, ':') - pszName);
            m_strScopesType = ppAttributes[i + 1];
        }
        else if (std::strstr(pszName, "MatchBy") != nullptr)
        {
            m_strMatchBy = ppAttributes[i + 1];
            return m_strMatchBy == m_strOwnMatchBy ? 0 : 1;
        }
    }
    return 0;
}

int CDiscoverProbe::CheckReceived(const char* pszMessageID)
{
    for (const std::string& id : m_vecMessageIDs)
        if (id == pszMessageID)
            return 1;
    m_vecMessageIDs.push_back(pszMessageID);
    return 0;
}

int CDiscoverProbe::CheckReplyToAddress(const char* pszAddress)
{
    m_strReplyHost.clear();
    m_strReplyPath.clear();
    const char* pszScheme = std::strstr(pszAddress, "http://");
    if (pszScheme == nullptr)
        return 1;
    const char* pszHost = pszScheme + 7;
    const char* pszColon = std::strchr(pszHost, ':');
    if (pszColon == nullptr)
        return 1;
    const char* pszSlash = std::strchr(pszColon + 1, '/');
    if (pszSlash == nullptr || pszSlash == pszColon + 1)
        return 1;
    // The port: decimal digits only, 1 to 65535.
    unsigned long dwPort = 0;
    for (const char* p = pszColon + 1; p < pszSlash; p++)
    {
        if (*p < '0' || *p > '9')
            return 1;
        dwPort = dwPort * 10 + static_cast<unsigned long>(*p - '0');
        if (dwPort > 65535)
            return 1;
    }
    if (dwPort == 0)
        return 1;
    m_strReplyHost.assign(pszHost, pszColon - pszHost);
    m_nReplyPort = static_cast<unsigned int>(dwPort);
    m_strReplyPath = pszSlash;
    return 0;
}

int CDiscoverProbe::VerifyTypes(const char* pszText)
{
    if (*pszText == '\0')
        return 0;
    // Split into QNames: a prefix up to ':', then a local name up to a space or the end.
    struct QName
    {
        std::string prefix, local;
    };
    std::vector<QName> names;
    const char* p = pszText;
    while (*p != '\0')
    {
        const char* pszColon = std::strchr(p, ':');
        if (pszColon == nullptr)
            break; // trailing characters that reach no ':' make no QName
        const char* pszLocal = pszColon + 1;
        const char* pszEnd = std::strchr(pszLocal, ' ');
        if (pszEnd == nullptr)
            pszEnd = pszLocal + std::strlen(pszLocal);
        // Counting stops once there are more QNames than the unit has types.
        if (static_cast<int>(names.size()) > m_nTypeCount)
            return 1;
        names.push_back({std::string(p, pszColon - p), std::string(pszLocal, pszEnd - pszLocal)});
        p = *pszEnd == ' ' ? pszEnd + 1 : pszEnd;
    }
    if (static_cast<int>(names.size()) != m_nTypeCount)
        return 1;
    for (const QName& name : names)
    {
        if (m_nTypeNamespaceCount > 0 && name.prefix != m_strTypePrefix)
            return 1;
        if (m_nTypeCount <= 0 || m_vecTypes.empty() || name.local != m_vecTypes[0])
            return 1;
    }
    return 0;
}

int CDiscoverProbe::VerifyScopes(const char* pszText)
{
    if (*pszText == '\0')
        return 0;
    // Words split at every space; a leading space or two in a row make empty words.
    std::vector<std::string> words;
    std::string word;
    for (const char* p = pszText; *p != '\0'; p++)
    {
        if (*p == ' ')
        {
            // More words than the unit has scopes fail whatever they hold.
            if (static_cast<int>(words.size()) >= m_nScopeCount)
                return 1;
            words.push_back(word);
            word.clear();
        }
        else
        {
            word.push_back(*p);
            if (p[1] == '\0')
                words.push_back(word);
        }
    }
    if (!words.empty() && static_cast<int>(words.size()) != m_nScopeCount)
        return 1;
    for (const std::string& w : words)
    {
        bool bMatched = false;
        for (const std::string& scope : m_vecScopes)
        {
            if (scope == w || (scope.size() > w.size() && scope.compare(0, w.size(), w) == 0 && scope[w.size()] == '/'))
            {
                bMatched = true;
                break;
            }
        }
        if (!bMatched)
            return 1;
    }
    return 0;
}
