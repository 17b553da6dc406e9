// The Kest data-link layer: receive state machine, link answers, framing and resend.
#include "KestDataLinkLayer.h"

#include "Managers.h"
#include "mon_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// Offsets in the receive buffer (the sync bytes are not stored).
constexpr int kRxAddress = 0;
constexpr int kRxLength = 1;
constexpr int kRxControl = 2;
constexpr int kRxHeaderSum = 3;
constexpr int kRxPayload = 4;

// Offsets in a frame sent.
constexpr int kTxLength = 3;
constexpr int kTxControl = 4;

// The rates a baud-change frame may ask for.
constexpr uint32_t kBaudRates[] = {2400, 4800, 19200, 28800, 38400, 57600, 115200};

// How long the baud change waits for the reply before it to leave the line, in ticks.
constexpr int kTxIdleWaitTicks = 100;

// The bytes' sum, modulo 256.
uint8_t Sum(const uint8_t* pData, unsigned long dwLength)
{
    uint32_t dwSum = 0;
    for (unsigned long i = 0; i < dwLength; ++i)
        dwSum += pData[i];
    return static_cast<uint8_t>(dwSum);
}

uint8_t Checksum(const uint8_t* pData, unsigned long dwLength)
{
    return static_cast<uint8_t>(0 - Sum(pData, dwLength));
}

} // namespace

CKestDataLinkLayer::CKestDataLinkLayer()
    : m_byAddress(1), m_byRxAddress(0), m_byRxTag(0), m_byLastTag(0xFF), m_byChecksum(0), m_wRxIndex(0),
      m_nRxState(KEST_RX_HUNT), m_bGroupFrameOk(0), m_byAllCallTag(0xFF), m_byMultiplier(255),
      m_wRxExpected(0), m_bLongFrame(0)
{
    memset(m_RxBuffer, 0, sizeof m_RxBuffer);
    memset(m_TxHeader, 0, sizeof m_TxHeader);
    memset(m_TxBuffer, 0, sizeof m_TxBuffer);
    memset(m_bGroupEnabled, 0, sizeof m_bGroupEnabled);
    // No tag yet for the groups and the all-call address, as for the own address: the first
    // frame after start is new whatever its tag.
    memset(m_byGroupTag, 0xFF, sizeof m_byGroupTag);
}

void CKestDataLinkLayer::Configure(uint8_t byAddress, bool bResetGroups, bool bLoginRequired,
                                   uint8_t byMultiplier)
{
    m_byAddress = byAddress;
    m_byMultiplier = byMultiplier == 0 ? 1 : byMultiplier;
    if (bLoginRequired)
    {
        m_bAuthenticated = 0;
        if (m_pUpperLayer != nullptr)
            m_pUpperLayer->m_bAuthenticated = 0;
    }
    if (bResetGroups)
    {
        memset(m_bGroupEnabled, 0, sizeof m_bGroupEnabled);
        memset(m_byGroupTag, 0xFF, sizeof m_byGroupTag);
    }
}

int CKestDataLinkLayer::MatchAddress(uint8_t byAddress)
{
    if (m_byAddress == 0 || IsGroup(m_byAddress))
        return 0;
    if (byAddress == m_byAddress || byAddress == 0)
        return 1;
    return IsGroup(byAddress) && m_bGroupEnabled[byAddress - KEST_FIRST_GROUP] ? 1 : 0;
}

int CKestDataLinkLayer::MatchTag(uint8_t byTag, uint8_t byAddress)
{
    if (byAddress == m_byAddress)
        return byTag != m_byLastTag ? 1 : 0;
    if (byAddress == 0)
    {
        if (byTag == m_byAllCallTag)
            return 0;
        m_byAllCallTag = byTag;
        return 1;
    }
    if (IsGroup(byAddress) && m_bGroupEnabled[byAddress - KEST_FIRST_GROUP])
    {
        uint8_t& byGroupTag = m_byGroupTag[byAddress - KEST_FIRST_GROUP];
        if (byTag == byGroupTag)
            return 0;
        byGroupTag = byTag;
        return 1;
    }
    return 0;
}

void CKestDataLinkLayer::EnableBroadcast(uint8_t byAddress)
{
    if (IsGroup(byAddress))
        m_bGroupEnabled[byAddress - KEST_FIRST_GROUP] = 1;
}

void CKestDataLinkLayer::DisableBroadcast(uint8_t byAddress)
{
    if (IsGroup(byAddress))
        m_bGroupEnabled[byAddress - KEST_FIRST_GROUP] = 0;
}

uint16_t CKestDataLinkLayer::GetEnabledBroadcastAddresses()
{
    uint16_t wMask = 0;
    for (int i = 0; i < KEST_GROUP_COUNT; ++i)
        if (m_bGroupEnabled[i])
            wMask = static_cast<uint16_t>(wMask | (1u << i));
    return wMask;
}

int CKestDataLinkLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    // Input keeps the connection alive, but not a transfer that gets none of its requests: the
    // layer above ends such a transfer on its own time-out.
    if (m_pUpperLayer != nullptr)
        m_pUpperLayer->Poll();
    for (unsigned long i = 0; pData != nullptr && i < dwLength;)
    {
        if (m_nRxState == KEST_RX_PAYLOAD && m_wRxIndex < m_wRxExpected)
        {
            // The payload's bytes before its checksum: taken as one run.
            const unsigned long dwRun = std::min<unsigned long>(dwLength - i, m_wRxExpected - m_wRxIndex);
            memcpy(&m_RxBuffer[kRxPayload + m_wRxIndex], pData + i, dwRun);
            m_byChecksum = static_cast<uint8_t>(m_byChecksum - Sum(pData + i, dwRun));
            m_wRxIndex = static_cast<uint16_t>(m_wRxIndex + dwRun);
            i += dwRun;
        }
        else
            ProcessChar(pData[i++]);
    }
    return static_cast<int>(dwLength);
}

int CKestDataLinkLayer::ProcessChar(int nChar)
{
    if (nChar < 0)
    {
        if (m_nRxState == KEST_RX_PAYLOAD)
            SendControl(KEST_TYPE_NAK);
        if (InFrame(m_nRxState))
            LogLockup();
        m_nRxState = KEST_RX_HUNT;
        return 0;
    }
    const uint8_t byValue = static_cast<uint8_t>(nChar);
    const uint32_t nBefore = m_nRxState;
    switch (m_nRxState)
    {
    case KEST_RX_SYNC:
        if (byValue == KEST_SYNC2)
        {
            m_byChecksum = static_cast<uint8_t>(m_byChecksum - byValue);
            m_wRxIndex = 0;
            m_nRxState = KEST_RX_HEADER;
            break;
        }
        [[fallthrough]]; // anything else is looked at as in the hunt
    case KEST_RX_HUNT:
    case KEST_RX_ANSWERED:
    case KEST_RX_DELIVERED:
    default:
        if (byValue == KEST_SYNC1)
        {
            m_byChecksum = static_cast<uint8_t>(0 - KEST_SYNC1);
            m_nRxState = KEST_RX_SYNC;
        }
        else
            m_nRxState = KEST_RX_HUNT;
        break;
    case KEST_RX_HEADER:
        ReceiveHeader(byValue);
        break;
    case KEST_RX_PAYLOAD:
        ReceivePayload(byValue);
        break;
    }
    // A whole frame (one with a sound header, answered or handed up) is a request: the link
    // below is told, whatever the frame asked.
    if (InFrame(nBefore) && !InFrame(m_nRxState) && m_nRxState != KEST_RX_HUNT && m_pLowerLayer != nullptr)
        m_pLowerLayer->RequestReceived();
    return 1;
}

void CKestDataLinkLayer::InputPaused()
{
    // The sender of a half-received frame has gone quiet: the frame is dropped without an
    // answer, which would only reach whoever speaks next. The tags stay, so a host that repeats
    // its last request still gets the same answer.
    if (!InFrame(m_nRxState))
        return;
    LogLockup();
    m_nRxState = KEST_RX_HUNT;
}

void CKestDataLinkLayer::LogLockup()
{
    char szLine[128];
    snprintf(szLine, sizeof szLine, "Lockup Prevented! Receive state was stuck in %d\r\n\r\n",
             static_cast<int>(m_nRxState));
    g_Log.m_DebugLogger.Write("\r\n", true);
    g_Log.m_DebugLogger.Write(szLine, true);
}

