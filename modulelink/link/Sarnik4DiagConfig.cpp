// The module link's node configuration: the pass over every MLC and pixel-driver card that
// compares what the node reports with its node record and writes the record where they differ,
// the ISAC tasks, and the write requests they use.
#include "Sarnik4DiagnosticsAPP.h"

#include "DebugLogger.h"
#include "DisplayDriver.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"
#include "mon_services.h"

namespace
{

// Node records hold 32-bit values while the link carries 16-bit words. Requests and comparisons
// both cut the record through this, so 0x00012345 is written as 0x2345 and later compared as
// 0x2345; comparing the uncut value would report a difference for ever.
inline uint16_t Low(uint32_t dwValue)
{
    return static_cast<uint16_t>(dwValue & 0xFFFF);
}

// Configuration value i of a pixel-driver card's node record: the record's output words in order.
uint32_t PLCValue(const MLC_CONFIG& rRecord, uint32_t i)
{
    // Each output contributes three values, so i = 5 gives output 1 and remainder 2, its dwNode,
    // and i = 7 gives output 2's dwDat1Pix. The modulo keeps the index inside aOutput for a larger
    // i.
    const MLC_PORT& rOut = rRecord.aOutput[(i / 3) % TT_MLC_OUTPUTS];
    return i % 3 == 0 ? rOut.dwDat0Pix : (i % 3 == 1 ? rOut.dwDat1Pix : rOut.dwNode);
}

uint32_t PixelValue(const MLC_CONFIG& rRecord, uint32_t dwLine)
{
    const MLC_PORT& rOut = rRecord.aOutput[(dwLine / 2) % TT_MLC_OUTPUTS];
    return dwLine % 2 == 0 ? rOut.dwDat0Pix : rOut.dwDat1Pix;
}

// The highest word Verify_MLC_Config looks at is 57, the ISAC count, so an answer needs at least
// 58 words before it may be compared in the new layout.
const uint32_t kOldFormatWords = 58; // an MLC static answer shorter than this is of the old format
// Counts repeats after the first attempt, so an MLC that keeps differing is configured six times
// before the pass gives up on it.
const uint32_t kMaxConfigRetries = 5;

} // namespace

// ---------------------------------------------------------------------------------------------
// Requests

uint8_t CSarnik4DiagnosticsAPP::Node_Unlock(uint32_t dwType, uint16_t wPort, uint16_t wAddress, uint32_t dwCode)
{
    // The same request opens and closes a node: the tasks send SK4_NODE_UNLOCK_CODE before their
    // writes, and the MLC and card tasks send SK4_NODE_LOCK_CODE after them.
    return Send(dwType, wPort, wAddress, true, m_byDebugLevel, &dwCode, 1);
}

// The reply is not read here. It arrives in m_CurrentAnswer through TakeAnswer on a later step,
// and Rx_MLC_Verify_Config then compares it.
uint8_t CSarnik4DiagnosticsAPP::Tx_MLC_Verify_Config(uint16_t wPort, uint16_t wMLC)
{
    const uint32_t adwData[] = {SK4_QUERY_STATIC, 0, 0};
    return Send(SK4_TYPE_MLC, wPort, wMLC, false, m_byDebugLevel, adwData, 3);
}

// Used only once an MLC has answered the static query with too few words. The answer has a word
// layout of its own, which Rx_MLC_Verify_Config_Old reads.
uint8_t CSarnik4DiagnosticsAPP::Tx_MLC_Verify_Config_Old(uint16_t wPort, uint16_t wMLC)
{
    const uint32_t adwData[] = {3, 27, 0, 8};
    return Send(SK4_TYPE_MLC, wPort, wMLC, false, m_byDebugLevel, adwData, 4);
}

