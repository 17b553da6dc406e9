// Fuzzes the diagnostics client's side of its exchanges with the diagnostics service: the client's
// own task pass (poll, acknowledgements, value upload, file list, file uploads) and its connect
// sequence (SecurityInit, StartSession, GetConfig) run in a kernel thread, through the TCP client
// module, against a service in memory whose every reply comes from the input in any number of
// segments: header (status, lengths, change flag, file-list version, poll interval), the
// SecurityInit key, the poll reply's command schedule and the file list. The schedule's read
// commands then drive the value upload and its write commands the acknowledgements, both through
// the diagnostic value access. With security on, requests are signed with the controller's key and
// the harness's service key is in place; replies may carry the service's signature ("@SIGN@",
// filled in by the harness, see net_fuzz.h).
//
// Input: a flag byte, then the service's replies (connections separated by "<<CONN>>", segments
// by "<<SEG>>"). Flags: bit 0 the connect sequence first, bit 1 a poll, bit 2 a value upload of
// the whole schedule, bit 3 a file list (and its uploads), bit 4 security on beforehand. Checks:
// texts stay terminated within their fields, counts and lengths within their tables and buffers,
// requests are well formed, and the pool is whole again.
#include "HttpDiagAppLayer.h"
#include "net_fuzz.h"