void CKestDataLinkLayer::ReceiveHeader(uint8_t byValue)
{
    m_RxBuffer[m_wRxIndex++] = byValue;
    if (m_wRxIndex <= kRxHeaderSum)
    {
        m_byChecksum = static_cast<uint8_t>(m_byChecksum - byValue);
        return;
    }
    if (byValue != m_byChecksum)
    {
        m_nRxState = KEST_RX_HUNT; // a damaged header gets no answer
        return;
    }
    const uint8_t byAddress = m_RxBuffer[kRxAddress];
    const uint8_t byLength = m_RxBuffer[kRxLength];
    const uint8_t byTag = static_cast<uint8_t>(m_RxBuffer[kRxControl] & 0xF0);
    const uint8_t byType = static_cast<uint8_t>(m_RxBuffer[kRxControl] & 0x0F);
    m_nRxState = KEST_RX_ANSWERED;
    if (!MatchAddress(byAddress))
        return;
    m_bDataReceived = 1;
    m_byRxAddress = byAddress;
    m_byRxTag = byTag;
    if (m_bAuthenticated == 0 && byType != KEST_TYPE_DATA && byType != KEST_TYPE_PING)
    {
        SendControl(KEST_TYPE_NAK);
        return;
    }
    if (!MatchTag(byTag, byAddress) && byType != KEST_TYPE_PING)
    {
        SendControl(KEST_TYPE_RESEND); // a repeated request gets the same answer again
        return;
    }
    switch (byType)
    {
    case KEST_TYPE_DATA:
    case KEST_TYPE_LONG_DATA:
        m_bLongFrame = byType == KEST_TYPE_LONG_DATA ? 1 : 0;
        m_wRxExpected = static_cast<uint16_t>(m_bLongFrame ? byLength * m_byMultiplier : byLength);
        m_byChecksum = 0;
        m_wRxIndex = 0;
        m_nRxState = KEST_RX_PAYLOAD;
        break;
    case KEST_TYPE_GROUP_ENABLE:
    case KEST_TYPE_GROUP_DISABLE:
    case KEST_TYPE_BAUD:
        m_wRxExpected = byLength;
        m_byChecksum = 0;
        m_wRxIndex = 0;
        m_nRxState = KEST_RX_PAYLOAD;
        break;
    case KEST_TYPE_PING:
    {
        m_byLastTag = byTag;
        unsigned char reply[] = {0x02, 0xFF};
        SendPacket(reply, sizeof reply, KEST_TYPE_PING);
        break;
    }
    case KEST_TYPE_MULTIPLIER:
    {
        m_byLastTag = byTag;
        unsigned char reply[] = {0x02, 0xFF, m_byMultiplier};
        SendPacket(reply, sizeof reply, KEST_TYPE_MULTIPLIER);
        break;
    }
    case KEST_TYPE_GROUP_RECEIPT:
        SendControl(m_bGroupFrameOk ? KEST_TYPE_REPLY : KEST_TYPE_NAK);
        break;
    case KEST_TYPE_GROUP_MASK:
    {
        m_byLastTag = byTag;
        const uint16_t wMask = GetEnabledBroadcastAddresses();
        unsigned char reply[] = {static_cast<unsigned char>(wMask & 0xFF),
                                 static_cast<unsigned char>(wMask >> 8)};
        SendPacket(reply, sizeof reply, KEST_TYPE_GROUP_MASK);
        break;
    }
    default:
        SendControl(KEST_TYPE_UNSUPPORTED);
        break;
    }
}

void CKestDataLinkLayer::ReceivePayload(uint8_t byValue)
{
    m_RxBuffer[kRxPayload + m_wRxIndex++] = byValue;
    if (m_wRxIndex <= m_wRxExpected)
    {
        m_byChecksum = static_cast<uint8_t>(m_byChecksum - byValue);
        return;
    }
    // The payload checksum.
    const uint8_t byAddress = m_RxBuffer[kRxAddress];
    const uint8_t byType = static_cast<uint8_t>(m_RxBuffer[kRxControl] & 0x0F);
    m_nRxState = KEST_RX_ANSWERED;
    if (byValue != m_byChecksum)
    {
        if (IsGroup(byAddress))
            m_bGroupFrameOk = 0;
        SendControl(KEST_TYPE_NAK); // the tag is not recorded: the host sends the frame again
        return;
    }
    if (IsGroup(byAddress))
        m_bGroupFrameOk = 1;
    else if (byAddress == m_byAddress)
        m_byLastTag = m_byRxTag;

    const uint8_t* pPayload = &m_RxBuffer[kRxPayload];
    switch (byType)
    {
    case KEST_TYPE_GROUP_ENABLE:
    case KEST_TYPE_GROUP_DISABLE:
        // A frame without its group byte changes nothing.
        if (m_wRxExpected < 1)
        {
            SendControl(KEST_TYPE_NAK);
            break;
        }
        if (byType == KEST_TYPE_GROUP_ENABLE)
            EnableBroadcast(pPayload[0]);
        else
            DisableBroadcast(pPayload[0]);
        SendControl(KEST_TYPE_REPLY);
        break;
    case KEST_TYPE_BAUD:
    {
        uint32_t dwRate = 0;
        bool bAccepted = false;
        if (m_wRxExpected >= 4)
        {
            dwRate = static_cast<uint32_t>(pPayload[0]) | static_cast<uint32_t>(pPayload[1]) << 8 |
                     static_cast<uint32_t>(pPayload[2]) << 16 | static_cast<uint32_t>(pPayload[3]) << 24;
            for (uint32_t dwAllowed : kBaudRates)
                bAccepted = bAccepted || dwRate == dwAllowed;
        }
        if (!bAccepted)
        {
            SendControl(KEST_TYPE_NAK);
            break;
        }
        SendControl(KEST_TYPE_REPLY);
        SetBaudRate(static_cast<int>(dwRate));
        break;
    }
    default:
    {
        // A data frame: the payload and its checksum byte go up together. Past them the buffer is
        // cleared, so that a handler reading beyond a short request sees zeros, not an older one.
        m_nRxState = KEST_RX_DELIVERED;
        const uint32_t dwDelivered = static_cast<uint32_t>(m_wRxExpected) + 1;
        memset(&m_RxBuffer[kRxPayload + dwDelivered], 0, sizeof m_RxBuffer - kRxPayload - dwDelivered);
        if (m_pUpperLayer != nullptr)
            m_pUpperLayer->ProcessData(&m_RxBuffer[kRxPayload], dwDelivered);
        break;
    }
    }
}

