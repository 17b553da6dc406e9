// The serial link layer.
#include "KestSerialProtocol.h"

int CKestSerialProtocol::Poll()
{
    if (m_pDriver == nullptr)
        return 0;
    // The silence before the next byte is the driver's when that byte came into an empty ring:
    // it is read before the byte is taken, so that a byte arriving meanwhile cannot replace it.
    const bool bPaused = m_bRxDrained != 0 && m_dwPauseLimit != 0 && m_pDriver->m_dwRxPause > m_dwPauseLimit;
    int nValue = -1;
    const int nMore = m_pDriver->ReadChar(&nValue);
    if (nValue >= 0)
        m_bRxDrained = nMore == 0 ? 1 : 0;
    // Only -1 means that nothing waited; 0xFF is a byte like any other. A link that was never
    // given an upper layer drops the byte rather than calling through a null pointer.
    if (nValue >= 0 && m_pUpperLayer != nullptr)
    {
        if (bPaused)
            m_pUpperLayer->InputPaused();
        unsigned char byValue = static_cast<unsigned char>(nValue);
        m_pUpperLayer->ProcessData(&byValue, 1);
    }
    return nMore;
}

unsigned long CKestSerialProtocol::SendData(unsigned char* pData, unsigned long dwLength)
{
    if (m_pDriver == nullptr || dwLength == 0 || pData == nullptr)
        return dwLength;
    for (unsigned long i = 0; i < dwLength; ++i)
        m_pDriver->WriteChar(pData[i]);
    return dwLength;
}

int CKestSerialProtocol::ProcessData(unsigned char*, unsigned long)
{
    return -1;
}
