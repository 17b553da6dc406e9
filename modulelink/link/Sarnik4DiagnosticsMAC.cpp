// The module link's diagnostics MAC.
#include "Sarnik4DiagnosticsMAC.h"

#include "DisplayDriver.h"
#include "board_bus.h"
#include "mon_services.h"

#include <cstring>

// Requests enter through SendDiagnosticRequest into the send queue, and repeated calls of
// DiagnosticTask carry them over the link and put the outcomes in the answer queue, where
// ReadDiagnosticBuffer picks them up. DiagnosticTask is the state machine: idle takes the next
// request, awaiting watches the FIFO and judges the answer, soft wait pauses before a resend. The
// request and answer in progress live in m_CurrentRequest and m_CurrentAnswer, which the send,
// receive and verify steps share instead of passing them along. The step helpers take no lock
// themselves and rely on DiagnosticTask holding it.
CSarnik4DiagnosticsMAC::CSarnik4DiagnosticsMAC()
    : m_Counters{}, m_dwState(SK4_MAC_IDLE), m_CurrentAnswer{}, m_CurrentRequest{}, m_dwControl(0),
      m_dwHardRetryLimit(4), m_wAnswerTimeout(4), m_dwDroppedAnswers(0), m_pDriver(nullptr), m_dwSentTick(0),
      m_byHardCount(0), m_bySoftCount(0), m_Mutex{}, m_bMutexCreated(0)
{
}

// Creates the mutex on first use, so the constructor makes no kernel call. Returns 1 when the
// mutex was taken and 0 otherwise; callers go on in both cases and must hand the value to Unlock.
int CSarnik4DiagnosticsMAC::Lock()
{
    if (!m_bMutexCreated)
    {
        if (tx_mutex_create(&m_Mutex, "SK4 MAC Mutex", TX_NO_INHERIT) != TX_SUCCESS)
            return 0;
        m_bMutexCreated = 1;
    }
    // Outside a thread (start-up, tests) nothing can interleave.
    return tx_mutex_get(&m_Mutex, TX_WAIT_FOREVER) == TX_SUCCESS ? 1 : 0;
}

void CSarnik4DiagnosticsMAC::Unlock(int nLocked)
{
    // Only a lock that was really taken is given back; after a 0 from Lock there is nothing to
    // release.
    if (nLocked == 1)
        tx_mutex_put(&m_Mutex);
}

bool CSarnik4DiagnosticsMAC::LinkPresent() const
{
    // An attached driver decides alone; without one the top byte of the control register must
    // equal SK4_PRESENT.
    if (m_pDriver != nullptr)
        return const_cast<CDisplayDriver*>(m_pDriver)->Sarnik4_ID_Enable();
    return (bus_read32(SK4_CONTROL) >> 24) == SK4_PRESENT;
}

uint32_t CSarnik4DiagnosticsMAC::StatusRegister() const
{
    return bus_read32(SK4_DIAG_CONTROL);
}

// Only queues the request; nothing reaches the link until DiagnosticTask runs. A null pointer gets
// the same result as a missing link.
uint8_t CSarnik4DiagnosticsMAC::SendDiagnosticRequest(Diagnostic_Packet_Tx* pRequest)
{
    if (pRequest == nullptr)
        return SK4_TX_NO_LINK;
    const uint8_t byRate = m_pDriver != nullptr ? m_pDriver->m_byLinkFrameRateInForce : 60;
    // The answer timeout follows the frame rate in force, taken as 60 when no driver is attached:
    // a rate of 60 gives 4 ticks, 61 gives 10. It is one value for the whole link, so it also
    // applies to a request already waiting for its answer.
    m_wAnswerTimeout = byRate > 60 ? 10 : 4;
    if (!LinkPresent())
    {
        if (pRequest->m_dwDebugLevel >= 3)
            mon_printf("No Sarnik Outputs Configured.. Reconfig EPLD\n\r");
        return SK4_TX_NO_LINK;
    }
    // The link has ports 0 and 1 only.
    if (pRequest->m_dwPort >= SK4_LINK_PORTS)
    {
        if (pRequest->m_dwDebugLevel >= 3)
            mon_printf("No Sarnik Port %u\n\r", pRequest->m_dwPort);
        return SK4_TX_NO_LINK;
    }
    const int nLocked = Lock();
    uint8_t byResult = SK4_TX_QUEUED;
    if (m_TxQueue.IsFull())
    {
        if (pRequest->m_dwDebugLevel >= 4)
            mon_printf("Tx Queue Full\n\r");
        byResult = SK4_TX_QUEUE_FULL;
    }
    else
        m_TxQueue.Enqueue(*pRequest);
    Unlock(nLocked);
    return byResult;
}

