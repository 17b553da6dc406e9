// The Kest wire for the fuzz targets: frames built as a host builds them, and a lower layer that
// checks every frame the data link sends is whole (sync bytes, header checksum, a payload of
// the announced size with its checksum).
#pragma once

#include "fuzz_common.h"

#include "KestDataLinkLayer.h"
#include "Protocol.h"

#include <cstdint>
#include <vector>

namespace kestwire
{

// A data frame to the address: short when the payload fits 255 bytes, else long in units of the
// multiplier (the payload cut to 255 units and padded with zeros to whole units).
inline std::vector<uint8_t> DataFrame(uint8_t byAddress, uint8_t byTag, const uint8_t* pPayload,
                                      size_t nLength, uint8_t byMultiplier)
{
    const bool bLong = nLength > KEST_MAX_SHORT_PAYLOAD;
    const size_t nUnit = bLong ? (byMultiplier == 0 ? 1 : byMultiplier) : 1;
    if (nLength > 255 * nUnit)
        nLength = 255 * nUnit;
    const size_t nUnits = (nLength + nUnit - 1) / nUnit;
    std::vector<uint8_t> frame = {
        KEST_SYNC1, KEST_SYNC2, byAddress, static_cast<uint8_t>(nUnits),
        static_cast<uint8_t>((byTag << 4) | (bLong ? KEST_TYPE_LONG_DATA : KEST_TYPE_DATA))};
    uint8_t bySum = 0;
    for (uint8_t b : frame)
        bySum = static_cast<uint8_t>(bySum + b);
    frame.push_back(static_cast<uint8_t>(0 - bySum));
    if (nUnits == 0)
        return frame; // a frame without payload has no payload checksum either
    bySum = 0;
    for (size_t i = 0; i < nUnits * nUnit; ++i)
    {
        const uint8_t b = i < nLength ? pPayload[i] : 0;
        frame.push_back(b);
        bySum = static_cast<uint8_t>(bySum + b);
    }
    frame.push_back(static_cast<uint8_t>(0 - bySum));
    return frame;
}

class CheckedWire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        // FUZZ_TRACE=1 in the environment prints every frame sent, to follow an input.
        static const bool s_bTrace = getenv("FUZZ_TRACE") != nullptr;
        if (s_bTrace)
        {
            fprintf(stderr, "reply:");
            for (unsigned long i = 0; i < dwLength && i < 48; ++i)
                fprintf(stderr, " %02x", pData[i]);
            fprintf(stderr, dwLength > 48 ? " ... (%lu bytes)\n" : " (%lu bytes)\n", dwLength);
        }
        FUZZ_CHECK(dwLength >= KEST_HEADER_SIZE);
        FUZZ_CHECK(pData[0] == KEST_SYNC1 && pData[1] == KEST_SYNC2);
        uint8_t bySum = 0;
        for (int i = 0; i < KEST_HEADER_SIZE; ++i)
            bySum = static_cast<uint8_t>(bySum + pData[i]);
        FUZZ_CHECK(bySum == 0);
        ++m_nFrames;
        const unsigned long dwUnits = pData[3];
        if (dwUnits == 0)
        {
            FUZZ_CHECK(dwLength == KEST_HEADER_SIZE);
            return dwLength;
        }
        const unsigned long dwPayload =
            (pData[4] & 0x0F) == KEST_TYPE_LONG_REPLY ? dwUnits * m_byMultiplier : dwUnits;
        FUZZ_CHECK(dwLength == KEST_HEADER_SIZE + dwPayload + 1);
        bySum = 0;
        for (unsigned long i = 0; i <= dwPayload; ++i)
            bySum = static_cast<uint8_t>(bySum + pData[KEST_HEADER_SIZE + i]);
        FUZZ_CHECK(bySum == 0);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    uint8_t m_byMultiplier = 1;
    unsigned long m_nFrames = 0;
};

} // namespace kestwire
