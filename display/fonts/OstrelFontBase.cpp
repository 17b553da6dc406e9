// The base of a bitmap font: header fields read from the font file in memory.
#include "OstrelFontBase.h"

// Reads the height, separators and glyph sizes straight from the font file in memory and answers 0
// while there is none. The constructor starts without a file; a derived class sets the three
// protected pointers, and the destructor leaves the file's memory alone.
COstrelFontBase::COstrelFontBase() : m_pFileData(nullptr), m_pFontHeader(nullptr), m_pGlyphData(nullptr) {}

COstrelFontBase::~COstrelFontBase() {}

uint8_t COstrelFontBase::GetFontHeight() const
{
    return m_pFileData != nullptr ? m_pFileData[FNT_HEIGHT_OFFSET] : 0;
}

uint16_t COstrelFontBase::GetBytesHigh() const
{
    // Rounds up to whole bytes: height 8 gives 1, height 9 gives 2, no font gives 0.
    return static_cast<uint16_t>((GetFontHeight() + 7u) / 8u);
}

uint8_t COstrelFontBase::GetHorizontalSeparator() const
{
    return m_pFileData != nullptr ? m_pFileData[FNT_HSEP_OFFSET] : 0;
}

uint8_t COstrelFontBase::GetVerticalSeparator() const
{
    return m_pFileData != nullptr ? m_pFileData[FNT_VSEP_OFFSET] : 0;
}

uint8_t COstrelFontBase::GetFontWidth(uint8_t c) const
{
    const uint16_t wBytesHigh = GetBytesHigh();
    // Covers both a missing font and a height of 0, so the pointer and the division below can be
    // used.
    if (wBytesHigh == 0)
        return 0;
    return static_cast<uint8_t>(m_pFileData[FNT_SIZES_OFFSET + c] / wBytesHigh);
}

uint32_t COstrelFontBase::GetOffset(uint8_t c) const
{
    if (m_pFileData == nullptr)
        return 0;
    uint32_t dwOffset = 0;
    // Adds up to 255 sizes on each call, so a caller that needs many offsets does better to keep
    // them.
    for (uint32_t i = 0; i < c; ++i)
        dwOffset += m_pFileData[FNT_SIZES_OFFSET + i];
    return dwOffset;
}
