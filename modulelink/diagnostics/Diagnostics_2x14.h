// Service tests of the 2x14 module interface from the console: the modules' type identifiers,
// their self-tests against the expected read-back words, the LED open-detect data plane by
// plane with the position of every failed pixel, and the display logic's intensity offset.
// Works directly on the display logic's service registers; keeps no state of its own.
#pragma once

#include <cstdint>

#define DL_2X14_SIGN_WIDTH 0xF040000Au
#define DL_2X14_SIGN_HEIGHT 0xF040000Cu
#define DL_2X14_COMMAND 0xF040001Cu
#define DL_2X14_OPERAND 0xF040001Eu
#define DL_2X14_START 0xF0400020u
#define DL_2X14_DATA 0xF0400022u
#define DL_2X14_IDENTIFY 0xF0400024u // read: identify result; write: intensity offset

#define X2X14_TYPE_8X8 4
#define X2X14_TYPE_8X16 8
#define X2X14_ROWS 8   // module rows the expected test words cover
#define X2X14_TESTS 15 // test codes
#define X2X14_PLANES 6

struct Coordinates
{
    uint8_t x;
    uint8_t y;
};

// Open-detect data: bit i is bit (i mod 16) of word i / 16.
struct Display_Pixels
{
    uint16_t* pwWords;
    uint32_t dwWords; // words the buffer holds
};

class CDiagnostics_2x14
{
  public:
    CDiagnostics_2x14() {}
    virtual ~CDiagnostics_2x14() {}

    // The module type (4: 8 x 8, 8: 8 x 16, 0: none or not known).
    uint8_t GetModule_ID(uint8_t byColumn, uint8_t byRow);
    // Runs test 0-14 on a module row; a higher test is refused (1).
    uint8_t GetModule_Test(uint8_t byColumn, uint8_t byRow, uint8_t byTest);
    // Bit t set for each test t whose read-back differs from the expected word. Rows beyond
    // the expected words are refused: every bit set.
    uint8_t Validate_Output(uint8_t byColumn, uint8_t byRow, uint8_t byType);
    // Reads one open-detect plane (0-5); a higher plane is refused (1).
    uint8_t GetModule_LOD(uint8_t byColumn, uint8_t byRow, uint8_t byPlane, uint8_t byType);
    // The data words of the indexes start up to, not including, stop; no more than the buffer
    // holds.
    uint32_t GetModule_Data(uint16_t wStart, uint16_t wStop, Display_Pixels* pPixels);
    uint32_t LUT_8x8(uint32_t dwBit, const Display_Pixels* pPixels, Coordinates* pAt, uint8_t byAcross);
    uint32_t LUT_8x16(uint32_t dwBit, const Display_Pixels* pPixels, Coordinates* pAt, uint8_t byAcross);
    // 0 done, 1 not done.
    uint8_t Selective_Pixel_Test(uint8_t byAcross, uint8_t byRow);
    void Pixel_Test();
    // 1 when the percentage is above 100 (nothing written).
    uint8_t Intensity_Offset_Modify(uint8_t byPercent, uint8_t byDebug);

  private:
    void Start(uint16_t wCommand, uint16_t wOperand, uint16_t wStart);
};
