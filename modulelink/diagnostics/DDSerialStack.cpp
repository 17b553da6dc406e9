// The older display-driver serial link.
#include "DDSerialStack.h"

#include "LogManager.h"
#include "Managers.h"
#include "Notifications.h"
#include "hex_digit.h"

#include <cstdio>
#include <cstring>
#include <new>

// Sends text commands to display drivers one character at a time and turns their framed replies
// into database words. A timer wakes a thread, whose Task calls GetAllData; Request fixes where
// the answer belongs, and SendCommand hands the text to the link layer, which blocks on event
// flags. Received bytes come up through the link layer's ProcessData, which raises those flags and
// passes a checked reply to the application layer's ProcessData. Sending and receiving therefore
// have to run in different contexts: the sender sleeps until the receiver signals it.
uint8_t CDDLinkLayer::Char2Hex(uint8_t byChar)
{
    const int n = HexDigitValue(byChar);
    return n < 0 ? 255 : static_cast<uint8_t>(n);
}

// Each digit shifts the value up four bits, so "1F7" gives 0x1F7. The limit of eight digits is
// what fills 32 bits, so no digit is shifted out.
uint32_t CDDLinkLayer::ahtoi(const char* szText)
{
    uint32_t dwValue = 0;
    for (int i = 0; szText != nullptr && i < 8; i++)
    {
        const uint8_t byDigit = Char2Hex(static_cast<uint8_t>(szText[i]));
        if (byDigit == 255)
            break;
        dwValue = (dwValue << 4) | byDigit;
    }
    return dwValue;
}

// --- Link layer ------------------------------------------------------------------------------

CDDLinkLayer::CDDLinkLayer()
    : m_byPort(0), m_abyReply{}, m_szTrailer{}, m_dwDataLength(0), m_byLastChar(0), m_byState(DD_RX_IDLE),
      m_dwIndex(0), m_wChecksum(0), m_bOverflow(0), m_EventFlags{}, m_bFlagsCreated(0)
{
}

CDDLinkLayer::~CDDLinkLayer() {}

// Returns the kernel's status, where TX_SUCCESS is zero, unlike the application layer's
// ConfigureDriver, which returns 1 for success. A repeated call changes the port but keeps the
// existing flag group.
uint32_t CDDLinkLayer::ConfigureDriver(uint8_t byPort)
{
    m_byPort = byPort;
    if (m_bFlagsCreated != 0)
        return TX_SUCCESS;
    const UINT nResult = tx_event_flags_create(&m_EventFlags, const_cast<char*>("DD_EVENT_FLAGS"));
    if (nResult == TX_SUCCESS)
        m_bFlagsCreated = 1;
    return nResult;
}

// TX_AND_CLEAR consumes the bits it waited for, so one signal satisfies one wait. Without a flag
// group it fails at once instead of passing an uncreated group to the kernel.
bool CDDLinkLayer::Wait(ULONG dwBits, ULONG dwTicks)
{
    ULONG dwActual = 0;
    return m_bFlagsCreated != 0 &&
           tx_event_flags_get(&m_EventFlags, dwBits, TX_AND_CLEAR, &dwActual, dwTicks) == TX_SUCCESS;
}

// The next character goes out after the line has answered this one, within DD_ECHO_TICKS. With no
// lower layer nothing is sent and the wait runs into its timeout.
bool CDDLinkLayer::SendPaced(uint8_t byChar)
{
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(&byChar, 1);
    return Wait(DD_EVENT_ECHO, DD_ECHO_TICKS);
}

