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
    int Poll() override;
    // Queues the bytes on the driver; always the length (a byte the transmit ring cannot take
    // is lost, as on the wire).
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Nothing lies below the serial link.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;

    CSerialDriver* m_pDriver; // null until the owning stack's ConfigureDriver attaches one
};
