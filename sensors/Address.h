// The board address: the address switch, or the station address configured in CONFIG.XML.
#pragma once

#include "mon_services.h"

#include <cstdint>

class CAddress
{
  public:
    CAddress() : m_byConfiguredAddress(0) {}
    virtual ~CAddress() {}

    uint8_t m_byConfiguredAddress; // CONFIG.XML "ADDR" "sw"; 0 = none

    // The board address: the station address configured in CONFIG.XML when one is set and the
    // switch does not read 0, else the address switch.
    int GetAddress() const
    {
        const int nSwitch = mon_address() & 0xFF;
        return (m_byConfiguredAddress != 0 && nSwitch != 0) ? m_byConfiguredAddress : nSwitch;
    }
};
