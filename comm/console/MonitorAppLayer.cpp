// The service console layer, its TCP output paths and the file capture.
#include "MonitorAppLayer.h"

#include "ConsoleState.h"
#include "Managers.h"
#include "MonitorTcpStack.h"
#include "mon_services.h"
#include "own_flash_files.h"
#include "tx_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr unsigned char kBackspace = 0x08;
constexpr char kEscape = 0x1B;
// Monitor service 300: the console's output redirection.
constexpr int kMonRedirect = 300;
// Pending output is sent at a line end once this many characters wait.
constexpr uint32_t kLineFlushMinimum = 5;
// After a command: a first pause, then up to this many looks at bProcessingCommand.
constexpr ULONG kCommandSettleTicks = 5;
constexpr int kCommandWaitLooks = 50;
constexpr ULONG kCommandWaitTicks = 10;
// The tunnel waits this long for each piece of the device's answer.
constexpr ULONG kTunnelWaitTicks = 10;
constexpr unsigned long kTunnelBlockSize = 900;
constexpr uint32_t kTunnelWindow = 4;
// Serial port 2's driver in the communications manager.
constexpr int kTunnelDriver = 1;
// How long a sender waits for another to finish; longer than one stalled send takes.
constexpr ULONG kSendLockTicks = 300;
// One piece of tunnel input may wait this long in all for the device's answers; past it the
// input is a paste the device cannot follow, and it is cut until the input pauses this long.
constexpr ULONG kTunnelPieceTicks = 100;
constexpr ULONG kTunnelPauseTicks = 100;
// Of the input a closed connection left behind, at most this much is still served.
constexpr uint32_t kLeftoverLimit = 4096;

const char kRecallPrefix[] = "\r\n                                            \r" MONITOR_PROMPT;

// One lock for everything sent to the TCP console, so that text from different threads never
// interleaves and the output buffers are never written by two at once.
TX_MUTEX s_SendMutex;
// ip_printf's own buffer, used under the send lock.
char s_szPrintBuffer[MONITOR_DATA_SIZE];

bool LockSend()
{
    if (tx_thread_identify() == nullptr)
        return false;
    // The first sender creates the lock, with interrupts off so that no other thread can come
    // between the check and the creation. The kernel itself says whether it holds the lock, so a
    // kernel started afresh, as the in-process tests start one, gets it made again.
    const UINT nPosture = tx_interrupt_control(TX_INT_DISABLE);
    if (tx_mutex_info_get(&s_SendMutex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != TX_SUCCESS)
        tx_mutex_create(&s_SendMutex, const_cast<char*>("Console Send Mutex"), TX_INHERIT);
    tx_interrupt_control(nPosture);
    return tx_mutex_get(&s_SendMutex, kSendLockTicks) == TX_SUCCESS;
}

void UnlockSend()
{
    tx_mutex_put(&s_SendMutex);
}

// Under the send lock: through the TCP console's link.
void SendToTcpConsole(const char* pData, unsigned long dwLength)
{
    if (pStack != nullptr && pStack->m_pLowerLayer != nullptr && dwLength != 0)
        pStack->m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>(pData)), dwLength);
}

void FlushPendingLocked()
{
    if (nPendingDataCount != 0)
        SendToTcpConsole(cMonitorData, nPendingDataCount);
    nPendingDataCount = 0;
}

void RemoveRedirection()
{
    mon_com(kMonRedirect, nullptr, nullptr, nullptr);
}

bool IsLineEnd(unsigned char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

CMonitorAppLayer::CMonitorAppLayer() : m_nLineLength(0), m_bTcp(0), m_nHistoryIndex(0)
{
    memset(m_szLine, 0, sizeof m_szLine);
    memset(m_History, 0, sizeof m_History);
}

void CMonitorAppLayer::Send(const char* pData, unsigned long dwLength)
{
    if (m_pLowerLayer == nullptr || dwLength == 0)
        return;
    if (m_bTcp == 0)
    {
        // The serial link only queues bytes for the UART; any thread may do that.
        m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>(pData)), dwLength);
        return;
    }
    if (!LockSend())
        return;
    m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(const_cast<char*>(pData)), dwLength);
    UnlockSend();
}

