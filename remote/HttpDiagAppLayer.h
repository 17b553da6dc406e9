// The remote diagnostics client: one thread, "Diag HTTP Tasks", that opens a session with the
// diagnostics service, polls it for its command schedule, acknowledges the write commands,
// uploads the values the read commands name, and sends the directory listing and the files the
// service asks for. Every exchange is one HTTP/1.0 POST through the TCP client module.
#pragma once

#include "DiagScheduleEntry.h"
#include "DiagScheduleMngr.h"
#include "NetBuffer.h"
#include "NetParser.h"
#include "RSASecurity.h"
#include "UlvoFileManagement.h"
#include "expatpp.h"
#include "tcp_client.h"
#include "tx_api.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

#define DIAG_URL_SIZE 100
#define DIAG_GUID_SIZE 100
#define DIAG_SESSION_NAME_SIZE 50
#define DIAG_TOKEN_SIZE 100
#define DIAG_HOST_SIZE 80
#define DIAG_HOST_AREA 160
#define DIAG_STATUS_SIZE 100
#define DIAG_KEY_TEXT_SIZE 200
#define DIAG_REQUEST_SIZE 20000
#define DIAG_REPLY_BODY_SIZE 20000
#define DIAG_REPLY_HEADER_SIZE 1000
#define DIAG_UPLOAD_NAME_SIZE 116
#define DIAG_THREAD_STACK 16384
#define DIAG_THREAD_PRIORITY 13
#define DIAG_TIMER_TICKS 100
#define DIAG_CONNECT_TICKS 100
#define DIAG_CONNECT_WAKES 10
#define DIAG_DEFAULT_POLL_PERIOD 30
#define DIAG_SERVER_PORT 80
#define DIAG_DNS_WAIT 500
#define DIAG_SEND_WAIT 1000
#define DIAG_BUFFER_SEND_WAIT 1500
#define DIAG_LOG_TYPE 22
#define DIAG_SESSION_NAME "CaddonelSession"
#define DIAG_DEFAULT_TOKEN "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0="

// "DIAG_EVENT_FLAGS".
#define DIAG_EVENT_POLL 0x1
#define DIAG_EVENT_UPLOAD_DATA 0x2
#define DIAG_EVENT_UPLOAD_FILES 0x4
#define DIAG_EVENT_FILE_LIST 0x8

// Status flags.
#define DIAG_FLAG_POLL_SEND 0x0001
#define DIAG_FLAG_ADDRESS 0x0002
#define DIAG_FLAG_UPLOAD_HEADER 0x0020
#define DIAG_FLAG_UPLOAD_SEND 0x0040
#define DIAG_FLAG_FILE_LIST_HEADER 0x0100
#define DIAG_FLAG_FILE_SEND 0x0200

// What the reply parser reads.
#define DIAG_PARSE_POLL_REPLY 0
#define DIAG_PARSE_FILE_LIST 3

// Write commands of the controller's own values.
#define DIAG_WRITE_RESET 23
#define DIAG_WRITE_CRITICAL 56
#define DIAG_WRITE_LEVEL 61

class CHttpDiagAppLayer;
// The one client, for the static receive callback.
extern CHttpDiagAppLayer* pAppLayer;
// The client's TCP record.
extern TCP_CLIENT_STRUCT diag_client;
// "http mutex", created by the web-client manager: held around each exchange of this client.
extern TX_MUTEX http_mutex;

class CHttpDiagAppLayer : public CExpat
{
  public:
    CHttpDiagAppLayer();
    ~CHttpDiagAppLayer() override;

    // Set-up by the web-client manager.
    void SetMemArea(unsigned char* pStack) { m_pThreadStack = pStack; }
    // Clears the identity and copies the text (at most 99 characters).
    void SetGUID(const char* szGuid);
    // Clears the URL and copies the text (at most 99 characters).
    void SetServerURL(const char* szURL);
    // Levels 0 to 9 are kept; any other value becomes 9.
    void UseHttpXmlCompressLevel(int nLevel)
    {
        m_nCompressLevel = static_cast<unsigned>(nLevel) <= 9u ? nLevel : 9;
    }
    // Creates the thread (suspended), "DIAG_EVENT_FLAGS" and "Http Client Timer" when enabled,
    // and takes the network manager's packet pool and IP instance. 1, or 0 when a kernel object
    // could not be created.
    int Initialize(NX_PACKET_POOL* pPool, NX_IP* pIP);
    // Resumes the thread.
    UINT Run();

