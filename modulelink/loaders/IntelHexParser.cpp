// Intel HEX records from flash files, read in place.
#include "IntelHexParser.h"

#include "hex_digit.h"

#include <cstring>

// Decodes a hex text file record by record: character pairs become bytes, a record collects in
// m_Record, and a position held by the caller moves through the file. ReturnHexRecord does the
// checking, and the whole-file scans call it in a loop, passing over what it refuses. The scans
// overwrite m_Record, so a record still needed must be copied first. The record byte size must be
// set before reading, as it decides how many bytes a record spans.
CIntelHexParser::CIntelHexParser() : m_bReport(true), m_Record{}, m_byRecordByteSize(1), m_bPastEnd(false) {}

uint8_t CIntelHexParser::Char2Hex(uint8_t byChar)
{
    const int n = HexDigitValue(byChar);
    return n < 0 ? byChar : static_cast<uint8_t>(n);
}

uint8_t CIntelHexParser::ASCII2Hex(uint16_t wChars)
{
    // The characters "A5" arrive as 0x4135 and give (0xA << 4) | 5 = 0xA5.
    return static_cast<uint8_t>((Char2Hex(static_cast<uint8_t>(wChars >> 8)) << 4) |
                                Char2Hex(static_cast<uint8_t>(wChars & 0xFF)));
}

const uint8_t* CIntelHexParser::FileData(const tfshdr* pFile)
{
    return tfshdr_data(pFile);
}

uint32_t CIntelHexParser::FileSize(const tfshdr* pFile)
{
    const int32_t lSize = tfshdr_datalen(pFile);
    // A negative length counts as an empty file; cast directly, it would become a huge size that
    // passes the bounds tests.
    return lSize > 0 ? static_cast<uint32_t>(lSize) : 0;
}

