// The remote diagnostics client's thread, timer, exchanges and reply handling.
#include "HttpDiagAppLayer.h"

#include "Managers.h"
#include "MonitorAppLayer.h"
#include "base64.h"
#include "md5.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// Works a remote diagnostics link from one thread: a timer sets event bits, and the thread turns
// them into HTTP POST exchanges. The first pass resolves the address, swaps keys and starts a
// session; later passes poll, and a poll can lead to acknowledgements, a file list and then file
// uploads within the same pass. A request's body is built and perhaps compressed before its
// header, which states the final length. Reply segments come back through the static callback into
// the single object behind pAppLayer, and the send succeeds only if the announced reply is
// complete. After a failed exchange the session counts as owed, and the next request starts it
// again first.
CHttpDiagAppLayer* pAppLayer = nullptr;
TCP_CLIENT_STRUCT diag_client;
TX_MUTEX http_mutex;

namespace
{

// Set once the address, key and session steps have all succeeded. Later failures do not clear it:
// they are handled by a new address query and an owed StartSession, without another SecurityInit.
uint8_t s_bConnected = 0;
uint8_t s_bPollLogged = 0;
// Counts passes of the connect loop in Task since the last attempt, so that attempts are spaced
// out instead of following each other directly.
uint32_t s_dwConnectWakes = 0;
// Counted up by the timer and set back when a poll is posted. It goes on counting while the thread
// is busy, so a poll that fell due in that time is posted at the first idle tick.
volatile uint32_t s_dwSeconds = 0;
// The address the TCP record was last configured for. DoAddressQuery compares against it to leave
// the record alone while the address stays the same; 0 stands for not configured yet.
uint32_t s_dwLastServerAddress = 0;
// The poll body: CONFIG.XML without its SCRTY and DYNDNS elements and the framing lines. A poll request
// must fit the request text with its header too.
char s_PollRequestDataset[DIAG_REQUEST_SIZE - 1000];
char s_szKeyText[5000];

const char kHashAlg[] = "MD5";
const char kDeflate[] = "Content-Encoding: deflate\r\n";

// The boot monitor's address text, or "0.0.0.0" when it has none.
const char* PrivateIP()
{
    const char* szAddress = mon_getenv("IPADD");
    return (szAddress != nullptr && szAddress[0] != '\0') ? szAddress : "0.0.0.0";
}

// Appends formatted text to a bounded area; once something does not fit, nothing more is
// added and the text counts as failed.
class CBoundedText
{
  public:
    // An area of size 0 counts as failed from the start, so not even the terminator is written
    // into it.
    CBoundedText(char* pOut, size_t nSize) : m_pOut(pOut), m_nSize(nSize), m_nUsed(0), m_bFits(nSize > 0)
    {
        if (m_bFits)
            m_pOut[0] = '\0';
    }
    // vsnprintf returns the length it wanted to write, which shows a cut text. With 10 bytes of
    // which 6 are used, 4 are left: adding 3 characters fits with the terminator, while adding 4
    // gives 4 >= 4 and fails. A cut piece is removed again by putting the terminator back at the
    // old end.
    void Add(const char* szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!m_bFits)
            return;
        va_list args;
        va_start(args, szFormat);
        const int n = vsnprintf(m_pOut + m_nUsed, m_nSize - m_nUsed, szFormat, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= m_nSize - m_nUsed)
        {
            m_bFits = false;
            m_pOut[m_nUsed] = '\0';
            return;
        }
        m_nUsed += static_cast<size_t>(n);
    }
    // Appends raw bytes under the same limit as Add, keeping one byte for the terminator. The size
    // is checked before copying, so a refused block leaves the earlier text as it was. A length of
    // 0 changes nothing and is no failure.
    void AddBytes(const void* pData, size_t nLength)
    {
        if (!m_bFits || nLength == 0)
            return;
        if (nLength >= m_nSize - m_nUsed)
        {
            m_bFits = false;
            return;
        }
        memcpy(m_pOut + m_nUsed, pData, nLength);
        m_nUsed += nLength;
        m_pOut[m_nUsed] = '\0';
    }
    // The length, or 0 when something did not fit.
    int Length() const { return m_bFits ? static_cast<int>(m_nUsed) : 0; }

  private:
    char* m_pOut;
    size_t m_nSize;
    // Length without the terminator. As long as the text fits it stays below m_nSize, so m_nSize -
    // m_nUsed is at least 1 and cannot wrap around.
    size_t m_nUsed;
    bool m_bFits;
};