    // Console views.
    void WriteStatus();
    void DisplaySchedule();

    // The thread's work: one pass over the pending event bits.
    void Task();
    // The timer's second.
    void TimerTask();
    static void DiagHttpThreadProc(ULONG_PTR dwInput);
    static void DiagTimerProc(ULONG_PTR dwInput);

    // The exchanges: 1 for success, 0 for failure.
    int SecurityInit();
    int StartSession();
    int GetConfig();
    int Poll();
    int WriteCmdAck();
    int UploadData(unsigned short* pwDueList, unsigned short wDueCount);
    int GetFileList();
    int UploadFile(const char* szName);

    // Support of the exchanges.
    int DoAddressQuery();
    int GetServerAddress();
    void EnableRestartSession();
    // Sends the header and body regions of the builder: 1 when a whole reply came back.
    int HTTPClientSend(CNetBuffer& rBuffer);
    // Sends one buffer: 1 when a whole reply came back.
    int HTTPClientSend(unsigned char* pData, unsigned long dwLength);
    // Deflates the builder's body in place: 1 when it was compressed (send with
    // "Content-Encoding: deflate"), 0 when it goes uncompressed.
    int UseHttpXmlCompress(CNetBuffer& rBuffer);
    // The receive side, one segment at a time (done: 1 when the reply ended).
    void Process(unsigned char* pData, unsigned long dwLength, unsigned long* pDone);
    static void ProcessData(UCHAR* pData, ULONG dwLength, ULONG* pDone);
    // Accepts a reply's first segment: status of class 1 or 2 and the whole header inside it.
    int IsValidHeader(const char* pData, unsigned long dwLength);
    // Reads the change flag, file-list version and poll interval of a reply header: 0 for an
    // empty header, and (once the service's key is known) for a reply the service did not sign.
    int ParseHeader(const char* szHeader, unsigned short wLength);
    // The values alone, for the SecurityInit reply, which brings the key.
    int ReadHeaderValues(const char* szHeader, unsigned short wLength);
    // 1 when security is off or the reply header's "Signature:" is the service's signature of the
    // token this client sends; else 0, with the status text saying so.
    int ConfirmReply(const char* szHeader, unsigned long dwLength);
    // The PollRequestDataset into the buffer (dwSize bytes): its length in rdwLength; 0 when
    // there is none (no CONFIG.XML, or it does not fit).
    int GetPollRequest(unsigned char* pBuffer, unsigned long dwSize, unsigned long& rdwLength);
    // Copies CONFIG.XML without its SCRTY and DYNDNS elements (the credentials): the length
    // written, or -1 when it does not fit. The output may be the source itself (the copy never
    // runs ahead of the reading).
    static long StripSecurity(const char* pSource, unsigned long dwLength, char* pOut, unsigned long dwSize);
    // Writes the bytes to a file of the card's root (when the card is ready).
    int BufferToFile(const unsigned char* pData, unsigned long dwLength, const char* szName);

    // Request headers: the text length, 0 when it does not fit.
    int FormatRequest(char* pOut, unsigned long dwSize, const char* szAction, const char* szLines,
                      bool bSessionLines);
    // The common lines of every request but SecurityInit, up to and including the action line.
    int FormatPrefix(char* pOut, unsigned long dwSize, const char* szAction, bool bSecurity);
    // Signs the token into m_szSignature.
    void SignToken();
    // Before a request of a session: with security on, the owed StartSession first, then the
    // token signed. 0 when the owed session could not be started (the request is not sent).
    int PrepareSession();
    // Formats the header into the builder's header region: 1 when it fits.
    int PutHeader(CNetBuffer& rBuffer, const char* szAction, const char* szLines);

    // Reply parser events: the poll reply's schedule, or the file list.
    void startElement(const XML_Char* name, const XML_Char** atts) override;
    void endElement(const XML_Char* name) override;
    void charData(const XML_Char* s, int len) override;