uint8_t CIntelHexParser::GetFileHexByte(const tfshdr* pFile, uint32_t& rdwPosition)
{
    const uint32_t dwSize = FileSize(pFile);
    // The first test keeps the subtraction from wrapping. A single leftover character also counts
    // as past the end.
    if (rdwPosition >= dwSize || dwSize - rdwPosition < 2)
    {
        m_bPastEnd = true;
        rdwPosition = dwSize;
        return 0;
    }
    const uint8_t* p = FileData(pFile) + rdwPosition;
    rdwPosition += 2;
    return ASCII2Hex(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

uint32_t CIntelHexParser::DataBytes(uint8_t byType, uint8_t byLength) const
{
    // Only these types count in units: with record byte size 3, a data record of length 2 holds 6
    // bytes, a type-4 record of length 2 still 2. The largest case, 255 * 3 = 765, fits abyData.
    if (byType == HEX_TYPE_DATA || byType == HEX_TYPE_EOF || byType == HEX_TYPE_START_LINEAR ||
        byType == HEX_TYPE_HEADER)
        return static_cast<uint32_t>(byLength) * m_byRecordByteSize;
    return byLength;
}

uint8_t CIntelHexParser::ReturnHexRecord(const tfshdr* pFile, uint32_t& rdwPosition)
{
    // Bytes the record does not fill stay 0xFF; SendPass relies on this to pad a short last word.
    memset(&m_Record, 0xFF, sizeof m_Record);
    m_bPastEnd = false;
    const uint32_t dwSize = FileSize(pFile);
    const uint8_t* pData = FileData(pFile);
    if (rdwPosition >= dwSize || pData[rdwPosition] != ':')
    {
        // Stepping one character guarantees progress, so a scanning loop reaches the next ':' or
        // the end.
        if (rdwPosition < dwSize)
            rdwPosition++;
        if (m_bReport)
            mon_printf(" : not present\n\r");
        return 1;
    }
    rdwPosition++;
    m_Record.byLength = GetFileHexByte(pFile, rdwPosition);
    const uint8_t byHigh = GetFileHexByte(pFile, rdwPosition);
    const uint8_t byLow = GetFileHexByte(pFile, rdwPosition);
    m_Record.wAddress = static_cast<uint16_t>((byHigh << 8) | byLow);
    m_Record.byType = GetFileHexByte(pFile, rdwPosition);
    // Kept modulo 256: length 0, address 0 and type 1 give 0 - 1 = 0xFF, the checksum expected of
    // that end record.
    uint8_t byCalc = static_cast<uint8_t>(0 - (m_Record.byLength + byHigh + byLow + m_Record.byType));

    const uint32_t dwBytes = DataBytes(m_Record.byType, m_Record.byLength);
    for (uint32_t i = 0; i < dwBytes && !m_bPastEnd; ++i)
    {
        m_Record.abyData[i] = GetFileHexByte(pFile, rdwPosition);
        byCalc = static_cast<uint8_t>(byCalc - m_Record.abyData[i]);
    }
    m_Record.byChecksum = GetFileHexByte(pFile, rdwPosition);
    // Tested before the checksum, because the zeros returned past the end can match: a lone ':'
    // would read as all zeros with checksum 0.
    if (m_bPastEnd)
    {
        if (m_bReport)
            mon_printf("Record runs past the end of the file\n\r");
        return 1;
    }
    if (m_Record.byChecksum != byCalc)
    {
        if (m_bReport)
            mon_printf("Record Checksum Exp: %02x Calc: %02x\n\r", m_Record.byChecksum, byCalc);
        return 1;
    }
    // The carriage return is required even after the last record; the line feed after it is
    // optional.
    if (rdwPosition >= dwSize || pData[rdwPosition] != '\r')
    {
        if (m_bReport)
        {
            mon_printf("No new line at end of record\n\r");
            mon_printf("Length: %x Addr: %x Type: %x\n\r", m_Record.byLength, m_Record.wAddress, m_Record.byType);
        }
        return 1;
    }
    rdwPosition++;
    if (rdwPosition < dwSize && pData[rdwPosition] == '\n')
        rdwPosition++;
    return 0;
}

uint32_t CIntelHexParser::CalcFileIntChecksum(const tfshdr* pFile, uint8_t byType)
{
    const uint32_t dwSize = FileSize(pFile);
    const bool bReport = m_bReport;
    m_bReport = false; // the loaders report the refused records on their own pass
    uint32_t dwSum = 0;
    uint32_t dwPosition = 0;
    while (dwPosition < dwSize)
    {
        if (ReturnHexRecord(pFile, dwPosition) != 0 || m_Record.byType != byType)
            continue;
        const uint32_t dwBytes = DataBytes(m_Record.byType, m_Record.byLength);
        const uint32_t dwUnit = m_byRecordByteSize == 3 ? 3 : 2;
        // Bytes left over after the last whole word are not summed.
        for (uint32_t i = 0; i + dwUnit <= dwBytes; i += dwUnit)
        {
            uint32_t dwWord = 0;
            for (uint32_t k = 0; k < dwUnit; ++k)
                dwWord = (dwWord << 8) | m_Record.abyData[i + k];
            // Subtracting wraps modulo 2^32: the words 0x1234 and 0x0001 give 0xFFFFEDCB.
            dwSum -= dwWord;
        }
    }
    m_bReport = bReport;
    return dwSum;
}

uint32_t CIntelHexParser::CalcFileDataSize(const tfshdr* pFile)
{
    const uint32_t dwSize = FileSize(pFile);
    uint32_t dwBase = 0, dwPosition = 0, dwFirst = 0, dwEnd = 0;
    bool bAny = false;
    while (dwPosition < dwSize)
    {
        if (ReturnHexRecord(pFile, dwPosition) != 0)
            continue;
        if (m_Record.byType == HEX_TYPE_EXTENDED_LINEAR)
            dwBase = static_cast<uint32_t>((m_Record.abyData[1] << 8) | m_Record.abyData[0]) << 4;
        else if (m_Record.byType == HEX_TYPE_DATA)
        {
            const uint32_t dwStart = dwBase + m_Record.wAddress;
            if (!bAny)
                dwFirst = dwStart;
            bAny = true;
            dwEnd = dwStart + m_Record.byLength;
        }
    }
    // The span follows file order and includes gaps: with record byte size 1 and no base, a first
    // record at 0x0100 and a last one of 16 bytes at 0x0200 give 0x110.
    return bAny ? dwEnd - dwFirst : 0;
}

uint32_t CIntelHexParser::CalcFileDataStartAddress(const tfshdr* pFile)
{
    const uint32_t dwSize = FileSize(pFile);
    uint32_t dwBase = 0, dwPosition = 0;
    while (dwPosition < dwSize)
    {
        if (ReturnHexRecord(pFile, dwPosition) != 0)
            continue;
        if (m_Record.byType == HEX_TYPE_EXTENDED_LINEAR)
            dwBase = static_cast<uint32_t>((m_Record.abyData[1] << 8) | m_Record.abyData[0]) << 4;
        else if (m_Record.byType == HEX_TYPE_DATA)
            return dwBase + m_Record.wAddress;
    }
    // No data record gives 0, the same result as data starting at address 0.
    return 0;
}
