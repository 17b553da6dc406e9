// The update client's engine: its thread "AU WebServices Task" and timer "AU WS Timer", one pass
// per poll interval (security set-up, poll, window check, download, commit), the exchanges with
// the update service, and the console's view of it.
#pragma once

#include "AutoUpdateHttpContext.h"
#include "AutoUpdateHttpRequest.h"
#include "AutoUpdateHttpUpdates.h"
#include "AutoUpdateSchedules.h"
#include "RSASecurity.h"
#include "SHA1.h"
#include "fx_api.h"
#include "tcp_client.h"
#include "tx_api.h"

#include <cstdint>

#define AU_THREAD_STACK 16384
#define AU_THREAD_PRIORITY 19
#define AU_TIMER_TICKS 3000
#define AU_TIMER_SECONDS 30
#define AU_PASS_TICKS 1000
#define AU_TOKEN_SIZE 100
#define AU_SIGNATURE_SIZE 200 // a reply's signature text
#define AU_REQUEST_SIZE 1000
#define AU_REPLY_HEADER_SIZE 1000
#define AU_REPLY_BODY_SIZE 40000
#define AU_CHUNK_HASH_SIZE 65 // 64 characters and the terminator
#define AU_PERCENT_SIZE 5     // 4 characters and the terminator
#define AU_IMAGE_HASH_SIZE 60
#define AU_EXE_NAME_SIZE 110
#define AU_NO_FIRMWARE_ROW 884
#define AU_REPLY_EVENT 2
#define AU_REPLY_WAIT 200
#define AU_DOWNLOAD_FOLDER "DOWNLOADS"
#define AU_MAX_IMAGE 0x800000u
#define AU_CHUNK_TRIES 3
#define AU_RETRY_TICKS 50
#define AU_RESTART_TICKS 50
#define AU_LOG_UPDATE 24
#define AU_DEFAULT_TOKEN "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0="
// Tokens this run has taken, kept by their MD5 so that a reply carrying one again is known for
// an old reply played back.
#define AU_SEEN_TOKENS 1024
#define AU_TOKEN_DIGEST 16

class CAutoUpdateHttpHandler;
// The one handler, for the static receive callback.
extern CAutoUpdateHttpHandler* ptrAutoUpdateHttpHandler;

class CAutoUpdateHttpHandler
{
  public:
    CAutoUpdateHttpHandler();
    virtual ~CAutoUpdateHttpHandler()
    {
        ReleaseImage();
        if (ptrAutoUpdateHttpHandler == this)
            ptrAutoUpdateHttpHandler = nullptr;
    }

    // Creates the thread (suspended) and the timer (inactive) and picks the supported-firmware
    // row of the part number: 0 when a kernel object fails or the firmware is not supported
    // (the manager's update enable byte is then cleared).
    int Initialize();
    int SetFirmwareUsed(const char* szPartNumber);
    // Resumes the thread.
    void Run();

    // One pass; the thread calls it every 1,000 ticks.
    void Task(CAutoUpdateHttpContext* pContext);
    // The timer: 30 seconds off the countdown while it is 1 or more.
    void TaskTiming();

    // Binds the context and sets up the TCP record and the event flags once: 1 when set up.
    int Initialize(CAutoUpdateHttpContext* pContext);
    int ResolveAddress();

    // The exchanges: 1 for a whole reply, 0 otherwise.
    int DoHttpSecurityInit();
    int DoHttpStartSession();
    int DoHttpPoll(bool bParse);
    int DoHttpGetFileChunk();
    // Downloads the offered image (resuming a partial one on the card): 1 when it is whole and
    // checked, in the handler's image memory for the commit.
    int DoHttpGetFile(const char* szName);
    // 1 for a big-endian executable ELF image whose revision section reads as a revision; every
    // read stays inside the image.
    static int DoConfirmFirmwareFile(const uint8_t* pImage, uint32_t dwSize);
    // Stores the image in the flash and restarts the controller: 0 when it could not be stored.
    // The image memory is given back either way.
    int DoCommitFile();
    // The image's memory, the handler's own for one download (no shared buffer is held while the
    // service is waited for): dwSize bytes, cleared; 0 when there is no memory for it.
    int TakeImageMemory(uint32_t dwSize);
    // Gives the image's memory back; the download's image is gone.
    void ReleaseImage();
    // After a failed exchange: with security off no session is owed any more.
    void DoEnableRestartSession();

    // Request texts into the request buffer; their length.
    int BuildSecurityInitRequest();
    int BuildStartSessionRequest();
    int BuildPollRequest();
    int BuildGetFileChunkRequest();
    // The poll body into the request body; its length (0 when the running image's hash is not
    // known).
    int BuildHttpPollXml();
    // The running image's base64 MD5, made once: 1 when known.
    int CalculateFileHash();