unsigned long CKestDataLinkLayer::SendData(unsigned char* pData, unsigned long dwLength)
{
    const unsigned char byType =
        (m_bLongFrame || dwLength > KEST_MAX_SHORT_PAYLOAD) ? KEST_TYPE_LONG_REPLY : KEST_TYPE_REPLY;
    return static_cast<unsigned long>(SendPacket(pData, dwLength, byType));
}

int CKestDataLinkLayer::SendPacket(unsigned char* pData, unsigned long dwLength, unsigned char byType)
{
    if (m_pLowerLayer == nullptr || m_byRxAddress == 0 || IsGroup(m_byRxAddress))
        return -1;
    if (byType > 15)
    {
        // Nothing was ever sent: there is nothing to send again.
        if (m_TxHeader[0] != KEST_SYNC1)
            return -1;
        if (m_TxHeader[kTxLength] == 0)
        {
            m_pLowerLayer->SendData(m_TxHeader, KEST_HEADER_SIZE);
            return 0;
        }
        const unsigned long dwUnits = m_TxHeader[kTxLength];
        const bool bLong = (m_TxHeader[kTxControl] & 0x0F) == KEST_TYPE_LONG_REPLY;
        unsigned long dwFrame = (bLong ? dwUnits * m_byMultiplier : dwUnits) + KEST_HEADER_SIZE + 1;
        if (dwFrame > sizeof m_TxBuffer)
            dwFrame = sizeof m_TxBuffer;
        m_pLowerLayer->SendData(m_TxBuffer, dwFrame);
        return 0;
    }
    if (pData == nullptr)
        dwLength = 0;
    // A long reply is at most 255 units: its length byte must not wrap.
    const bool bLong = byType == KEST_TYPE_LONG_REPLY;
    const unsigned long dwLimit = bLong ? 255ul * m_byMultiplier : KEST_MAX_SHORT_PAYLOAD;
    if (dwLength > dwLimit)
        dwLength = dwLimit;
    const unsigned long dwUnits = bLong ? (dwLength + m_byMultiplier - 1) / m_byMultiplier : dwLength;

    m_TxHeader[0] = KEST_SYNC1;
    m_TxHeader[1] = KEST_SYNC2;
    m_TxHeader[2] = m_byAddress;
    m_TxHeader[kTxLength] = static_cast<uint8_t>(dwUnits);
    m_TxHeader[kTxControl] = static_cast<uint8_t>(byType | m_byRxTag);
    m_TxHeader[5] = Checksum(m_TxHeader, 5);
    memcpy(m_TxBuffer, m_TxHeader, KEST_HEADER_SIZE);
    if (dwLength == 0)
    {
        m_pLowerLayer->SendData(m_TxHeader, KEST_HEADER_SIZE);
        return 0;
    }
    // A long payload is padded with zero bytes to whole units; the checksum covers the padding,
    // which adds nothing to it.
    const unsigned long dwPayload = bLong ? dwUnits * m_byMultiplier : dwLength;
    memcpy(&m_TxBuffer[KEST_HEADER_SIZE], pData, dwLength);
    memset(&m_TxBuffer[KEST_HEADER_SIZE + dwLength], 0, dwPayload - dwLength);
    m_TxBuffer[KEST_HEADER_SIZE + dwPayload] = Checksum(pData, dwLength);
    m_pLowerLayer->SendData(m_TxBuffer, KEST_HEADER_SIZE + dwPayload + 1);
    return 0;
}

int CKestDataLinkLayer::SetBaudRate(int nRate)
{
    char szCommand[40];
    snprintf(szCommand, sizeof szCommand, "idev -d0 baud %i", nRate);
    // The acknowledgement before the change must leave the line at the old rate first. The
    // driver's interrupt half starts the burst and marks the transmitter idle once it drained;
    // it runs while this thread sleeps (at least once, so that a burst just queued has begun).
    // Outside a thread the sleep returns at once and the wait ends after its bound.
    int nWaits = 0;
    do
        tx_thread_sleep(1);
    while (g_Comm.m_SerialDriver[0].m_bTxIdle == 0 && ++nWaits < kTxIdleWaitTicks);
    mon_docommand(szCommand, 0);
    return 0;
}
