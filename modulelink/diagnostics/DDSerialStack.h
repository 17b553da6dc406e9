// The serial diagnostics link to the display drivers of the older module interface: the
// character-paced ASCII link layer over the serial link, and the application layer whose poll
// thread connects to each display driver in turn, reads its, its MLCs' and its modules'
// diagnostic words into the older diagnostics database and drives the display-health grading.
// The communications manager builds and polls the stack; nothing is created until
// ConfigureDriver attaches a serial driver.
#pragma once

#include "KestSerialProtocol.h"
#include "ProtocolStack.h"
#include "tx_api.h"

#include <cstdint>

class CNotifications;

#define DD_REPLY_SIZE 10000   // characters of one reply's data field
#define DD_TRAILER_SIZE 5     // trailer or checksum text, terminator included
#define DD_COMMAND_SIZE 64
#define DD_STACK_SIZE 2048
#define DD_PRIORITY 16
#define DD_TIMER_TICKS 500
#define DD_ECHO_TICKS 100
#define DD_REPLY_TICKS 500

// "DD_EVENT_FLAGS" bits.
#define DD_EVENT_ECHO 0x1u
#define DD_EVENT_PROMPT 0x2u
#define DD_EVENT_REPLY 0x4u

// Receive states of the link layer.
#define DD_RX_IDLE 0
#define DD_RX_DATA 2
#define DD_RX_TRAILER 4
#define DD_RX_CHECKSUM 6
#define DD_RX_HEADER 7

class CDDLinkLayer : public CProtocol
{
  public:
    CDDLinkLayer();
    ~CDDLinkLayer() override;

    int Poll() override { return 0; }
    // Sends one command with its pacing: 1 when every wait succeeded, else 0.
    unsigned long SendData(unsigned char* pText, unsigned long dwLength) override;
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    // Creates "DD_EVENT_FLAGS"; the kernel's result.
    virtual uint32_t ConfigureDriver(uint8_t byPort);

    // The value of a hexadecimal digit, 255 for any other character.
    static uint8_t Char2Hex(uint8_t byChar);
    // At most eight leading hexadecimal digits; 0 when there is none.
    static uint32_t ahtoi(const char* szText);

    uint8_t m_byPort;
    uint8_t m_abyReply[DD_REPLY_SIZE];
    char m_szTrailer[DD_TRAILER_SIZE];
    uint32_t m_dwDataLength;
    uint8_t m_byLastChar;
    uint8_t m_byState;
    uint32_t m_dwIndex;
    uint16_t m_wChecksum;
    // The reply being received no longer fits its buffers: it is dropped at its end.
    uint8_t m_bOverflow;
    TX_EVENT_FLAGS_GROUP m_EventFlags;
    uint8_t m_bFlagsCreated;

  private:
    bool Wait(ULONG dwBits, ULONG dwTicks);
    bool SendPaced(uint8_t byChar);
};

class CDDAppLayer : public CProtocol
{
  public:
    CDDAppLayer();
    ~CDDAppLayer() override;

    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    // Decodes one reply's data field into the database.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    // Creates and starts "Diagnostics Tasks", "Diagnostic Timer" and "DIAGNOSTIC_EVENT_FLAGS";
    // 1 when all exist.
    virtual uint32_t ConfigureDriver(uint8_t byPort);

    uint32_t DDConnect(uint8_t byA, uint8_t byB, uint8_t byC);
    uint32_t DDDisconnect();
    uint32_t SendCommand(uint8_t byDeviceType, uint8_t byBlock, uint16_t wRow, uint16_t wColumn,
                         uint16_t wWordOffset, uint8_t byA, uint8_t byFormat, uint16_t wCount);
    // One poll cycle over every display driver.
    uint32_t GetAllData();
    // The timer's work.
    void Task();

    uint8_t m_byPort;
    TX_TIMER m_Timer;   // "Diagnostic Timer"
    TX_THREAD m_Thread; // "Diagnostics Tasks"
    char m_szCommand[DD_COMMAND_SIZE];
    uint16_t* m_pReplyTarget;
    uint16_t m_wReplyStride;
    uint8_t m_byReplyFormat;
    uint8_t m_bySpare;
    uint8_t m_byConnected;
    void* m_pThreadStack;
    uint32_t m_dwPollPeriod;
    // Values the request asked for: a reply stores no more.
    uint16_t m_wReplyCount;
    uint32_t m_dwPollCounter;
    uint32_t m_dwHealthCounter;
    uint32_t m_dwResetCounter;
    TX_EVENT_FLAGS_GROUP m_EventFlags; // "DIAGNOSTIC_EVENT_FLAGS"
    uint8_t m_bThreadCreated;
    uint8_t m_bTimerCreated;
    uint8_t m_bFlagsCreated;
    CNotifications* m_pDatabase; // the database and grading it feeds (g_DiagDB)

  private:
    // Sets the reply target of one request from the database and sends it; 1 when it succeeded.
    uint32_t Request(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                     uint8_t byWordOffset, uint8_t byA, uint8_t byFormat, bool bStrideIsSize,
                     uint16_t* pwRemaining);
};

void DiagThreadProc(ULONG_PTR dwLayer);
void diag_timer_expiration_callback(ULONG_PTR dwLayer);

class CDDSerialStack : public CProtocolStack
{
  public:
    CDDSerialStack() { WireLayers({&m_AppLayer, &m_LinkLayer, &m_SerialProtocol}); }
    ~CDDSerialStack() override {}

    // 1 while more received bytes wait; 0 without a driver or while the console tunnels the
    // line.
    int Poll() override;
    // Attaches the driver and configures the application and link layers on port 0.
    void ConfigureDriver(CSerialDriver* pDriver);

    CDDLinkLayer m_LinkLayer;
    CDDAppLayer m_AppLayer;
    CKestSerialProtocol m_SerialProtocol;
};