// Formats the console's status text, cut to its size.
void StatusText(char* pOut, size_t nSize, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
void StatusText(char* pOut, size_t nSize, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    vsnprintf(pOut, nSize, szFormat, args);
    va_end(args);
}

// Case-blind test of a header line's start against a name, only where the header holds more
// characters from the line start than the name has.
bool LineIs(const char* pLine, size_t nRemaining, const char* szName)
{
    const size_t n = strlen(szName);
    if (nRemaining <= n)
        return false;
    // The cast to unsigned char is needed because tolower is undefined for negative values, and a
    // header byte above 127 may be negative as a plain char.
    for (size_t i = 0; i < n; i++)
        if (tolower(static_cast<unsigned char>(pLine[i])) != tolower(static_cast<unsigned char>(szName[i])))
            return false;
    return true;
}

// The decimal number behind a header name (its colon and blanks skipped), read within the
// remaining bytes; saturates at the largest 32-bit value.
uint32_t HeaderNumber(const char* pLine, size_t nRemaining, size_t nName)
{
    // nName is the length of the name that LineIs has matched. For "Content-Length: 120" it is 14,
    // the colon and the blank are skipped, and reading stops at the carriage return with 120. A
    // line without digits gives 0.
    size_t i = nName;
    while (i < nRemaining && (pLine[i] == ':' || pLine[i] == ' ' || pLine[i] == '\t'))
        i++;
    uint64_t qwValue = 0;
    for (; i < nRemaining && pLine[i] >= '0' && pLine[i] <= '9'; i++)
    {
        qwValue = qwValue * 10 + static_cast<uint64_t>(pLine[i] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow: it is at most 4294967295
        // before the next multiplication by ten. The saturated result is far above the reply body
        // limit, so Process refuses such a length.
        if (qwValue > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(qwValue);
}

// The next line start behind the one at nPosition; nLength when there is none.
size_t NextLine(const char* pText, size_t nPosition, size_t nLength)
{
    // The result is always behind nPosition or equal to nLength, so loops that step from line to
    // line come to an end even when the last line has no line feed.
    const void* pEnd = memchr(pText + nPosition, '\n', nLength - nPosition);
    return pEnd == nullptr ? nLength : static_cast<size_t>(static_cast<const char*>(pEnd) - pText) + 1;
}

// The communications manager's "RX_EVENT_FLAGS" once it exists.
TX_EVENT_FLAGS_GROUP* RxFlags()
{
    // The kernel sets the group's id when it creates the group, so an id of 0 means that it does
    // not exist yet and the bit helpers do nothing.
    return g_Comm.m_RxEventFlags.tx_event_flags_group_id != 0 ? &g_Comm.m_RxEventFlags : nullptr;
}

void ClearRxBit()
{
    // Takes back the bit that Process sets for a finished reply, without waiting. Both send
    // methods call it at the end of the exchange, so the bit does not remain set for the next one.
    TX_EVENT_FLAGS_GROUP* pFlags = RxFlags();
    ULONG dwActual = 0;
    if (pFlags != nullptr)
        tx_event_flags_get(pFlags, COMM_DIAG_EVENT, TX_AND_CLEAR, &dwActual, TX_NO_WAIT);
}

void SetRxBit()
{
    TX_EVENT_FLAGS_GROUP* pFlags = RxFlags();
    if (pFlags != nullptr)
        tx_event_flags_set(pFlags, COMM_DIAG_EVENT, TX_OR);
}

// The last part of a file name (behind its folders or drive).
const char* BaseName(const char* szName)
{
    const char* pBase = szName;
    // Every separator moves the start on, so the part behind the last one remains:
    // "A:\LOGS/CONFIG.XML" gives "CONFIG.XML". A name that ends in a separator gives an empty
    // text.
    for (const char* p = szName; *p != '\0'; p++)
        if (*p == '/' || *p == '\\' || *p == ':')
            pBase = p + 1;
    return pBase;
}

// True for the controller's key file: that file is never sent.
bool IsKeyFile(const char* szName)
{
    // Compared without folders, drive or letter case, so the same file written with another path
    // or in lower case is still recognised.
    return strcasecmp(BaseName(szName), RSA_KEY_FILE_NAME) == 0;
}

// True for a copy of the configuration (the file in use, or an uploaded candidate): it goes out
// without its SCRTY and DYNDNS elements, as in the poll, so no password leaves the controller.
bool IsConfigurationFile(const char* szName)
{
    return strcasecmp(BaseName(szName), "CONFIG.XML") == 0 || strcasecmp(BaseName(szName), "CONFIG.TMP") == 0;
}

} // namespace

void DiagClientResetModuleState()
{
    s_bConnected = 0;
    s_bPollLogged = 0;
    s_dwConnectWakes = 0;
    s_dwSeconds = 0;
    s_dwLastServerAddress = 0;
}

// The newest object becomes the one that receives replies, since the static callback knows only
// pAppLayer. The poll dataset is marked as still to be sent, security is off until SecurityInit
// brings a key, and the texts are zeroed before copying so that they end properly.
CHttpDiagAppLayer::CHttpDiagAppLayer()
    : CExpat(true), m_dwServerAddress(0), m_dwChangeFlag(0), m_dwPollPeriod(DIAG_DEFAULT_POLL_PERIOD),
      m_byParseMode(DIAG_PARSE_POLL_REPLY), m_byKeyElement(0), m_pThreadStack(nullptr), m_dwReplyBodyLength(0),
      m_dwReplyHeaderLength(0), m_pPacketPool(nullptr), m_pIP(nullptr), m_bEnabled(1), m_wDueCount(0),
      m_bSecurityEnabled(0), m_bRestartSession(0), m_bResetPending(0), m_nCompressLevel(9), m_dwReplyOffset(0),
      m_bBusy(0), m_dwFileListVersion(0), m_dwLastPoll(0), m_wStatusFlags(0), m_byDebugLevel(0),
      m_bIntervalFromReply(0), m_bReplyContinues(0), m_bReplyComplete(0), m_bReplyRefused(0),
      m_dwServerPort(DIAG_SERVER_PORT)
{
    memset(&m_EventFlags, 0, sizeof m_EventFlags);
    memset(&m_Thread, 0, sizeof m_Thread);
    memset(&m_Timer, 0, sizeof m_Timer);
    memset(&m_ZStream, 0, sizeof m_ZStream);
    memset(m_szKeyModulus, 0, sizeof m_szKeyModulus);
    memset(m_szKeyExponent, 0, sizeof m_szKeyExponent);
    memset(m_szDataCollectorId, 0, sizeof m_szDataCollectorId);
    memset(m_szServerURL, 0, sizeof m_szServerURL);
    memset(m_szSessionName, 0, sizeof m_szSessionName);
    strcpy(m_szSessionName, DIAG_SESSION_NAME);
    memset(m_szCallAuthorization, 0, sizeof m_szCallAuthorization);
    strcpy(m_szCallAuthorization, DIAG_DEFAULT_TOKEN);
    memset(m_szHost, 0, sizeof m_szHost);
    m_bSendRequestDataset = 1;
    memset(m_szRequest, 0, sizeof m_szRequest);
    memset(m_ReplyBody, 0, sizeof m_ReplyBody);
    memset(m_ReplyHeader, 0, sizeof m_ReplyHeader);
    memset(m_DueList, 0, sizeof m_DueList);
    memset(m_szStatus, 0, sizeof m_szStatus);
    strcpy(m_szStatus, "Pending...");
    memset(m_szSignature, 0, sizeof m_szSignature);
    pAppLayer = this;
    UseHttpXmlCompressLevel(9);
}

CHttpDiagAppLayer::~CHttpDiagAppLayer()
{
    // Cleared only when it still points here: a client built later has taken the pointer over and
    // must go on receiving its replies.
    if (pAppLayer == this)
        pAppLayer = nullptr;
}

void CHttpDiagAppLayer::SetGUID(const char* szGuid)
{
    // The area is zeroed and one byte less than its size is copied, because strncpy adds no
    // terminator to a text that fills its limit.
    memset(m_szDataCollectorId, 0, sizeof m_szDataCollectorId);
    if (szGuid != nullptr)
        strncpy(m_szDataCollectorId, szGuid, sizeof m_szDataCollectorId - 1);
}

void CHttpDiagAppLayer::SetServerURL(const char* szURL)
{
    memset(m_szServerURL, 0, sizeof m_szServerURL);
    if (szURL != nullptr)
        strncpy(m_szServerURL, szURL, sizeof m_szServerURL - 1);
}

// --- Kernel objects, thread and timer ----------------------------------------------------------

int CHttpDiagAppLayer::Initialize(NX_PACKET_POOL*, NX_IP*)
{
    // The thread is created suspended and started by Run, after the event group it waits on
    // exists. A failure returns 0 at once and leaves objects that were already created in place.
    if (m_bEnabled != 0)
    {
        if (m_pThreadStack == nullptr ||
            tx_thread_create(&m_Thread, const_cast<CHAR*>("Diag HTTP Tasks"), DiagHttpThreadProc,
                             reinterpret_cast<ULONG_PTR>(this), m_pThreadStack, DIAG_THREAD_STACK,
                             DIAG_THREAD_PRIORITY, DIAG_THREAD_PRIORITY, TX_NO_TIME_SLICE,
                             TX_DONT_START) != TX_SUCCESS)
            return 0;
        if (tx_event_flags_create(&m_EventFlags, const_cast<CHAR*>("DIAG_EVENT_FLAGS")) != TX_SUCCESS)
            return 0;
        if (tx_timer_create(&m_Timer, const_cast<CHAR*>("Http Client Timer"), DiagTimerProc,
                            reinterpret_cast<ULONG_PTR>(this), DIAG_TIMER_TICKS, DIAG_TIMER_TICKS,
                            TX_AUTO_ACTIVATE) != TX_SUCCESS)
            return 0;
        // Posted before the thread runs, so its first wait returns at once. The connect pass in
        // Task does not take this bit, so the first poll follows directly after connecting.
        tx_event_flags_set(&m_EventFlags, DIAG_EVENT_POLL, TX_OR);
    }
    // The pool and the IP instance come from the network manager, not from the arguments, which
    // have no names here for that reason.
    m_pPacketPool = &g_Enet.m_PacketPool;
    m_pIP = &g_Enet.m_IP;
    return 1;
}

UINT CHttpDiagAppLayer::Run()
{
    return tx_thread_resume(&m_Thread);
}

void CHttpDiagAppLayer::DiagHttpThreadProc(ULONG_PTR dwInput)
{
    CHttpDiagAppLayer* pClient = reinterpret_cast<CHttpDiagAppLayer*>(dwInput);
    for (;;)
    {
        ULONG dwActual = 0;
        // Waits with TX_OR, which leaves the bits set; Task then takes each one with TX_AND_CLEAR.
        // The bits must be cleared there, or this wait would return at once again and again.
        tx_event_flags_get(&pClient->m_EventFlags,
                           DIAG_EVENT_POLL | DIAG_EVENT_UPLOAD_DATA | DIAG_EVENT_UPLOAD_FILES | DIAG_EVENT_FILE_LIST,
                           TX_OR, &dwActual, TX_WAIT_FOREVER);
        pClient->Task();
    }
}

void CHttpDiagAppLayer::DiagTimerProc(ULONG_PTR dwInput)
{
    reinterpret_cast<CHttpDiagAppLayer*>(dwInput)->TimerTask();
}

void CHttpDiagAppLayer::TimerTask()
{
    // The old count is compared and the new one stored. With a period of 30, the tick that finds
    // 30 posts the poll and sets the count back to 0. While the thread is busy, the method leaves
    // after counting, so neither the due list nor the upload clock is touched.
    const uint32_t dwNoted = s_dwSeconds;
    s_dwSeconds = dwNoted + 1;
    if (m_bBusy != 0)
        return;
    if (dwNoted >= m_dwPollPeriod)
    {
        tx_event_flags_set(&m_EventFlags, DIAG_EVENT_POLL, TX_OR);
        s_dwSeconds = 0;
    }
    // A due list the thread has not taken yet stays as it is (the upload clock waits for it):
    // a refill would empty it first.
    if (m_wDueCount == 0)
        CheckSchedule();
    // Set on each idle tick while a list is waiting. The bit carries no count, so setting it again
    // does no harm.
    if (m_wDueCount != 0)
        tx_event_flags_set(&m_EventFlags, DIAG_EVENT_UPLOAD_DATA, TX_OR);
}

void CHttpDiagAppLayer::CheckSchedule()
{
    // Counted into a local first: m_wDueCount is what tells the thread and the timer that a list
    // is ready, so it is stored once, after m_DueList has been filled.
    unsigned short wCount = 0;
    m_ScheduleMngr.CheckEntries(m_DueList, &wCount);
    m_wDueCount = wCount;
}

// Handles the bits in a fixed order: poll, value upload, file list, file uploads. A poll that
// reports a new file-list version sets the file-list bit, and a list with open files sets the
// upload bit, so both are still served in this pass. m_bBusy keeps the timer from starting new
// work until the end.
void CHttpDiagAppLayer::Task()
{
    m_bBusy = 1;
    if (s_bConnected == 0)
    {
        s_bPollLogged = 0;
        while (s_bConnected == 0)
        {
            // The count is compared before it is raised, so passes with 0 to 9 only sleep and the
            // pass that finds 10 tries. The first attempt thus comes after 10 sleeps of 100 ticks,
            // or 1000 ticks. After a failed attempt it takes 11 sleeps, since that pass sleeps as
            // well.
            if (s_dwConnectWakes++ >= DIAG_CONNECT_WAKES)
            {
                // The order matters: the address sets up the TCP record and the host text,
                // SecurityInit brings the service's key, and StartSession needs both. A failure in
                // any step starts again with the address at the next attempt.
                if (DoAddressQuery() != 0 && SecurityInit() != 0 && StartSession() != 0)
                {
                    s_bConnected = 1;
                    GetConfig();
                }
                s_dwConnectWakes = 0;
            }
            tx_thread_sleep(DIAG_CONNECT_TICKS);
        }
        m_bBusy = 0;
        return;
    }
    ULONG dwActual = 0;
    if (tx_event_flags_get(&m_EventFlags, DIAG_EVENT_POLL, TX_AND_CLEAR, &dwActual, TX_NO_WAIT) == TX_SUCCESS)
    {
        m_bReplyContinues = 0;
        // After a failed poll the flag is cleared, so the next good poll writes "ULVO-Poll:OK"
        // over the error text. While polls keep succeeding the status text is left alone.
        if (Poll() == 0)
            s_bPollLogged = 0;
        else
        {
            m_dwLastPoll = g_Peripheral.m_Clock.GetLocalTime(false);
            if (s_bPollLogged == 0)
            {
                snprintf(m_szStatus, sizeof m_szStatus, "%s", "ULVO-Poll:OK");
                s_bPollLogged = 1;
            }
            WriteCmdAck();
        }
    }
    if (tx_event_flags_get(&m_EventFlags, DIAG_EVENT_UPLOAD_DATA, TX_AND_CLEAR, &dwActual, TX_NO_WAIT) ==
        TX_SUCCESS)
    {
        if (m_byDebugLevel >= 1)
            ip_printf("Upload Data Event-RLS=%d\n\r", static_cast<int>(m_wDueCount));
        m_NetBuffer.UseNetBuffer3();
        m_bReplyContinues = 0;
        UploadData(m_DueList, m_wDueCount);
        m_NetBuffer.ReleaseNetBuffer3();
        // Cleared only after UploadData has finished reading m_DueList, because a count of 0 lets
        // the timer refill the list. It is cleared after a failed upload too, so those values wait
        // for their next due time.
        m_wDueCount = 0;
    }
    if (tx_event_flags_get(&m_EventFlags, DIAG_EVENT_FILE_LIST, TX_AND_CLEAR, &dwActual, TX_NO_WAIT) ==
        TX_SUCCESS)
    {
        if (m_byDebugLevel >= 1)
            mon_printf("GetFileList Event\n\r");
        m_NetBuffer.UseNetBuffer3();
        m_bReplyContinues = 0;
        GetFileList();
        m_NetBuffer.ReleaseNetBuffer3();
        if (m_UploadList.GetUnprocessedCount() != 0)
            tx_event_flags_set(&m_EventFlags, DIAG_EVENT_UPLOAD_FILES, TX_OR);
    }
    if (tx_event_flags_get(&m_EventFlags, DIAG_EVENT_UPLOAD_FILES, TX_AND_CLEAR, &dwActual, TX_NO_WAIT) ==
        TX_SUCCESS)
    {
        // The number is taken before the loop, and each entry is marked complete even when its
        // upload failed. The loop therefore ends, and a file that cannot be sent does not hold up
        // the ones behind it.
        const int n = m_UploadList.GetUploadCount();
        for (int i = 0; i < n; i++)
        {
            m_NetBuffer.UseNetBuffer3();
            char szName[DIAG_UPLOAD_NAME_SIZE];
            memset(szName, 0, sizeof szName);
            const int nIndex = m_UploadList.GetNextUploadName(szName);
            m_bReplyContinues = 0;
            if (UploadFile(szName) != 0)
                ip_printf("ULVO FileService Success: %s\n\r", szName);
            else
                ip_printf("ULVO FileService Error: %s\n\r", szName);
            m_UploadList.UploadComplete(nIndex);
            m_NetBuffer.ReleaseNetBuffer3();
        }
    }
    m_bBusy = 0;
}

// --- Address -------------------------------------------------------------------------------

int CHttpDiagAppLayer::GetServerAddress()
{
    // Finds the address in the server URL, by DNS for a name or by conversion for a dotted
    // address. Each failure sets DIAG_FLAG_ADDRESS and leaves the last numeric address unchanged.
    // The length test before it makes the later copies into the smaller m_szHost fit.
    if (m_szServerURL[0] == '\0')
    {
        m_wStatusFlags |= DIAG_FLAG_ADDRESS;
        return 0;
    }
    char szHost[DIAG_HOST_AREA];
    // A host that does not fit the host text is refused like one without room at all.
    if (m_NetParser.HttpAddressInURI(m_szServerURL, szHost, sizeof szHost) == 0 || strlen(szHost) >= sizeof m_szHost)
    {
        m_wStatusFlags |= DIAG_FLAG_ADDRESS;
        return 0;
    }
    if (m_NetParser.UseDNS(szHost) != 0)
    {
        ULONG dwAddress = 0;
        const int nStatus = g_Enet.dns_host_by_name_get(szHost, &dwAddress, DIAG_DNS_WAIT);
        if (nStatus == 0)
        {
            m_dwServerAddress = static_cast<uint32_t>(dwAddress);
            m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_ADDRESS);
            strcpy(m_szHost, szHost);
            return 1;
        }
        StatusText(m_szStatus, sizeof m_szStatus, "DNS Error: name:!%s!,stat:%d", szHost, nStatus);
        m_wStatusFlags |= DIAG_FLAG_ADDRESS;
        return 0;
    }
    strcpy(m_szHost, szHost);
    unsigned char byAddress[4] = {0, 0, 0, 0};
    if (CFynEnet::Address_to_long(szHost, byAddress) == 0)
    {
        // The first byte becomes the highest one: bytes 192, 168, 1 and 10 give 0xC0A8010A.
        // Address_to_long reports success with 0, the reverse of the methods of this class.
        m_dwServerAddress = (static_cast<uint32_t>(byAddress[0]) << 24) | (static_cast<uint32_t>(byAddress[1]) << 16) |
                            (static_cast<uint32_t>(byAddress[2]) << 8) | byAddress[3];
        m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_ADDRESS);
        return 1;
    }
    StatusText(m_szStatus, sizeof m_szStatus, "Addr Error: address:!%s!", szHost);
    m_wStatusFlags |= DIAG_FLAG_ADDRESS;
    return 0;
}

int CHttpDiagAppLayer::DoAddressQuery()
{
    if (GetServerAddress() == 0)
        return 0;
    // The record is set up again only for a new address. The send methods come here when the
    // client reports a negative status, so a service that moved to another address behind the same
    // name is found again for the next exchange.
    if (m_dwServerAddress != s_dwLastServerAddress)
    {
        tcp_client_initialize(&diag_client, m_pIP != nullptr ? m_pIP : &g_Enet.m_IP, 0,
                              m_pPacketPool != nullptr ? m_pPacketPool : &g_Enet.m_PacketPool, ProcessData);
        tcp_client_configure(&diag_client, 0, m_dwServerAddress, m_dwServerPort);
        s_dwLastServerAddress = m_dwServerAddress;
    }
    return 1;
}

// --- Sending and receiving -------------------------------------------------------------------

namespace
{

void ClearReply(CHttpDiagAppLayer& c)
{
    // Both areas are zeroed in full. Since each has one byte more than the largest accepted reply,
    // the stored header and body always end in a zero and can be read as text.
    memset(c.m_ReplyHeader, 0, sizeof c.m_ReplyHeader);
    memset(c.m_ReplyBody, 0, sizeof c.m_ReplyBody);
    c.m_dwReplyHeaderLength = 0;
    c.m_dwReplyBodyLength = 0;
    c.m_dwReplyOffset = 0;
    c.m_bReplyContinues = 0;
    c.m_bReplyComplete = 0;
    c.m_bReplyRefused = 0;
}

// Only a reply that arrived whole, as its header announced it, counts.
int ReplyArrived(const CHttpDiagAppLayer& c)
{
    return (c.m_bReplyComplete != 0 && c.m_bReplyRefused == 0 &&
            c.m_dwReplyHeaderLength + c.m_dwReplyBodyLength != 0)
               ? 1
               : 0;
}

} // namespace

int CHttpDiagAppLayer::HTTPClientSend(unsigned char* pData, unsigned long dwLength)
{
    if (pData == nullptr || dwLength == 0)
        return 0;
    // The old reply is cleared before anything can fail, so a mutex that is not obtained or a send
    // that fails cannot leave an earlier reply looking like the answer to this request.
    ClearReply(*this);
    if (tx_mutex_get(&http_mutex, DIAG_SEND_WAIT) != TX_SUCCESS)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("diag client send\n\r");
    tcp_client_send_data(&diag_client, pData, dwLength);
    if (m_byDebugLevel >= 1)
        ip_printf("Ret=%d\n\r", static_cast<int>(diag_client.status));
    if (diag_client.status < 0)
        DoAddressQuery();
    ClearRxBit();
    tx_mutex_put(&http_mutex);
    // Judged by the flags that Process set during the exchange, not by the client's status, so a
    // connection that broke off halfway through the body counts as a failure.
    return ReplyArrived(*this);
}

int CHttpDiagAppLayer::HTTPClientSend(CNetBuffer& rBuffer)
{
    if (rBuffer.m_pHttp == nullptr || rBuffer.m_dwHttpLength == 0)
        return 0;
    // The header and body stay in the builder's memory and are passed by pointer, so the builder's
    // buffer must not be released before this method returns. An empty body is passed as a null
    // pointer with length 0.
    diag_client.header_ptr = rBuffer.m_pHttp;
    diag_client.header_length = rBuffer.m_dwHttpLength;
    diag_client.body_ptr = rBuffer.m_dwBodyLength != 0 ? rBuffer.m_pBody : nullptr;
    diag_client.body_length = rBuffer.m_dwBodyLength;
    ClearReply(*this);
    if (m_byDebugLevel >= 1)
        ip_printf("Send=%d\n\r", static_cast<int>(rBuffer.m_dwHttpLength));
    if (tx_mutex_get(&http_mutex, DIAG_BUFFER_SEND_WAIT) != TX_SUCCESS)
        return 0;
    tcp_client_uses_http(&diag_client);
    if (m_byDebugLevel >= 1)
        ip_printf("Send Status=%d\n\r", static_cast<int>(diag_client.status));
    if (diag_client.status < 0)
        DoAddressQuery();
    ClearRxBit();
    tx_mutex_put(&http_mutex);
    return ReplyArrived(*this);
}

void CHttpDiagAppLayer::ProcessData(UCHAR* pData, ULONG dwLength, ULONG* pDone)
{
    // Starts as done, so that without a client or without data the caller is told to stop waiting
    // for more.
    unsigned long dwDone = 1;
    if (pAppLayer != nullptr && pData != nullptr)
        pAppLayer->Process(pData, dwLength, &dwDone);
    if (pDone != nullptr)
        *pDone = dwDone;
}

int CHttpDiagAppLayer::IsValidHeader(const char* pData, unsigned long dwLength)
{
    if (m_byDebugLevel >= 1)
        ip_printf("ValidHeader=%d\n\r", static_cast<int>(dwLength));
    // In "HTTP/1.0 200 OK" the character at index 9 is the first digit of the status code, so only
    // the classes 2xx and 1xx pass. At least 10 bytes are needed to read it.
    if (pData == nullptr || dwLength < 10 || (pData[9] != '1' && pData[9] != '2'))
        return 0;
    m_dwReplyBodyLength = 0;
    size_t nLine = 0;
    while (nLine < dwLength)
    {
        const size_t nRemaining = dwLength - nLine;
        // An empty line ends the header. Its two bytes count as header, so the body starts exactly
        // at m_dwReplyHeaderLength. Without this line in the segment the loop runs out and the
        // reply is refused.
        if (nRemaining >= 2 && pData[nLine] == '\r' && pData[nLine + 1] == '\n')
        {
            m_dwReplyHeaderLength = static_cast<uint32_t>(nLine + 2);
            return 1;
        }
        // A reply that does not state a length keeps a body length of 0, so anything behind its
        // header is dropped and it counts as complete.
        if (LineIs(pData + nLine, nRemaining, "content-length"))
            m_dwReplyBodyLength = HeaderNumber(pData + nLine, nRemaining, 14);
        nLine = NextLine(pData, nLine, dwLength);
    }
    m_dwReplyBodyLength = 0;
    return 0;
}

// Stores a reply piece by piece. Suppose 3000 body bytes are announced and the first segment has
// 1460 bytes with a 200-byte header: 1260 are stored. The next 1460 bring the offset to 2720, and
// of the third segment only 280 are taken, which completes the reply.
void CHttpDiagAppLayer::Process(unsigned char* pData, unsigned long dwLength, unsigned long* pDone)
{
    *pDone = 1;
    if (m_byDebugLevel >= 1)
        ip_printf("Process=%d,off=%d\n\r", static_cast<int>(dwLength), static_cast<int>(m_dwReplyOffset));
    if (m_bReplyRefused != 0 || m_bReplyComplete != 0)
        return; // the rest of a refused or finished reply is not stored
    if (m_bReplyContinues == 0)
    {
        m_dwReplyHeaderLength = 0;
        // The status and the whole header must come in the first segment, and header and body
        // must fit their areas.
        if (IsValidHeader(reinterpret_cast<const char*>(pData), dwLength) == 0 ||
            m_dwReplyHeaderLength > DIAG_REPLY_HEADER_SIZE || m_dwReplyBodyLength > DIAG_REPLY_BODY_SIZE)
        {
            // Refusing also zeroes both lengths, so no later reader uses sizes that were announced
            // but never stored. The flag makes the segments that follow be ignored until
            // ClearReply prepares the next exchange.
            m_bReplyRefused = 1;
            m_dwReplyHeaderLength = 0;
            m_dwReplyBodyLength = 0;
            return;
        }
        memcpy(m_ReplyHeader, pData, m_dwReplyHeaderLength);
        m_ReplyHeader[m_dwReplyHeaderLength] = '\0';
        uint32_t dwBody = static_cast<uint32_t>(dwLength) - m_dwReplyHeaderLength;
        // Bytes beyond the announced length are cut off. As that length has been checked against
        // the area, this copy cannot run past m_ReplyBody.
        if (dwBody > m_dwReplyBodyLength)
            dwBody = m_dwReplyBodyLength;
        memcpy(m_ReplyBody, pData + m_dwReplyHeaderLength, dwBody);
        tx_semaphore_put(&diag_client.transmit_semaphore);
        if (dwBody < m_dwReplyBodyLength)
        {
            m_dwReplyOffset += dwBody;
            m_bReplyContinues = 1;
            *pDone = 0;
            return;
        }
        m_bReplyComplete = 1;
        SetRxBit();
        return;
    }
    uint32_t dwTake = static_cast<uint32_t>(dwLength);
    // The offset is below the announced length whenever a reply continues, so the subtraction
    // cannot wrap and the copy ends at the announced length at the latest.
    if (dwTake > m_dwReplyBodyLength - m_dwReplyOffset)
        dwTake = m_dwReplyBodyLength - m_dwReplyOffset;
    memcpy(m_ReplyBody + m_dwReplyOffset, pData, dwTake);
    m_dwReplyOffset += dwTake;
    if (m_dwReplyOffset >= m_dwReplyBodyLength)
    {
        m_dwReplyOffset = 0;
        m_bReplyContinues = 0;
        m_bReplyComplete = 1;
        SetRxBit();
        return;
    }
    *pDone = 0;
}

int CHttpDiagAppLayer::ParseHeader(const char* szHeader, unsigned short wLength)
{
    // The signature is confirmed before any value is read. Otherwise a reply that is then refused
    // could already have changed the change flag or the file-list version.
    if (szHeader == nullptr || wLength == 0 || ConfirmReply(szHeader, wLength) == 0)
        return 0;
    return ReadHeaderValues(szHeader, wLength);
}

int CHttpDiagAppLayer::ConfirmReply(const char* szHeader, unsigned long dwLength)
{
    if (m_bSecurityEnabled == 0)
        return 1;
    char szSignature[RSA_SIGNATURE_TEXT_SIZE];
    memset(szSignature, 0, sizeof szSignature);
    bool bFits = true;
    // The loop goes through the whole header, and the last "Signature:" line counts, as each match
    // clears what an earlier one stored. One that is too long for the area is treated as not
    // confirmed instead of being cut.
    for (size_t nLine = 0; szHeader != nullptr && nLine < dwLength; nLine = NextLine(szHeader, nLine, dwLength))
    {
        const char* pLine = szHeader + nLine;
        const size_t nRemaining = dwLength - nLine;
        if (!LineIs(pLine, nRemaining, "signature:"))
            continue;
        size_t i = 10;
        while (i < nRemaining && (pLine[i] == ' ' || pLine[i] == '\t'))
            i++;
        size_t n = 0;
        while (i + n < nRemaining && pLine[i + n] != '\r' && pLine[i + n] != '\n')
            n++;
        bFits = n < sizeof szSignature;
        memset(szSignature, 0, sizeof szSignature);
        if (bFits)
            memcpy(szSignature, pLine + i, n);
    }
    // The service signs the token this client sends: a reply without its signature is refused
    // like one signed with another key.
    if (bFits && szSignature[0] != '\0' && m_Security.ConfirmSignature(m_szCallAuthorization, szSignature) != 0)
        return 1;
    snprintf(m_szStatus, sizeof m_szStatus, "%s", "ULVO Diag:Reply Signature Error");
    return 0;
}

int CHttpDiagAppLayer::ReadHeaderValues(const char* szHeader, unsigned short wLength)
{
    if (szHeader == nullptr || wLength == 0)
        return 0;
    size_t nLine = 0;
    while (nLine < wLength)
    {
        const char* pLine = szHeader + nLine;
        const size_t nRemaining = wLength - nLine;
        // The number passed along is the length of the matched name, where HeaderNumber starts
        // reading; change both together. Values whose lines are absent keep what they had, which
        // is how Poll can tell that nothing changed.
        if (LineIs(pLine, nRemaining, "changeflag"))
            m_dwChangeFlag = HeaderNumber(pLine, nRemaining, 10);
        else if (LineIs(pLine, nRemaining, "flv"))
            m_dwFileListVersion = HeaderNumber(pLine, nRemaining, 3);
        else if (LineIs(pLine, nRemaining, "pollinterval"))
            m_ScratchEntry.m_dwPT = HeaderNumber(pLine, nRemaining, 12);
        nLine = NextLine(szHeader, nLine, wLength);
    }
    return 1;
}

// --- Requests ------------------------------------------------------------------------------

void CHttpDiagAppLayer::SignToken()
{
    // A token that cannot be signed leaves an empty signature, so the signature of an earlier
    // token is not sent with this one.
    if (m_Security.ComputeSignature(m_szCallAuthorization, m_szSignature) == 0)
        m_szSignature[0] = '\0';
}

int CHttpDiagAppLayer::PrepareSession()
{
    if (m_bSecurityEnabled == 0)
        return 1;
    // The owed session must be started before signing, because StartSession signs for its own
    // request and, when it fails, puts the default token back. With security off, requests go out
    // without token or signature.
    if (m_bRestartSession != 0 && StartSession() == 0)
        return 0;
    SignToken();
    return 1;
}

int CHttpDiagAppLayer::FormatPrefix(char* pOut, unsigned long dwSize, const char* szAction, bool bSecurity)
{
    // The header starts with lines that do not depend on the exchange; a length of 0 means they
    // did not fit. The token and signature lines are added only when bSecurity is set, so the
    // token must have been signed beforehand.
    CBoundedText text(pOut, dwSize);
    text.Add("POST %s HTTP/1.0\r\nDataCollectorId: %s\r\nClientType: 2\r\nPrivateIP: %s\r\nSessionName: %s\r\n",
             m_szServerURL, m_szDataCollectorId, PrivateIP(), m_szSessionName);
    if (bSecurity)
        text.Add("CallAuthorization: %s\r\nSignature: %s\r\n", m_szCallAuthorization, m_szSignature);
    text.Add("DiagAction: %s\r\n", szAction);
    return text.Length();
}

int CHttpDiagAppLayer::FormatRequest(char* pOut, unsigned long dwSize, const char* szAction, const char* szLines,
                                     bool bSessionLines)
{
    const int nPrefix = FormatPrefix(pOut, dwSize, szAction, bSessionLines);
    if (nPrefix == 0)
        return 0;
    // Continues on the terminator of the prefix. szLines must end with its own line break, so that
    // the one added here makes the empty line that ends the header.
    CBoundedText text(pOut + nPrefix, dwSize - static_cast<unsigned long>(nPrefix));
    text.Add("%s\r\n", szLines);
    return text.Length() == 0 ? 0 : nPrefix + text.Length();
}

int CHttpDiagAppLayer::PutHeader(CNetBuffer& rBuffer, const char* szAction, const char* szLines)
{
    // Call this after the body is complete and compressed: the lines already contain the body
    // length, and the place of the header depends on where the body ends.
    rBuffer.UseHttpBuffer();
    if (rBuffer.m_pHttp == nullptr)
        return 0;
    const int n = FormatRequest(reinterpret_cast<char*>(rBuffer.m_pHttp), rBuffer.HttpRoom(), szAction, szLines,
                                m_bSecurityEnabled != 0);
    if (n <= 0)
        return 0;
    rBuffer.SetHttpLength(static_cast<uint32_t>(n));
    return 1;
}

// --- Session ------------------------------------------------------------------------------

void CHttpDiagAppLayer::EnableRestartSession()
{
    // Called after failed exchanges. With security on, the token goes back to the default one and
    // a session is owed, which PrepareSession starts before the next request. With security off
    // there is no session to renew.
    if (m_bSecurityEnabled != 0)
    {
        memset(m_szCallAuthorization, 0, sizeof m_szCallAuthorization);
        strcpy(m_szCallAuthorization, DIAG_DEFAULT_TOKEN);
        m_bRestartSession = 1;
    }
    else
        m_bRestartSession = 0;
}

int CHttpDiagAppLayer::SecurityInit()
{
    // Introduces the client and takes the service's key from the reply. It does not use
    // FormatRequest, as this request has no session lines. The reply is read without confirming a
    // signature because the key needed for that is in its body.
    m_Security.DefinePrivateKey();
    int nKey = 0;
    memset(s_szKeyText, 0, sizeof s_szKeyText);
    // When no key text is available or its length is out of range, the length becomes 0 and the
    // request goes out with an empty body, so that Content-Length still matches what is sent.
    if (m_Security.GetPrivateKey(s_szKeyText, &nKey) == 0 || nKey < 0 ||
        static_cast<size_t>(nKey) >= sizeof s_szKeyText)
        nKey = 0;
    memset(m_szRequest, 0, sizeof m_szRequest);
    CBoundedText text(m_szRequest, sizeof m_szRequest);
    text.Add("POST %s HTTP/1.0\r\nDataCollectorId: %s\r\nClientType: 2\r\nPrivateIP: %s\r\n"
             "DiagAction: SecurityInit\r\nDataCollectorName: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
             "Host: %s\r\n\r\n",
             m_szServerURL, m_szDataCollectorId, PrivateIP(), m_szSessionName, nKey, m_szHost);
    text.AddBytes(s_szKeyText, static_cast<size_t>(nKey));
    const int nLength = text.Length();
    if (nLength == 0 || HTTPClientSend(reinterpret_cast<unsigned char*>(m_szRequest), static_cast<unsigned long>(nLength)) == 0 ||
        ReadHeaderValues(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) == 0)
        return 0;
    m_Security.DefinePublicKey(reinterpret_cast<const char*>(m_ReplyBody));
    m_bSecurityEnabled = m_Security.GetSecurityEnabled() != 0 ? 1 : 0;
    // Marks the session as owed, without which the StartSession that follows in Task would return
    // at once and send nothing.
    if (m_bSecurityEnabled != 0)
        m_bRestartSession = 1;
    return 1;
}

int CHttpDiagAppLayer::StartSession()
{
    // Counts as success without any traffic when there is no security or no session is owed, so
    // callers can simply require a result of 1.
    if (m_bSecurityEnabled == 0 || m_bRestartSession == 0)
        return 1;
    SignToken();
    memset(m_szRequest, 0, sizeof m_szRequest);
    char szLines[200];
    snprintf(szLines, sizeof szLines, "Content-Length: %d\r\nConnection: close\r\nHost: %s\r\n", 0, m_szHost);
    const int nLength = FormatRequest(m_szRequest, sizeof m_szRequest, "StartSession", szLines, true);
    if (nLength == 0 ||
        HTTPClientSend(reinterpret_cast<unsigned char*>(m_szRequest), static_cast<unsigned long>(nLength)) == 0 ||
        ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) == 0)
    {
        EnableRestartSession();
        return 0;
    }
    m_bRestartSession = 0;
    return 1;
}