bool CSarnik4DiagnosticsMAC::ReceiveBufferEmpty()
{
    const int nLocked = Lock();
    const bool bEmpty = m_RxQueue.IsEmpty();
    Unlock(nLocked);
    return bEmpty;
}

// The empty test in ReceiveBufferEmpty and this read take the lock separately, so the result of
// the test holds only while there is a single reader.
Diagnostic_Packet_Rx CSarnik4DiagnosticsMAC::ReadDiagnosticBuffer()
{
    const int nLocked = Lock();
    const Diagnostic_Packet_Rx answer = m_RxQueue.Dequeue();
    Unlock(nLocked);
    return answer;
}

// Leaves m_dwState and m_CurrentRequest alone, so a request already on the link runs to its end
// and can still put an answer in the emptied queue.
void CSarnik4DiagnosticsMAC::DrainQueues()
{
    const int nLocked = Lock();
    m_TxQueue.Drain();
    m_RxQueue.Drain();
    Unlock(nLocked);
}

void CSarnik4DiagnosticsMAC::Reset_EPLD_Diag_Fifo()
{
    // The shadow holds the mode in its low byte and the port mask in the next one. The reset mode
    // is written and then taken away again with the port kept: for port 1 the register sees
    // 0x0204, then 0x0200.
    m_dwControl = (m_dwControl & 0xFF00u) | SK4_DIAG_MODE_RESET;
    bus_write32(SK4_DIAG_CONTROL, m_dwControl);
    m_dwControl &= 0xFF00u;
    bus_write32(SK4_DIAG_CONTROL, m_dwControl);
}

// Changes only the shadow, as one bit per port: port 0 gives 0x0100, port 1 gives 0x0200. The
// hardware sees it with the next control write. A port out of range leaves the earlier selection
// standing.
void CSarnik4DiagnosticsMAC::Set_Diagnostic_Port(uint16_t wPort)
{
    if (wPort < SK4_LINK_PORTS)
        m_dwControl = (m_dwControl & 0xFFu) | ((1u << wPort) << 8);
}

// Turns the shadow's port mask back into a number, the lowest set bit winning: 0x0200 gives 1. The
// result is 255 while no port has been selected.
uint8_t CSarnik4DiagnosticsMAC::Read_Diagnostic_Port()
{
    const uint32_t dwMask = (m_dwControl >> 8) & 0xFFu;
    for (uint8_t i = 0; i < 8; ++i)
        if (dwMask & (1u << i))
            return i;
    return 255;
}