void CMonitorAppLayer::WriteString(const char* szText)
{
    if (szText != nullptr)
        Send(szText, strlen(szText));
}

void CMonitorAppLayer::WriteChar(char c)
{
    Send(&c, 1);
}

int CMonitorAppLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    if (bPromptSent == 0 && m_bTcp != 0)
    {
        pStack = this;
        bPromptSent = 1;
        WriteString(MONITOR_PROMPT);
    }
    const ULONG dwStart = tx_time_get();
    if (m_bTunnelCutting != 0 && static_cast<uint32_t>(dwStart - m_dwTunnelLastCut) > kTunnelPauseTicks)
        m_bTunnelCutting = 0;
    for (unsigned long i = 0; i < dwLength; i++)
    {
        // A client that can no longer hear the console has closed: what it left is dropped.
        if (ClientGone())
            return 0;
        const unsigned char c = pData[i];
        // CR LF is one line end, also when its two bytes come in two pieces.
        const bool bSecondOfPair = c == '\n' && m_bAfterCr != 0;
        m_bAfterCr = c == '\r' ? 1 : 0;
        // A whole line (also one typed through the tunnel) keeps a TCP connection alive.
        if (IsLineEnd(c) && !bSecondOfPair)
            LineReceived();
        if (g_DiagDB.m_bDDTunnel != 0 && m_bTcp != 0)
        {
            // The tunnel belongs to the client that uses it: once that one has gone, what it
            // left is not sent to the device.
            if (!ClientConnected())
            {
                EndTunnel();
                return 0;
            }
            if (m_bTunnelCutting == 0 && static_cast<uint32_t>(tx_time_get() - dwStart) > kTunnelPieceTicks)
                m_bTunnelCutting = 1;
            if (m_bTunnelCutting != 0)
            {
                m_dwTunnelLastCut = static_cast<uint32_t>(tx_time_get());
                if (TunnelQuit(c))
                    return 0;
                continue;
            }
            if (!TunnelByte(c))
                return 0;
            continue;
        }
        // A long paste from a client that has gone is not served to its end.
        if (m_bTcp != 0 && !ClientConnected() && ++m_nLeftover > kLeftoverLimit)
            return 0;
        if (bSecondOfPair)
            continue;
        if (IsLineEnd(c))
            ExecuteLine();
        else if (c == kBackspace)
        {
            if (m_nLineLength == 0)
                continue;
            m_szLine[--m_nLineLength] = '\0';
            WriteString("\b \b");
        }
        else
        {
            // A full line takes nothing more: the rest is dropped without an echo.
            if (m_nLineLength >= MONITOR_LINE_LIMIT)
                continue;
            m_szLine[m_nLineLength++] = static_cast<char>(c);
            m_szLine[m_nLineLength] = '\0';
            WriteChar(static_cast<char>(c));
            if (m_nLineLength >= 3 && m_szLine[m_nLineLength - 3] == kEscape &&
                m_szLine[m_nLineLength - 2] == '[' && m_szLine[m_nLineLength - 1] == 'A')
                RecallHistory();
        }
    }
    return 0;
}

void CMonitorAppLayer::ExecuteLine()
{
    WriteString("\n\r");
    if (m_bTcp != 0)
        mon_com(kMonRedirect, reinterpret_cast<void*>(tcp_putchar), nullptr, nullptr);
    mon_docommand(m_szLine, 0);

    // A command may go on printing from another thread; it gets a while to finish.
    tx_thread_sleep(kCommandSettleTicks);
    for (int i = 0; i < kCommandWaitLooks && bProcessingCommand != 0; i++)
        tx_thread_sleep(kCommandWaitTicks);
    bProcessingCommand = 0;

    if (m_bTcp != 0)
        ConsoleFlushPending();
    if (g_bTcpRedirectEnable == 0)
        RemoveRedirection();

    if (m_nLineLength != 0 && strcmp(m_szLine, m_History[0].szCommand) != 0)
    {
        memmove(&m_History[1], &m_History[0], sizeof m_History[0] * (MONITOR_HISTORY_ENTRIES - 1));
        memcpy(m_History[0].szCommand, m_szLine, sizeof m_szLine);
        m_History[0].nLength = m_nLineLength;
    }
    m_nLineLength = 0;
    m_nHistoryIndex = 0;
    memset(m_szLine, 0, sizeof m_szLine);
    WriteString(MONITOR_PROMPT);

    // After "DD" the device on serial port 2 is asked for its prompt.
    if (m_bTcp != 0 && g_DiagDB.m_bDDTunnel != 0)
        g_Comm.m_SerialDriver[kTunnelDriver].WriteChar('\r');
}