int CHttpDiagAppLayer::GetConfig()
{
    if (m_bSecurityEnabled != 0)
        SignToken();
    memset(m_szRequest, 0, sizeof m_szRequest);
    char szLines[200];
    snprintf(szLines, sizeof szLines, "Content-Length: %d\r\nConnection: close\r\nHost: %s\r\n", 0, m_szHost);
    const int nLength = FormatRequest(m_szRequest, sizeof m_szRequest, "GetConfig", szLines, m_bSecurityEnabled != 0);
    if (nLength != 0 &&
        HTTPClientSend(reinterpret_cast<unsigned char*>(m_szRequest), static_cast<unsigned long>(nLength)) != 0)
        ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength));
    // The reply's header values are welcome but not required: a failed request or a refused reply
    // does not undo the connection that Task has just made.
    return 1;
}

// --- Poll ---------------------------------------------------------------------------------

long CHttpDiagAppLayer::StripSecurity(const char* pSource, unsigned long dwLength, char* pOut, unsigned long dwSize)
{
    // The elements that hold credentials: the login, and the dynamic-DNS account that could
    // repoint the sign's public host name.
    static const char* const kWithheld[] = {"SCRTY", "DYNDNS"};
    // i reads and o writes. Kept characters move both on and withheld elements move only i, so o
    // never passes i and the output may be the source itself. For example, <A/><SCRTY U="x"/><B/>
    // becomes <A/><B/>.
    size_t i = 0;
    size_t o = 0;
    while (i < dwLength)
    {
        const char* szName = nullptr;
        size_t nName = 0;
        if (pSource[i] == '<')
            for (const char* szCandidate : kWithheld)
            {
                const size_t n = strlen(szCandidate);
                // The length is tested first, so a '<' close to the end of the data does not make
                // memcmp read beyond it.
                if (dwLength - i - 1 >= n && memcmp(pSource + i + 1, szCandidate, n) == 0)
                {
                    szName = szCandidate;
                    nName = n;
                    break;
                }
            }
        if (szName != nullptr)
        {
            // The start tag ends at the first '>' outside a quoted value, so a value holding
            // "/>" or '>' stays inside the cut.
            size_t j = i + 1 + nName;
            // Holds the quote character that opened the current value, or 0 outside a value. Only
            // the same character closes it, so an apostrophe inside a double-quoted value does not
            // end the value.
            char cQuote = 0;
            for (; j < dwLength; j++)
            {
                const char c = pSource[j];
                if (cQuote != 0)
                {
                    if (c == cQuote)
                        cQuote = 0;
                }
                else if (c == '"' || c == '\'')
                    cQuote = c;
                else if (c == '>')
                    break;
            }
            if (j >= dwLength)
                break; // an unfinished tag: nothing of it is copied
            if (pSource[j - 1] == '/')
            {
                i = j + 1;
                continue;
            }
            // An element with content ends with its end tag.
            size_t k = j + 1;
            // An end tag is three characters longer than the name: </SCRTY> has 8 for a name of 5.
            // The condition keeps the whole comparison inside the data.
            while (k + nName + 3 <= dwLength &&
                   !(pSource[k] == '<' && pSource[k + 1] == '/' &&
                     memcmp(pSource + k + 2, szName, nName) == 0 && pSource[k + 2 + nName] == '>'))
                k++;
            // Without an end tag, everything from the start tag to the end of the data is left
            // out. What was copied before it is still returned as the result.
            if (k + nName + 3 > dwLength)
                break;
            i = k + nName + 3;
            continue;
        }
        // Keeps one byte for the terminator. The result is -1 rather than a shortened copy, so
        // that no caller sends a configuration that was cut off.
        if (o + 1 >= dwSize)
            return -1;
        pOut[o++] = pSource[i++];
    }
    if (o >= dwSize)
        return -1;
    pOut[o] = '\0';
    return static_cast<long>(o);
}