uint8_t CSarnik4DiagnosticsAPP::MLC_Send_Output_Config(uint16_t wPort, uint16_t wMLC, uint8_t byOutput)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wMLC);
    // The output number travels beside the value, so each output needs its own request. Without a
    // node record the value sent is 0.
    const uint32_t adwData[] = {SK4_WRITE_OUTPUT_MODULES, byOutput,
                                pRecord != nullptr ? Low(pRecord->aOutput[byOutput % TT_MLC_OUTPUTS].dwNode) : 0u};
    return Send(SK4_TYPE_MLC, wPort, wMLC, true, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::MLC_Send_Pixel_Config(uint16_t wPort, uint16_t wMLC, uint8_t byLine)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wMLC);
    // byLine counts data lines, not outputs, so a complete write takes two requests per output.
    const uint32_t adwData[] = {SK4_WRITE_PIXELS, byLine, pRecord != nullptr ? Low(PixelValue(*pRecord, byLine)) : 0u};
    return Send(SK4_TYPE_MLC, wPort, wMLC, true, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::MLC_Send_Isac_Config(uint16_t wPort, uint16_t wMLC)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wMLC);
    const uint32_t adwData[] = {SK4_WRITE_ISACS, 0, pRecord != nullptr ? Low(pRecord->dwIsacCnt) : 0u};
    return Send(SK4_TYPE_MLC, wPort, wMLC, true, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::MLC_Send_Panel_Config(uint16_t wPort, uint16_t wMLC)
{
    // Nothing sets a global panel adjustment: the MLC is told to apply none.
    return MLC_Send_Panel_Config_Disable(wPort, wMLC);
}

// Verify_MLC_Config is the counterpart: on MLCs that pass its checks of words 11 and 13 it reports
// bit 0x4 of answer word 54 as the adjustment still being enabled.
uint8_t CSarnik4DiagnosticsAPP::MLC_Send_Panel_Config_Disable(uint16_t wPort, uint16_t wMLC)
{
    const uint32_t adwData[] = {SK4_WRITE_PANEL, 0xBA, 0xAA, 0, 0xFFFF};
    return Send(SK4_TYPE_MLC, wPort, wMLC, true, m_byDebugLevel, adwData, 5);
}

uint8_t CSarnik4DiagnosticsAPP::Tx_PLC_Verify_Config(uint16_t wPort, uint16_t wPLC)
{
    const uint32_t adwData[] = {SK4_QUERY_STATIC, 0, 0};
    return Send(SK4_TYPE_VANTIX, wPort, wPLC, false, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::PLC_Send_Pixel_Config(uint16_t wPort, uint16_t wPLC, uint8_t byIndex)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wPLC);
    // byIndex is both the position sent to the card and the index into PLCValue. Verify_PLC_Config
    // expects the same value back at word 56 + byIndex, so the two must number the values alike.
    const uint32_t adwData[] = {SK4_WRITE_PIXELS, byIndex, pRecord != nullptr ? Low(PLCValue(*pRecord, byIndex)) : 0u};
    return Send(SK4_TYPE_VANTIX, wPort, wPLC, true, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::Send_ISAC_PDU_Reset(uint16_t wPort, uint16_t wIsac)
{
    ip_printf("Reset PDU %d..\n\r", wIsac);
    const uint32_t adwData[] = {SK4_WRITE_ISAC, 0xCA};
    return Send(SK4_TYPE_ISAC, wPort, wIsac, true, m_byDebugLevel, adwData, 2);
}

uint8_t CSarnik4DiagnosticsAPP::Send_ISAC_Fan_Control_Mode(uint16_t wPort, uint16_t wIsac, uint8_t byMode)
{
    const uint32_t adwData[] = {SK4_WRITE_ISAC, 0xBB, byMode};
    return Send(SK4_TYPE_ISAC, wPort, wIsac, true, m_byDebugLevel, adwData, 3);
}

uint8_t CSarnik4DiagnosticsAPP::Set_ISAC_Node_Fan_Ceiling(uint16_t wPort, uint16_t wIsac, uint8_t byCeiling)
{
    const uint32_t adwData[] = {SK4_WRITE_ISAC, 0x9C, 0x66, byCeiling, 0};
    return Send(SK4_TYPE_ISAC, wPort, wIsac, true, m_byDebugLevel, adwData, 5);
}

// ---------------------------------------------------------------------------------------------
// Comparisons

uint8_t CSarnik4DiagnosticsAPP::Verify_MLC_Config(uint16_t wPort, uint16_t wMLC, const Diagnostic_Packet_Rx& rAnswer,
                                                 uint8_t byDebug)
{
    // Returns 0 for a match, otherwise a bit per kind of difference: 0x01 modules per output, 0x02
    // data lines, 0x04 ISAC count, 0x08 panel adjustment. A result of 5 thus means that modules
    // and ISAC count differ. All groups are checked even after a difference, so that one call
    // reports them together.
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wMLC);
    const uint16_t* w = rAnswer.m_awWords;
    // A node without a record, or an answer to another query, counts as different and not as
    // matching, since neither shows that the node is configured.
    if (pRecord == nullptr || w[SK4_RX_QUERY] != SK4_QUERY_STATIC)
        return 1;
    uint8_t byResult = 0;
    for (uint32_t o = 0; o < TT_MLC_OUTPUTS; o++)
    {
        const uint16_t wExpected = Low(pRecord->aOutput[o].dwNode);
        if (w[23 + o] != wExpected)
        {
            byResult |= 0x01;
            if (byDebug >= 1)
                ip_printf("output = %d, rec = %d, ex = %d\n", static_cast<int>(o), w[23 + o], wExpected);
        }
    }
    for (uint32_t line = 0; line < 2 * TT_MLC_OUTPUTS; line++)
    {
        const uint16_t wExpected = Low(PixelValue(*pRecord, line));
        if (w[31 + line] != wExpected)
        {
            byResult |= 0x02;
            if (byDebug >= 1)
                ip_printf("data line = %d, rec = %d, ex = %d\n", static_cast<int>(line), w[31 + line], wExpected);
        }
    }
    // The ISAC count is compared only when word 9 is above 0x1301; for other MLCs word 57 is
    // ignored and cannot cause a rewrite.
    if (w[9] > 0x1301 && w[57] != Low(pRecord->dwIsacCnt))
    {
        byResult |= 0x04;
        if (byDebug >= 1)
            ip_printf("Incorrect ISAC Count - Output %d MLC %d, Expected: %04x  Received: %04x\n\r", wPort, wMLC,
                      Low(pRecord->dwIsacCnt), w[57]);
    }
    // Unlike the other checks this one has no expected value from the record: the bit must simply
    // be clear while m_wGlobalPanelAdjust is 0xFFFF. MLCs with lower values in word 11 or 13 are
    // not judged by it.
    if (w[11] >= 0x50 && w[13] >= 0x41 && m_wGlobalPanelAdjust == 0xFFFF && (w[54] & 0x4) != 0)
    {
        byResult |= 0x08;
        if (byDebug >= 1)
            ip_printf("Global Panel Adjustment Error!  MLC shouldn't be have them enabled, Port=%d, MLC=%d\n\r", wPort,
                      wMLC);
    }
    // The summary is printed whatever byDebug is; byDebug only governs the line for each
    // difference.
    if (byResult != 0)
        ip_printf("Failed Config New = %d\n\r", byResult);
    return byResult;
}

uint8_t CSarnik4DiagnosticsAPP::Rx_MLC_Verify_Config(uint16_t wPort, uint16_t wMLC, uint8_t byDebug)
{
    // A short answer also returns 1, as a difference would, so the caller must look at
    // m_bOldFormatMLC to tell them apart. The flag is only set here, which is why MLC_Config_Task
    // clears it before each query whose answer it compares.
    if (m_CurrentAnswer.m_wWordsRead < kOldFormatWords)
    {
        m_bOldFormatMLC = 1;
        return 1;
    }
    return Verify_MLC_Config(wPort, wMLC, m_CurrentAnswer, byDebug);
}

uint8_t CSarnik4DiagnosticsAPP::Rx_MLC_Verify_Config_Old(uint16_t wPort, uint16_t wMLC, uint8_t byDebug)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wMLC);
    if (pRecord == nullptr)
        return 1;
    const uint16_t* w = m_CurrentAnswer.m_awWords;
    uint8_t byResult = 0;
    for (uint32_t o = 0; o < TT_MLC_OUTPUTS; o++)
    {
        // In the old layout the module counts start at word 13 and the pixel values lie in pairs
        // from word 21: output 3 is read from words 16, 27 and 28.
        const uint16_t awExpected[3] = {Low(pRecord->aOutput[o].dwNode), Low(pRecord->aOutput[o].dwDat0Pix),
                                        Low(pRecord->aOutput[o].dwDat1Pix)};
        const uint16_t awReceived[3] = {w[13 + o], w[21 + 2 * o], w[22 + 2 * o]};
        if (awReceived[0] != awExpected[0])
        {
            byResult |= 0x01;
            if (byDebug >= 1)
                mon_printf("Output %d MLC %d Port Error: %d  Expected: %04x  Received: %04x\n\r", wPort, wMLC,
                           static_cast<int>(o), awExpected[0], awReceived[0]);
        }
        for (uint32_t k = 1; k < 3; k++)
            if (awReceived[k] != awExpected[k])
            {
                // Bits 0x02 and 0x04 stand for the first and second pixel value here, unlike in
                // Verify_MLC_Config. The configuration task only tests the result for zero, so the
                // two meanings do not meet.
                byResult |= k == 1 ? 0x02 : 0x04;
                if (byDebug >= 1)
                    mon_printf("Output %d MLC %d Pixel Error: %d  Expected: %04x  Received: %04x\n\r", wPort, wMLC,
                               static_cast<int>(2 * o + k - 1), awExpected[k], awReceived[k]);
            }
    }
    if (byResult != 0)
        ip_printf("Failed Config Old = %d\n\r", byResult);
    return byResult;
}

