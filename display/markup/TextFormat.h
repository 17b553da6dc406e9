// The text attributes in force while a message is parsed: font, colours, style and effects.
#pragma once

#include <cstdint>

class CTextFormat
{
  public:
    static constexpr uint32_t FONT_NAME_SIZE = 111;

    // Style bits.
    static constexpr uint8_t STYLE_BOLD = 0x01;
    static constexpr uint8_t STYLE_ITALIC = 0x02;
    static constexpr uint8_t STYLE_SHADOW = 0x04;
    static constexpr uint8_t STYLE_OUTLINE = 0x08;
    static constexpr uint8_t STYLE_UNDERLINE = 0x10;
    static constexpr uint8_t STYLE_FLASH = 0x20;

    CTextFormat() { Reset(); }
    void Reset();

    char m_szFontName[FONT_NAME_SIZE];
    uint8_t m_byFontSize;
    uint32_t m_dwColor;
    uint32_t m_dwBackgroundColor;
    uint8_t m_byStyle;
    uint8_t m_byFlashOn;      // tenths of a second
    uint8_t m_byFlashOff;     // tenths of a second
    uint32_t m_dwEffectColor; // shadow and outline
    uint8_t m_byShadowX;
    uint8_t m_byShadowY;
    uint8_t m_byOutlineWidth;
};
