// The driver of one 16550-type UART: threads fill the transmit ring and drain the receive
// ring; the interrupt half moves bytes between the rings and the UART and switches the board's
// RS-485 transmitter on for each burst.
#pragma once

#include "SerialDriver.h"
#include "tx_api.h"

#include <cstdint>

class CFynSerialDriver : public CSerialDriver
{
  public:
    CFynSerialDriver();

    int WriteChar(unsigned char byValue) override;
    int ReadChar(int* pnValue) override;
    int Initialize(int nPort, int nBaud, int nDataBits, int nFlags, int nRingSize) override;
    ~CFynSerialDriver() override {}
    virtual void TxIsr();
    virtual void RxIsr(unsigned char byValue);

    void WriteString(const char* szText);
    int GetDCD();
    void SetRTS(bool bOn);
    void SetCTRL(bool bOn);

    uint8_t m_bTxIdle; // 0 while the interrupt half sends a burst
    TX_EVENT_FLAGS_GROUP* m_pRxEventFlags;
    uint16_t* m_pBoardControl;
    uint32_t m_pUart; // base address of the UART register block

  private:
    static void PrepareRing(CRingBuffer*& pRing, int nSize);
    static uint32_t MaskInterrupts();
    static void RestoreInterrupts(uint32_t dwEnable);
};