// Loads m_CurrentRequest into the FIFO as it stands, which is why Resend can call it again without
// preparing anything. The result is always 0, and StartNext and Resend ignore it.
uint8_t CSarnik4DiagnosticsMAC::Write_Diagnostics()
{
    const Diagnostic_Packet_Tx& r = m_CurrentRequest;
    // The clamp keeps the loops below inside m_adwData.
    const uint32_t dwCount = r.m_dwWordCount <= SK4_TX_DATA_WORDS ? r.m_dwWordCount : SK4_TX_DATA_WORDS;
    Set_Diagnostic_Port(static_cast<uint16_t>(r.m_dwPort));
    m_dwControl = (m_dwControl & 0xFF00u) | SK4_DIAG_MODE_LOAD;
    bus_write32(SK4_DIAG_CONTROL, m_dwControl);

    // The request frame.
    bus_write32(SK4_DIAG_FIFO, 0x1FB01u);
    bus_write32(SK4_DIAG_FIFO, r.m_dwCommand);
    bus_write32(SK4_DIAG_FIFO, r.m_dwDeviceType);
    bus_write32(SK4_DIAG_FIFO, r.m_dwAddress);
    bus_write32(SK4_DIAG_FIFO, r.m_dwReserved);
    bus_write32(SK4_DIAG_FIFO, r.m_dwWordCount);
    for (uint32_t i = 0; i < dwCount; ++i)
        bus_write32(SK4_DIAG_FIFO, r.m_adwData[i]);
    // Short requests are filled up to 8 data positions, so 3 data words are followed by 5 fillers;
    // with 8 or more nothing is added.
    for (uint32_t i = dwCount; i < 8; ++i)
        bus_write32(SK4_DIAG_FIFO, 0x1BC05u);
    bus_write32(SK4_DIAG_FIFO, 0x1BC06u);
    bus_write32(SK4_DIAG_FIFO, 0);
    bus_write32(SK4_DIAG_FIFO, 0);
    bus_write32(SK4_DIAG_FIFO, 0x1FD02u);
    for (int i = 0; i < 16; ++i)
        bus_write32(SK4_DIAG_FIFO, 0x1BC80u);

    // The second frame.
    bus_write32(SK4_DIAG_FIFO, 0x1FB01u);
    bus_write32(SK4_DIAG_FIFO, 0x1BC13u);
    for (int i = 0; i < 4; ++i)
    {
        bus_write32(SK4_DIAG_FIFO, 0x1BC10u);
        bus_write32(SK4_DIAG_FIFO, 0);
    }
    bus_write32(SK4_DIAG_FIFO, 0x1BC08u);
    bus_write32(SK4_DIAG_FIFO, 0x1BC06u);
    bus_write32(SK4_DIAG_FIFO, 0);
    bus_write32(SK4_DIAG_FIFO, 0);
    bus_write32(SK4_DIAG_FIFO, 0x1FD02u);
    for (int i = 0; i < 16; ++i)
        bus_write32(SK4_DIAG_FIFO, 0x1BC80u);

    bus_write32(SK4_DIAG_LENGTH, r.m_dwWordCount + 4);
    // The mode changes to complete only after both frames and the length have been written; the
    // port bits stay as they were for loading.
    m_dwControl = (m_dwControl & 0xFF00u) | SK4_DIAG_MODE_COMPLETE;
    bus_write32(SK4_DIAG_CONTROL, m_dwControl);

    if (r.m_dwDebugLevel >= 4)
    {
        mon_printf("k%04x ", r.m_dwCommand & 0xFFFFu);
        mon_printf("%04x  ", r.m_dwDeviceType);
        mon_printf("%04x  ", r.m_dwAddress);
        mon_printf("%04x  ", r.m_dwReserved);
        mon_printf("%04x  ", r.m_dwWordCount);
        for (uint32_t i = 0; i < dwCount; ++i)
            mon_printf("%04x  ", r.m_adwData[i]);
        mon_printf("\n\r");
    }
    return 0;
}

// Tests run from link faults to content, and the first that fails decides: a status of 0x82 counts
// as a CRC error, not as an empty FIFO. When the answer timeout has passed with nothing received,
// the empty test turns the silence into a hard error.
uint8_t CSarnik4DiagnosticsMAC::ReceiveDiagnostics()
{
    const uint32_t dwDebug = m_CurrentRequest.m_dwDebugLevel;
    const uint32_t dwStatus = StatusRegister();
    uint8_t byResult;
    if (dwStatus & SK4_DIAG_CRC_ERROR)
    {
        if (dwDebug >= 3)
            mon_printf("Rx Diag CRC Error\n");
        byResult = SK4_RX_HARD;
    }
    else if (dwStatus & SK4_DIAG_HEALTH_ERRORS)
    {
        if (dwDebug >= 3)
            mon_printf("Rx Health Flag Error %08x\r\n", dwStatus);
        byResult = SK4_RX_HARD;
    }
    else if (dwStatus & SK4_DIAG_RX_EMPTY)
    {
        if (dwDebug >= 3)
            mon_printf("Rx Fifo Empty\n");
        byResult = SK4_RX_HARD;
    }
    else if (m_RxQueue.IsFull())
    {
        if (dwDebug >= 3)
            mon_printf("Rx Queue Full\n\r");
        byResult = SK4_RX_SOFT;
    }
    else if (ProcessDiagnostics() != 0)
    {
        if (dwDebug >= 3)
            mon_printf("Overflow/Underflow Error...\n");
        byResult = SK4_RX_HARD;
    }
    else
        return Verify_Diagnostic_Header();
    Reset_EPLD_Diag_Fifo();
    return byResult;
}