void CMonitorAppLayer::RecallHistory()
{
    const MonitorHistoryEntry& entry = m_History[m_nHistoryIndex];
    memset(m_szLine, 0, sizeof m_szLine);
    m_nLineLength = entry.nLength < MONITOR_LINE_LIMIT ? entry.nLength : MONITOR_LINE_LIMIT;
    memcpy(m_szLine, entry.szCommand, m_nLineLength);
    m_nHistoryIndex = m_nHistoryIndex + 1 >= MONITOR_HISTORY_ENTRIES ? 0 : m_nHistoryIndex + 1;
    WriteString(kRecallPrefix);
    Send(m_szLine, m_nLineLength);
}

void CMonitorAppLayer::ResetReceive()
{
    m_nLeftover = 0;
    m_bAfterCr = 0;
    m_bTunnelCutting = 0;
    if (m_bTcp != 0 && g_DiagDB.m_bDDTunnel != 0)
        EndTunnel();
}

bool CMonitorAppLayer::ClientConnected() const
{
    return m_pTcpLink == nullptr || m_pTcpLink->Connected();
}

bool CMonitorAppLayer::ClientGone() const
{
    return m_bTcp != 0 && m_pTcpLink != nullptr && m_pTcpLink->PeerGone();
}

void CMonitorAppLayer::LineReceived()
{
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->RequestReceived();
}

void CMonitorAppLayer::EndTunnel()
{
    g_DiagDB.m_bDDTunnel = 0;
    RemoveRedirection();
    memset(m_szLine, 0, sizeof m_szLine);
    m_nLineLength = 0;
}

bool CMonitorAppLayer::TunnelQuit(unsigned char c)
{
    if (IsLineEnd(c) && strcmp(m_szLine, "quit") == 0)
    {
        memset(m_szLine + kTunnelWindow, 0, sizeof m_szLine - kTunnelWindow);
        mon_docommand(m_szLine, 0);
        RemoveRedirection();
        memset(m_szLine, 0, sizeof m_szLine);
        m_nLineLength = 0;
        m_bTunnelCutting = 0;
        WriteString("\n\r" MONITOR_PROMPT);
        return true;
    }
    if (!IsLineEnd(c))
    {
        const char stored = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (m_nLineLength < kTunnelWindow)
            m_szLine[m_nLineLength++] = stored;
        else
        {
            memmove(m_szLine, m_szLine + 1, kTunnelWindow - 1);
            m_szLine[kTunnelWindow - 1] = stored;
        }
        m_szLine[kTunnelWindow] = '\0';
    }
    return false;
}

bool CMonitorAppLayer::TunnelByte(unsigned char c)
{
    if (TunnelQuit(c))
        return false;

    CSerialDriver& driver = g_Comm.m_SerialDriver[kTunnelDriver];
    driver.WriteChar(c);

    // The device's answer: every piece that comes within the wait, sent on in blocks.
    char block[kTunnelBlockSize];
    unsigned long dwHeld = 0;
    bool bAnswered = false;
    auto drain = [&]() {
        int nValue = -1;
        for (;;)
        {
            const int nMore = driver.ReadChar(&nValue);
            if (nValue < 0)
                break;
            block[dwHeld++] = static_cast<char>(nValue);
            if (dwHeld == sizeof block)
            {
                Send(block, dwHeld);
                dwHeld = 0;
            }
            if (nMore == 0)
                break;
        }
    };
    for (;;)
    {
        ULONG dwActual = 0;
        if (tx_event_flags_get(&g_Comm.m_RxEventFlags, COMM_RX_EVENT, TX_OR_CLEAR, &dwActual, kTunnelWaitTicks) ==
            TX_SUCCESS)
        {
            bAnswered = true;
            drain();
            continue;
        }
        // "Comm Tasks" may have taken the wake-up: what waits in the ring is the answer too.
        const unsigned long dwBefore = dwHeld;
        drain();
        if (dwHeld != dwBefore)
            bAnswered = true;
        break;
    }
    if (dwHeld != 0)
        Send(block, dwHeld);
    else if (!bAnswered)
    {
        const char silent[2] = {static_cast<char>(c), '*'};
        Send(silent, sizeof silent);
    }
    return true;
}

