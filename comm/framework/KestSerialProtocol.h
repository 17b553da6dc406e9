// The serial link layer, the bottom layer of every serial stack: it hands received bytes up one
// at a time and writes what the layers above send into its serial driver.
#pragma once

#include "Protocol.h"
#include "SerialDriver.h"

class CKestSerialProtocol : public CProtocol
{
  public:
    CKestSerialProtocol() : m_pDriver(nullptr) {}

    // Moves one received byte to the upper layer; 1 while more received bytes wait, else 0.
    // A byte that came after the line was silent longer than the pause limit is preceded by
    // InputPaused upward.
    int Poll() override;
    // Queues the bytes on the driver; always the length (a byte the transmit ring cannot take
    // is lost, as on the wire).
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Nothing lies below the serial link.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;

    CSerialDriver* m_pDriver; // null until the owning stack's ConfigureDriver attaches one
    // The longest silence, in ticks, that the layer above allows within one of its units; a
    // longer one before a byte is reported to it (InputPaused) first. 0: no limit.
    uint32_t m_dwPauseLimit = 0;

  private:
    uint8_t m_bRxDrained = 1; // the last byte taken left the driver's receive ring empty
};
