// The link layer of the module link's diagnostics: one request at a time through the link
// logic's diagnostic FIFO, the answer's header checked against the request, hard and soft
// retries, a no-answer record when a node is given up, and per-port counters. One lock guards
// the two queues and the step, since the diagnostics thread and the service console both queue
// requests.
#pragma once

#include "Diagnostic_Packet.h"
#include "Queue.h"
#include "tx_api.h"

#include <cstdint>

class CDisplayDriver;

// Link-logic registers of the diagnostic FIFO.
#define SK4_DIAG_FIFO 0xF0500014u
#define SK4_DIAG_LENGTH 0xF0500018u
#define SK4_DIAG_CONTROL 0xF050001Cu

// Control modes and status bits.
#define SK4_DIAG_MODE_LOAD 1u
#define SK4_DIAG_MODE_COMPLETE 2u
#define SK4_DIAG_MODE_RESET 4u
#define SK4_DIAG_CRC_ERROR 0x02u
#define SK4_DIAG_HEALTH_ERRORS 0x78u
#define SK4_DIAG_RX_EMPTY 0x80u

// Results of ReceiveDiagnostics.
#define SK4_RX_GOOD 0u
#define SK4_RX_HARD 16u
#define SK4_RX_SOFT 32u

// Results of SendDiagnosticRequest.
#define SK4_TX_QUEUED 0u
#define SK4_TX_NO_LINK 1u // link logic absent, or a port the link does not have
#define SK4_TX_QUEUE_FULL 2u

#define SK4_LINK_PORTS 2
#define SK4_SOFT_LIMIT 70
#define SK4_SOFT_WAIT 10
#define SK4_MAX_FIFO_READS 1000

// MAC states.
#define SK4_MAC_IDLE 0u
#define SK4_MAC_AWAITING 1u
#define SK4_MAC_SOFT_WAIT 2u

struct DIAG_STATUS_CNTRS
{
    uint32_t dwGood;
    uint32_t dwTimeouts; // given-up requests
    uint32_t dwSoftErrors;
    uint32_t dwHardErrors;
    uint32_t dwLastGoodTick;
    uint32_t dwLastTimeoutTick;
    uint32_t dwLastSoftTick;
    uint32_t dwLastHardTick;
};

class CSarnik4DiagnosticsMAC
{
  public:
    CSarnik4DiagnosticsMAC();
    virtual ~CSarnik4DiagnosticsMAC() {}

    // The display driver that tells whether the link logic is there and how fast it runs.
    void Attach(const CDisplayDriver* pDriver) { m_pDriver = pDriver; }

    uint8_t SendDiagnosticRequest(Diagnostic_Packet_Tx* pRequest);
    void DiagnosticTask();
    bool ReceiveBufferEmpty();
    Diagnostic_Packet_Rx ReadDiagnosticBuffer();
    // Forgets every queued request and answer (a polling-state switch).
    void DrainQueues();

    void Reset_EPLD_Diag_Fifo();
    void Set_Diagnostic_Port(uint16_t wPort);
    uint8_t Read_Diagnostic_Port();
    uint8_t Write_Diagnostics();
    uint8_t ReceiveDiagnostics();
    uint8_t ProcessDiagnostics();
    uint8_t Verify_Diagnostic_Header();
    void Display_Snooper_Result();

    DIAG_STATUS_CNTRS m_Counters[SK4_LINK_PORTS];
    uint32_t m_dwState;
    Queue<Diagnostic_Packet_Tx> m_TxQueue;
    Queue<Diagnostic_Packet_Rx> m_RxQueue;
    Diagnostic_Packet_Rx m_CurrentAnswer;
    Diagnostic_Packet_Tx m_CurrentRequest;
    uint32_t m_dwControl; // shadow of the control register
    uint32_t m_dwHardRetryLimit;
    uint16_t m_wAnswerTimeout; // ticks
    // No-answer records that met a full answer queue and were dropped.
    uint32_t m_dwDroppedAnswers;

  private:
    bool LinkPresent() const;
    uint32_t StatusRegister() const;
    void StartNext(uint32_t dwNow);
    void Resend(uint32_t dwNow);
    void GiveUp(uint32_t dwNow);
    DIAG_STATUS_CNTRS* PortCounters();
    int Lock();
    void Unlock(int nLocked);

    const CDisplayDriver* m_pDriver;
    uint32_t m_dwSentTick;
    uint8_t m_byHardCount;
    uint8_t m_bySoftCount;
    TX_MUTEX m_Mutex;
    uint8_t m_bMutexCreated;
};