int CHttpDiagAppLayer::GetPollRequest(unsigned char* pBuffer, unsigned long dwSize, unsigned long& rdwLength)
{
    // Builds the dataset in three joined parts: opening line, stripped configuration and closing
    // lines, each starting on the terminator of the one before. The length is stored only at the
    // end, so it stays 0 after each failure, and an overflow also wipes the partly filled buffer.
    rdwLength = 0;
    tfshdr* pConfig = mon_tfsstat("CONFIG.XML");
    if (pConfig == nullptr || pBuffer == nullptr)
        return 0;
    const int32_t nLength = tfshdr_datalen(pConfig);
    const unsigned char* pData = tfshdr_data(pConfig);
    if (nLength < 0 || pData == nullptr)
        return 0;
    char* pOut = reinterpret_cast<char*>(pBuffer);
    CBoundedText head(pOut, dwSize);
    head.Add("<PollRequestDataset>\r\n");
    const int nHead = head.Length();
    if (nHead == 0)
        return 0;
    const long nConfig = StripSecurity(reinterpret_cast<const char*>(pData), static_cast<unsigned long>(nLength),
                                       pOut + nHead, dwSize - static_cast<unsigned long>(nHead));
    if (nConfig < 0)
    {
        memset(pBuffer, 0, dwSize);
        return 0;
    }
    const size_t nUsed = static_cast<size_t>(nHead) + static_cast<size_t>(nConfig);
    CBoundedText tail(pOut + nUsed, dwSize - nUsed);
    tail.Add("<DCCMPS CNM=\"Quorvel1\" DESC=\"%s\" HL=\"%s\" />\r\n</PollRequestDataset>\r\n", "CADDONEL DVI",
             g_DiagDB.m_bSarnik4Database != 0 ? "101, 801, 1001" : "0, 100, 800, 1000");
    if (tail.Length() == 0)
    {
        memset(pBuffer, 0, dwSize);
        return 0;
    }
    rdwLength = nUsed + static_cast<size_t>(tail.Length());
    return 1;
}