uint8_t CSarnik4DiagnosticsMAC::ProcessDiagnostics()
{
    // Clearing first means that words a short answer does not supply read as zero in the header
    // check, not as leftovers of the previous answer.
    memset(&m_CurrentAnswer, 0, sizeof m_CurrentAnswer);
    m_CurrentAnswer.m_wDebugLevel = static_cast<uint16_t>(m_CurrentRequest.m_dwDebugLevel);
    m_CurrentAnswer.m_wPort = Read_Diagnostic_Port();
    int nReads = 0;
    uint16_t wStored = 0;
    // Reads on past SK4_RX_WORDS, dropping the surplus, so that the FIFO ends up empty. The read
    // limit ends the loop if the empty flag never comes.
    while (nReads < SK4_MAX_FIFO_READS && (StatusRegister() & SK4_DIAG_RX_EMPTY) == 0)
    {
        const uint32_t dwWord = bus_read32(SK4_DIAG_FIFO);
        nReads++;
        if (wStored < SK4_RX_WORDS)
            m_CurrentAnswer.m_awWords[wStored++] = static_cast<uint16_t>(dwWord);
    }
    m_CurrentAnswer.m_wWordsRead = wStored;
    if (m_CurrentRequest.m_dwDebugLevel >= 4)
        Display_Snooper_Result();
    // Reaching the limit means the FIFO was not seen to run dry, and zero reads means there is no
    // answer to check; both are hard errors.
    return nReads >= SK4_MAX_FIFO_READS || nReads == 0 ? SK4_RX_HARD : 0;
}

uint8_t CSarnik4DiagnosticsMAC::Verify_Diagnostic_Header()
{
    const Diagnostic_Packet_Tx& r = m_CurrentRequest;
    const uint16_t* w = m_CurrentAnswer.m_awWords;
    const bool bShow = r.m_dwDebugLevel >= 3;
    // The received words have 16 bits and the request fields 32, so a request value above 0xFFFF
    // can never match. Type and address come first because the lock flags matter only if the
    // answer belongs to this request.
    if (w[SK4_RX_TYPE] != r.m_dwDeviceType)
    {
        if (bShow)
            mon_printf("Packet ID Verify Failed Expected: %04x Received: %04x\n\r", r.m_dwDeviceType, w[SK4_RX_TYPE]);
        return SK4_RX_HARD;
    }
    if (w[SK4_RX_ADDRESS] != r.m_dwAddress)
    {
        if (bShow)
            mon_printf("Header Address Failed Expected: %04x Received: %04x,\n\r", r.m_dwAddress, w[SK4_RX_ADDRESS]);
        return SK4_RX_HARD;
    }
    // The lock tests stand before the size test, so a locked node gets the patient soft retry even
    // if its answer has another size.
    if (Sk4IsWriteCommand(r.m_dwCommand) && (w[SK4_RX_FLAGS] & SK4_FLAG_WRITE_LOCKED))
    {
        if (bShow)
            mon_printf("Write Locked Type: %02x Addr: %02x CMD %04x: \n\r", r.m_dwDeviceType, r.m_dwAddress,
                       r.m_adwData[0]);
        return SK4_RX_SOFT;
    }
    if (Sk4IsReadCommand(r.m_dwCommand) && (w[SK4_RX_FLAGS] & SK4_FLAG_READ_LOCKED))
    {
        if (bShow)
            mon_printf("Read Locked Type: %02x Addr: %02x CMD %04x: \n\r", r.m_dwDeviceType, r.m_dwAddress,
                       r.m_adwData[0]);
        return SK4_RX_SOFT;
    }
    if (w[SK4_RX_SIZE] != r.m_dwWordCount)
    {
        if (bShow)
            mon_printf("Header Size Verify Failed Expected: %04x Received: %04x\n\r", r.m_dwWordCount, w[SK4_RX_SIZE]);
        return SK4_RX_HARD;
    }
    return SK4_RX_GOOD;
}

