// The protocol layer base.
#include "Protocol.h"

void CProtocol::SetLayers(CProtocol* pUpperLayer, CProtocol* pLowerLayer)
{
    m_pUpperLayer = pUpperLayer;
    m_pLowerLayer = pLowerLayer;
}
