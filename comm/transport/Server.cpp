// The TCP link layer: receive with the time-out, send in packet-sized segments.
#include "Server.h"

#include "Managers.h"
#include "server_thread.h"

#include <cstdio>

CServer::CServer() : m_nMss(SERVER_DEFAULT_MSS), m_pSocket(nullptr)
{
    m_pUpperLayer = nullptr;
    m_pLowerLayer = nullptr;
    m_bAuthenticated = 1;
}

int CServer::Poll()
{
    // A peer that takes no replies is not served on: a thread waiting on it for ever would hold
    // whatever its stack holds (an open transfer's buffer) for ever.
    if (m_bSendFailed != 0)
    {
        m_bSendFailed = 0;
        ServerLog("TCP Send Failed! Controller is closing the connection.\r\n");
        m_pUpperLayer->ResetReceive();
        return 0;
    }
    // A peer whose sends found it gone is not served what it left queued.
    if (m_bPeerGone != 0)
    {
        m_pUpperLayer->ResetReceive();
        return 0;
    }
    // What is left of the peer's time for its next whole request; once it has run out, the
    // connection ends even while bytes keep coming.
    const ULONG dwTimeout = g_Enet.m_dwTcpTimeout;
    const ULONG dwUsed = tx_time_get() - m_dwRequestTick;
    UINT nStatus = NX_NO_PACKET;
    NX_PACKET* pPacket = nullptr;
    if (dwUsed <= dwTimeout)
        nStatus = nx_tcp_socket_receive(m_pSocket, &pPacket, dwTimeout - dwUsed);
    if (nStatus == NX_SUCCESS && pPacket != nullptr)
    {
        m_bRequestDone = 0;
        m_pUpperLayer->ProcessData(pPacket->nx_packet_prepend_ptr, pPacket->nx_packet_length);
        nx_packet_release(pPacket);
        // The time for the next request runs from the end of the one just served.
        if (m_bRequestDone != 0)
            m_dwRequestTick = tx_time_get();
        return 1;
    }
    if (nStatus == NX_NO_PACKET)
    {
        ServerLog("TCP Receive Timeout! Controller is closing the connection.\r\n");
    }
    else if (nStatus != NX_NOT_CONNECTED)
    {
        char szLine[SERVER_LINE_SIZE];
        snprintf(szLine, sizeof szLine, "TCP Receive Error! 0x%x\r\n", nStatus);
        ServerLog(szLine);
    }
    m_pUpperLayer->ResetReceive();
    return 0;
}

unsigned long CServer::SendData(unsigned char* pData, unsigned long dwLength)
{
    // Once the peer has taken nothing for the time-out, its connection is ending: nothing more
    // is waited for.
    if (dwLength == 0 || pData == nullptr || m_bSendFailed != 0)
        return 0;
    // Segments as large as the peer takes, but never larger than one pool packet.
    const unsigned long dwSegment =
        (m_nMss == 0 || m_nMss > SERVER_MAX_SEGMENT) ? SERVER_MAX_SEGMENT : m_nMss;
    unsigned long dwOffset = 0;
    while (dwOffset < dwLength)
    {
        const unsigned long dwCount = dwLength - dwOffset < dwSegment ? dwLength - dwOffset : dwSegment;
        NX_PACKET* pPacket = nullptr;
        // The pool or the peer's window may stay full: each is waited for as long as a silent
        // peer is (the TCP receive time-out). A pool that stays empty loses this reply; a peer
        // that takes no data for that long loses its connection.
        if (nx_packet_allocate(pool_ptr, &pPacket, NX_TCP_PACKET, g_Enet.m_dwTcpTimeout) != NX_SUCCESS)
            return 0;
        if (nx_packet_data_append(pPacket, pData + dwOffset, dwCount, pool_ptr, NX_NO_WAIT) != NX_SUCCESS)
        {
            nx_packet_release(pPacket);
            return 0;
        }
        const UINT nStatus = nx_tcp_socket_send(m_pSocket, pPacket, g_Enet.m_dwTcpTimeout);
        if (nStatus != NX_SUCCESS)
        {
            // The rest of the reply is dropped rather than sent with a hole in it.
            nx_packet_release(pPacket);
            if (nStatus == NX_WINDOW_OVERFLOW)
                m_bSendFailed = 1;
            NoteSendStatus(nStatus);
            return 0;
        }
        dwOffset += dwCount;
    }
    return 0;
}

void CServer::BeginConnection(NX_TCP_SOCKET* pSocket)
{
    m_pSocket = pSocket;
    m_bSendFailed = 0;
    m_bPeerGone = 0;
    m_bRequestDone = 0;
    m_dwRequestTick = tx_time_get();
}

void CServer::NoteSendStatus(UINT nStatus)
{
    if (nStatus == NX_NOT_CONNECTED)
        m_bPeerGone = 1;
}

int CServer::ProcessData(unsigned char*, unsigned long)
{
    return -1;
}

int CServer::ConfigureDriver(unsigned short wPort, bool bStart)
{
    return static_cast<int>(server_thread_listen_setup(wPort, this, bStart));
}
