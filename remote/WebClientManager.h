// The web-client manager: the update client and the remote diagnostics client. This first
// form holds the settings with their defaults.
#pragma once

#include <cstdint>

class CWebClientManager
{
public:
    CWebClientManager() : m_dwUpdatePort(0), m_bUpdateClientEnabled(0), m_bUlvoEnabled(0) {}
    virtual ~CWebClientManager() {}

    uint32_t m_dwUpdatePort;
    uint8_t m_bUpdateClientEnabled;
    uint8_t m_bUlvoEnabled;
};