int CHttpDiagAppLayer::Poll()
{
    // Sends the change flag and file-list version already known, and compares them with those in
    // the reply. A new version requests the file list, and a new change flag reads the schedule in
    // the body. Equal values leave the present schedule as it is.
    if (PrepareSession() == 0)
        return 0;
    unsigned long dwBody = 0;
    if (m_bSendRequestDataset != 0)
    {
        memset(s_PollRequestDataset, 0, sizeof s_PollRequestDataset);
        GetPollRequest(reinterpret_cast<unsigned char*>(s_PollRequestDataset), sizeof s_PollRequestDataset, dwBody);
    }
    memset(m_szRequest, 0, sizeof m_szRequest);
    char szLines[400];
    snprintf(szLines, sizeof szLines,
             "ChangeFlag: %d\r\nContent-Length: %d\r\nConnection: close\r\nHost: %s\r\nflv: %d\r\n"
             "ScheduleEntries: %u\r\n",
             static_cast<int>(m_dwChangeFlag), static_cast<int>(dwBody), m_szHost,
             static_cast<int>(m_dwFileListVersion), static_cast<unsigned>(m_ScheduleMngr.m_wCount));
    int nLength = FormatRequest(m_szRequest, sizeof m_szRequest, "Poll", szLines, m_bSecurityEnabled != 0);
    if (nLength != 0 && dwBody != 0)
    {
        // The body is appended directly behind the header in the same request text. If it does not
        // fit, the length becomes 0 and the poll counts as a send failure, since the header has
        // already announced the full body.
        CBoundedText body(m_szRequest + nLength, sizeof m_szRequest - static_cast<size_t>(nLength));
        body.AddBytes(s_PollRequestDataset, dwBody);
        nLength = body.Length() != 0 ? nLength + body.Length() : 0;
    }
    if (m_byDebugLevel >= 1)
        ip_printf("Poll\n\r");
    if (nLength == 0 ||
        HTTPClientSend(reinterpret_cast<unsigned char*>(m_szRequest), static_cast<unsigned long>(nLength)) == 0)
    {
        m_wStatusFlags |= DIAG_FLAG_POLL_SEND;
        snprintf(m_szStatus, sizeof m_szStatus, "%s", "ULVO Diag:Send Failure");
        EnableRestartSession();
        return 0;
    }
    m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_POLL_SEND);
    if (m_byDebugLevel >= 1)
        mon_printf("Old changeflag=%d\n\r", static_cast<int>(m_dwChangeFlag));
    // The dataset counts as delivered once a whole reply has come back, and later polls go out
    // with an empty body. After a send failure this line is not reached, so the next poll carries
    // the dataset again.
    m_bSendRequestDataset = 0;
    // The old values are kept because ParseHeader overwrites the members; they are the only way to
    // see afterwards what the reply changed.
    const uint32_t dwOldFlag = m_dwChangeFlag;
    const uint32_t dwOldVersion = m_dwFileListVersion;
    if (ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) == 0)
    {
        // A refused signature has set its own status text.
        if (m_dwReplyHeaderLength == 0)
            snprintf(m_szStatus, sizeof m_szStatus, "%s", "ULVO Diag:Parse Header Error");
        EnableRestartSession();
        return 0;
    }
    m_dwPollPeriod = static_cast<uint32_t>(m_NetParser.PollInterval(m_ReplyHeader, DIAG_DEFAULT_POLL_PERIOD));
    if (m_byDebugLevel >= 1)
    {
        ip_printf("Header size=%d\n\r", static_cast<int>(m_dwReplyHeaderLength));
        ip_printf("New changeflag=%d\n\r", static_cast<int>(m_dwChangeFlag));
        ip_printf("Poll Success, size=%d,poll period=%d\n\r", static_cast<int>(m_dwReplyBodyLength),
                  static_cast<int>(m_dwPollPeriod));
    }
    if (m_dwFileListVersion != dwOldVersion)
        tx_event_flags_set(&m_EventFlags, DIAG_EVENT_FILE_LIST, TX_OR);
    if (m_dwChangeFlag == dwOldFlag)
        return 1;
    // A new flag without a body brought no schedule. The old flag is put back, so the next poll
    // still reports the old one and the service can send the commands again.
    if (m_dwReplyBodyLength == 0)
        m_dwChangeFlag = dwOldFlag;
    if (m_byDebugLevel >= 2)
    {
        BufferToFile(reinterpret_cast<const unsigned char*>(m_ReplyHeader), m_dwReplyHeaderLength,
                     "ULVO_POLL_RSP_HEADER.XML");
        BufferToFile(m_ReplyBody, m_dwReplyBodyLength, "ULVO_POLL_RSP_BODY.XML");
    }
    ReadSchedule(reinterpret_cast<const char*>(m_ReplyBody), m_dwReplyBodyLength);
    return 1;
}