// The first character selects the exchange. 'd' or 'D' sends the text as it stands and waits for
// the prompt; 'S' adds a checksum and also waits for a reply. Other text is refused with 0. The
// first wait that times out ends the command, leaving the rest unsent.
unsigned long CDDLinkLayer::SendData(unsigned char* pText, unsigned long dwLength)
{
    // Dropping a half-received frame makes the next characters count as echoes again; in the other
    // receive states they would raise no echo signal and the first SendPaced would time out.
    m_byState = DD_RX_IDLE;
    if (pText == nullptr || dwLength == 0 || m_bFlagsCreated == 0)
        return 0;
    // Signals left from an earlier command that timed out do not answer this one.
    ULONG dwActual = 0;
    tx_event_flags_get(&m_EventFlags, DD_EVENT_ECHO | DD_EVENT_PROMPT | DD_EVENT_REPLY, TX_OR_CLEAR, &dwActual,
                       TX_NO_WAIT);
    if (pText[0] == 'd' || pText[0] == 'D')
    {
        for (unsigned long i = 0; i < dwLength; i++)
            if (!SendPaced(pText[i]))
                return 0;
        return Wait(DD_EVENT_PROMPT, DD_ECHO_TICKS) ? 1 : 0;
    }
    if (pText[0] != 'S')
        return 0;
    // The sum covers the command from 'S' to its last character, modulo 65536, and not the
    // checksum digits. "S|" adds 0x53 and 0x7C and is followed by "00CF" and a carriage return.
    uint16_t wSum = 0;
    for (unsigned long i = 0; i < dwLength; i++)
    {
        wSum = static_cast<uint16_t>(wSum + pText[i]);
        if (!SendPaced(pText[i]))
            return 0;
    }
    memset(m_abyReply, 0, 1000);
    char szSum[8];
    snprintf(szSum, sizeof szSum, "%04X\r", static_cast<unsigned>(wSum));
    for (const char* p = szSum; *p != '\0'; p++)
        if (!SendPaced(static_cast<uint8_t>(*p)))
            return 0;
    // The flags latch, so a prompt that arrives before this thread gets to its second wait is
    // still found there.
    if (!Wait(DD_EVENT_REPLY, DD_REPLY_TICKS))
        return 0;
    return Wait(DD_EVENT_PROMPT, DD_ECHO_TICKS) ? 1 : 0;
}

// Runs the receive state machine one character at a time, keeping its state in members, so a reply
// may arrive split over several calls. A frame is 'R', header text, '{', data, '}', trailer text,
// '|', checksum digits and a carriage return. The return value is the given length, whatever the
// characters led to.
int CDDLinkLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    // Bytes may arrive before ConfigureDriver has created the flag group; they are parsed, but
    // nothing is signalled.
    auto Signal = [this](ULONG dwBits)
    {
        if (m_bFlagsCreated != 0)
            tx_event_flags_set(&m_EventFlags, dwBits, TX_OR);
    };
    for (unsigned long i = 0; i < dwLength && pData != nullptr; i++)
    {
        const uint8_t c = pData[i];
        // An 'R' starts a new frame from any state, which resynchronises after a broken reply. The
        // commands built here contain no 'R', so their echoes do not start one. The character
        // falls into the header case below and is the first one summed.
        if (c == 'R')
        {
            m_byState = DD_RX_HEADER;
            m_wChecksum = 0;
            m_bOverflow = 0;
        }
        switch (m_byState)
        {
        case DD_RX_IDLE:
            m_byLastChar = c;
            // Outside a frame '>' is the prompt and any other character counts as an echo, without
            // being compared with the one sent. The command texts built here contain no '>', so an
            // echo is not mistaken for a prompt.
            Signal(c == '>' ? DD_EVENT_PROMPT : DD_EVENT_ECHO);
            break;
        case DD_RX_HEADER:
            m_wChecksum = static_cast<uint16_t>(m_wChecksum + c);
            if (c == '{')
            {
                m_byState = DD_RX_DATA;
                m_dwIndex = 0;
            }
            break;
        case DD_RX_DATA:
            m_wChecksum = static_cast<uint16_t>(m_wChecksum + c);
            if (c == '}')
            {
                // The data length is saved before m_dwIndex is reused for the trailer text.
                m_dwDataLength = m_dwIndex;
                m_byState = DD_RX_TRAILER;
                m_dwIndex = 0;
            }
            else if (m_dwIndex < DD_REPLY_SIZE)
                m_abyReply[m_dwIndex++] = c;
            else
                m_bOverflow = 1;
            break;
        case DD_RX_TRAILER:
            // The '|' is the last character summed. For "R{1}|" the sum is 0x52 + 0x7B + 0x31 +
            // 0x7D + 0x7C = 0x1F7, so the digits that follow must read 01F7.
            m_wChecksum = static_cast<uint16_t>(m_wChecksum + c);
            if (c == '|')
            {
                m_byState = DD_RX_CHECKSUM;
                m_dwIndex = 0;
                // The checksum digits reuse the trailer buffer, so the trailer text is lost from
                // here on. Surplus trailer characters were dropped without marking an overflow, as
                // the text is not used.
                m_szTrailer[0] = '\0';
            }
            else if (m_dwIndex + 1 < DD_TRAILER_SIZE)
            {
                m_szTrailer[m_dwIndex++] = static_cast<char>(c);
                m_szTrailer[m_dwIndex] = '\0';
            }
            break;
        case DD_RX_CHECKSUM:
            if (c == '\r')
            {
                // The upper layer gets the data here, before the reply flag is raised, so the
                // values are stored by the time the sender wakes and Request clears its target.
                if (m_bOverflow == 0 && m_wChecksum == ahtoi(m_szTrailer) && m_pUpperLayer != nullptr)
                    m_pUpperLayer->ProcessData(m_abyReply, m_dwDataLength);
                m_byState = DD_RX_IDLE;
                m_bOverflow = 0;
                // Raised for a dropped reply too: the flag says that a reply has ended, not that
                // its values were stored.
                Signal(DD_EVENT_REPLY);
            }
            else if (m_dwIndex + 1 < DD_TRAILER_SIZE)
            {
                m_szTrailer[m_dwIndex++] = static_cast<char>(c);
                m_szTrailer[m_dwIndex] = '\0';
            }
            else
                m_bOverflow = 1; // a checksum text longer than four digits is not a checksum
            break;
        default:
            m_byState = DD_RX_IDLE;
            break;
        }
    }
    return static_cast<int>(dwLength);
}