    // A poll reply that brought a new schedule: empties the table and reads the body's
    // commands into it (the whole body as one final chunk).
    void ReadSchedule(const char* pBody, uint32_t dwLength);
    // The upload clock's idle second: fills the due list when the table is due.
    void CheckSchedule();
    // Carries out the write commands of the table and appends one acknowledgement line per
    // command the display database took to the text in the buffer (a line that would not fit
    // is left out). rbNone tells whether no line was added. Every write command is then
    // cleared. Returns 1.
    uint32_t GetWriteCmdAckRequest(char* szBody, uint32_t dwSize, bool& rbNone);
    // The same, appending the lines to the builder's body.
    uint32_t GetWriteCmdAckRequest(CNetBuffer& rBuffer, bool& rbNone);

    // The sections of the UploadDataset, appended to the body of the builder: every due read
    // command answered at each place of its level. 1, or 0 when an append does not fit (the
    // display sections also fail when the body is empty at their end).
    uint32_t GetCaddonUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);
    uint32_t GetTurvoUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);
    uint32_t GetSK4UploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);

    TX_EVENT_FLAGS_GROUP m_EventFlags;
    char m_szKeyModulus[DIAG_KEY_TEXT_SIZE];
    char m_szKeyExponent[DIAG_KEY_TEXT_SIZE];
    char m_szDataCollectorId[DIAG_GUID_SIZE];
    char m_szServerURL[DIAG_URL_SIZE];
    CDiagScheduleMngr m_ScheduleMngr;
    CNetBuffer m_NetBuffer;
    CNetParser m_NetParser;
    CMetrics m_Metrics;
    CRSASecurity m_Security;
    z_stream m_ZStream;
    char m_szSessionName[DIAG_SESSION_NAME_SIZE];
    char m_szCallAuthorization[DIAG_TOKEN_SIZE];
    char m_szHost[DIAG_HOST_SIZE];
    uint8_t m_bSendRequestDataset;
    uint32_t m_dwServerAddress;
    uint32_t m_dwChangeFlag; // sent in the "ChangeFlag" header of each poll
    TX_THREAD m_Thread;
    uint32_t m_dwPollPeriod;
    uint8_t m_byParseMode;
    uint8_t m_byKeyElement;
    unsigned char* m_pThreadStack;
    char m_szRequest[DIAG_REQUEST_SIZE];
    uint8_t m_ReplyBody[DIAG_REPLY_BODY_SIZE + 1]; // with room for a terminator
    char m_ReplyHeader[DIAG_REPLY_HEADER_SIZE + 1];
    uint32_t m_dwReplyBodyLength;
    uint32_t m_dwReplyHeaderLength;
    CDiagScheduleEntry m_ScratchEntry; // each command is read into it before it is added
    NX_PACKET_POOL* m_pPacketPool;
    NX_IP* m_pIP;
    uint8_t m_bEnabled;
    TX_TIMER m_Timer;
    uint16_t m_DueList[DIAG_SCHEDULE_MAX_ENTRIES]; // table indexes due for upload
    volatile uint16_t m_wDueCount;
    uint8_t m_bSecurityEnabled;
    uint8_t m_bRestartSession;
    uint8_t m_bResetPending; // a display reset was commanded
    int32_t m_nCompressLevel;
    uint32_t m_dwReplyOffset;
    volatile uint8_t m_bBusy;
    uint32_t m_dwFileListVersion;
    uint32_t m_dwLastPoll;
    char m_szStatus[DIAG_STATUS_SIZE];
    uint16_t m_wStatusFlags;
    uint8_t m_byDebugLevel; // 0 silent
    CUlvoFileManagement m_UploadList;
    uint8_t m_bIntervalFromReply; // the reply being read has set the upload interval
    uint8_t m_bReplyContinues;

    // Beyond the table: the state of the reply being received, and the service's port (80;
    // tests on loopback give their own).
    uint8_t m_bReplyComplete; // the whole announced reply arrived
    uint8_t m_bReplyRefused;  // the reply broke a rule (status, header end, sizes)
    uint32_t m_dwServerPort;
    char m_szSignature[RSA_SIGNATURE_TEXT_SIZE];
};

// The module's state outside the object back at its start (connect loop, seconds, address):
// for tests that run several clients in one process.
void DiagClientResetModuleState();
