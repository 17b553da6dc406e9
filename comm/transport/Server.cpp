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
    NX_PACKET* pPacket = nullptr;
    const UINT nStatus = nx_tcp_socket_receive(m_pSocket, &pPacket, g_Enet.m_dwTcpTimeout);
    if (nStatus == NX_SUCCESS && pPacket != nullptr)
    {
        m_pUpperLayer->ProcessData(pPacket->nx_packet_prepend_ptr, pPacket->nx_packet_length);
        nx_packet_release(pPacket);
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
    if (dwLength == 0 || pData == nullptr)
        return 0;
    // Segments as large as the peer takes, but never larger than one pool packet.
    const unsigned long dwSegment =
        (m_nMss == 0 || m_nMss > SERVER_MAX_SEGMENT) ? SERVER_MAX_SEGMENT : m_nMss;
    unsigned long dwOffset = 0;
    while (dwOffset < dwLength)
    {
        const unsigned long dwCount = dwLength - dwOffset < dwSegment ? dwLength - dwOffset : dwSegment;
        NX_PACKET* pPacket = nullptr;
        UINT nStatus;
        // An empty pool (or a wait cut short) is tried again until a packet comes.
        do
        {
            nStatus = nx_packet_allocate(pool_ptr, &pPacket, NX_TCP_PACKET, NX_WAIT_FOREVER);
        } while (nStatus == NX_NO_PACKET || nStatus == NX_WAIT_ABORTED);
        if (nStatus != NX_SUCCESS)
            return 0;
        if (nx_packet_data_append(pPacket, pData + dwOffset, dwCount, pool_ptr, NX_NO_WAIT) != NX_SUCCESS)
        {
            nx_packet_release(pPacket);
            return 0;
        }
        if (nx_tcp_socket_send(m_pSocket, pPacket, NX_WAIT_FOREVER) != NX_SUCCESS)
        {
            // The connection is broken: the rest of the reply is dropped rather than sent with
            // a hole in it.
            nx_packet_release(pPacket);
            return 0;
        }
        dwOffset += dwCount;
    }
    return 0;
}

int CServer::ProcessData(unsigned char*, unsigned long)
{
    return -1;
}

int CServer::ConfigureDriver(unsigned short wPort, bool bStart)
{
    return static_cast<int>(server_thread_listen_setup(wPort, this, bStart));
}