// --- Application layer -----------------------------------------------------------------------

CDDAppLayer::CDDAppLayer()
    : m_byPort(0), m_Timer{}, m_Thread{}, m_szCommand{}, m_pReplyTarget(nullptr), m_wReplyStride(1),
      m_byReplyFormat(10), m_bySpare(0), m_byConnected(0), m_pThreadStack(nullptr), m_dwPollPeriod(1),
      m_wReplyCount(0), m_dwPollCounter(0), m_dwHealthCounter(0), m_dwResetCounter(0), m_EventFlags{},
      m_bThreadCreated(0), m_bTimerCreated(0), m_bFlagsCreated(0), m_pDatabase(&g_DiagDB)
{
}

CDDAppLayer::~CDDAppLayer() {}

// Thread entry; the argument is the application layer's address. Timer ticks that arrive while
// Task is still running set the same bit and merge into one further run.
void DiagThreadProc(ULONG_PTR dwLayer)
{
    CDDAppLayer* pLayer = reinterpret_cast<CDDAppLayer*>(dwLayer);
    for (;;)
    {
        ULONG dwActual = 0;
        if (tx_event_flags_get(&pLayer->m_EventFlags, 0x1, TX_AND_CLEAR, &dwActual, TX_WAIT_FOREVER) == TX_SUCCESS)
            pLayer->Task();
    }
}

// A ThreadX timer callback must not block, while a poll waits on the serial line many times, so
// the work is handed to the thread through the flag.
void diag_timer_expiration_callback(ULONG_PTR dwLayer)
{
    CDDAppLayer* pLayer = reinterpret_cast<CDDAppLayer*>(dwLayer);
    tx_event_flags_set(&pLayer->m_EventFlags, 0x1, TX_OR);
}