int CHttpDiagAppLayer::BufferToFile(const unsigned char* pData, unsigned long dwLength, const char* szName)
{
    if (g_SystemManager.IsCardReady() == 0 || pData == nullptr || szName == nullptr)
        return 0;
    const UINT nStatus = g_SystemManager.Append_SDCard_File(szName, pData, dwLength, true);
    // The flush is tried even when the append failed, and 1 is returned only if both succeeded.
    const UINT nFlush = fx_media_flush(&g_FileSystem_SD.m_Media);
    return nStatus == 0 && nFlush == FX_SUCCESS ? 1 : 0;
}

// --- Acknowledgements and uploads ----------------------------------------------------------

int CHttpDiagAppLayer::WriteCmdAck()
{
    // Does nothing while a session is owed. PrepareSession is not called here: the request uses
    // the token that the poll just before it has signed.
    if (m_bSecurityEnabled != 0 && m_bRestartSession != 0)
        return 1;
    m_NetBuffer.UseNetBuffer3();
    m_NetBuffer.UseBodyBuffer();
    bool bNone = true;
    m_NetBuffer.UseBodyBuffer("<WriteCmdAck>\r\n", 0);
    GetWriteCmdAckRequest(m_NetBuffer, bNone);
    // Having nothing to acknowledge is no failed exchange, so the session is kept. The buffer is
    // taken in this method, unlike for the uploads, so each way out from here must release it.
    if (bNone)
    {
        m_NetBuffer.ReleaseNetBuffer3();
        return 0;
    }
    char szLines[200];
    int nResult = 0;
    if (m_NetBuffer.UseBodyBuffer("</WriteCmdAck>", 0) != 0)
    {
        snprintf(szLines, sizeof szLines, "Content-Length: %d\r\nConnection: close\r\nHost: %s\r\n",
                 static_cast<int>(m_NetBuffer.m_dwBodyLength), m_szHost);
        nResult = PutHeader(m_NetBuffer, "WriteCmdAck", szLines) != 0 && HTTPClientSend(m_NetBuffer) != 0 &&
                          ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) != 0
                      ? 1
                      : 0;
    }
    m_NetBuffer.ReleaseNetBuffer3();
    if (nResult == 0)
    {
        EnableRestartSession();
        return 0;
    }
    g_Log.AddEntry(DIAG_LOG_TYPE, "WriteCmdAck Success");
    // The display is reset only after the service has accepted the acknowledgement. When the
    // exchange fails, the method has returned earlier and the request for a reset stays pending.
    if (m_bResetPending != 0)
    {
        m_bResetPending = 0;
        g_Log.AddEntry(DIAG_LOG_TYPE, "Caddon Reset Command Issued");
        g_Display.Reset(1);
    }
    return 1;
}

