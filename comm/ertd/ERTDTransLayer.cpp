// The real-time-data transport layer.
#include "ERTDTransLayer.h"

#include "Managers.h"

#include <cstdlib>
#include <cstring>

// Each received byte goes through Receive, which keeps its place between calls, so a frame or
// record may arrive split at any point. A command frame runs from SYN through header, payload and
// checksum to one closing byte; then the link is told, and either the upper layer gets the payload
// or an error reply goes out. CR branches off into Stream, which selects display frames and fills
// the real-time-data buffer without replying. Both paths share m_byData, m_nDataCount and
// m_byCharCount, so each sets them afresh before use.
uint32_t CERTDTransLayer::nLastFrame = 0;

namespace
{
// Receive states.
constexpr uint8_t kWaitSyn = 0;
constexpr uint8_t kFirstHeader = 1;
constexpr uint8_t kHeader = 2;
constexpr uint8_t kPayload = 3;
constexpr uint8_t kCheckSum = 4;
constexpr uint8_t kEnd = 5;
constexpr uint8_t kStream = 6;

// Stream record states.
constexpr uint8_t kStreamIdle = 0;
constexpr uint8_t kStreamWaitCr = 1;
constexpr uint8_t kStreamDigit = 2;
constexpr uint8_t kStreamNumber2 = 3;
constexpr uint8_t kStreamNumber3 = 4;
constexpr uint8_t kStreamIgnored = 5;
constexpr uint8_t kStreamNumber1 = 6;
constexpr uint8_t kStreamSkip5 = 7;
constexpr uint8_t kStreamSkip78 = 8;
constexpr uint8_t kStreamData = 9;

// Header characters after the first one.
constexpr uint8_t kHeaderRest = 7;
// Offsets in the reply frame.
constexpr unsigned kReplyHeader = 1;
constexpr unsigned kReplyChars = 10;
constexpr unsigned kReplyCheckSum = 16;

char HexDigit(unsigned nNibble)
{
    return static_cast<char>(nNibble < 10 ? '0' + nNibble : 'A' + nNibble - 10);
}

// 0-15 for '0'-'9' and 'A'-'F', else -1.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

CERTDTransLayer::CERTDTransLayer()
    : m_byState(kWaitSyn), m_byConfig(0), m_byData{}, m_szError{'9', '0', '0', '0', '0'}, m_szCheckSum{},
      m_byReply{}, m_byLastDigit(0), m_nDataCount(0), m_byCheckSum(0), m_byErrorCode(0), m_byCharCount(0),
      m_bFrameChanged(0), m_byStreamState(kStreamIdle)
{
    // The fixed bytes are written once; SendData fills in only the reply characters and the
    // checksum. With the header preset to '0', nothing is sent until a frame has brought another
    // first header character.
    m_byReply[0] = ERTD_SYN;
    memset(m_byReply + kReplyHeader, '0', 8);
    m_byReply[9] = ERTD_SOH;
    m_byReply[15] = ERTD_EOT;
    m_byReply[18] = ERTD_ETB;
}

void CERTDTransLayer::ChckSumToASCII(unsigned char bySum)
{
    m_szCheckSum[0] = HexDigit(bySum >> 4);
    m_szCheckSum[1] = HexDigit(bySum & 0xF);
}

unsigned char CERTDTransLayer::ASCIIToChckSum()
{
    const int nHigh = HexValue(m_szCheckSum[0]);
    const int nLow = HexValue(m_szCheckSum[1]);
    // Lower-case digits count as invalid here. '3' and 'A' give 3 * 16 + 10 = 58.
    if (nHigh < 0 || nLow < 0)
        return 0;
    return static_cast<unsigned char>(nHigh * 16 + nLow);
}

unsigned long CERTDTransLayer::SendData(unsigned char* pData, unsigned long /*dwLength*/)
{
    // A sender whose frames begin with '0' wants no replies.
    if (m_byReply[kReplyHeader] == '0' || pData == nullptr)
        return 0;
    memcpy(m_byReply + kReplyChars, pData, ERTD_REPLY_CHARS);
    uint8_t bySum = 0;
    // The sum runs modulo 256 from the first header character through EOT, leaving out SYN. For
    // header "10000000" and reply "90000" it is 639, which leaves 127 and is sent as "7F".
    for (unsigned i = kReplyHeader; i < kReplyCheckSum; i++)
        bySum = static_cast<uint8_t>(bySum + m_byReply[i]);
    ChckSumToASCII(bySum);
    memcpy(m_byReply + kReplyCheckSum, m_szCheckSum, 2);
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(m_byReply, ERTD_REPLY_SIZE);
    return 0;
}

int CERTDTransLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    if (pData == nullptr)
        return -1;
    for (unsigned long i = 0; i < dwLength; i++)
        Receive(pData[i]);
    return -1;
}

void CERTDTransLayer::ResetReceive()
{
    // The counters can stay as they are, because the paths that start at SYN and CR set them
    // before use.
    m_byState = kWaitSyn;
    m_byStreamState = kStreamIdle;
}

void CERTDTransLayer::Completed()
{
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->RequestReceived();
}

