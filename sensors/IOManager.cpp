// The digital I/O manager's table of configured output ports.
#include "IOManager.h"

namespace
{
void CopyPort(CIOPort& to, const CIOPort& from)
{
    to.m_byPort = from.m_byPort;
    memcpy(to.m_byMask, from.m_byMask, sizeof to.m_byMask);
    to.m_byId = from.m_byId;
    to.m_dwOnTime = from.m_dwOnTime;
    to.m_dwOffTime = from.m_dwOffTime;
}
} // namespace

int CIOManager::AddEntry(CIOPort* pPort)
{
    if (pPort == nullptr)
        return 0;
    for (int i = 0; i < m_nPortCount; i++)
    {
        if (m_Ports[i].m_byId == pPort->m_byId)
        {
            CopyPort(m_Ports[i], *pPort);
            return 1;
        }
    }
    if (m_nPortCount >= IO_MAX_PORTS)
        return 0;
    CopyPort(m_Ports[m_nPortCount++], *pPort);
    return 1;
}
