// Intel HEX records read straight from a flash file's data, one record at a time, with the
// record checksum and the line end checked. Records count their data in bytes (record byte
// size 1) or in 3-byte units (record byte size 3, the translation tables). Every read stays
// inside the file: a record cut off by the end of the file is refused.
#pragma once

#include "mon_services.h"

#include <cstdint>

#pragma pack(push, 1)
struct HEX_RECORD
{
    uint8_t byLength; // data bytes, or 3-byte units with record byte size 3
    uint16_t wAddress;
    uint8_t byType;
    uint8_t abyData[768];
    uint8_t byChecksum; // as read
};
#pragma pack(pop)

#define HEX_TYPE_DATA 0u
#define HEX_TYPE_EOF 1u
#define HEX_TYPE_EXTENDED_SEGMENT 2u
#define HEX_TYPE_EXTENDED_LINEAR 4u
#define HEX_TYPE_START_LINEAR 5u
#define HEX_TYPE_HEADER 7u

class CIntelHexParser
{
  public:
    CIntelHexParser();
    virtual ~CIntelHexParser() {}

    // '0'-'9', 'A'-'F', 'a'-'f' give 0-15; any other character comes back unchanged.
    static uint8_t Char2Hex(uint8_t byChar);
    // Two characters, the first in the high byte, as one byte.
    static uint8_t ASCII2Hex(uint16_t wChars);
    // The byte at the position (two characters); the position moves on by 2. Past the end of
    // the file the byte is 0 and the record being read is refused.
    uint8_t GetFileHexByte(const tfshdr* pFile, uint32_t& rdwPosition);
    void SetRecordByteSize(uint8_t bySize) { m_byRecordByteSize = bySize == 3 ? 3 : 1; }
    uint8_t GetRecordByteSize() const { return m_byRecordByteSize; }

    // Reads the record at the position into m_Record: 0 read, 1 refused (the position stays
    // where reading stopped).
    uint8_t ReturnHexRecord(const tfshdr* pFile, uint32_t& rdwPosition);
    // The negated sum of the data words of every well-formed record of the type (16-bit words
    // with record byte size 1, 24-bit words with 3, high byte first).
    uint32_t CalcFileIntChecksum(const tfshdr* pFile, uint8_t byType);
    // Size and start address of the data records, with the base of the type-4 records.
    uint32_t CalcFileDataSize(const tfshdr* pFile);
    uint32_t CalcFileDataStartAddress(const tfshdr* pFile);

    // The bytes and size of a flash file's data.
    static const uint8_t* FileData(const tfshdr* pFile);
    static uint32_t FileSize(const tfshdr* pFile);

    // Console lines of refused records (the monitor's console) are printed when set.
    bool m_bReport;
    HEX_RECORD m_Record;
    uint8_t m_byRecordByteSize;

  private:
    bool m_bPastEnd;
    uint32_t DataBytes(uint8_t byType, uint8_t byLength) const;
};
