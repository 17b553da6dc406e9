// One port record of the communications manager: a serial port, modem or network port and the
// protocol that runs on it (CONFIG.XML "PORT").
#pragma once

#include <cstdint>

// Port types.
#define COMM_TYPE_NONE 0
#define COMM_TYPE_DIRECT 1
#define COMM_TYPE_TCPIP 2
#define COMM_TYPE_MODEM 3
#define COMM_TYPE_UDPIP 4

// Protocols.
#define COMM_PROTOCOL_NONE 0
#define COMM_PROTOCOL_KEST 1
#define COMM_PROTOCOL_RTD 2
#define COMM_PROTOCOL_TKR 3
#define COMM_PROTOCOL_DV 4
#define COMM_PROTOCOL_DEBUG 5
#define COMM_PROTOCOL_DD 6
#define COMM_PROTOCOL_DSC 7

class CCommEntry
{
  public:
    CCommEntry() : m_byType(COMM_TYPE_NONE), m_wNumber(0), m_dwBaud(0), m_byProtocol(COMM_PROTOCOL_NONE) {}
    virtual ~CCommEntry() {}

    uint8_t m_byType;   // COMM_TYPE_*
    uint16_t m_wNumber; // serial port number, or the TCP or UDP port
    uint32_t m_dwBaud;
    uint8_t m_byProtocol; // COMM_PROTOCOL_*
};
