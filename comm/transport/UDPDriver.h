// The bottom layer of the UDP protocol stacks. The stack's ConfigureDriver hands the port and
// this layer to a listener slot (UDPThread.h), whose thread runs Poll for ever; replies go to
// the sender of the last datagram received.
#pragma once

#include "Protocol.h"
#include "nx_api.h"

class CUDPDriver : public CProtocol
{
  public:
    CUDPDriver() {}

    // Lets the layer above do its timed work first (its Poll: the ticks the receive may then
    // wait, 0 for no limit), then receives one datagram, remembers its sender and hands its
    // payload up: 1 when a datagram was handed up, 0 when none came within that wait, the
    // receive failed (after a tick's sleep, so a socket that keeps failing does not take the
    // processor) or the datagram did not fit one pool packet (it is dropped).
    int Poll() override;
    // Sends the data as one datagram to the sender of the last datagram received. Data that
    // does not fit one pool packet is not sent. Returns the length in every case.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Nothing is handed down to this layer: -1.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CUDPDriver() override {}
    // Gives the port to a listener slot: 0 when a slot serves it, 1 when none could.
    virtual int ConfigureDriver(unsigned short wPort);

    NX_UDP_SOCKET* m_pSocket = nullptr; // the serving slot's socket, set by its thread before each Poll
    UINT m_nSourcePort = 0;             // the source port of the last datagram received
    ULONG m_dwSourceAddress = 0;        // its source address, first octet most significant
    // How long the datagram being handed up waited: the ticks from its arrival at the socket
    // (behind others, or behind the layer above's work) to its receive.
    ULONG m_dwBacklogTicks = 0;
};
