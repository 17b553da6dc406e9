// The board address. This first form holds the station address configured in CONFIG.XML.
#pragma once

#include <cstdint>

class CAddress
{
  public:
    CAddress() : m_byConfiguredAddress(0) {}
    virtual ~CAddress() {}

    uint8_t m_byConfiguredAddress; // CONFIG.XML "ADDR" "sw"; 0 = none
};