uint8_t CSarnik4DiagnosticsAPP::Verify_PLC_Config(uint16_t wPort, uint16_t wPLC, const Diagnostic_Packet_Rx& rAnswer,
                                                 uint8_t byDebug)
{
    const MLC_CONFIG* pRecord = NodeRecord(wPort, wPLC);
    if (pRecord == nullptr || rAnswer.m_awWords[SK4_RX_QUERY] != SK4_QUERY_STATIC)
        return 1;
    uint8_t byResult = 0;
    // Eight values are compared, words 56 to 63. By PLCValue's order they cover outputs 0 and 1
    // completely and the two pixel values of output 2, but not its dwNode.
    for (uint32_t i = 0; i < 8; i++)
    {
        const uint16_t wExpected = Low(PLCValue(*pRecord, i));
        if (rAnswer.m_awWords[56 + i] != wExpected)
        {
            byResult |= 0x01;
            if (byDebug >= 1)
                ip_printf("output = %d, rec = %d, ex = %d\n", static_cast<int>(i), rAnswer.m_awWords[56 + i],
                          wExpected);
        }
    }
    if (byResult != 0)
        ip_printf("plc Failed Config New = %d\n\r", byResult);
    return byResult;
}

uint8_t CSarnik4DiagnosticsAPP::Rx_PLC_Verify_Config(uint16_t wPort, uint16_t wPLC, uint8_t byDebug)
{
    return Verify_PLC_Config(wPort, wPLC, m_CurrentAnswer, byDebug);
}