// Creates the flags, the thread and the timer in that order, each behind its own created mark.
// After a failure a later call resumes at the step that failed and does not create the earlier
// objects twice.
uint32_t CDDAppLayer::ConfigureDriver(uint8_t byPort)
{
    m_byPort = byPort;
    // The flags the thread waits on exist before it first runs.
    if (m_bFlagsCreated == 0)
    {
        if (tx_event_flags_create(&m_EventFlags, const_cast<char*>("DIAGNOSTIC_EVENT_FLAGS")) != TX_SUCCESS)
        {
            g_Log.AddEntry(11, "tx_event_flags_create DIAGNOSTIC ERROR");
            return 0;
        }
        m_bFlagsCreated = 1;
    }
    if (m_bThreadCreated == 0)
    {
        // The stack is kept when thread creation fails and is used again on the next attempt.
        if (m_pThreadStack == nullptr)
            m_pThreadStack = new (std::nothrow) uint8_t[DD_STACK_SIZE];
        if (m_pThreadStack == nullptr ||
            tx_thread_create(&m_Thread, const_cast<char*>("Diagnostics Tasks"), DiagThreadProc,
                             reinterpret_cast<ULONG_PTR>(this), m_pThreadStack, DD_STACK_SIZE, DD_PRIORITY,
                             DD_PRIORITY, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS)
        {
            g_Log.AddEntry(11, "tx_thread_create DIAGNOSTIC ERROR");
            return 0;
        }
        m_bThreadCreated = 1;
    }
    if (m_bTimerCreated == 0)
    {
        if (tx_timer_create(&m_Timer, const_cast<char*>("Diagnostic Timer"), diag_timer_expiration_callback,
                            reinterpret_cast<ULONG_PTR>(this), DD_TIMER_TICKS, DD_TIMER_TICKS,
                            TX_AUTO_ACTIVATE) != TX_SUCCESS)
        {
            g_Log.AddEntry(11, "tx_timer_create DIAGNOSTIC ERROR");
            return 0;
        }
        m_bTimerCreated = 1;
    }
    return 1;
}

// The lowercase "ds" takes the link layer's prompt-only path, so success means that the echoes and
// the prompt came, with no framed reply expected.
uint32_t CDDAppLayer::DDConnect(uint8_t byA, uint8_t byB, uint8_t byC)
{
    const int n = snprintf(m_szCommand, sizeof m_szCommand, "ds %x %x %x\r", byA, byB, byC);
    return m_pLowerLayer != nullptr &&
                   m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(m_szCommand), static_cast<unsigned long>(n)) != 0
               ? 1
               : 0;
}

uint32_t CDDAppLayer::DDDisconnect()
{
    const int n = snprintf(m_szCommand, sizeof m_szCommand, "DS X\r");
    return m_pLowerLayer != nullptr &&
                   m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(m_szCommand), static_cast<unsigned long>(n)) != 0
               ? 1
               : 0;
}

// The fixed-width fields always make 42 characters, well inside m_szCommand. The closing '|'
// belongs to the text the link layer sums, and the link layer appends the checksum.
uint32_t CDDAppLayer::SendCommand(uint8_t byDeviceType, uint8_t byBlock, uint16_t wRow, uint16_t wColumn,
                                  uint16_t wWordOffset, uint8_t byA, uint8_t byFormat, uint16_t wCount)
{
    const int n = snprintf(m_szCommand, sizeof m_szCommand, "S %02X%02X %04X %04X 0003[%04X %04X %04X]%04X|",
                           byDeviceType, byBlock, wRow, wColumn, wWordOffset, byA, byFormat, wCount);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof m_szCommand || m_pLowerLayer == nullptr)
        return 0;
    return m_pLowerLayer->SendData(reinterpret_cast<unsigned char*>(m_szCommand), static_cast<unsigned long>(n)) != 0
               ? 1
               : 0;
}

// Decodes hexadecimal fields separated by one character into the target that Request set. It runs
// in the receiving context while the requester waits, so the target, stride, format and count are
// read under the database mutex. Without a target the reply is discarded.
int CDDAppLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    if (pData == nullptr || dwLength == 0 || m_pDatabase == nullptr)
        return -1;
    const bool bTaken = m_pDatabase->TakeMutex();
    if (m_pReplyTarget != nullptr)
    {
        // Digits per value: two for format 9, eight for format 12 and four otherwise.
        const uint32_t dwDigits = m_byReplyFormat == 9 ? 2 : m_byReplyFormat == 12 ? 8 : 4;
        // The last field has no separator after it, hence the -1 and +1: "0040 FFFF" has 9
        // characters, and (9 - 1) / 5 + 1 gives 2 values. The cap below keeps a longer reply from
        // writing past what was requested.
        uint32_t dwValues = (static_cast<uint32_t>(dwLength) - 1) / (dwDigits + 1) + 1;
        if (dwValues > m_wReplyCount)
            dwValues = m_wReplyCount;
        char szField[9];
        for (uint32_t i = 0; i < dwValues; i++)
        {
            const uint32_t dwAt = i * (dwDigits + 1);
            // A last field that is cut short is taken with the digits it has. The rounding above
            // keeps dwAt below the length, so at least one digit is left.
            const uint32_t dwTake = dwAt + dwDigits <= dwLength ? dwDigits : static_cast<uint32_t>(dwLength) - dwAt;
            memcpy(szField, pData + dwAt, dwTake);
            szField[dwTake] = '\0';
            const uint32_t dwValue = CDDLinkLayer::ahtoi(szField);
            if (m_byReplyFormat == 9)
            {
                // Bytes in the order the words hold them: high byte first.
                const uint32_t dwByte = i * m_wReplyStride;
                uint16_t& rWord = m_pReplyTarget[dwByte / 2];
                rWord = (dwByte & 1) == 0 ? static_cast<uint16_t>((rWord & 0x00FF) | ((dwValue & 0xFF) << 8))
                                          : static_cast<uint16_t>((rWord & 0xFF00) | (dwValue & 0xFF));
            }
            else if (m_byReplyFormat == 12)
            {
                uint16_t* pWord = m_pReplyTarget + static_cast<size_t>(i) * m_wReplyStride;
                // A 32-bit value takes two words, high word first, the order in which
                // GetDataBaseValue reads type 12 back.
                pWord[0] = static_cast<uint16_t>(dwValue >> 16);
                pWord[1] = static_cast<uint16_t>(dwValue);
            }
            else
                m_pReplyTarget[static_cast<size_t>(i) * m_wReplyStride] = static_cast<uint16_t>(dwValue);
        }
    }
    m_pDatabase->GiveMutex(bTaken);
    return -1;
}

