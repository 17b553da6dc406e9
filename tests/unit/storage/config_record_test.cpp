// The configuration record: its factory defaults, and the byte layout of the two blocks that go
// to the display logic, compared with an independent struct-packed reference.
#include "Config.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>

// The colour matrix is expected with 32767 at indexes 0, 4 and 8 and zero elsewhere, the diagonal
// of a three by three table held row by row. The index streamed after each check names the entry
// that differs.
TEST(ConfigRecord, ANewRecordDescribesTheFactorySign)
{
    CConfig c;
    EXPECT_EQ(c.m_dwRows, 64u);
    EXPECT_EQ(c.m_dwCols, 256u);
    EXPECT_EQ(c.m_byColorType, 7);
    EXPECT_EQ(c.m_byBitsPerPixel, 24);
    EXPECT_STREQ(c.m_szDisplayName, "Xum Display");
    EXPECT_EQ(c.m_wGamma, 250);
    EXPECT_EQ(c.m_dwModuleRows, 16u);
    EXPECT_EQ(c.m_dwModuleCols, 16u);
    EXPECT_EQ(c.m_byDataKey, 1);
    EXPECT_EQ(c.m_wPP, 6);
    EXPECT_EQ(c.m_dwDSN + c.m_dwCSN + c.m_dwACSN, 0u);
    EXPECT_STREQ(c.m_szACMan, "");
    const _SRNK4_SIGN_CONFIG& s = c.m_Sarnik4Config;
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(s.m_wColorMatrix[i], (i == 0 || i == 4 || i == 8) ? 32767 : 0) << i;
    EXPECT_STREQ(s.m_szGammaTable, "");
    EXPECT_STREQ(s.m_szTranslationTable, "");
    EXPECT_EQ(s.m_byInterleaveControl, 0);
    // Joined by OR, the two mask halves give zero only if both are zero.
    EXPECT_EQ(s.m_dwInterleaveMaskHigh | s.m_dwInterleaveMaskLow, 0u);
}

TEST(ConfigRecord, HardwareBlocksMatchTheBigEndianLayout)
{
    const auto lines = storage_test::RunPython("config_record_reference.py", {});
    ASSERT_EQ(lines.size(), 2u);
    CConfig c;
    // The size is passed explicitly because a string built from the pointer alone would end at the
    // first zero byte. The script's first line is the register block, its second the sign block.
    EXPECT_EQ(storage_test::ToHex(std::string(reinterpret_cast<const char*>(c.m_LogicRegisters.m_byData),
                                              LOGIC_REGISTER_BLOCK::kSize)),
              lines[0]);
    EXPECT_EQ(storage_test::ToHex(std::string(reinterpret_cast<const char*>(c.m_TurvoConfig.m_byData),
                                              _Turvo4_SIGN_CONFIG::kSize)),
              lines[1]);
}

TEST(ConfigRecord, DefaultDataDistributorRowsAndColumnsAddUpToItsSize)
{
    CConfig c;
    const _Turvo4_SIGN_CONFIG& t = c.m_TurvoConfig;
    // The row, column and size offsets used below are relative to this base, that of distributor
    // 0.
    const uint32_t dd = _Turvo4_SIGN_CONFIG::DdOffset(0);
    uint32_t rows = 0, cols = 0;
    // Every slot is summed, not only those in use, so a stray value in a spare slot shows up as a
    // wrong total. Heights take one byte each, widths two.
    for (uint32_t i = 0; i < _Turvo4_SIGN_CONFIG::kMaxDdRows; i++)
        rows += t.Get8(dd + _Turvo4_SIGN_CONFIG::kDdRowHeights + i);
    for (uint32_t i = 0; i < _Turvo4_SIGN_CONFIG::kMaxDdCols; i++)
        cols += t.Get16(dd + _Turvo4_SIGN_CONFIG::kDdColWidths + 2 * i);
    EXPECT_EQ(rows, t.Get16(dd + _Turvo4_SIGN_CONFIG::kDdH));
    EXPECT_EQ(cols, t.Get16(dd + _Turvo4_SIGN_CONFIG::kDdW));
    EXPECT_EQ(rows, 176u);
    EXPECT_EQ(cols, 624u);
}