// ---------------------------------------------------------------------------------------------
// The configuration pass

int CSarnik4DiagnosticsAPP::TakeAnswer()
{
    // Never waits: 0 means nothing has arrived and the step must be tried again, 1 an answer, 2
    // the MAC's report that the node did not answer. m_CurrentAnswer is overwritten in the last
    // two cases, so a step has to use it before the next answer is taken.
    if (m_MAC.ReceiveBufferEmpty())
        return 0;
    m_CurrentAnswer = m_MAC.ReadDiagnosticBuffer();
    return m_CurrentAnswer.m_wStatus == SK4_RX_NO_ANSWER ? 2 : 1;
}

// After a request: queued → the next step; refused → the task ends with bit 0x01.
uint8_t CSarnik4DiagnosticsAPP::TaskRequest(uint8_t byResult, uint32_t& rdwStep, uint32_t dwNext, uint32_t dwEnd,
                                           uint8_t& rbyTaskResult)
{
    // The step moves on only for a queued request. After a refusal no answer will come, and a wait
    // step would stay there, so the task goes straight to its end step.
    if (byResult == SK4_TX_QUEUED)
        rdwStep = dwNext;
    else
    {
        rbyTaskResult |= SK4_TASK_REFUSED;
        rdwStep = dwEnd;
    }
    return 0;
}

