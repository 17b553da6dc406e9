// The module link's gamma table: computed, or loaded from an Intel HEX file in flash.
#include "Gamma.h"

#include "IntelHexParser.h"
#include "board_bus.h"
#include "mon_services.h"

#include <cmath>
#include <cstring>

namespace
{

// Record types of an Intel HEX file.
constexpr uint8_t kRecordData = 0;
constexpr uint8_t kRecordEnd = 1;
constexpr uint8_t kRecordSegment = 2;     // extended segment address: base = value << 4
constexpr uint8_t kRecordLinear = 4;      // extended linear address: base = value << 16
constexpr uint8_t kRecordStartLinear = 5; // start address, nothing to place

// External bus controller bank 6, where the link logic's window sits.
const uint32_t kEbcAddress = 0x12;
const uint32_t kEbcData = 0x13;

struct GammaLine
{
    char szLine[GAMMA_LINE_SIZE + 1];
    int nLength; // characters before the carriage return
    uint8_t byCount;
    uint16_t wAddress;
    uint8_t byType;
    uint8_t byChecksum;
};

uint8_t HexPair(const char* p)
{
    return static_cast<uint8_t>((CGamma::Char2Hex(static_cast<uint8_t>(p[0])) << 4) |
                                CGamma::Char2Hex(static_cast<uint8_t>(p[1])));
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

unsigned char CGamma::Char2Hex(unsigned char byChar)
{
    return CIntelHexParser::Char2Hex(byChar);
}

void CGamma::ComputeTable(float fGamma, uint16_t* pwEntries)
{
    for (int i = 0; i < GAMMA_ENTRIES; ++i)
    {
        const float fRatio = static_cast<float>(i) / 255.0f;
        const double dValue = pow(static_cast<double>(fRatio), static_cast<double>(fGamma)) * 65535.0;
        pwEntries[i] = static_cast<uint16_t>(static_cast<uint32_t>(dValue));
    }
}

int CGamma::SendGammaTableArray(float fGamma, unsigned char byDebug)
{
    if (byDebug >= 2)
        mon_printf("Gamma:%.f\n\r", static_cast<double>(fGamma));
    if (!(fGamma >= 0.0f && fGamma <= 4.0f))
    {
        if (byDebug >= 1)
            mon_printf("Invalid Gamma Value\n\r");
        return GAMMA_REFUSED;
    }
    uint16_t awEntries[GAMMA_ENTRIES];
    ComputeTable(fGamma, awEntries);
    if (byDebug >= 3)
        for (int i = 0; i < GAMMA_ENTRIES; ++i)
            mon_printf("C[%d]:%08x\n\r", i, awEntries[i]);
    bus_write32(SK4_LINK_CONTROL, SK4_LOAD_GAMMA);
    for (int i = 0; i < GAMMA_ENTRIES; ++i)
        bus_write32(SK4_GAMMA_DATA, awEntries[i]);
    bus_write32(SK4_LINK_CONTROL, SK4_LOAD_DONE);
    return 0;
}

unsigned char CGamma::CalcHexFileChecksum(const char* pChars, int nChars, unsigned char byDebug)
{
    uint8_t bySum = 0;
    for (int i = 0; i + 1 < nChars; i += 2)
    {
        const uint8_t byByte = HexPair(pChars + i);
        if (byDebug >= 4)
            mon_printf("C:%x  ", byByte);
        bySum = static_cast<uint8_t>(bySum + byByte);
    }
    const uint8_t byResult = static_cast<uint8_t>(0 - bySum);
    if (byDebug >= 4)
        mon_printf("Calc Checksum:%02x\n\r", byResult);
    return byResult;
}

namespace
{

// Reads the line at the position: characters up to the carriage return (at most the buffer),
// then the line feed. False for a line without its carriage return and line feed, a line
// longer than the buffer, or one too short or not hex.
bool ReadGammaLine(const uint8_t* pData, uint32_t dwSize, uint32_t& rdwPosition, GammaLine& rLine)
{
    int n = 0;
    while (rdwPosition < dwSize && pData[rdwPosition] != '\r')
    {
        if (n >= GAMMA_LINE_SIZE - 1)
            return false;
        rLine.szLine[n++] = static_cast<char>(pData[rdwPosition++]);
    }
    if (rdwPosition + 1 >= dwSize || pData[rdwPosition] != '\r' || pData[rdwPosition + 1] != '\n')
        return false;
    rdwPosition += 2;
    rLine.szLine[n] = '\0';
    rLine.nLength = n;
    if (n < 11 || rLine.szLine[0] != ':' || (n - 1) % 2 != 0)
        return false;
    for (int i = 1; i < n; ++i)
        if (!IsHexDigit(rLine.szLine[i]))
            return false;
    rLine.byCount = HexPair(rLine.szLine + 1);
    rLine.wAddress = static_cast<uint16_t>((HexPair(rLine.szLine + 3) << 8) | HexPair(rLine.szLine + 5));
    rLine.byType = HexPair(rLine.szLine + 7);
    rLine.byChecksum = HexPair(rLine.szLine + n - 2);
    return true;
}

} // namespace

namespace
{

// Walks the records of a gamma file, checking each line, and hands every data byte with its
// address (the record's, plus the base of the extended segment and linear address records, as
// Intel HEX readers place it) to onByte, which may refuse it (false). GAMMA_FILE_LOADED when the
// file is well formed up to its end record.
template <typename OnByte>
int WalkGammaFile(CGamma& rGamma, const uint8_t* pData, uint32_t dwSize, unsigned char byDebug, OnByte onByte)
{
    uint32_t dwBase = 0;
    uint32_t dwPosition = 0;
    while (dwPosition < dwSize)
    {
        GammaLine line;
        if (!ReadGammaLine(pData, dwSize, dwPosition, line))
        {
            if (byDebug >= 1)
                mon_printf("Hex File Checksum Error\n\r");
            return GAMMA_FILE_CHECKSUM;
        }
        if (byDebug >= 2)
            mon_printf("Count:%d,Type:%d,Checksum:0x%02x\n\r", line.byCount, line.byType, line.byChecksum);
        const int nBefore = line.nLength - 3; // characters from position 1 up to the checksum
        if (rGamma.CalcHexFileChecksum(line.szLine + 1, nBefore, byDebug) != line.byChecksum ||
            nBefore != 8 + 2 * line.byCount)
        {
            if (byDebug >= 1)
                mon_printf("Hex File Checksum Error\n\r");
            return GAMMA_FILE_CHECKSUM;
        }
        const char* pBytes = line.szLine + 9;
        switch (line.byType)
        {
        case kRecordData:
            if (byDebug >= 2)
                mon_printf("Data Record\n\r");
            for (uint32_t k = 0; k < line.byCount; ++k)
                if (!onByte(static_cast<uint64_t>(dwBase) + line.wAddress + k, HexPair(pBytes + 2 * k)))
                    return GAMMA_FILE_CHECKSUM;
            break;
        case kRecordEnd:
            if (byDebug >= 2)
                mon_printf("EOF Record\n\r");
            return GAMMA_FILE_LOADED;
        case kRecordSegment:
        case kRecordLinear:
        {
            if (line.byCount != 2)
            {
                if (byDebug >= 1)
                    mon_printf("Hex File Checksum Error\n\r");
                return GAMMA_FILE_CHECKSUM;
            }
            const uint32_t dwValue = static_cast<uint32_t>(HexPair(pBytes) << 8 | HexPair(pBytes + 2));
            dwBase = line.byType == kRecordSegment ? dwValue << 4 : dwValue << 16;
            break;
        }
        case kRecordStartLinear:
            if (byDebug >= 2)
                mon_printf("Header\n\r");
            break;
        default:
            if (byDebug >= 2)
                mon_printf("Unsupported Record\n\r");
            break;
        }
    }
    if (byDebug >= 1)
        mon_printf("No EOF\n\r");
    return GAMMA_FILE_NO_EOF;
}

} // namespace

int CGamma::SendGammaTableFile(const char* pszName, unsigned char byDebug)
{
    mon_setdcr(kEbcAddress, 6);
    mon_setdcr(kEbcData, 0xF051C000u);
    mon_setdcr(kEbcAddress, 0x16);
    mon_setdcr(kEbcData, 0x048D5280u);

    const tfshdr* pFile = pszName != nullptr ? mon_tfsstat(pszName) : nullptr;
    if (pFile == nullptr)
    {
        if (byDebug >= 1)
            mon_printf("Unable To Find File\n\r");
        return GAMMA_FILE_NOT_FOUND;
    }
    const uint8_t* pData = CIntelHexParser::FileData(pFile);
    const uint32_t dwSize = CIntelHexParser::FileSize(pFile);
    if (byDebug >= 2)
        mon_printf("Opened:%s\t\tFile Size:%d\n\r", pszName, static_cast<int>(dwSize));

    // First the whole file is checked: every line well formed with its checksum and an end
    // record; the lowest address it gives is the table's first byte. Then every data byte is
    // placed by its address from there, inside the table and given once, and the whole table
    // must be given. Only then is the table written, so a refused file leaves the table as it was.
    uint64_t qwLowest = UINT64_MAX;
    int nResult = WalkGammaFile(*this, pData, dwSize, byDebug,
                                [&qwLowest](uint64_t qwAddress, uint8_t)
                                {
                                    if (qwAddress < qwLowest)
                                        qwLowest = qwAddress;
                                    return true;
                                });
    if (nResult != GAMMA_FILE_LOADED)
        return nResult;
    uint8_t abTable[GAMMA_ENTRIES * 2];
    bool abGiven[GAMMA_ENTRIES * 2] = {};
    uint32_t dwGiven = 0;
    nResult = WalkGammaFile(*this, pData, dwSize, 0,
                            [&](uint64_t qwAddress, uint8_t byValue)
                            {
                                const uint64_t qwAt = qwAddress - qwLowest;
                                if (qwAt >= sizeof abTable || abGiven[qwAt])
                                {
                                    if (byDebug >= 1)
                                        mon_printf("Gamma Record Outside The Table\n\r");
                                    return false;
                                }
                                abTable[qwAt] = byValue;
                                abGiven[qwAt] = true;
                                ++dwGiven;
                                return true;
                            });
    if (nResult != GAMMA_FILE_LOADED)
        return nResult;
    if (dwGiven != sizeof abTable)
    {
        if (byDebug >= 1)
            mon_printf("Gamma Table Incomplete\n\r");
        return GAMMA_FILE_CHECKSUM;
    }

    bus_write32(SK4_LINK_CONTROL, SK4_LOAD_GAMMA);
    for (int i = 0; i < GAMMA_ENTRIES; ++i)
    {
        const uint32_t dwEntry = static_cast<uint32_t>(abTable[2 * i] << 8 | abTable[2 * i + 1]);
        if (byDebug >= 3)
            mon_printf("[%d]:0x%08x ", i, dwEntry);
        bus_write32(SK4_GAMMA_DATA, dwEntry);
    }
    bus_write32(SK4_LINK_CONTROL, SK4_LOAD_DONE);
    return GAMMA_FILE_LOADED;
}