void CSarnik4DiagnosticsMAC::Display_Snooper_Result()
{
    mon_printf("Port: %d\n\r", m_CurrentAnswer.m_wPort);
    const uint16_t wWords = m_CurrentAnswer.m_wWordsRead;
    if (wWords > 0)
        mon_printf("k%04x  ", m_CurrentAnswer.m_awWords[0]);
    for (uint16_t i = 1; i < wWords; ++i)
    {
        mon_printf("%04x  ", m_CurrentAnswer.m_awWords[i]);
        // The break falls after index 12, 24 and so on, so the first row shows 13 words and later
        // rows 12.
        if (i % 12 == 0)
            mon_printf("\n\r");
    }
    mon_printf("\n\r");
}

// Null for a port without counters, so callers must test the result before counting.
DIAG_STATUS_CNTRS* CSarnik4DiagnosticsMAC::PortCounters()
{
    const uint32_t dwPort = m_CurrentRequest.m_dwPort & 0xFFu;
    return dwPort < SK4_LINK_PORTS ? &m_Counters[dwPort] : nullptr;
}

// The caller must have checked that the send queue is not empty. Both failure counts start again
// here, so retries are counted per request.
void CSarnik4DiagnosticsMAC::StartNext(uint32_t dwNow)
{
    m_CurrentRequest = m_TxQueue.Dequeue();
    Write_Diagnostics();
    m_dwState = SK4_MAC_AWAITING;
    m_dwSentTick = dwNow;
    m_byHardCount = 0;
    m_bySoftCount = 0;
}

// Keeps the failure counts, which is what lets the retry limits be reached.
void CSarnik4DiagnosticsMAC::Resend(uint32_t dwNow)
{
    Write_Diagnostics();
    m_dwSentTick = dwNow;
    m_dwState = SK4_MAC_AWAITING;
}

void CSarnik4DiagnosticsMAC::GiveUp(uint32_t dwNow)
{
    const Diagnostic_Packet_Tx& r = m_CurrentRequest;
    if (DIAG_STATUS_CNTRS* pCounters = PortCounters())
    {
        pCounters->dwTimeouts++;
        pCounters->dwLastTimeoutTick = dwNow;
    }
    if (r.m_dwDebugLevel >= 3)
        mon_printf("Rx Timeout..\n\r");
    // m_CurrentAnswer may still hold a rejected answer. The record is rebuilt from the request, so
    // a reader can tell which query went unanswered, while m_wWordsRead stays 0.
    memset(&m_CurrentAnswer, 0, sizeof m_CurrentAnswer);
    m_CurrentAnswer.m_wDebugLevel = static_cast<uint16_t>(r.m_dwDebugLevel);
    m_CurrentAnswer.m_wStatus = SK4_RX_NO_ANSWER;
    m_CurrentAnswer.m_wPort = static_cast<uint16_t>(r.m_dwPort);
    m_CurrentAnswer.m_awWords[SK4_RX_TYPE] = static_cast<uint16_t>(r.m_dwDeviceType);
    m_CurrentAnswer.m_awWords[SK4_RX_ADDRESS] = static_cast<uint16_t>(r.m_dwAddress);
    m_CurrentAnswer.m_awWords[SK4_RX_SIZE] = static_cast<uint16_t>(r.m_dwWordCount);
    m_CurrentAnswer.m_awWords[SK4_RX_QUERY] = static_cast<uint16_t>(r.m_adwData[0]);
    // The answer queue never overflows: a record that finds it full is dropped and counted.
    if (m_RxQueue.IsFull())
        m_dwDroppedAnswers++;
    else
        m_RxQueue.Enqueue(m_CurrentAnswer);
    // The next request goes out in the same step, whereas after a good answer it waits for the
    // next call of DiagnosticTask.
    if (!m_TxQueue.IsEmpty())
        StartNext(dwNow);
    else
        m_dwState = SK4_MAC_IDLE;
}

