// 2x14 module diagnostics.
#include "Diagnostics_2x14.h"

#include "board_bus.h"
#include "mon_services.h"
#include "tx_api.h"

#include <new>

namespace
{

// Drives module service tests by writing a command, an operand and a start word to the display
// logic, then reading results through an index and data register pair. The start register doubles
// as that index, so a run has to finish before its words are selected. The pixel tests identify
// the module type first, because it decides the tests, planes, buffer size and bit positions, and
// go on to open detection only when the row's read-back matches. The tests sleep while the
// hardware works, so they must run in a thread.
#define X2X14_START_COMMAND 0x2000u
#define X2X14_START_OPEN_DETECT 0x6000u
#define X2X14_SELECT_RESULT 0x11FFu
#define X2X14_IDENTIFY_CODE 0x40u
#define X2X14_COMMAND_TICKS 5
#define X2X14_TYPES 41

// Module types by identify result.
uint8_t ModuleType(uint8_t byResult)
{
    // Results 0 and 41 upwards give type 0. Whatever the switch below does not list counts as 8 x
    // 16: result 6 gives 4, result 7 gives 8.
    if (byResult == 0 || byResult >= X2X14_TYPES)
        return 0;
    switch (byResult)
    {
    case 6:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 28:
    case 29:
    case 30:
    case 31:
        return X2X14_TYPE_8X8;
    default:
        return X2X14_TYPE_8X16;
    }
}

// Six consecutive words per module row, indexed row * 6 + test: row 1, test 2 is entry 8, 0x0080.
// Only rows 0-7 and tests 0-5 exist here, so the row must be checked before indexing.
const uint16_t kExpected[X2X14_ROWS * 6] = {
    0x0001, 0x0008, 0x0002, 0x0010, 0x0004, 0x0020, 0x0040, 0x0101, 0x0080, 0x0102, 0x0100, 0x0104,
    0x0108, 0x0140, 0x0110, 0x0180, 0x0120, 0x0200, 0x0201, 0x0208, 0x0202, 0x0210, 0x0204, 0x0220,
    0x0240, 0x0400, 0x0280, 0x0401, 0x0300, 0x0402, 0x0404, 0x0420, 0x0408, 0x0440, 0x0410, 0x0480,
    0x0500, 0x0801, 0x0600, 0x0802, 0x0800, 0x0804, 0x0808, 0x0840, 0x0810, 0x0880, 0x0820, 0x0900,
};

const char* const kPlaneNames[X2X14_PLANES] = {"Red0", "Red1", "Green0", "Green1", "Blue0", "Blue1"};

// Test 0 becomes 8 and test 14 becomes 120, which fits the low byte of the command word next to
// the row in the high byte.
uint8_t TestCode(uint8_t byTest)
{
    return static_cast<uint8_t>(8u * (byTest + 1u));
}

// Planes 0-5 give 8 to 48, the same codes as tests 0-5; the start word passed to Start tells the
// two kinds of run apart.
uint8_t PlaneCode(uint8_t byPlane)
{
    return static_cast<uint8_t>(8u * (byPlane + 1u));
}

// Bit 20 is bit 4 of word 1. A null descriptor or a bit beyond the buffer reads as clear, so it is
// never reported as a failed pixel; pwWords itself must be valid.
bool BitSet(const Display_Pixels* pPixels, uint32_t dwBit)
{
    const uint32_t dwWord = dwBit / 16;
    return pPixels != nullptr && dwWord < pPixels->dwWords && ((pPixels->pwWords[dwWord] >> (dwBit % 16)) & 1u) != 0;
}

const char kNotSupported[] = "Mod Type not supported.. Test not performed\n\r";

} // namespace

// The start word is written last, when command and operand are already in place. The closing 0
// ends the run and leaves the register free to serve as the read index.
void CDiagnostics_2x14::Start(uint16_t wCommand, uint16_t wOperand, uint16_t wStart)
{
    bus_write16(DL_2X14_COMMAND, wCommand);
    bus_write16(DL_2X14_OPERAND, wOperand);
    bus_write16(DL_2X14_START, wStart);
    tx_thread_sleep(X2X14_COMMAND_TICKS);
    bus_write16(DL_2X14_START, 0);
}

// The result arrives in the high byte of the identify register and is read after Start has waited
// for the command.
uint8_t CDiagnostics_2x14::GetModule_ID(uint8_t byColumn, uint8_t byRow)
{
    Start(static_cast<uint16_t>((byRow << 8) | X2X14_IDENTIFY_CODE), byColumn, X2X14_START_COMMAND);
    return ModuleType(static_cast<uint8_t>(bus_read16(DL_2X14_IDENTIFY) >> 8));
}

