// The request and answer records of the module link's diagnostics, and the vocabulary they
// carry: device types, query ids and command words. Both records are plain values copied whole.
#pragma once

#include <cstdint>

// Device types.
#define SK4_TYPE_LOGIC_CARD 0u
#define SK4_TYPE_PANEL_CONTROLLER 1u
#define SK4_TYPE_MLC 2u
#define SK4_TYPE_VANTIX 3u // pixel-driver card (PLC)
#define SK4_TYPE_REPEATER 4u
#define SK4_TYPE_MODULE 5u
#define SK4_TYPE_ISAC 6u
#define SK4_DEVICE_TYPES 7u

// Query ids (data word 0 of a read request, answer word 5).
#define SK4_QUERY_STATIC 1u
#define SK4_QUERY_DYNAMIC 2u
#define SK4_QUERY_VARIOUS 3u
#define SK4_QUERY_CREATED 4u

// Command words (17-bit link words; bit 16 marks a control word).
#define SK4_CMD_READ 0x1BC07u
#define SK4_CMD_READ_REVERSE 0x1BC0Cu
#define SK4_CMD_WRITE 0x1BC0Au
#define SK4_CMD_WRITE_REVERSE 0x1BC0Eu

// The one-byte codes that open a node for configuration writes and close it again (the single
// data word of a write request). The link-logic model of the host board knows the same pair.
#define SK4_NODE_UNLOCK_CODE 0xA5u
#define SK4_NODE_LOCK_CODE 0x5Au

// Write-request data word 0: what the write sets.
#define SK4_WRITE_OUTPUT_MODULES 0x9Eu
#define SK4_WRITE_PIXELS 0x9Fu
#define SK4_WRITE_ISACS 0xA3u
#define SK4_WRITE_PANEL 0xC7u
#define SK4_WRITE_ISAC 0xB8u

#define SK4_TX_DATA_WORDS 20
#define SK4_RX_WORDS 305

// Answer words.
enum
{
    SK4_RX_COMMAND = 0,
    SK4_RX_TYPE = 1,
    SK4_RX_ADDRESS = 2,
    SK4_RX_FLAGS = 3,
    SK4_RX_SIZE = 4,
    SK4_RX_QUERY = 5,
    SK4_RX_DATA_COUNT = 8,
    SK4_RX_DATA = 9,
};
#define SK4_FLAG_READ_LOCKED 0x10u
#define SK4_FLAG_WRITE_LOCKED 0x20u

// Answer status.
#define SK4_RX_ANSWERED 0u
#define SK4_RX_NO_ANSWER 1u

struct Diagnostic_Packet_Tx
{
    uint32_t m_dwDebugLevel;
    uint32_t m_dwPort;
    uint32_t m_dwSpare; // always 0, not sent
    uint32_t m_dwCommand;
    uint32_t m_dwDeviceType;
    uint32_t m_dwAddress;
    uint32_t m_dwReserved; // always 0, sent
    uint32_t m_dwWordCount;
    uint32_t m_adwData[SK4_TX_DATA_WORDS];
};

struct Diagnostic_Packet_Rx
{
    uint16_t m_wDebugLevel;
    uint16_t m_wStatus;
    uint16_t m_wWordsRead;
    uint16_t m_wPort;
    uint16_t m_awWords[SK4_RX_WORDS];
};

inline bool Sk4IsReadCommand(uint32_t dwCommand)
{
    return dwCommand == SK4_CMD_READ || dwCommand == SK4_CMD_READ_REVERSE;
}

inline bool Sk4IsWriteCommand(uint32_t dwCommand)
{
    return dwCommand == SK4_CMD_WRITE || dwCommand == SK4_CMD_WRITE_REVERSE;
}