void CSarnik4DiagnosticsMAC::DiagnosticTask()
{
    const int nLocked = Lock();
    const uint32_t dwNow = static_cast<uint32_t>(tx_time_get());
    switch (m_dwState)
    {
    case SK4_MAC_IDLE:
        if (!m_TxQueue.IsEmpty())
            StartNext(dwNow);
        break;
    case SK4_MAC_AWAITING:
    {
        // Goes on as soon as the FIFO holds something or the timeout has passed; with a timeout of
        // 4, the fifth tick ends the wait. The unsigned difference survives a tick counter wrap:
        // sent at 0xFFFFFFFE and now 3 gives 5.
        if (dwNow - m_dwSentTick <= m_wAnswerTimeout && (StatusRegister() & SK4_DIAG_RX_EMPTY) != 0)
            break;
        // A soft count of 0 marks the first pass of a read. Setting it to 1 below prevents a
        // second discard, and it also means a read is given up after 69 soft failures where other
        // commands get 70.
        if (Sk4IsReadCommand(m_CurrentRequest.m_dwCommand) && m_bySoftCount == 0)
        {
            // Every read goes out twice: the first answer is read quietly and dropped.
            const uint32_t dwDebug = m_CurrentRequest.m_dwDebugLevel;
            // Silences the messages of the discarded pass, whose result touches no counter. The
            // level must be restored before Resend, which prints the request by it.
            m_CurrentRequest.m_dwDebugLevel = 0;
            ReceiveDiagnostics();
            m_CurrentRequest.m_dwDebugLevel = dwDebug;
            m_bySoftCount = 1;
            Resend(dwNow);
            break;
        }
        const uint8_t byResult = ReceiveDiagnostics();
        DIAG_STATUS_CNTRS* pCounters = PortCounters();
        const uint32_t dwDebug = m_CurrentRequest.m_dwDebugLevel;
        if (byResult == SK4_RX_GOOD)
        {
            if (pCounters != nullptr)
            {
                pCounters->dwGood++;
                pCounters->dwLastGoodTick = dwNow;
            }
            m_dwState = SK4_MAC_IDLE;
            m_CurrentAnswer.m_wStatus = SK4_RX_ANSWERED;
            m_RxQueue.Enqueue(m_CurrentAnswer);
            break;
        }
        if (byResult == SK4_RX_HARD)
        {
            m_byHardCount++;
            if (dwDebug >= 3)
                mon_printf("Hard Rx Failed %d\n\r", m_byHardCount);
            if (pCounters != nullptr)
            {
                pCounters->dwHardErrors++;
                pCounters->dwLastHardTick = dwNow;
            }
        }
        else
        {
            m_bySoftCount++;
            if (dwDebug >= 3)
                mon_printf("Soft Rx Failed %d\n\r", m_bySoftCount);
            if (pCounters != nullptr)
            {
                pCounters->dwSoftErrors++;
                pCounters->dwLastSoftTick = dwNow;
            }
        }
        // With the initial limit of 4, hard failures 1 to 4 resend and the fifth gives up.
        // m_byHardCount is a byte, so the limit must stay below 255 or the request would never be
        // given up.
        if (byResult == SK4_RX_HARD && m_byHardCount < m_dwHardRetryLimit + 1)
            Resend(dwNow);
        else if (byResult == SK4_RX_SOFT && m_bySoftCount < SK4_SOFT_LIMIT)
        {
            m_dwState = SK4_MAC_SOFT_WAIT;
            // m_dwSentTick now marks the start of the pause, not a send; Resend sets it again when
            // the pause is over.
            m_dwSentTick = dwNow;
        }
        else
            GiveUp(dwNow);
        break;
    }
    case SK4_MAC_SOFT_WAIT:
        if (dwNow - m_dwSentTick > SK4_SOFT_WAIT)
            Resend(dwNow);
        break;
    default:
        m_dwState = SK4_MAC_IDLE;
        break;
    }
    // Every case leaves the switch by break to get here; a return inside it would keep the mutex
    // held.
    Unlock(nLocked);
}
