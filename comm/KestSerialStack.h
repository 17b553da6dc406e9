// The Kest protocol stack on a serial port. This first form holds its application layer.
#pragma once

#include "KestApplicationLayer.h"

class CKestSerialStack
{
public:
    CKestSerialStack() {}
    virtual ~CKestSerialStack() {}

    CKestApplicationLayer m_ApplicationLayer;
};
