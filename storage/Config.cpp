// The configuration record's factory defaults and the big-endian access to its two hardware
// blocks.
#include "Config.h"

#include "byte_order.h"

#include <cstring>

// Builds a configuration record that is usable before a file has been read. The CConfig
// constructor sets the plain fields, then each of its three blocks fills itself. The two hardware
// blocks are byte arrays: their defaults are cleared first and then stored by offset through the
// setters, which put the high byte first, so a block's bytes do not depend on the processor's own
// order.
uint16_t LOGIC_CONFIG_BLOCK::Get16(uint32_t off) const
{
    return off + 2 <= kSize ? get_be16(m_byData + off) : 0;
}

uint32_t LOGIC_CONFIG_BLOCK::Get32(uint32_t off) const
{
    return off + 4 <= kSize ? get_be32(m_byData + off) : 0;
}

void LOGIC_CONFIG_BLOCK::Set8(uint32_t off, uint8_t v)
{
    if (off < kSize)
        m_byData[off] = v;
}

void LOGIC_CONFIG_BLOCK::Set16(uint32_t off, uint16_t v)
{
    if (off + 2 <= kSize)
        put_be16(m_byData + off, v);
}

void LOGIC_CONFIG_BLOCK::Set32(uint32_t off, uint32_t v)
{
    if (off + 4 <= kSize)
        put_be32(m_byData + off, v);
}

void LOGIC_REGISTER_BLOCK::SetDefaults()
{
    memset(m_byData, 0, sizeof m_byData);
    Set16(kPktSize, 13);
    // The four letters become one big-endian number and go back the same way, so the block holds
    // "Turv" in reading order from offset 2.
    Set32(kTurvoId, get_be32("Turv"));
    Set16(kSignMask, 1);
    Set16(kWPerLine, 1650);
    Set16(kLPerFrame, 750);
    Set32(kWFreq, 3578791019u);
    Set16(kAh, 720);
    Set16(kAw, 1280);
    Set8(kPrev, 2);
    Set8(kPrev + 1, 0);
    Set16(kFal, 26);
    Set16(24, 60); // not part of the configuration file
}

void _Turvo4_SIGN_CONFIG::SetDefaults()
{
    memset(m_byData, 0, sizeof m_byData);
    Set16(kPktSize, 1023);
    Set16(kXRows, 480);
    Set16(kYCols, 640);
    Set8(kCTech, 11);
    Set16(kYStart, 26);
    Set16(kXStart, 1);
    Set16(kLMult, 1);
    Set8(15, 1);
    Set8(kModuleEnableA, 0x0F);
    Set8(17, 2);
    Set8(kModuleEnableB, 0);
    Set8(19, 2);
    Set16(kLinkBpp, 24);
    Set16(kModuleCount, 1);
    for (uint32_t i = 0; i < kMaxModules; i++)
    {
        // The first four modules, those of enable mask 0x0F, get 3 bytes and gamma 28, which is
        // 2.8; the others get 0 and 1.0.
        Set8(kModuleBytes + i, i < 4 ? 3 : 0);
        Set8(kModuleGamma + i, i < 4 ? 28 : 10);
    }
    Set16(58, 480);
    Set16(60, 640);
    for (uint32_t i = 0; i < 9; i++)
        Set16(kColorMatrix + 2 * i, (i % 4 == 0) ? 32767 : 0); // the diagonal: ccrr, ccgg, ccbb
    Set16(kDdCount, 1);
    const uint32_t dd = DdOffset(0);
    Set16(dd + kDdH, 176);
    Set16(dd + kDdW, 624);
    // The heights add up to the record's 176 rows, and the widths below, 320 + 304, to its 624
    // columns.
    const uint8_t rows[] = {64, 16, 64, 32};
    for (uint32_t i = 0; i < sizeof rows; i++)
        Set8(dd + kDdRowHeights + i, rows[i]);
    Set16(dd + kDdColWidths, 320);
    Set16(dd + kDdColWidths + 2, 304);
}

void _SRNK4_SIGN_CONFIG::SetDefaults()
{
    for (int i = 0; i < 9; i++)
        m_wColorMatrix[i] = (i % 4 == 0) ? 32767 : 0;
    memset(m_szGammaTable, 0, sizeof m_szGammaTable);
    memset(m_szTranslationTable, 0, sizeof m_szTranslationTable);
    m_byInterleaveControl = 0;
    m_dwInterleaveMaskHigh = 0;
    m_dwInterleaveMaskLow = 0;
}

CConfig::CConfig()
    : m_dwRows(64), m_dwCols(256), m_byColorType(7), m_byBitsPerPixel(24), m_wGamma(250), m_dwModuleRows(16),
      m_dwModuleCols(16), m_byDataKey(1), m_wPP(6), m_dwDSN(0), m_dwCSN(0), m_dwACSN(0)
{
    memset(m_szDisplayName, 0, sizeof m_szDisplayName);
    // One byte less than the field is copied, so the last zero of the clearing stays as
    // terminator.
    strncpy(m_szDisplayName, CONFIG_FACTORY_DISPLAY_NAME, sizeof m_szDisplayName - 1);
    memset(m_szACMan, 0, sizeof m_szACMan);
    m_LogicRegisters.SetDefaults();
    m_TurvoConfig.SetDefaults();
    m_Sarnik4Config.SetDefaults();
}
