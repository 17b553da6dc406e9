// The UDP driver layer: one datagram in per Poll, one datagram out per SendData.
#include "UDPDriver.h"

#include "UDPThread.h"

#include <cstring>

int CUDPDriver::ConfigureDriver(unsigned short wPort)
{
    return static_cast<int>(udp_thread_listen_setup(wPort, this));
}

int CUDPDriver::Poll()
{
    ULONG dwWait = NX_WAIT_FOREVER;
    if (m_pUpperLayer != nullptr)
    {
        const int nTicks = m_pUpperLayer->Poll();
        if (nTicks > 0)
            dwWait = static_cast<ULONG>(nTicks);
    }
    NX_PACKET* pPacket = nullptr;
    const UINT nStatus = nx_udp_socket_receive(m_pSocket, &pPacket, dwWait);
    if (nStatus == NX_NO_PACKET && dwWait != NX_WAIT_FOREVER)
        return 0;
    if (nStatus != NX_SUCCESS)
    {
        // A receive that fails at once would fail again at once: let the others run a tick.
        tx_thread_sleep(1);
        return 0;
    }
    nx_udp_source_extract(pPacket, &m_dwSourceAddress, &m_nSourcePort);
    // Each datagram's own wait, from its arrival: one that came while the link was idle, or
    // beside others, waited for nothing.
    m_dwBacklogTicks = tx_time_get() - pPacket->nx_packet_arrival_tick;
    // The layers above read the payload in place, so it must lie in one packet; a datagram
    // longer than a pool packet holds is dropped.
    if (pPacket->nx_packet_next != nullptr)
    {
        nx_packet_release(pPacket);
        return 0;
    }
    if (m_pUpperLayer != nullptr)
        m_pUpperLayer->ProcessData(pPacket->nx_packet_prepend_ptr, pPacket->nx_packet_length);
    nx_packet_release(pPacket);
    return 1;
}

unsigned long CUDPDriver::SendData(unsigned char* pData, unsigned long dwLength)
{
    if (udp_pool_ptr == nullptr)
        return dwLength;
    // One datagram is one pool packet: longer data would not fit behind the headers' room.
    const ULONG dwRoom = udp_pool_ptr->nx_packet_pool_payload_size > NX_UDP_PACKET
                             ? udp_pool_ptr->nx_packet_pool_payload_size - NX_UDP_PACKET
                             : 0;
    if (dwLength > dwRoom)
        return dwLength;
    NX_PACKET* pPacket = nullptr;
    if (nx_packet_allocate(udp_pool_ptr, &pPacket, NX_UDP_PACKET, NX_WAIT_FOREVER) != NX_SUCCESS)
        return dwLength;
    if (dwLength > 0)
        std::memcpy(pPacket->nx_packet_prepend_ptr, pData, dwLength);
    pPacket->nx_packet_append_ptr = pPacket->nx_packet_prepend_ptr + dwLength;
    pPacket->nx_packet_length = dwLength;
    if (nx_udp_socket_send(m_pSocket, pPacket, m_dwSourceAddress, m_nSourcePort) != NX_SUCCESS)
        nx_packet_release(pPacket);
    return dwLength;
}

int CUDPDriver::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    return -1;
}