char tcp_putchar(char c)
{
    if (pStack == nullptr || !LockSend())
        return c;
    if (nPendingDataCount < MONITOR_DATA_SIZE)
        cMonitorData[nPendingDataCount++] = c;
    // A line is sent at its end; a full buffer is sent as it is.
    if ((IsLineEnd(static_cast<unsigned char>(c)) && nPendingDataCount >= kLineFlushMinimum) ||
        nPendingDataCount == MONITOR_DATA_SIZE)
        FlushPendingLocked();
    UnlockSend();
    return c;
}

void ConsoleFlushPending()
{
    if (pStack == nullptr || !LockSend())
        return;
    FlushPendingLocked();
    UnlockSend();
}

int ip_printf(const char* szFormat, ...)
{
    if (pStack == nullptr || szFormat == nullptr || !LockSend())
        return 0;
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(s_szPrintBuffer, sizeof s_szPrintBuffer, szFormat, args);
    va_end(args);
    if (n > 0)
    {
        const unsigned long dwLength =
            static_cast<unsigned long>(n) < sizeof s_szPrintBuffer ? static_cast<unsigned long>(n) : sizeof s_szPrintBuffer - 1;
        SendToTcpConsole(s_szPrintBuffer, dwLength);
    }
    UnlockSend();
    return 0;
}

int EnableFileRedirect(const char* szName, int nCapacity)
{
    if (szName == nullptr || strlen(szName) >= sizeof g_szFileRedirectName || nCapacity < 1 ||
        nCapacity >= FILE_REDIRECT_MAX_CAPACITY || g_pbyTempRedirBuf != nullptr)
        return 0;
    g_pbyTempRedirBuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(nCapacity)));
    if (g_pbyTempRedirBuf == nullptr)
        return 0;
    snprintf(g_szFileRedirectName, sizeof g_szFileRedirectName, "%s", szName);
    g_nTotalRedirectWritten = 0;
    g_nTotalRedirectAllowed = nCapacity;
    mon_com(kMonRedirect, reinterpret_cast<void*>(file_putchar), nullptr, nullptr);
    return 1;
}

char file_putchar(char c)
{
    // A CR LF pair is one line end.
    if (IsLineEnd(static_cast<unsigned char>(c)) && IsLineEnd(static_cast<unsigned char>(cLastRedirectChar)))
        return c;
    if (g_pbyTempRedirBuf != nullptr && g_nTotalRedirectWritten < g_nTotalRedirectAllowed)
    {
        g_pbyTempRedirBuf[g_nTotalRedirectWritten++] = static_cast<uint8_t>(c);
        cLastRedirectChar = c;
    }
    return c;
}

void EndFileRedirect()
{
    if (g_pbyTempRedirBuf == nullptr)
        return;
    RemoveRedirection();
    // A user's capture: it takes the room a host's file finds, never the controller's.
    if (flash_add_own(OwnFlash::ConsoleCapture, g_szFileRedirectName, "v", g_pbyTempRedirBuf,
                      static_cast<uint32_t>(g_nTotalRedirectWritten)) != FlashWrite::Stored)
        mon_printf("%s: the flash did not take the %d bytes captured\n\r", g_szFileRedirectName,
                   g_nTotalRedirectWritten);
    free(g_pbyTempRedirBuf);
    g_pbyTempRedirBuf = nullptr;
    g_nTotalRedirectAllowed = 0;
}