// Has two shapes. Without bStrideIsSize it asks for one whole block of one device. With it, it
// asks for the same value from each remaining device of the row: at index 3 of a row of 8 that is
// 5 values, stored one block length apart. The qualified call runs CDiagDatabase's own lookup even
// if a derived class overrides it.
uint32_t CDDAppLayer::Request(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                              uint8_t byWordOffset, uint8_t byA, uint8_t byFormat, bool bStrideIsSize,
                              uint16_t* pwRemaining)
{
    uint16_t wRow = 0, wColumn = 0, wRemaining = 0, wSize = 0;
    uint16_t* pTarget = m_pDatabase->m_bSarnik4Database != 0
                            ? nullptr
                            : m_pDatabase->CDiagDatabase::GetDataBaseMemory(wDriver, wIndex, byDeviceType, byBlock,
                                                                            byWordOffset, &wRow, &wColumn,
                                                                            &wRemaining, &wSize);
    // Written before any refusal, so GetAllData can still advance along the row when the request
    // itself fails; it is 0 when no block was found.
    if (pwRemaining != nullptr)
        *pwRemaining = wRemaining;
    if (pTarget == nullptr)
        return 0;
    const uint16_t wCount = bStrideIsSize ? wRemaining : wSize;
    // A value that would lie beyond the addressed block is not asked for.
    const uint32_t dwWidth = byFormat == 12 ? 2 : 1;
    // The count here is the whole block, so the test passes for offset 0 with one-word values.
    // Strided requests skip it, so their offset and width must fit the block by the caller's
    // choice.
    if (!bStrideIsSize && byWordOffset + static_cast<uint32_t>(wCount) * dwWidth > wSize)
        return 0;
    const bool bTaken = m_pDatabase->TakeMutex();
    // The reply can arrive before SendCommand returns, so the target and its format must be
    // complete before the first character is sent.
    m_pReplyTarget = pTarget;
    m_wReplyStride = bStrideIsSize ? wSize : 1;
    m_byReplyFormat = byFormat;
    m_wReplyCount = wCount;
    m_bySpare = 0;
    m_pDatabase->GiveMutex(bTaken);
    const uint32_t dwResult = SendCommand(byDeviceType, byBlock, wRow, wColumn, byWordOffset, byA, byFormat, wCount);
    // Replies after the request ended go nowhere.
    const bool bAgain = m_pDatabase->TakeMutex();
    m_pReplyTarget = nullptr;
    m_pDatabase->GiveMutex(bAgain);
    return dwResult;
}

