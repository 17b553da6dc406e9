// The Kest application layer: the two dispatch tables, the common replies and the login with
// its protocol time-out.
#include "KestApplicationLayer.h"

#include "Managers.h"
#include "Render.h"
#include "md5.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char* const CKestApplicationLayer::s_SpecialFileNames[KEST_SPECIAL_FILE_COUNT] = {
    "LOG.XML", "PLAYLIST.XML",    "DIRECTORY.XML", "CONFIG.XML",          "STATUS.XML",
    "RTD.BIN", "DIAGNOSTICS.XML", "SYSTEM.XML",    "TRANSLATIONTABLE.HEX"};

namespace
{

// One legacy command byte and its handler; a byte not listed gets the not-supported reply.
struct LegacyCommand
{
    unsigned char byCommand;
    CKestApplicationLayer::Handler pHandler;
};

const LegacyCommand kLegacyCommands[] = {
    {2, &CKestApplicationLayer::CmndGetStatus},
    {3, &CKestApplicationLayer::CmndSendFileBlock},
    {4, &CKestApplicationLayer::CmndReceiveFileBlock},
    {5, &CKestApplicationLayer::CmndSendMessage},
    {6, &CKestApplicationLayer::CmndRunMessage},
    {7, &CKestApplicationLayer::CmndStopMessage},
    {8, &CKestApplicationLayer::CmndRetrieveMessage},
    {9, &CKestApplicationLayer::CmndRetrieveMessageList},
    {10, &CKestApplicationLayer::CmndRemoveMessage},
    {11, &CKestApplicationLayer::CmndSendSchedule},
    {12, &CKestApplicationLayer::CmndRunSchedule},
    {13, &CKestApplicationLayer::CmndStopSchedule},
    {14, &CKestApplicationLayer::CmndSetDimming},
    {15, &CKestApplicationLayer::CmndBlankSign},
    {16, &CKestApplicationLayer::CmndSetTime},
    {17, &CKestApplicationLayer::CmndTestPattern},
    {18, &CKestApplicationLayer::CmndResetSign},
    {21, &CKestApplicationLayer::CmndSetCounter},
    {22, &CKestApplicationLayer::CmndSendRTD},
    {26, &CKestApplicationLayer::CmndSendGraphic},
    {27, &CKestApplicationLayer::CmndRetrieveGraphicList},
    {30, &CKestApplicationLayer::CmndRemoveGraphic},
    {35, &CKestApplicationLayer::CmndStartCounter},
    {36, &CKestApplicationLayer::CmndStopCounter},
    {37, &CKestApplicationLayer::CmndRetrieveGraphic},
};

// What the extended dispatch does with m_bCompressedRx before the handler.
enum class Compressed : uint8_t
{
    Keep,
    Off,
    On
};

// One extended sub-command. A null log line: the sub-command is not supported (the generic
// "UNSUPPORTED cmd=0x%x" line and the not-supported reply). A known sub-command with a null
// handler is one whose handler is not built into this firmware yet: it writes its own line and
// gets the not-supported reply until its entry names it.
struct ExtendedCommand
{
    const char* szLogLine;
    bool bLogged; // false: the block transfers, which write no line
    Compressed eCompressed;
    CKestApplicationLayer::Handler pHandler;
};

const ExtendedCommand kUnsupported = {nullptr, true, Compressed::Keep, nullptr};

const ExtendedCommand kExtendedCommands[] = {
    /* 0 */ kUnsupported,
    /* 1 */ {"FYN_CMND_SEND_FILE\r\n", true, Compressed::Off, &CKestApplicationLayer::FynCmndSendFile},
    /* 2 */
    {"FYN_CMND_RETRIEVE_FILE\r\n", true, Compressed::Off, &CKestApplicationLayer::FynCmndRetrieveFile},
    /* 3 */ {"FYN_CMND_RENAME_FILE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndRenameFile},
    /* 4 */ {"FYN_CMND_DELETE_FILE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndDeleteFile},
    /* 5 */ {"", false, Compressed::Keep, &CKestApplicationLayer::FynCmndSendFileBlock},
    /* 6 */ {"", false, Compressed::Keep, &CKestApplicationLayer::FynCmndRetrieveFileBlock},
    /* 7 */
    {"FYN_CMND_ADD_TO_PLAYLIST\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndAddToPlaylist},
    /* 8 */
    {"FYN_CMND_REMOVE_FROM_PLAYLIST\r\n", true, Compressed::Keep,
     &CKestApplicationLayer::FynCmndRemoveFromPlaylist},
    /* 9 */
    {"FYN_CMND_MOVE_PLAYLIST\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndMovePlaylist},
    /* 10 */
    {"FYN_CMND_BLANK_DISPLAY\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndBlankDisplay},
    /* 11 */
    {"FYN_CMND_RESET_DISPLAY\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndResetDisplay},
    /* 12 */
    {"FYN_CMND_RUN_SCHEDULE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndRunSchedule},
    /* 13 */
    {"FYN_CMND_STOP_SCHEDULE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndStopSchedule},
    /* 14 */ {"FYN_CMND_SET_DIMMING\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndSetDimming},
    /* 15 */ {"FYN_CMND_SET_TIME\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndSetTime},
    /* 16 */
    {"FYN_CMND_SET_DISPLAY_MODE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndSetDisplayMode},
    /* 17 */ {"FYN_CMND_SEND_RTD\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndSendRTD},
    /* 18 */ kUnsupported,
    /* 19 */ kUnsupported,
    /* 20 */
    {"FYN_CMND_SEND_COMPRESSED_FILE\r\n", true, Compressed::On, &CKestApplicationLayer::FynCmndSendFile},
    /* 21 */ {"UNSUPPORTED cmd=CMND_RETRIEVE_COMPRESSED_FILE\r\n", true, Compressed::Keep, nullptr},
    /* 22 */
    {"FYN_CMND_SELECT_FRAME\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndSelectFrame},
    /* 23 */
    {"FYN_CMND_GET_RUNNING_MSG_NAME\r\n", true, Compressed::Keep,
     &CKestApplicationLayer::FynCmndGetRunningMsgName},
    /* 24 */
    {"FYN_CMND_AUTHENTICATE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndAuthenticate},
    /* 25 */ kUnsupported,
    /* 26 */
    {"FYN_CMND_CLOSE_AUTHENTICATION\r\n", true, Compressed::Keep,
     &CKestApplicationLayer::FynCmndCloseAuthentication},
    /* 27 */
    {"FYN_CMND_CURSOR_CONTROL\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndCursorControl},
    /* 28 */
    {"FYN_CMND_MANUAL_CALIBRATE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndManualCalibrate},
    /* 29 */
    {"FYN_CMND_FILE_CALIBRATE\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndFileCalibrate},
    /* 30 */
    {"FYN_CMND_DEVICE_BOOTLOAD\r\n", true, Compressed::Keep, &CKestApplicationLayer::FynCmndDeviceBootload},
    /* 31 */ kUnsupported,
    /* 32 */
    {"FYN_CMND_SET_CALIBRATION_FACE_NUM\r\n", true, Compressed::Keep,
     &CKestApplicationLayer::FynCmndSetCalibrationFaceNum},
};

constexpr unsigned kExtendedCount = sizeof kExtendedCommands / sizeof kExtendedCommands[0];

// The requests of a file transfer: each keeps an open transfer alive. Extended: send file,
// retrieve file, their blocks, send compressed file; legacy: the block transfers up and down and
// the commands that open them.
bool IsTransferRequest(const unsigned char* pRequest)
{
    static const unsigned char kExtended[] = {1, 2, 5, 6, 20};
    static const unsigned char kLegacy[] = {3, 4, 5, 8, 9, 11, 26, 27, 37};
    if (pRequest[0] == KEST_CMND_EXTENDED)
        return memchr(kExtended, pRequest[1], sizeof kExtended) != nullptr;
    return memchr(kLegacy, pRequest[0], sizeof kLegacy) != nullptr;
}

// How long a transfer's host may stay silent when no TCP receive time-out is configured.
constexpr uint32_t kDefaultTransferTicks = 6000;

// Offsets in the log-in request.
constexpr int kLoginMode = 2;
constexpr int kLoginTimeout = 3;
constexpr int kLoginSecret = 5;
constexpr uint8_t kLoginDigest = 1;
constexpr uint8_t kLoginLogOut = 2;
constexpr int kDigestSize = 16;

constexpr uint32_t kTicksPerSecond = 100;

// Whether the line reached the monitor console too.
bool DebugLine(const char* szText)
{
    return g_Log.m_DebugLogger.Write(szText, true);
}

} // namespace

CKestApplicationLayer::CKestApplicationLayer()
    : m_nRxBlockCount(0), m_wRxBlockSize(0), m_nRxFileSize(0), m_nRxStoredSize(0), m_bFileRxInProgress(0),
      m_bRxIsMessageFile(0), m_nProtocolTimeout(0), m_nTxBlockCount(0), m_wTxBlockSize(0),
      m_bFileTxInProgress(0), m_nTxFileSize(0), m_pTxData(nullptr), m_bCompressedRx(0), m_nRxFileTime(0),
      m_bFileOnCard(0), m_nRxFlashOffset(0), m_RxFile{}, m_TxFile{}, m_Inflate{}, m_bOldScheduleRx(0),
      m_byMultiplier(1), m_bTxLongBlocks(0), m_AuthenticationTimer{}, m_bTimeoutLogPending(0),
      m_dwTxFileTime(0), m_pTxReply(nullptr)
{
    memset(m_szOldScheduleName, 0, sizeof m_szOldScheduleName);
    memset(m_szRxFileName, 0, sizeof m_szRxFileName);
    memset(m_szRxTempFileName, 0, sizeof m_szRxTempFileName);
    memset(m_szTxFileName, 0, sizeof m_szTxFileName);
}

CKestApplicationLayer::~CKestApplicationLayer()
{
    delete[] m_pTxReply;
    delete[] m_pLegacyBuffer;
    if (m_AuthenticationTimer.tx_timer_id != 0)
    {
        tx_timer_deactivate(&m_AuthenticationTimer);
        tx_timer_delete(&m_AuthenticationTimer);
    }
}

void CKestApplicationLayer::TimerInit()
{
    tx_timer_create(&m_AuthenticationTimer, "Authentication_Timer", CloseAuthentication,
                    reinterpret_cast<ULONG_PTR>(this), 100, 0, TX_NO_ACTIVATE);
}

int CKestApplicationLayer::ProcessData(unsigned char* pRequest, unsigned long dwLength)
{
    if (pRequest == nullptr || dwLength == 0)
        return static_cast<int>(dwLength);
    if (m_AuthenticationTimer.tx_timer_id == 0)
        TimerInit();
    // The checksum byte behind the payload is no part of the request: handlers reading past a
    // short request find zeros there, as everywhere behind it.
    const unsigned long dwPayload = dwLength - 1;
    pRequest[dwPayload] = 0;
    m_dwRequestLength = dwPayload;

    // A transfer left for too long ends before this request is looked at (a late block then
    // finds no upload open).
    Poll();
    if (IsTransferRequest(pRequest))
        m_dwTransferTick = tx_time_get();
    Dispatch(pRequest, dwPayload);
    return static_cast<int>(dwLength);
}

void CKestApplicationLayer::Dispatch(unsigned char* pRequest, unsigned long dwPayload)
{
    const unsigned char byCommand = pRequest[0];
    if (byCommand != KEST_CMND_EXTENDED && m_bAuthenticated == 0)
        return; // not logged in: legacy commands get no answer
    if (byCommand == KEST_CMND_EXTENDED)
    {
        ProcessFynCommand(pRequest, dwPayload);
        return;
    }
    Handler pHandler = nullptr;
    for (const LegacyCommand& command : kLegacyCommands)
        if (command.byCommand == byCommand)
            pHandler = command.pHandler;
    if (pHandler != nullptr)
        (this->*pHandler)(pRequest);
    else
    {
        mon_printf("Unsupported command\n");
        CmndUnsupported();
    }
}

int CKestApplicationLayer::ProcessFynCommand(unsigned char* pRequest, unsigned long dwLength)
{
    const unsigned char bySubCommand = pRequest[1];
    if (bySubCommand != KEST_FYN_AUTHENTICATE && m_bAuthenticated == 0)
    {
        DebugLine("Authentication Check\r\n");
        FynCmndUnAuthenticated(bySubCommand);
        return static_cast<int>(dwLength);
    }
    const ExtendedCommand& command =
        bySubCommand < kExtendedCount ? kExtendedCommands[bySubCommand] : kUnsupported;
    if (command.szLogLine == nullptr)
    {
        char szLine[128];
        snprintf(szLine, sizeof szLine, "UNSUPPORTED cmd=0x%x\r\n", bySubCommand);
        DebugLine(szLine);
    }
    else if (command.bLogged)
        DebugLine(command.szLogLine);
    if (command.eCompressed != Compressed::Keep)
        m_bCompressedRx = command.eCompressed == Compressed::On ? 1 : 0;
    if (command.pHandler != nullptr)
        (this->*command.pHandler)(pRequest);
    else
        FynCmndUnsupported(bySubCommand);

    // Every extended command, supported or not, keeps a login with a time-out alive.
    if (m_bAuthenticated != 0 && m_nProtocolTimeout != 0)
        RestartTimeout();
    return static_cast<int>(dwLength);
}

bool CKestApplicationLayer::TransferOpen() const
{
    return m_bFileRxInProgress != 0 || m_bFileTxInProgress != 0 || m_bRxLegacy != 0 || m_bTxLegacy != 0;
}

int CKestApplicationLayer::Poll()
{
    if (!TransferOpen())
        return 0;
    const uint32_t dwLimit = g_Enet.m_dwTcpTimeout != 0 ? g_Enet.m_dwTcpTimeout : kDefaultTransferTicks;
    if (static_cast<uint32_t>(tx_time_get() - m_dwTransferTick) < dwLimit)
        return 0;
    DebugLine("FILE TRANSFER TIMEOUT! closing!\r\n");
    // Which transfer, where, and how long its host was silent.
    char szCause[64];
    snprintf(szCause, sizeof szCause, "no request from its host for %u s",
             static_cast<unsigned>(dwLimit / kTicksPerSecond));
    LogAbandoned(szCause);
    FileRxTimeoutHandler();
    return 0;
}

void CKestApplicationLayer::ResetReceive()
{
    LogAbandoned("its connection ended before its last block");
    FileRxTimeoutHandler();
}

void CKestApplicationLayer::LogAbandoned(const char* szCause)
{
    if (m_bFileRxInProgress != 0 || m_bRxLegacy != 0)
        LogTransferFault("UPLOAD ABANDONED", m_bRxLegacy != 0 ? m_szRxTempFileName : m_szRxFileName, "%s",
                         szCause);
}

void CKestApplicationLayer::SetPortName(const char* szKind, unsigned nNumber)
{
    snprintf(m_szPortName, sizeof m_szPortName, "%s port %u", szKind, nNumber);
}

void CKestApplicationLayer::LogTransferFault(const char* szWhat, const char* szName, const char* szFormat,
                                             ...)
{
    char szWhy[192];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szWhy, sizeof szWhy, szFormat, args);
    va_end(args);
    char szLine[384];
    // An empty name shows as such.
    if (szName != nullptr)
        snprintf(szLine, sizeof szLine, "%s: %s on %s: %s\r\n", szWhat, szName[0] != '\0' ? szName : "''",
                 m_szPortName, szWhy);
    else
        snprintf(szLine, sizeof szLine, "%s on %s: %s\r\n", szWhat, m_szPortName, szWhy);
    const bool bOnConsole = DebugLine(szLine);
    // An upload that did not go through says why on the console, as the debug log would, where
    // the log did not put it there: with the log off (the factory configuration) or without
    // its echo, and without a card, where there is no debug log to read.
    if (strncmp(szWhat, "UPLOAD", 6) == 0 && !bOnConsole)
        mon_printf("%s%s", g_Log.m_DebugLogger.Timestamp().c_str(), szLine);
}

void CKestApplicationLayer::RestartTimeout()
{
    if (m_AuthenticationTimer.tx_timer_id == 0)
        return;
    tx_timer_deactivate(&m_AuthenticationTimer);
    tx_timer_change(&m_AuthenticationTimer, m_nProtocolTimeout, 0);
    tx_timer_activate(&m_AuthenticationTimer);
}

void CKestApplicationLayer::SendReply(unsigned char byFirst, unsigned char bySecond, unsigned char byThird)
{
    unsigned char reply[KEST_REPLY_SIZE] = {byFirst, bySecond, byThird, 0, 0, 0, 0, 0};
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(reply, sizeof reply);
}

void CKestApplicationLayer::CmndUnsupported()
{
    SendReply(0, 0, 0);
}

void CKestApplicationLayer::FynCmndUnsupported(unsigned char bySubCommand)
{
    SendReply(KEST_CMND_EXTENDED, 0, bySubCommand);
}

void CKestApplicationLayer::FynCmndUnAuthenticated(unsigned char bySubCommand)
{
    SendReply(KEST_CMND_EXTENDED, KEST_FYN_UNAUTHENTICATED, bySubCommand);
}

int CKestApplicationLayer::FindChar(char** ppCursor, char* pEnd, char c)
{
    if (ppCursor == nullptr || *ppCursor == nullptr || pEnd == nullptr)
        return 0;
    char* p = *ppCursor;
    for (; p < pEnd; ++p)
    {
        if (*p == c)
        {
            *ppCursor = p + 1;
            return 1;
        }
    }
    // At the end position: found there, the cursor stays on it.
    *ppCursor = pEnd;
    return *pEnd == c ? 1 : 0;
}

void CKestApplicationLayer::BuildPasswordForm(const char* szPassword, uint8_t form[KEST_PASSWORD_FORM_SIZE])
{
    memset(form, 0, KEST_PASSWORD_FORM_SIZE);
    // A password of more than 20 characters counts with its first 20; the decoder's error (text
    // that is not UTF-8) ends it.
    char* p = const_cast<char*>(szPassword);
    for (int i = 0; i < KEST_PASSWORD_CHARS && p != nullptr && *p != '\0'; ++i)
    {
        int nCode = 0;
        const int nUsed = ConvUTF8toUCS(p, &nCode);
        if (nUsed <= 0)
            break;
        form[2 * i] = static_cast<uint8_t>(nCode & 0xFF);
        form[2 * i + 1] = static_cast<uint8_t>((nCode >> 8) & 0xFF);
        p += nUsed;
    }
}

int CKestApplicationLayer::FynCmndAuthenticate(unsigned char* pRequest)
{
    if (g_Enet.m_bAuthentication == 0)
    {
        SendReply(KEST_CMND_EXTENDED, KEST_FYN_AUTHENTICATE, KEST_LOGIN_OK);
        return 0;
    }
    // The configuration text may fill its whole field: decode a terminated copy.
    char szPassword[sizeof g_Enet.m_szPassword + 1];
    memcpy(szPassword, g_Enet.m_szPassword, sizeof g_Enet.m_szPassword);
    szPassword[sizeof g_Enet.m_szPassword] = '\0';
    uint8_t form[KEST_PASSWORD_FORM_SIZE];
    BuildPasswordForm(szPassword, form);

    const uint8_t byMode = pRequest[kLoginMode];
    bool bMatch = false;
    if (byMode == kLoginDigest)
    {
        uint8_t digest[kDigestSize];
        MD5_H(digest, form, sizeof form);
        bMatch = memcmp(digest, &pRequest[kLoginSecret], sizeof digest) == 0;
    }
    else if (byMode == kLoginLogOut)
    {
        CloseAuthentication(reinterpret_cast<ULONG_PTR>(this));
        SendReply(KEST_CMND_EXTENDED, KEST_FYN_AUTHENTICATE, KEST_LOGIN_REFUSED);
        return 0;
    }
    else
        bMatch = memcmp(form, &pRequest[kLoginSecret], sizeof form) == 0;
    if (!bMatch)
    {
        SendReply(KEST_CMND_EXTENDED, KEST_FYN_AUTHENTICATE, KEST_LOGIN_REFUSED);
        return 0;
    }
    const uint32_t dwSeconds = static_cast<uint32_t>(pRequest[kLoginTimeout]) |
                               static_cast<uint32_t>(pRequest[kLoginTimeout + 1]) << 8;
    if (dwSeconds == 0)
    {
        SendReply(KEST_CMND_EXTENDED, KEST_FYN_AUTHENTICATE, KEST_LOGIN_NO_TIMEOUT);
        return 0;
    }
    m_nProtocolTimeout = dwSeconds * kTicksPerSecond;
    m_bAuthenticated = 1;
    // The link answers its own frame types (long frames among them) to a logged-in host only.
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->m_bAuthenticated = 1;
    char szLine[128];
    snprintf(szLine, sizeof szLine, "PROTOCOL TIMEOUT set to %ds\r\n", static_cast<int>(dwSeconds));
    DebugLine(szLine);
    SendReply(KEST_CMND_EXTENDED, KEST_FYN_AUTHENTICATE, KEST_LOGIN_OK);
    return 0;
}

int CKestApplicationLayer::FynCmndCloseAuthentication(unsigned char*)
{
    if (g_Enet.m_bAuthentication != 0)
    {
        m_bAuthenticated = 0;
        if (m_pLowerLayer != nullptr)
            m_pLowerLayer->m_bAuthenticated = 0;
    }
    SendReply(KEST_CMND_EXTENDED, KEST_FYN_CLOSE_AUTHENTICATION, KEST_LOGIN_OK);
    return 0;
}

void CKestApplicationLayer::CloseAuthentication(ULONG_PTR dwLayer)
{
    CKestApplicationLayer* pThis = reinterpret_cast<CKestApplicationLayer*>(dwLayer);
    if (pThis == nullptr)
        return;
    pThis->m_bAuthenticated = 0;
    if (pThis->m_pLowerLayer != nullptr)
        pThis->m_pLowerLayer->m_bAuthenticated = 0;
    if (tx_thread_identify() != nullptr)
    {
        DebugLine("PROTOCOL TIMEOUT! closing!\r\n");
        return;
    }
    // The timer's routine runs outside any thread, where the card's file system cannot be
    // entered safely: the thread serving the ports writes the line.
    pThis->m_bTimeoutLogPending = 1;
    g_Comm.NotifyKestTimeout();
}

void CKestApplicationLayer::WritePendingTimeoutLog()
{
    if (m_bTimeoutLogPending == 0)
        return;
    m_bTimeoutLogPending = 0;
    DebugLine("PROTOCOL TIMEOUT! closing!\r\n");
}
