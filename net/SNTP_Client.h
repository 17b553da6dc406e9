// The SNTP client held by the clock. This first form holds its request period.
#pragma once

#include <cstdint>

class CSNTP_Client
{
  public:
    CSNTP_Client() : m_dwPollPeriod(120) {}
    virtual ~CSNTP_Client() {}

    // Polls (every 50 ticks) between two requests.
    uint32_t m_dwPollPeriod;
};
