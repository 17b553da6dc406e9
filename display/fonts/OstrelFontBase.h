// The base of a bitmap font: the font file in memory and its header fields. A ".FNT" file is
// a 144-byte file header (description at byte 80), a font header from byte 144 (name, height,
// separators, the byte size of each of 256 glyphs) and the glyphs from byte 432.
#pragma once

#include <cstdint>

// Layout of a font file.
#define FNT_DESC_OFFSET 80u
#define FNT_DESC_SIZE 64u
#define FNT_HEADER_OFFSET 144u
#define FNT_NAME_SIZE 16u
#define FNT_HEIGHT_OFFSET 160u
#define FNT_VSEP_OFFSET 161u
#define FNT_HSEP_OFFSET 162u
#define FNT_SIZES_OFFSET 176u
#define FNT_GLYPHS_OFFSET 432u
#define FNT_GLYPH_COUNT 256u

class COstrelFontBase
{
  public:
    COstrelFontBase();
    virtual ~COstrelFontBase();

    uint8_t GetFontHeight() const;
    // Bytes of one glyph column: (height + 7) / 8.
    uint16_t GetBytesHigh() const;
    uint8_t GetHorizontalSeparator() const;
    uint8_t GetVerticalSeparator() const;
    // Columns of glyph c: its size / bytes high; 0 without a font.
    uint8_t GetFontWidth(uint8_t c) const;
    // Where glyph c starts in the glyph data: the sizes of glyphs 0 to c - 1 added up.
    uint32_t GetOffset(uint8_t c) const;

  protected:
    const uint8_t* m_pFileData;   // the whole font file
    const uint8_t* m_pFontHeader; // byte 144 of it
    const uint8_t* m_pGlyphData;  // byte 432 of it
};
