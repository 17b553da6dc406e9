// Fuzzes the update client's side of its exchanges with the update service: the handler's own
// exchanges run in a kernel thread (through the TCP client module, whose connections reach a
// service in memory) and every reply comes from the input, in any number of segments: the status
// line and header (lengths, token, signature, chunk hash, percentage), the SecurityInit key, the
// poll reply's XML, and the chunks of an offered image, whose hashes, the whole image's hash and
// the ELF check follow. With security on, replies are checked against the service's key: the
// harness holds that key and signs where a reply says "@SIGN@" (net_fuzz.h lists the marks it
// fills in), so that signed replies reach the parsing behind the check.
//
// Input: a flag byte, then the service's replies (connections separated by "<<CONN>>", segments
// by "<<SEG>>"). Flags: bits 0-1 the exchanges (0 SecurityInit, Poll, download; 1 Poll and
// download with the key set beforehand; 2 one GetFileChunk; 3 StartSession), bit 2 security on
// (for 1-3: the controller's key and the harness's service key are in place beforehand).
// Checks: every text field stays terminated within its size, lengths within their buffers, the
// requests are well formed, and shared buffer 1 and the pool are given back.
#include "AutoUpdateHttpHandler.h"
#include "net_fuzz.h"
#include "startup.h"

namespace
{

using netfuzz::Bytes;

const char kServiceUrl[] = "http://127.0.0.77/httphandler/service.ashx";

struct Setup
{
    netfuzz::MemoryPeer service;
    bool initialised = false;
};

bool Terminated(const char* p, size_t size)
{
    return strnlen(p, size) < size;
}

// The handler as a first pass finds it.
void Reset(CAutoUpdateHttpHandler& h, CAutoUpdateHttpContext& context)
{
    h.m_bSecurityOn = 0;
    h.m_bSecurityInitNeeded = 1;
    h.m_bSessionNeeded = 1;
    std::memset(h.m_szToken, 0, sizeof h.m_szToken);
    std::strncpy(h.m_szToken, AU_DEFAULT_TOKEN, sizeof h.m_szToken - 1);
    std::memset(h.m_szSignature, 0, sizeof h.m_szSignature);
    std::memset(h.m_szPercent, 0, sizeof h.m_szPercent);
    h.m_Request = CAutoUpdateHttpRequest();
    h.SetFirmwareUsed(FIRMWARE_PART_NUMBER);
    h.m_Schedules = CAutoUpdateSchedules();
    h.m_dwReceived = 0;
    h.m_bOnCard = 0;
    h.m_pImage = nullptr;
    h.m_bCommitReady = 0;
    h.m_bDownloading = 0;
    h.m_dwFirmwareRow = 0;
    h.m_bBodyPhase = 0;
    h.m_bReplyRefused = 0;
    h.m_bHeaderRefused = 0;
    // No token taken yet: a token an earlier input's reply carried is no played-back one.
    std::memset(h.m_SeenTokens, 0, sizeof h.m_SeenTokens);
    h.m_dwSeenTokens = 0;
    h.m_Security.DefinePublicKey(netfuzz::kServicePublicKeyXml);
    context.m_Metrics = CAutoUpdateHttpMetrics();
}

// A download offered by the poll, as the pass runs it, with the time allowed cut to a little more
// than has passed of it already (a long allowance would retry a silent service for hours, each
// retry a signature).
void Download(CAutoUpdateHttpHandler& h)
{
    if (h.m_Request.GotUpdateRequest() == 0)
        return;
    struct tm now;
    std::memset(&now, 0, sizeof now);
    g_Peripheral.m_Clock.GetLocalTime(&now);
    const int64_t elapsed = CClock::ConvertStructToSeconds(&now) - h.m_Request.GetTodaysStartTimestamp(&now);
    if (elapsed >= 0 && static_cast<uint64_t>(elapsed) + 2 < h.m_Request.m_dwUpdateDuration)
        h.m_Request.m_dwUpdateDuration = static_cast<uint32_t>(elapsed + 2);
    char szName[AU_FILE_HASH_SIZE];
    h.m_Request.GetFileHashName(szName, sizeof szName);
    FUZZ_CHECK(Terminated(szName, sizeof szName));
    const int got = h.DoHttpGetFile(szName);
    netfuzz::Trace("download %d: %u of %u bytes\n", got, h.m_dwReceived, h.m_Request.m_dwFileSize);
    if (got != 0)
    {
        // Whole and checked: the commit would follow; the harness gives the image back.
        FUZZ_CHECK(h.m_pImage != nullptr && h.m_bCommitReady != 0);
        FUZZ_CHECK(h.m_dwReceived == h.m_Request.m_dwFileSize);
        FUZZ_CHECK(CAutoUpdateHttpHandler::DoConfirmFirmwareFile(h.m_pImage, h.m_dwReceived) == 1);
        h.m_bCommitReady = 0;
        h.ReleaseImage();
    }
    FUZZ_CHECK(h.m_pImage == nullptr);
}

void CheckFields(const CAutoUpdateHttpHandler& h)
{
    FUZZ_CHECK(Terminated(h.m_szToken, sizeof h.m_szToken));
    FUZZ_CHECK(Terminated(h.m_szSignature, sizeof h.m_szSignature));
    FUZZ_CHECK(Terminated(h.m_szChunkHash, sizeof h.m_szChunkHash));
    FUZZ_CHECK(Terminated(h.m_szPercent, sizeof h.m_szPercent));
    FUZZ_CHECK(h.m_dwHeaderLength <= AU_REPLY_HEADER_SIZE);
    FUZZ_CHECK(h.m_dwContentLength <= AU_REPLY_BODY_SIZE);
    const CAutoUpdateHttpRequest& r = h.m_Request;
    FUZZ_CHECK(Terminated(r.m_szRequestId, sizeof r.m_szRequestId));
    FUZZ_CHECK(Terminated(r.m_szFileName, sizeof r.m_szFileName));
    FUZZ_CHECK(Terminated(r.m_szFileHash, sizeof r.m_szFileHash));
    FUZZ_CHECK(Terminated(r.m_szStartTime, sizeof r.m_szStartTime));
    FUZZ_CHECK(Terminated(h.m_Schedules.m_Entry.m_szImageName, sizeof h.m_Schedules.m_Entry.m_szImageName));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = []
    {
        netfuzz::Start();
        auto* setup = new Setup;
        setup->service.Install();
        CAutoUpdateHttpContext& context = g_WebClientManager.m_AutoUpdateHttpContext;
        context.UseServerURL(kServiceUrl);
        context.UseServerPort(80);
        context.UseDataCollectorId("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
        return setup;
    }();
    if (size < 1 || size > 65536)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    const int scenario = flags & 3;
    const bool security = (flags & 4) != 0;
    CAutoUpdateHttpHandler& h = g_WebClientManager.m_AutoUpdateHttpHandler;
    CAutoUpdateHttpContext& context = g_WebClientManager.m_AutoUpdateHttpContext;
    Reset(h, context);
    s->service.Script(netfuzz::ServiceReplies(data + 1, size - 1, AU_DEFAULT_TOKEN));

    const bool ended = netfuzz::Run(
        [&]
        {
            if (!s->initialised)
            {
                FUZZ_CHECK(h.Initialize(&context) == 1);
                s->initialised = true;
            }
            if (scenario != 0 && security)
            {
                h.m_Security.DefinePrivateKey();
                h.m_bSecurityOn = static_cast<uint8_t>(h.m_Security.GetSecurityEnabled());
                FUZZ_CHECK(h.m_bSecurityOn == 1);
                h.m_bSecurityInitNeeded = 0;
            }
            switch (scenario)
            {
            case 0:
                h.DoHttpSecurityInit();
                [[fallthrough]];
            case 1:
            {
                const int polled = h.DoHttpPoll(true);
                netfuzz::Trace("security %d poll %d update %d\n", h.m_bSecurityOn, polled,
                               h.m_Request.GotUpdateRequest());
                if (polled != 0)
                    Download(h);
                break;
            }
            case 2:
                h.m_Request.m_dwFileId = 7;
                h.DoHttpGetFileChunk();
                break;
            default:
                h.DoHttpStartSession();
                break;
            }
        },
        1000000, [&] { return s->service.Step(); });
    FUZZ_CHECK(ended);
    s->service.Step();
    CheckFields(h);
    for (const netfuzz::MemoryConnection& c : s->service.Connections())
    {
        const std::string request = netfuzz::Text(c.received);
        FUZZ_CHECK(request.rfind(std::string("POST ") + kServiceUrl + " HTTP/1.0\r\nAction: ", 0) == 0);
        FUZZ_CHECK(request.find("\r\n\r\n") != std::string::npos);
    }
    s->service.Script({});
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