    // One exchange of the request text: header length + content length of a whole reply, or 0.
    uint32_t DoHttpExchange(const char* szRequest, int nLength);
    // The receive side, segment by segment (done: 1 when the reply ended).
    void DoHttpResponseTests(const uint8_t* pData, uint32_t dwLength, ULONG* pDone);
    int DoHttpResponseTestHeader(const uint8_t* pData, uint32_t dwLength);
    // Reads the reply header's token, signature, chunk hash and percent: 1 when there was one and
    // it may be taken. With security on the reply must be signed by the service over a new token.
    int DoHttpParseResponseHeader();
    // Whether a reply's token and signature come from the service for this exchange: signed, with
    // a token that is neither the default one nor one this run has taken before (the one the
    // request carried among them), and whose signature the service's key confirms.
    int ConfirmReply(const char* szToken, const char* szSignature);
    // Notes a token taken; whether a token was taken before in this run.
    void RememberToken(const char* szToken);
    bool TokenSeen(const char* szToken) const;
    // 1 when the last poll reply offers the image that runs already (its hash is the running
    // image's): such an offer is not taken.
    int OffersRunningImage() const;

    // The card's folder helpers; the thread's local path is left in the folder.
    int SetDirectory(const char* szName);
    int ClearDirectory(const char* szName);
    uint32_t FindFile(const char* szName);
    int WriteChunk(const char* szName);
    int RemoveFile(const char* szName);

    // The console's "xum -d autoup stat": whether the client is on, its counters and the download.
    void PrintDetails();

    static void AutoUpdaterThreadFunction(ULONG_PTR dwInput);
    static void AutoUpdaterTimerFunction(ULONG_PTR dwInput);
    static void HandleHttpResponse(UCHAR* pData, ULONG dwLength, ULONG* pDone);

    TX_THREAD m_Thread;
    TX_TIMER m_Timer;
    CAutoUpdateHttpContext* m_pContext;
    uint8_t m_bInitialized;
    volatile int32_t m_nCountdown;
    CAutoUpdateHttpUpdates m_Parser;
    CAutoUpdateHttpRequest m_Request;
    CAutoUpdateSchedules m_Schedules;
    uint32_t m_dwReceived;
    uint8_t m_bOnCard;
    char m_szPercent[AU_PERCENT_SIZE];
    uint8_t* m_pImage;        // the image's memory while a download or its commit needs it
    uint32_t m_dwImageMemory; // its size
    uint8_t m_bCommitReady;
    CRSASecurity m_Security;
    CSHA1 m_Digest;
    uint8_t m_bSecurityOn;
    uint8_t m_bSecurityInitNeeded;
    uint8_t m_bSessionNeeded;
    char m_szToken[AU_TOKEN_SIZE];
    char m_szSignature[RSA_SIGNATURE_TEXT_SIZE];
    TCP_CLIENT_STRUCT m_TcpClient;
    char m_szRequest[AU_REQUEST_SIZE];
    char m_szRequestBody[AU_REQUEST_SIZE];
    uint8_t m_ReplyBody[AU_REPLY_BODY_SIZE + 1]; // with a terminator for the parser
    uint8_t m_ReplyHeader[AU_REPLY_HEADER_SIZE + 1];
    uint32_t m_dwContentLength;
    uint32_t m_dwHeaderLength;
    uint32_t m_dwRequestBodyLength;
    char m_szChunkHash[AU_CHUNK_HASH_SIZE];
    uint32_t m_dwBodyReceived;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    uint8_t m_bDownloading;
    uint32_t m_dwFirmwareRow;
    char m_szImageHash[AU_IMAGE_HASH_SIZE];
    char m_szExeName[AU_EXE_NAME_SIZE];

    uint8_t m_bBodyPhase;       // the reply's header was accepted and its body is still coming
    uint8_t m_bReplyRefused;    // the reply broke a rule (status, header, sizes)
    uint8_t m_bFirstPass;       // the first pass starts at once
    uint8_t m_bHeaderRefused;   // the last whole reply's header was refused (signature, token, sizes)
    uint8_t m_SeenTokens[AU_SEEN_TOKENS][AU_TOKEN_DIGEST]; // a ring of the tokens taken
    uint32_t m_dwSeenTokens;                                // tokens taken in this run
    FX_LOCAL_PATH m_DownloadPath; // the card's local path while in the download folder
    void* m_pStack;
    // The IP instance and packet pool of the TCP record: the network manager's unless a test
    // gives its own before the first pass.
    NX_IP* m_pIp;
    NX_PACKET_POOL* m_pPool;
};