// Advances the pass by at most one task step per call and returns 1 only when all ports are done,
// so it must be called repeatedly. Port, node, retries and failure flag live in m_Pass between
// calls; for each port the MLCs come first, then the pixel-driver cards.
uint32_t CSarnik4DiagnosticsAPP::MLC_Config()
{
    CONFIG_PASS& r = m_Pass;
    // Bit 0x02 of the status marks a running pass. If it is clear, this call begins one, and a
    // failure remembered from before must not count against it.
    if ((m_byMLCConfigStatus & 0x02) == 0)
        r.bFailed = 0; // a new pass
    // The status is rebuilt on every call, so bit 0x01 has to come from r.bFailed or a failure
    // would vanish on the next call.
    m_byMLCConfigStatus = static_cast<uint8_t>(0x02 | (r.bFailed != 0 ? 1 : 0));
    if (r.dwPort >= TT_PORTS)
    {
        // The position is put back to the first node here, so the next call after the returned 1
        // starts a fresh pass at port 0.
        r.bNewNode = 1;
        r.dwPort = r.dwMLC = r.dwPLC = 0;
        // A pass in which any node failed reports the failure, whatever came after it.
        m_byMLCConfigStatus = r.bFailed != 0 ? SK4_CFG_ERROR : SK4_CFG_SUCCESS;
        r.bFailed = 0;
        return 1;
    }
    const uint16_t wPort = static_cast<uint16_t>(r.dwPort);
    const uint16_t wMLCs = TypeCount(wPort, SK4_TYPE_MLC);
    const uint16_t wPLCs = TypeCount(wPort, SK4_TYPE_VANTIX);
    const CONFIG_PORT* pPort = PortRecord(wPort);
    // A port without a record or with its output not enabled is passed over whole, cards included,
    // and does not count as a failure.
    if (pPort == nullptr || pPort->dwOutputEnable != 1)
    {
        r.bNewNode = 1;
        r.dwPort++;
        r.dwMLC = r.dwPLC = 0;
        return 0;
    }
    if (r.dwMLC < wMLCs)
    {
        // The step is reset only for a new node. Resetting it on each call would send the first
        // query again and again and never reach the answer.
        if (r.bNewNode != 0)
        {
            m_dwMLCTaskStep = 0;
            r.bNewNode = 0;
        }
        const uint8_t byResult = MLC_Config_Task(wPort, static_cast<uint8_t>(r.dwMLC));
        if (byResult == 0)
            return 0;
        // Set for success and failure alike, so the next call starts either the next MLC or, on a
        // retry, the same one from step 0.
        r.bNewNode = 1;
        // Compared for equality, not as a bit: a task that wrote everything but still found a
        // difference ends with SK4_TASK_DONE and SK4_TASK_STILL_DIFFERS both set, and that is no
        // success.
        if (byResult == SK4_TASK_DONE)
        {
            if (m_byDebugLevel >= 2)
                ip_printf("Config Success.. Port %d MLC %d\n\r", wPort, static_cast<int>(r.dwMLC));
            if (m_pDatabase != nullptr)
                m_pDatabase->UseMLCsConfigStatus(wPort, r.dwMLC, 0);
            r.dwRetries = 0;
            r.dwMLC++;
            return 0;
        }
        if (m_byDebugLevel >= 1)
            ip_printf("Config Failed Port %d MLC %d - Status: %02x\n\r", wPort, static_cast<int>(r.dwMLC), byResult);
        // Only a remaining difference is worth another attempt. A refused request or a missing
        // answer alone goes straight to the failure handling below, without the sleep of 100
        // ticks.
        if ((byResult & SK4_TASK_STILL_DIFFERS) != 0)
        {
            tx_thread_sleep(100);
            r.dwRetries++;
            if (r.dwRetries <= kMaxConfigRetries)
                return 0; // the same MLC again from the start
        }
        // The count belongs to one MLC and is cleared before moving on, so the next one gets its
        // full number of retries.
        r.dwRetries = 0;
        if (m_pDatabase != nullptr)
            m_pDatabase->UseMLCsConfigStatus(wPort, r.dwMLC, byResult);
        r.dwMLC++;
        // r.bFailed carries the failure through to the end of the pass, while the status bit set
        // next shows it at once.
        r.bFailed = 1;
        m_byMLCConfigStatus |= 0x01;
        return 0;
    }
    // Reached only when the port's MLCs are finished. Cards get a single attempt: whatever the
    // result, r.dwPLC advances.
    if (r.dwPLC < wPLCs)
    {
        if (r.bNewNode != 0)
        {
            m_dwPLCTaskStep = 0;
            r.bNewNode = 0;
        }
        const uint8_t byResult = PLC_Config_Task(wPort, static_cast<uint8_t>(r.dwPLC));
        if (byResult == 0)
            return 0;
        r.bNewNode = 1;
        if (byResult == SK4_TASK_DONE)
        {
            if (m_byDebugLevel >= 2)
                ip_printf("PLC Config Success.. Port %d PLC %d\n\r", wPort, static_cast<int>(r.dwPLC));
            // Without a database or a context for this card the status is just not stored; the
            // pass itself goes on unchanged.
            if (CSK4DiagPLC* pPLC = m_pDatabase != nullptr ? m_pDatabase->GetPLCDeviceContext(wPort, r.dwPLC) : nullptr)
                pPLC->m_Config.UseData(0);
        }
        else
        {
            if (m_byDebugLevel >= 1)
                ip_printf("PLC Config Failed Port %d PLC %d - Status: %02x\n\r", wPort, static_cast<int>(r.dwPLC),
                          byResult);
            if (CSK4DiagPLC* pPLC = m_pDatabase != nullptr ? m_pDatabase->GetPLCDeviceContext(wPort, r.dwPLC) : nullptr)
                pPLC->m_Config.UseData(byResult);
            r.bFailed = 1;
            m_byMLCConfigStatus |= 0x01;
        }
        r.dwPLC++;
        return 0;
    }
    // Both lists are exhausted, or the port has no nodes, so the walk moves on to the next port.
    r.bNewNode = 1;
    r.dwPort++;
    r.dwMLC = r.dwPLC = 0;
    return 0;
}

