// The thirteen fonts built into the program: complete ".FNT" file images in read-only memory,
// made at build time by tools/make_builtin_fonts.py, in the font manager's order.
#pragma once

#include <cstdint>

#define BUILTIN_FONT_COUNT 13

struct BUILTIN_FONT
{
    const char* pszName;   // the name the font manager finds it by
    const uint8_t* pImage; // the whole font file
    uint32_t dwSize;       // bytes of the file
};

extern const BUILTIN_FONT g_BuiltinFonts[BUILTIN_FONT_COUNT];
