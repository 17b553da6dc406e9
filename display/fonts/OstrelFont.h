// One bitmap font: a font file in memory (built in, or loaded from the SD card or the boot
// monitor's flash) with its glyph offsets worked out once, and the name it is found by.
#pragma once

#include "OstrelFontBase.h"

#include <cstdint>

class CFontFileServices;

// Character sets of GetMaxGlyphWidth.
enum OFONT
{
    OFONT_ALL = 0,       // codes 32-255
    OFONT_DIGITS = 1,    // "0"-"9"
    OFONT_NONDIGITS = 2, // codes 32-47 and 58-126
};

class COstrelFont : public COstrelFontBase
{
  public:
    static constexpr uint32_t FONT_NAME_SIZE = 111;

    COstrelFont();
    // Frees the file data of a font loaded from a file; a built-in image is not freed.
    ~COstrelFont() override;
    COstrelFont(const COstrelFont&) = delete;
    COstrelFont& operator=(const COstrelFont&) = delete;

    // Uses a font file image in memory without copying it: the name (at most 110 characters),
    // the pointers, the bytes high and the glyph offsets are set. dwSize is the image's length;
    // an image that is not a whole font (no height, shorter than its glyph table says) is
    // refused with 0. Result 1.
    int LoadInternalFont(const uint8_t* pImage, const char* pszFontName, uint32_t dwSize);
    // Reads the font file whole: from the SD card when it is ready (a file missing there is
    // not looked for in the flash), otherwise from the boot monitor's flash. 0 when the file is
    // missing, unreadable or not a whole font; then as LoadInternalFont, 1.
    int LoadFont(const char* pszFileName, const char* pszFontName, CFontFileServices* pFiles = nullptr);

    // Columns of glyph c (size / bytes high).
    uint8_t GetFontWidth(uint8_t c) const;
    // Bytes of glyph c.
    uint8_t GetFontSize(uint8_t c) const;
    // The first byte of glyph c.
    const uint8_t* GetFont(uint8_t c) const;
    // 1 when the pixel at column x, row y of glyph c is lit; 0 outside the glyph.
    int GetPixel(uint8_t c, int x, int y) const;
    // The widest glyph, in columns, of a character set.
    uint8_t GetMaxGlyphWidth(OFONT kind) const;
    uint8_t GetLineSpacing() const { return GetVerticalSeparator(); }
    uint8_t GetCharacterSpacing() const { return GetHorizontalSeparator(); }
    const char* GetFontName() const { return m_szFontName; }
    // The description in the file header ("San Serif Bold 7"); empty without a font.
    const char* GetFontDesc() const;

    // 1 when the bytes form a whole font file: headers present, a height, and every glyph the
    // size table lists inside the file.
    static int IsWholeFontFile(const uint8_t* pData, uint32_t dwSize);

  private:
    void Release();

    uint16_t m_wBytesHigh;
    uint16_t m_awGlyphOffsets[FNT_GLYPH_COUNT + 1];
    char m_szFontName[FONT_NAME_SIZE];
    uint8_t m_bOwnsData; // the file data was read into the heap by LoadFont
};
