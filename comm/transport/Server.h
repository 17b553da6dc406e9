// The TCP link layer: the bottom layer of every TCP protocol stack. It owns neither a socket nor
// a thread; the server thread that accepts a connection on its port points it at its socket and
// drives the stack through Poll until the input ends.
#pragma once

#include "FynEnet.h"
#include "Protocol.h"
#include "nx_api.h"

#include <cstdint>

// A segment never exceeds one packet of the main pool: 1540 bytes less the 56 of header room.
#define SERVER_MAX_SEGMENT (ENET_PACKET_SIZE - NX_TCP_PACKET)
// The segment size when the peer's cannot be read.
#define SERVER_DEFAULT_MSS 1460u

class CServer : public CProtocol
{
  public:
    CServer();

    // Receives and hands the data up: 1 when data was handed up, 0 when the input has ended
    // (time-out, peer gone, error, or a reply the peer would not take), after ResetReceive
    // upward. The peer has the TCP receive time-out from the connection's start, and again from
    // each whole request the layers above report, to complete its next request: bytes that
    // complete none do not keep the connection.
    int Poll() override;
    // Sends in segments of one packet each; always 0. A peer that takes no data for the TCP
    // receive time-out is not waited for any longer: its connection then ends.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Nothing lies below: -1.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CServer() override {}
    // Gives the port to the server pool: 0 when a socket listens on it, 1 when none could. With
    // bStart the record's thread starts at once, else at the first connection request.
    virtual int ConfigureDriver(unsigned short wPort, bool bStart);
    // A layer above has received a whole request: the time-out starts again once it is served.
    void RequestReceived() override { m_bRequestDone = 1; }
    // The serving thread has accepted a connection on the socket: a new session begins.
    void BeginConnection(NX_TCP_SOCKET* pSocket);
    // A send found the connection gone: the peer hears nothing more, and what it left queued is
    // not served.
    bool PeerGone() const { return m_bPeerGone != 0; }

    uint32_t m_nMss;           // segment size of the current connection
    NX_TCP_SOCKET* m_pSocket;  // socket of the current connection
    uint8_t m_bSendFailed = 0; // the peer took no data of a reply for the TCP receive time-out
    uint8_t m_bPeerGone = 0;   // a send found the connection gone

  protected:
    // Notes a send's status: a connection found gone ends the serving.
    void NoteSendStatus(UINT nStatus);

  private:
    ULONG m_dwRequestTick = 0;  // when the peer's time for its next whole request began
    uint8_t m_bRequestDone = 0; // the data being handed up completed a request
};
