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

// The rate of a serial record whose protocol's default rate is filled in at start-up.
#define COMM_BAUD_AUTO 1

class CCommEntry
{
  public:
    CCommEntry()
        : m_byType(COMM_TYPE_NONE), m_wNumber(0), m_dwBaud(0), m_byReserved(0),
          m_byProtocol(COMM_PROTOCOL_NONE)
    {
    }
    CCommEntry(uint8_t byType, uint16_t wNumber, uint32_t dwBaud, uint8_t byProtocol)
        : m_byType(byType), m_wNumber(wNumber), m_dwBaud(dwBaud), m_byReserved(0), m_byProtocol(byProtocol)
    {
    }
    virtual ~CCommEntry() {}

    // The names CONFIG.XML gives the port types and protocols ("NONE" for any other value).
    static const char* TypeName(uint8_t byType)
    {
        switch (byType)
        {
        case COMM_TYPE_DIRECT:
            return "DIRECT";
        case COMM_TYPE_TCPIP:
            return "TCPIP";
        case COMM_TYPE_MODEM:
            return "MODEM";
        case COMM_TYPE_UDPIP:
            return "UDPIP";
        default:
            return "NONE";
        }
    }
    static const char* ProtocolName(uint8_t byProtocol)
    {
        switch (byProtocol)
        {
        case COMM_PROTOCOL_KEST:
            return "Kest";
        case COMM_PROTOCOL_RTD:
            return "RTD";
        case COMM_PROTOCOL_TKR:
            return "TKR";
        case COMM_PROTOCOL_DV:
            return "DV";
        case COMM_PROTOCOL_DEBUG:
            return "DEBUG";
        case COMM_PROTOCOL_DD:
            return "DD";
        case COMM_PROTOCOL_DSC:
            return "DSC";
        default:
            return "NONE";
        }
    }

    // Every field the same.
    bool SameAs(const CCommEntry& other) const
    {
        return m_byType == other.m_byType && m_wNumber == other.m_wNumber && m_dwBaud == other.m_dwBaud &&
               m_byReserved == other.m_byReserved && m_byProtocol == other.m_byProtocol;
    }

    uint8_t m_byType;   // COMM_TYPE_*
    uint16_t m_wNumber; // serial port number (1 or 2), or the TCP or UDP port
    uint32_t m_dwBaud;  // serial rate; COMM_BAUD_AUTO: the protocol's default
    uint8_t m_byReserved;
    uint8_t m_byProtocol; // COMM_PROTOCOL_*
};