void CERTDTransLayer::Receive(uint8_t b)
{
    // SYN starts a frame and CR a stream record, wherever they come.
    if (b == ERTD_SYN)
        m_byState = kWaitSyn;
    else if (b == ERTD_CR)
    {
        // The switch below sees this same CR, so Stream moves straight on to the digit. A CR
        // inside a frame therefore abandons that frame.
        m_byState = kStream;
        m_byStreamState = kStreamWaitCr;
    }

    switch (m_byState)
    {
    case kWaitSyn:
        if (b == ERTD_SYN)
        {
            m_byCheckSum = 0;
            m_byCharCount = 0;
            m_byErrorCode = 0;
            m_nDataCount = 0;
            m_byState = kFirstHeader;
        }
        break;
    case kFirstHeader:
        m_byReply[kReplyHeader] = b;
        m_byCheckSum = static_cast<uint8_t>(m_byCheckSum + b);
        m_byState = kHeader;
        break;
    case kHeader:
        m_byCheckSum = static_cast<uint8_t>(m_byCheckSum + b);
        if (++m_byCharCount >= kHeaderRest)
            m_byState = kPayload;
        break;
    case kPayload:
        m_byCheckSum = static_cast<uint8_t>(m_byCheckSum + b);
        if (b == ERTD_EOT)
        {
            m_byCharCount = 0;
            m_byState = kCheckSum;
        }
        else if (m_nDataCount < ERTD_MAX_PAYLOAD)
            m_byData[m_nDataCount++] = b;
        break;
    case kCheckSum:
        m_szCheckSum[m_byCharCount & 1] = static_cast<char>(b);
        if (++m_byCharCount >= 2)
        {
            // A mismatch is only noted here; the error reply waits for the closing byte, so that
            // it follows the whole frame.
            if (ASCIIToChckSum() != m_byCheckSum)
                m_byErrorCode = '3';
            m_byState = kEnd;
        }
        break;
    // The closing byte is not compared with ETB, but a SYN or CR in its place has already changed
    // the state above, and the frame is then dropped without a reply.
    case kEnd:
        // Any byte ends the frame, a whole request for the link below.
        m_byState = kWaitSyn;
        Completed();
        if (m_byErrorCode == 0)
        {
            if (m_pUpperLayer != nullptr)
                m_pUpperLayer->ProcessData(m_byData, m_nDataCount);
        }
        else
        {
            m_szError[4] = static_cast<char>(m_byErrorCode);
            SendData(reinterpret_cast<unsigned char*>(m_szError), ERTD_REPLY_CHARS);
        }
        break;
    case kStream:
        Stream(b);
        break;
    default:
        m_byState = kWaitSyn;
        break;
    }
}

void CERTDTransLayer::Stream(uint8_t b)
{
    switch (m_byStreamState)
    {
    case kStreamWaitCr:
        if (b == ERTD_CR)
        {
            m_byCharCount = 0;
            m_byStreamState = kStreamDigit;
        }
        break;
    case kStreamDigit:
        if (b >= '0' && b <= '9')
        {
            const uint8_t byDigit = static_cast<uint8_t>(b - '0');
            // A digit equal to the previous record's marks a repeat: its frame number is then not
            // evaluated, while its data is still written.
            m_bFrameChanged = byDigit != m_byLastDigit ? 1 : 0;
            m_byLastDigit = byDigit;
            m_byStreamState = kStreamNumber2;
        }
        else
            m_byStreamState = kStreamWaitCr;
        break;
    case kStreamNumber2:
        m_byData[1] = b;
        m_byStreamState = kStreamNumber3;
        break;
    case kStreamNumber3:
        m_byData[2] = b;
        m_byStreamState = kStreamSkip5;
        break;
    case kStreamSkip5:
        m_byStreamState = kStreamNumber1;
        break;
    case kStreamNumber1:
    {
        // The leading digit comes last, after one skipped byte: '4', '2', any such byte, then '0'
        // gives "042", frame 42.
        m_byData[0] = b;
        // Ends the text for strtol, since older payload bytes may follow in the shared buffer.
        m_byData[3] = 0;
        m_byStreamState = kStreamSkip78;
        m_byCharCount = 0;
        if (m_bFrameChanged == 0)
            break;
        const long n = strtol(reinterpret_cast<const char*>(m_byData), nullptr, 10);
        // Text that does not start with a number gives 0 and selects nothing; a repeat of the last
        // streamed frame number is passed over too.
        if (n > 0 && static_cast<uint32_t>(n) != nLastFrame)
        {
            nLastFrame = static_cast<uint32_t>(n);
            g_Display.SelectFrame(static_cast<uint32_t>(n), 1, nullptr);
        }
        break;
    }
    case kStreamSkip78:
        // A record whose frame number is read is a whole request; its data characters follow.
        if (++m_byCharCount >= 2)
        {
            m_byStreamState = kStreamData;
            m_nDataCount = 0;
            Completed();
        }
        break;
    case kStreamData:
        // Data has no end mark: it runs until the next SYN or CR. The offset wraps to 0 after
        // 65,536 bytes.
        g_Peripheral.m_RTD.Write(static_cast<uint16_t>(m_nDataCount & 0xFFFF), &b, 1, m_bFrameChanged != 0);
        m_nDataCount++;
        break;
    case kStreamIdle:
    case kStreamIgnored:
    default:
        break;
    }
}