// The type placed in the operand is that of the module at column 1, row 0, not of the one under
// test. Finding it costs a second Start, so a test sleeps for about 10 ticks.
uint8_t CDiagnostics_2x14::GetModule_Test(uint8_t byColumn, uint8_t byRow, uint8_t byTest)
{
    if (byTest >= X2X14_TESTS)
        return 1;
    const uint8_t byType = GetModule_ID(1, 0);
    Start(static_cast<uint16_t>((byRow << 8) | TestCode(byTest)), static_cast<uint16_t>((byType << 8) | byColumn),
          X2X14_START_COMMAND);
    return 0;
}

// byType only selects which tests run: 8 x 8 takes tests 0, 2 and 4, any other value all six.
// Mismatches in tests 0 and 2 give the mask 0x05.
uint8_t CDiagnostics_2x14::Validate_Output(uint8_t byColumn, uint8_t byRow, uint8_t byType)
{
    if (byRow >= X2X14_ROWS)
        return 0xFF;
    static const uint8_t k8x8Tests[] = {0, 2, 4};
    static const uint8_t kAllTests[] = {0, 1, 2, 3, 4, 5};
    const uint8_t* pTests = byType == X2X14_TYPE_8X8 ? k8x8Tests : kAllTests;
    const int nTests = byType == X2X14_TYPE_8X8 ? 3 : 6;
    uint8_t byMask = 0;
    for (int i = 0; i < nTests; i++)
    {
        const uint8_t byTest = pTests[i];
        GetModule_Test(byColumn, byRow, byTest);
        // GetModule_Test leaves this register at 0, so the result word has to be selected again
        // before the data register is read.
        bus_write16(DL_2X14_START, X2X14_SELECT_RESULT);
        const uint16_t wRead = bus_read16(DL_2X14_DATA);
        const uint16_t wExpected = kExpected[byRow * 6 + byTest];
        if (wRead != wExpected)
        {
            byMask = static_cast<uint8_t>(byMask | (1u << byTest));
            mon_printf("Test: %01x Data: %04x Expected: %04x\n\r", byTest, wRead, wExpected);
        }
    }
    return byMask;
}

// Starts the detection and waits; the words stay in the hardware, and the caller fetches them with
// GetModule_Data before it starts the next plane.
uint8_t CDiagnostics_2x14::GetModule_LOD(uint8_t byColumn, uint8_t byRow, uint8_t byPlane, uint8_t byType)
{
    if (byPlane >= X2X14_PLANES)
        return 1;
    Start(static_cast<uint16_t>((byRow << 8) | PlaneCode(byPlane)), static_cast<uint16_t>((byType << 8) | byColumn),
          X2X14_START_OPEN_DETECT);
    return 0;
}

uint32_t CDiagnostics_2x14::GetModule_Data(uint16_t wStart, uint16_t wStop, Display_Pixels* pPixels)
{
    if (pPixels == nullptr || pPixels->pwWords == nullptr)
        return 0;
    // i is the hardware index and n the buffer position, so the word at wStart lands in
    // pwWords[0]. The index must be written before each read.
    for (uint32_t i = wStart, n = 0; i < wStop && n < pPixels->dwWords; i++, n++)
    {
        bus_write16(DL_2X14_START, static_cast<uint16_t>(i));
        pPixels->pwWords[n] = bus_read16(DL_2X14_DATA);
    }
    return 0;
}

// A module takes 64 bits, and module 0 lies at the right edge with its first bits in the bottom
// row. With 4 modules across, bit 70 is module 1, k = 6: x = 31 - (8 + 6) = 17, y = 7.
uint32_t CDiagnostics_2x14::LUT_8x8(uint32_t dwBit, const Display_Pixels* pPixels, Coordinates* pAt, uint8_t byAcross)
{
    const uint32_t k = dwBit % 64, dwModule = dwBit / 64;
    if (pAt != nullptr)
    {
        pAt->x = static_cast<uint8_t>(byAcross * 8u - 1u - (dwModule * 8u + k % 8u));
        pAt->y = static_cast<uint8_t>(7u - k / 8u);
    }
    return BitSet(pPixels, dwBit) ? 1 : 0;
}