namespace
{

using netfuzz::Bytes;

const char kServiceUrl[] = "http://127.0.0.88/FynService/Diagnostics.mrvx";

bool Terminated(const char* p, size_t size)
{
    return strnlen(p, size) < size;
}

// The replies of a service that lets the client in (security off): SecurityInit and GetConfig.
std::vector<std::vector<Bytes>> Welcome()
{
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return {{Bytes(ok.begin(), ok.end())}, {Bytes(ok.begin(), ok.end())}};
}

// The client as the connected task finds it after its first connection.
void Reset(CHttpDiagAppLayer& c, bool security)
{
    c.m_bSecurityEnabled = 0;
    c.m_bRestartSession = 0;
    std::memset(c.m_szCallAuthorization, 0, sizeof c.m_szCallAuthorization);
    std::strcpy(c.m_szCallAuthorization, DIAG_DEFAULT_TOKEN);
    c.m_dwChangeFlag = 0;
    c.m_dwFileListVersion = 0;
    c.m_dwPollPeriod = DIAG_DEFAULT_POLL_PERIOD;
    c.m_ScheduleMngr.ClearAllEntries();
    c.m_ScheduleMngr.m_dwUploadCountdown = 300;
    c.m_ScheduleMngr.m_dwUploadInterval = 300;
    c.m_ScratchEntry.ClearEntry();
    c.m_ScratchEntry.m_dwPT = 0;
    c.m_UploadList.Reset();
    c.m_bResetPending = 0;
    c.m_bSendRequestDataset = 1;
    c.m_wDueCount = 0;
    c.m_wStatusFlags = 0;
    c.m_byParseMode = DIAG_PARSE_POLL_REPLY;
    c.m_bIntervalFromReply = 0;
    std::memset(c.m_szStatus, 0, sizeof c.m_szStatus);
    std::strcpy(c.m_szStatus, "Pending...");
    c.m_Security.DefinePublicKey(netfuzz::kServicePublicKeyXml);
    if (security)
    {
        c.m_Security.DefinePrivateKey();
        c.m_bSecurityEnabled = static_cast<uint8_t>(c.m_Security.GetSecurityEnabled());
        FUZZ_CHECK(c.m_bSecurityEnabled == 1);
    }
}

void CheckFields(const CHttpDiagAppLayer& c)
{
    FUZZ_CHECK(Terminated(c.m_szCallAuthorization, sizeof c.m_szCallAuthorization));
    FUZZ_CHECK(Terminated(c.m_szHost, sizeof c.m_szHost));
    FUZZ_CHECK(Terminated(c.m_szStatus, sizeof c.m_szStatus));
    FUZZ_CHECK(Terminated(c.m_szSignature, sizeof c.m_szSignature));
    FUZZ_CHECK(c.m_dwReplyHeaderLength <= DIAG_REPLY_HEADER_SIZE);
    FUZZ_CHECK(c.m_dwReplyBodyLength <= DIAG_REPLY_BODY_SIZE);
    FUZZ_CHECK(c.m_ScheduleMngr.m_wCount <= DIAG_SCHEDULE_MAX_ENTRIES);
    for (unsigned i = 0; i < c.m_ScheduleMngr.m_wCount; i++)
        FUZZ_CHECK(Terminated(c.m_ScheduleMngr.m_Entries[i].m_szPRMS,
                              sizeof c.m_ScheduleMngr.m_Entries[i].m_szPRMS));
    FUZZ_CHECK(c.m_UploadList.m_nCount >= 0 && c.m_UploadList.m_nCount <= ULVO_FILE_ENTRIES);
    for (int i = 0; i < c.m_UploadList.m_nCount; i++)
        FUZZ_CHECK(
            Terminated(c.m_UploadList.m_Entries[i].m_szName, sizeof c.m_UploadList.m_Entries[i].m_szName));
}

struct Setup
{
    netfuzz::MemoryPeer service;
    alignas(8) uint8_t stack[DIAG_THREAD_STACK];
};

Setup* Prepare()
{
    netfuzz::Start();
    auto* s = new Setup;
    s->service.Install();
    CHttpDiagAppLayer& c = g_WebClientManager.m_HttpDiagAppLayer;
    c.SetServerURL(kServiceUrl);
    c.SetGUID("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    // The client's objects without its thread and timer: the harness runs its task itself.
    c.m_bEnabled = 0;
    c.SetMemArea(s->stack);
    FUZZ_CHECK(netfuzz::Run(
        [&]
        {
            g_WebClientManager.Init_DiagHttp_Mutex();
            tx_mutex_create(&g_SystemManager.m_DirectoryFileMutex, const_cast<CHAR*>("DirectoryFileMutex"),
                            TX_INHERIT);
            FUZZ_CHECK(c.Initialize(nullptr, nullptr) == 1);
            FUZZ_CHECK(tx_event_flags_create(&c.m_EventFlags, const_cast<CHAR*>("DIAG_EVENT_FLAGS")) ==
                       TX_SUCCESS);
        },
        1000));
    // The first pass connects (security off), so that later passes do their work.
    s->service.Script(Welcome());
    FUZZ_CHECK(netfuzz::Run([&] { c.Task(); }, 100000, [&] { return s->service.Step(); }));
    s->service.Script({});
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = Prepare();
    if (size < 1 || size > 65536)
        return 0;
    netfuzz::NewInput();
    const uint8_t flags = data[0];
    CHttpDiagAppLayer& c = g_WebClientManager.m_HttpDiagAppLayer;
    Reset(c, (flags & 0x10) != 0);
    s->service.Script(netfuzz::ServiceReplies(data + 1, size - 1, DIAG_DEFAULT_TOKEN));

    const netfuzz::Outcome outcome = netfuzz::RunJob(
        [&]
        {
            ULONG dwActual = 0;
            tx_event_flags_get(&c.m_EventFlags, 0xFFFFFFFFul, TX_OR_CLEAR, &dwActual, TX_NO_WAIT);
            if (flags & 1)
            {
                if (c.DoAddressQuery() != 0 && c.SecurityInit() != 0 && c.StartSession() != 0)
                    c.GetConfig();
            }
            if (flags & 2)
            {
                tx_event_flags_set(&c.m_EventFlags, DIAG_EVENT_POLL, TX_OR);
                c.Task();
            }
            // The schedule the poll left, all due at once, as the timer hands it over.
            if (flags & 4)
            {
                c.m_ScheduleMngr.m_dwUploadCountdown = 0;
                c.CheckSchedule();
                tx_event_flags_set(&c.m_EventFlags, DIAG_EVENT_UPLOAD_DATA, TX_OR);
            }
            if (flags & 8)
                tx_event_flags_set(&c.m_EventFlags, DIAG_EVENT_FILE_LIST, TX_OR);
            if (flags & 12)
                c.Task();
        },
        1000000, [&] { return s->service.Step(); });
    // A commanded reset restarts the controller; anything else must come back.
    FUZZ_CHECK(outcome != netfuzz::Outcome::Hung);
    if (outcome == netfuzz::Outcome::Restarted)
        c.m_bBusy = 0;
    s->service.Step();
    netfuzz::Trace("outcome %d security %d schedule %u files %d connections %zu status %s\n",
                   static_cast<int>(outcome), c.m_bSecurityEnabled, c.m_ScheduleMngr.m_wCount,
                   c.m_UploadList.m_nCount, s->service.Connections().size(), c.m_szStatus);
    CheckFields(c);
    for (const netfuzz::MemoryConnection& conn : s->service.Connections())
    {
        const std::string request = netfuzz::Text(conn.received);
        FUZZ_CHECK(request.rfind(std::string("POST ") + kServiceUrl + " HTTP/1.0\r\nDataCollectorId: ", 0) ==
                   0);
        FUZZ_CHECK(request.find("\r\n\r\n") != std::string::npos);
    }
    s->service.Script({});
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