int CHttpDiagAppLayer::UploadData(unsigned short* pwDueList, unsigned short wDueCount)
{
    if (m_byDebugLevel >= 1)
        ip_printf("Upload Data\n\r");
    if (PrepareSession() == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Build Body\n\r");
    m_NetBuffer.UseBodyBuffer();
    // The && chain stops at the first part that does not fit, and then nothing is sent, so the
    // service does not receive a dataset without its end tag. The database flag decides which kind
    // of sign section follows the common one.
    bool bBuilt = m_NetBuffer.UseBodyBuffer("<UploadDataset>\r\n", 0) != 0 &&
                  GetCaddonUploadRequest(m_NetBuffer, pwDueList, wDueCount) != 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Build Sign Body\n\r");
    if (bBuilt)
        bBuilt = (g_DiagDB.m_bSarnik4Database != 0 ? GetSK4UploadRequest(m_NetBuffer, pwDueList, wDueCount)
                                                   : GetTurvoUploadRequest(m_NetBuffer, pwDueList, wDueCount)) != 0 &&
                 m_NetBuffer.UseBodyBuffer("</UploadDataset>", 0) != 0;
    if (!bBuilt)
        return 0; // nothing is sent
    const bool bCompressed = UseHttpXmlCompress(m_NetBuffer) != 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Body Ready\n\r");
    char szLines[300];
    // The length is read from the builder after compression. Taken earlier, it would announce the
    // uncompressed size, and the reader would wait for bytes that do not come.
    snprintf(szLines, sizeof szLines, "%sContent-Length: %d\r\nConnection: close\r\nHost: %s\r\nScheduleEntries: %u\r\n",
             bCompressed ? kDeflate : "", static_cast<int>(m_NetBuffer.m_dwBodyLength), m_szHost,
             static_cast<unsigned>(wDueCount));
    if (PutHeader(m_NetBuffer, "UploadData", szLines) == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("UploadData Send\n\r");
    if (HTTPClientSend(m_NetBuffer) == 0)
    {
        m_wStatusFlags |= DIAG_FLAG_UPLOAD_SEND;
        if (m_byDebugLevel >= 1)
            ip_printf("UploadData Problem2\n\r");
        EnableRestartSession();
        return 0;
    }
    m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_UPLOAD_SEND);
    if (ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) == 0)
    {
        if (m_byDebugLevel >= 1)
            ip_printf("UploadData Problem\n\r");
        m_wStatusFlags |= DIAG_FLAG_UPLOAD_HEADER;
        EnableRestartSession();
        return 0;
    }
    if (m_byDebugLevel >= 1)
        ip_printf("UploadData Success\n\r");
    m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_UPLOAD_HEADER);
    return 1;
}

int CHttpDiagAppLayer::UseHttpXmlCompress(CNetBuffer& rBuffer)
{
    // Compression is optional: each failure returns 0 with the body unchanged, and the caller
    // sends it as it is without the encoding line. deflateInit writes the zlib format, which is
    // what HTTP means by "deflate".
    if (m_nCompressLevel == 0 || rBuffer.m_pBody == nullptr || rBuffer.m_dwBodyLength == 0)
        return 0;
    memset(&m_ZStream, 0, sizeof m_ZStream);
    if (deflateInit(&m_ZStream, m_nCompressLevel) != Z_OK)
        return 0;
    // Buffer 1 is shared, so a caller must not hold it when it comes here, and it is given back
    // once the result has been copied into the builder.
    uint8_t* pOut = GetBuffer1();
    if (pOut == nullptr)
    {
        deflateEnd(&m_ZStream);
        return 0;
    }
    m_ZStream.next_in = rBuffer.m_pBody;
    m_ZStream.avail_in = rBuffer.m_dwBodyLength;
    m_ZStream.next_out = pOut;
    m_ZStream.avail_out = BUFFER1_SIZE;
    // Everything is compressed in one call. If the output area is too small, the result is not
    // Z_STREAM_END and the body stays uncompressed.
    const int nResult = deflate(&m_ZStream, Z_FINISH);
    int nCompressed = 0;
    // Only a finished stream replaces the body; the builder moves its write position behind
    // the new body, so a body that grew keeps the header clear of it.
    if (nResult == Z_STREAM_END)
        nCompressed = rBuffer.ReplaceBody(pOut, static_cast<uint32_t>(m_ZStream.total_out)) != 0 ? 1 : 0;
    deflateEnd(&m_ZStream);
    PutBuffer1();
    return nCompressed;
}

// --- File list and file uploads --------------------------------------------------------------