// One step per call, 0 while running. Steps 0 to 3 compare the MLC with its record, 4 to 13 unlock
// and write it, 14 to 19 read and compare again, 20 and 21 lock it, and 22 hands back the result.
// A matching MLC goes 0, 1, 22 and is never unlocked or written.
uint8_t CSarnik4DiagnosticsAPP::MLC_Config_Task(uint16_t wPort, uint8_t byMLC)
{
    CONFIG_PASS& r = m_Pass;
    uint32_t& step = m_dwMLCTaskStep;
    const uint32_t kEnd = 22;
    uint8_t& result = r.byMLCResult;
    // Wait steps: nothing until an answer is there; a node that did not answer ends the task.
    auto Wait = [&]() -> bool
    {
        // When this returns false the step is already right: unchanged if nothing has come, kEnd
        // if the node was silent. Callers must therefore leave step alone on false.
        const int nTaken = TakeAnswer();
        if (nTaken == 0)
            return false;
        if (nTaken == 2)
        {
            result |= SK4_TASK_NO_ANSWER;
            step = kEnd;
            return false;
        }
        return true;
    };
    switch (step)
    {
    case 0:
        // Step 1 takes whatever answer comes first, so an answer left from an earlier exchange
        // would be compared as this MLC's. The queues have to be emptied before the query is sent.
        EmptyQueues();
        result = 0;
        r.byOutput = r.byLine = 0;
        m_bOldFormatMLC = 0;
        TaskRequest(Tx_MLC_Verify_Config(wPort, byMLC), step, 1, kEnd, result);
        break;
    case 1:
        if (!Wait())
            break;
        // Debug level 0 keeps the single differences quiet, since finding some here is the
        // ordinary reason to write; step 17 passes the real level.
        if (Rx_MLC_Verify_Config(wPort, byMLC, 0) == 0)
        {
            result |= SK4_TASK_DONE;
            step = kEnd;
        }
        else
            step = m_bOldFormatMLC != 0 ? 2 : 4;
        break;
    case 2:
        TaskRequest(Tx_MLC_Verify_Config_Old(wPort, byMLC), step, 3, kEnd, result);
        break;
    case 3:
        if (!Wait())
            break;
        if (Rx_MLC_Verify_Config_Old(wPort, byMLC, 0) == 0)
        {
            result |= SK4_TASK_DONE;
            step = kEnd;
        }
        else
            step = 4;
        break;
    case 4:
        r.byOutput = r.byLine = 0;
        TaskRequest(Node_Unlock(SK4_TYPE_MLC, wPort, byMLC, SK4_NODE_UNLOCK_CODE), step, 5, kEnd, result);
        break;
    case 5:
        if (Wait())
            step = 6;
        break;
    case 6:
        TaskRequest(MLC_Send_Output_Config(wPort, byMLC, r.byOutput), step, 7, kEnd, result);
        break;
    case 7:
        // The counter is raised only after an answer, so each output is sent once and in order:
        // after output 0 it becomes 1 and step 6 sends again, and at TT_MLC_OUTPUTS the pixel
        // values begin.
        if (Wait())
            step = ++r.byOutput < TT_MLC_OUTPUTS ? 6 : 8;
        break;
    case 8:
        TaskRequest(MLC_Send_Pixel_Config(wPort, byMLC, r.byLine), step, 9, kEnd, result);
        break;
    case 9:
        if (Wait())
            step = ++r.byLine < 2 * TT_MLC_OUTPUTS ? 8 : 10;
        break;
    case 10:
        TaskRequest(MLC_Send_Isac_Config(wPort, byMLC), step, 11, kEnd, result);
        break;
    case 11:
        if (Wait())
            step = 12;
        break;
    case 12:
        TaskRequest(MLC_Send_Panel_Config(wPort, byMLC), step, 13, kEnd, result);
        break;
    case 13:
        if (Wait())
            step = 14;
        break;
    case 14:
        // The answer to this query is only waited for in step 15, not compared. Step 16 asks
        // again, and that second answer decides.
        TaskRequest(Tx_MLC_Verify_Config(wPort, byMLC), step, 15, kEnd, result);
        break;
    case 15:
        if (Wait())
            step = 16;
        break;
    case 16:
        m_bOldFormatMLC = 0;
        TaskRequest(Tx_MLC_Verify_Config(wPort, byMLC), step, 17, kEnd, result);
        break;
    case 17:
        if (!Wait())
            break;
        // Whether it matches or differs, the task continues at step 20, so the MLC is locked again
        // in both cases before the result is reported.
        if (Rx_MLC_Verify_Config(wPort, byMLC, m_byDebugLevel) == 0)
            step = 20;
        else if (m_bOldFormatMLC != 0)
            step = 18;
        else
        {
            result |= SK4_TASK_STILL_DIFFERS;
            step = 20;
        }
        break;
    case 18:
        TaskRequest(Tx_MLC_Verify_Config_Old(wPort, byMLC), step, 19, kEnd, result);
        break;
    case 19:
        if (!Wait())
            break;
        if (Rx_MLC_Verify_Config_Old(wPort, byMLC, m_byDebugLevel) != 0)
            result |= SK4_TASK_STILL_DIFFERS;
        step = 20;
        break;
    case 20:
        TaskRequest(Node_Unlock(SK4_TYPE_MLC, wPort, byMLC, SK4_NODE_LOCK_CODE), step, 21, kEnd, result);
        break;
    case 21:
        if (Wait())
        {
            // Added to what is already in result: after a failed comparison the value holds both
            // bits, which MLC_Config tells apart from plain success.
            result |= SK4_TASK_DONE;
            step = kEnd;
        }
        break;
    default:
        step = kEnd;
        // Zero would tell the caller that the task is still running, so an end without a result
        // bit is reported as refused.
        return result != 0 ? result : SK4_TASK_REFUSED;
    }
    return 0;
}

