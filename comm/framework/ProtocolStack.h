// One complete protocol instance on one port. A concrete stack holds its layers as members (so
// they are built in member order and destroyed in the reverse), wires them in its constructor
// from the bottom layer up, and adds a non-virtual ConfigureDriver that attaches its transport.
#pragma once

#include "Protocol.h"

#include <initializer_list>

class CProtocolStack
{
  public:
    virtual int Poll() = 0;
    virtual ~CProtocolStack() {}

  protected:
    // Wires layers given from the top layer to the bottom layer, starting with the bottom one:
    // the bottom layer gets its upper layer and no lower layer, each middle layer both, the top
    // layer no upper layer and its lower layer.
    static void WireLayers(std::initializer_list<CProtocol*> topToBottom)
    {
        CProtocol* const* pFirst = topToBottom.begin();
        const int nCount = static_cast<int>(topToBottom.size());
        for (int i = nCount - 1; i >= 0; --i)
        {
            CProtocol* pUpper = i > 0 ? pFirst[i - 1] : nullptr;
            CProtocol* pLower = i + 1 < nCount ? pFirst[i + 1] : nullptr;
            pFirst[i]->SetLayers(pUpper, pLower);
        }
    }
};