int CHttpDiagAppLayer::GetFileList()
{
    if (m_byDebugLevel >= 1)
        ip_printf("GetFileList\n\r");
    if (PrepareSession() == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Build GetFileList Body\n\r");
    // Held from making the directory report until the header is formatted, and released before
    // sending, so a slow exchange does not block other users of the directory file.
    if (tx_mutex_get(&g_SystemManager.m_DirectoryFileMutex, TX_WAIT_FOREVER) != TX_SUCCESS)
        return 0;
    // DIRECTORY.XML is made now for the service, into memory of the request's own: nothing is
    // stored, so the flash does not fill however often the service asks. One that could not be
    // made, or does not fit the request, goes as an empty body.
    m_NetBuffer.UseBodyBuffer();
    bool bCompressed = false;
    {
        // Lives in its own block so that its memory is freed before the request is sent; by then
        // the builder has its own copy.
        std::vector<uint8_t> directory;
        if (g_DirectoryFile.ReportToMemory(directory) != 0 &&
            m_NetBuffer.UseBodyBuffer(reinterpret_cast<const char*>(directory.data()), directory.size()) != 0)
            bCompressed = UseHttpXmlCompress(m_NetBuffer) != 0;
    }
    char szLines[300];
    snprintf(szLines, sizeof szLines, "Connection: close\r\nHost: %s\r\nHash-Alg: %s\r\n%sContent-Length: %d\r\n",
             m_szHost, kHashAlg, bCompressed ? kDeflate : "", static_cast<int>(m_NetBuffer.m_dwBodyLength));
    const int nHeader = PutHeader(m_NetBuffer, "GetFileList", szLines);
    tx_mutex_put(&g_SystemManager.m_DirectoryFileMutex);
    // Printed with the lock given back: the console may wait for a peer.
    if (m_byDebugLevel >= 1)
        ip_printf("Body Ready\n\r");
    if (nHeader == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("GetFileList Send\n\r");
    if (HTTPClientSend(m_NetBuffer) == 0)
    {
        m_wStatusFlags |= DIAG_FLAG_FILE_SEND;
        if (m_byDebugLevel >= 1)
            ip_printf("GetFileList Send Problem\n\r");
        EnableRestartSession();
        return 0;
    }
    m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_FILE_SEND);
    if (ParseHeader(m_ReplyHeader, static_cast<unsigned short>(m_dwReplyHeaderLength)) == 0)
    {
        if (m_byDebugLevel >= 1)
            ip_printf("GetFileList Problem, header size %d\n\r", static_cast<int>(m_dwReplyHeaderLength));
        m_wStatusFlags |= DIAG_FLAG_FILE_LIST_HEADER;
        EnableRestartSession();
        return 0;
    }
    if (m_byDebugLevel >= 1)
        ip_printf("GetFileList Success, header size %d\n\r", static_cast<int>(m_dwReplyHeaderLength));
    m_wStatusFlags &= static_cast<uint16_t>(~DIAG_FLAG_FILE_LIST_HEADER);
    // The old list is dropped only after the reply has been confirmed, so a failed request keeps
    // it. An empty reply body leaves the new list without entries.
    m_UploadList.Reset();
    // The parse mode tells startElement to hand the elements to the upload list. It is set back
    // afterwards, so that file-list handling does not stay in force for later parsing.
    m_byParseMode = DIAG_PARSE_FILE_LIST;
    XML_Reset();
    XML_Parse(GetParser(), reinterpret_cast<const char*>(m_ReplyBody), static_cast<int>(m_dwReplyBodyLength), 1);
    m_byParseMode = DIAG_PARSE_POLL_REPLY;
    return 1;
}

int CHttpDiagAppLayer::UploadFile(const char* szName)
{
    if (szName == nullptr)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("UploadFile=%s\n\r", szName);
    // The controller's private key never leaves it.
    if (IsKeyFile(szName))
        return 0;
    if (PrepareSession() == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Build UploadFile Body\n\r");
    m_NetBuffer.UseBodyBuffer();
    // A report is made now, before buffer 1 is taken (it is built in that buffer's memory); one
    // that could not be made fails the upload, never sent from the copy the start-up stored.
    std::vector<uint8_t> report;
    CFynXMLParser* pReport = CFynXMLParser::ReportNamed(szName);
    // Both failures are found before the buffer is taken, so this return has nothing to give back.
    // The size must stay below BUFFER1_SIZE, which also makes the copy further down fit.
    if (pReport != nullptr && (pReport->ReportToMemory(report) == 0 || report.size() >= BUFFER1_SIZE))
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    memset(pBuffer, 0, BUFFER1_SIZE);
    uint32_t dwSize = 0;
    if (pReport != nullptr)
    {
        memcpy(pBuffer, report.data(), report.size());
        dwSize = static_cast<uint32_t>(report.size());
    }
    else if (szName[0] != '\0')
        dwSize = g_SystemManager.OpenFileToBuffer(szName, pBuffer, BUFFER1_SIZE);
    if (dwSize != 0 && IsConfigurationFile(szName))
    {
        // Strips in place, source and output being the same buffer. It happens before the hash is
        // made, so the hash describes the bytes that are sent and not the stored file. A result of
        // -1 or 0 becomes size 0 and fails the upload.
        const long nStripped = StripSecurity(reinterpret_cast<const char*>(pBuffer), dwSize,
                                             reinterpret_cast<char*>(pBuffer), BUFFER1_SIZE);
        dwSize = nStripped > 0 ? static_cast<uint32_t>(nStripped) : 0;
    }
    if (dwSize == 0)
    {
        PutBuffer1();
        return 0;
    }
    uint8_t digest[16];
    CalculateMD5(pBuffer, dwSize, digest);
    char szHash[32];
    memset(szHash, 0, sizeof szHash);
    // The 16 bytes of the digest become 24 base64 characters, which leaves room for the terminator
    // in the 32 bytes. The hash covers the uncompressed content, so the receiver has to inflate
    // the body before comparing.
    encode_base64(digest, szHash, sizeof digest);
    // A file that does not fit the builder is not sent at all.
    const uint32_t dwAppended = m_NetBuffer.UseBodyBuffer(reinterpret_cast<const char*>(pBuffer), dwSize);
    // Must come before UseHttpXmlCompress, which takes the same buffer for its output.
    PutBuffer1();
    // Printed with the buffer given back: the console may wait for a peer.
    ip_printf("Upload Data [%s], size = %d\n\r", szName, static_cast<int>(dwSize));
    ip_printf("MD5E: %s\n\r", szHash);
    if (dwAppended == 0)
        return 0;
    const bool bCompressed = UseHttpXmlCompress(m_NetBuffer) != 0;
    if (m_byDebugLevel >= 1)
        ip_printf("Body Ready\n\r");
    char szLines[DIAG_UPLOAD_NAME_SIZE + DIAG_HOST_SIZE + 200];
    snprintf(szLines, sizeof szLines,
             "FileName: %s\r\nFileHash: %s\r\nHash-Alg: %s\r\nConnection: close\r\nHost: %s\r\n%sContent-Length: %d\r\n",
             szName, szHash, kHashAlg, m_szHost, bCompressed ? kDeflate : "",
             static_cast<int>(m_NetBuffer.m_dwBodyLength));
    if (PutHeader(m_NetBuffer, "UploadFile", szLines) == 0)
        return 0;
    if (m_byDebugLevel >= 1)
        ip_printf("UploadFile Send\n\r");
    if (HTTPClientSend(m_NetBuffer) == 0)
    {
        m_wStatusFlags |= DIAG_FLAG_FILE_SEND;
        if (m_byDebugLevel >= 1)
            ip_printf("UploadFile Send Problem\n\r");
        EnableRestartSession();
        return 0;
    }
    // Only the signature is checked here. The change flag and file-list version in this reply are
    // not taken over, so an upload cannot hide a change from the next poll.
    if (ConfirmReply(m_ReplyHeader, m_dwReplyHeaderLength) == 0)
    {
        EnableRestartSession();
        return 0;
    }
    if (m_byDebugLevel >= 1)
        ip_printf("UploadFile Success\n\r");
    return 1;
}

// --- Console -------------------------------------------------------------------------------

void CHttpDiagAppLayer::WriteStatus()
{
    struct tm poll;
    memset(&poll, 0, sizeof poll);
    g_Peripheral.m_Clock.ConvertSecondsToStruct(m_dwLastPoll, &poll);
    // struct tm counts months from 0 and years from 1900, hence the additions: tm_mon 4 and
    // tm_year 110 print as month 5 of 2010. Until a poll has succeeded, the time shown is that of
    // second 0.
    mon_printf("Last Diag Poll = %d:%d:%d %d/%d/%d\n\r", poll.tm_hour, poll.tm_min, poll.tm_sec, poll.tm_mon + 1,
               poll.tm_mday, poll.tm_year + 1900);
    mon_printf("Poll Period = %d\n\r", static_cast<int>(m_dwPollPeriod));
    mon_printf("FileListVersion = %d\n\r", static_cast<int>(m_dwFileListVersion));
    mon_printf("Status: %s\n\r", m_szStatus);
    mon_printf("Status Flags: 0x%x\n\r", static_cast<unsigned>(m_wStatusFlags));
}