// A module takes 128 bits, the second 64 lying 8 columns further left. With 2 modules across, bit
// 70 maps to x = 31 - 14 = 17, y = 7. y stays within 0-7; the caller adds the offset for the lower
// half.
uint32_t CDiagnostics_2x14::LUT_8x16(uint32_t dwBit, const Display_Pixels* pPixels, Coordinates* pAt, uint8_t byAcross)
{
    const uint32_t k = dwBit % 128, dwModule = dwBit / 128;
    if (pAt != nullptr)
    {
        const uint32_t dwMapX = k < 64 ? k % 8u : 8u + k % 8u;
        pAt->x = static_cast<uint8_t>(byAcross * 16u - 1u - (dwModule * 16u + dwMapX));
        pAt->y = static_cast<uint8_t>(7u - (k % 64u) / 8u);
    }
    return BitSet(pPixels, dwBit) ? 1 : 0;
}

uint8_t CDiagnostics_2x14::Selective_Pixel_Test(uint8_t byAcross, uint8_t byRow)
{
    const uint8_t byType = GetModule_ID(1, 0);
    if (Validate_Output(byAcross, byRow, byType) != 0)
    {
        mon_printf("Mod Not Connected Row: %d\n\r", byRow);
        return 1;
    }
    if (byType != X2X14_TYPE_8X8 && byType != X2X14_TYPE_8X16)
    {
        mon_printf(kNotSupported);
        return 1;
    }
    const bool b8x8 = byType == X2X14_TYPE_8X8;
    // An 8 x 8 module fills 64 bits, or 4 words, per plane and an 8 x 16 module 128 bits, or 8
    // words.
    const uint32_t dwWords = static_cast<uint32_t>(byAcross) * (b8x8 ? 4u : 8u);
    Display_Pixels pixels{new (std::nothrow) uint16_t[dwWords + 1](), dwWords};
    if (pixels.pwWords == nullptr)
        return 1;
    for (uint8_t byPlane = 0; byPlane < X2X14_PLANES; byPlane++)
    {
        if (b8x8 && (byPlane & 1) != 0)
            continue;
        GetModule_LOD(byAcross, byRow, byPlane, byType);
        GetModule_Data(0, static_cast<uint16_t>(dwWords), &pixels);
        for (uint32_t i = 0; i < dwWords * 16; i++)
        {
            Coordinates at{};
            if ((b8x8 ? LUT_8x8(i, &pixels, &at, byAcross) : LUT_8x16(i, &pixels, &at, byAcross)) == 0)
                continue;
            // On 8 x 16 modules the odd planes hold the lower 8 pixel rows: module row 1, odd
            // plane, at.y 7 gives 7 + 16 + 8 = 31.
            const int y = b8x8 ? at.y + byRow * 8 : at.y + byRow * 16 + ((byPlane & 1) != 0 ? 8 : 0);
            mon_printf("%s: %d,%d \n\r", kPlaneNames[byPlane], at.x, y);
        }
    }
    delete[] pixels.pwWords;
    return 0;
}

// Only whole modules are tested, as the divisions drop any remainder: a height of 64 and a width
// of 96 with 8 x 16 modules gives 4 rows of 6.
void CDiagnostics_2x14::Pixel_Test()
{
    const uint16_t wHeight = bus_read16(DL_2X14_SIGN_HEIGHT);
    const uint16_t wWidth = bus_read16(DL_2X14_SIGN_WIDTH);
    const uint8_t byType = GetModule_ID(1, 0);
    if (byType == X2X14_TYPE_8X8)
    {
        for (uint32_t r = 0; r < wHeight / 8u; r++)
            Selective_Pixel_Test(static_cast<uint8_t>(wWidth / 8u), static_cast<uint8_t>(r));
    }
    else if (byType == X2X14_TYPE_8X16)
    {
        for (uint32_t r = 0; r < wHeight / 16u; r++)
            Selective_Pixel_Test(static_cast<uint8_t>(wWidth / 16u), static_cast<uint8_t>(r));
    }
    else
        mon_printf(kNotSupported);
}

uint8_t CDiagnostics_2x14::Intensity_Offset_Modify(uint8_t byPercent, uint8_t byDebug)
{
    if (byPercent > 100)
    {
        if (byDebug > 0)
            mon_printf("Outside Bounds (0-100)\n\r");
        return 1;
    }
    // Scales 0-100 to 0-255, rounding down: 50 gives 127, 100 gives 255. The write goes to the
    // address from which GetModule_ID reads its result.
    const uint16_t wValue = static_cast<uint16_t>(byPercent * 255u / 100u);
    if (byDebug > 1)
        mon_printf("Value: %d\n\r", wValue);
    bus_write16(DL_2X14_IDENTIFY, wValue);
    return 0;
}
