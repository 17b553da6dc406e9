// The console's TCP link: sends that never hold their caller for long.
#include "MonitorTcpStack.h"

#include "server_thread.h"

namespace
{

// How long one piece of console output may wait for a packet or for the peer's window.
constexpr ULONG kSendWaitTicks = 100;

} // namespace

bool CMonitorServer::Connected() const
{
    // The socket is the first member of its server thread's record.
    return m_pSocket != nullptr && reinterpret_cast<const SERVER_THREAD_STRUCT*>(m_pSocket)->connected != 0;
}

unsigned long CMonitorServer::SendData(unsigned char* pData, unsigned long dwLength)
{
    if (dwLength == 0 || pData == nullptr || m_pSocket == nullptr)
        return 0;
    const unsigned long dwSegment = (m_nMss == 0 || m_nMss > SERVER_MAX_SEGMENT) ? SERVER_MAX_SEGMENT : m_nMss;
    unsigned long dwOffset = 0;
    while (dwOffset < dwLength)
    {
        const ULONG dwWait = m_bStalled != 0 ? NX_NO_WAIT : kSendWaitTicks;
        const unsigned long dwCount = dwLength - dwOffset < dwSegment ? dwLength - dwOffset : dwSegment;
        NX_PACKET* pPacket = nullptr;
        if (nx_packet_allocate(pool_ptr, &pPacket, NX_TCP_PACKET, dwWait) != NX_SUCCESS)
        {
            m_bStalled = 1;
            return 0;
        }
        if (nx_packet_data_append(pPacket, pData + dwOffset, dwCount, pool_ptr, NX_NO_WAIT) != NX_SUCCESS)
        {
            nx_packet_release(pPacket);
            return 0;
        }
        const UINT nStatus = nx_tcp_socket_send(m_pSocket, pPacket, dwWait);
        if (nStatus != NX_SUCCESS)
        {
            // No room (or no connection): the rest of this output is dropped.
            nx_packet_release(pPacket);
            if (nStatus == NX_WINDOW_OVERFLOW || nStatus == NX_WAIT_ABORTED)
                m_bStalled = 1;
            NoteSendStatus(nStatus);
            return 0;
        }
        m_bStalled = 0;
        dwOffset += dwCount;
    }
    return 0;
}
