// One layer of a protocol stack: it knows the layer above, to which it hands what it receives,
// and the layer below, through which it sends.
#pragma once

#include <cstdint>

class CProtocol
{
  public:
    CProtocol() : m_pUpperLayer(nullptr), m_pLowerLayer(nullptr), m_bAuthenticated(1) {}

    // Stores the two neighbours; called only by the constructor of the owning stack.
    virtual void SetLayers(CProtocol* pUpperLayer, CProtocol* pLowerLayer);
    // Called on the bottom layer of a stack by whatever drives its transport.
    virtual int Poll() = 0;
    // Sends downward; the number of bytes taken.
    virtual unsigned long SendData(unsigned char* pData, unsigned long dwLength) = 0;
    // Takes data handed up by the layer below.
    virtual int ProcessData(unsigned char* pData, unsigned long dwLength) = 0;
    virtual ~CProtocol() {}
    // Forgets a half-received unit (the end of a TCP connection); nothing to forget here.
    virtual void ResetReceive() {}
    // Called on the layer below by a layer that has received a whole request (a frame, a line):
    // a TCP link gives its peer the receive time-out afresh only then, so a peer that sends a
    // byte now and then without ever completing a request cannot hold its port. Nothing here.
    virtual void RequestReceived() {}
    // Called on the layer above by a serial link whose line was silent for longer than it allows
    // within one unit: a half-received unit is dropped (its sender has gone). Nothing here.
    virtual void InputPaused() {}

    CProtocol* m_pUpperLayer; // null for the top layer
    CProtocol* m_pLowerLayer; // null for the bottom layer
    uint8_t m_bAuthenticated; // the peer is logged in; 1 unless a Kest layer says otherwise
};
