// The network manager. This first form holds the name look-up mutex and the static address.
#pragma once

#include "tx_api.h"

#include <cstdint>

class CFynEnet
{
public:
    CFynEnet() : m_DnsMutex{}, m_dwIPAddress(0xAC10C019) {} // 172.16.192.25
    virtual ~CFynEnet() {}

    TX_MUTEX m_DnsMutex;
    uint32_t m_dwIPAddress;
};