// Works like MLC_Config_Task with its own step counter and result, but there is no old format, and
// the card is locked in steps 6 and 7 before it is read back in steps 8 and 9.
uint8_t CSarnik4DiagnosticsAPP::PLC_Config_Task(uint16_t wPort, uint8_t byPLC)
{
    CONFIG_PASS& r = m_Pass;
    uint32_t& step = m_dwPLCTaskStep;
    const uint32_t kEnd = 10;
    uint8_t& result = r.byPLCResult;
    auto Wait = [&]() -> bool
    {
        const int nTaken = TakeAnswer();
        if (nTaken == 0)
            return false;
        if (nTaken == 2)
        {
            result |= SK4_TASK_NO_ANSWER;
            step = kEnd;
            return false;
        }
        return true;
    };
    switch (step)
    {
    case 0:
        r.byValue = 0;
        result = 0;
        EmptyQueues();
        TaskRequest(Tx_PLC_Verify_Config(wPort, byPLC), step, 1, kEnd, result);
        break;
    case 1:
        if (!Wait())
            break;
        if (Rx_PLC_Verify_Config(wPort, byPLC, 0) == 0)
        {
            result |= SK4_TASK_DONE;
            step = kEnd;
        }
        else
            step = 2;
        break;
    case 2:
        TaskRequest(Node_Unlock(SK4_TYPE_VANTIX, wPort, byPLC, SK4_NODE_UNLOCK_CODE), step, 3, kEnd, result);
        break;
    case 3:
        if (Wait())
            step = 4;
        break;
    case 4:
        TaskRequest(PLC_Send_Pixel_Config(wPort, byPLC, r.byValue), step, 5, kEnd, result);
        break;
    case 5:
        // Values 0 to 7 are sent one by one, the same eight that Verify_PLC_Config compares; the
        // two limits must agree.
        if (Wait())
            step = ++r.byValue < 8 ? 4 : 6;
        break;
    case 6:
        TaskRequest(Node_Unlock(SK4_TYPE_VANTIX, wPort, byPLC, SK4_NODE_LOCK_CODE), step, 7, kEnd, result);
        break;
    case 7:
        if (Wait())
            step = 8;
        break;
    case 8:
        TaskRequest(Tx_PLC_Verify_Config(wPort, byPLC), step, 9, kEnd, result);
        break;
    case 9:
        if (!Wait())
            break;
        // Locking is already done, so exactly one of the two bits is added here and the task ends;
        // MLC_Config does not retry a card that still differs.
        result |= Rx_PLC_Verify_Config(wPort, byPLC, 0) != 0 ? SK4_TASK_STILL_DIFFERS : SK4_TASK_DONE;
        step = kEnd;
        break;
    default:
        step = kEnd;
        return result != 0 ? result : SK4_TASK_REFUSED;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// ISAC tasks

void CSarnik4DiagnosticsAPP::PerformIsacTask(uint8_t byTask, uint16_t wAddress)
{
    // A request made while an ISAC task is running is dropped, not queued, so the running walk
    // keeps its task and address.
    if (m_byPollingState == SK4_STATE_ISAC)
        return;
    // Task and address are stored before the state changes, so that ISAC_Task does not begin with
    // the previous request's values.
    m_dwIsacTask = byTask;
    m_wIsacAddress = wAddress;
    Set_Polling_State(SK4_STATE_ISAC);
}

uint32_t CSarnik4DiagnosticsAPP::ISAC_Task()
{
    CONFIG_PASS& r = m_Pass;
    // The walk over all ports is finished: the position returns to the start for the next request,
    // and 1 tells the caller to stop.
    if (r.dwIsacPort >= TT_PORTS)
    {
        r.bIsacNewNode = 1;
        r.dwIsacPort = r.dwIsac = 0;
        return 1;
    }
    const uint16_t wPort = static_cast<uint16_t>(r.dwIsacPort);
    if (r.dwIsac >= TypeCount(wPort, SK4_TYPE_ISAC))
    {
        r.bIsacNewNode = 1;
        r.dwIsacPort++;
        r.dwIsac = 0;
        return 0;
    }
    // 0xFFFF selects every ISAC. Any other address is matched within each port, so address 3 skips
    // ISACs 0 to 2, one per call, runs on 3 and is tried again on the next port.
    if (m_wIsacAddress != 0xFFFF && m_wIsacAddress != r.dwIsac)
    {
        r.dwIsac++;
        return 0;
    }
    if (r.bIsacNewNode != 0)
    {
        m_dwIsacStep = 0;
        r.bIsacNewNode = 0;
    }
    const uint8_t byResult = ISAC_Task(wPort, static_cast<uint8_t>(r.dwIsac), static_cast<ISAC_ENUM>(m_dwIsacTask));
    if (byResult == 0)
        return 0;
    r.bIsacNewNode = 1;
    if (byResult == SK4_TASK_DONE)
    {
        if (m_byDebugLevel >= 2)
            mon_printf("ISAC Config Success.. Port %d ISAC %d\n\r", wPort, static_cast<int>(r.dwIsac));
    }
    else if (m_byDebugLevel >= 1)
        ip_printf("ISAC Config Failed Port %d ISAC %d - Status: %02x\n\r", wPort, static_cast<int>(r.dwIsac), byResult);
    // The walk moves on after a failure too; it is logged if the debug level allows, but neither
    // retried nor passed back to the caller.
    r.dwIsac++;
    return 0;
}

uint8_t CSarnik4DiagnosticsAPP::ISAC_Task(uint16_t wPort, uint8_t byIsac, ISAC_ENUM eTask)
{
    uint32_t& step = m_dwIsacStep;
    const uint32_t kEnd = 8;
    // The result is worked on in a local copy and has to be stored back on both ways out of this
    // function, or the bits gathered in one step would be lost before the end step reports them.
    uint8_t byResult = static_cast<uint8_t>(m_Pass.dwIsacResult);
    auto Wait = [&]() -> bool
    {
        const int nTaken = TakeAnswer();
        if (nTaken == 0)
            return false;
        if (nTaken == 2)
        {
            byResult |= SK4_TASK_NO_ANSWER;
            step = kEnd;
            return false;
        }
        return true;
    };
    switch (step)
    {
    case 0:
        byResult = 0;
        TaskRequest(Node_Unlock(SK4_TYPE_ISAC, wPort, byIsac, SK4_NODE_UNLOCK_CODE), step, 1, kEnd, byResult);
        break;
    case 1:
        if (!Wait())
            break;
        // The task's enum value is itself the next step number, so each value must equal the case
        // that sends its request: 2, 4 or 6, with the wait in the step after it. A new task needs
        // a matching pair of cases and a place in this condition.
        if (eTask == ISAC_FAN_CEILING || eTask == ISAC_FAN_CONTROL_MODE || eTask == ISAC_PDU_RESET)
            step = eTask;
        else
        {
            byResult |= SK4_TASK_REFUSED; // a task this node does not know: nothing is sent
            step = kEnd;
        }
        break;
    case 2:
        // Only the low byte of the ceiling is sent: 0x0150 would go out as 0x50.
        TaskRequest(Set_ISAC_Node_Fan_Ceiling(wPort, byIsac, static_cast<uint8_t>(m_wFanCeiling & 0xFF)), step, 3,
                    kEnd, byResult);
        break;
    case 4:
        TaskRequest(Send_ISAC_Fan_Control_Mode(wPort, byIsac, m_byFanControlMode), step, 5, kEnd, byResult);
        break;
    case 6:
        TaskRequest(Send_ISAC_PDU_Reset(wPort, byIsac), step, 7, kEnd, byResult);
        break;
    case 3:
    case 5:
    case 7:
        if (Wait())
        {
            byResult |= SK4_TASK_DONE;
            step = kEnd;
        }
        break;
    default:
        step = kEnd;
        m_Pass.dwIsacResult = byResult;
        return byResult != 0 ? byResult : SK4_TASK_REFUSED;
    }
    m_Pass.dwIsacResult = byResult;
    return 0;
}
