// The update client's engine: thread, timer, the pass and the exchanges with the service.
#include "AutoUpdateHttpHandler.h"

#include "Managers.h"
#include "MonitorAppLayer.h"
#include "base64.h"
#include "card_files.h"
#include "md5.h"
#include "mon_services.h"
#include "own_flash_files.h"
#include "shared_buffers.h"
#include "startup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Keeps the controller's firmware up to date from a thread of its own: each due pass polls the
// service, fetches an offered image in chunks, checks it, stores it in flash and asks for a reset.
// Every exchange builds its text in one request buffer and sends it, then waits on an event flag
// while the TCP callback fills the reply buffers; the header parser then takes the token and
// hashes from them. Since these buffers are shared, one exchange must end before the next begins.
// The parameterless Initialize comes first, then Run; the connection itself is set up inside the
// first pass.
CAutoUpdateHttpHandler* ptrAutoUpdateHttpHandler = nullptr;

namespace
{

// Both names go out as Hash-Alg and Hash-Enc and describe what HashText and CalculateFileHash
// produce. Chunk and image checks compare these texts directly, so a change here needs the same
// change there.
const char kHashAlg[] = "MD5";
const char kHashEnc[] = "Base64";

// The boot monitor's address text, or "0.0.0.0" when it has none.
const char* PrivateIP()
{
    const char* szAddress = mon_getenv("IPADD");
    return (szAddress != nullptr && szAddress[0] != '\0') ? szAddress : "0.0.0.0";
}

// Case-blind comparison of a line's start with a name.
bool LineIs(const uint8_t* pLine, uint32_t dwRemaining, const char* szName)
{
    // Asks for one byte beyond the name, so the comparison cannot run past the end of the reply.
    // Only the start of the line is compared; what follows the name is left to the caller.
    const size_t n = strlen(szName);
    if (dwRemaining < n + 1)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(pLine[i]) != tolower(static_cast<unsigned char>(szName[i])))
            return false;
    return true;
}

} // namespace

CAutoUpdateHttpHandler::CAutoUpdateHttpHandler()
    : m_pContext(nullptr), m_bInitialized(0), m_nCountdown(0), m_dwReceived(0), m_bOnCard(0),
      m_pImage(nullptr), m_dwImageMemory(0), m_bCommitReady(0), m_bSecurityOn(0), m_bSecurityInitNeeded(1),
      m_bSessionNeeded(1), m_dwContentLength(0), m_dwHeaderLength(0), m_dwRequestBodyLength(0),
      m_dwBodyReceived(0), m_bDownloading(0), m_dwFirmwareRow(AU_NO_FIRMWARE_ROW), m_bBodyPhase(0),
      m_bReplyRefused(0), m_bFirstPass(1), m_bHeaderRefused(0), m_dwSeenTokens(0), m_pStack(nullptr),
      m_pIp(nullptr), m_pPool(nullptr)
{
    memset(m_SeenTokens, 0, sizeof m_SeenTokens);
    memset(&m_Thread, 0, sizeof m_Thread);
    memset(&m_Timer, 0, sizeof m_Timer);
    // The zeroed group id matters later: Initialize(pContext) reads an id of 0 as a group not
    // created yet.
    memset(&m_EventFlags, 0, sizeof m_EventFlags);
    memset(&m_TcpClient, 0, sizeof m_TcpClient);
    memset(m_szPercent, 0, sizeof m_szPercent);
    memset(m_szToken, 0, sizeof m_szToken);
    // Until a reply brings another token, requests are signed with this default one. The copy
    // stops one byte short, so the zeroed last byte still ends the text.
    strncpy(m_szToken, AU_DEFAULT_TOKEN, sizeof m_szToken - 1);
    memset(m_szSignature, 0, sizeof m_szSignature);
    memset(m_szRequest, 0, sizeof m_szRequest);
    memset(m_szRequestBody, 0, sizeof m_szRequestBody);
    memset(m_ReplyBody, 0, sizeof m_ReplyBody);
    memset(m_ReplyHeader, 0, sizeof m_ReplyHeader);
    memset(m_szChunkHash, 0, sizeof m_szChunkHash);
    memset(m_szImageHash, 0, sizeof m_szImageHash);
    memset(m_szExeName, 0, sizeof m_szExeName);
    // HandleHttpResponse gets no object from the TCP client and finds the handler through this
    // pointer.
    ptrAutoUpdateHttpHandler = this;
}

