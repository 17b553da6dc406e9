// The poll reply's reader.
#include "AutoUpdateHttpUpdates.h"

#include <cstring>

namespace
{

// Every "an" of the element must be the request id; an element without one is accepted.
bool RequestIdsMatch(CAutoUpdateHttpRequest& request, const XML_Char** atts,
                     int (CAutoUpdateHttpRequest::*pValid)(const char*))
{
    // The scan runs on after a mismatch, and one foreign id is enough to refuse the element. A
    // matching "an" before it has by then set the seen byte, which is why the caller resets that
    // byte on refusal.
    bool bAll = true;
    for (int i = 0; atts[i] != nullptr; i += 2)
        if (strncmp(atts[i], "an", 2) == 0 && (request.*pValid)(atts[i + 1]) == 0)
            bAll = false;
    return bAll;
}

} // namespace

void CAutoUpdateHttpUpdates::startElement(const XML_Char* name, const XML_Char** atts)
{
    if (m_bStop != 0 || m_pRequest == nullptr)
        return;
    CAutoUpdateHttpRequest& request = *m_pRequest;
    if (strncmp(name, "utt", 3) == 0)
    {
        // Only the first accepted element of a kind counts; the seen byte is set by the check.
        if (request.m_bUttSeen != 0)
            return;
        if (!RequestIdsMatch(request, atts, &CAutoUpdateHttpRequest::ValidUttRequestId))
        {
            request.m_bUttSeen = 0;
            return;
        }
        // An element without an "an" never reaches the id check, so its seen byte has to be set
        // here.
        request.m_bUttSeen = 1;
        request.UseUttEntry(atts);
    }
    else if (strncmp(name, "fdt", 3) == 0)
    {
        if (request.m_bFdtSeen != 0)
            return;
        if (!RequestIdsMatch(request, atts, &CAutoUpdateHttpRequest::ValidFdtRequestId))
        {
            request.m_bFdtSeen = 0;
            return;
        }
        // GotUpdateRequest reports an offer once this byte and the one of "utt" are both set, in
        // either order.
        request.m_bFdtSeen = 1;
        request.UseFdtEntry(atts);
    }
    else if (strncmp(name, "uop", 3) == 0)
    {
        if (request.m_bUopSeen != 0)
            return;
        if (!RequestIdsMatch(request, atts, &CAutoUpdateHttpRequest::ValidUopRequestId))
        {
            request.m_bUopSeen = 0;
            return;
        }
        request.m_bUopSeen = 1;
        request.UseUopEntry(atts);
    }
    else if (strncmp(name, "clt", 3) == 0)
        request.UseCltEntry(atts);
}

int CAutoUpdateHttpUpdates::Parse(const char* szText, CAutoUpdateHttpRequest* pRequest)
{
    if (szText == nullptr || szText[0] == '\0' || pRequest == nullptr)
        return 0;
    m_pRequest = pRequest;
    pRequest->Clear();
    m_bStop = 0;
    XML_Reset();
    // The result is not examined: what the start tags delivered before an error stays in the
    // request.
    XML_Parse(mParser, szText, static_cast<int>(strlen(szText)), 0);
    // m_pRequest still points at the caller's request after the return; the stop byte keeps a
    // later callback from writing through it.
    m_bStop = 1;
    return 0;
}