// Each driver is connected, read and disconnected in turn. A failed request clears bComplete but
// the remaining blocks are still tried; a failed connection skips straight to SetCommErr.
uint32_t CDDAppLayer::GetAllData()
{
    CNotifications& db = *m_pDatabase;
    const uint16_t wDrivers = db.GetNumDDs();
    const uint8_t byConnectedBefore = m_byConnected;
    for (uint16_t d = 0; d < wDrivers; d++)
        DDDisconnect();
    for (uint16_t d = 0; d < wDrivers; d++)
    {
        m_byConnected = 0;
        bool bComplete = false;
        uint8_t byA = 0, byB = 0, byC = 0;
        db.GetDDAddress(d, &byA, &byB, &byC);
        if (DDConnect(byA, byB, byC) != 0)
        {
            m_byConnected = 1;
            bComplete = true;
            // The driver holds blocks 0 and 1 only.
            for (uint8_t b = 0; b < 2; b++)
                if (Request(d, 0, DD_DEV_DRIVER, b, 0, 4, 10, false, nullptr) == 0)
                    bComplete = false;
            for (uint16_t m = 0; m < db.GetNumMLCs(d); m++)
                for (uint8_t b = 0; b < 3; b++)
                    if (Request(d, m, DD_DEV_MLC, b, 0, 4, 10, false, nullptr) == 0)
                        bComplete = false;
            struct RowRequest
            {
                uint8_t byBlock, byOffset, byFormat;
            };
            // Block, word offset and format of the values read for a whole row of modules. The
            // format 12 entry at offset 10 also fills word 11, so the block needs at least 12
            // words.
            static const RowRequest kRow[] = {{1, 3, 10}, {1, 4, 10}, {2, 10, 12}, {2, 2, 12}};
            for (uint16_t m = 0; m < db.GetNumMods(d);)
            {
                uint16_t wCovered = 0;
                for (const RowRequest& r : kRow)
                {
                    uint16_t wRemaining = 0;
                    if (Request(d, m, DD_DEV_MODULE, r.byBlock, r.byOffset, 2, r.byFormat, true, &wRemaining) == 0)
                        bComplete = false;
                    // The first nonzero count is the number of modules from m to the row's end.
                    // With rows of 8, m runs 0, 8, 16; a count of zero would leave m standing
                    // still, so the loop ends.
                    if (wCovered == 0)
                        wCovered = wRemaining;
                }
                if (wCovered == 0)
                    break;
                m = static_cast<uint16_t>(m + wCovered);
            }
            db.SetDBReady();
            db.m_byLogFlag = 1;
        }
        db.SetCommErr(d, m_byConnected != 0, bComplete);
        DDDisconnect();
    }
    // m_byConnected now holds the result of the last driver polled. A change to connected sets a
    // poll on each twelfth Task run, a change to unconnected one on each run.
    if (wDrivers != 0 && m_byConnected != byConnectedBefore)
        m_dwPollPeriod = m_byConnected != 0 ? 12 : 1;
    return 1;
}

// Runs once per timer signal. While polling is off or the line is tunnelled the counters stand
// still, so the intervals resume where they stopped. Polling comes first, so the grading that
// falls due in the same run works on the words just read.
void CDDAppLayer::Task()
{
    CNotifications& db = *m_pDatabase;
    if (db.m_bPollingOff != 0 || db.m_bDDTunnel != 0)
        return;
    if (++m_dwPollCounter >= m_dwPollPeriod)
    {
        m_dwPollCounter = 0;
        GetAllData();
    }
    if (++m_dwHealthCounter >= 120)
    {
        m_dwHealthCounter = 0;
        db.GetDisplayHealth();
    }
    if (++m_dwResetCounter >= 12)
    {
        m_dwResetCounter = 0;
        db.GetDDResetViolation(false);
        db.GetMLCResetViolation(false);
        db.GetDisplayTemp();
    }
}

// --- Stack -----------------------------------------------------------------------------------

int CDDSerialStack::Poll()
{
    // While the line is tunnelled the stack leaves the received bytes unread, so its link layer
    // does not consume them.
    if (g_DiagDB.m_bDDTunnel != 0)
        return 0;
    return m_SerialProtocol.Poll() != 0 ? 1 : 0;
}

void CDDSerialStack::ConfigureDriver(CSerialDriver* pDriver)
{
    // The driver is attached before the layers are configured. Configuring the application layer
    // starts its thread, but that thread sleeps until the timer first expires after
    // DD_TIMER_TICKS, which leaves time to create the link layer's flags.
    m_SerialProtocol.m_pDriver = pDriver;
    m_AppLayer.ConfigureDriver(0);
    m_LinkLayer.ConfigureDriver(0);
}