// Creates the thread suspended and the timer inactive, so nothing runs before Run. The stack is
// allocated once and kept for another try when a creation fails. The result is also 0 when the
// part number has no row in the firmware table.
int CAutoUpdateHttpHandler::Initialize()
{
    if (m_pStack == nullptr)
        m_pStack = malloc(AU_THREAD_STACK);
    if (m_pStack == nullptr ||
        tx_thread_create(&m_Thread, const_cast<CHAR*>("AU WebServices Task"), AutoUpdaterThreadFunction,
                         reinterpret_cast<ULONG_PTR>(this), m_pStack, AU_THREAD_STACK, AU_THREAD_PRIORITY,
                         AU_THREAD_PRIORITY, TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
        return 0;
    if (tx_timer_create(&m_Timer, const_cast<CHAR*>("AU WS Timer"), AutoUpdaterTimerFunction,
                        reinterpret_cast<ULONG_PTR>(this), AU_TIMER_TICKS, AU_TIMER_TICKS,
                        TX_NO_ACTIVATE) != TX_SUCCESS)
        return 0;
    return SetFirmwareUsed(FIRMWARE_PART_NUMBER);
}

// Finds the table row of the running part number and takes its type name as the request id, which
// every poll body built later carries. Without a matching row the update client is switched off
// and the row stays as it was.
int CAutoUpdateHttpHandler::SetFirmwareUsed(const char* szPartNumber)
{
    for (uint32_t i = 0; i < AU_FIRMWARE_ROWS; i++)
        if (strcmp(g_SupportedAUFirmware[i].szPartNumber, szPartNumber) == 0)
        {
            m_dwFirmwareRow = i;
            m_Request.UseRequestId(g_SupportedAUFirmware[i].szTypeName);
            return 1;
        }
    g_WebClientManager.m_bUpdateClientEnabled = 0;
    return 0;
}

void CAutoUpdateHttpHandler::Run()
{
    tx_thread_resume(&m_Thread);
}

// The thread starts the timer itself, so the countdown cannot run before there is a thread to use
// it. It sleeps ahead of each pass, so even the first one comes AU_PASS_TICKS after Run.
void CAutoUpdateHttpHandler::AutoUpdaterThreadFunction(ULONG_PTR dwInput)
{
    CAutoUpdateHttpHandler* pHandler = reinterpret_cast<CAutoUpdateHttpHandler*>(dwInput);
    tx_timer_activate(&pHandler->m_Timer);
    for (;;)
    {
        tx_thread_sleep(AU_PASS_TICKS);
        pHandler->Task(&g_WebClientManager.m_AutoUpdateHttpContext);
    }
}

void CAutoUpdateHttpHandler::AutoUpdaterTimerFunction(ULONG_PTR dwInput)
{
    reinterpret_cast<CAutoUpdateHttpHandler*>(dwInput)->TaskTiming();
}

// Runs on each timer expiry and takes AU_TIMER_SECONDS off a countdown that is still positive. It
// may land below zero when the interval is no multiple of the step; Task treats zero and less
// alike as due.
void CAutoUpdateHttpHandler::TaskTiming()
{
    if (m_nCountdown >= 1)
        m_nCountdown = m_nCountdown - AU_TIMER_SECONDS;
}

// Sets up the connection on the first pass and returns 1 at once after that. When the event flags
// cannot be created the context is dropped again and m_bInitialized stays 0, so the exchanges
// refuse to run and a later pass tries once more.
int CAutoUpdateHttpHandler::Initialize(CAutoUpdateHttpContext* pContext)
{
    if (m_bInitialized != 0)
        return 1;
    m_pContext = pContext;
    // A stack or packet pool set in the handler takes precedence; otherwise those of g_Enet serve.
    tcp_client_initialize(&m_TcpClient, m_pIp != nullptr ? m_pIp : &g_Enet.m_IP, 0,
                          m_pPool != nullptr ? m_pPool : &g_Enet.m_PacketPool, HandleHttpResponse);
    if (m_EventFlags.tx_event_flags_group_id == 0 &&
        tx_event_flags_create(&m_EventFlags, const_cast<CHAR*>("AutoUpdate Http Handler Event Flags")) !=
            TX_SUCCESS)
    {
        m_pContext = nullptr;
        return 0;
    }
    // The result is left aside on purpose of the flow: a failed look-up does not stop the set-up,
    // since DoHttpExchange resolves again whenever the TCP client reports a negative status after
    // a send.
    ResolveAddress();
    m_bInitialized = 1;
    return 1;
}

// The TCP client gets a new target only after the look-up worked; a failed one leaves the target
// configured before.
int CAutoUpdateHttpHandler::ResolveAddress()
{
    if (m_pContext == nullptr || m_pContext->UseDNS() == 0)
        return 0;
    tcp_client_configure(&m_TcpClient, 1700, m_pContext->GetServerIPAddress(), m_pContext->GetServerPort());
    return 1;
}

// One pass of the engine. Each way out after the countdown test loads the countdown with the
// current poll interval, so a failure waits as long as a success before the next poll. A new exit
// must do the same, or the next wake-up of the thread polls again at once.
void CAutoUpdateHttpHandler::Task(CAutoUpdateHttpContext* pContext)
{
    CAutoUpdateHttpMetrics& metrics = pContext->m_Metrics;
    CClock& clock = g_Peripheral.m_Clock;
    // Stamped ahead of the countdown test, so it moves on with every wake-up of the thread, also
    // when no poll is due.
    metrics.m_dwLastActivity = clock.GetGMTime();
    if (m_bFirstPass != 0)
    {
        m_bFirstPass = 0;
        m_nCountdown = 0;
    }
    else if (m_nCountdown > 0)
        return;
    if (m_bInitialized == 0)
    {
        m_bInitialized = static_cast<uint8_t>(Initialize(pContext));
        m_nCountdown = 0;
    }
    // A failed exchange leaves the need standing and the next due pass repeats it. The poll below
    // is made in this pass all the same.
    if (m_bSecurityInitNeeded != 0)
    {
        if (DoHttpSecurityInit() != 0)
            m_bSecurityInitNeeded = 0;
        else
            metrics.m_dwSecurityErrors++;
    }
    if (DoHttpPoll(true) == 0)
    {
        metrics.m_dwPollErrors++;
        // A failed poll drops the service's own interval: with 600 seconds in use, the next try
        // comes after the default 300, and the service's value returns with a later reply.
        metrics.UsePollInterval(AU_DEFAULT_POLL_INTERVAL);
        m_Request.m_nPollInterval = 0; // the next interval received counts as a change
        m_nCountdown = static_cast<int32_t>(metrics.m_dwPollInterval);
        return;
    }
    metrics.m_dwLastPoll = clock.GetGMTime();
    int32_t nMinutes = 0;
    // The service gives minutes and the countdown wants seconds: 5 becomes 300, while 0 or a
    // negative number becomes 60, so the client cannot be made to poll without a pause.
    if (m_Request.GotCltPollInterval(&nMinutes) != 0)
        metrics.UsePollInterval(nMinutes >= 1 ? static_cast<uint32_t>(nMinutes) * 60 : 60);
    if (m_Schedules.CheckForFirmwareUpdateRequestPending() == 0)
    {
        // Nothing waits for a window: no partial download is worth keeping.
        if (m_Schedules.IsPending() == 0 && g_SystemManager.IsCardReady() != 0)
            ClearDirectory(AU_DOWNLOAD_FOLDER);
        m_nCountdown = static_cast<int32_t>(metrics.m_dwPollInterval);
        return;
    }
    // Taken off the schedule before the download starts, so a further attempt after a failure has
    // to come from a later poll.
    m_Schedules.ClearPending();
    char szName[AU_FILE_HASH_SIZE];
    // This one name serves for the part file on the card, for its resume in DoHttpGetFile and for
    // its removal after a failed commit.
    m_Request.GetFileHashName(szName, sizeof szName);
    if (DoHttpGetFile(szName) == 0)
    {
        metrics.m_dwDownloadErrors++;
        m_nCountdown = static_cast<int32_t>(metrics.m_dwPollInterval);
        return;
    }
    // The image is whole and checked, in the handler's own memory: tell the service, then store it.
    if (DoHttpPoll(false) == 0)
    {
        // An image the service could not be told about is not stored. Only the copy in memory
        // goes; a file on the card stays, and if the same image is offered again DoHttpGetFile
        // finds it whole and asks for no chunk.
        metrics.m_dwPollErrors++;
        m_bCommitReady = 0;
        ReleaseImage();
        m_nCountdown = static_cast<int32_t>(metrics.m_dwPollInterval);
        return;
    }
    metrics.m_dwLastPoll = clock.GetGMTime();
    if (m_Request.GotCltPollInterval(&nMinutes) != 0)
        metrics.UsePollInterval(nMinutes >= 1 ? static_cast<uint32_t>(nMinutes) * 60 : 60);
    if (DoCommitFile() == 0)
    {
        metrics.m_dwUpdateErrors++;
        if (m_bOnCard != 0 && g_SystemManager.IsCardReady() != 0 && SetDirectory(AU_DOWNLOAD_FOLDER) == 0)
        {
            if (RemoveFile(szName) == 0)
                ip_printf("REMOVED FILE\r\n");
            // SetDirectory left the download folder as this thread's local path. Without the
            // clearing, later card work with relative names would start in that folder.
            fx_directory_local_path_clear(&g_FileSystem_SD.m_Media);
        }
    }
    m_nCountdown = static_cast<int32_t>(metrics.m_dwPollInterval);
}

// Called after a failed exchange. With security off the need for a session is dropped; with
// security on the flag is left as the caller set it.
void CAutoUpdateHttpHandler::DoEnableRestartSession()
{
    if (m_bSecurityOn == 0)
        m_bSessionNeeded = 0;
}

// Exchanges keys: the text from GetPrivateKey goes out as the request body and the reply's body
// goes to DefinePublicKey. GetSecurityEnabled then decides whether later requests carry a token
// and signature and whether later replies must be signed. When no key text is had, the request
// still goes out with a Content-Length of 0.
int CAutoUpdateHttpHandler::DoHttpSecurityInit()
{
    if (m_bInitialized == 0)
        return 0;
    m_dwRequestBodyLength = 0;
    memset(m_szRequestBody, 0, sizeof m_szRequestBody);
    m_Security.DefinePrivateKey();
    int nLength = 0;
    if (m_Security.GetPrivateKey(m_szRequestBody, &nLength) != 0 && nLength > 0)
        m_dwRequestBodyLength = static_cast<uint32_t>(nLength);
    const int nRequest = BuildSecurityInitRequest();
    if (DoHttpExchange(m_szRequest, nRequest) == 0 || DoHttpParseResponseHeader() == 0)
        return 0;
    m_Security.DefinePublicKey(reinterpret_cast<const char*>(m_ReplyBody));
    m_bSecurityOn = static_cast<uint8_t>(m_Security.GetSecurityEnabled() != 0 ? 1 : 0);
    if (m_bSecurityOn != 0)
        m_bSessionNeeded = 1;
    return 1;
}

// The deployed client never owes a session when it polls (the pass clears the need whenever
// security is on), so this request is built but not sent by the pass.
int CAutoUpdateHttpHandler::DoHttpStartSession()
{
    if (m_bInitialized == 0)
        return 0;
    m_dwRequestBodyLength = 0;
    // A signature that cannot be computed becomes an empty header value; the request is sent
    // nevertheless and the service has to judge it. DoHttpPoll and DoHttpGetFileChunk do the same.
    if (m_Security.ComputeSignature(m_szToken, m_szSignature) == 0)
        m_szSignature[0] = '\0';
    const int nRequest = BuildStartSessionRequest();
    if (DoHttpExchange(m_szRequest, nRequest) == 0 || DoHttpParseResponseHeader() == 0)
    {
        DoEnableRestartSession();
        return 0;
    }
    m_bSessionNeeded = 0;
    return 1;
}

// Sends the poll and, with bParse, reads the offer from the reply into m_Request and hands it to
// the schedules. The poll before a commit passes false: its reply must not replace the offer whose
// file name the commit still uses.
int CAutoUpdateHttpHandler::DoHttpPoll(bool bParse)
{
    if (m_bInitialized == 0)
        return 0;
    if (m_bSecurityOn != 0)
    {
        m_bSessionNeeded = 0;
        if (m_Security.ComputeSignature(m_szToken, m_szSignature) == 0)
            m_szSignature[0] = '\0';
    }
    // A body that cannot be built does not stop the poll: text and length are both empty then, and
    // the request goes out with a Content-Length of 0.
    BuildHttpPollXml();
    const int nRequest = BuildPollRequest();
    if (DoHttpExchange(m_szRequest, nRequest) == 0 || DoHttpParseResponseHeader() == 0)
    {
        DoEnableRestartSession();
        return 0;
    }
    m_bSessionNeeded = 0;
    if (bParse)
    {
        m_Parser.Parse(reinterpret_cast<const char*>(m_ReplyBody), &m_Request);
        // The image that runs already is not fetched and stored again: a service that keeps
        // offering it would otherwise restart the controller at every pass.
        if (OffersRunningImage() != 0)
            m_Schedules.ClearPending();
        else
            m_Schedules.CheckForFirmwareUpdateRequest(m_Request);
    }
    return 1;
}

// Compares the offered hash with the one sent in our own poll, as exact text. While the own hash
// is unknown the answer is 0, so the offer is treated as a new image.
int CAutoUpdateHttpHandler::OffersRunningImage() const
{
    return m_Request.m_bFdtSeen != 0 && m_szImageHash[0] != '\0' &&
                   strcmp(m_Request.m_szFileHash, m_szImageHash) == 0
               ? 1
               : 0;
}

int CAutoUpdateHttpHandler::BuildSecurityInitRequest()
{
    const CAutoUpdateHttpContext& c = *m_pContext;
    memset(m_szRequest, 0, sizeof m_szRequest);
    const int n =
        snprintf(m_szRequest, sizeof m_szRequest,
                 "POST %s HTTP/1.0\r\nAction: SecurityInit\r\nMachineId: %s\r\nClientType: %s\r\n"
                 "ClientName: %s\r\nPrivateIP: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                 "Host: %s\r\n\r\n%s",
                 c.GetServerURL(), c.GetMachineId(), c.GetClientType(), c.GetDataCollectorName(), PrivateIP(),
                 static_cast<int>(m_dwRequestBodyLength), c.GetHost(), m_szRequestBody);
    // snprintf returns the length the whole text would have needed, so a result at or above the
    // buffer size means it was cut. Such a request becomes 0, which DoHttpExchange refuses to
    // send. The other request builders end the same way.
    return (n > 0 && n < static_cast<int>(sizeof m_szRequest)) ? n : 0;
}

int CAutoUpdateHttpHandler::BuildStartSessionRequest()
{
    const CAutoUpdateHttpContext& c = *m_pContext;
    memset(m_szRequest, 0, sizeof m_szRequest);
    const int n = snprintf(m_szRequest, sizeof m_szRequest,
                           "POST %s HTTP/1.0\r\nAction: StartSession\r\nMachineId: %s\r\nClientType: %s\r\n"
                           "PrivateIP: %s\r\nSessionName: %s\r\nCallAuthorization: %s\r\nSignature: %s\r\n"
                           "Content-Length: %d\r\nConnection: close\r\nHost: %s\r\n\r\n",
                           c.GetServerURL(), c.GetMachineId(), c.GetClientType(), PrivateIP(),
                           c.GetSessionName(), m_szToken, m_szSignature, 0, c.GetHost());
    return (n > 0 && n < static_cast<int>(sizeof m_szRequest)) ? n : 0;
}

int CAutoUpdateHttpHandler::BuildPollRequest()
{
    const CAutoUpdateHttpContext& c = *m_pContext;
    memset(m_szRequest, 0, sizeof m_szRequest);
    int n;
    // With security on, the token and its signature join the headers, so ComputeSignature must
    // have run for the current token before this is called.
    if (m_bSecurityOn != 0)
        n = snprintf(m_szRequest, sizeof m_szRequest,
                     "POST %s HTTP/1.0\r\nAction: Poll\r\nMachineId: %s\r\nCallAuthorization: %s\r\n"
                     "Signature: %s\r\nContent-Length: %d\r\nConnection: close\r\nHash-Alg: %s\r\n"
                     "Hash-Enc: %s\r\nHost: %s\r\n\r\n%s",
                     c.GetServerURL(), c.GetMachineId(), m_szToken, m_szSignature,
                     static_cast<int>(m_dwRequestBodyLength), kHashAlg, kHashEnc, c.GetHost(),
                     m_szRequestBody);
    else
        n = snprintf(m_szRequest, sizeof m_szRequest,
                     "POST %s HTTP/1.0\r\nAction: Poll\r\nMachineId: %s\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nHash-Alg: %s\r\nHash-Enc: %s\r\nHost: %s\r\n\r\n%s",
                     c.GetServerURL(), c.GetMachineId(), static_cast<int>(m_dwRequestBodyLength), kHashAlg,
                     kHashEnc, c.GetHost(), m_szRequestBody);
    return (n > 0 && n < static_cast<int>(sizeof m_szRequest)) ? n : 0;
}

// ReceivedBytes tells the service how far the file has come. After a stored chunk of 4096 bytes
// the next request says 4096; after a refused chunk the count is unchanged and the same request is
// made again.
int CAutoUpdateHttpHandler::BuildGetFileChunkRequest()
{
    const CAutoUpdateHttpContext& c = *m_pContext;
    memset(m_szRequest, 0, sizeof m_szRequest);
    int n;
    if (m_bSecurityOn != 0)
        n = snprintf(m_szRequest, sizeof m_szRequest,
                     "POST %s HTTP/1.0\r\nAction: GetFileChunk\r\nMachineId: %s\r\nCallAuthorization: %s\r\n"
                     "Signature: %s\r\nFileId: %d\r\nReceivedBytes: %d\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nHash-Alg: %s\r\nHash-Enc: %s\r\nHost: %s\r\n\r\n",
                     c.GetServerURL(), c.GetMachineId(), m_szToken, m_szSignature,
                     static_cast<int>(m_Request.m_dwFileId), static_cast<int>(m_dwReceived), 0, kHashAlg,
                     kHashEnc, c.GetHost());
    else
        n = snprintf(m_szRequest, sizeof m_szRequest,
                     "POST %s HTTP/1.0\r\nAction: GetFileChunk\r\nMachineId: %s\r\nFileId: %d\r\n"
                     "ReceivedBytes: %d\r\nContent-Length: %d\r\nConnection: close\r\nHash-Alg: %s\r\n"
                     "Hash-Enc: %s\r\nHost: %s\r\n\r\n",
                     c.GetServerURL(), c.GetMachineId(), static_cast<int>(m_Request.m_dwFileId),
                     static_cast<int>(m_dwReceived), 0, kHashAlg, kHashEnc, c.GetHost());
    return (n > 0 && n < static_cast<int>(sizeof m_szRequest)) ? n : 0;
}

// Reads the running firmware's file from flash and keeps its hash as text. The work is done only
// while that text is empty, so a failed read is tried again at the next poll and a good one is
// never repeated.
int CAutoUpdateHttpHandler::CalculateFileHash()
{
    if (m_szExeName[0] == '\0')
        snprintf(m_szExeName, sizeof m_szExeName, "%s.EXE", FIRMWARE_PART_NUMBER);
    if (m_szImageHash[0] != '\0')
        return 1;
    // Shared buffer 1 must be given back once it was obtained. The null exit holds nothing, and
    // every path after it runs through PutBuffer1.
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    memset(pBuffer, 0, BUFFER1_SIZE);
    const uint32_t dwSize = g_SystemManager.OpenFileToBuffer(m_szExeName, pBuffer, BUFFER1_SIZE);
    if (dwSize != 0)
    {
        uint8_t digest[16];
        CalculateMD5(pBuffer, dwSize, digest);
        encode_base64(digest, m_szImageHash, sizeof digest);
    }
    PutBuffer1();
    return m_szImageHash[0] != '\0' ? 1 : 0;
}

int CAutoUpdateHttpHandler::BuildHttpPollXml()
{
    memset(m_szRequestBody, 0, sizeof m_szRequestBody);
    m_dwRequestBodyLength = 0;
    if (CalculateFileHash() == 0)
    {
        ip_printf("Failed to calculate AU file hash.\n\r");
        return 0;
    }
    const int n = snprintf(m_szRequestBody, sizeof m_szRequestBody,
                           "<Req>\r\n<pat an=\"%s\"/>\r\n<fdt fn=\"%s\" fh=\"%s\"/>\r\n</Req>\r\n",
                           m_Request.GetRequestId(), m_szExeName, m_szImageHash);
    // A body that was cut is thrown away whole, since half an XML text with a matching length
    // would look complete to the receiver. The length stays 0 from above.
    if (n <= 0 || n >= static_cast<int>(sizeof m_szRequestBody))
    {
        memset(m_szRequestBody, 0, sizeof m_szRequestBody);
        return 0;
    }
    m_dwRequestBodyLength = static_cast<uint32_t>(n);
    return n;
}

// Sends one request and waits for its whole reply, returning the size of both parts: a 180-byte
// header and a 4096-byte body give 4276. An empty request, a timeout and a refused reply all give
// 0.
uint32_t CAutoUpdateHttpHandler::DoHttpExchange(const char* szRequest, int nLength)
{
    if (szRequest == nullptr || nLength <= 0 || szRequest[0] == '\0')
        return 0;
    // The callback writes into these fields as soon as data comes in, so they and the event flag
    // are cleared before the send. Cleared afterwards, a quick reply could be wiped or its event
    // lost.
    memset(m_ReplyHeader, 0, sizeof m_ReplyHeader);
    memset(m_ReplyBody, 0, sizeof m_ReplyBody);
    m_dwContentLength = 0;
    m_dwHeaderLength = 0;
    m_dwBodyReceived = 0;
    m_bBodyPhase = 0;
    m_bReplyRefused = 0;
    m_bHeaderRefused = 0;
    ULONG dwActual = 0;
    tx_event_flags_get(&m_EventFlags, AU_REPLY_EVENT, TX_AND_CLEAR, &dwActual, TX_NO_WAIT); // a stale one
    tcp_client_send_data(&m_TcpClient, reinterpret_cast<UCHAR*>(const_cast<char*>(szRequest)),
                         static_cast<ULONG>(nLength));
    // The new look-up helps the next exchange; nothing is sent again here, and the wait below
    // still follows.
    if (m_TcpClient.status < 0)
        ResolveAddress();
    // Only a reply that arrived whole counts: a connection that ends early leaves the event unset.
    if (tx_event_flags_get(&m_EventFlags, AU_REPLY_EVENT, TX_AND_CLEAR, &dwActual, AU_REPLY_WAIT) !=
            TX_SUCCESS ||
        m_bReplyRefused != 0)
        return 0;
    return (m_dwHeaderLength + m_dwContentLength) % 65536u;
}

// Gives the TCP client a plain function to call and passes the data on to the handler. With no
// handler the reply is reported as done at once.
void CAutoUpdateHttpHandler::HandleHttpResponse(UCHAR* pData, ULONG dwLength, ULONG* pDone)
{
    if (ptrAutoUpdateHttpHandler != nullptr)
        ptrAutoUpdateHttpHandler->DoHttpResponseTests(pData, dwLength, pDone);
    else
        *pDone = 1;
}

int CAutoUpdateHttpHandler::DoHttpResponseTestHeader(const uint8_t* pData, uint32_t dwLength)
{
    // In "HTTP/1.0 200 OK" byte 9 is the first digit of the status. Only the 1xx and 2xx classes
    // pass, so a 404 or a 500 makes the caller refuse the reply.
    if (dwLength < 10 || (pData[9] != '1' && pData[9] != '2'))
        return 0;
    uint32_t dwLine = 0;
    while (dwLine < dwLength)
    {
        const uint32_t dwRemaining = dwLength - dwLine;
        if (dwRemaining >= 15 && LineIs(pData + dwLine, dwRemaining, "content-length:"))
        {
            // Takes at most 15 digits and leaves the last byte as terminator. Reading stops at the
            // first character that is no digit, and a line without digits gives 0, the same as no
            // such line at all.
            char digits[16] = {0};
            uint32_t i = dwLine + 15;
            while (i < dwLength && (pData[i] == ' ' || pData[i] == '\t'))
                i++;
            for (size_t n = 0; i < dwLength && n + 1 < sizeof digits && isdigit(pData[i]); i++)
                digits[n++] = static_cast<char>(pData[i]);
            m_dwContentLength = static_cast<uint32_t>(strtoul(digits, nullptr, 10));
        }
        else if (dwRemaining >= 2 && pData[dwLine] == '\r' && pData[dwLine + 1] == '\n')
        {
            // The blank line belongs to the header. With "HTTP/1.0 200 OK" (17 bytes with its line
            // end) and "Content-Length: 5" (19 bytes) the blank line starts at 36, the header
            // length is 38 and the body begins at byte 38.
            m_dwHeaderLength = dwLine + 2;
            return 1;
        }
        const uint8_t* pEnd = static_cast<const uint8_t*>(memchr(pData + dwLine, '\n', dwRemaining));
        if (pEnd == nullptr)
            break;
        dwLine = static_cast<uint32_t>(pEnd - pData) + 1;
    }
    return 0;
}

// Assembles the reply from the segments the TCP client delivers. The first one must bring the
// header, later ones only add to the body, and m_bBodyPhase tells the two apart. *pDone is 1 when
// nothing more is wanted, because the reply is whole or refused, and 0 while body bytes are still
// due.
void CAutoUpdateHttpHandler::DoHttpResponseTests(const uint8_t* pData, uint32_t dwLength, ULONG* pDone)
{
    *pDone = 1;
    if (m_bReplyRefused != 0)
        return;
    if (m_bBodyPhase == 0)
    {
        m_dwContentLength = 0;
        // The status and the whole header must come in the first segment, within the bounds.
        if (DoHttpResponseTestHeader(pData, dwLength) == 0 || m_dwHeaderLength > AU_REPLY_HEADER_SIZE ||
            m_dwContentLength > AU_REPLY_BODY_SIZE)
        {
            // The flag makes the rest of this reply be ignored, and no event is set, so the
            // waiting thread runs into its timeout.
            m_bReplyRefused = 1;
            m_dwHeaderLength = 0;
            m_dwContentLength = 0;
            return;
        }
        memcpy(m_ReplyHeader, pData, m_dwHeaderLength);
        uint32_t dwBody = dwLength - m_dwHeaderLength;
        // Bytes beyond the announced length are dropped, which together with the bound above keeps
        // the copy within AU_REPLY_BODY_SIZE.
        if (dwBody > m_dwContentLength)
            dwBody = m_dwContentLength;
        memcpy(m_ReplyBody, pData + m_dwHeaderLength, dwBody);
        m_dwBodyReceived = dwBody;
        tx_semaphore_put(&m_TcpClient.transmit_semaphore);
        // A reply without a body is complete right here, as 0 bytes received already meet a length
        // of 0.
        if (m_dwBodyReceived >= m_dwContentLength)
        {
            tx_event_flags_set(&m_EventFlags, AU_REPLY_EVENT, TX_OR);
            return;
        }
        m_bBodyPhase = 1;
        *pDone = 0;
        return;
    }
    uint32_t dwTake = dwLength;
    // Clips the last segment: with a length of 1000 and 500 bytes already held, a segment of 536
    // adds only 500.
    if (dwTake > m_dwContentLength - m_dwBodyReceived)
        dwTake = m_dwContentLength - m_dwBodyReceived;
    memcpy(m_ReplyBody + m_dwBodyReceived, pData, dwTake);
    m_dwBodyReceived += dwTake;
    if (m_dwBodyReceived >= m_dwContentLength)
    {
        m_bBodyPhase = 0;
        m_dwBodyReceived = 0;
        // Set last, when the body is in place, because it releases the thread that reads it.
        // m_dwContentLength is kept, since the chunk check and WriteChunk take the body's size
        // from it.
        tx_event_flags_set(&m_EventFlags, AU_REPLY_EVENT, TX_OR);
        return;
    }
    *pDone = 0;
}

// Copies a header value (after the line's first blank, up to "\r") into a field; false when it
// does not fit.
static bool HeaderValue(const uint8_t* pLine, uint32_t dwRemaining, char* pField, size_t size)
{
    const uint8_t* pBlank = static_cast<const uint8_t*>(memchr(pLine, ' ', dwRemaining));
    memset(pField, 0, size);
    if (pBlank == nullptr)
        return true;
    const uint8_t* pValue = pBlank + 1;
    const uint32_t dwLeft = dwRemaining - static_cast<uint32_t>(pValue - pLine);
    const uint8_t* pEnd = static_cast<const uint8_t*>(memchr(pValue, '\r', dwLeft));
    const size_t n = pEnd != nullptr ? static_cast<size_t>(pEnd - pValue) : dwLeft;
    // One byte is needed for the terminator, so a field of 25 takes a value of 24 characters. A
    // line without a blank has left the field empty above and counts as fitting.
    if (n >= size)
        return false;
    memcpy(pField, pValue, n);
    return true;
}

// Reads the header values of the last reply and decides whether it is accepted. The token is
// collected in a local copy and reaches m_szToken only at the end, so a refused reply cannot
// change what the next request is signed with.
int CAutoUpdateHttpHandler::DoHttpParseResponseHeader()
{
    // Emptied first, so a chunk whose reply brings no hash cannot pass with the hash of an earlier
    // one.
    memset(m_szChunkHash, 0, sizeof m_szChunkHash);
    char szSignature[AU_SIGNATURE_SIZE + 1];
    memset(szSignature, 0, sizeof szSignature);
    m_bHeaderRefused = 0;
    const uint32_t dwLength = m_dwHeaderLength;
    if (dwLength == 0)
        return 0;
    char szToken[AU_TOKEN_SIZE];
    // A reply that names no token keeps the current one. With security on that is refused further
    // down, as the current token is either the default or already among the seen ones.
    memcpy(szToken, m_szToken, sizeof szToken);
    bool bFits = true;
    for (uint32_t dwLine = 0; dwLine < dwLength;)
    {
        const uint8_t* pLine = m_ReplyHeader + dwLine;
        const uint32_t dwRemaining = dwLength - dwLine;
        if (LineIs(pLine, dwRemaining, "callauthorization"))
            bFits = HeaderValue(pLine, dwRemaining, szToken, sizeof szToken) && bFits;
        else if (LineIs(pLine, dwRemaining, "signature"))
            bFits = HeaderValue(pLine, dwRemaining, szSignature, sizeof szSignature) && bFits;
        else if (LineIs(pLine, dwRemaining, "chunkhash"))
            bFits = HeaderValue(pLine, dwRemaining, m_szChunkHash, sizeof m_szChunkHash) && bFits;
        else if (LineIs(pLine, dwRemaining, "percentcompleted"))
            bFits = HeaderValue(pLine, dwRemaining, m_szPercent, sizeof m_szPercent) && bFits;
        const uint8_t* pEnd = static_cast<const uint8_t*>(memchr(pLine, '\n', dwRemaining));
        if (pEnd == nullptr)
            break;
        dwLine = static_cast<uint32_t>(pEnd - m_ReplyHeader) + 1;
    }
    // An over-long value refuses the whole reply.
    if (!bFits)
    {
        // Tells DoHttpGetFile that a reply did come but was refused. It counts that towards its
        // limit of tries, unlike a missing reply.
        m_bHeaderRefused = 1;
        return 0;
    }
    // With security on, a reply that is not the service's answer to this request is refused
    // (unsigned, signed with another key, or an old token played back), and the token stays the
    // one before it.
    if (m_bSecurityOn != 0 && ConfirmReply(szToken, szSignature) == 0)
    {
        m_bHeaderRefused = 1;
        g_Log.AddEntry(AU_LOG_UPDATE, "AutoUpdate: reply signature failed");
        return 0;
    }
    // The new token signs the next request. It is remembered with security off too, so a token
    // from that time counts as seen once security is on.
    memcpy(m_szToken, szToken, sizeof m_szToken);
    RememberToken(m_szToken);
    return 1;
}

// Accepts a reply only when it has a signature, its token is neither the default nor a seen one,
// and the signature fits that token. The caller stores the token afterwards; remembering it any
// earlier would make TokenSeen refuse the very reply that brought it.
int CAutoUpdateHttpHandler::ConfirmReply(const char* szToken, const char* szSignature)
{
    if (szSignature[0] == '\0')
        return 0;
    // The service issues a new token with every reply; the default one is every controller's.
    if (strcmp(szToken, AU_DEFAULT_TOKEN) == 0 || TokenSeen(szToken))
        return 0;
    return m_Security.ConfirmSignature(szToken, szSignature) != 0 ? 1 : 0;
}

namespace
{

// Tokens are kept as MD5 digests, so each takes the same small row whatever its length.
void TokenDigest(const char* szToken, uint8_t* pDigest)
{
    CalculateMD5(reinterpret_cast<const uint8_t*>(szToken), static_cast<uint32_t>(strlen(szToken)), pDigest);
}

} // namespace

bool CAutoUpdateHttpHandler::TokenSeen(const char* szToken) const
{
    uint8_t digest[AU_TOKEN_DIGEST];
    TokenDigest(szToken, digest);
    // Until the table has filled up only the rows written so far are compared; after that all of
    // them hold a digest.
    const uint32_t dwKept = m_dwSeenTokens < AU_SEEN_TOKENS ? m_dwSeenTokens : AU_SEEN_TOKENS;
    for (uint32_t i = 0; i < dwKept; i++)
        if (memcmp(m_SeenTokens[i], digest, sizeof digest) == 0)
            return true;
    return false;
}

void CAutoUpdateHttpHandler::RememberToken(const char* szToken)
{
    if (TokenSeen(szToken))
        return;
    // The count modulo the table size picks the row, so the newest token overwrites the oldest
    // once the table is full. A token already held was turned away above and does not take up a
    // second row.
    TokenDigest(szToken, m_SeenTokens[m_dwSeenTokens % AU_SEEN_TOKENS]);
    m_dwSeenTokens++;
}

void CAutoUpdateHttpHandler::PrintDetails()
{
    const CAutoUpdateHttpMetrics& m = g_WebClientManager.m_AutoUpdateHttpContext.m_Metrics;
    CClock& clock = g_Peripheral.m_Clock;
    // The offset comes in minutes and the counters hold UTC seconds: -300 becomes -18000. The sums
    // below are made in 64 bits, so a negative offset is added with its sign.
    const int32_t nOffset = static_cast<int32_t>(clock.GetTimeZoneOffset()) * 60;
    struct tm activity;
    struct tm poll;
    clock.ConvertSecondsToStruct(static_cast<uint32_t>(static_cast<int64_t>(m.m_dwLastActivity) + nOffset),
                                 &activity);
    clock.ConvertSecondsToStruct(static_cast<uint32_t>(static_cast<int64_t>(m.m_dwLastPoll) + nOffset),
                                 &poll);
    mon_printf("\n\r***********AutoUpdater Details***********\n\r");
    mon_printf("Status: %s\n\r", g_WebClientManager.m_bUpdateClientEnabled != 0 ? "On" : "Off");
    mon_printf("Last Activity = %d:%d:%d %d/%d/%d\n\r", activity.tm_hour, activity.tm_min, activity.tm_sec,
               activity.tm_mon + 1, activity.tm_mday, activity.tm_year + 1900);
    mon_printf("Last Poll = %d:%d:%d %d/%d/%d\n\r", poll.tm_hour, poll.tm_min, poll.tm_sec, poll.tm_mon + 1,
               poll.tm_mday, poll.tm_year + 1900);
    mon_printf("Poll Interval - %d\n\r", static_cast<int>(m.m_dwPollInterval));
    mon_printf("Poll Error Counter = %d\n\r", static_cast<int>(m.m_dwPollErrors));
    mon_printf("Security Error Counter = %d\n\r", static_cast<int>(m.m_dwSecurityErrors));
    mon_printf("File dwnld Error Counter = %d\n\r", static_cast<int>(m.m_dwDownloadErrors));
    mon_printf("Avid update Error Counter = %d\n\r", static_cast<int>(m.m_dwUpdateErrors));
    // The offer's details are printed only while a download runs, since m_dwReceived is counted
    // for that one.
    if (m_bDownloading != 0)
    {
        mon_printf("File Name = %s\n\r", m_Request.m_szFileName);
        mon_printf("File Hash = %s\n\r", m_Request.m_szFileHash);
        mon_printf("File Size = %d\n\r", static_cast<int>(m_Request.m_dwFileSize));
        mon_printf("Bytes Received = %d\n\r", static_cast<int>(m_dwReceived));
    }
}

// --- Download, check and commit -------------------------------------------------------------

namespace
{

FX_MEDIA* CardMedia()
{
    return &g_FileSystem_SD.m_Media;
}

// The base64 MD5 of some bytes (24 characters and the terminator).
void HashText(const uint8_t* pData, uint32_t dwLength, char* pOut)
{
    uint8_t digest[16];
    CalculateMD5(pData, dwLength, digest);
    encode_base64(digest, pOut, sizeof digest);
}

// Builds the number byte by byte, most significant first, so the position in the image needs no
// alignment: 00 00 01 34 gives 308.
uint32_t Be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Be16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

// True when [offset, offset + length) lies inside an image of the size.
bool Inside(uint64_t qwOffset, uint64_t qwLength, uint32_t dwSize)
{
    // Written without adding offset and length, so no sum can wrap. The first test keeps the
    // subtraction from going below zero: in 100 bytes, offset 90 with length 10 is inside and with
    // length 11 is not.
    return qwOffset <= dwSize && qwLength <= dwSize - qwOffset;
}

void LogUpdate(const char* szText)
{
    g_Log.AddEntry(AU_LOG_UPDATE, szText);
}

} // namespace

// Makes a folder of the card's root this thread's local path, creating it when it is missing.
// Returns 0 for success and 1 for failure, the reverse of most methods here. An empty name just
// goes back to the root.
int CAutoUpdateHttpHandler::SetDirectory(const char* szName)
{
    if (g_SystemManager.IsCardReady() == 0)
        return 1;
    FX_MEDIA* pMedia = CardMedia();
    // Cleared first, so the name is looked up from the root and not inside a folder set earlier.
    fx_directory_local_path_clear(pMedia);
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    if (fx_directory_name_test(pMedia, szName) == FX_SUCCESS)
        ip_printf("\rdir already exists\r\n");
    else
    {
        ip_printf("\rmaking dir\r\n");
        if (fx_directory_create(pMedia, szName) != FX_SUCCESS)
            return 1;
    }
    // FileX goes on using m_DownloadPath while the path is set, which is why it is a member and
    // not a local variable.
    return fx_directory_local_path_set(pMedia, &m_DownloadPath, szName) == FX_SUCCESS ? 0 : 1;
}

// Deletes the files of one folder and leaves the path at the root. Returns 1 only when the folder
// cannot be entered; single failed deletes are passed over, and those files wait for the next
// clearing.
int CAutoUpdateHttpHandler::ClearDirectory(const char* szName)
{
    if (SetDirectory(szName) != 0)
        return 1;
    FX_MEDIA* pMedia = CardMedia();
    // Names first, then the deletes: a walk does not survive a change of the folder it walks.
    std::vector<std::string> names;
    char szEntry[FX_MAX_LONG_NAME_LEN + 1];
    UINT nAttributes = 0;
    UINT nStatus = fx_directory_first_full_entry_find(pMedia, szEntry, &nAttributes, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr);
    while (nStatus == FX_SUCCESS)
    {
        // Subfolders and the volume label stay; only plain files are collected.
        if ((nAttributes & (FX_DIRECTORY | FX_VOLUME)) == 0)
            names.emplace_back(szEntry);
        nStatus = fx_directory_next_full_entry_find(pMedia, szEntry, &nAttributes, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    }
    for (const std::string& name : names)
        fx_file_delete(pMedia, name.c_str());
    fx_media_flush(pMedia);
    fx_directory_local_path_clear(pMedia);
    return 0;
}

// The size found on the card is the point where the download resumes. A missing file gives 0, a
// start from the beginning; nothing is created here.
uint32_t CAutoUpdateHttpHandler::FindFile(const char* szName)
{
    ULONG dwSize = 0;
    if (card_entry_attributes(szName, nullptr, &dwSize) == FX_SUCCESS)
    {
        ip_printf("File found: \n\r");
        return static_cast<uint32_t>(dwSize);
    }
    ip_printf("File not found -- creating \n\r");
    return 0;
}

// Stores the chunk in m_ReplyBody and returns 0 on success. On the card it is appended, without a
// position, so the file must already be exactly m_dwReceived bytes long; in memory it goes to that
// offset. The caller moves m_dwReceived on afterwards.
int CAutoUpdateHttpHandler::WriteChunk(const char* szName)
{
    if (m_bOnCard != 0)
    {
        if (g_SystemManager.Append_SDCard_File(szName, m_ReplyBody, m_dwContentLength, false) != 0)
            return 1;
        // On the card at once: a power cut keeps every chunk written so far for the resume.
        return fx_media_flush(CardMedia()) == FX_SUCCESS ? 0 : 1;
    }
    // The chunk goes into the image's memory only when it fits there whole.
    if (m_pImage == nullptr || !Inside(m_dwReceived, m_dwContentLength, m_dwImageMemory))
        return 1;
    memcpy(m_pImage + m_dwReceived, m_ReplyBody, m_dwContentLength);
    return 0;
}

// Also returns 0 when no card is ready, as there is nothing to remove then.
int CAutoUpdateHttpHandler::RemoveFile(const char* szName)
{
    if (g_SystemManager.IsCardReady() == 0)
        return 0;
    // Removed once the card has taken the removal.
    g_SystemManager.Remove_SDCard_File(szName);
    return fx_media_flush(CardMedia()) == FX_SUCCESS ? 0 : 1;
}

int CAutoUpdateHttpHandler::DoHttpGetFileChunk()
{
    if (m_bInitialized == 0)
        return 0;
    // Signed anew for each chunk, because every accepted reply may have changed the token.
    if (m_bSecurityOn != 0)
    {
        m_bSessionNeeded = 0;
        if (m_Security.ComputeSignature(m_szToken, m_szSignature) == 0)
            m_szSignature[0] = '\0';
    }
    m_dwRequestBodyLength = 0;
    const int nRequest = BuildGetFileChunkRequest();
    if (DoHttpExchange(m_szRequest, nRequest) == 0 || DoHttpParseResponseHeader() == 0)
    {
        // Counts each failed chunk exchange; Task adds one more when the whole download fails.
        m_pContext->m_Metrics.m_dwDownloadErrors++;
        DoEnableRestartSession();
        return 0;
    }
    m_bSessionNeeded = 0;
    return 1;
}

// Fetches the offered image and leaves it checked in m_pImage, with its size in m_dwReceived. With
// a card the chunks go to a file there, and an earlier part is continued; without one they go
// straight to memory and start at 0. Returns 1 only with m_pImage held for the commit, and each
// failure exit releases it.
int CAutoUpdateHttpHandler::DoHttpGetFile(const char* szName)
{
    const uint32_t dwFileSize = m_Request.m_dwFileSize;
    // The image ends up in flash, so it must fit there even when the download itself goes to the
    // card. The size limit also keeps dwFileSize + 1 further down from wrapping.
    const long nFree = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
    if (nFree < 0 || static_cast<uint64_t>(nFree) < dwFileSize || dwFileSize >= AU_MAX_IMAGE)
        return 0;
    m_dwReceived = 0;
    m_bOnCard = 0;
    ReleaseImage();
    if (g_SystemManager.IsCardReady() != 0 && SetDirectory(AU_DOWNLOAD_FOLDER) == 0)
    {
        m_dwReceived = FindFile(szName);
        m_bOnCard = 1;
    }
    else if (TakeImageMemory(dwFileSize) == 0)
        return 0;
    // A file that already has the offered size or more skips the loop, and the checks after it
    // decide.
    m_bCommitReady = m_dwReceived >= dwFileSize ? 1 : 0;
    m_bDownloading = 1;

    CClock& clock = g_Peripheral.m_Clock;
    struct tm now;
    memset(&now, 0, sizeof now);
    clock.GetLocalTime(&now);
    // Taken once before the loop, so a window that runs past midnight is still measured from the
    // day it began.
    const int64_t qwStart = m_Request.GetTodaysStartTimestamp(&now);
    char szText[AU_FILE_NAME_SIZE + AU_FILE_HASH_SIZE + 40];
    snprintf(szText, sizeof szText, "Start Timestamp: %d", static_cast<int>(qwStart));
    LogUpdate(szText);

    int nFailures = 0;
    while (m_bCommitReady == 0)
    {
        clock.GetLocalTime(&now);
        // The cast makes a clock that stands before the start count as expired: 10 seconds early
        // becomes 4294967286, far above a usual duration.
        const uint32_t dwElapsed = static_cast<uint32_t>(CClock::ConvertStructToSeconds(&now) - qwStart);
        if (dwElapsed > m_Request.m_dwUpdateDuration)
        {
            // The part file on the card is not removed here, so a later window can continue it as
            // long as Task has not cleared the folder.
            LogUpdate("Firmware Update Duration Expired");
            fx_directory_local_path_clear(CardMedia());
            ReleaseImage();
            m_bDownloading = 0;
            return 0;
        }
        if (DoHttpGetFileChunk() == 0 && m_bHeaderRefused == 0)
        {
            // No reply: asked again after a pause (a service that refuses connections must not
            // be asked again at once, for hours).
            tx_thread_sleep(AU_RETRY_TICKS);
            continue;
        }
        // A reply whose header was refused (not the service's, or a value too long) counts like a
        // bad chunk. A chunk that would reach past the offered size is never stored; an empty one
        // would never end the download.
        bool bStored = false;
        if (m_bHeaderRefused == 0 && m_dwContentLength != 0 && Inside(m_dwReceived, m_dwContentLength, dwFileSize))
        {
            char szHash[AU_CHUNK_HASH_SIZE];
            // The hash covers exactly the announced body length and must equal the ChunkHash
            // header of the same reply.
            HashText(m_ReplyBody, m_dwContentLength, szHash);
            if (strcmp(szHash, m_szChunkHash) == 0)
            {
                if (WriteChunk(szName) == 0)
                    bStored = true;
                else
                    ip_printf("ERROR WRITING CHUNK\r\n");
            }
        }
        if (bStored)
        {
            // With an offer of 10000 bytes and chunks of 4096 the count goes 4096, 8192 and, after
            // a last chunk of 1808, 10000, which ends the loop. Another full chunk at 8192 would
            // reach 12288 and is not stored.
            m_dwReceived += m_dwContentLength;
            m_bCommitReady = m_dwReceived >= dwFileSize ? 1 : 0;
            nFailures = 0;
            continue;
        }
        // Only failures in a row count, as a stored chunk sets the number back to 0. Exchanges
        // without a reply do not come here; the update window alone limits those.
        if (++nFailures >= AU_CHUNK_TRIES)
            break;
        tx_thread_sleep(AU_RETRY_TICKS);
    }

    // A download on the card is read back whole, so the check covers what the card really holds,
    // and the commit then works from memory in both cases.
    if (m_bOnCard != 0 && m_bCommitReady != 0)
    {
        // One byte more than the offer: a longer file does not fit, keeps its size and is refused.
        if (TakeImageMemory(dwFileSize + 1) == 0)
        {
            fx_directory_local_path_clear(CardMedia());
            m_bDownloading = 0;
            return 0;
        }
        const uint32_t dwRead = g_SystemManager.OpenFileToBuffer(szName, m_pImage, m_dwImageMemory);
        if (dwRead != 0 || m_dwReceived <= dwFileSize)
            m_dwReceived = dwRead;
    }
    if (m_bCommitReady != 0)
    {
        char szHash[AU_CHUNK_HASH_SIZE];
        HashText(m_pImage, m_dwReceived, szHash);
        // The image must be the offered one, byte for byte and no longer.
        if (m_dwReceived != dwFileSize || strcmp(szHash, m_Request.m_szFileHash) != 0)
        {
            m_bCommitReady = 0;
            // A wrong file has its full size already. Left on the card, it would be found complete
            // at the next attempt and fail again without a single chunk being asked for.
            RemoveFile(szName);
        }
        else if (DoConfirmFirmwareFile(m_pImage, m_dwReceived) == 0)
            m_bCommitReady = 0;
    }
    fx_directory_local_path_clear(CardMedia());
    m_bDownloading = 0;
    // Reached with a part file still on the card when the tries ran out; it is kept so that a new
    // offer of the same image can resume it.
    if (m_bCommitReady == 0)
    {
        snprintf(szText, sizeof szText, "AU Download Err - %s, hs= %s @ %d", m_Request.m_szFileName,
                 m_Request.m_szFileHash, static_cast<int>(m_dwReceived));
        LogUpdate(szText);
        ReleaseImage();
        return 0;
    }
    return 1;
}

// Accepts the image only as a 32-bit big-endian ELF executable that carries a readable revision.
// It walks the section headers for the section named .fyn_rev_id and reads the revision's digits
// from its text. Each offset taken from the image is checked with Inside before it is followed,
// and an image without that section is refused.
int CAutoUpdateHttpHandler::DoConfirmFirmwareFile(const uint8_t* pImage, uint32_t dwSize)
{
    static const char kRevisionSection[] = ".fyn_rev_id";
    const size_t nSectionName = sizeof kRevisionSection - 1;
    if (pImage == nullptr || dwSize < 52)
        return 0;
    // The type field at 16 must be 2, an executable. It is read most significant byte first, so a
    // little-endian image would show 512 here and be refused.
    if (pImage[0] != 0x7F || pImage[1] != 'E' || pImage[2] != 'L' || pImage[3] != 'F' || Be16(pImage + 16) != 2)
        return 0;
    const uint32_t dwTable = Be32(pImage + 32);
    const uint32_t dwCount = Be16(pImage + 48);
    const uint32_t dwNames = Be16(pImage + 50);
    const uint32_t kHeader = 40;
    // After this every header the loop visits lies inside the image, and so does the one of the
    // name table, whose index must be below the count.
    if (dwNames >= dwCount || !Inside(dwTable, static_cast<uint64_t>(dwCount) * kHeader, dwSize))
        return 0;
    // Offset 16 of a section header is the file position of its data. With the table at 1000 and
    // the name section at index 3 it is read from 1000 + 120 + 16 = 1136.
    const uint32_t dwStrings = Be32(pImage + dwTable + dwNames * kHeader + 16);
    for (uint32_t i = 0; i < dwCount; i++)
    {
        const uint8_t* pHeader = pImage + dwTable + i * kHeader;
        // A section's first field is its name's offset within the name table. The sum is made in
        // 64 bits, so a huge offset fails the range check and does not wrap into it.
        const uint64_t qwName = static_cast<uint64_t>(dwStrings) + Be32(pHeader);
        if (!Inside(qwName, nSectionName, dwSize) || memcmp(pImage + qwName, kRevisionSection, nSectionName) != 0)
            continue;
        // "Gen II Firmware, REV 3.08": the revision's digits at 21, 23 and 24.
        const uint32_t dwData = Be32(pHeader + 16);
        // The last character used is at 24, so 25 bytes must be there.
        if (!Inside(dwData, 25, dwSize))
            return 0;
        const uint8_t* pText = pImage + dwData;
        // For "3.08" this gives 300 + 0 + 8 = 308. Blanks in place of digits give a negative
        // number and the image is refused.
        const int nRevision = (pText[21] - 48) * 100 + (pText[23] - 48) * 10 + (pText[24] - 48);
        return nRevision >= 0 ? 1 : 0;
    }
    return 0;
}

// Stores the checked image in flash, then stores CONFIG.XML again from a copy made beforehand.
// Without that copy the image is not written at all. A reset is asked for only when both files
// were stored.
int CAutoUpdateHttpHandler::DoCommitFile()
{
    bool bStored = false;
    bool bConfigStored = false;
    {
        // The flash adds are file work: CONFIG.XML is one of the files shared buffer 1 guards, and
        // it must not change between its copy and its add again (the global time stamp with it).
        CBuffer1Lock files;
        tfshdr* pConfig = mon_tfsstat("CONFIG.XML");
        // A missing CONFIG.XML is marked by -1, which leaves pCopy null and so stops the commit
        // before anything is written. An empty one has length 0 and still gets a buffer, thanks to
        // the extra byte.
        const int32_t nConfigLength = pConfig != nullptr ? tfshdr_datalen(pConfig) : -1;
        const uint32_t dwConfigTime = pConfig != nullptr ? tfshdr_mtime(pConfig) : 0;
        uint8_t* pCopy = nConfigLength >= 0
                             ? static_cast<uint8_t*>(malloc(static_cast<size_t>(nConfigLength) + 1))
                             : nullptr;
        const bool bCopied =
            pCopy != nullptr && mon_tfsopen_within("CONFIG.XML", TFS_OPEN_COPY, pCopy,
                                                   static_cast<uint32_t>(nConfigLength)) == nConfigLength;
        bStored = bCopied && flash_add_own(OwnFlash::Image, m_Request.m_szFileName, "bEp", m_pImage,
                                           m_dwReceived) == FlashWrite::Stored;
        if (bStored)
        {
            // CONFIG.XML goes back with the time it had before, so storing it again does not make
            // it look newly changed.
            g_ExternalTimeStamp = dwConfigTime;
            bConfigStored = flash_add_own(OwnFlash::ConfigXml, "CONFIG.XML", "p", pCopy,
                                          static_cast<uint32_t>(nConfigLength)) == FlashWrite::Stored;
            if (!bConfigStored)
                g_ExternalTimeStamp = 0; // not taken: it must not reach the next file stored
        }
        free(pCopy);
    }
    m_bCommitReady = 0;
    // Released whatever the outcome was; after a failure the image has to be downloaded or read
    // from the card again.
    ReleaseImage();
    if (!bStored)
        return 0;
    if (g_SystemManager.IsCardReady() != 0)
    {
        // The card's copy of the image is no longer the current one, and the download is
        // stored: a later offer of the same image must not find it whole and commit it again.
        FX_MEDIA* pMedia = CardMedia();
        // The path goes back to the root because the card's copy of the firmware is deleted there,
        // under the offered file name, and not in the download folder.
        fx_directory_local_path_clear(pMedia);
        fx_file_delete(pMedia, m_Request.m_szFileName);
        fx_media_flush(pMedia);
        ClearDirectory(AU_DOWNLOAD_FOLDER);
    }
    if (!bConfigStored)
        return 0;
    tx_thread_sleep(AU_RESTART_TICKS);
    g_Display.Reset(1);
    return 0;
}

// Lets go of any earlier image first, so the two are never held together. At least one byte is
// requested, so a null result can only mean that memory ran out, while m_dwImageMemory keeps the
// size asked for as the limit WriteChunk checks.
int CAutoUpdateHttpHandler::TakeImageMemory(uint32_t dwSize)
{
    ReleaseImage();
    m_pImage = static_cast<uint8_t*>(calloc(dwSize != 0 ? dwSize : 1, 1));
    if (m_pImage == nullptr)
        return 0;
    m_dwImageMemory = dwSize;
    return 1;
}

// May be called repeatedly and with no image held: free accepts null, and the pointer and size are
// reset so that WriteChunk refuses until new memory is taken.
void CAutoUpdateHttpHandler::ReleaseImage()
{
    free(m_pImage);
    m_pImage = nullptr;
    m_dwImageMemory = 0;
}
