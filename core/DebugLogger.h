// The debug log "Debug.log". This first form holds the settings the configuration gives it.
#pragma once

#include <cstdint>

class CDebugLogger
{
  public:
    CDebugLogger() : m_bSerialEcho(0), m_bIpEcho(0), m_bEnabled(0), m_dwMaxSize(1000000) {}
    virtual ~CDebugLogger() {}

    uint8_t m_bSerialEcho; // echo each line on the monitor console ("dlogserial")
    uint8_t m_bIpEcho;     // echo each line on the TCP service console ("dlogip")
    uint8_t m_bEnabled;    // the log is on ("dlog")
    uint32_t m_dwMaxSize;  // bytes ("dlogmax")
};
